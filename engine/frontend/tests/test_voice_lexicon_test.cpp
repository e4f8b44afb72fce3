// The lexicon files that make-test-voice writes load, and hold one line of each kind the
// English pass reads differently.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/frontend/arpabet.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/tests/english_fixture.h"

namespace quillen {
namespace {

using testing::TempFolder;
using testing::u16;
using testing::utf8;

// Runs the built make-test-voice program into a temporary folder, loads the lexicon and acronym
// list it wrote, and compares the spoken form of short texts with expected strings. Expectations
// are given in ARPAbet and go through the same arpaToIPA conversion, with slashes around each
// pronunciation, so a case lists sounds rather than IPA text.
std::string ipa(const char* arpabet) { return "/" + arpaToIPA(arpabet) + "/"; }

TEST(TestVoiceLexicon, LoadsAndReadsEachKindOfEntry) {
  TempFolder folder;
  const std::string command =
      "'" QUILLEN_BINARY_DIR "/tools/make-test-voice' '" + folder.path().string() + "' > /dev/null";
  // An assertion rather than an expectation, because without the generated files nothing below can
  // load.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EnglishLexicon en(folder.path() / "frontend" / "en_lexicon.tsv", folder.path() / "frontend" / "en_acronyms.txt",
                    std::nullopt);
  struct Case {
    const char* text;
    std::string spoken;
  };
  // The two spellings of "Polish polish" expect different vowels, so case must survive the lookup.
  const Case cases[] = {
      {"Hello world.", ipa("HH AH0 L OW1") + " " + ipa("W ER1 L D") + "."},
      {"Polish polish", ipa("P OW1 L IH0 SH") + " " + ipa("P AA1 L IH0 SH")},
      {"new york", ipa("N UW1") + " " + ipa("Y AO1 R K")},
      {"ice cream", ipa("AY1 S K R IY2 M")},
      {"um, the cat", ", " + ipa("DH AH0") + " " + ipa("K AE1 T")},
      {"the FBI", ipa("DH AH0") + " " + ipa("EH1 F") + " " + ipa("B IY1") + " " + ipa("AY1")},
      {"the DIY", ipa("DH AH0") + " " + ipa("D IY2 AY2 W AY1")},
      {"CAFÉ", ipa("K AE0 F EY1")},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8(en.applyMapped(u16(c.text)).text), c.spoken) << c.text;
}

}  // namespace
}  // namespace quillen
