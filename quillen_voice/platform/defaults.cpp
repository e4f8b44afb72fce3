/*
 * Keeps a small JSON object of settings in memory and merges changes back into a file that another
 * program also writes. Reads and assignments touch only memory; save rereads the file, lays the
 * assigned keys over it and swaps the result in by rename. fileLock_ is taken before valuesLock_,
 * which is held only for the merge, so readers don't wait for the disk.
 */
#include "quillen_voice/platform/defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "quillen_voice/platform/paths.h"

namespace quillen::voice::platform {
namespace {

using nlohmann::json;

// Far above what a few keys need; a larger file is not ours to trust.
constexpr std::uintmax_t maxDefaultsBytes = 1 << 20;

// A missing, oversized or malformed file, or one whose top level is not an object, counts as
// empty.
json readObject(const std::filesystem::path& file) {
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  if (error || size > maxDefaultsBytes) return json::object();
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json parsed = json::parse(bytes, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

// Reads errno, so call it before anything else can change it.
std::runtime_error systemError(const std::filesystem::path& path) {
  return std::runtime_error(path.string() + ": " + std::strerror(errno));
}

// Readers see either the old file or the new one, never a half-written one. The temporary file
// sits in the same folder because rename can't cross file systems.
void writeAtomically(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path temporary = file.string() + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw systemError(temporary);
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // Made before the close and unlink, which may overwrite errno.
      auto error = systemError(temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      throw error;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // The bytes must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  int synced = ::fsync(fd);
  int closed = ::close(fd);
  if (synced != 0 || closed != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
    auto error = systemError(file);
    ::unlink(temporary.c_str());
    throw error;
  }
  // The rename is durable only once the folder itself is on disk.
  int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

}  // namespace

std::optional<std::filesystem::path> defaultsFile() {
  std::filesystem::path config;
  // A relative path is passed over as if the variable were unset.
  if (auto value = environmentValue("XDG_CONFIG_HOME"); value && std::filesystem::path(*value).is_absolute()) {
    config = *value;
  } else if (auto home = homeFolder()) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  return config / "Quillen" / "defaults.json";
}

UserDefaults::UserDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (file_) values_ = readObject(*file_);
}

std::optional<json> UserDefaults::value(const std::string& key) const {
  std::lock_guard hold(valuesLock_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return *found;
}

void UserDefaults::assign(const json& values) {
  std::lock_guard hold(valuesLock_);
  for (const auto& [key, value] : values.items()) {
    if (value.is_null()) {
      values_.erase(key);
    } else {
      values_[key] = value;
    }
    // A null is kept here although values_ drops the key: it tells save to erase the key from the
    // file as well.
    assigned_[key] = value;
  }
}

void UserDefaults::save() {
  if (!file_) return;
  std::lock_guard hold(fileLock_);
  const std::filesystem::path folder = file_->parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::runtime_error(folder.string() + ": " + error.message());

  // The app replaces the file too: both take this lock around read, merge and rename.
  const std::filesystem::path lockFile = file_->string() + ".lock";
  // The lock sits on a file of its own because the rename replaces defaults.json, and a lock on
  // the old file would not stop someone opening the new one.
  int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) throw systemError(lockFile);
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  try {
    // Starts from the file as it is now, not from values_, so keys the app wrote meanwhile
    // survive. With {"a":1,"b":2} on disk and b assigned null, c assigned 3, the result is
    // {"a":1,"c":3}.
    json merged = readObject(*file_);
    {
      std::lock_guard values(valuesLock_);
      for (const auto& [key, value] : assigned_.items()) {
        if (value.is_null()) {
          merged.erase(key);
        } else {
          merged[key] = value;
        }
      }
    }
    writeAtomically(*file_, merged.dump(2) + "\n");
  } catch (...) {
    ::close(lockFd);
    // The caller learns of the failure only after the descriptor, and the lock with it, is
    // released.
    throw;
  }
  ::close(lockFd);
}

}  // namespace quillen::voice::platform
