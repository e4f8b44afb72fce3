#include "engine/frontend/sentences.h"

#include "common/icu_pattern.h"

#include "engine/frontend/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillen {

namespace {

const icu::RegexPattern& clauseRx() {
  static const icu::RegexPattern& pattern =
      common::constantPattern(u"(?<=[\uFF0C\u3001\uFF1B\uFF1A])\\s*|(?<=[,;:])(?!\\d)\\s*");
  return pattern;
}

bool isLatinTerminator(char16_t c) { return c == u'.' || c == u'!' || c == u'?' || c == u'\u2026'; }
bool isLatinCloser(char16_t c) {
  return c == u'"' || c == u'\'' || c == u'\u201D' || c == u'\u2019' || c == u')' || c == u']';
}
bool isWideTerminator(char16_t c) {
  return c == u'\u3002' || c == u'\uFF01' || c == u'\uFF1F' || c == u'\u061F' || c == u'\u0964' || c == u'\u0965';
}
bool isWideCloser(char16_t c) {
  return c == u'\u300D' || c == u'\u300F' || c == u'\u201D' || c == u'\u2019' || c == u')' || c == u'\uFF09';
}

// The matches of the sentence pattern
//   (?s).+?(?:[.!?…]+["'”’)\]]*(?=\s|$)|[。！？؟।॥]+[」』”’)）]*|$)
// over a stripped text, found by a scan with the same results in linear time.
// A regex engine retries the terminator run at every position of the lazy
// prefix, which is quadratic on long runs of "!" without white space after them.
// From a start s the lazy prefix takes at least one scalar; at each later
// position p: a Latin terminator run with its closers ends the match when white
// space (as "\s" sees it) or the end follows, and otherwise no position inside
// that run can end one either, so the scan jumps past it; a wide terminator run
// with its closers always ends the match; the end of the text ends it.
std::vector<std::pair<int32_t, int32_t>> sentenceSpans(const icu::UnicodeString& text) {
  std::vector<std::pair<int32_t, int32_t>> spans;
  const char16_t* s = text.getBuffer();
  const int32_t n = text.length();
  int32_t start = 0;
  while (start < n) {
    int32_t p = start;
    U16_FWD_1(s, p, n);
    int32_t end = n;
    while (p < n) {
      if (isLatinTerminator(s[p])) {
        int32_t q = p;
        while (q < n && isLatinTerminator(s[q])) ++q;
        while (q < n && isLatinCloser(s[q])) ++q;
        if (q == n) break;
        UChar32 next;
        int32_t at = q;
        U16_NEXT(s, at, n, next);
        if (isPatternSpace(next)) {
          end = q;
          break;
        }
        p = q;  // re-examine q itself: it may start another terminator run
        continue;
      }
      if (isWideTerminator(s[p])) {
        int32_t q = p;
        while (q < n && isWideTerminator(s[q])) ++q;
        while (q < n && isWideCloser(s[q])) ++q;
        end = q;
        break;
      }
      U16_FWD_1(s, p, n);
    }
    spans.emplace_back(start, end);
    start = end;
  }
  return spans;
}

bool isAbbreviation(const icu::UnicodeString& lowered) {
  static const std::array<const char16_t*, 17> abbrev = {u"mr", u"mrs", u"ms",  u"dr",  u"st",    u"prof",
                                                         u"sr", u"jr",  u"vs",  u"etc", u"e.g",   u"i.e",
                                                         u"no", u"fig", u"vol", u"mt",  u"approx"};
  for (const char16_t* entry : abbrev)
    if (lowered == icu::UnicodeString(entry)) return true;
  return false;
}

icu::UnicodeString between(const icu::UnicodeString& text, int32_t from, int32_t to) {
  return icu::UnicodeString(text, from, to - from);
}

}  // namespace

icu::UnicodeString strip(const icu::UnicodeString& text) {
  const int32_t n = text.length();
  int32_t first = 0;
  while (first < n) {
    UChar32 c = text.char32At(first);
    if (!isFrontEndSpace(c)) break;
    first += U16_LENGTH(c);
  }
  int32_t last = n;
  while (last > first) {
    UChar32 c = text.char32At(last - 1);
    if (!isFrontEndSpace(c)) break;
    last -= U16_LENGTH(c);
  }
  return between(text, first, last);
}

std::vector<icu::UnicodeString> words(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> result;
  const char16_t* s = text.getBuffer();
  const int32_t n = text.length();
  int32_t runStart = -1;
  for (int32_t i = 0; i < n;) {
    int32_t here = i;
    UChar32 c;
    U16_NEXT(s, i, n, c);
    bool space = isFrontEndSpace(c);
    if (space && runStart >= 0) {
      result.push_back(between(text, runStart, here));
      runStart = -1;
    } else if (!space && runStart < 0) {
      runStart = here;
    }
  }
  if (runStart >= 0) result.push_back(between(text, runStart, n));
  return result;
}

bool abbrevEnd(const icu::UnicodeString& sentence) {
  if (!sentence.endsWith(icu::UnicodeString(u"."))) return false;
  // The last word, found from the end: sentences() asks this of a sentence that
  // grows with every joined abbreviation, so it must not scan the whole text.
  int32_t wordEnd = sentence.length();
  while (wordEnd > 0) {
    UChar32 c = sentence.char32At(wordEnd - 1);
    if (!isFrontEndSpace(c)) break;
    wordEnd -= U16_LENGTH(c);
  }
  int32_t wordStart = wordEnd;
  while (wordStart > 0) {
    UChar32 c = sentence.char32At(wordStart - 1);
    if (isFrontEndSpace(c)) break;
    wordStart -= U16_LENGTH(c);
  }
  icu::UnicodeString w = between(sentence, wordStart, wordEnd);
  if (!w.isEmpty()) w.truncate(w.moveIndex32(w.length(), -1));
  if (w.countChar32() == 1 && u_hasBinaryProperty(w.char32At(0), UCHAR_UPPERCASE)) return true;
  icu::UnicodeString lowered = w;
  lowered.toLower(icu::Locale::getRoot());
  if (isAbbreviation(lowered)) return true;
  if (w.indexOf(u'.') >= 0) {
    int32_t partStart = 0;
    for (;;) {
      int32_t dot = w.indexOf(u'.', partStart);
      int32_t partEnd = dot < 0 ? w.length() : dot;
      if (w.countChar32(partStart, partEnd - partStart) != 1) return false;
      if (dot < 0) return true;
      partStart = dot + 1;
    }
  }
  return false;
}

std::vector<icu::UnicodeString> sentences(const icu::UnicodeString& text) {
  const icu::UnicodeString t = strip(text);
  std::vector<icu::UnicodeString> result;
  for (auto [from, to] : sentenceSpans(t)) {
    icu::UnicodeString s = strip(between(t, from, to));
    if (s.isEmpty()) continue;
    if (!result.empty() && abbrevEnd(result.back())) {
      result.back().append(u' ').append(s);
    } else {
      result.push_back(std::move(s));
    }
  }
  return result;
}

std::vector<icu::UnicodeString> pieces(const icu::UnicodeString& text, int max) {
  if (text.countChar32() <= max) return {text};

  std::vector<icu::UnicodeString> parts;
  {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(clauseRx().matcher(text, status));
    if (U_FAILURE(status)) throw std::logic_error("clause matcher failed");
    int32_t pos = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
      int32_t matchStart = matcher->start(status);
      int32_t matchEnd = matcher->end(status);
      if (matchStart == matchEnd && matchStart == pos) continue;
      if (matchStart > pos) parts.push_back(between(text, pos, matchStart));
      pos = matchEnd;
    }
    if (pos < text.length()) parts.push_back(between(text, pos, text.length()));
  }

  std::vector<icu::UnicodeString> result;
  if (parts.size() >= 2) {
    for (icu::UnicodeString& part : parts) {
      if (part.countChar32() <= max) {
        result.push_back(std::move(part));
      } else {
        for (icu::UnicodeString& sub : pieces(part, max)) result.push_back(std::move(sub));
      }
    }
    return result;
  }

  // No clause boundary inside: pack words when the text has spaces, else scalars.
  // The "+ 1" is counted for the empty joiner too, so scalar chunks hold max - 1
  // (a lone scalar when max is below 3).
  if (text.indexOf(u' ') < 0) {
    const int chunkLimit = std::max(1, max - 1);
    for (int32_t chunkStart = 0; chunkStart < text.length();) {
      int32_t chunkEnd = text.moveIndex32(chunkStart, chunkLimit);
      result.push_back(between(text, chunkStart, chunkEnd));
      chunkStart = chunkEnd;
    }
    return result;
  }
  std::vector<icu::UnicodeString> units;
  for (int32_t unitStart = 0;;) {
    int32_t space = text.indexOf(u' ', unitStart);
    int32_t unitEnd = space < 0 ? text.length() : space;
    units.push_back(between(text, unitStart, unitEnd));
    if (space < 0) break;
    unitStart = space + 1;
  }
  icu::UnicodeString chunk;
  int chunkScalars = 0;
  for (icu::UnicodeString& unit : units) {
    int unitScalars = unit.countChar32();
    if (chunk.isEmpty()) {
      chunk = std::move(unit);
      chunkScalars = unitScalars;
    } else if (chunkScalars + unitScalars + 1 <= max) {
      chunk.append(u' ').append(unit);
      chunkScalars += unitScalars + 1;
    } else {
      result.push_back(std::move(chunk));
      chunk = std::move(unit);
      chunkScalars = unitScalars;
    }
  }
  if (!chunk.isEmpty()) result.push_back(std::move(chunk));
  return result;
}

}  // namespace quillen
