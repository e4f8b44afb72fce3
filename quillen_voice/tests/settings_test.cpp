// Start-up settings: the port, the bundle keys found from the program's place,
// and the per-user folders.
#include "quillen_voice/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "quillen_voice/folders.h"
#include "quillen_voice/platform/paths.h"
#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

using testing::TempFolder;
using testing::writeFile;

// Checks how start-up values are chosen: the port text, the environment over the bundle keys over
// the defaults, the bundle file found from a program's path, and the per-user folders. The
// settings tests pass in a lookup function and a JSON object, so the real environment plays no
// part. The folder test does change the real environment and works through it step by step, so
// each of its checks depends on the variables and files set before it.
TEST(Settings, PortFromText) {
  // The whole text must be a number, so "48000x" and " 48000" give the default. The port range is
  // not checked here: -1 and 70000 come through as they are, and a number too large to hold gives
  // the default.
  const std::vector<std::pair<std::optional<std::string>, long long>> cases = {
      {std::nullopt, 47213},
      {"", 47213},
      {"48000", 48000},
      {"+48000", 48000},
      {"abc", 47213},
      {"48000x", 47213},
      {" 48000", 47213},
      {"-1", -1},
      {"70000", 70000},
      {"0", 0},
      {"99999999999999999999", 47213},
      {"+", 47213},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(portFromText(text), port) << text.value_or("(absent)");
}

TEST(Settings, EnvironmentThenBundleThenDefaults) {
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  Settings defaults = makeSettings(none, nlohmann::json::object());
  EXPECT_EQ(defaults.port, 47213);
  EXPECT_EQ(defaults.ownVersion, "0");
  // An absent build stays absent, while an absent version becomes the text "0".
  EXPECT_FALSE(defaults.ownBuild);
  EXPECT_EQ(defaults.feedURL, QUILLEN_DEFAULT_FEED_URL);
  EXPECT_EQ(defaults.voices, (std::vector<std::string>{"aliya", "jon", "nina", "maya", "omar"}));

  auto environment = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "QUILLEN_PORT") return "48000";
    if (std::string(name) == "QUILLEN_FEED") return "https://example.test/feed.xml";
    return std::nullopt;
  };
  Settings set = makeSettings(environment, {{"CFBundleVersion", "7"}, {"CFBundleShortVersionString", "1.2"}});
  EXPECT_EQ(set.port, 48000);
  EXPECT_EQ(set.feedURL, "https://example.test/feed.xml");
  EXPECT_EQ(set.ownBuild, "7");
  EXPECT_EQ(set.ownVersion, "1.2");

  // Version keys that are not texts count as absent; a feed that is no URL is ignored.
  auto badFeed = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "QUILLEN_FEED") return "not a url";
    return std::nullopt;
  };
  // The number 7 is not turned into the text "7"; both keys fall back as if they were not there.
  Settings odd = makeSettings(badFeed, {{"CFBundleVersion", 7}, {"CFBundleShortVersionString", nullptr}});
  EXPECT_FALSE(odd.ownBuild);
  EXPECT_EQ(odd.ownVersion, "0");
  EXPECT_EQ(odd.feedURL, QUILLEN_DEFAULT_FEED_URL);
}

TEST(Settings, BundleKeysFoundFromTheProgramsPlace) {
  TempFolder prefix;
  writeFile(prefix.path() / "share/quillen/Info.json", R"({"CFBundleVersion": "3"})");
  // A program in libexec/quillen and one in bin lie at different depths, yet both must reach the
  // same share/quillen below their common prefix.
  EXPECT_EQ(platform::bundleInfoFor(prefix.path() / "libexec/quillen/quillen-voice")["CFBundleVersion"], "3");
  EXPECT_EQ(platform::bundleInfoFor(prefix.path() / "bin/voxsay")["CFBundleVersion"], "3");
  // Finding nothing gives an empty object rather than null or an exception.
  EXPECT_EQ(platform::bundleInfoFor(prefix.path() / "elsewhere/deep/program"), nlohmann::json::object());

  // Valid JSON that is not an object is treated like a file that is not there.
  writeFile(prefix.path() / "share/quillen/Info.json", "[1, 2]");
  EXPECT_EQ(platform::bundleInfoFor(prefix.path() / "bin/voxsay"), nlohmann::json::object());
}

TEST(Settings, StagedBundleCarriesTheVersionKeys) {
  nlohmann::json info =
      platform::bundleInfoFor(std::filesystem::path(QUILLEN_STAGE_DIR) / "libexec/quillen/quillen-voice");
  ASSERT_TRUE(info.contains("CFBundleVersion"));
  // The keys must be texts, because makeSettings counts any other type as absent and would report
  // version "0".
  EXPECT_TRUE(info["CFBundleVersion"].is_string());
  EXPECT_TRUE(info["CFBundleShortVersionString"].is_string());
}

// The environment is changed here only, before any thread of this test runs.
TEST(Folders, ContainerAndVoiceFolders) {
  TempFolder home;
  ::setenv("HOME", (home.path() / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::unsetenv("QUILLEN_VOICE_ROOT");
  ::unsetenv("QUILLEN_VOICE");

  auto container = platform::containerFolder();
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, home.path() / "data/Quillen");
  struct stat info {};
  // Nothing in the test made this folder, so the call itself must have created it, open to its
  // owner alone.
  ASSERT_EQ(::stat(container->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(voiceRoot(), home.path() / "data/Quillen/Voice");
  // The root is known before any voice exists; the voice folder appears only once its config.json
  // is there, and it is looked up anew on each call.
  EXPECT_FALSE(voiceFolder());
  writeFile(home.path() / "data/Quillen/Voice/voice/config.json", "{}");
  EXPECT_EQ(voiceFolder(), home.path() / "data/Quillen/Voice/voice");

  // Empty values count as unset; a folder without config.json is no voice.
  ::setenv("QUILLEN_VOICE_ROOT", "", 1);
  ::setenv("QUILLEN_VOICE", "", 1);
  EXPECT_EQ(voiceFolder(), home.path() / "data/Quillen/Voice/voice");
  ::setenv("QUILLEN_VOICE", (home.path() / "elsewhere").c_str(), 1);
  // A set QUILLEN_VOICE is final: the voice installed under the root is not used in its place.
  EXPECT_FALSE(voiceFolder());
  ::setenv("QUILLEN_VOICE_ROOT", (home.path() / "root").c_str(), 1);
  // The variable names the root itself, so no "Voice" is added to it.
  EXPECT_EQ(voiceRoot(), home.path() / "root");

  // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(platform::containerFolder(), home.path() / "home/.local/share/Quillen");

  ::setenv("QUILLEN_LOGS", "", 1);
  ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  EXPECT_EQ(platform::logFolder(), home.path() / "state/Quillen");
  ::unsetenv("QUILLEN_VOICE_ROOT");
  ::unsetenv("QUILLEN_VOICE");
}

}  // namespace
}  // namespace quillen::voice
