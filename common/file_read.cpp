/*
 * Reads until the end of the file instead of asking for its size first, so the limit also holds
 * for a file that grows meanwhile. Each failure closes the descriptor and throws with the step
 * that failed.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace quillen::common {

FileReadError::FileReadError(Step step, const std::filesystem::path& file, std::error_code error)
    : std::filesystem::filesystem_error(step == Step::tooLarge ? "file too large" : "cannot read", file, error),
      step_(step) {}

std::string readFileBounded(const std::filesystem::path& file, std::size_t limit) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileReadError(FileReadError::Step::open, file, std::error_code(errno, std::generic_category()));
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may change errno.
      std::error_code error(errno, std::generic_category());
      ::close(fd);
      throw FileReadError(FileReadError::Step::read, file, error);
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    // Checked after each piece, so at most 65536 bytes beyond the limit are held. A file of
    // exactly the limit passes.
    if (bytes.size() > limit) {
      ::close(fd);
      throw FileReadError(FileReadError::Step::tooLarge, file, std::make_error_code(std::errc::file_too_large));
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace quillen::common
