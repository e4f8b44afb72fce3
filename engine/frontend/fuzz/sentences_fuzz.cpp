// Sentence, clause and language-run cutting on any text: never a crash, and
// never a lost or reordered non-white-space character.
#include "engine/frontend/front_end.h"
#include "engine/frontend/scripts.h"
#include "engine/frontend/sentences.h"
#include "engine/frontend/unicode_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Texts that differ only in white space give the same result, which lets the cutters trim and
// re-space freely. It steps by code point, so a surrogate pair is kept or dropped whole.
icu::UnicodeString nonSpace(const icu::UnicodeString& text) {
  icu::UnicodeString kept;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (!quillen::isFrontEndSpace(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const icu::UnicodeString text = quillen::fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const icu::UnicodeString expected = nonSpace(text);

  icu::UnicodeString fromSentences, fromPieces;
  for (const icu::UnicodeString& sentence : quillen::sentences(text)) {
    // A sentence has to come out non-empty and with nothing left to strip at either end.
    if (sentence.isEmpty() || quillen::strip(sentence) != sentence) std::abort();
    fromSentences.append(nonSpace(sentence));
    // The pieces are cut from each sentence, not from the text, so this total also depends on the
    // sentence cut above it.
    for (const icu::UnicodeString& piece : quillen::pieces(sentence, 20)) fromPieces.append(nonSpace(piece));
  }
  if (fromSentences != expected || fromPieces != expected) std::abort();

  icu::UnicodeString fromRuns;
  for (const quillen::LanguageRun& run : quillen::languageRuns(text)) fromRuns.append(nonSpace(run.text));
  if (fromRuns != expected) std::abort();

  // At 15 characters per second the limit is max(20, 15 * 20) = 300 scalars, so short sentences
  // are packed together and long ones cut.
  icu::UnicodeString fromUtterances;
  for (const icu::UnicodeString& utterance : quillen::splitUtterances(text, 15))
    fromUtterances.append(nonSpace(utterance));
  if (fromUtterances != expected) std::abort();
  return 0;
}
