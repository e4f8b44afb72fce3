/*
 * Finds the install prefix from the running program's path and looks up resources and text keys
 * under it, answering none for what is absent.
 */
#include "Quillen/core/bundle.h"

#include "common/bundle_info.h"
#include "common/paths.h"

namespace quillen::app {

Bundle Bundle::current() {
  std::filesystem::path executable = common::executablePath();
  auto prefix = common::installPrefixOf(executable);
  // For a program at /opt/x/tools/run with no known prefix, this gives /opt/x.
  return at(prefix ? *prefix : executable.parent_path().parent_path());
}

Bundle Bundle::at(const std::filesystem::path& prefix) {
  Bundle bundle;
  bundle.prefix = prefix;
  // Needs the prefix set first, since appExecutable is built from it.
  bundle.info = common::bundleInfoFor(bundle.appExecutable());
  return bundle;
}

std::optional<std::filesystem::path> Bundle::resource(const std::string& name, const std::string& extension) const {
  std::filesystem::path path = resources() / (extension.empty() ? name : name + "." + extension);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  return path;
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  auto found = info.find(key);
  if (found == info.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace quillen::app
