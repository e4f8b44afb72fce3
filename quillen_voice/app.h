// The voice service process, wired in one place. App builds and owns the settings,
// the voice downloader, the user defaults, the update check, the playback channels,
// the service and its "/say" handler; `run` starts them in order and ends in the
// accept loop.
//
//   quillen::prepareEngineEnvironment();  // first, before any thread reads the environment
//   EnvironmentLookup environment = [](const char* name) { return platform::environmentValue(name); };
//   App app(makeSettings(environment, platform::bundleInfo()), environment, makeEngineFactory());
//   app.run();  // never returns
//
// One App per process; tests make their own and serve requests through `service()`
// instead of calling `run`. Construction starts the engine thread and nothing else.
// The parts reach each other only through App's members, which are destroyed in
// the order that keeps every callback's target alive (see app.cpp).
#pragma once

#include <memory>

#include "common/defaults.h"
#include "quillen_voice/downloader.h"
#include "quillen_voice/player.h"
#include "quillen_voice/server.h"
#include "quillen_voice/service.h"
#include "quillen_voice/settings.h"
#include "quillen_voice/speech_engine.h"
#include "quillen_voice/update_check.h"

namespace quillen::voice {

class App {
 public:
  // `environment` gives the voice source and the playback test file
  // (QUILLEN_PLAYBACK_FILE); the folders are read from the process environment at
  // each use. Throws what the parts throw while they are made.
  App(Settings settings, const EnvironmentLookup& environment, EngineFactory makeEngine);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The service's start-up, from the main thread, once: ignores SIGPIPE, queues the
  // engine load, takes the systemd socket (and then logs to helper.log) or binds
  // 127.0.0.1 itself, starts the voice download when no current voice is installed,
  // starts the idle exit, and serves connections. Ends the process with status 1
  // when it can't listen or serve.
  [[noreturn]] void run();

  Service& service() { return service_; }

 private:
  const Settings settings_;
  common::UserDefaults defaults_;
  FeedUpdateCheck updates_;
  Service service_;
  ArchiveDownloader downloader_;
  Player player_;
  std::unique_ptr<ConnectionServer> server_;  // made by `run`
};

}  // namespace quillen::voice
