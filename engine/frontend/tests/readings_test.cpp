/*
 * Checks how EnglishLexicon turns words, names and acronyms into IPA readings. The fixture writes
 * a small lexicon and acronym list to a temporary folder, adds two in-memory rule tables, and the
 * tests query the resulting object. A reading is an optional list of strings: no value means the
 * lexicon has no answer, while an empty list is an answer that speaks nothing. Expected values go
 * through arpaToIPA, so the tests pin the choice of phones and not the IPA spelling. The static
 * helpers plural and mostlyCapitals are tested without the fixture.
 */
#include <gtest/gtest.h>

#include "engine/frontend/arpabet.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/tests/english_fixture.h"

namespace quillen {
namespace {

using testing::makeLexicon;
using testing::TempFolder;
using testing::u16;

using Reading = EnglishLexicon::Reading;
using Texts = std::vector<std::string>;

std::vector<icu::UnicodeString> words(std::initializer_list<const char*> list) {
  std::vector<icu::UnicodeString> result;
  for (const char* word : list) result.push_back(u16(word));
  return result;
}

class Readings : public ::testing::Test {
 protected:
  // Each lexicon row is word, phones and flag, split by tabs, and "|" inside the phones separates
  // the pieces of a reading. "Polish" and "polish" differ only in case, so the exact flag decides
  // which row a spelling reaches. "um" has no phones, and "hm" has only a separator, to cover two
  // ways to an empty reading.
  Readings()
      : en(makeLexicon(folder,
                       "cat\tK AE1 T\t\n"
                       "bus\tB AH1 S\t\n"
                       "tree\tT R IY1\t\n"
                       "Polish\tP OW1 L IH0 SH\texact\n"
                       "polish\tP AA1 L IH0 SH\t\n"
                       "cat's\tS P EH1 SH AH0 L\t\n"
                       "new york\tN UW1|Y AO1 R K\t\n"
                       "um\t\t\n"
                       "hm\t|\t\n"
                       "123\tN AH1 M\t\n",
                       "FBI\nDIY joined\n", [] {
                         Pronunciations rules;
                         rules.acronymsAsWords = {{"NASA", "N AE1 S AH0"}, {"ABCDEFGHIJK", "EY1"}};
                         rules.words = {{"Los Angeles", "L AO1 S"}, {"Saoirse", "S ER1 SH AH0"}};
                         return rules;
                       }())) {}
  // Must stay declared before en: members are built in declaration order, and en's initialiser
  // already uses the folder.
  TempFolder folder;
  EnglishLexicon en;
};

// The ending follows the sound before it: S after T, IH0 Z after Z, and plain Z after a vowel. An
// empty suffix leaves the phones alone, and an empty phone list stays empty instead of becoming a
// bare ending. "TH2" still takes S, so a digit on the phone must not push it into the Z case.
TEST(Plural, EndingChosenByTheLastPhone) {
  using P = std::vector<std::string>;
  EXPECT_EQ(EnglishLexicon::plural({"K", "AE1", "T"}, u"s"), (P{"K", "AE1", "T", "S"}));
  EXPECT_EQ(EnglishLexicon::plural({"B", "AH1", "Z"}, u"s"), (P{"B", "AH1", "Z", "IH0", "Z"}));
  EXPECT_EQ(EnglishLexicon::plural({"T", "R", "IY1"}, u"'s"), (P{"T", "R", "IY1", "Z"}));
  EXPECT_EQ(EnglishLexicon::plural({"T", "R", "IY1"}, u""), (P{"T", "R", "IY1"}));
  EXPECT_EQ(EnglishLexicon::plural({}, u"s"), P{});
  EXPECT_EQ(EnglishLexicon::plural({"TH2"}, u"s"), (P{"TH2", "S"}));
}

// Names match whatever the case of their words, but only as a whole: "Los" alone finds nothing
// although "Los Angeles" is listed.
TEST_F(Readings, NameFoldsEveryWord) {
  EXPECT_EQ(en.name(words({"LOS", "angeles"})), (Reading{Texts{arpaToIPA("L AO1 S")}}));
  EXPECT_EQ(en.name(words({"Saoirse"})), (Reading{Texts{arpaToIPA("S ER1 SH AH0")}}));
  EXPECT_EQ(en.name(words({"Los"})), std::nullopt);
}

// The table key is in capitals and the ending must be a small s, with or without a straight or
// curly apostrophe. "NASAS" is therefore another word and gets no reading. The 11-letter key is
// found as written, but its plural has to pass the pattern, which stops at 10 letters.
TEST_F(Readings, AsWordWithPluralThroughTheCapitalisedPattern) {
  std::string nasa = arpaToIPA("N AE1 S AH0");
  std::string nasas = arpaToIPA("N AE1 S AH0 Z");
  EXPECT_EQ(en.asWord(u"NASA"), (Reading{Texts{nasa}}));
  EXPECT_EQ(en.asWord(u"NASAs"), (Reading{Texts{nasas}}));
  EXPECT_EQ(en.asWord(u"NASA's"), (Reading{Texts{nasas}}));
  EXPECT_EQ(en.asWord(u"NASA\u2019s"), (Reading{Texts{nasas}}));
  EXPECT_EQ(en.asWord(u"nasa"), std::nullopt);
  EXPECT_EQ(en.asWord(u"NASAS"), std::nullopt);
  EXPECT_EQ(en.asWord(u"ABCDEFGHIJK"), (Reading{Texts{arpaToIPA("EY1")}}));  // listed as written
  EXPECT_EQ(en.asWord(u"ABCDEFGHIJKs"), std::nullopt);                       // more than 10 letters
}

// The possessive ending is tried only after the word itself fails, so "cat's" keeps its own row
// instead of becoming "cat" plus S. The base is then looked up with its case intact, which is how
// "Polish's" reaches the exact row. In a reading of several pieces only the last one takes the
// ending: "York's" ends in K and gets S, while the "New" piece is unchanged.
TEST_F(Readings, LookupExactFirstThenFoldedThenPossessive) {
  EXPECT_EQ(en.lookup(words({"Polish"})), (Reading{Texts{arpaToIPA("P OW1 L IH0 SH")}}));
  EXPECT_EQ(en.lookup(words({"POLISH"})), (Reading{Texts{arpaToIPA("P AA1 L IH0 SH")}}));
  EXPECT_EQ(en.lookup(words({"cat's"})), (Reading{Texts{arpaToIPA("S P EH1 SH AH0 L")}}));  // listed as it is
  EXPECT_EQ(en.lookup(words({"bus's"})), (Reading{Texts{arpaToIPA("B AH1 S IH0 Z")}}));
  EXPECT_EQ(en.lookup(words({"tree\u2019s"})), (Reading{Texts{arpaToIPA("T R IY1 Z")}}));
  EXPECT_EQ(en.lookup(words({"Polish's"})), (Reading{Texts{arpaToIPA("P OW1 L IH0 SH IH0 Z")}}));
  EXPECT_EQ(en.lookup(words({"New", "York's"})), (Reading{Texts{arpaToIPA("N UW1"), arpaToIPA("Y AO1 R K S")}}));
  EXPECT_EQ(en.lookup(words({"um"})), (Reading{Texts{}}));    // a reading that drops the word
  EXPECT_EQ(en.lookup(words({"hm's"})), (Reading{Texts{}}));  // no piece: nothing appended
  EXPECT_EQ(en.lookup(words({"dog"})), std::nullopt);
  EXPECT_EQ(en.lookup(words({"Привет"})), std::nullopt);  // not the entry of a line without words
}

// A spelled acronym gives one string per letter, and a plural changes only the last: AY1 becomes
// AY1 Z. An entry marked "joined" gives a single string in which the earlier letters drop to
// secondary stress, so D IY1, AY1, W AY1 becomes D IY2 AY2 W AY1. Passing true turns spelling off
// even for a listed acronym.
TEST_F(Readings, SpelledAcronyms) {
  std::vector<std::string> fbi = {arpaToIPA("EH1 F"), arpaToIPA("B IY1"), arpaToIPA("AY1")};
  EXPECT_EQ(en.spelled(u"FBI", false), Reading{fbi});
  std::vector<std::string> fbis = {arpaToIPA("EH1 F"), arpaToIPA("B IY1"), arpaToIPA("AY1 Z")};
  EXPECT_EQ(en.spelled(u"FBIs", false), Reading{fbis});
  EXPECT_EQ(en.spelled(u"FBI's", false), Reading{fbis});
  EXPECT_EQ(en.spelled(u"DIY", false), (Reading{Texts{arpaToIPA("D IY2 AY2 W AY1")}}));
  EXPECT_EQ(en.spelled(u"FBI", true), std::nullopt);
  EXPECT_EQ(en.spelled(u"CIA", false), std::nullopt);  // not in the acronym file
  EXPECT_EQ(en.spelled(u"Fbi", false), std::nullopt);
  EXPECT_EQ(en.spelled(u"FBIx", false), std::nullopt);
}

// The share is taken over letters alone. "ABCd 1234 !!" has 3 capitals in 4 letters and passes,
// though it would fail if digits counted. "ABcd" is 2 of 4, which is not more than half. The
// Japanese letters enlarge the total, making 2 of 5.
TEST(MostlyCapitals, MoreThanHalfOfTheLettersUpperCase) {
  EXPECT_TRUE(EnglishLexicon::mostlyCapitals(u"THE FBI SAID"));
  EXPECT_FALSE(EnglishLexicon::mostlyCapitals(u"ABcd"));  // exactly half passes
  EXPECT_TRUE(EnglishLexicon::mostlyCapitals(u"ABCd 1234 !!"));
  EXPECT_FALSE(EnglishLexicon::mostlyCapitals(u"The FBI said so"));
  EXPECT_FALSE(EnglishLexicon::mostlyCapitals(u"AB \u65E5\u672C\u8A9E"));  // other letters count as letters
}

}  // namespace
}  // namespace quillen
