// Runs the staged hollin-extension as the browser does: bytes on standard input,
// replies read from standard output, log lines from standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "safari-extension/native_message.h"
#include "testing/temp_folder.h"

// Handed to posix_spawn below, so the host inherits the test's own environment.
extern char** environ;

namespace quillen::extension {
namespace {

namespace fs = std::filesystem;

struct HostRun {
  // The exit code, or 128 plus the signal number if a signal ended the program. It stays -1 when
  // the program could not be started, a value no real exit gives.
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps the length words byte for byte. A file that cannot be opened reads as an empty
// string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Gives each test its own temporary folder and runs the program there with files as its three
// standard streams. Replies may therefore be of any length without a reader thread, and a test may
// call run() more than once.
class HostProgram : public ::testing::Test {
 protected:
  // The input comes from a file, so the program sees its end exactly where the bytes stop.
  HostRun run(const std::string& input, std::vector<std::string> args = {}) {
    const fs::path in = folder_ / "in", out = folder_ / "out", err = folder_ / "err";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the host opens it.
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the child, so the test's own standard streams stay as they are.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC matters when a test runs the host repeatedly: a later run must not see the tail of
    // an earlier, longer output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = std::string(QUILLEN_STAGE_DIR) + "/libexec/quillen/hollin-extension";
    // The array holds pointers into `program` and `args`, so neither may change until the spawn
    // has returned. It starts with the program's own path and must end with a null pointer.
    std::vector<char*> argv{program.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    HostRun result;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno. Returning here also
    // keeps waitpid from running without a child.
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
      return result;
    }
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    // As in a shell, a crash by signal 11 gives 139, so it cannot be mistaken for the host's own 0
    // or 1.
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
  }

  // Must stay declared before `folder_`: members are initialised in declaration order, and
  // `folder_` takes its path from this one.
  quillen::testing::TempFolder temporary_{"hollin-extension-test"};
  fs::path folder_ = temporary_.path();
};

// Spelled out again rather than shared with echoMessage, so a change of the log wording there
// fails here.
const std::string kLogPrefix = "Received message from browser.runtime.sendNativeMessage: ";

TEST_F(HostProgram, AnswersEveryMessageInOrderAndEndsCleanlyAtTheEndOfInput) {
  // Browsers pass the caller's origin as an argument; it changes nothing.
  const HostRun run_ = run(frameMessage(R"({"a": 1})") + frameMessage("not json") + frameMessage("[true]"),
                           {"chrome-extension://abcdefghijklmnop/"});
  EXPECT_EQ(run_.status, 0);
  // Replies are compared with their length words. The space in the first message is gone because
  // the host parses and reprints the JSON rather than copying it.
  EXPECT_EQ(run_.out, frameMessage(R"({"echo":{"a":1}})") + frameMessage(R"({"echo":null})") +
                          frameMessage(R"({"echo":[true]})"));
  EXPECT_EQ(run_.err, kLogPrefix + R"(Optional({"a":1}) (profile: none))" + "\n" + kLogPrefix +
                          "nil (profile: none)\n" + kLogPrefix + "Optional([true]) (profile: none)\n");
}

// No bytes at all counts as an end between messages, hence status 0 with neither a reply nor a log
// line.
TEST_F(HostProgram, EmptyInputIsACleanEnd) {
  const HostRun run_ = run("");
  EXPECT_EQ(run_.status, 0);
  EXPECT_EQ(run_.out, "");
  EXPECT_EQ(run_.err, "");
}

TEST_F(HostProgram, InputEndingInsideAMessageFailsAfterAnsweringTheWholeOnes) {
  const std::string whole = frameMessage("1");
  // The first cut leaves 2 of the 4 length bytes. The second keeps the length word, which declares
  // 7, and only 3 bytes of the payload.
  const std::string cut[] = {frameMessage("{}").substr(0, 2), frameMessage("[1,2,3]").substr(0, 7)};
  for (const std::string& partial : cut) {
    SCOPED_TRACE(partial.size());
    const HostRun run_ = run(whole + partial);
    EXPECT_EQ(run_.status, 1);
    EXPECT_EQ(run_.out, frameMessage(R"({"echo":1})"));
    EXPECT_NE(run_.err.find("input ended inside a message"), std::string::npos) << run_.err;
  }
}

TEST_F(HostProgram, RefusesALengthOverTheLimitWithoutReadingFurther) {
  std::string tooLong(4, '\0');
  // 1024 * 1024 + 1 is the 1048577 expected in the log line.
  const std::uint32_t length = kMaxMessageBytes + 1;
  std::memcpy(tooLong.data(), &length, 4);
  // What follows the refused length word is never taken as a message.
  const HostRun run_ = run(tooLong + frameMessage("1"));
  EXPECT_EQ(run_.status, 1);
  EXPECT_EQ(run_.out, "");
  EXPECT_NE(run_.err.find("refused a message of 1048577 bytes; the limit is 1048576"), std::string::npos) << run_.err;
}

TEST_F(HostProgram, AcceptsAMessageAndAReplyOfExactlyTheLimit) {
  // The text is limit - 11 characters plus two quotes, so limit - 9 bytes. The reply wraps it in 8
  // bytes of {"echo": and a closing brace, which lands exactly on the limit.
  const std::string text = "\"" + std::string(kMaxMessageBytes - 11, 'x') + "\"";  // the reply adds 9 bytes
  std::string message = text;
  message.resize(kMaxMessageBytes, ' ');  // whitespace is not echoed
  const HostRun run_ = run(frameMessage(message));
  EXPECT_EQ(run_.status, 0);
  EXPECT_EQ(run_.out, frameMessage("{\"echo\":" + text + "}"));
}

TEST_F(HostProgram, ReplyThatWouldExceedTheLimitIsNotSent) {
  // Numbers come back in their canonical form, so a reply can outgrow its message:
  // each 1e9 is echoed as 1000000000.0.
  std::string numbers = "[1e9";
  while (numbers.size() + 4 < kMaxMessageBytes / 2) numbers += ",1e9";
  // The loop stops at 524284 bytes, which hold 131071 numbers. Echoed at 12 characters and a comma
  // or bracket each, they need about 1.7 million bytes, while the message itself is well within
  // the limit.
  numbers += "]";
  // The short second message would get a reply if the host carried on, so empty output shows that
  // it stopped.
  const HostRun run_ = run(frameMessage(numbers) + frameMessage("2"));
  EXPECT_EQ(run_.status, 1);
  EXPECT_EQ(run_.out, "");
  EXPECT_NE(run_.err.find("is larger than the limit of 1048576"), std::string::npos) << run_.err.substr(0, 200);
}

TEST_F(HostProgram, HelpSaysWhatItIs) {
  const HostRun run_ = run("", {"--help"});
  EXPECT_EQ(run_.status, 0);
  EXPECT_NE(run_.out.find("Usage: hollin-extension"), std::string::npos);
}

// The browser starts whatever the manifest names, so it must name this very program;
// Chromium browsers allow extensions by origin, Firefox by extension id.
TEST(NativeMessagingManifest, EachBrowsersManifestNamesTheStagedProgram) {
  const fs::path folder = fs::path(QUILLEN_STAGE_DIR) / "share/quillen/native-messaging";
  const struct {
    const char* browser;
    const char* allowedKey;
    nlohmann::json allowed;
  } cases[] = {
      {"chromium", "allowed_origins", nlohmann::json::array({"chrome-extension://pcjemanbdlkohgfipcjemanbdlkohgfi/"})},
      {"firefox", "allowed_extensions", nlohmann::json::array({"quillen@varlo.dev"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    // A missing or malformed manifest makes parse throw, and a missing key makes at() throw;
    // either fails the test.
    const nlohmann::json manifest =
        nlohmann::json::parse(readFile(folder / c.browser / "dev.varlo.quillen.extension.json"));
    EXPECT_EQ(manifest.at("name"), "dev.varlo.quillen.extension");
    EXPECT_EQ(manifest.at("type"), "stdio");
    const std::string program = manifest.at("path");
    EXPECT_EQ(program, std::string(QUILLEN_STAGE_DIR) + "/libexec/quillen/hollin-extension");
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
    EXPECT_EQ(manifest.at(c.allowedKey), c.allowed);
    // Four keys are checked above, which leaves room for one more. A sixth, such as the other
    // browser's allow-list, fails here.
    EXPECT_EQ(manifest.size(), 5u);
  }
}

}  // namespace
}  // namespace quillen::extension
