#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace quillen::common {
namespace {

std::runtime_error systemError(const std::filesystem::path& path, int error) {
  return std::runtime_error(path.string() + ": " + std::strerror(error));
}

std::string randomSuffix() {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix.push_back(digits[random() % 36]);
  return suffix;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  // A fixed name could be a planted link; a fresh exclusive name can only be ours.
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = file;
    temporary += ".tmp-" + randomSuffix();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw systemError(temporary, errno);
  }
  if (fd < 0) throw systemError(temporary, EEXIST);
  auto fail = [&](const std::filesystem::path& named) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw systemError(named, error);
  };
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) fail(temporary);
    if (wrote == 0) {
      errno = ENOSPC;
      fail(temporary);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(fd) != 0) fail(temporary);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail(temporary);
  if (::rename(temporary.c_str(), file.c_str()) != 0) fail(file);
  // The rename is durable only once the folder itself is on disk.
  std::filesystem::path folder = file.parent_path();
  int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
}

}  // namespace quillen::common
