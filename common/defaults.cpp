/*
 * Keeps two JSON objects in memory: the values that readers see, and the keys assigned by this
 * process. assign changes both; save reads the file again and lays only the assigned keys over it,
 * so keys written by others since the start survive. Readers go on seeing the values loaded at
 * construction plus their own assignments, as save doesn't copy the file's newer keys back.
 */
#include "common/defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/paths.h"

namespace quillen::common {
namespace {

using nlohmann::json;

// Far above what a few keys need; a larger file is not ours to trust.
constexpr std::uintmax_t maxDefaultsBytes = 1 << 20;

json readObject(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = readFileBounded(file, maxDefaultsBytes);
  } catch (const FileReadError&) {
    return json::object();
  }
  json parsed = json::parse(bytes, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

// Sets the keys of `values` in `target`; a null value removes its key.
void merge(json& target, const json& values) {
  for (const auto& [key, value] : values.items()) {
    if (value.is_null()) {
      target.erase(key);
    } else {
      target[key] = value;
    }
  }
}

std::runtime_error systemError(const std::filesystem::path& path) {
  return std::runtime_error(path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::filesystem::path> defaultsFile() {
  auto config = xdgFolder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "Quillen" / "defaults.json";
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

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  // value takes valuesLock_ itself; holding it here as well would deadlock, as the mutex isn't
  // recursive.
  auto stored = value(key);
  if (!stored || !stored->is_string()) return std::nullopt;
  return stored->get<std::string>();
}

void UserDefaults::assign(const json& values) {
  std::lock_guard hold(valuesLock_);
  merge(values_, values);
  // Stores a null as it is instead of merging, which would erase the key here: the null is what
  // makes save remove that key from the file.
  for (const auto& [key, value] : values.items()) assigned_[key] = value;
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
  // the replaced file would no longer keep out those who open the new one.
  int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) throw systemError(lockFile);
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {}
  try {
    json merged = readObject(*file_);
    {
      // Held just for the merge, so readers don't wait for the disk. Where both locks are taken,
      // fileLock_ comes first.
      std::lock_guard values(valuesLock_);
      merge(merged, assigned_);
    }
    // The replace handler turns invalid UTF-8 into a replacement character; the default one would
    // throw.
    writeFileAtomically(*file_, merged.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600);
  } catch (...) {
    ::close(lockFd);
    throw;
  }
  ::close(lockFd);
}

}  // namespace quillen::common
