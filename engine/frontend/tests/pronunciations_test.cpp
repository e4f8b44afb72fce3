#include "engine/frontend/pronunciations.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/frontend/arpabet.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/tests/english_fixture.h"

namespace quillen {
namespace {

using testing::TempFolder;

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
    Pronunciations rules = Pronunciations::fromJson(
        R"({"version": 3, "acronyms_as_words": {"NASA": "N AE1 S AH0"}, "words": {}, "respell": {"e.g.": "for example"},
            "links": {"two_part_suffixes": ["co.uk"], "bare_domain_tlds": ["com"], "spell_labels": [], "note": "x"}})");
    EXPECT_EQ(rules.acronymsAsWords.at("NASA"), "N AE1 S AH0");
    EXPECT_EQ(rules.respell.at("e.g."), "for example");
    EXPECT_EQ(rules.links.twoPartSuffixes, std::vector<std::string>{"co.uk"});
}

TEST(Pronunciations, WrongShapesAreRejectedWhole) {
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
    for (const char* document : documents) EXPECT_THROW(Pronunciations::fromJson(document), PronunciationsError) << document;
}

TEST(Pronunciations, AFileWithoutSpellLabelsIsReportedOnceAndGivesNone) {
    TempFolder folder;
    auto file = folder.write("pronunciations.json",
                             R"({"acronyms_as_words": {}, "words": {}, "respell": {},
                                 "links": {"two_part_suffixes": [], "bare_domain_tlds": []}})");
    std::ostringstream errors;
    EXPECT_FALSE(loadPronunciationsReporting(file, errors).has_value());
    std::string report = errors.str();
    EXPECT_EQ(report.rfind("pronunciations.json: ", 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    EXPECT_EQ(report.back(), '\n');
}

TEST(Pronunciations, NoDocumentIsSilentlyNone) {
    std::ostringstream errors;
    EXPECT_FALSE(loadPronunciationsReporting(std::nullopt, errors).has_value());
    EXPECT_TRUE(errors.str().empty());
}

TEST(Pronunciations, MissingFileThrowsFromFile) {
    TempFolder folder;
    EXPECT_THROW(Pronunciations::fromFile(folder.path() / "absent.json"), PronunciationsError);
}

TEST(PronunciationsLocation, ResourcesFolderThenBesideTheExecutableThenSourceTree) {
    TempFolder folder;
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
    EXPECT_EQ(pronunciationsLocation(executable, sourceCopy), std::nullopt);
}

TEST(PronunciationsLocation, AFolderNamedLikeTheFileIsNotTaken) {
    TempFolder folder;
    auto executable = folder.write("bin/tool", "#!");
    std::filesystem::create_directories(folder.path() / "bin" / "pronunciations.json");
    EXPECT_EQ(pronunciationsLocation(executable, {}), std::nullopt);
}

TEST(PronunciationsDefaultUrl, FallsBackToTheSourceTreeCopyForTestPrograms) {
    // Test programs have no rules file in their own folder or under <prefix>/share/quillen.
    std::optional<std::filesystem::path> found = Pronunciations::defaultURL();
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(*found));
}

TEST(PronunciationsShared, SecondUseGivesTheFirstValue) {
    const std::optional<Pronunciations>& first = Pronunciations::shared();
    const std::optional<Pronunciations>& second = Pronunciations::shared();
    EXPECT_EQ(&first, &second);
}

TEST(ShippedPronunciations, DecodesAndBuildsALexicon) {
    auto rules = Pronunciations::fromFile(std::filesystem::path(QUILLEN_SOURCE_DIR) / "engine/frontend/data/pronunciations.json");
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
                std::string base = phone;
                while (!base.empty() && (base.back() == '0' || base.back() == '1' || base.back() == '2')) base.pop_back();
                EXPECT_NE(arpaToIPA(base), "") << written << ": " << phone;
            }
        }
}

}  // namespace
}  // namespace quillen
