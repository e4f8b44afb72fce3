// quillen-voice: the per-user voice service. Started by hand it listens on
// 127.0.0.1:$QUILLEN_PORT (47213); started by systemd it serves the socket named
// "Listeners" and logs to helper.log. Its only arguments are --help and --version.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/model/orvel_tts.h"
#include "quillen_voice/app.h"
#include "quillen_voice/engine_adapter.h"
#include "quillen_voice/platform/paths.h"
#include "quillen_voice/settings.h"

namespace {

using namespace quillen::voice;

// One literal, printed whole by --help. The port 47213 and the ten idle minutes are plain text
// here, so changing either value elsewhere means changing it here too.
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
  // Only the first argument is looked at: "--version extra" still prints the version.
  if (argc < 2) return;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(usage, stdout);
    // Standard output is buffered, so a full disk or a closed pipe may show up only at the flush;
    // a script then sees status 1 instead of an empty success.
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillen-voice %s\n", QUILLEN_VERSION);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  // The complaint goes to standard error and the status is 2, which tells a wrong call apart from
  // the failed output above.
  std::fprintf(stderr, "quillen-voice: unknown argument %s\nusage: quillen-voice [--help | --version]\n", argv[1]);
  std::exit(2);
}

}  // namespace

// Arguments come first because handleArguments may exit the process, and --help must not build an
// App or touch the engine. When run returns, the process ends with status 0.
int main(int argc, char** argv) {
  handleArguments(argc, argv);
  quillen::prepareEngineEnvironment();  // before any thread reads the environment
  // The environment is passed on as a function, so the settings and the App look variables up by
  // name through the same path and neither calls the platform layer directly for it.
  EnvironmentLookup environment = [](const char* name) { return platform::environmentValue(name); };
  App app(makeSettings(environment, platform::bundleInfo()), environment, makeEngineFactory());
  app.run();
}
