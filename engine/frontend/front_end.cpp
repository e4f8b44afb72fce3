/*
 * Cuts a text into utterances of limited length, one language run at a time, has the English ones
 * rewritten for speech, and gives each unit of the result its offset in the caller's text. Offsets
 * are not carried through the splitting. Instead the non-space units are listed up front and taken
 * off that list in order as the utterances come out. This holds only while the steps between
 * change nothing but white space and keep the order, so a final count check clears all offsets if
 * the numbers disagree.
 */
#include "engine/frontend/front_end.h"

#include "common/icu_pattern.h"

#include "engine/frontend/scripts.h"
#include "engine/frontend/sentences.h"
#include "engine/frontend/unicode_text.h"

#include <unicode/utf16.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace quillen {

namespace {

// 20 seconds of speech at the language's rate, never below 20 scalars.
int utteranceLimit(double charsPerSecond) {
  // A rate of 14.5 gives 290, while 0.5 gives 10 and is raised to 20. Both bounds are tested
  // before the cast, since converting a double outside the range of int is undefined.
  double limit = std::floor(charsPerSecond * 20);
  if (!(limit >= 20)) return 20;  // also NaN
  if (limit > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(limit);
}

// Turns "<b>word" into "<b> word". The lookahead does not consume the next character, so in
// "<a><b>x" both tags get their space.
icu::UnicodeString spaceAfterTags(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(tagBeforeWord().matcher(text, status));
  if (U_FAILURE(status)) throw std::runtime_error("tag matcher failed");
  icu::UnicodeString result = matcher->replaceAll(icu::UnicodeString(u"$1 "), status);
  if (U_FAILURE(status)) throw std::runtime_error("tag replacement failed");
  return result;
}

icu::UnicodeString joinWords(const icu::UnicodeString& text) {
  icu::UnicodeString joined;
  bool first = true;
  for (const icu::UnicodeString& word : words(text)) {
    if (!first) joined.append(u' ');
    joined.append(word);
    first = false;
  }
  return joined;
}

}  // namespace

const icu::RegexPattern& tagBeforeWord() {
  static const icu::RegexPattern& pattern = common::constantPattern(u"(<[^<>]{1,40}>)(?=\\S)");
  return pattern;
}

const icu::RegexPattern& nonSpaceRun() {
  static const icu::RegexPattern& pattern = common::constantPattern(u"\\S+");
  return pattern;
}

FrontEnd::FrontEnd(const FrontEndSettings& frontEndSettings, const std::optional<Pronunciations>& extra)
    : en(frontEndSettings.lexiconFile, frontEndSettings.acronymsFile, extra), settings(frontEndSettings) {}

// Packs pieces greedily, in order. With a limit of 20, pieces of 8 and 9 scalars share an
// utterance (8 + 1 + 9 = 18), and a following 5 would make 24 and so starts a new one.
std::vector<icu::UnicodeString> splitUtterances(const icu::UnicodeString& text, double charsPerSecond) {
  const int max = utteranceLimit(charsPerSecond);
  std::vector<icu::UnicodeString> result;
  icu::UnicodeString utterance;
  int utteranceScalars = 0;
  for (const icu::UnicodeString& sentence : sentences(text)) {
    for (icu::UnicodeString& piece : pieces(sentence, max)) {
      const int pieceScalars = scalarCount(piece);
      // The joining space counts towards the limit. The sum is taken in 64 bits because the limit
      // can be as large as int allows.
      const int joiner = cjkStart(piece) ? 0 : 1;
      if (utterance.isEmpty()) {
        utterance = std::move(piece);
        utteranceScalars = pieceScalars;
      } else if (static_cast<long long>(utteranceScalars) + joiner + pieceScalars > max) {
        result.push_back(std::move(utterance));
        utterance = std::move(piece);
        utteranceScalars = pieceScalars;
      } else {
        if (joiner) utterance.append(u' ');
        utterance.append(piece);
        utteranceScalars += joiner + pieceScalars;
      }
    }
  }
  if (!utterance.isEmpty()) result.push_back(std::move(utterance));
  return result;
}

std::vector<SourcedUtterance> FrontEnd::sourcedUtterances(const icu::UnicodeString& text,
                                                          const std::optional<std::string>& language) const {
  // The caller's offsets of every non-white-space unit, in order.
  std::vector<int> sourceList;
  {
    const char16_t* s = text.getBuffer();
    const int32_t n = text.length();
    for (int32_t i = 0; i < n;) {
      const int32_t at = i;
      UChar32 c;
      U16_NEXT(s, i, n, c);
      if (isFrontEndSpace(c)) continue;
      // A character outside the BMP adds both of its surrogate units, so an emoji after "a " is
      // listed as 2 and 3.
      for (int32_t unit = at; unit < i; ++unit) sourceList.push_back(unit);
    }
  }

  std::vector<LanguageRun> runs;
  // A given language makes the whole text one run. Text that is only white space makes no run and
  // yields an empty result.
  if (language) {
    if (!strip(text).isEmpty()) runs.push_back({*language, text});
  } else {
    runs = languageRuns(text);
  }

  std::vector<SourcedUtterance> result;
  std::size_t consumed = 0;
  for (const LanguageRun& run : runs) {
    auto found = settings.charsPerSecond.find(run.lang);
    // A language without a rate aborts the whole call, including utterances already built from
    // earlier runs.
    if (found == settings.charsPerSecond.end()) throw FrontEndError(run.lang);

    // This adds only spaces, so the count of non-space units still agrees with sourceList.
    icu::UnicodeString runText = spaceAfterTags(run.text);
    // Chinese and Japanese keep their inner spacing; elsewhere every white-space
    // run, line breaks included, becomes one space.
    runText = (run.lang == "ja" || run.lang == "zh") ? strip(runText) : joinWords(runText);

    for (icu::UnicodeString& utterance : splitUtterances(runText, found->second)) {
      std::vector<std::optional<int>> map;
      map.reserve(static_cast<std::size_t>(utterance.length()));
      const char16_t* s = utterance.getBuffer();
      const int32_t n = utterance.length();
      for (int32_t i = 0; i < n;) {
        const int32_t at = i;
        UChar32 c;
        U16_NEXT(s, i, n, c);
        for (int32_t unit = at; unit < i; ++unit) {
          if (isFrontEndSpace(c)) {
            map.push_back(std::nullopt);
          } else {
            // `consumed` runs on across utterances and runs and is not reset. It also grows past
            // the end of the list, so that the check after the loops notices surplus units.
            map.push_back(consumed < sourceList.size() ? std::optional<int>(sourceList[consumed]) : std::nullopt);
            ++consumed;
          }
        }
      }

      if (run.lang == "en") {
        // Two maps are chained here, from spoken unit to utterance offset to caller offset. For
        // the input "  Hi" the utterance is "Hi" with map 2, 3, so a reading whose units all point
        // to 0 gets source 2 throughout.
        MappedText spoken = en.applyMapped(utterance);
        std::vector<std::optional<int>> source;
        source.reserve(spoken.map.size());
        for (int32_t offset : spoken.map) {
          source.push_back(offset >= 0 && static_cast<std::size_t>(offset) < map.size()
                               ? map[static_cast<std::size_t>(offset)]
                               : std::nullopt);
        }
        // The pass promises one map entry per unit; never hand out a short map.
        source.resize(static_cast<std::size_t>(spoken.text.length()), std::nullopt);
        result.push_back({run.lang, std::move(spoken.text), std::move(source)});
      } else {
        result.push_back({run.lang, std::move(utterance), std::move(map)});
      }
    }
  }

  // One lost or added unit shifts every offset after it, and the count does not tell where that
  // happened. The texts are therefore kept and all their offsets are cleared.
  if (consumed != sourceList.size()) {
    for (SourcedUtterance& utterance : result)
      utterance.source.assign(static_cast<std::size_t>(utterance.text.length()), std::nullopt);
  }
  return result;
}

}  // namespace quillen
