/*
 * Runs runNativeHost inside the test process, with three pipes in place of standard input, output
 * and error. One test feeds it a byte at a time while threads collect replies and log lines; the
 * other takes away the reader of the replies. Each drain thread ends only when its pipe's write
 * end is closed, so a test must close that end after the host returns and before it joins the
 * thread.
 */
#include "safari-extension/native_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "safari-extension/native_message.h"

namespace quillen::extension {
namespace {

// Blocks until the last write end of the pipe is closed or a read fails, then returns what came
// before.
std::string drain(int fd) {
  std::string bytes;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  return bytes;
}

// A browser may hand a message over in any number of writes; each arrives as its own read here.
TEST(NativeHost, MessagesSplitAcrossManyReadsAreAnsweredWhole) {
  int input[2], output[2], log[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(log, O_CLOEXEC), 0);
  const std::string bytes = frameMessage(R"({"text":"one"})") + frameMessage("[2]");
  std::thread browser([&] {
    for (char byte : bytes) {
      ASSERT_EQ(::write(input[1], &byte, 1), 1);
      std::this_thread::yield();
    }
    ::close(input[1]);
  });
  std::string replies, logged;
  // Both outputs are read while the host runs, since a full pipe would block its writes and the
  // test with them.
  std::thread outputReader([&] { replies = drain(output[0]); });
  std::thread logReader([&] { logged = drain(log[0]); });
  // Returns once the browser thread has written everything and closed its end of the input pipe.
  const int status = runNativeHost(input[0], output[1], log[1]);
  ::close(output[1]);
  ::close(log[1]);
  browser.join();
  outputReader.join();
  logReader.join();
  ::close(input[0]);
  ::close(output[0]);
  ::close(log[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(replies, frameMessage(R"({"echo":{"text":"one"}})") + frameMessage(R"({"echo":[2]})"));
  EXPECT_EQ(logged,
            "Received message from browser.runtime.sendNativeMessage: Optional({\"text\":\"one\"}) (profile: none)\n"
            "Received message from browser.runtime.sendNativeMessage: Optional([2]) (profile: none)\n");
}

TEST(NativeHost, ABrowserThatStopsReadingEndsTheHostWithALogLine) {
  // With the default action, writing to a pipe without a reader would kill the test process;
  // ignored, the write fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);  // as hollin-extension's main does
  int input[2], output[2], log[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(log, O_CLOEXEC), 0);
  ::close(output[0]);  // nobody reads the replies
  const std::string bytes = frameMessage("1");
  // These 5 bytes fit in the pipe's buffer, so writing them before the host runs does not block.
  ASSERT_EQ(::write(input[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(input[1]);
  std::string logged;
  std::thread logReader([&] { logged = drain(log[0]); });
  const int status = runNativeHost(input[0], output[1], log[1]);
  ::close(log[1]);
  logReader.join();
  ::close(input[0]);
  ::close(output[1]);
  ::close(log[0]);
  EXPECT_EQ(status, 1);
  EXPECT_NE(logged.find("cannot write the reply"), std::string::npos) << logged;
}

}  // namespace
}  // namespace quillen::extension
