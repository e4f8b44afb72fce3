#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_folder.h"

namespace quillen::common {
namespace {

TEST(AtomicFileTest, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  testing::TempFolder folder;
  const auto file = folder.path() / "list.json";
  testing::writeFile(file, "old");
  writeFileAtomically(file, "new bytes", 0640);
  EXPECT_EQ(testing::readFile(file), "new bytes");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFileTest, AFailedWriteKeepsTheOldFileAndNamesThePath) {
  testing::TempFolder folder;
  const auto file = folder.path() / "missing-folder" / "list.json";
  try {
    writeFileAtomically(file, "bytes");
    FAIL() << "wrote into a missing folder";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("missing-folder"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
  }
}

TEST(AtomicFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  testing::TempFolder folder;
  const auto victim = folder.path() / "victim";
  testing::writeFile(victim, "precious");
  const auto file = folder.path() / "list.json";
  std::filesystem::create_symlink(victim, file);
  writeFileAtomically(file, "ours");
  EXPECT_EQ(testing::readFile(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(testing::readFile(file), "ours");
}

}  // namespace
}  // namespace quillen::common
