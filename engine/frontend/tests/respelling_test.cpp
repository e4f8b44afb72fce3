/*
 * Checks the step that replaces written words with spoken text before any lexicon lookup. Built-in
 * entries come in through Pronunciations and user entries through setUserRespell; both end up in
 * one pattern, and applyMapped rewrites the text with it. Whether a key has a capital decides if
 * it matches only as written or in any case. The last test inspects the pattern text itself, since
 * a key that leaks regex syntax may still give the right answer on simple input.
 */
#include <gtest/gtest.h>

#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/tests/english_fixture.h"

namespace quillen {
namespace {

using testing::makeLexicon;
using testing::TempFolder;
using testing::u16;
using testing::utf8;

// The spoken text of a lexicon that only respells (no lexicon entries, no links).
class Respelling : public ::testing::Test {
 protected:
  // User entries are set after construction, so a test can later replace them on the same object
  // while the built-in ones stay. The lexicon and acronym files are empty, which leaves respelling
  // as the only source of changes.
  EnglishLexicon lexicon(std::map<std::string, std::string> builtin, std::map<std::string, std::string> user) {
    Pronunciations rules;
    rules.respell = std::move(builtin);
    EnglishLexicon built = makeLexicon(folder, "", "", rules);
    built.setUserRespell(std::move(user));
    return built;
  }
  // Compares just the text of the mapped result; the offsets that go with it are not checked here.
  static std::string spoken(const EnglishLexicon& lexicon, const char* text) {
    return utf8(lexicon.applyMapped(u16(text)).text);
  }
  TempFolder folder;
};

// One upper-case character anywhere in the key is enough. The decomposed É has to count like the
// composed one, and characters without case, such as digits, "+" and kanji, never make a key
// case-sensitive.
TEST(CaseSensitive, AnyUpperCaseCharacter) {
  EXPECT_TRUE(EnglishLexicon::caseSensitive(u16("iOS")));
  EXPECT_TRUE(EnglishLexicon::caseSensitive(u16("É")));
  EXPECT_TRUE(EnglishLexicon::caseSensitive(u16("E\u0301")));  // one character of two scalars
  EXPECT_TRUE(EnglishLexicon::caseSensitive(u16("Ω")));
  EXPECT_FALSE(EnglishLexicon::caseSensitive(u16("nasa")));
  EXPECT_FALSE(EnglishLexicon::caseSensitive(u16("c++ 42 ß")));
  EXPECT_FALSE(EnglishLexicon::caseSensitive(u16("日本")));
}

// A letter, digit or underscore on either side blocks a match, while a hyphen, bracket or full
// stop does not. "éAI" shows that the boundary is a Unicode one: an ASCII test would see é as a
// break and respell the AI.
TEST_F(Respelling, AtWordBoundariesOnly) {
  EnglishLexicon en = lexicon({}, {{"AI", "A I"}});
  struct Case {
    const char* text;
    const char* spoken;
  };
  const Case cases[] = {
      {"AI", "A I"},       {"MAIN", "MAIN"}, {"AI2", "AI2"},
      {"AI_x", "AI_x"},    {"xAI", "xAI"},   {"AI-based", "A I-based"},
      {"(AI).", "(A I)."}, {"ai", "ai"},     {"AI AI", "A I A I"},
      {"2AI", "2AI"},      {"éAI", "éAI"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(en, c.text), c.spoken) << c.text;
}

// The user's "nasa" beats the built-in "NASA" too, although that key fits the text "NASA" exactly.
// User entries are therefore preferred before exactness is considered.
TEST_F(Respelling, KeysWithoutCapitalsMatchAnyCaseAndUserEntriesWin) {
  EnglishLexicon en = lexicon({{"nasa", "built in"}, {"NASA", "built exact"}, {"gif", "jif"}}, {{"nasa", "user"}});
  EXPECT_EQ(spoken(en, "NASA nasa Nasa"), "user user user");
  EXPECT_EQ(spoken(en, "GIF gif"), "jif jif");
}

TEST_F(Respelling, CapitalisedKeysMatchOnlyAsWritten) {
  EnglishLexicon en = lexicon({}, {{"iOS", "eye oh ess"}});
  EXPECT_EQ(spoken(en, "iOS IOS ios"), "eye oh ess IOS ios");
}

// Each key would match something else, or fail to compile, if it were read as a pattern: "a.b"
// would take "axb", "[k]" would take a lone "k", and "x|y" would take either letter. "C++" also
// ends in a non-word character, so a plain \b after it would fail before a space; the boundary has
// to look at the next character instead.
TEST_F(Respelling, PatternCharactersInKeysMatchLiterally) {
  EnglishLexicon en =
      lexicon({{"C++", "C plus plus"}, {"a.b", "dotted"}},
              {{"\\E.*", "quote end"}, {"x|y", "pipe"}, {"(?i)z", "group"}, {"$1", "dollar"}, {"[k]", "class"}});
  struct Case {
    const char* text;
    const char* spoken;
  };
  const Case cases[] = {
      {"C++ code", "C plus plus code"},
      {"Cxx code", "Cxx code"},
      {"a.b axb", "dotted axb"},
      {"\\E.* \\Eabc", "quote end \\Eabc"},
      {"x|y x y", "pipe x y"},
      {"(?i)z Z z", "group Z z"},
      {"$1 1", "dollar 1"},
      {"[k] k", "class k"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(en, c.text), c.spoken) << c.text;
}

// An alternation takes the first branch that matches, not the longest. With "New" ahead of "New
// York" the first text would come out as "noo York City", so order by length has to hold across
// built-in and user keys.
TEST_F(Respelling, LongerKeysWinAtTheSamePlace) {
  EnglishLexicon en = lexicon({{"New", "noo"}}, {{"New York", "big apple"}});
  EXPECT_EQ(spoken(en, "New York City"), "big apple City");
  EXPECT_EQ(spoken(en, "New Jersey"), "noo Jersey");
}

// An empty key must be dropped, because as a branch of the pattern it could match between
// characters and insert its text there. Setting the user map replaces the previous one instead of
// adding to it, so an empty map takes the pattern away unless built-in keys remain, as "vs." does
// in the second half.
TEST_F(Respelling, EmptyKeysAreIgnoredAndAnEmptyUserMapRemovesUserEntries) {
  EnglishLexicon en = lexicon({{"", "nothing"}}, {{"", "nothing"}});
  EXPECT_FALSE(en.hasRespellPattern());
  EXPECT_EQ(spoken(en, "a b"), "a b");
  en.setUserRespell({{"hi", "hello there"}});
  EXPECT_EQ(spoken(en, "hi"), "hello there");
  en.setUserRespell({});
  EXPECT_FALSE(en.hasRespellPattern());
  EXPECT_EQ(spoken(en, "hi"), "hi");

  EnglishLexicon withBuiltin = lexicon({{"vs.", "versus"}}, {{"hi", "hello"}});
  withBuiltin.setUserRespell({});
  EXPECT_TRUE(withBuiltin.hasRespellPattern());
  EXPECT_EQ(spoken(withBuiltin, "hi vs. me"), "hi versus me");
}

// Without Pronunciations there is no built-in map to merge with, and user entries must still
// produce a pattern.
TEST_F(Respelling, UserRespellingsWorkWithoutRules) {
  EnglishLexicon en = makeLexicon(folder, "", "", std::nullopt);
  en.setUserRespell({{"Quillen", "kwill en"}});
  EXPECT_EQ(spoken(en, "Quillen."), "kwill en.");
}

// Case folding has to reach beyond ASCII: É and Ï in the text match é and ï in the keys.
TEST_F(Respelling, NonAsciiKeysMatchInAnyCase) {
  EnglishLexicon en = lexicon({}, {{"café", "kaffay"}, {"naïve", "nah eve"}});
  EXPECT_EQ(spoken(en, "CAFÉ Café café NAÏVE"), "kaffay kaffay kaffay nah eve");
}

// The key with the capital Q is inserted bare and "ab" is wrapped in (?i:...), so
// case-insensitivity is limited to its own branch and cannot spread to its neighbours. Escapes use
// the hex code of the character, for example ")" is \x{29}.
TEST(RespellPattern, EveryNonAlphanumericCharacterIsEscaped) {
  icu::UnicodeString pattern = respellPattern({u16("\\Q)|.*"), u16("ab")});
  // Nothing of the keys survives as pattern syntax between the fixed head and tail.
  icu::UnicodeString head(u"(?<![\\p{L}\\p{N}_])(?:");
  icu::UnicodeString tail(u")(?![\\p{L}\\p{N}_])");
  // These must be assertions: the length of the body below is computed on the basis that both head
  // and tail are present.
  ASSERT_TRUE(pattern.startsWith(head));
  ASSERT_TRUE(pattern.endsWith(tail));
  icu::UnicodeString body(pattern, head.length(), pattern.length() - head.length() - tail.length());
  EXPECT_EQ(utf8(body), "\\x{5C}Q\\x{29}\\x{7C}\\x{2E}\\x{2A}|(?i:ab)");  // "Q": case-sensitive
  EXPECT_TRUE(respellPattern({u16(""), u16("")}).isEmpty());
}

}  // namespace
}  // namespace quillen
