// Small UTF-8 text helpers the routes share: trimming by Unicode white space,
// counting scalar values, UTF-16 code units and user-perceived characters.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillen::voice {

// Space separators (Zs) and tab: white space that is not a line break.
bool isBlank(char32_t scalar);

// Blanks, line and paragraph separators, U+000A-U+000D and U+0085.
bool isWhiteSpaceOrNewline(char32_t scalar);

// The text without leading and trailing scalars matching `drop`.
// Invalid UTF-8 bytes count as U+FFFD (never dropped).
std::string trimScalars(std::string_view text, bool (*drop)(char32_t));

inline std::string trimWhiteSpaceAndNewlines(std::string_view text) { return trimScalars(text, isWhiteSpaceOrNewline); }
inline std::string trimBlanks(std::string_view text) { return trimScalars(text, isBlank); }

// Number of Unicode scalar values (an invalid byte counts as one).
std::size_t scalarCount(std::string_view text);

// Number of UTF-16 code units the text takes.
std::size_t utf16Length(std::string_view text);

// Number of user-perceived characters (a letter with its combining marks, an
// emoji sequence), as ICU breaks a text into grapheme clusters.
std::size_t characterCount(std::string_view text);

// Reads the scalar at `position` and advances it; an invalid byte gives U+FFFD.
char32_t nextScalar(std::string_view text, std::size_t& position);

}  // namespace quillen::voice
