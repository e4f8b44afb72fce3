/*
 * Checks the path from a caller's text to utterances ready for speech: splitting, language choice,
 * white space clean-up and the English pass. sourcedUtterances returns utterances that carry a
 * language, a text and a source list with one entry per UTF-16 unit, holding an offset into the
 * caller's text or none for a blank. The fixture writes the lexicon files and settings first,
 * since a FrontEnd reads them while it is built. Later cases call splitUtterances and the word
 * pattern directly, without a FrontEnd.
 */
#include "engine/frontend/front_end.h"

#include "engine/frontend/unicode_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace quillen {
namespace {

namespace fs = std::filesystem;
using Source = std::vector<std::optional<int>>;

constexpr std::nullopt_t none = std::nullopt;

// A model folder with just the front end's files and a hand-made configuration.
class FrontEndTest : public ::testing::Test {
 protected:
  // The unnamed streams close at the end of their statements, so the files are complete before a
  // test builds its FrontEnd. The acronym file may be empty but has to exist. Tests may still
  // change settings before they build.
  void SetUp() override {
    folder = temporary.path();
    fs::create_directories(folder / "frontend");
    std::ofstream(folder / "frontend" / "en_lexicon.tsv") << "# test lexicon\nhello\tHH AH0 L OW1\t\n";
    std::ofstream(folder / "frontend" / "en_acronyms.txt") << "";
    settings.lexiconFile = folder / "frontend" / "en_lexicon.tsv";
    settings.acronymsFile = folder / "frontend" / "en_acronyms.txt";
    for (const char* code : {"en", "ru", "ja", "zh"}) settings.charsPerSecond[code] = 15;
  }
  quillen::testing::TempFolder temporary{"quillen-front"};
  fs::path folder;
  FrontEndSettings settings;
};

std::vector<std::string> texts(const std::vector<SourcedUtterance>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(toUtf8(u.text));
  return out;
}

TEST_F(FrontEndTest, SpaceMapsToNone) {
  FrontEnd front(settings, std::nullopt);
  auto result = front.sourcedUtterances(fromUtf8("Привет мир."), "ru");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].lang, "ru");
  EXPECT_EQ(toUtf8(result[0].text), "Привет мир.");
  // Offsets count UTF-16 units and not UTF-8 bytes, so each Cyrillic letter takes one. The blank
  // at 6 maps to none even though the caller wrote exactly one.
  EXPECT_EQ(result[0].source, (Source{0, 1, 2, 3, 4, 5, none, 7, 8, 9, 10}));
}

TEST_F(FrontEndTest, SupplementaryScalarMapsBothUnits) {
  FrontEnd front(settings, std::nullopt);
  // "да" then three spaces, then U+1F600: white space collapses, the emoji keeps offsets 5 and 6.
  auto result = front.sourcedUtterances(fromUtf8("да   \U0001F600!"), "ru");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(toUtf8(result[0].text), "да \U0001F600!");
  // The output has five characters but six units, and the source list has an entry for each unit,
  // so both halves of the emoji can be traced back.
  EXPECT_EQ(result[0].source, (Source{0, 1, none, 5, 6, 7}));
}

TEST_F(FrontEndTest, TagBeforeWordGetsASpace) {
  FrontEnd front(settings, std::nullopt);
  // The language is "ru", so "Hello" gets no English reading. The blank put in after the tag has
  // no place in the input and maps to none, while "H" keeps offset 3.
  auto result = front.sourcedUtterances(fromUtf8("<b>Hello"), "ru");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(toUtf8(result[0].text), "<b> Hello");
  EXPECT_EQ(result[0].source, (Source{0, 1, 2, none, 3, 4, 5, 6, 7}));
}

TEST_F(FrontEndTest, JapaneseKeepsInnerSpacesOthersCollapse) {
  FrontEnd front(settings, std::nullopt);
  // Blanks at the ends go in both languages. Inside the text, Japanese keeps its two blanks, while
  // the mixed run of blank, line break and tab in the Russian text becomes one blank.
  EXPECT_EQ(texts(front.sourcedUtterances(fromUtf8("  今日は  晴れ  "), "ja")),
            (std::vector<std::string>{"今日は  晴れ"}));
  EXPECT_EQ(texts(front.sourcedUtterances(fromUtf8(" да \n\t нет "), "ru")), (std::vector<std::string>{"да нет"}));
}

TEST_F(FrontEndTest, UnknownLanguage) {
  FrontEnd front(settings, std::nullopt);
  try {
    front.sourcedUtterances(fromUtf8("Bonjour."), "fr");
    // Reached when nothing was thrown. Without it the test would pass silently in that case.
    ADD_FAILURE() << "no error";
  } catch (const FrontEndError& error) {
    EXPECT_EQ(error.language(), "fr");
    EXPECT_STREQ(error.what(), "unknown language fr");
  }
  // Blank text gives no utterances, and this holds even for a language that would otherwise be an
  // error.
  EXPECT_TRUE(front.sourcedUtterances(fromUtf8("   "), "fr").empty());
  // A detected language missing from the configuration fails the whole text.
  settings.charsPerSecond.erase("ru");
  FrontEnd withoutRussian(settings, std::nullopt);
  EXPECT_THROW(withoutRussian.sourcedUtterances(fromUtf8("Hello. Привет."), std::nullopt), FrontEndError);
}

TEST_F(FrontEndTest, DetectedRunsMapIntoTheCallersText) {
  FrontEnd front(settings, std::nullopt);
  const std::string text = "Yes sir.\n\nПривет, мир.";
  auto result = front.sourcedUtterances(fromUtf8(text), std::nullopt);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].lang, "en");
  EXPECT_EQ(result[1].lang, "ru");
  EXPECT_EQ(toUtf8(result[1].text), "Привет, мир.");
  // "Yes sir." fills 0 to 7 and the line breaks 8 and 9, so the Russian run starts at 10 and its
  // full stop is at 21. The offsets count from the start of the whole text, not of the run.
  EXPECT_EQ(result[1].source.front(), 10);
  EXPECT_EQ(result[1].source.back(), 21);
}

TEST_F(FrontEndTest, EnglishPassCarriesTheMap) {
  FrontEnd front(settings, std::nullopt);
  auto result = front.sourcedUtterances(fromUtf8("  hello   there."), "en");
  ASSERT_EQ(result.size(), 1u);
  const std::string spoken = toUtf8(result[0].text);
  ASSERT_EQ(spoken.front(), '/');                         // "hello" became a reading
  ASSERT_NE(spoken.find("/ there."), std::string::npos);  // "there." stays as written
  ASSERT_EQ(result[0].source.size(), static_cast<std::size_t>(result[0].text.length()));
  // The search starts at 1 to pass the opening slash. Adding 1 steps over the closing slash, so
  // readingEnd is the index of the blank after the reading.
  const int readingEnd = result[0].text.indexOf(u"/ ", 1) + 1;
  // Two blanks come before "hello", so its whole reading points at 2. Three blanks follow it at 7
  // to 9, which puts "there" at 10 and the full stop at 15.
  for (int i = 0; i < readingEnd; ++i) EXPECT_EQ(result[0].source[i], 2) << i;
  EXPECT_EQ(result[0].source[readingEnd], none);
  EXPECT_EQ(result[0].source[readingEnd + 1], 10);  // "t" of "there"
  EXPECT_EQ(result[0].source.back(), 15);
}

TEST_F(FrontEndTest, MissingLexiconFailsConstruction) {
  // The failure comes from the constructor, before any text is given.
  fs::remove(folder / "frontend" / "en_acronyms.txt");
  EXPECT_THROW(FrontEnd(settings, std::nullopt), LexiconFileError);
}

TEST(SplitUtterances, LimitFollowsTheRate) {
  std::string han;
  // Han text has no blanks to cut at, so the cut falls between characters. The sizes 19 and 6 add
  // up to 25: nothing is lost.
  for (int i = 0; i < 25; ++i) han += "漢";
  std::vector<int> sizes;
  // cps 0.5 gives max 20, not 10: 25 Han characters become 19 + 6.
  for (const auto& u : splitUtterances(fromUtf8(han), 0.5)) sizes.push_back(scalarCount(u));
  EXPECT_EQ(sizes, (std::vector<int>{19, 6}));
  // cps 15 gives max 300: the same text stays whole.
  EXPECT_EQ(splitUtterances(fromUtf8(han), 15).size(), 1u);
}

// A rate of 1 gives a limit of 20 scalars. Two sentences of 8 with a blank make 17 and fit; a
// third would make 26, so it starts a new utterance. In the long sentence, four words make 19 and
// the fifth no longer fits. Sentences join without a blank when the next one starts with Japanese,
// and with one before "Genki".
TEST(SplitUtterances, Packing) {
  struct Case {
    const char* text;
    double cps;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"こんにちは。元気?", 1, {"こんにちは。元気?"}},
      {"こんにちは。Genki?", 1, {"こんにちは。 Genki?"}},
      // Two sentences of 8 scalars each pack into one of 17.
      {"Abcdefg. Hijklmn.", 1, {"Abcdefg. Hijklmn."}},
      {"Abcdefg. Hijklmn. Opqrstu.", 1, {"Abcdefg. Hijklmn.", "Opqrstu."}},
      // A sentence of 25 scalars is cut by pieces.
      {"Aaaa bbbb cccc dddd eeee.", 1, {"Aaaa bbbb cccc dddd", "eeee."}},
      {"", 1, {}},
      {" \n ", 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& u : splitUtterances(fromUtf8(c.text), c.cps)) got.push_back(toUtf8(u));
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(Patterns, NonSpaceRunFindsWords) {
  // ICU calls do nothing once status holds an error, so after a failure find returns false and the
  // loop ends.
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string instead of copying it, so the string must be a named
  // variable that outlives the matcher.
  icu::UnicodeString text = fromUtf8(" ab  c\u3000d ");
  std::unique_ptr<icu::RegexMatcher> matcher(nonSpaceRun().matcher(text, status));
  std::vector<int> starts;
  while (matcher->find(status)) starts.push_back(matcher->start(status));
  // "ab" starts at 1, "c" at 5 after two blanks, and "d" at 7 because the ideographic space U+3000
  // at 6 also separates words.
  EXPECT_EQ(starts, (std::vector<int>{1, 5, 7}));
}

}  // namespace
}  // namespace quillen
