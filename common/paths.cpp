/*
 * Looks up locations of the process and its account afresh at each call, asking the environment
 * first and the system second; a lookup that finds nothing gives an empty path or nullopt.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillen::common {

namespace fs = std::filesystem;

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

fs::path executablePath() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

std::optional<fs::path> homeFolder() {
  if (auto home = environmentValue("HOME")) return fs::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings of `entry` lie in `buffer`, hence the path is copied out here.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> xdgFolder(const char* variable, const char* fallback) {
  if (auto value = environmentValue(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  if (auto home = homeFolder()) return *home / fallback;
  return std::nullopt;
}

}  // namespace quillen::common
