/*
 * Queries the extension's state and sends it to the page, repeating the query for a while once the
 * settings were requested. Answers hop to the main queue before they touch the controller. The
 * timer's id lives in the controller, so starting and stopping a watch both work on that one
 * field.
 */
#include "Quillen/core/safari_watch.h"

#include "Quillen/core/watch.h"

namespace quillen::app {

SafariExtensionWatch::SafariExtensionWatch(ViewController& controller, MainQueue& queue, SafariServices& safari,
                                           Logger& logger)
    : controller_(controller), queue_(queue), safari_(safari), logger_(logger) {}

SafariExtensionWatch::~SafariExtensionWatch() {
  *alive_ = false;
  stopWatch();
}

void SafariExtensionWatch::plugInto(PageFeatures& features) {
  features.refreshExtensionState = [this] { refreshExtensionState(); };
  features.openSafariSettings = [this] { openSafariSettings(); };
}

void SafariExtensionWatch::stopWatch() {
  queue_.cancel(controller_.safariTimer);
  controller_.safariTimer = 0;
}

void SafariExtensionWatch::refreshExtensionState() {
  std::weak_ptr<bool> alive = alive_;
  safari_.extensionState(safariExtensionIdentifier, [this, alive](SafariExtensionState state) {
    // An error overrides whatever state came with it, so the page gets null and a running watch
    // goes on.
    const std::optional<bool> enabled = state.error.empty() ? state.enabled : std::nullopt;
    queue_.post([this, alive, enabled] {
      // Checked inside the posted task, because this object may be destroyed while the task waits
      // in the queue.
      if (alive.expired()) return;
      if (enabled == true) stopWatch();
      controller_.call("safari", enabled ? nlohmann::json(*enabled) : nlohmann::json(nullptr));
    });
  });
}

void SafariExtensionWatch::openSafariSettings() {
  // The callback holds the logger rather than `this`, so it doesn't depend on this object's
  // lifetime.
  Logger& logger = logger_;
  safari_.showSettings(safariExtensionIdentifier, [&logger](std::optional<std::string> error) {
    if (error) logger.log("Quillen: couldn't open Safari settings: " + *error);
  });
  startWatch(queue_, controller_.safariTimer, tick, watchLength, alive_, [this] { refreshExtensionState(); });
}

}  // namespace quillen::app
