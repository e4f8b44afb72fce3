// The user defaults: a JSON object in $XDG_CONFIG_HOME/Quillen/defaults.json
// (default ~/.config/Quillen/defaults.json) that the service and the app share, each
// writing only its own keys.
//
//   UserDefaults defaults(defaultsFile());
//   defaults.assign({{"latestBuild", "112"}});
//   defaults.save();  // merges into the file as it is on disk now
//
// The file is read once at construction; later reads come from memory. Thread-safe:
// any thread may call any member.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillen::common {

// The defaults file for this environment; none when there is no home folder.
// A relative $XDG_CONFIG_HOME is ignored, as the XDG rules ask.
std::optional<std::filesystem::path> defaultsFile();

class UserDefaults {
 public:
  // Loads the keys from `file` (missing, oversized or not a JSON object: no keys).
  // Without a file the defaults live in memory only.
  explicit UserDefaults(std::optional<std::filesystem::path> file = std::nullopt);

  // The stored value of `key`, or none.
  std::optional<nlohmann::json> value(const std::string& key) const;

  // The stored text of `key`; none when absent or not a text.
  std::optional<std::string> string(const std::string& key) const;

  // Sets the keys of the object `values` in memory (a null value removes a key).
  void assign(const nlohmann::json& values);

  // Writes every key this process assigned into the file, keeping the other keys
  // found there; replaced atomically (an exclusive temporary file, never followed
  // through a link) under an advisory lock, so a concurrent writer of other keys
  // loses nothing. Throws std::runtime_error with the file's name and the system's
  // reason when it can't be written.
  void save();

 private:
  std::optional<std::filesystem::path> file_;
  mutable std::mutex valuesLock_;
  nlohmann::json values_ = nlohmann::json::object();
  nlohmann::json assigned_ = nlohmann::json::object();  // our own keys, null for removed
  std::mutex fileLock_;                                 // one save at a time within the process
};

}  // namespace quillen::common
