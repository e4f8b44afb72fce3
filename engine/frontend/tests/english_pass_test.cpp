/*
 * Checks the English pass, which turns text into a spoken form plus a map that gives, for each
 * UTF-16 unit of the output, the input offset it came from. The cases build an EnglishLexicon from
 * a small lexicon text, an acronym list and optional rules in a temporary folder, run applyMapped
 * and compare the text, the map or both. Readings stand between slashes, and their units point at
 * the start of the word they replace. The last case feeds seeded random mixtures and checks just
 * the form of the map.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/frontend/arpabet.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/tests/english_fixture.h"

namespace quillen {
namespace {

using testing::makeLexicon;
using testing::TempFolder;
using testing::u16;
using testing::utf8;

std::string ipa(const char* arpabet) { return "/" + arpaToIPA(arpabet) + "/"; }

// The range is half open: identity(0, 3) gives 0, 1, 2, which is the map of text copied without
// change.
std::vector<int32_t> identity(int32_t from, int32_t to) {
  std::vector<int32_t> map;
  for (int32_t i = from; i < to; ++i) map.push_back(i);
  return map;
}

// Offsets may repeat, as they do across a reading, but may not go back. A failed ASSERT leaves
// this helper and not its caller, so a caller that must stop has to ask HasFatalFailure itself.
void expectWellFormed(const MappedText& out, int32_t inputLength) {
  ASSERT_EQ(out.map.size(), static_cast<size_t>(out.text.length()));
  for (size_t k = 0; k < out.map.size(); ++k) {
    ASSERT_GE(out.map[k], 0);
    ASSERT_LT(out.map[k], inputLength);
    if (k) {
      ASSERT_LE(out.map[k - 1], out.map[k]) << "at " << k;
    }
  }
}

// Tabs split a line into the written form, the phones, with "|" between the pieces for separate
// words, and a flag. The "tts" and "TTS" entries differ in stress, 1 against 2, so the reading
// shows which of them was used.
constexpr const char* lexiconFile =
    "hello\tHH AH0 L OW1\t\n"
    "world\tW ER1 L D\t\n"
    "new york\tN UW1|Y AO1 R K\t\n"
    "ice cream\tAY1 S K R IY2 M\t\n"
    "three words here\tTH R IY1|W ER1 D Z|HH IY1 R|EXTRA\t\n"
    "um\t\t\n"
    "orvel\tAO1 R V AH0 L\t\n"
    "tts\tT IY1 T IY1 EH1 S\t\n"
    "TTS\tT IY2 T IY2 EH1 S\texact\n";

class EnglishPass : public ::testing::Test {
 protected:
  // folder must stay declared before en: members are built in that order, and en is made from
  // files in the folder. rules() is static, so it needs no finished object.
  EnglishPass() : en(makeLexicon(folder, lexiconFile, "FBI\n", rules())) {}
  static Pronunciations rules() {
    Pronunciations rules = testing::linkRules();
    rules.words = {{"Los Angeles", "L AO1 S AE1 N JH AH0 L AH0 S"}};
    rules.respell = {{"hi", "hello"}};
    return rules;
  }
  std::string spoken(const char* text) const { return utf8(en.applyMapped(u16(text)).text); }
  TempFolder folder;
  EnglishLexicon en;
};

TEST_F(EnglishPass, EmptyAndUnknownTextComeBackUnchanged) {
  MappedText empty = en.applyMapped(u"");
  EXPECT_TRUE(empty.text.isEmpty());
  EXPECT_TRUE(empty.map.empty());
  // The emoji takes two UTF-16 units and length() counts units, so the expected map has an entry
  // for each half.
  icu::UnicodeString plain = u16("Nothing known here, 42 times 😀!");
  MappedText out = en.applyMapped(plain);
  EXPECT_EQ(out.text, plain);
  EXPECT_EQ(out.map, identity(0, plain.length()));
}

TEST_F(EnglishPass, KnownWordBeforeAFullStop) {
  MappedText out = en.applyMapped(u"Hello.");
  std::string reading = ipa("HH AH0 L OW1");
  EXPECT_EQ(utf8(out.text), reading + ".");
  // The whole reading points at "H", offset 0. The full stop follows five letters, so it keeps
  // offset 5.
  std::vector<int32_t> expected(static_cast<size_t>(u16(reading).length()), 0);
  expected.push_back(5);
  EXPECT_EQ(out.map, expected);
}

TEST_F(EnglishPass, TagsAreCopiedWithTheirOwnOffsets) {
  MappedText out = en.applyMapped(u"<hello>hello");
  EXPECT_EQ(utf8(out.text), "<hello>" + ipa("HH AH0 L OW1"));
  // "<hello>" fills offsets 0 to 6 and is copied even though it holds a known word. The second
  // "hello" starts at 7, so its whole reading maps there.
  std::vector<int32_t> expected = identity(0, 7);
  expected.insert(expected.end(), static_cast<size_t>(out.text.length() - 7), 7);
  EXPECT_EQ(out.map, expected);
  // This "<" opens no tag, so the word after it is read as usual.
  std::string open = "< hello " + std::string(40, 'x') + ">";
  EXPECT_EQ(spoken(open.c_str()), "< " + ipa("HH AH0 L OW1") + " " + std::string(40, 'x') + ">");
}

// The separator is kept as it was written. Two blanks or a comma break the match, and as "new" and
// "york" have no entries of their own, such text stays unchanged.
TEST_F(EnglishPass, MultiWordEntriesNeedOneBlankOrHyphen) {
  std::string together = ipa("N UW1") + " " + ipa("Y AO1 R K");
  std::string hyphened = ipa("N UW1") + "-" + ipa("Y AO1 R K");
  EXPECT_EQ(spoken("new york"), together);
  EXPECT_EQ(spoken("New-York"), hyphened);
  EXPECT_EQ(spoken("new\u2010york"), ipa("N UW1") + "\u2010" + ipa("Y AO1 R K"));
  EXPECT_EQ(spoken("new  york"), "new  york");
  EXPECT_EQ(spoken("new, york"), "new, york");
  // One piece for two words: the second word goes.
  EXPECT_EQ(spoken("ice cream!"), ipa("AY1 S K R IY2 M") + "!");
  // Pieces beyond the window's words are not used.
  EXPECT_EQ(spoken("three words here"), ipa("TH R IY1") + " " + ipa("W ER1 D Z") + " " + ipa("HH IY1 R"));
  // An entry without pieces removes its words.
  EXPECT_EQ(spoken("um, hello"), ", " + ipa("HH AH0 L OW1"));
}

TEST_F(EnglishPass, MultiWordMapPointsAtEachWord) {
  MappedText out = en.applyMapped(u"a new york");
  int32_t first = u16(ipa("N UW1")).length();
  int32_t second = u16(ipa("Y AO1 R K")).length();
  // "a" is at 0, its blank at 1, "new" at 2 to 4, the next blank at 5 and "york" from 6. Each
  // piece maps to the start of its own word, not to the start of the entry.
  std::vector<int32_t> expected = {0, 1};
  expected.insert(expected.end(), static_cast<size_t>(first), 2);
  expected.push_back(5);
  expected.insert(expected.end(), static_cast<size_t>(second), 6);
  EXPECT_EQ(out.map, expected);
}

TEST_F(EnglishPass, TwoWordNameFromTheRulesGivesOneReading) {
  MappedText out = en.applyMapped(u"in Los Angeles today");
  EXPECT_EQ(utf8(out.text), "in " + ipa("L AO1 S AE1 N JH AH0 L AH0 S") + " today");
  // "Los" starts at 3 and "Angeles" ends at 13. Counting six units back from the end of the output
  // skips "today" and lands on the blank before it.
  EXPECT_EQ(out.map[3], 3);
  EXPECT_EQ(out.map[static_cast<size_t>(out.text.length()) - 6], 14);  // the blank after "Angeles"
}

TEST_F(EnglishPass, EngineNameIsFixedBeforeTheLexicon) {
  // "orvel tts" becomes "Orvel TTS": "TTS" then has an exact entry of its own.
  EXPECT_EQ(spoken("orvel  tts"), ipa("AO1 R V AH0 L") + "  " + ipa("T IY2 T IY2 EH1 S"));
  // Case does not matter for finding the name, but the name must be a whole word: "ttsx" is left
  // alone.
  EXPECT_EQ(spoken("Tts."), ipa("T IY2 T IY2 EH1 S") + ".");
  EXPECT_EQ(spoken("ttsx"), "ttsx");
}

TEST_F(EnglishPass, RespelledTextIsReadByTheLexiconWithItsMap) {
  // Offsets refer to the caller's text and not to the respelled one: "!" is at 5 in "Oh hi!" but
  // would be at 8 in "Oh hello!".
  MappedText out = en.applyMapped(u"Oh hi!");
  EXPECT_EQ(utf8(out.text), "Oh " + ipa("HH AH0 L OW1") + "!");
  EXPECT_EQ(out.map.back(), 5);
  EXPECT_EQ(out.map[3], 3);
  expectWellFormed(out, 6);
}

TEST_F(EnglishPass, UserRespellingsOverrideAndAreRead) {
  // The rules already turn "hi" into "hello", so this reading shows that the user's entry wins.
  en.setUserRespell({{"hi", "world"}});
  EXPECT_EQ(spoken("hi"), ipa("W ER1 L D"));
}

// Each letter becomes a reading of its own, with a blank between. In a text written all in
// capitals, the same listed acronym is left as it stands.
TEST_F(EnglishPass, AcronymsAreSpelledUnlessTheTextIsMostlyCapitals) {
  std::string fbi = ipa("EH1 F") + " " + ipa("B IY1") + " " + ipa("AY1");
  EXPECT_EQ(spoken("the FBI said"), "the " + fbi + " said");
  EXPECT_EQ(spoken("THE FBI SAID"), "THE FBI SAID");
}

TEST(EnglishPassWithoutRules, OnlyTheLexiconStage) {
  TempFolder folder;
  // Without rules there is no link reading either, so "example.com" stays as written.
  EnglishLexicon en = makeLexicon(folder, lexiconFile, "", std::nullopt);
  EXPECT_EQ(utf8(en.applyMapped(u"hello example.com").text), ipa("HH AH0 L OW1") + " example.com");
}

TEST(EnglishPassProperty, RandomTextGivesAWellFormedMap) {
  TempFolder folder;
  Pronunciations rules = testing::linkRules();
  // These entries make the text grow, vanish, or contain the letters of their own key again, which
  // are the hard cases for keeping offsets in order.
  rules.respell = {{"hi", "hello there"}, {"x", ""}, {"AI", "A I"}};
  rules.acronymsAsWords = {{"NASA", "N AE1 S AH0"}};
  EnglishLexicon en = makeLexicon(folder, lexiconFile, "FBI\nCIA joined\n", rules);
  en.setUserRespell({{"w", "double you"}});
  const char* pieces[] = {"hello",
                          "world",
                          " ",
                          "  ",
                          "-",
                          ".",
                          ",",
                          "new",
                          "york",
                          "<b>",
                          "<",
                          ">",
                          "FBI",
                          "NASAs",
                          "hi",
                          "x",
                          "AI",
                          "um",
                          "orvel",
                          "tts",
                          "example.com",
                          "a@b.org",
                          "http://x.io/p",
                          "www.",
                          "Привет",
                          "😀",
                          "日本",
                          "’s",
                          "'",
                          "\u2010",
                          "\t",
                          "\n",
                          "3",
                          "é",
                          "e\u0301"};
  // The seed is fixed and the engine's output is set by the C++ standard, so a failing round comes
  // back on the next run. Using % instead of a library distribution keeps that true across
  // standard libraries.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    int count = static_cast<int>(random() % 24);
    // Pieces are joined without blanks, so words, tags and links also run into each other. Each
    // piece is complete UTF-8, so the joined text is valid too.
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    icu::UnicodeString input = u16(text);
    MappedText out = en.applyMapped(input);
    // A count of 0 gives empty input. The bound of 1 keeps the allowed range from being empty
    // then.
    expectWellFormed(out, std::max(input.length(), 1));
    // The leading "::" is needed, because plain "testing" means quillen::testing here. Stopping at
    // the first bad round prints the text that caused it.
    if (::testing::Test::HasFatalFailure()) FAIL() << text;
  }
}

}  // namespace
}  // namespace quillen
