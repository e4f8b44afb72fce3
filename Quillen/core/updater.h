// The app's side of the optional update plug-in (updater_plugin.h): loading it and
// calling it. `Updater` is what the app delegate holds; `loadUpdater` answers none when
// the plug-in is absent or unusable, together with the reason for the log.
//
//   UpdaterLoad load = loadUpdater(prefix / "lib/quillen/quillen-updater.so");
//   if (!load.updater) log("Quillen: built without " + load.missingName + "; Check for Updates is off");
//
// Main thread only, like the plug-in it wraps. Nothing throws.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Quillen/core/updater_plugin.h"

namespace quillen::app {

// The update mechanism as the app delegate uses it.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::string name() const = 0;
  virtual bool canCheckForUpdates() = 0;
  virtual void checkForUpdatesInBackground() = 0;
  // The user-initiated check.
  virtual void checkForUpdates() = 0;
};

// The plug-in's file name inside <prefix>/lib/quillen.
inline constexpr const char* updaterPluginFile = "quillen-updater.so";
// What the log line calls the updater when none could be loaded.
inline constexpr const char* updaterMissingName = "an update plug-in";

struct UpdaterLoad {
  std::unique_ptr<Updater> updater;  // none when absent or unusable
  std::string problem;               // why a present plug-in was not used (dlopen's text, wrong ABI); empty when absent
};

// Loads the plug-in at `library` and creates its updater. A missing file is the
// ordinary case and leaves `problem` empty. The library stays loaded for the life of
// the process (its table must outlive the updater).
UpdaterLoad loadUpdater(const std::filesystem::path& library);

}  // namespace quillen::app
