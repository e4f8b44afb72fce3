/*
 * Checks how text is stripped, split into words, cut into sentences and packed into pieces of
 * limited length. Two independent reference versions back up the hand-written cases: one runs the
 * sentence rule as an ICU regular expression, the other packs unit by unit, and both are compared
 * with the real functions on random strings. Two notions of white space are in play, the front
 * end's own and that of ICU's \s, and several cases exist to keep them apart. Lengths are counted
 * in Unicode scalars, whereas ICU strings are indexed in UTF-16 units.
 */
#include "engine/frontend/sentences.h"

#include "engine/frontend/unicode_text.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quillen {
namespace {

icu::UnicodeString u(const std::string& utf8) { return fromUtf8(utf8); }

std::vector<std::string> utf8(const std::vector<icu::UnicodeString>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(toUtf8(s));
  return out;
}

TEST(Strip, UsesFrontEndWhiteSpace) {
  // U+001C..U+001F count as white space here although ICU's \s lacks them.
  EXPECT_EQ(toUtf8(strip(u("\x1c\x1f \t\u00a0hi there\u2029\x0b\u0085"))), "hi there");
  EXPECT_EQ(toUtf8(strip(u(" \u3000\n"))), "");
  EXPECT_EQ(toUtf8(strip(u(""))), "");
  EXPECT_EQ(toUtf8(strip(u("\U0001F600"))), "\U0001F600");
}

TEST(Words, SplitsAtEveryFrontEndSpace) {
  // The literal is broken after \x1d because a hex escape takes as many hex digits as follow, and
  // the "b" would become part of it.
  EXPECT_EQ(utf8(words(u("  a\x1d"
                         "b\u2003c\n\nd\U0001F600  "))),
            (std::vector<std::string>{"a", "b", "c", "d\U0001F600"}));
  EXPECT_TRUE(words(u(" \x1e ")).empty());
}

// isPatternSpace stands in for \s in the scanner, so it is compared with ICU's own answer for each
// code point below U+3100, a range that includes the ideographic space U+3000.
TEST(PatternSpace, MatchesIcuBackslashS) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(u"\\s", 0, status));
  ASSERT_TRUE(U_SUCCESS(status));
  for (UChar32 c = 0; c < 0x3100; ++c) {
    // Lone surrogates are not characters, so they are left out of the comparison.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    icu::UnicodeString one(c);
    // The matcher refers to the string it was given and does not copy it, so "one" has to outlive
    // it.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(one, status));
    ASSERT_EQ(matcher->matches(status), isPatternSpace(c)) << std::hex << c;
  }
}

TEST(Sentences, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Dr. Smith arrived. He sat down.", {"Dr. Smith arrived.", "He sat down."}},
      {"J. R. R. Tolkien wrote it.", {"J. R. R. Tolkien wrote it."}},
      {"It costs 3.50 now. Next one.", {"It costs 3.50 now.", "Next one."}},
      {"He said 'Stop!' Then he left.", {"He said 'Stop!'", "Then he left."}},
      {"Wait... what?", {"Wait...", "what?"}},
      {"Ph.D. students", {"Ph.D.", "students"}},
      {"I said no. Go.", {"I said no. Go."}},
      {"We met in the U.S. Then we left.", {"We met in the U.S. Then we left."}},
      {"See e.g. this. Approx. ten.", {"See e.g. this.", "Approx. ten."}},
      {"今日は晴れ。明日は雨。", {"今日は晴れ。", "明日は雨。"}},
      {"「行く？」と言った。", {"「行く？」", "と言った。"}},
      {"هل أنت بخير؟نعم", {"هل أنت بخير؟", "نعم"}},
      {"मैं ठीक हूँ।तुम?", {"मैं ठीक हूँ।", "तुम?"}},
      {"No terminator here", {"No terminator here"}},
      {"  spaced out.  \n\n Next!\"  ", {"spaced out.", "Next!\""}},
      {"(Really?) Yes.", {"(Really?)", "Yes."}},
      {"Line one.\nLine two", {"Line one.", "Line two"}},
      // A terminator before U+001C is not followed by "\s": no cut there.
      {"One.\x1cTwo.", {"One.\x1cTwo."}},
      {"Wow!!!", {"Wow!!!"}},
      {"!", {"!"}},
      {"", {}},
      {" \t\n ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8(sentences(u(c.text))), c.expected) << c.text;
}

// The sentence pattern applied literally with ICU's matcher, as the reference
// for the linear scanner.
std::vector<std::string> referenceSentences(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The lazy .+? takes at least one character and stops at the first place where a terminator rule
  // or the end of text fits; (?s) lets it cross line breaks. In "Hi! x" it takes "Hi", then "!"
  // qualifies because a space follows. Being static, the pattern is compiled once for the
  // thousands of calls below.
  static std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      u"(?s).+?(?:[.!?\u2026]+[\"'\u201D\u2019)\\]]*(?=\\s|$)|[\u3002\uFF01\uFF1F\u061F\u0964\u0965]+"
      u"[\u300D\u300F\u201D\u2019)\uFF09]*|$)",
      0, status));
  // Stripped first so that $ falls right after the last visible character. The copy must stay
  // alive while the matcher reads from it.
  icu::UnicodeString t = strip(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(t, status));
  std::vector<icu::UnicodeString> result;
  while (matcher->find(status)) {
    icu::UnicodeString s = strip(matcher->group(status));
    if (s.isEmpty()) continue;
    // The check is made on the sentence as built so far, so a chain such as "J. R. R. Tolkien"
    // keeps growing through each initial. Whatever white space stood at the cut becomes one space.
    if (!result.empty() && abbrevEnd(result.back()))
      result.back().append(u' ').append(s);
    else
      result.push_back(s);
  }
  return utf8(result);
}

TEST(Sentences, ScannerAgreesWithThePattern) {
  // Rich in terminators, closers and odd spaces so that short strings often hit the edge cases.
  // U+001C matters most: strip removes it, but it does not satisfy the \s lookahead.
  const std::vector<std::string> alphabet = {"a",      "b",      "J",      " ",          ".",  "!",      "?",
                                             "\u2026", "\"",     "'",      ")",          "]",  "\u2019", "\u3002",
                                             "\uFF01", "\u300D", "\uFF09", "\n",         "\r", "\x0b",   "\u0085",
                                             "\u2028", "\x1c",   "\u00a0", "\U0001F600", "1"};
  // A fixed seed repeats the same strings on each run, so a failure can be reproduced. Lengths run
  // from 0 to 13 entries of the alphabet.
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    int length = static_cast<int>(random() % 14);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    ASSERT_EQ(utf8(sentences(u(text))), referenceSentences(u(text))) << text;
  }
}

// No cut is possible inside the run because an "x" follows it. Trying the pattern afresh from each
// "!" would walk the rest of the run each time, about 200 million steps in total, so the scanner
// has to pass over a failed run once.
TEST(Sentences, LongTerminatorRunStaysWhole) {
  // 20000 "!" then "x" is one sentence; the scan over it is linear.
  icu::UnicodeString text;
  for (int i = 0; i < 20000; ++i) text.append(u'!');
  text.append(u'x');
  auto list = sentences(text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], text);
}

// A single capital counts as an initial, accented ones included, but a lone small letter does not.
// Dotted single letters count in either case. "Ph.D." fails because its first part has two
// letters, and listed words such as "Dr." match in any case.
TEST(AbbrevEnd, Cases) {
  struct Case {
    const char* sentence;
    bool expected;
  };
  const Case cases[] = {
      {"Ask Dr.", true},   {"J.", true},      {"É.", true},     {"a.", false},      {"the U.S.", true},
      {"at 5 a.m.", true}, {"U.S.A.", true},  {"Ph.D.", false}, {"wait...", false}, {"Approx.", true},
      {"No.", true},       {"done.", false},  {"e.g.", true},   {"I.E.", true},     {".", false},
      {"Hello", false},    {"Ask DR.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(abbrevEnd(u(c.sentence)), c.expected) << c.sentence;
}

// Text longer than max is cut at clause marks first, then packed by words, or by scalars if it has
// no space. One extra position is counted for each unit added, even when no space is written: at
// max 20 a chunk of 18 scalars may grow to 19, but 19 + 1 + 1 is too many. That gives 19, 19 and 7
// for 45 characters. A comma or colon inside a number is no clause mark.
TEST(Pieces, Cases) {
  std::string han45;
  for (int i = 0; i < 45; ++i) han45 += "\u6f22";
  std::string letters30(30, 'x');
  struct Case {
    std::string text;
    int max;
    std::vector<int> scalarSizes;  // checked when expected is empty
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a, b; c", 3, {}, {"a,", "b;", "c"}},
      {"1,000 apples and pears", 10, {}, {"1,000", "apples and", "pears"}},
      {"short", 20, {}, {"short"}},
      {han45, 20, {19, 19, 7}, {}},
      // Text without spaces is cut into scalars, a single long word included.
      {letters30, 20, {19, 11}, {}},
      // With spaces a word is never cut.
      {"go " + letters30 + " now", 20, {}, {"go", letters30, "now"}},
      // Runs of spaces give empty units, which add a trailing space.
      {"aaaa  bbbb cccc dddd eeee", 10, {}, {"aaaa  bbbb", "cccc dddd", "eeee"}},
      // Fullwidth marks cut without white space after them.
      {"\u4e00\u4e00\u4e00\uff0c\u4e8c\u4e8c\u4e8c\u3001\u4e09",
       4,
       {},
       {"\u4e00\u4e00\u4e00\uff0c", "\u4e8c\u4e8c\u4e8c\u3001", "\u4e09"}},
      // A clause piece that is still too long is cut again.
      {"one two three four five six, end", 10, {}, {"one two", "three four", "five six,", "end"}},
      {"at 10:30 we met", 8, {}, {"at 10:30", "we met"}},
  };
  for (const Case& c : cases) {
    auto result = pieces(u(c.text), c.max);
    if (!c.expected.empty()) {
      EXPECT_EQ(utf8(result), c.expected) << c.text;
    } else {
      std::vector<int> sizes;
      for (const auto& piece : result) sizes.push_back(scalarCount(piece));
      EXPECT_EQ(sizes, c.scalarSizes) << c.text;
    }
  }
}

// Each emoji takes two UTF-16 units, so the first piece of 19 scalars is 38 units long. A cut by
// units could leave half a character at the edge.
TEST(Pieces, SupplementaryScalarsAreNeverSplit) {
  std::string emoji;
  for (int i = 0; i < 25; ++i) emoji += "\U0001F600";
  auto result = pieces(u(emoji), 20);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(scalarCount(result[0]), 19);
  EXPECT_EQ(result[0].length(), 38);
}

// Packing by units exactly as described, for text without clause boundaries:
// split at spaces (empty units kept) or into scalars, "+ 1" counted always.
std::vector<std::string> referencePacking(const icu::UnicodeString& text, int max) {
  // Text that fits is returned untouched, outer and repeated spaces included; only longer text
  // goes through the packing.
  if (scalarCount(text) <= max) return {toUtf8(text)};
  const bool bySpaces = text.indexOf(u' ') >= 0;
  std::vector<icu::UnicodeString> units;
  if (bySpaces) {
    int32_t start = 0;
    // Runs one step past the end so that the last unit is closed too. Two spaces in a row, or one
    // at the end, give an empty unit.
    for (int32_t i = 0; i <= text.length(); ++i) {
      if (i == text.length() || text[i] == u' ') {
        units.emplace_back(text, start, i - start);
        start = i + 1;
      }
    }
  } else {
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
      units.emplace_back(text, i, text.moveIndex32(i, 1) - i);
  }
  std::vector<std::string> out;
  icu::UnicodeString chunk;
  for (const auto& unit : units) {
    // An empty chunk is replaced, not extended, so leading spaces vanish. A word longer than max
    // also lands here or in the last branch and is kept whole.
    if (chunk.isEmpty()) {
      chunk = unit;
    } else if (scalarCount(chunk) + scalarCount(unit) + 1 <= max) {
      // The space is written only when the text was split at spaces, although the condition above
      // has counted it in both cases.
      if (bySpaces) chunk.append(u' ');
      chunk.append(unit);
    } else {
      out.push_back(toUtf8(chunk));
      chunk = unit;
    }
  }
  // The chunk can be empty here, for instance when the text held nothing but spaces.
  if (!chunk.isEmpty()) out.push_back(toUtf8(chunk));
  return out;
}

TEST(Pieces, PackingAgreesWithUnitByUnitReference) {
  // Has no clause marks, since the reference does not model them. The space is listed twice to
  // make runs of spaces common, and the other characters cover one, two and no spaces' worth of
  // word text in mixed widths.
  const std::vector<std::string> alphabet = {"a", "b", " ", " ", "\u6f22", "\U0001F600", "."};
  std::mt19937 random(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int length = static_cast<int>(random() % 30);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    // Starts at 1, where a second unit can never be added to a chunk that holds something, so the
    // tightest limit is tested as well.
    int max = 1 + static_cast<int>(random() % 12);
    ASSERT_EQ(utf8(pieces(u(text), max)), referencePacking(u(text), max)) << text << " max " << max;
  }
}

}  // namespace
}  // namespace quillen
