// The user pronunciation list: checks and normalisation, and the stored file.
#include "quillen_voice/pronunciations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

using nlohmann::json;
using testing::TempFolder;

// These tests feed JSON entries to validPronunciations under default limits, then write list files
// into a temporary folder and read them back. The first two cover refusal and normalisation in
// memory. The next two check the bytes, mode and survival of the stored file. The last goes the
// whole way from an environment variable through the file to the map of written forms, where bad
// content gives an empty list instead of an exception.
const Settings limits;

json entry(const std::string& written, const std::string& say) { return {{"written", written}, {"say", say}}; }

std::string repeated(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(ValidPronunciations, Refusals) {
  const std::string entryShape = "each entry needs \"written\" and \"say\" strings";
  const std::string writtenRule = "\"written\" must be 1 to 60 characters with a letter or digit";
  const std::string sayRule = "\"say\" must be 1 to 200 characters of plain words (no / < >)";
  struct Case {
    const char* name;
    json value;
    std::string message;
    std::optional<std::size_t> index;
  };
  json tooMany = json::array();
  // Each "written" is different, so the entry count is the one rule this list breaks.
  for (int i = 0; i < 501; ++i) tooMany.push_back(entry("w" + std::to_string(i), "s"));
  const std::vector<Case> cases = {
      {"not an array", json(nullptr), "entries must be an array", std::nullopt},
      {"an object", json::object(), "entries must be an array", std::nullopt},
      {"501 entries", tooMany, "at most 500 entries", std::nullopt},
      {"entry not an object", json::array({entry("a", "b"), 3}), entryShape, 1},
      {"say a number", json::array({{{"written", "a"}, {"say", 3}}}), entryShape, 0},
      {"written missing", json::array({{{"say", "a"}}}), entryShape, 0},
      {"written empty after trimming", json::array({entry("  \n", "b")}), writtenRule, 0},
      {"written only punctuation", json::array({entry("?!.", "b")}), writtenRule, 0},
      {"written 61 characters", json::array({entry("a", "b"), entry(repeated("x", 61), "b")}), writtenRule, 1},
      {"written with inner tab", json::array({entry("a\tb", "b")}), writtenRule, 0},
      {"written with a format character", json::array({entry("a\u200Bb", "b")}), writtenRule, 0},
      {"say empty", json::array({entry("a", " ")}), sayRule, 0},
      {"say with <", json::array({entry("a", "b"), entry("c", "x < y")}), sayRule, 1},
      {"say with /", json::array({entry("a", "/ipa/")}), sayRule, 0},
      {"say with >", json::array({entry("a", "x>")}), sayRule, 0},
      {"say 201 characters", json::array({entry("a", repeated("y", 201))}), sayRule, 0},
      {"say with a control character", json::array({entry("a", "b\u0007c")}), sayRule, 0},
      {"written twice after trimming", json::array({entry("NASA", "b"), entry(" NASA ", "c")}),
       "\"NASA\" is in the list twice", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validPronunciations(c.value, limits);
      // Reached only when nothing was thrown. ADD_FAILURE records the miss and lets the remaining
      // cases run.
      ADD_FAILURE() << "accepted";
    } catch (const PronunciationError& error) {
      EXPECT_EQ(error.what(), c.message);
      // The index is the zero-based position of the offending entry, and is empty when the list as
      // a whole is refused. For a duplicate it names the later entry: "NASA" at 0 and " NASA " at
      // 1 report 1.
      EXPECT_EQ(error.index, c.index);
    }
  }
}

TEST(ValidPronunciations, AcceptedAndNormalised) {
  json many = json::array();
  for (int i = 0; i < 500; ++i) many.push_back(entry("w" + std::to_string(i), "s"));
  // Exactly 500 entries pass, one fewer than the refused list above.
  EXPECT_EQ(validPronunciations(many, limits).size(), 500u);

  PronunciationList kept =
      validPronunciations(json::array({
                              {{"written", "  Quillen\n"}, {"say", " quill \n\t en  "}, {"extra", 1}},
                              entry("nasa", "nasa"),  // differs from NASA in letter case only
                              entry("NASA", "nasa"),
                              entry("2024", "twenty twenty-four"),
                              entry(repeated("x", 60), repeated("y", 200)),
                              entry(repeated("e\u0301", 60), "combining marks count as one character each"),
                          }),
                          limits);
  // An assertion, because the lines below index into the list. Six kept entries also show that
  // "nasa" and "NASA" are not duplicates.
  ASSERT_EQ(kept.size(), 6u);
  // Ends are trimmed and an inner run of white space becomes one space, so " quill \n\t en  "
  // gives "quill en". The unknown key "extra" is ignored.
  EXPECT_EQ(kept[0], (PronunciationEntry{"Quillen", "quill en"}));
  EXPECT_EQ(kept[2].written, "NASA");
  EXPECT_EQ(kept[3].written, "2024");
}

TEST(PronunciationsFile, SavedSortedPrettyAndReadBack) {
  TempFolder folder;
  std::filesystem::path file = folder.path() / "user-pronunciations.json";
  PronunciationList list = {{"Quillen", "quill en"}, {"NASA", "nasa"}};
  writePronunciationsFile(file, list);
  std::string text = testing::readFile(file);
  // Array order counts in this comparison, so Quillen must stay ahead of NASA as given. Key order
  // within an object doesn't count, hence the search of the raw text below.
  EXPECT_EQ(json::parse(text),
            json::parse(R"({"entries":[{"say":"quill en","written":"Quillen"},{"say":"nasa","written":"NASA"}]})"));
  EXPECT_LT(text.find("\"say\""), text.find("\"written\""));
  // Parsing hides layout, so indentation is looked for in the text itself.
  EXPECT_NE(text.find("\n  "), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(PronunciationsFile, AFailedWriteKeepsTheOldFile) {
  TempFolder folder;
  std::filesystem::path file = folder.path() / "list.json";
  writePronunciationsFile(file, {{"a", "b"}});
  // The parent folder doesn't exist, so the write must throw, and the list stored earlier must
  // still read back.
  EXPECT_THROW(writePronunciationsFile(folder.path() / "missing-folder/list.json", {{"c", "d"}}), std::runtime_error);
  EXPECT_EQ(json::parse(testing::readFile(file))["entries"][0]["written"], "a");
}

// The environment is changed here only, before any thread of this test runs.
TEST(UserPronunciations, BrokenFilesReadAsEmpty) {
  TempFolder folder;
  std::filesystem::path file = folder.path() / "list.json";
  ::setenv("QUILLEN_USER_PRONUNCIATIONS", file.c_str(), 1);
  EXPECT_EQ(pronunciationsFile(), file);
  EXPECT_TRUE(userPronunciations(limits).empty());  // missing
  // In turn: text that doesn't parse, a top level that isn't an object, "entries" that isn't an
  // array, and an entry without a letter or digit.
  for (std::string broken : {"not json", "[]", R"({"entries": 3})", R"({"entries":[{"written":"?","say":"x"}]})"}) {
    testing::writeFile(file, broken);
    EXPECT_TRUE(userPronunciations(limits).empty()) << broken;
  }
  testing::writeFile(file, "{}");
  EXPECT_TRUE(userPronunciations(limits).empty());
  // A good file after the broken ones proves that the content is read again on each call; a
  // function that returned nothing but empty lists would fail here.
  testing::writeFile(file, R"({"entries":[{"written":"a","say":"b"}]})");
  EXPECT_EQ(writtenToSay(userPronunciations(limits)), (std::map<std::string, std::string>{{"a", "b"}}));
  ::unsetenv("QUILLEN_USER_PRONUNCIATIONS");
}

}  // namespace
}  // namespace quillen::voice
