/*
 * Runs update checks through an updater that may be absent. startUpdater loads it and sets one
 * delayed background check, while openURLs and checkForUpdates ask for a user check at once.
 * openedForUpdate_ links them: an update URL that arrives before the updater is remembered for
 * startUpdater, and it also makes the background check unnecessary.
 */
#include "Quillen/core/update_controller.h"

namespace quillen::app {

// Cutting the path off first keeps an @ or a colon behind it from counting: "other/@update" is
// reduced to "other" and refused, while "update:80/now" becomes "update:80" and then "update".
bool isUpdateURL(std::string_view url) {
  constexpr std::string_view prefix = "quillen://";
  if (!url.starts_with(prefix)) return false;
  std::string_view authority = url.substr(prefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  authority = authority.substr(0, authority.find(':'));
  return authority == "update";
}

UpdateController::UpdateController(MainQueue& queue, Logger& logger, std::function<UpdaterLoad()> load)
    : queue_(queue), logger_(logger), load_(std::move(load)) {}

UpdateController::~UpdateController() {
  *alive_ = false;
  queue_.cancel(backgroundCheck_);
}

void UpdateController::startUpdater() {
  UpdaterLoad load = load_();
  if (!load.updater) {
    // An absent plug-in leaves problem empty and gives one log line; an unusable one gives two.
    if (!load.problem.empty()) logger_.log("Quillen: the update plug-in can't be used: " + load.problem);
    logger_.log(std::string("Quillen: built without ") + updaterMissingName + "; Check for Updates is off");
    return;
  }
  updater_ = std::move(load.updater);
  std::weak_ptr<bool> alive = alive_;
  backgroundCheck_ = queue_.after(backgroundCheckDelay, [this, alive] {
    if (alive.expired()) return;
    backgroundCheck_ = 0;
    if (!openedForUpdate_ && updater_ && updater_->canCheckForUpdates()) updater_->checkForUpdatesInBackground();
  });
  if (openedForUpdate_) updater_->checkForUpdates();
}

void UpdateController::openURLs(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    if (!isUpdateURL(url)) continue;
    // Set even when there is no updater yet, so that startUpdater can run the check later.
    openedForUpdate_ = true;
    if (updater_) updater_->checkForUpdates();
    return;
  }
}

void UpdateController::checkForUpdates() {
  if (updater_) updater_->checkForUpdates();
}

bool UpdateController::canCheckForUpdates() const { return updater_ && updater_->canCheckForUpdates(); }

}  // namespace quillen::app
