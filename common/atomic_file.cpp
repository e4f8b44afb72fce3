/*
 * Builds the new contents under a temporary name beside the target and swaps them in with one
 * rename. The overload that takes bytes only supplies a write loop to the callback overload, which
 * owns the descriptor, the cleanup and the order of steps: write, sync, close, rename, sync the
 * folder.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillen::common {
namespace {

std::system_error systemError(const std::filesystem::path& path, int error) {
  return std::system_error(error, std::generic_category(), path.string());
}

std::string randomSuffix() {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix.push_back(digits[random() % 36]);
  return suffix;
}

// A failed write of our own bytes, reported as a failure of the temporary file.
struct BytesNotWritten {
  int error;
};

}  // namespace

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  writeFileAtomically(file, mode, [&](int fd) {
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t wrote = ::write(fd, left.data(), left.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) throw BytesNotWritten{errno};
      if (wrote == 0) throw BytesNotWritten{ENOSPC};
      // write may take only a part: if it takes 4 of 10 bytes, the loop goes on with the other 6.
      left.remove_prefix(static_cast<std::size_t>(wrote));
    }
  });
}

void writeFileAtomically(const std::filesystem::path& file, mode_t mode,
                         const std::function<void(int fd)>& writeContents) {
  // A fixed name could be a planted link; a fresh exclusive name can only be ours.
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = file;
    temporary += ".tmp-" + randomSuffix();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a taken name earns another draw; other errors end the attempts at once.
    if (fd < 0 && errno != EEXIST) throw systemError(temporary, errno);
  }
  if (fd < 0) throw systemError(temporary, EEXIST);
  // Takes the error by value because close and unlink may change errno before the throw.
  auto fail = [&](const std::filesystem::path& named, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw systemError(named, error);
  };
  try {
    writeContents(fd);
  } catch (const BytesNotWritten& failure) {
    fail(temporary, failure.error);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an empty or partial file.
  if (::fsync(fd) != 0) fail(temporary, errno);
  int closed = ::close(fd);
  // Keeps fail from closing the same number again, which another thread may have been given by
  // then.
  fd = -1;
  if (closed != 0) fail(temporary, errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) fail(file, errno);
  // The rename is durable only once the folder itself is on disk.
  std::filesystem::path folder = file.parent_path();
  int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
}

}  // namespace quillen::common
