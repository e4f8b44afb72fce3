/*
 * Derives per-user folders and bundle data from the environment and the program's own location;
 * only the container folder is created on demand.
 */
#include "quillen_voice/platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillen::voice::platform {

namespace fs = std::filesystem;

nlohmann::json bundleInfo() { return bundleInfoFor(executablePath()); }

std::optional<fs::path> containerFolder() {
  auto base = common::xdgFolder("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  fs::path folder = *base / "Quillen";
  std::error_code error;
  if (fs::is_directory(folder, error)) return folder;
  fs::create_directories(*base, error);
  // mkdir gives the folder its private mode from the moment it exists. EEXIST is accepted because
  // another process may have just made it, and the check below refuses a non-directory.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::optional<fs::path> logFolder() {
  if (auto logs = environmentValue("QUILLEN_LOGS")) return fs::path(*logs);
  auto base = common::xdgFolder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / "Quillen";
}

}  // namespace quillen::voice::platform
