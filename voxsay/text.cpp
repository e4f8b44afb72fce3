/*
 * Writes warnings to standard error and prepares text bytes for use elsewhere in the program. ICU
 * decodes the UTF-8, and no function keeps state between calls. Validation rejects ill-formed
 * bytes while the lossy conversion replaces them, and the Unicode trim moves by whole code points,
 * so it can't cut a character in half.
 */
#include "voxsay/text.h"

#include <unistd.h>

#include <cerrno>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace quillen::voxsay {

void warn(std::string_view message) {
  std::string line = "voxsay: ";
  line.append(message);
  line += '\n';
  std::size_t written = 0;
  // A write may take part of the line or be interrupted by a signal, so each pass resumes at the
  // first unsent byte; other errors drop the rest.
  while (written < line.size()) {
    ssize_t wrote = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += static_cast<std::size_t>(wrote);
  }
}

std::string asciiLowerCased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool isValidUtf8(std::string_view bytes) {
  int32_t at = 0;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  auto length = static_cast<int32_t>(bytes.size());
  while (at < length) {
    UChar32 c;
    U8_NEXT(data, at, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence; empty input never gets here and
    // counts as valid.
    if (c < 0) return false;
  }
  return true;
}

std::string utf8Lossy(std::string_view bytes) {
  std::string result;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(result);
  return result;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

std::string trimWhiteSpace(std::string_view text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(data, next, length, c);
    // An ill-formed sequence ends the trim and stays in the text.
    if (c < 0 || !(u_isUWhiteSpace(c) || c == 0x85)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // Stepping back stops at `start`, so text that is all white space comes out empty.
    U8_PREV(data, start, previous, c);
    if (c < 0 || !(u_isUWhiteSpace(c) || c == 0x85)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

}  // namespace quillen::voxsay
