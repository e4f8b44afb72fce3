// The page's side of the Safari extension: "safari" with its state, and the watch that
// follows the state for a while after "open-preferences" opened the settings.
//
//   SafariExtensionWatch safari(controller, queue, safariServices, logger);
//   safari.plugInto(controller.features);
//
// The watch ticks every `tick`, from one tick after the request until `watchLength` has
// passed (wall clock), an answer says enabled, or this object is gone. A new request
// replaces a running watch. Threads: main thread only; the services' answers may come
// on any thread and are handed to the main queue. Every collaborator outlives this
// object. Nothing throws except std::bad_alloc.
#pragma once

#include <chrono>
#include <memory>

#include "Quillen/core/logger.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/safari.h"
#include "Quillen/core/view_controller.h"

namespace quillen::app {

class SafariExtensionWatch {
 public:
  static constexpr std::chrono::seconds tick{2};
  static constexpr std::chrono::seconds watchLength{600};

  SafariExtensionWatch(ViewController& controller, MainQueue& queue, SafariServices& safari, Logger& logger);
  ~SafariExtensionWatch();
  SafariExtensionWatch(const SafariExtensionWatch&) = delete;
  SafariExtensionWatch& operator=(const SafariExtensionWatch&) = delete;

  // Fills the page features "refreshExtensionState" and "openSafariSettings".
  void plugInto(PageFeatures& features);

  // Queries the state; its answer sends "safari" (true, false or null) and an enabled
  // answer ends the watch.
  void refreshExtensionState();
  // Opens the extension's settings and (re)starts the watch.
  void openSafariSettings();

 private:
  void stopWatch();

  ViewController& controller_;
  MainQueue& queue_;
  SafariServices& safari_;
  Logger& logger_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by answers and ticks
};

}  // namespace quillen::app
