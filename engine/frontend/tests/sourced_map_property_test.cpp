// The source map through the whole front end, English pass included, on random
// mixed-script text with the shipped rules: every entry is none or the offset of a
// non-white-space unit of the caller's text, and offsets never go backwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/frontend/front_end.h"
#include "engine/frontend/tests/english_fixture.h"
#include "engine/frontend/unicode_text.h"

namespace quillen {
namespace {

using testing::TempFolder;

// Builds a front end from small lexicon files and the real rule file, then feeds it random joins
// of the pieces below. The spoken text is not checked, only its map back to the input, so new
// rules can change the wording without breaking this test.
TEST(SourcedMapProperty, RandomMixedScriptTextMapsOnlyToNonSpaceUnitsInOrder) {
  TempFolder folder;
  // The entries are chosen for their effect on the map: "um" has an empty reading and drops out of
  // the speech, "new york" spans a space and has two pieces, and "café" has a letter outside
  // ASCII.
  folder.write("frontend/en_lexicon.tsv",
               "hello\tHH AH0 L OW1\t\nworld\tW ER1 L D\t\nnew york\tN UW1|Y AO1 R K\t\num\t\t\ncafé\tK AE0 F EY1\t\n");
  folder.write("frontend/en_acronyms.txt", "FBI\nDIY joined\n");
  FrontEndSettings settings;
  settings.lexiconFile = folder.path() / "frontend" / "en_lexicon.tsv";
  settings.acronymsFile = folder.path() / "frontend" / "en_acronyms.txt";
  settings.charsPerSecond = {{"en", 15}, {"ru", 14}, {"ja", 8},  {"zh", 0.5}, {"ko", 10},
                             {"ar", 12}, {"hi", 12}, {"fr", 15}, {"de", 15},  {"es", 15}};
  auto rules =
      Pronunciations::fromFile(std::filesystem::path(QUILLEN_SOURCE_DIR) / "engine/frontend/data/pronunciations.json");
  FrontEnd front(settings, rules);
  // Replacements longer than their keys shift what comes after them: "hi" has 2 units and "hello
  // there" 11. A map that merely copied positions would soon point at the wrong place.
  front.en.setUserRespell({{"hi", "hello there"}, {"x+y", "ex plus why"}});

  const char* pieces[] = {"hello",
                          "world",
                          "new york",
                          "FBI",
                          "FBI's",
                          "DIY",
                          "um",
                          "café",
                          "NASA",
                          "e.g.",
                          "C++",
                          "x+y",
                          "hi",
                          "Orvel tts",
                          "example.com",
                          "www.example.co.uk/a_(b)",
                          "jane@mail.org",
                          "https://a.b.io/?q=1",
                          "1.2.3.4",
                          "<b>",
                          "</b>",
                          "<",
                          ">",
                          ".",
                          ",",
                          "!",
                          "?",
                          "…",
                          "Привет",
                          "мир",
                          "今日は",
                          "晴れ",
                          "。",
                          "中文",
                          "한국어",
                          "مرحبا",
                          "नमस्ते",
                          "😀",
                          "e\u0301",
                          " ",
                          "  ",
                          "\n",
                          "\t",
                          "\u00A0",
                          "\u3000",
                          "\u001E",
                          "-",
                          "'",
                          "’s",
                          "3.50"};
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 random(11);
  int mappedReadings = 0;  // English utterances with IPA readings and a real map
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      text += pieces[random() % std::size(pieces)];
      // About one piece in three is joined to the next without a space, which produces words and
      // marks that no table lists.
      if (random() % 3) text += " ";
    }
    icu::UnicodeString input = fromUtf8(text);
    std::vector<SourcedUtterance> utterances = front.sourcedUtterances(input, std::nullopt);
    // Kept across the utterances of one text, so order is checked from one utterance to the next
    // as well as within each. It starts at -1 so that offset 0 is accepted.
    int previous = -1;
    for (const SourcedUtterance& utterance : utterances) {
      bool mapped = std::any_of(utterance.source.begin(), utterance.source.end(), [](auto e) { return e.has_value(); });
      // Counts utterances where the check has substance: a slash in the text stands for a reading,
      // and at least one entry has a value.
      if (utterance.lang == "en" && mapped && utterance.text.indexOf(u'/') >= 0) ++mappedReadings;
      // The map has one entry per UTF-16 unit of the spoken text, not per character.
      ASSERT_EQ(utterance.source.size(), static_cast<size_t>(utterance.text.length())) << text;
      for (const std::optional<int>& entry : utterance.source) {
        // Units without a counterpart in the input carry no value. They are skipped and leave the
        // last offset as it was.
        if (!entry) continue;
        ASSERT_GE(*entry, 0) << text;
        ASSERT_LT(*entry, input.length()) << text;
        // char32At returns the whole character even for the second half of a surrogate pair, so an
        // offset into an emoji is judged by the emoji.
        ASSERT_FALSE(isFrontEndSpace(input.char32At(*entry))) << text << " at " << *entry;
        // Equal offsets are allowed, since several spoken units may come from the same place in
        // the input.
        ASSERT_GE(*entry, previous) << text;
        previous = *entry;
      }
    }
  }
  // A front end that returned only empty entries would pass the loop above, so a minimum number of
  // mapped readings over the 300 texts is required.
  EXPECT_GT(mappedReadings, 50);  // the property was not met by all-none maps alone
}

}  // namespace
}  // namespace quillen
