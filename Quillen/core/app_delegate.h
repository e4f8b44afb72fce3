// The app's launch: the headless set-up ("--setup") and the windowed launch.
//
//   AppServices services{queue, http, manager, defaults, bundle, logger};
//   if (isSetupRun(arguments)) return runHeadlessSetup(services, [&](const bool& done) { queue.runUntil(done); });
//   AppDelegate delegate(services, installer);
//   delegate.applicationDidFinishLaunching();
//
// Threads: main thread only. Every service outlives the delegate. Nothing throws
// except std::bad_alloc.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Quillen/core/bundle.h"
#include "Quillen/core/http_client.h"
#include "Quillen/core/logger.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/service_manager.h"
#include "Quillen/core/voice_installer.h"
#include "common/defaults.h"

namespace quillen::app {

// The app's collaborators, made once by main() and shared by every part.
struct AppServices {
  MainQueue& queue;
  HttpClient& http;
  ServiceManager& serviceManager;
  common::UserDefaults& defaults;
  const Bundle& bundle;
  Logger& logger;
};

// Whether an argument is exactly "--setup".
bool isSetupRun(const std::vector<std::string>& arguments);

// The arguments the toolkit may parse: the program name, and GTK's own options are
// dropped too, so an unknown option (such as "--setupx") opens the window instead of
// ending the program.
std::vector<std::string> toolkitArguments(const std::vector<std::string>& arguments);

// The headless wait: GET "/health" on 127.0.0.1:47213 with a 5 s limit, up to 10
// tries with 2 s pauses after each failure (also after the tenth); only status 200
// ends it. Then `done` runs on the main queue. After the last try it logs
// "Quillen: the voice helper didn't answer; it starts when the extension first asks for it".
void startVoiceHelper(AppServices& services, std::function<void()> done);

// Headless set-up: registers the agent, and on success waits for the service. The
// answer is the exit status: 1 when registering failed, else 0. `runUntilFinished`
// runs the main queue until its flag turns true (tests pass a fake queue's driver).
int runHeadlessSetup(AppServices& services, const std::function<void(const bool& finished)>& runUntilFinished);

// The windowed application's delegate.
class AppDelegate {
 public:
  AppDelegate(AppServices& services, VoiceInstaller& installer);

  // In this order: a task on the main queue that registers the agent (its answer
  // ignored) and then starts the set-up watcher; then the update controller at once.
  void applicationDidFinishLaunching();

  // Always true: closing the window quits.
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  // Starts the update controller (UpdateController::startUpdater in the app).
  std::function<void()> startUpdater;

 private:
  AppServices& services_;
  VoiceInstaller& installer_;
};

}  // namespace quillen::app
