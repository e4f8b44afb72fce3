/*
 * Decodes UTF-8 one scalar at a time and builds trimming and counting on that. nextScalar is the
 * shared step: it moves the position forward on each call, even over broken bytes, so the loops
 * here end on any input. characterCount instead hands the text to ICU, since grapheme clusters
 * need its break rules.
 */
#include "quillen_voice/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillen::voice {

// The range stops at U+200A because U+200B, the zero-width space, isn't white space in Unicode.
bool isBlank(char32_t c) {
  return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isWhiteSpaceOrNewline(char32_t c) {
  return isBlank(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The position must be inside the text. A broken sequence uses up one byte, so decoding resumes at
// the very next one: a cut-off E2 82 gives U+FFFD twice.
char32_t nextScalar(std::string_view text, std::size_t& position) {
  unsigned char lead = static_cast<unsigned char>(text[position]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (length == 1) {
    ++position;
    return lead;
  }
  if (length == 0 || position + length > text.size()) {
    ++position;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits. For E2 82 AC that is 2, then 0x82, then 0x20AC.
  char32_t scalar = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[position + k]);
    if ((next & 0xC0) != 0x80) {
      ++position;
      return 0xFFFD;
    }
    scalar = (scalar << 6) | (next & 0x3F);
  }
  // Indexed by length; refuses overlong forms such as C0 80.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    ++position;
    return 0xFFFD;
  }
  position += length;
  return scalar;
}

std::string trimScalars(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the last kept scalar
  bool seenKept = false;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t at = position;
    char32_t scalar = nextScalar(text, position);
    if (!drop(scalar)) {
      if (!seenKept) begin = at;
      seenKept = true;
      // Moves on with each kept scalar, so inner white space survives: " a b " keeps bytes 1 to 4.
      end = position;
    }
  }
  if (!seenKept) return std::string();
  return std::string(text.substr(begin, end - begin));
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t position = 0; position < text.size(); ++count) nextScalar(text, position);
  return count;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t position = 0; position < text.size();) units += nextScalar(text, position) >= 0x10000 ? 2 : 1;
  return units;
}

std::size_t characterCount(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) return static_cast<std::size_t>(unicode.countChar32());
  characters->setText(unicode);
  std::size_t count = 0;
  // Each further boundary closes one cluster; empty text has none.
  characters->first();
  while (characters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

}  // namespace quillen::voice
