// `Quillen --setup` as a program: registration in a private home, then the wait for
// a fake service on 127.0.0.1:47213 inside a private network namespace.
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>

#include <filesystem>

#include "testing/fake_http_server.h"
#include "testing/private_network.h"
#include "testing/temp_folder.h"

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's whole stderr when the service gives no 200. The ten-tries test compares the log
// with this text plus one newline, so a changed word here or in the program, or a second line on
// stderr, fails that test.
const char* waitLine = "Quillen: the voice helper didn't answer; it starts when the extension first asks for it";

// `status` is the exit code, or -1 when the program couldn't be spawned or was ended by a signal.
// No test expects -1, so both cases fail the status check. After a failed spawn `log` is empty
// too.
struct SetupRun {
  int status = -1;
  std::string log;
};

// Runs the staged program with `argument` in `home`, without a display or a user manager.
SetupRun runProgram(const fs::path& home, const fs::path& config, std::string argument) {
  const fs::path program = fs::path(QUILLEN_STAGE_DIR) / "bin/Quillen";
  const fs::path log = home / "stderr.log";
  // This list is the child's entire environment; nothing is inherited from the test process. A
  // DISPLAY set on the developer's machine therefore doesn't reach the program, and the "--setupx"
  // test relies on that.
  std::vector<std::string> environment = {
      "HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(), "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_STATE_HOME=" + (home / "state").string(), "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
  // posix_spawn wants null-terminated arrays of char*. These pointers lead into the strings of
  // `environment`, which must stay alive and unchanged until the spawn returns.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string programText = program.string();
  char* argv[] = {programText.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log is opened in the child, in place of its stderr. `home` must already exist, since
  // O_CREAT makes the file but not its folder.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = 0;
  int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  SetupRun run;
  // Without a child there is nothing to wait for and no log to read.
  if (spawned != 0) return run;
  int status = 0;
  ::waitpid(child, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit. A crash becomes -1 and can't pass for exit
  // code 0 or 1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.log = testing::readFile(log);
  return run;
}

SetupRun runSetup(const fs::path& home, const fs::path& config) { return runProgram(home, config, "--setup"); }

class SetupProgramTest : public ::testing::Test {
 protected:
  // An empty answer means the private network was entered. The tests all bind the same fixed port,
  // so outside a private network they could collide with a service already on the machine; they
  // are skipped there.
  void SetUp() override {
    if (std::string why = testing::enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  }
  testing::TempFolder home;
};

TEST_F(SetupProgramTest, AServiceThatAnswersAtOnceEndsTheSetupAfterOneRequest) {
  testing::FakeHttpServer service({200}, 47213);
  SetupRun run = runSetup(home.path(), home.path() / "config");
  EXPECT_EQ(run.status, 0) << run.log;
  // ASSERT rather than EXPECT, because the next lines index the first request.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].line, "GET /health HTTP/1.1");
  EXPECT_NE(service.requests()[0].head.find("X-Quillen: 1\r\n"), std::string::npos);
  EXPECT_EQ(run.log.find(waitLine), std::string::npos) << run.log;
  const fs::path units = home.path() / "config/systemd/user";
  EXPECT_TRUE(fs::is_regular_file(units / "dev.varlo.quillen.helper.service"));
  EXPECT_TRUE(fs::is_symlink(units / "sockets.target.wants/dev.varlo.quillen.helper.socket"));
  EXPECT_NE(testing::readFile(home.path() / "config/Quillen/defaults.json").find("registeredVoiceHelper"),
            std::string::npos);
}

TEST_F(SetupProgramTest, OnlyStatus200EndsTheWaitAndEachFailureIsFollowedByAPause) {
  testing::FakeHttpServer service({503, 404, 200}, 47213);
  SetupRun run = runSetup(home.path(), home.path() / "config");
  EXPECT_EQ(run.status, 0) << run.log;
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Three requests give two gaps, one after the 503 and one after the 404. The check is a lower
  // bound, so a slow machine can't fail it.
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].at - requests[i - 1].at, 1900ms);
}

TEST_F(SetupProgramTest, AServiceThatNeverAnswersWellGetsTenTriesAndOneLineThenExitZero) {
  testing::FakeHttpServer service({503}, 47213);
  SetupRun run = runSetup(home.path(), home.path() / "config");
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(service.requests().size(), 10u);
  EXPECT_EQ(run.log, std::string(waitLine) + "\n");
}

TEST_F(SetupProgramTest, AFailedRegistrationExitsOneWithoutAsking) {
  testing::FakeHttpServer service({200}, 47213);
  // With a plain file at this path no folder can be made beneath it, so registration fails. That
  // holds for root as well, which removed write permission would not.
  testing::writeFile(home.path() / "config", "a file where the config folder should be");
  SetupRun run = runSetup(home.path(), home.path() / "config");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(service.requests().empty());
  // rfind from position 0 can match only at the very start, so this is a prefix test. Together
  // with the newline count below it pins the log to one line.
  EXPECT_EQ(run.log.rfind("Quillen: voice helper not registered: ", 0), 0u) << run.log;
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1) << run.log;
}

TEST_F(SetupProgramTest, AnArgumentThatOnlyBeginsWithSetupOpensTheWindowInstead) {
  testing::FakeHttpServer service({200}, 47213);
  // Shows that the argument is compared whole: "--setupx" contains "--setup" but registers
  // nothing, as the missing systemd folder confirms.
  SetupRun run = runProgram(home.path(), home.path() / "config", "--setupx");
  EXPECT_EQ(run.status, 1);  // no display here, so the window can't open
  EXPECT_NE(run.log.find("Quillen: can't open a window"), std::string::npos) << run.log;
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(home.path() / "config/systemd"));
}

}  // namespace
}  // namespace quillen::app
