// Text helpers of the tool: UTF-8 checks, trimming, lower-casing, messages.
// Pure functions (but `warn`, which writes to standard error); any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillen::voxsay {

// Writes "voxsay: ", the message and a line feed to standard error in one write.
void warn(std::string_view message);

// Lower-cases ASCII letters only; our voice names and "auto" are ASCII.
std::string asciiLowerCased(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8Lossy(std::string_view bytes);

// `text` without blanks and tabs at both ends.
std::string_view trimSpacesAndTabs(std::string_view text);

// `text` without white space (Unicode White_Space) and line ends at both ends.
std::string trimWhiteSpace(std::string_view text);

}  // namespace quillen::voxsay
