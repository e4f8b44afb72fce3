// The app's bundle: on Linux, the install prefix the app runs from.
//
//   Bundle bundle = Bundle::current();   // from /proc/self/exe
//   bundle.helperExecutable();           // <prefix>/libexec/quillen/quillen-voice
//   bundle.infoString("CFBundleShortVersionString");
//
// A plain value; any thread may read it. Nothing throws except std::bad_alloc.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillen::app {

struct Bundle {
  std::filesystem::path prefix;                    // the bundle's path, as the app found it (not normalised)
  nlohmann::json info = nlohmann::json::object();  // the bundle keys of share/quillen/Info.json

  // The bundle of the running program: the prefix above <prefix>/bin/Quillen.
  // A program elsewhere takes the folder above its own as the prefix.
  static Bundle current();

  // The bundle at `prefix`, reading its Info.json.
  static Bundle at(const std::filesystem::path& prefix);

  std::filesystem::path appExecutable() const { return prefix / "bin/Quillen"; }
  std::filesystem::path helperExecutable() const { return prefix / "libexec/quillen/quillen-voice"; }
  std::filesystem::path commandLineTool() const { return prefix / "bin/voxsay"; }
  std::filesystem::path resources() const { return prefix / "share/quillen"; }

  // The resource `name` + "." + `extension` (or `name` alone when the extension is
  // empty) when it exists; none otherwise.
  std::optional<std::filesystem::path> resource(const std::string& name, const std::string& extension) const;

  // The bundle key `key` when it is a text; none otherwise.
  std::optional<std::string> infoString(const std::string& key) const;
};

}  // namespace quillen::app
