#include "quillen_voice/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "quillen_voice/folders.h"
#include "quillen_voice/log.h"
#include "quillen_voice/platform/audio_sink.h"
#include "quillen_voice/platform/listener.h"
#include "quillen_voice/platform/paths.h"
#include "quillen_voice/say.h"

namespace quillen::voice {

namespace {

FeedUpdateCheck::Options updateCheckOptions(const Settings& settings, common::UserDefaults& defaults) {
  FeedUpdateCheck::Options options;
  options.feedURL = settings.feedURL;
  options.ownBuild = settings.ownBuild;
  options.ownVersion = settings.ownVersion;
  options.defaults = &defaults;
  return options;
}

Player::Options playbackOptions(const EnvironmentLookup& environment) {
  Player::Options options;
  options.testFile = environment("QUILLEN_PLAYBACK_FILE");
  if (options.testFile && options.testFile->empty()) options.testFile.reset();
  options.makeSink = platform::makeSoundServerSink;
  return options;
}

// Under socket activation the journal is not the user's only view: keep helper.log.
void redirectOutputToLog() {
  auto folder = platform::logFolder();
  if (!folder) return;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  int fd = ::open((*folder / "helper.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
}

}  // namespace

// The service is made before the downloader and the player, which call it from
// their own threads, so they are destroyed first and it outlives every such call.
// It only keeps their addresses until they exist; neither starts a thread before
// the service is complete (the downloader on `startIfNeeded`, the player on a say).
App::App(Settings settings, const EnvironmentLookup& environment, EngineFactory makeEngine)
    : settings_(std::move(settings)),
      defaults_(common::defaultsFile()),
      updates_(updateCheckOptions(settings_, defaults_)),
      service_(settings_, Collaborators{&downloader_, &player_, &updates_, makeSayHandler(service_, player_)},
               std::move(makeEngine)),
      downloader_([&] {
        ArchiveDownloader::Options options;
        options.source = VoiceSource::current(environment, settings_.bundle);
        options.installed = [this] { service_.load(); };
        return options;
      }()),
      player_(
          [this](const std::string& text, const std::string& voice, double rate,
                 const std::optional<std::string>& language) {
            return service_.speak(text, voice, rate, language)->wav;
          },
          playbackOptions(environment)) {}

void App::run() {
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // The socket is looked up first so that, under systemd, even a load failure
  // logged by the engine thread lands in helper.log.
  auto activated = platform::activatedListener();
  if (activated) redirectOutputToLog();
  service_.load();

  const std::string address = "http://127.0.0.1:" + std::to_string(settings_.port);
  int listener = -1;
  if (activated) {
    listener = *activated;
    log("started by systemd on " + address);
  } else {
    try {
      listener = platform::listenLocal(settings_.port);
    } catch (const platform::ListenError& error) {
      log("can't listen on 127.0.0.1:" + std::to_string(settings_.port) + ": " + error.what());
      endProcess(1);
    }
    log("Quillen voice on " + address);
  }

  // A kill after an install's swap leaves its archive and the old voice behind.
  if (!voiceFolder() || !downloader_.installedIsCurrent())
    downloader_.startIfNeeded(false);
  else
    downloader_.removeLeftovers();
  try {
    server_ = std::make_unique<ConnectionServer>(listener,
                                                 [this](const Request& request) { return service_.respond(request); });
    startIdleExit(service_, *server_);
    server_->run();
  } catch (const std::system_error& error) {
    log(std::string("can't serve connections: ") + error.what());
  }
  // The server stays: the idle-exit thread still reads it.
  endProcess(1);
}

}  // namespace quillen::voice
