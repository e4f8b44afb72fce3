/*
 * Tests the work behind the Chromium browsers on real files in a temporary folder: finding the
 * extension in a browser's profiles, judging a store answer, and making or refreshing the early
 * copy. Profile data belongs to another program, so the search must pass over whatever it can't
 * use and still look at the rest. The copy is built under a staging name beside its destination
 * and then takes its place, so tests check both the result and that nothing else is left in the
 * parent folder.
 */
#include "Quillen/core/chromium.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_folder.h"
#include <nlohmann/json.hpp>

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using quillen::testing::readFile;
using quillen::testing::writeFile;

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither this folder nor the browser's is created here; each test plants what it needs, and a
    // missing folder is a case of its own.
    early_ = root_ / "data" / "Quillen" / "Quillen for Chrome";
    browser_ = root_ / "config" / "google-chrome";
    bundled_ = root_ / "share" / "Quillen for Chrome";
    fs::create_directories(bundled_ / "icons");
    writeFile(bundled_ / "manifest.json", R"({"manifest_version": 3, "name": "Quillen", "version": "2.0"})");
    writeFile(bundled_ / "icons" / "a.txt", "icon");
  }

  // Gives {"extensions":{"settings":{"abc":{"path":...},"n":3}}}. The entry "n" is a number on
  // purpose: the search must step over a setting that isn't an object and not stop or throw.
  static std::string profileNaming(const std::string& path) {
    return nlohmann::json{{"extensions", {{"settings", {{"abc", {{"path", path}}}, {"n", 3}}}}}}.dump();
  }

  quillen::testing::TempFolder temp_;
  fs::path root_ = temp_.path();
  fs::path early_, browser_, bundled_;
};

TEST_F(ChromiumTest, TableRowsAndLookUp) {
  ASSERT_EQ(chromiumBrowsers().size(), 3u);
  EXPECT_EQ(chromiumBrowsers()[0].id, "com.google.Chrome");
  EXPECT_EQ(chromiumBrowsers()[2].dataFolder, "BraveSoftware/Brave-Browser");
  ASSERT_NE(chromiumBrowser("com.microsoft.edgemac"), nullptr);
  EXPECT_EQ(chromiumBrowser("com.microsoft.edgemac")->scheme, "edge");
  EXPECT_EQ(chromiumBrowser(""), nullptr);
  // Differs from the real identifier only in the case of one letter, so the look-up compares
  // exactly.
  EXPECT_EQ(chromiumBrowser("com.google.chrome"), nullptr);
  EXPECT_EQ(storeURL("store.example"), "https://store.example/detail/pcjemanbdlkohgfipcjemanbdlkohgfi");
}

TEST_F(ChromiumTest, FindExtensionOnProfileFixtures) {
  const std::string id(chromeExtensionIdentifier);
  struct Case {
    const char* name;
    std::function<void()> plant;
    ExtensionPresence expected;
  };
  // The three expected values are store, early and canCheck, in that order. An empty data folder
  // can be checked and simply holds nothing, while a missing one, or a file in its place, can't be
  // checked at all.
  const Case cases[] = {
      {"no data folder", [] {}, {false, false, false}},
      {"data folder is a file", [&] { writeFile(browser_, "x"); }, {false, false, false}},
      {"empty data folder", [&] { fs::create_directories(browser_); }, {false, false, true}},
      {"store folder in a second profile",
       [&] {
         fs::create_directories(browser_ / "Default");
         // The extension is only in the second profile, so the search can't end at Default, and
         // the file "Local State" beside the profiles must not disturb it.
         fs::create_directories(browser_ / "Profile 2" / "Extensions" / id / "1.0_0");
         writeFile(browser_ / "Local State", "{}");
       },
       {true, false, true}},
      {"early by a path with . and ..",
       [&] {
         // Cleaning up the dot, the "x/.." pair and the last slash gives early_. The folder x
         // doesn't exist, so this matches only if the text of the path is compared and nothing is
         // resolved on disk.
         writeFile(browser_ / "Default" / "Preferences",
                   profileNaming((root_ / "data" / "." / "x" / ".." / "Quillen" / "Quillen for Chrome/").string()));
       },
       {false, true, true}},
      {"early in Secure Preferences, store too",
       [&] {
         writeFile(browser_ / "Default" / "Secure Preferences", profileNaming(early_.string()));
         fs::create_directories(browser_ / "Default" / "Extensions" / id);
       },
       {true, true, true}},
      {"foreign files",
       [&] {
         // Each of these files goes wrong at another level: no JSON at all, settings as an array,
         // an array at the top, a path to some other folder, and a path that is a number. None may
         // hide the fact that the data folder itself was readable.
         writeFile(browser_ / "Default" / "Secure Preferences", "not json");
         writeFile(browser_ / "Default" / "Preferences", R"({"extensions": {"settings": []}})");
         writeFile(browser_ / "P3" / "Preferences", R"([1, 2])");
         writeFile(browser_ / "P4" / "Preferences", profileNaming("/somewhere/else"));
         writeFile(browser_ / "P5" / "Preferences", R"({"extensions": {"settings": {"a": {"path": 7}}}})");
       },
       {false, false, true}},
  };
  for (const Case& c : cases) {
    // Clears the last case, including the one where the data folder was a plain file.
    fs::remove_all(browser_);
    c.plant();
    const ExtensionPresence found = findExtension(browser_, early_);
    EXPECT_EQ(found.store, c.expected.store) << c.name;
    EXPECT_EQ(found.early, c.expected.early) << c.name;
    EXPECT_EQ(found.canCheck, c.expected.canCheck) << c.name;
  }
}

TEST_F(ChromiumTest, WithoutAHomeFolderTheWorkingFolderIsNotLookedAt) {
  fs::create_directories(browser_ / "Default" / "Extensions" / std::string(chromeExtensionIdentifier));
  const fs::path before = fs::current_path();
  // From here the relative name below would lead to a real data folder with the extension in it.
  // The search must refuse the relative path and report that it can't check.
  fs::current_path(browser_.parent_path());
  const ExtensionPresence found = findExtension("google-chrome", early_);
  // The working folder belongs to the whole process, so it is put back before any check, and later
  // tests aren't affected.
  fs::current_path(before);
  EXPECT_FALSE(found.canCheck);
  EXPECT_FALSE(found.store);
}

TEST_F(ChromiumTest, OversizedProfileFileIsPassedOver) {
  // Valid JSON that names the early folder, padded past the cap: it must not be read.
  std::string text = profileNaming(early_.string());
  writeFile(browser_ / "Default" / "Preferences", text + std::string(maxProfileFileBytes, ' '));
  EXPECT_FALSE(findExtension(browser_, early_).early);
  // The same text without the padding is found, which shows that the size alone made the
  // difference above.
  writeFile(browser_ / "Default" / "Preferences", text);
  EXPECT_TRUE(findExtension(browser_, early_).early);
}

TEST_F(ChromiumTest, FifoAmongProfileFilesDoesNotBlock) {
  fs::create_directories(browser_ / "Default");
  // Opening a FIFO to read normally waits for a writer, and none ever comes here. The search has
  // to get past it and still find the early path in the Preferences file beside it.
  ASSERT_EQ(::mkfifo((browser_ / "Default" / "Secure Preferences").c_str(), 0600), 0);
  writeFile(browser_ / "Default" / "Preferences", profileNaming(early_.string()));
  EXPECT_TRUE(findExtension(browser_, early_).early);
  EXPECT_FALSE(readBoundedFile(browser_ / "Default" / "Secure Preferences", 100));
  EXPECT_EQ(readBoundedFile(browser_ / "Default" / "Preferences", 1 << 20), profileNaming(early_.string()));
  // A folder gives no contents either; only the regular file above does.
  EXPECT_FALSE(readBoundedFile(browser_ / "Default", 1 << 20));
}

TEST_F(ChromiumTest, StandardizedPathIsLexical) {
  // The dot goes, "b/.." cancels out and the last slash is dropped, leaving /a/c. No such folder
  // has to exist.
  EXPECT_EQ(standardizedPath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(standardizedPath("/"), "/");
  EXPECT_EQ(standardizedPath("/a//b"), "/a/b");
  EXPECT_EQ(standardizedPath("rel/x"), (fs::current_path() / "rel" / "x").string());
}

TEST_F(ChromiumTest, StoreListingAnswer) {
  const std::string store = storeURL("store.example");
  const std::string id(chromeExtensionIdentifier);
  struct Case {
    StoreResponse response;
    bool listed;
  };
  // A listing needs status 200 and a final address whose path ends in the extension's identifier,
  // with any title before it except empty-title. Query and fragment don't count, which is why
  // "?hl=en#top" passes. A 302 isn't accepted even with the right address.
  const Case cases[] = {
      {{true, 200, store}, true},
      {{true, 200, "https://store.example/detail/quillen-reads-aloud/" + id}, true},  // after a redirect
      {{true, 200, "https://store.example/detail/" + id + "?hl=en#top"}, true},
      {{true, 200, "https://store.example/detail/empty-title/" + id}, false},
      {{true, 200, "https://store.example/"}, false},
      {{true, 404, store}, false},
      {{true, 302, store}, false},
      {{false, 0, ""}, false},
      {{true, 200, ""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(storeListingAnswer(c.response, store), c.listed) << c.response.finalURL;
  EXPECT_EQ(urlPath("http://h:1/a/b?q"), "/a/b");
  EXPECT_EQ(urlPath("http://h"), "");
  // The slash here is inside the query, so it must not be taken for the start of a path.
  EXPECT_EQ(urlPath("http://h?x=/y"), "");
}

TEST_F(ChromiumTest, CopyEarlyMakesAndReplacesTheCopy) {
  fs::create_symlink("icons/a.txt", bundled_ / "alias");
  copyEarly(bundled_, early_);
  EXPECT_EQ(readFile(early_ / "icons" / "a.txt"), "icon");
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(early_ / "alias")));
  // The link keeps its relative text, so inside the copy it points at the copy's own icon and not
  // back into the bundle.
  EXPECT_EQ(fs::read_symlink(early_ / "alias"), "icons/a.txt");

  writeFile(early_ / "stale.txt", "old");
  writeFile(bundled_ / "manifest.json", R"({"version": "3.0"})");
  copyEarly(bundled_, early_);
  // The old copy is replaced as a whole and not merged into, so a file that the bundle doesn't
  // have disappears.
  EXPECT_FALSE(fs::exists(early_ / "stale.txt"));
  EXPECT_EQ(readFile(early_ / "manifest.json"), R"({"version": "3.0"})");
  for (const auto& entry : fs::directory_iterator(early_.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "Quillen for Chrome") << "left behind: " << entry.path();
  }
}

TEST_F(ChromiumTest, CopyEarlyNeverFollowsALinkItDidNotMake) {
  // Someone left a link where the copy goes, into a folder of their own.
  const fs::path theirs = root_ / "theirs";
  writeFile(theirs / "keep.txt", "keep");
  fs::create_directories(early_.parent_path());
  fs::create_symlink(theirs, early_);
  // The link itself has to be replaced. Writing through it would put the manifest into the other
  // folder, and clearing its target would delete keep.txt; the checks below rule out both.
  copyEarly(bundled_, early_);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(early_)));
  EXPECT_TRUE(fs::exists(early_ / "manifest.json"));
  EXPECT_EQ(readFile(theirs / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(theirs / "manifest.json"));

  // A bundled link to outside is copied as the link, not as what it points at.
  fs::create_symlink(theirs, bundled_ / "outside");
  copyEarly(bundled_, early_);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(early_ / "outside")));
  copyEarly(bundled_, early_);  // replacing a copy that holds a link removes the link only
  EXPECT_EQ(readFile(theirs / "keep.txt"), "keep");
}

TEST_F(ChromiumTest, CopyEarlyFailuresThrowAndLeaveNothing) {
  try {
    copyEarly(std::nullopt, early_);
    FAIL() << "no bundled folder must throw";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  // The missing source is noticed before anything is created, so not even the parent folder
  // appears.
  EXPECT_FALSE(fs::exists(early_.parent_path()));

  EXPECT_THROW(copyEarly(bundled_, "Quillen/Quillen for Chrome"), std::system_error);  // no home folder
  // A relative destination is refused; otherwise the copy would land in whatever folder the
  // process was started from.
  EXPECT_FALSE(fs::exists("Quillen"));

  writeFile(root_ / "blocker", "x");
  EXPECT_THROW(copyEarly(bundled_, root_ / "blocker" / "Quillen for Chrome"), std::system_error);

  // A copy that fails half way keeps the old copy and leaves no staging folder.
  copyEarly(bundled_, early_);
  ASSERT_EQ(::mkfifo((bundled_ / "pipe").c_str(), 0600), 0);  // skipped, not a failure
  copyEarly(bundled_, early_);
  EXPECT_FALSE(fs::exists(early_ / "pipe"));
  // A path that fits under the bundled folder but not under the longer staging name
  // makes the copy fail deep inside the tree, for any user.
  const std::size_t stagingLength = (early_.parent_path() / (".new-" + randomUUID())).string().size();
  // A staging name is ".new-" and 36 characters, 41 in all, against 18 for the bundled folder's
  // own name. With the longer parent path, staging is 30 characters longer here, and the trick
  // below needs more than 8.
  ASSERT_GT(stagingLength, bundled_.string().size() + 8);
  fs::path deep = bundled_ / "deep";
  // Adds names of up to 200 characters, short enough for one path component, until the path is 8
  // or 7 short of PATH_MAX. With 4096 that is 4088 or 4089 characters, which still fits, while 30
  // more under the staging name does not.
  while (deep.string().size() < PATH_MAX - 8) {
    deep /= std::string(std::min<std::size_t>(200, PATH_MAX - 8 - deep.string().size()), 'd');
  }
  fs::create_directories(deep);
  EXPECT_THROW(copyEarly(bundled_, early_), std::system_error);
  EXPECT_TRUE(fs::exists(early_ / "manifest.json"));
  EXPECT_FALSE(fs::exists(early_ / "deep"));
  fs::remove_all(bundled_ / "deep");
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(early_.parent_path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "Quillen for Chrome");
  }
  // Without this count the loop above would also pass on an empty folder, that is, if the failed
  // copy had taken the old one with it.
  EXPECT_EQ(entries, 1u);
}

TEST_F(ChromiumTest, RefreshEarlyIfOld) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // the early copy's manifest; none: no copy
    std::optional<std::string> appVersion;
    bool remade;
  };
  // The manifest's version is compared with the app's, and any difference, including a missing
  // version on one side only, remakes the copy. When both are missing they count as equal. Without
  // an early copy nothing is made: refreshing never creates the first one.
  const Case cases[] = {
      {"no early copy yet", std::nullopt, "2.0", false},
      {"same version", R"({"version": "2.0"})", "2.0", false},
      {"older version", R"({"version": "1.0"})", "2.0", true},
      {"manifest without version", R"({"name": "x"})", "2.0", true},
      {"neither has a version", R"({"name": "x"})", std::nullopt, false},
      {"manifest not an object", R"(["2.0"])", "2.0", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(early_);
    if (c.manifest) writeFile(early_ / "manifest.json", *c.manifest);
    EXPECT_EQ(refreshEarlyIfOld(early_, bundled_, c.appVersion), "") << c.name;
    // The planted early folder holds just a manifest, so this icon can only have come from the
    // bundle and shows that a copy was made.
    EXPECT_EQ(fs::exists(early_ / "icons" / "a.txt"), c.remade) << c.name;
  }
  writeFile(early_ / "manifest.json", R"({"version": "1.0"})");
  // A failure comes back as a line for the log and is not thrown; an empty string covers both
  // success and nothing to do.
  EXPECT_EQ(refreshEarlyIfOld(early_, std::nullopt, "2.0"),
            "Quillen: couldn't refresh the early folder: Quillen for Chrome: No such file or directory");
}

TEST_F(ChromiumTest, RandomUUIDIsCanonicalAndFresh) {
  const std::string a = randomUUID();
  // The 4 marks a random UUID, and 8, 9, A or B is what the two fixed variant bits allow in that
  // place. The letters must be capitals.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << a;
  EXPECT_NE(a, randomUUID());
}

}  // namespace
}  // namespace quillen::app
