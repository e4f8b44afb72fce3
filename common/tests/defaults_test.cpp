/*
 * Exercises UserDefaults as a key store that reads its file at construction, changes in memory on
 * assign and reaches the disk on save. The tests write the file from outside between those steps,
 * to show that save merges the assigned keys into what is on disk at that moment. Others cover
 * damaged files, a folder that can't exist, a link beside the file and the file's mode.
 */
#include "common/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/temp_folder.h"

namespace quillen::common {
namespace {

using nlohmann::json;

// Matches ".tmp" anywhere in the name, so temporary files with a random ending count too.
int temporaryFilesBeside(const std::filesystem::path& file) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) ++count;
  }
  return count;
}

TEST(UserDefaultsTest, RoundTripKeepsTheAppsKeys) {
  testing::TempFolder home;
  const auto file = home.path() / "config" / "Quillen" / "defaults.json";
  {
    // Neither the file nor its two parent folders exist yet: reading must give no keys, and save
    // must create the folders.
    common::UserDefaults defaults(file);
    EXPECT_EQ(defaults.value("latestBuild"), std::nullopt);
    defaults.assign({{"latestBuild", "113"}, {"lastUpdateCheck", 1.8e9}});
    defaults.save();
  }
  {
    // The app writes its own key meanwhile.
    json onDisk = json::parse(std::ifstream(file));
    // The stream below is a temporary that closes at the end of its statement, so the bytes are on
    // disk before the file is read again.
    onDisk["appKey"] = true;
    std::ofstream(file) << onDisk.dump();
  }
  common::UserDefaults again(file);
  EXPECT_EQ(again.value("latestBuild"), json("113"));
  EXPECT_EQ(again.value("lastUpdateCheck"), json(1.8e9));
  // Assigning null removes a key, so "latestBuild" must be gone from the file after save rather
  // than stored as null.
  again.assign({{"latestBuild", nullptr}, {"latestVersion", "1.5"}});
  again.save();
  json onDisk = json::parse(std::ifstream(file));
  // Compares the whole object: a key written by another program and a key saved earlier both
  // survive, and nothing else is added.
  EXPECT_EQ(onDisk, json({{"appKey", true}, {"lastUpdateCheck", 1.8e9}, {"latestVersion", "1.5"}}));
  EXPECT_EQ(temporaryFilesBeside(file), 0);
}

TEST(UserDefaultsTest, ADamagedFileReadsAsNoKeysAndIsReplacedWhole) {
  testing::TempFolder home;
  const auto file = home.path() / "defaults.json";
  // A cut-off object, two valid JSON values that are not objects, and an empty file. Opening the
  // stream truncates, so each round starts from its own damage only.
  for (const std::string damaged : {"{\"latestBuild\": \"1", "[1, 2]", "\"text\"", ""}) {
    std::ofstream(file) << damaged;
    common::UserDefaults defaults(file);
    EXPECT_EQ(defaults.value("latestBuild"), std::nullopt) << damaged;
    defaults.assign({{"latestBuild", "5"}});
    defaults.save();
    EXPECT_EQ(json::parse(std::ifstream(file)), json({{"latestBuild", "5"}})) << damaged;
  }
}

TEST(UserDefaultsTest, AnUnwritableFolderThrowsWithTheFileName) {
  testing::TempFolder home;
  std::ofstream(home.path() / "blocker") << "a file, not a folder";
  // The parent path is a regular file. Construction and assign must still work in memory, and only
  // save may throw.
  common::UserDefaults defaults(home.path() / "blocker" / "defaults.json");
  defaults.assign({{"latestBuild", "5"}});
  EXPECT_EQ(defaults.value("latestBuild"), json("5"));
  try {
    defaults.save();
    FAIL() << "saved into a file";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("blocker"), std::string::npos) << error.what();
  }
}

TEST(UserDefaultsTest, ALinkPlantedAtTheOldTemporaryNameIsNotWrittenThrough) {
  testing::TempFolder home;
  const auto file = home.path() / "Quillen" / "defaults.json";
  const auto victim = home.path() / "victim";
  testing::writeFile(victim, "precious");
  std::filesystem::create_directories(file.parent_path());
  // A writer that opened the fixed name "defaults.json.tmp" would follow this link and overwrite
  // `victim`.
  std::filesystem::create_symlink(victim, file.string() + ".tmp");

  UserDefaults defaults(file);
  defaults.assign({{"registeredVoiceHelper", "/opt/quillen 1.0"}});
  defaults.save();

  EXPECT_EQ(testing::readFile(victim), "precious");
  EXPECT_EQ(json::parse(std::ifstream(file)), json({{"registeredVoiceHelper", "/opt/quillen 1.0"}}));
  EXPECT_TRUE(std::filesystem::is_symlink(file.string() + ".tmp"));  // left alone, not followed
}

TEST(UserDefaultsTest, TheFileIsPrivateToItsUser) {
  testing::TempFolder home;
  const auto file = home.path() / "defaults.json";
  UserDefaults defaults(file);
  defaults.assign({{"latestBuild", "5"}});
  defaults.save();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Readable and writable by the owner alone, with no bits for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(UserDefaultsTest, TwoWritersOfDifferentKeysKeepBoth) {
  testing::TempFolder home;
  const auto file = home.path() / "defaults.json";
  // Both objects are built before the file exists, so `app` never sees "latestBuild". The key can
  // survive app.save(), which runs last, only if save rereads the file and merges its own keys
  // into it.
  UserDefaults service(file);
  UserDefaults app(file);
  service.assign({{"latestBuild", "7"}});
  app.assign({{"registeredVoiceHelper", "stamp"}});
  service.save();
  app.save();
  EXPECT_EQ(json::parse(std::ifstream(file)), json({{"latestBuild", "7"}, {"registeredVoiceHelper", "stamp"}}));
  EXPECT_EQ(app.string("registeredVoiceHelper"), "stamp");
  EXPECT_EQ(app.string("latestBuild"), std::nullopt);  // read at construction only
}

}  // namespace
}  // namespace quillen::common
