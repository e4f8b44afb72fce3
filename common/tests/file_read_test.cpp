/*
 * Checks that readFileBounded returns a file byte for byte when it fits an inclusive limit, and
 * otherwise throws a FileReadError that names the step, the reason and the path.
 */
#include "common/file_read.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_folder.h"

namespace quillen::common {
namespace {

TEST(FileReadTest, ReadsAWholeFileUpToItsLimit) {
  testing::TempFolder folder;
  // Larger than one read, so the pieces must join in order.
  std::string bytes;
  // Each line holds a different number, so lost, repeated or swapped pieces would change the
  // comparison.
  for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i) + '\n';
  testing::writeFile(folder.path() / "file", bytes);
  EXPECT_EQ(readFileBounded(folder.path() / "file", bytes.size()), bytes);
  testing::writeFile(folder.path() / "empty", "");
  // An empty file fits a limit of 0.
  EXPECT_EQ(readFileBounded(folder.path() / "empty", 0), "");
}

TEST(FileReadTest, FailuresSayTheirStepAndKeepTheirWording) {
  testing::TempFolder folder;
  testing::writeFile(folder.path() / "file", std::string(200000, 'x'));
  struct Case {
    std::filesystem::path file;
    std::size_t limit;
    FileReadError::Step step;
    const char* text;
  };
  // A folder opens for reading on Linux but can't be read from, so it fails at the second step.
  // 199999 is one byte short of the 200000-byte file.
  const Case cases[] = {
      {folder.path() / "absent", 10, FileReadError::Step::open, "cannot read"},
      {folder.path(), 10, FileReadError::Step::read, "cannot read"},
      {folder.path() / "file", 199999, FileReadError::Step::tooLarge, "file too large"},
      {folder.path() / "file", 10, FileReadError::Step::tooLarge, "file too large"},
  };
  for (const Case& c : cases) {
    try {
      readFileBounded(c.file, c.limit);
      ADD_FAILURE() << c.file << " was read";
    } catch (const FileReadError& error) {
      EXPECT_EQ(error.step(), c.step) << c.file;
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
      EXPECT_EQ(error.path1(), c.file);
    }
  }
}

}  // namespace
}  // namespace quillen::common
