/*
 * Checks with fixed input and output pairs how ARPAbet phones become IPA, how capital letters are
 * spelled out as phones, and how trailing characters are trimmed.
 */
#include "engine/frontend/arpabet.h"

#include <gtest/gtest.h>

namespace quillen {
namespace {

struct IpaCase {
  const char* arpabet;
  const char* ipa;
};

TEST(ArpaToIPA, ConvertsPhonesWithStressBeforeTheVowel) {
  const IpaCase cases[] = {
      {"HH AH0 L OW1", "həlˈoʊ"},
      {"AH1", "ˈʌ"},
      {"ER0", "əɹ"},
      {"ER2", "ˌɜɹ"},
      {"AH2", "ˌʌ"},  // only stress 0 reduces
      {"  HH   AH0 L  OW1 ", "həlˈoʊ"},
      {"", ""},
      {"   ", ""},
      {"XX1 B", "ˈb"},  // unknown phone: only its stress mark
      {"AA12", "ɑ"},    // a tail that is no stress digit gives no mark
      {"G", "g"},       // ASCII g, not U+0261
      {"CH JH NG ZH DH TH SH Y", "tʃdʒŋʒðθʃj"},
      {"EH2 F B IY2 AY1", "ˌɛfbˌiˈaɪ"},
  };
  for (const IpaCase& c : cases) EXPECT_EQ(arpaToIPA(c.arpabet), c.ipa) << c.arpabet;
}

// Only the stressed vowel of a letter name changes, so W keeps its AH0 and UW0 while its AH1
// becomes AH2 when another letter follows. The suffix "s" adds a Z.
TEST(SpellArpa, LastLetterPrimaryEarlierSecondary) {
  EXPECT_EQ(spellArpa("FBI", ""), "EH2 F B IY2 AY1");
  EXPECT_EQ(spellArpa("FBI", "s"), "EH2 F B IY2 AY1 Z");
  EXPECT_EQ(spellArpa("W", ""), "D AH1 B AH0 L Y UW0");
  EXPECT_EQ(spellArpa("A", ""), "EY1");
  EXPECT_EQ(spellArpa("WW", ""), "D AH2 B AH0 L Y UW0 D AH1 B AH0 L Y UW0");
}

TEST(SpellArpa, CharactersOutsideTheCapitalsAreSkippedNotIndexed) {
  EXPECT_EQ(spellArpa("F-b\xC3\x89I", ""), "EH2 F AY1");
  EXPECT_EQ(spellArpa("", "s"), "Z");
}

TEST(TrimmingTrailing, RemovesOnlyTrailingMembers) {
  EXPECT_EQ(trimmingTrailing("AH012", "012"), "AH");
  EXPECT_EQ(trimmingTrailing("1AH", "012"), "1AH");
  EXPECT_EQ(trimmingTrailing("", "012"), "");
  EXPECT_EQ(trimmingTrailing("000", "012"), "");
}

}  // namespace
}  // namespace quillen
