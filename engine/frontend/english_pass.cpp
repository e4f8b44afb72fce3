/*
 * Rewrites one English run by passing it through nested layers. Markup tags are set aside first,
 * links in the text between them become words, respellings are put in next, and the lexicon
 * finally replaces words it can read with IPA between slashes. Every layer returns offsets counted
 * from the start of the string it was handed, so its caller has to shift them or translate them
 * through its own map before appending. Link words that are not yet IPA go back through the
 * respelling and lexicon layers.
 */
#include <unicode/uchar.h>

#include "common/icu_pattern.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/english_text.h"

namespace quillen {

using english::appendCopied;
using english::appendMapped;
using english::appendShifted;
using english::toUnicode;

namespace {

// Backstop for the link search of one segment, in ICU's ticks of 10000 matcher steps
// (counted, not timed: the same on every machine). A segment of a million units of text
// fits in it; when it is reached, the segment is read as plain text.
constexpr int32_t linkSearchTimeLimit = 2000;

const icu::RegexPattern& tagRx() {
  static const icu::RegexPattern& pattern = common::constantPattern(u"<[^<>]{1,40}>");
  return pattern;
}

// The white space is captured so that it can be put back unchanged, which keeps the replacement as
// long as the match.
const icu::RegexPattern& orvelTTS() {
  static const icu::RegexPattern& pattern = common::constantPattern(u"\\borvel(\\s+)tts\\b", UREGEX_CASE_INSENSITIVE);
  return pattern;
}

const icu::RegexPattern& ttsRx() {
  static const icu::RegexPattern& pattern = common::constantPattern(u"\\btts\\b", UREGEX_CASE_INSENSITIVE);
  return pattern;
}

// Other separators, such as a no-break space or an en dash, do not let a lexicon entry span two
// words.
bool isLexGap(char16_t unit) { return unit == u' ' || unit == u'-' || unit == u'\u2010'; }

struct Match {
  int32_t start;
  int32_t end;
};

// A matcher error ends the search like a last match does, and the matches found so far are
// returned.
std::vector<Match> allMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  std::vector<Match> matches;
  auto matcher = english::matcherFor(pattern, text);
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status) && U_SUCCESS(status)) matches.push_back({matcher->start(status), matcher->end(status)});
  return matches;
}

// Rewrites matches in place with a same-length replacement, so offsets stay valid. A match
// whose replacement would differ in length (a case-folded look-alike) is left as written.
void fixUp(icu::UnicodeString& text, const icu::RegexPattern& pattern,
           const std::function<icu::UnicodeString(const icu::UnicodeString& matched, const icu::UnicodeString& gap)>&
               replace) {
  // The matcher reads `text` itself, so edits go to a copy and `text` is assigned only after the
  // last find.
  auto matcher = english::matcherFor(pattern, text);
  icu::UnicodeString fixed(text);
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status) && U_SUCCESS(status)) {
    int32_t start = matcher->start(status);
    int32_t end = matcher->end(status);
    icu::UnicodeString gap = matcher->groupCount() >= 1 ? matcher->group(1, status) : icu::UnicodeString();
    icu::UnicodeString replacement = replace(icu::UnicodeString(text, start, end - start), gap);
    // "orvel  tts" with two blanks is 10 units, and so is 5 + 2 + 3 for the replacement.
    if (U_SUCCESS(status) && replacement.length() == end - start) fixed.replace(start, end - start, replacement);
  }
  text = fixed;
}

icu::UnicodeString slashed(const std::string& ipa) { return u"/" + toUnicode(ipa) + u"/"; }

}  // namespace

MappedText outsideTagsMapped(const icu::UnicodeString& text,
                             const std::function<MappedText(const icu::UnicodeString&)>& transform) {
  MappedText out;
  int32_t pos = 0;
  // In "Hi <b>x" the tag covers 3 to 6, so "Hi " is transformed with shift 0 and "x" with shift 6.
  // The transform also receives empty strings, for instance between two adjacent tags.
  for (Match tag : allMatches(tagRx(), text)) {
    appendShifted(out, transform(icu::UnicodeString(text, pos, tag.start - pos)), pos);
    appendCopied(out, text, tag.start, tag.end);
    pos = tag.end;
  }
  appendShifted(out, transform(icu::UnicodeString(text, pos)), pos);
  return out;
}

MappedText EnglishLexicon::applyMapped(const icu::UnicodeString& text) const {
  return outsideTagsMapped(text, [this](const icu::UnicodeString& segment) { return applyPlain(segment); });
}

MappedText EnglishLexicon::applyPlain(const icu::UnicodeString& segment) const {
  if (!linkRx_) return hintWords(segment);
  std::vector<Match> links;
  {
    auto matcher = english::matcherFor(*linkRx_, segment);
    UErrorCode status = U_ZERO_ERROR;
    matcher->setTimeLimit(linkSearchTimeLimit, status);
    while (matcher->find(status) && U_SUCCESS(status)) links.push_back({matcher->start(status), matcher->end(status)});
    // Links collected before the failure are dropped too, so a segment is not read with only some
    // of its links replaced.
    if (U_FAILURE(status)) return hintWords(segment);  // time limit: no links in this segment
  }
  MappedText out;
  int32_t pos = 0;
  for (Match link : links) {
    icu::UnicodeString trimmed = trimLink(icu::UnicodeString(segment, link.start, link.end - link.start));
    std::optional<std::vector<icu::UnicodeString>> words = linkReading(trimmed);
    // `pos` stays put, so an unread link becomes part of the next plain stretch and is read as
    // ordinary words.
    if (!words) continue;
    if (pos < link.start) appendShifted(out, hintWords(icu::UnicodeString(segment, pos, link.start - pos)), pos);
    icu::UnicodeString spoken;
    for (size_t i = 0; i < words->size(); ++i) {
      if (i) spoken += u' ';
      const icu::UnicodeString& word = (*words)[i];
      // A word that is already IPA must skip hintWords, which would cut its letters into words
      // again. Only the text of the inner result is kept, because the whole spoken link maps to
      // the link's first unit.
      spoken += word.startsWith(u"/") ? word : hintWords(word).text;
    }
    appendMapped(out, spoken, link.start);
    // Advancing by the trimmed length returns the cut punctuation to the plain text. If
    // "example.com." is matched at 6, `pos` becomes 17 and the last dot is handled with what
    // follows.
    pos = link.start + trimmed.length();
  }
  if (pos < segment.length()) appendShifted(out, hintWords(icu::UnicodeString(segment, pos)), pos);
  return out;
}

MappedText EnglishLexicon::hintWords(const icu::UnicodeString& text) const {
  if (!respellRx_) return lexiconWords(text);
  MappedText respelled;
  int32_t pos = 0;
  for (Match match : allMatches(*respellRx_, text)) {
    std::optional<icu::UnicodeString> replacement =
        respelling(icu::UnicodeString(text, match.start, match.end - match.start));
    // Without a replacement `pos` does not move, and the next copy takes the matched text along as
    // written.
    if (!replacement) continue;
    appendCopied(respelled, text, pos, match.start);
    appendMapped(respelled, *replacement, match.start);
    pos = match.end;
  }
  appendCopied(respelled, text, pos, text.length());
  MappedText read = lexiconWords(respelled.text);
  // Entries point into the respelled text and are translated to offsets in `text`. If a word at 3
  // is respelled "koo ber net ees", "net" starts at 11 in the respelled text, and map[11] gives 3.
  for (int32_t& entry : read.map) entry = respelled.map[static_cast<size_t>(entry)];
  return read;
}

MappedText EnglishLexicon::lexiconWords(const icu::UnicodeString& given) const {
  icu::UnicodeString fixed(given);
  // Both fix-ups keep the length, so offsets into `fixed` are also valid offsets into `given`.
  fixUp(fixed, orvelTTS(),
        [](const icu::UnicodeString&, const icu::UnicodeString& gap) { return u"Orvel" + gap + u"TTS"; });
  fixUp(fixed, ttsRx(),
        [](const icu::UnicodeString&, const icu::UnicodeString&) { return icu::UnicodeString(u"TTS"); });

  std::vector<WordRange> ranges = lexiconWordRanges(fixed);
  size_t n = ranges.size();
  std::vector<icu::UnicodeString> words;
  words.reserve(n);
  for (WordRange range : ranges) words.emplace_back(fixed, range.start, range.end - range.start);
  // joinable[k]: the gap between word k and word k + 1 is one blank or hyphen.
  std::vector<bool> joinable(n, false);
  for (size_t k = 0; k + 1 < n; ++k)
    joinable[k] = ranges[k + 1].start - ranges[k].end == 1 && isLexGap(fixed.charAt(ranges[k].end));
  std::optional<bool> capitalsText;  // computed once, only when an acronym is tried

  MappedText out;
  int32_t pos = 0;
  size_t i = 0;
  while (i < n) {
    size_t maxLength = std::min(static_cast<size_t>(longest), n - i);
    size_t reach = 1;  // longest window from i whose gaps are all joinable; longer ones are rejected
    while (reach < maxLength && joinable[i + reach - 1]) ++reach;
    maxLength = reach;
    Reading reading;
    size_t length = maxLength;
    // Windows are tried from longest to shortest, so a phrase wins over its own first word. For
    // one word the order is name, asWord, lookup, then spelled.
    for (; length >= 1 && !reading; --length) {
      std::vector<icu::UnicodeString> window(words.begin() + static_cast<ptrdiff_t>(i),
                                             words.begin() + static_cast<ptrdiff_t>(i + length));
      reading = name(window);
      if (length == 1) {
        if (!reading) reading = asWord(window[0]);
        if (!reading) reading = lookup(window);
        if (!reading) {
          if (!capitalsText) capitalsText = mostlyCapitals(fixed);
          reading = spelled(window[0], *capitalsText);
        }
      } else if (!reading) {
        reading = lookup(window);
      }
      // Leaving by the loop condition would first run --length, and the code below needs the size
      // of the window that matched.
      if (reading) break;
    }
    if (!reading) {
      ++i;
      // The unread word is not copied here. `pos` still lies before it, so it goes out with the
      // next copy.
      continue;
    }
    appendCopied(out, fixed, pos, ranges[i].start);
    // A single word may have several pieces, written as "/a/ /b/" and all mapped to the word's
    // start. An empty reading writes nothing, which drops the word but keeps the gaps around it.
    if (length == 1) {
      icu::UnicodeString spoken;
      for (size_t k = 0; k < reading->size(); ++k) {
        if (k) spoken += u' ';
        spoken += slashed((*reading)[k]);
      }
      appendMapped(out, spoken, ranges[i].start);
    } else {
      // Piece k takes the place of word k, and the original blank or hyphen between them is kept.
      // With three words and two pieces, the third word and the gap before it vanish, because
      // `pos` then jumps to the end of the window.
      for (size_t k = 0; k < length && k < reading->size(); ++k) {
        if (k) appendCopied(out, fixed, ranges[i + k - 1].end, ranges[i + k].start);
        appendMapped(out, slashed((*reading)[k]), ranges[i + k].start);
      }
    }
    pos = ranges[i + length - 1].end;
    i += length;
  }
  appendCopied(out, fixed, pos, fixed.length());
  return out;
}

}  // namespace quillen
