#include "quillen_voice/platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace quillen::voice::platform {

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

nlohmann::json bundleInfoFor(const fs::path& executable) {
  if (executable.empty()) return nlohmann::json::object();
  fs::path folder = executable.parent_path();
  // libexec/quillen/<program> is two levels below the prefix, bin/<program> one.
  std::vector<fs::path> candidates;
  if (folder.filename() == "quillen" && folder.parent_path().filename() == "libexec") {
    candidates.push_back(folder.parent_path().parent_path() / "share/quillen/Info.json");
  }
  candidates.push_back(folder.parent_path() / "share/quillen/Info.json");
  for (const fs::path& candidate : candidates) {
    std::ifstream file(candidate, std::ios::binary);
    if (!file) continue;
    std::stringstream content;
    content << file.rdbuf();
    nlohmann::json info = nlohmann::json::parse(content.str(), nullptr, false);
    if (!info.is_discarded() && info.is_object()) return info;
  }
  return nlohmann::json::object();
}

nlohmann::json bundleInfo() { return bundleInfoFor(executablePath()); }

std::optional<fs::path> homeFolder() {
  if (auto home = environmentValue("HOME")) return fs::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

// $<variable> when it is an absolute path (relative ones are ignored, as the
// base-directory rules say), else <home>/<fallback>.
std::optional<fs::path> xdgFolder(const char* variable, const char* fallback) {
  if (auto value = environmentValue(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  if (auto home = homeFolder()) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> containerFolder() {
  auto base = xdgFolder("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  fs::path folder = *base / "Quillen";
  std::error_code error;
  if (fs::is_directory(folder, error)) return folder;
  fs::create_directories(*base, error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::optional<fs::path> logFolder() {
  if (auto logs = environmentValue("QUILLEN_LOGS")) return fs::path(*logs);
  auto base = xdgFolder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / "Quillen";
}

}  // namespace quillen::voice::platform
