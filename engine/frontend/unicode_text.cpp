/*
 * Converts between UTF-8 and ICU's UTF-16 strings and classifies white space. The strict
 * conversion decodes in one pass and walks the bytes again only after a failure, to find the
 * position for its message. The lenient one leaves the replacing of bad bytes to ICU.
 */
#include "engine/frontend/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <limits>

namespace quillen {

icu::UnicodeString fromUtf8Strict(std::string_view utf8, std::string_view what) {
  // ICU counts in int32_t, so the size is bounded before the narrowing cast below.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2))
    throw Utf8Error(std::string(what) + ": text too long");
  const auto length = static_cast<int32_t>(utf8.size());
  icu::UnicodeString result;
  if (length == 0) return result;
  // UTF-16 never needs more units than UTF-8 has bytes.
  char16_t* buffer = result.getBuffer(length);
  if (!buffer) throw std::bad_alloc();
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(buffer, length, &written, utf8.data(), length, &status);
  // Closes the buffer opened by getBuffer on success and failure alike; length 0 discards a
  // partial result.
  result.releaseBuffer(U_SUCCESS(status) ? written : 0);
  if (U_FAILURE(status)) {
    // Find the first bad byte for the message.
    int32_t offset = 0;
    while (offset < length) {
      UChar32 c;
      int32_t before = offset;
      U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), offset, length, c);
      if (c < 0) {
        // U8_NEXT has already stepped past the bad sequence, so go back to where it began. For the
        // bytes 'a', 'b', 0xFF the offset is 3 after the read and 2 is reported.
        offset = before;
        break;
      }
    }
    throw Utf8Error(std::string(what) + ": not valid UTF-8 at byte " + std::to_string(offset));
  }
  return result;
}

icu::UnicodeString fromUtf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

int scalarCount(const icu::UnicodeString& text) { return text.countChar32(); }

bool isFrontEndSpace(UChar32 c) { return (c >= 0x1C && c <= 0x1F) || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool isPatternSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace quillen
