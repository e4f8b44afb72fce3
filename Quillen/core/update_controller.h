// The app delegate's side of updates: the optional updater, one background check soon
// after launch, the user's check from the menu or from the URL "quillen://update", and
// whether the menu item is enabled.
//
//   UpdateController updates(queue, logger, [&] { return loadUpdater(pluginPath); });
//   delegate.startUpdater = [&] { updates.startUpdater(); };
//   // GtkApplication "open": updates.openURLs(uris);  menu: updates.checkForUpdates();
//
// Threads: main thread only. The queue and logger outlive this object. Nothing throws
// except std::bad_alloc.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Quillen/core/logger.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/updater.h"

namespace quillen::app {

// Whether `url` has the scheme "quillen" and the host "update" (path and query aside). Pure.
bool isUpdateURL(std::string_view url);

class UpdateController {
 public:
  static constexpr std::chrono::seconds backgroundCheckDelay{1};

  UpdateController(MainQueue& queue, Logger& logger, std::function<UpdaterLoad()> load);
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  // Loads the updater (or logs that there is none) and schedules the background check;
  // a user check at once when the update URL came first. Once, at launch.
  void startUpdater();
  // The application was asked to open `urls`: the first update URL starts a user check.
  void openURLs(const std::vector<std::string>& urls);
  // The menu's "Check for Updates".
  void checkForUpdates();
  // Whether "Check for Updates" is enabled.
  bool canCheckForUpdates() const;

  bool hasUpdater() const { return updater_ != nullptr; }
  bool openedForUpdate() const { return openedForUpdate_; }

 private:
  MainQueue& queue_;
  Logger& logger_;
  std::function<UpdaterLoad()> load_;
  std::unique_ptr<Updater> updater_;
  bool openedForUpdate_ = false;
  TimerId backgroundCheck_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillen::app
