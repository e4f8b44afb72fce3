/*
 * Feeds small word lists, acronym lists and rule sets to EnglishLexicon and checks the tables it
 * holds afterwards. makeLexicon writes the texts into a temporary folder and constructs the
 * lexicon from those files, so line parsing, folding and key building are exercised together.
 * Expected entries are looked up through foldedKey or exactKey, depending on whether the line
 * carried the exact flag. Load failures are provoked with paths passed straight to the
 * constructor, while fold, lexiconWordRanges and linkPattern are also called on their own.
 */
#include "engine/frontend/english_lexicon.h"

#include <gtest/gtest.h>

#include "engine/frontend/tests/english_fixture.h"

namespace quillen {
namespace {

using testing::makeLexicon;
using testing::TempFolder;
using testing::u16;
using testing::utf8;

using Pieces = std::vector<std::vector<std::string>>;

// Tests pass the words already folded, as in key({"cafe"}) for a file line that says "café".
std::string key(std::initializer_list<const char*> words) {
  std::vector<std::string> list(words.begin(), words.end());
  return EnglishLexicon::foldedKey(list);
}

TEST(Fold, ApostrophesAccentsAndOtherScripts) {
  struct Case {
    const char* word;
    const char* folded;
  };
  // Folding keeps only what reduces to plain Latin letters and apostrophes: ß has no compatibility
  // decomposition and is dropped, and a Cyrillic word becomes empty.
  const Case cases[] = {
      {"Don’t", "don't"}, {"CAFÉ", "cafe"},    {"naïve", "naive"}, {"ﬁle", "file"},  // NFKD splits the ligature
      {"Привет", ""},     {"Straße", "strae"}, {"Ⅻ", "xii"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold(u16(c.word)), c.folded) << c.word;
}

TEST(LexiconWords, DigitsAreNoWordCharactersApostrophesJoin) {
  icu::UnicodeString text = u16("abc123def don’t 'quoted' x½y");
  std::vector<std::string> words;
  for (WordRange range : lexiconWordRanges(text))
    words.push_back(utf8(icu::UnicodeString(text, range.start, range.end - range.start)));
  // The fraction ½ is not a decimal digit and stays inside its word, whereas 123 separates two
  // words. Quotation marks around a word are left out, although an apostrophe between letters
  // joins them.
  EXPECT_EQ(words, (std::vector<std::string>{"abc", "def", "don’t", "quoted", "x½y"}));
}

TEST(AcronymFile, JoinedOnlyWithExactlyOneMoreFieldLaterLinesWin) {
  TempFolder folder;
  EnglishLexicon lexicon = makeLexicon(folder, "",
                                       "FBI joined\n"
                                       "CIA joined extra\n"
                                       "NSA\n"
                                       "  \tUSA \t joined  \n"
                                       "BBC other\n"
                                       "FBI\n"
                                       "# NPR joined\n"
                                       " # comment-looking\n"
                                       "\t \n",
                                       std::nullopt);
  EXPECT_FALSE(lexicon.acronyms.at("FBI"));
  // Two fields follow the name instead of one, so "joined" does not count.
  EXPECT_FALSE(lexicon.acronyms.at("CIA"));
  EXPECT_FALSE(lexicon.acronyms.at("NSA"));
  EXPECT_TRUE(lexicon.acronyms.at("USA"));
  EXPECT_FALSE(lexicon.acronyms.at("BBC"));
  EXPECT_EQ(lexicon.acronyms.count("NPR"), 0u);
  EXPECT_EQ(lexicon.acronyms.count("#"), 1u);  // "#" after a blank is no comment
  // These are FBI, CIA, NSA, USA, BBC and "#"; the white-space line and the line that starts with
  // "#" add nothing.
  EXPECT_EQ(lexicon.acronyms.size(), 6u);
}

TEST(LexiconFile, KeysPiecesFlagsAndComments) {
  TempFolder folder;
  EnglishLexicon lexicon = makeLexicon(folder,
                                       "don't\tD OW1 N T\t\n"
                                       "Don’t\tX\texact\n"
                                       "don't\tD OW1 N T\texact\n"
                                       "won’t\tW OW1 N T\t\n"
                                       "café\tK AE0 F EY1\tordinary\n"
                                       "Привет\tP R IH0\t\n"
                                       "abc1def\tA|B\t\n"
                                       "New  York City\tN UW1|Y AO1 R K|S IH1 T IY0\t\textra\n"
                                       "ice cream\t  AY1  S |  | K R IY1 M\t\n"
                                       "um\t\t\n"
                                       "# hello\tHH\t\n"
                                       " #hash\tH AE1 SH\t\n"
                                       "two fields\tT UW1\n"
                                       "hello\tOLD\t\n"
                                       "hello\tHH AH0 L OW1\t\n",
                                       "", std::nullopt);
  EXPECT_EQ(lexicon.entries.at(key({"don't"})), (Pieces{{"D", "OW1", "N", "T"}}));
  // An exact entry keeps its capital and curly apostrophe, so it stands apart from both the folded
  // and the exact "don't".
  EXPECT_EQ(lexicon.entries.at(EnglishLexicon::exactKey({"Don’t"})), (Pieces{{"X"}}));
  EXPECT_EQ(lexicon.entries.at(EnglishLexicon::exactKey({"don't"})), (Pieces{{"D", "OW1", "N", "T"}}));
  EXPECT_EQ(lexicon.entries.count(key({"won't"})), 1u);  // curly and straight apostrophes share a key
  EXPECT_EQ(lexicon.entries.count(key({"cafe"})), 1u);
  EXPECT_EQ(lexicon.entries.count(key({""})), 1u);  // a non-Latin word folds to an empty word
  // The digit splits abc1def into two words, so the key holds both.
  EXPECT_EQ(lexicon.entries.at(key({"abc", "def"})), (Pieces{{"A"}, {"B"}}));
  EXPECT_EQ(lexicon.entries.at(key({"new", "york", "city"})),
            (Pieces{{"N", "UW1"}, {"Y", "AO1", "R", "K"}, {"S", "IH1", "T", "IY0"}}));
  // An empty part between bars keeps its place as an empty piece, but a wholly empty field, as for
  // "um", gives no pieces at all.
  EXPECT_EQ(lexicon.entries.at(key({"ice", "cream"})), (Pieces{{"AY1", "S"}, {}, {"K", "R", "IY1", "M"}}));
  EXPECT_EQ(lexicon.entries.at(key({"um"})), Pieces{});
  EXPECT_EQ(lexicon.entries.count(key({"hash"})), 1u);
  EXPECT_EQ(lexicon.entries.count(key({"two", "fields"})), 0u);  // no flag field: outside the format
  EXPECT_EQ(lexicon.entries.at(key({"hello"})), (Pieces{{"HH", "AH0", "L", "OW1"}}));
  // The three words of "new york city" make the longest key.
  EXPECT_EQ(lexicon.longest, 3);
}

TEST(LexiconFile, CarriageReturnLineEndsAreReadAsLineEnds) {
  TempFolder folder;
  EnglishLexicon lexicon = makeLexicon(folder, "hello\tHH AH0 L OW1\t\r\nworld\tW ER1 L D\texact\r\n",
                                       "FBI joined\r\nCIA\r\n", std::nullopt);
  EXPECT_EQ(lexicon.entries.at(key({"hello"})), (Pieces{{"HH", "AH0", "L", "OW1"}}));
  // The entry is under its exact key only if the carriage return was removed from the flag;
  // "exact\r" would be a different word.
  EXPECT_EQ(lexicon.entries.count(EnglishLexicon::exactKey({"world"})), 1u);
  EXPECT_TRUE(lexicon.acronyms.at("FBI"));
  EXPECT_EQ(lexicon.acronyms.count("CIA"), 1u);
}

TEST(LexiconFile, MalformedLinesNeverCrash) {
  TempFolder folder;
  std::string lexicon = "\t\t\t\t\n\t\n|||\t|||\t\n'\t'\t\n\x01\tX\t\n";
  lexicon += std::string(10000, '\t') + "\n";
  lexicon += std::string(5000, 'a') + "\t" + std::string(5000, '|') + "\t\n";
  EnglishLexicon built = makeLexicon(folder, lexicon, std::string(3000, ' ') + "\n\n\n", std::nullopt);
  // Reaching this point shows that stray tabs, bars, a control byte and very long lines load
  // without a throw; longest is held only to its lower bound.
  EXPECT_GE(built.longest, 1);
  EXPECT_TRUE(built.acronyms.empty());
}

TEST(LexiconFile, MissingUnreadableOrNonUtf8FilesFailTheLoad) {
  TempFolder folder;
  auto good = folder.write("good.txt", "");
  // A lone 0xE9 before a tab is é in Latin-1 but not valid UTF-8.
  auto bad = folder.write("bad.txt", "caf\xE9\tK\t\n");
  auto missing = folder.path() / "missing.txt";
  EXPECT_THROW(EnglishLexicon(good, missing, std::nullopt), LexiconFileError);
  EXPECT_THROW(EnglishLexicon(missing, good, std::nullopt), LexiconFileError);
  EXPECT_THROW(EnglishLexicon(bad, good, std::nullopt), LexiconFileError);
  EXPECT_THROW(EnglishLexicon(good, folder.path(), std::nullopt), LexiconFileError);
  try {
    // With both files missing the error names the acronym file, so a failure there is reported
    // ahead of the lexicon's.
    EnglishLexicon(folder.path() / "lexicon-missing", folder.path() / "acronyms-missing", std::nullopt);
    FAIL();
  } catch (const LexiconFileError& error) {
    EXPECT_NE(std::string(error.what()).find("acronyms-missing"), std::string::npos) << error.what();
  }
}

TEST(LexiconRules, TablesFromTheRules) {
  TempFolder folder;
  Pronunciations rules;
  rules.words = {{"Los Angeles", "L AO1 S  AE1 N JH AH0 L AH0 S"}, {"Saoirse", "S ER1 SH AH0"}};
  rules.acronymsAsWords = {{"NASA", " N AE1 S AH0 "}};
  // Filled by position: the first list is read back from twoPart and the third from spellLabels.
  rules.links = {{"co.uk"}, {"com"}, {"bbc"}};
  EnglishLexicon lexicon = makeLexicon(folder, "a\tAH0\t\n", "", rules);
  // The doubled blank in the rule adds no empty phone, so ten phones remain.
  EXPECT_EQ(lexicon.named.at(key({"los", "angeles"})).size(), 10u);
  EXPECT_EQ(lexicon.asWords.at("NASA"), (std::vector<std::string>{"N", "AE1", "S", "AH0"}));
  EXPECT_EQ(lexicon.twoPart.count("co.uk"), 1u);
  EXPECT_EQ(lexicon.spellLabels.count("bbc"), 1u);
  EXPECT_EQ(lexicon.longest, 2);  // from the two-word name
  EXPECT_TRUE(lexicon.hasLinkPattern());
  EXPECT_FALSE(lexicon.hasRespellPattern());  // no respellings yet
}

TEST(LexiconRules, WithoutRulesNoLinkOrRespellPattern) {
  TempFolder folder;
  EnglishLexicon lexicon = makeLexicon(folder, "", "", std::nullopt);
  EXPECT_FALSE(lexicon.hasLinkPattern());
  EXPECT_FALSE(lexicon.hasRespellPattern());
  // An empty lexicon still reports a longest key of one word.
  EXPECT_EQ(lexicon.longest, 1);
}

TEST(LexiconRules, ATopLevelDomainThatIsNoValidPatternFailsTheLoad) {
  TempFolder folder;
  // "a)|(x" could balance against the parentheses of the (?i:…) group that linkPattern writes, so
  // compiling the joined pattern alone would not show it to be invalid. The valid "com" beside
  // each entry makes sure the error names the bad one.
  for (const char* tld : {"com(", "[a-", "a)|(x", "*"}) {
    Pronunciations rules;
    rules.links.bareDomainTlds = {"com", tld};
    try {
      makeLexicon(folder, "", "", rules);
      ADD_FAILURE() << tld;
    } catch (const PronunciationsError& error) {
      EXPECT_NE(std::string(error.what()).find(tld), std::string::npos) << error.what();
    }
  }
}

TEST(LinkPattern, EmptyDomainEntriesAreDroppedAndNoneLeavesTheBareDomainOut) {
  icu::UnicodeString withEmpty = linkPattern({"", "com", ""});
  EXPECT_EQ(withEmpty, linkPattern({"com"}));
  // The first (?i: must already be the one that holds com, which rules out an empty alternative
  // ahead of it; such an alternative would match without any domain.
  EXPECT_EQ(withEmpty.indexOf(u"(?i:com)"), withEmpty.indexOf(u"(?i:"));
  icu::UnicodeString none = linkPattern({"", ""});
  EXPECT_EQ(none, linkPattern({}));
  EXPECT_LT(none.indexOf(u"(?i:"), 0);
}

}  // namespace
}  // namespace quillen
