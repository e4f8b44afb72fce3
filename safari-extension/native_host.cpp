/*
 * Answers framed messages from one descriptor on another until the input ends. Bytes collect in
 * one buffer; readFrame looks for a message at its front, echoMessage builds the reply, and more
 * is read only when no complete message is waiting. The result is the exit status: 0 for input
 * that ends between messages, 1 for a failure.
 */
#include "safari-extension/native_host.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <unistd.h>

#include "safari-extension/native_message.h"

namespace quillen::extension {
namespace {

// A write may take only part of the bytes, so the rest is retried. On false, errno still holds the
// reason for the caller.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void logLine(int logFd, std::string line) {
  line.push_back('\n');
  (void)writeAll(logFd, line);  // nowhere left to report a failing log
}

int fail(int logFd, const std::string& why) {
  logLine(logFd, "hollin-extension: " + why);
  return 1;
}

}  // namespace

int runNativeHost(int inputFd, int outputFd, int logFd) {
  try {
    std::string pending;  // bytes read but not yet answered; at most one message plus a read
    char chunk[64 * 1024];
    for (;;) {
      const Frame frame = readFrame(pending);
      if (frame.status == FrameStatus::tooLong) {
        return fail(logFd, "refused a message of " + std::to_string(frame.declaredLength) + " bytes; the limit is " +
                               std::to_string(kMaxMessageBytes));
      }
      if (frame.status == FrameStatus::complete) {
        const Echo echo = echoMessage(frame.payload);
        pending.erase(0, frame.consumed);
        // Logged before the reply is sent, so a message whose reply fails still leaves its line.
        logLine(logFd, echo.logLine);
        if (echo.reply.size() > kMaxMessageBytes) {
          return fail(logFd, "the reply of " + std::to_string(echo.reply.size()) +
                                 " bytes is larger than the limit of " + std::to_string(kMaxMessageBytes));
        }
        if (!writeAll(outputFd, frameMessage(echo.reply))) {
          return fail(logFd, std::string("cannot write the reply: ") + std::strerror(errno));
        }
        // One read can bring several messages, so the buffer is tried again before a read that
        // might block.
        continue;
      }
      const ssize_t got = ::read(inputFd, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(logFd, std::string("cannot read messages: ") + std::strerror(errno));
      }
      if (got == 0) {
        // Leftover bytes mean the sender stopped partway, even inside the length prefix.
        if (pending.empty()) return 0;
        return fail(logFd,
                    "input ended inside a message (" + std::to_string(pending.size()) + " bytes of it received)");
      }
      pending.append(chunk, static_cast<std::size_t>(got));
    }
  } catch (const std::exception& error) {
    return fail(logFd, error.what());
  }
}

}  // namespace quillen::extension
