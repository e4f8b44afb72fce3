// hollin-extension: the native-messaging host a browser extension starts. The
// browser passes its own arguments (the caller's origin, a window handle); they are
// not needed to echo a message and are ignored.
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "safari-extension/native_host.h"
#include "safari-extension/native_message.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: hollin-extension\n"
        "Native-messaging host started by the browser for the Quillen extension.\n"
        "Reads messages from standard input (a 4-byte length in native byte order, then\n"
        "that many bytes of UTF-8 JSON, at most %u bytes) and answers each on standard\n"
        "output with {\"echo\": message}. Logs one line per message to standard error.\n",
        static_cast<unsigned>(quillen::extension::kMaxMessageBytes));
    return 0;
  }
  // A browser that closes the pipe should end us with a log line, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  return quillen::extension::runNativeHost(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}
