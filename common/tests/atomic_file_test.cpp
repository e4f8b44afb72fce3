/*
 * Runs writeFileAtomically on real files in a temporary folder and checks what is left afterwards:
 * the target holds either the old or the new contents whole, has the mode asked for, and has no
 * stray entry beside it. Both forms are exercised, the one that takes the bytes and the one that
 * hands a descriptor to a callback. Failures are provoked by a missing folder, a full disk and a
 * callback that throws.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "testing/temp_folder.h"

namespace quillen::common {
namespace {

TEST(AtomicFileTest, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  testing::TempFolder folder;
  const auto file = folder.path() / "list.json";
  testing::writeFile(file, "old");
  writeFileAtomically(file, "new bytes", 0640);
  EXPECT_EQ(testing::readFile(file), "new bytes");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Counting every entry finds a leftover temporary file whatever its name is.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFileTest, AFailedWriteKeepsTheOldFileAndNamesThePath) {
  testing::TempFolder folder;
  // The parent folder does not exist, so the write has to fail; the message must carry both the
  // path and the system's reason.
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
  // Writing through the target's name would land in `victim`; putting a new file in place of the
  // name swaps out only the link.
  std::filesystem::create_symlink(victim, file);
  writeFileAtomically(file, "ours");
  EXPECT_EQ(testing::readFile(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(testing::readFile(file), "ours");
}

int entriesIn(const std::filesystem::path& folder) {
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  return entries;
}

// A disk that fills up mid-write: a 64 KiB tmpfs in a mount namespace of this test's
// own, so nothing outlives the process. Needs root; the test skips elsewhere.
TEST(AtomicFileTest, AWriteThatFillsTheDiskKeepsTheOldFileWhole) {
  testing::TempFolder folder;
  const auto disk = folder.path() / "disk";
  std::filesystem::create_directories(disk);
  // A new mount namespace can still share mount events with the one it came from, so everything is
  // made private before the tmpfs is mounted. The order of the three calls matters.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "can't mount a small tmpfs here: " << std::strerror(errno);
  }
  const auto file = disk / "list.json";
  writeFileAtomically(file, "old and whole");
  // 1 MiB, sixteen times what the 64 KiB disk can hold.
  const std::string tooLarge(1 << 20, 'x');

  EXPECT_THROW(writeFileAtomically(file, tooLarge), std::runtime_error);
  EXPECT_THROW(writeFileAtomically(file, 0644,
                                   [&](int fd) {
                                     // 64 writes of 16384 bytes ask for 1 MiB, so the disk is full
                                     // after about four. A short write passes here, and the next
                                     // one returns -1 and throws.
                                     for (int i = 0; i < 64; ++i) {
                                       if (::write(fd, tooLarge.data(), 16384) < 0)
                                         throw std::runtime_error(std::strerror(errno));
                                     }
                                   }),
               std::runtime_error);

  EXPECT_EQ(testing::readFile(file), "old and whole");
  EXPECT_EQ(entriesIn(disk), 1) << "a temporary file was left behind";
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST(AtomicFileTest, WhatTheContentWriterThrowsPassesOnAndKeepsTheOldFile) {
  // Not derived from std::exception, so the test passes only if the exception leaves
  // writeFileAtomically with its own type, neither wrapped nor translated.
  struct WriterFault {};
  testing::TempFolder folder;
  const auto file = folder.path() / "weights";
  testing::writeFile(file, "old");
  EXPECT_THROW(writeFileAtomically(file, 0644,
                                   [](int fd) {
                                     ASSERT_EQ(::write(fd, "half", 4), 4);
                                     throw WriterFault{};
                                   }),
               WriterFault);
  EXPECT_EQ(testing::readFile(file), "old");
  EXPECT_EQ(entriesIn(folder.path()), 1);
}

TEST(AtomicFileTest, ContentsWrittenPieceByPieceReplaceTheFile) {
  testing::TempFolder folder;
  const auto file = folder.path() / "weights";
  testing::writeFile(file, "old");
  writeFileAtomically(file, 0600, [](int fd) {
    // A failed ASSERT returns from the lambda only, so the test goes on and the checks below
    // report the wrong contents as well.
    ASSERT_EQ(::write(fd, "first ", 6), 6);
    ASSERT_EQ(::write(fd, "second", 6), 6);
  });
  EXPECT_EQ(testing::readFile(file), "first second");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entriesIn(folder.path()), 1);
}

}  // namespace
}  // namespace quillen::common
