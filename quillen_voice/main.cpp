// quillen-voice: the per-user voice service. Started by hand it listens on
// 127.0.0.1:$QUILLEN_PORT (47213); started by systemd it serves the socket named
// "Listeners" and logs to helper.log. Its only arguments are --help and --version.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/model/orvel_tts.h"
#include "quillen_voice/downloader.h"
#include "quillen_voice/engine_adapter.h"
#include "quillen_voice/folders.h"
#include "quillen_voice/log.h"
#include "quillen_voice/platform/audio_sink.h"
#include "common/defaults.h"
#include "quillen_voice/platform/listener.h"
#include "quillen_voice/platform/paths.h"
#include "quillen_voice/player.h"
#include "quillen_voice/say.h"
#include "quillen_voice/server.h"
#include "quillen_voice/service.h"
#include "quillen_voice/update_check.h"

namespace {

using namespace quillen::voice;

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

constexpr const char* usage =
    "usage: quillen-voice [--help | --version]\n"
    "The Quillen voice service: speaks text with the installed voice over HTTP on\n"
    "127.0.0.1. Under the systemd user socket dev.varlo.quillen.helper.socket it\n"
    "serves that socket and logs to helper.log; started by hand it listens on\n"
    "127.0.0.1:$QUILLEN_PORT and logs to standard error. It quits after ten idle\n"
    "minutes. See quillen-voice(1).\n"
    "\n"
    "Environment:\n"
    "  QUILLEN_PORT                port to listen on and to expect in Host (47213)\n"
    "  QUILLEN_VOICE               voice folder to use instead of the installed one\n"
    "  QUILLEN_VOICE_ROOT          folder the voice is downloaded and installed under\n"
    "  QUILLEN_VOICE_URL, QUILLEN_VOICE_ARCHIVE, QUILLEN_VOICE_SHA256\n"
    "                              where the voice archive comes from, and its SHA-256\n"
    "  QUILLEN_USER_PRONUNCIATIONS the user pronunciation list file\n"
    "  QUILLEN_FEED                update feed URL\n"
    "  QUILLEN_LOGS                folder of helper.log under systemd\n"
    "  QUILLEN_PLAYBACK_FILE       record playback into this WAV file instead of playing\n"
    "  QUILLEN_THREADS             engine threads (default: one per processor)\n"
    "\n"
    "Files:\n"
    "  $XDG_DATA_HOME/Quillen/Voice/voice/            the installed voice\n"
    "  $XDG_DATA_HOME/Quillen/user-pronunciations.json the user pronunciation list\n"
    "  $XDG_CONFIG_HOME/Quillen/defaults.json          update-check state\n"
    "  $XDG_STATE_HOME/Quillen/helper.log              the log under systemd\n"
    "  <prefix>/share/quillen/Info.json                version and voice source\n";

// Answers --help and --version, refuses anything else; returns only when there are
// no arguments, before anything starts.
void handleArguments(int argc, char** argv) {
  if (argc < 2) return;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(usage, stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillen-voice %s\n", QUILLEN_VERSION);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  std::fprintf(stderr, "quillen-voice: unknown argument %s\nusage: quillen-voice [--help | --version]\n", argv[1]);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  handleArguments(argc, argv);
  quillen::prepareEngineEnvironment();  // before any thread reads the environment
  Settings settings = makeSettings([](const char* name) { return platform::environmentValue(name); },
                                   platform::bundleInfo());
  // An installed voice is loaded at once; the service exists before any attempt runs.
  static Service* installedInto = nullptr;
  static ArchiveDownloader downloader([&settings] {
    ArchiveDownloader::Options options;
    options.source = VoiceSource::current([](const char* name) { return platform::environmentValue(name); }, settings.bundle);
    options.installed = [] { installedInto->load(); };
    return options;
  }());
  static quillen::common::UserDefaults defaults(quillen::common::defaultsFile());
  static FeedUpdateCheck updates([&settings] {
    FeedUpdateCheck::Options options;
    options.feedURL = settings.feedURL;
    options.ownBuild = settings.ownBuild;
    options.ownVersion = settings.ownVersion;
    options.defaults = &defaults;
    return options;
  }());
  // The player speaks through the service, which consults the player: the service
  // is set before any thread can use it (the player starts none until a say).
  static Service* speech = nullptr;
  Player::Options playback;
  playback.testFile = platform::environmentValue("QUILLEN_PLAYBACK_FILE");
  if (playback.testFile && playback.testFile->empty()) playback.testFile.reset();
  playback.makeSink = platform::makeSoundServerSink;
  static Player player(
      [](const std::string& text, const std::string& voice, double rate, const std::optional<std::string>& language) {
        return speech->speak(text, voice, rate, language)->wav;
      },
      std::move(playback));
  static Service service(settings, Collaborators{&downloader, &player, &updates, {}}, makeEngineFactory());
  speech = &service;
  installedInto = &service;
  service.collaborators().say = makeSayHandler(service, player);
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // The socket is looked up first so that, under systemd, even a load failure
  // logged by the engine thread lands in helper.log.
  auto activated = platform::activatedListener();
  if (activated) redirectOutputToLog();
  service.load();

  const std::string address = "http://127.0.0.1:" + std::to_string(settings.port);
  int listener = -1;
  if (activated) {
    listener = *activated;
    log("started by systemd on " + address);
  } else {
    try {
      listener = platform::listenLocal(settings.port);
    } catch (const platform::ListenError& error) {
      log("can't listen on 127.0.0.1:" + std::to_string(settings.port) + ": " + error.what());
      endProcess(1);
    }
    log("Quillen voice on " + address);
  }

  if (!voiceFolder() || !downloader.installedIsCurrent()) downloader.startIfNeeded(false);
  try {
    static ConnectionServer server(listener, [](const Request& request) { return service.respond(request); });
    startIdleExit(service, server);
    server.run();
  } catch (const std::system_error& error) {
    log(std::string("can't serve connections: ") + error.what());
  }
  endProcess(1);
}
