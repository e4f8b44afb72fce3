/*
 * Checks how the pronunciation rules are decoded, found on disk and shared. fromJson and fromFile
 * throw on bad input, while loadPronunciationsReporting turns a bad file into one line of report
 * and no value. pronunciationsLocation picks a file from the folder of a given executable, and
 * defaultURL does this for the running program. One case starts a copy of this very test program
 * to see what location it reports. The last case decodes the shipped rules and builds a lexicon
 * from them.
 */
#include "engine/frontend/pronunciations.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iterator>
#include <sstream>

#include "engine/frontend/arpabet.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/tests/english_fixture.h"

namespace quillen {
namespace {

using testing::TempFolder;

// The smallest document that decodes: the tables may be empty, but each key has to be there. The
// location tests reuse it as file content.
constexpr const char* allKeysEmpty =
    R"({"acronyms_as_words": {}, "words": {}, "respell": {},
        "links": {"two_part_suffixes": [], "bare_domain_tlds": [], "spell_labels": []}})";

TEST(Pronunciations, AllKeysWithEmptyTablesDecodeToEmptyTables) {
  Pronunciations rules = Pronunciations::fromJson(allKeysEmpty);
  EXPECT_TRUE(rules.acronymsAsWords.empty());
  EXPECT_TRUE(rules.words.empty());
  EXPECT_TRUE(rules.respell.empty());
  EXPECT_TRUE(rules.links.twoPartSuffixes.empty());
  EXPECT_TRUE(rules.links.bareDomainTlds.empty());
  EXPECT_TRUE(rules.links.spellLabels.empty());
}

TEST(Pronunciations, ExtraKeysAtEitherLevelAreIgnored) {
  // "version" and "note" are unknown keys, one at the top level and one inside "links". The known
  // keys beside them still have to decode to their values.
  Pronunciations rules = Pronunciations::fromJson(
      R"({"version": 3, "acronyms_as_words": {"NASA": "N AE1 S AH0"}, "words": {}, "respell": {"e.g.": "for example"},
            "links": {"two_part_suffixes": ["co.uk"], "bare_domain_tlds": ["com"], "spell_labels": [], "note": "x"}})");
  EXPECT_EQ(rules.acronymsAsWords.at("NASA"), "N AE1 S AH0");
  EXPECT_EQ(rules.respell.at("e.g."), "for example");
  EXPECT_EQ(rules.links.twoPartSuffixes, std::vector<std::string>{"co.uk"});
}

TEST(Pronunciations, WrongShapesAreRejectedWhole) {
  // From the fourth document on, each is complete except for one fault: a missing key, a number
  // where text belongs, or a list where a table belongs. So each of them tests a single check, and
  // nothing of a partly good document is kept.
  const char* documents[] = {
      "",
      "[]",
      "{not json",
      R"({"words": {}, "respell": {}, "links": {"two_part_suffixes": [], "bare_domain_tlds": [], "spell_labels": []}})",
      R"({"acronyms_as_words": {}, "words": {}, "respell": {}, "links": {"two_part_suffixes": [], "bare_domain_tlds": []}})",
      R"({"acronyms_as_words": {}, "words": {"a": 1}, "respell": {}, "links": {"two_part_suffixes": [], "bare_domain_tlds": [], "spell_labels": []}})",
      R"({"acronyms_as_words": {}, "words": {}, "respell": [], "links": {"two_part_suffixes": [], "bare_domain_tlds": [], "spell_labels": []}})",
      R"({"acronyms_as_words": {}, "words": {}, "respell": {}, "links": {"two_part_suffixes": [1], "bare_domain_tlds": [], "spell_labels": []}})",
      R"({"acronyms_as_words": {}, "words": {}, "respell": {}, "links": []})",
  };
  for (const char* document : documents)
    EXPECT_THROW(Pronunciations::fromJson(document), PronunciationsError) << document;
}

TEST(Pronunciations, AFileWithoutSpellLabelsIsReportedOnceAndGivesNone) {
  TempFolder folder;
  auto file = folder.write("pronunciations.json",
                           R"({"acronyms_as_words": {}, "words": {}, "respell": {},
                                 "links": {"two_part_suffixes": [], "bare_domain_tlds": []}})");
  std::ostringstream errors;
  EXPECT_FALSE(loadPronunciationsReporting(file, errors).has_value());
  std::string report = errors.str();
  // rfind with position 0 tests whether the report starts with the text. It must begin with the
  // bare file name, not with the path of the temporary folder.
  EXPECT_EQ(report.rfind("pronunciations.json: ", 0), 0u) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
  EXPECT_EQ(report.back(), '\n');
}

TEST(Pronunciations, NoDocumentIsSilentlyNone) {
  std::ostringstream errors;
  // Having no file is a normal state and writes nothing, unlike a file that exists but cannot be
  // decoded.
  EXPECT_FALSE(loadPronunciationsReporting(std::nullopt, errors).has_value());
  EXPECT_TRUE(errors.str().empty());
}

TEST(Pronunciations, MissingFileThrowsFromFile) {
  TempFolder folder;
  EXPECT_THROW(Pronunciations::fromFile(folder.path() / "absent.json"), PronunciationsError);
}

TEST(PronunciationsLocation, ResourcesFolderThenBesideTheExecutableThenSourceTree) {
  TempFolder folder;
  // For a program in prefix/libexec the shared folder is prefix/share/quillen. The files are added
  // from the lowest rank to the highest, so each new one must win while the earlier ones still
  // exist.
  auto executable = folder.write("prefix/libexec/quillen-voice", "#!");
  auto sourceCopy = folder.write("src/pronunciations.json", allKeysEmpty);
  EXPECT_EQ(pronunciationsLocation(executable, sourceCopy), sourceCopy);
  auto beside = folder.write("prefix/libexec/pronunciations.json", allKeysEmpty);
  EXPECT_EQ(pronunciationsLocation(executable, sourceCopy), beside);
  auto resources = folder.write("prefix/share/quillen/pronunciations.json", allKeysEmpty);
  EXPECT_EQ(pronunciationsLocation(executable, sourceCopy), resources);
  std::filesystem::remove(sourceCopy);
  std::filesystem::remove(resources);
  std::filesystem::remove(beside);
  // The source path is still passed in, but its file is gone, so a given path is not returned
  // unless the file is there.
  EXPECT_EQ(pronunciationsLocation(executable, sourceCopy), std::nullopt);
}

TEST(PronunciationsLocation, TheServiceInLibexecFindsTheSharedResources) {
  TempFolder folder;
  // This program sits one folder deeper than in the test above, and the one in bin sits beside
  // libexec. Both must reach the same share folder. The empty source path leaves out the last
  // fallback.
  auto executable = folder.write("prefix/libexec/quillen/quillen-voice", "#!");
  auto resources = folder.write("prefix/share/quillen/pronunciations.json", allKeysEmpty);
  EXPECT_EQ(pronunciationsLocation(executable, {}), resources);
  auto tool = folder.write("prefix/bin/voxsay", "#!");
  EXPECT_EQ(pronunciationsLocation(tool, {}), resources);
  // The build stages the shipped file where the staged service looks.
  std::filesystem::path stage(QUILLEN_STAGE_DIR);
  EXPECT_EQ(pronunciationsLocation(stage / "libexec/quillen/quillen-voice", {}),
            stage / "share/quillen/pronunciations.json");
}

TEST(PronunciationsLocation, AFolderNamedLikeTheFileIsNotTaken) {
  TempFolder folder;
  auto executable = folder.write("bin/tool", "#!");
  // A check that the path merely exists would accept this folder, and reading the rules from it
  // would then fail.
  std::filesystem::create_directories(folder.path() / "bin" / "pronunciations.json");
  EXPECT_EQ(pronunciationsLocation(executable, {}), std::nullopt);
}

TEST(PronunciationsDefaultUrl, FallsBackToTheSourceTreeCopyForTestPrograms) {
  // Test programs have no rules file in their own folder or under <prefix>/share/quillen.
  std::optional<std::filesystem::path> found = Pronunciations::defaultURL();
  // An ASSERT is needed here, since the next line dereferences the value.
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(*found));
}

// Runs a copy of this test program, started through a symbolic link with a bare argv[0]
// (as when found through PATH), and returns the rules location the copy reports.
std::string locationSeenBy(const std::filesystem::path& link, const std::filesystem::path& report) {
  std::string filter = "--gtest_filter=PronunciationsDefaultUrl.ExecutableFolderComesFromProcSelfExeNotArgv0";
  std::string reportVariable = "QUILLEN_TEST_RULES_LOCATION_REPORT=" + report.string();
  // posix_spawn wants pointers to writable characters, so filter and reportVariable are non-const
  // strings that live until the call is done. Both lists must end with a null pointer.
  char* argv[] = {const_cast<char*>("quillen-tool"), filter.data(), nullptr};
  // The child gets this one variable and nothing else from the parent's environment. The variable
  // is what tells it to act as the child.
  char* envp[] = {reportVariable.data(), nullptr};
  pid_t child = 0;
  // The program is started by the path of the link, while argv[0] is a bare name without a folder,
  // so argv[0] is of no use for finding the files.
  if (posix_spawn(&child, link.c_str(), nullptr, nullptr, argv, envp) != 0) return "<spawn failed>";
  int status = 0;
  // Waiting first makes sure that the report is complete before it is read.
  waitpid(child, &status, 0);
  std::ifstream in(report);
  std::string location((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this, a second run that wrote nothing would seem to repeat the first answer.
  std::filesystem::remove(report);
  return location;
}

// This test plays two parts. The parent sets up the folders and starts the copy; the copy runs
// this same test by its filter, finds the report variable and just writes its location. The filter
// holds the test's name as text, so renaming the test means changing both.
TEST(PronunciationsDefaultUrl, ExecutableFolderComesFromProcSelfExeNotArgv0) {
  // The child must return from this branch, or it would start another copy of itself, and so on.
  if (const char* report = std::getenv("QUILLEN_TEST_RULES_LOCATION_REPORT")) {
    std::optional<std::filesystem::path> found = Pronunciations::defaultURL();
    std::ofstream(report) << (found ? found->string() : std::string("<none>"));
    return;
  }
  TempFolder folder;
  std::filesystem::path program = folder.path() / "prefix" / "libexec" / "quillen-tool";
  std::filesystem::create_directories(program.parent_path());
  // A real copy is needed. With a link to the original, /proc/self/exe would lead back to the
  // build folder instead of prefix/libexec.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), program);
  std::filesystem::create_directories(folder.path() / "bin");
  // The link lies outside prefix, so a search that began in the link's folder would find neither
  // of the two rules files placed below.
  std::filesystem::path link = folder.path() / "bin" / "quillen-tool";
  std::filesystem::create_symlink(program, link);
  std::filesystem::path report = folder.path() / "report.txt";

  auto resources = folder.write("prefix/share/quillen/pronunciations.json", allKeysEmpty);
  EXPECT_EQ(locationSeenBy(link, report), resources.string());
  // With the shared file gone, the second run has to find the one beside the program.
  std::filesystem::remove(resources);
  auto beside = folder.write("prefix/libexec/pronunciations.json", allKeysEmpty);
  EXPECT_EQ(locationSeenBy(link, report), beside.string());
}

TEST(PronunciationsShared, SecondUseGivesTheFirstValue) {
  const std::optional<Pronunciations>& first = Pronunciations::shared();
  const std::optional<Pronunciations>& second = Pronunciations::shared();
  // Comparing addresses, not contents, shows that both calls return the same stored object and
  // that it is not built anew.
  EXPECT_EQ(&first, &second);
}

TEST(ShippedPronunciations, DecodesAndBuildsALexicon) {
  // Unlike the other decoding tests, this one reads the real data file, so a bad edit to that file
  // fails here.
  auto rules =
      Pronunciations::fromFile(std::filesystem::path(QUILLEN_SOURCE_DIR) / "engine/frontend/data/pronunciations.json");
  EXPECT_FALSE(rules.acronymsAsWords.empty());
  EXPECT_FALSE(rules.words.empty());
  EXPECT_FALSE(rules.respell.empty());
  EXPECT_FALSE(rules.links.bareDomainTlds.empty());
  TempFolder folder;
  EnglishLexicon lexicon = testing::makeLexicon(folder, "", "", rules);
  EXPECT_TRUE(lexicon.hasLinkPattern());
  EXPECT_TRUE(lexicon.hasRespellPattern());
  // Every phone of the shipped tables is one the IPA table knows.
  for (const auto& table : {rules.acronymsAsWords, rules.words})
    for (const auto& [written, phones] : table) {
      std::istringstream in(phones);
      std::string phone;
      while (in >> phone) {
        // The stress digit is not part of the phone's name: "AE1" is looked up as "AE". An empty
        // result marks a phone that the table lacks, and the message names the entry and the
        // phone.
        std::string base = phone;
        while (!base.empty() && (base.back() == '0' || base.back() == '1' || base.back() == '2')) base.pop_back();
        EXPECT_NE(arpaToIPA(base), "") << written << ": " << phone;
      }
    }
}

}  // namespace
}  // namespace quillen
