// Small Unicode helpers shared by the front end: UTF-8 <-> UTF-16 conversion,
// scalar counting, and the two notions of white space.
//
//   icu::UnicodeString text = quillen::fromUtf8(request);        // lenient: U+FFFD for bad bytes
//   icu::UnicodeString entry = quillen::fromUtf8Strict(bytes, "tokenizer.json");  // throws
//   std::string back = quillen::toUtf8(text);
//
// All functions are pure and may be called from any thread.
#pragma once

#include <unicode/unistr.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillen {

// Bytes that are not well-formed UTF-8 where a model file must hold UTF-8.
class Utf8Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict conversion for model files: throws Utf8Error("<what>: not valid UTF-8 at byte N").
icu::UnicodeString fromUtf8Strict(std::string_view utf8, std::string_view what);

// Lenient conversion for caller text: ill-formed bytes become U+FFFD.
icu::UnicodeString fromUtf8(std::string_view utf8);

// UTF-8 form of a UTF-16 text (unpaired surrogates become U+FFFD).
std::string toUtf8(const icu::UnicodeString& text);

// Number of Unicode scalars (code points) in the text.
int scalarCount(const icu::UnicodeString& text);

// White space of the front end (strip, words, source maps): the Unicode
// White_Space property, or U+001C..U+001F.
bool isFrontEndSpace(UChar32 c);

// What ICU's "\s" matches in a pattern: the White_Space property alone. It lacks
// U+001C..U+001F, so it differs from isFrontEndSpace; keep the two apart.
bool isPatternSpace(UChar32 c);

}  // namespace quillen
