// quillen-voice as a program: --help and --version answer and exit, and any other
// argument is refused, all before the service starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

using testing::TempFolder;

struct ProgramRun {
  int status = -1;  // -1: still running after the wait
  std::string out, err;
};

// Runs the staged service with `args` in an empty environment but a private home.
ProgramRun runService(const std::vector<std::string>& args) {
  // The folder lasts until the function returns, so the output files must be read into the result
  // before that.
  TempFolder folder;
  const std::string program = std::string(QUILLEN_STAGE_DIR) + "/libexec/quillen/quillen-voice";
  const std::string out = (folder.path() / "out").string(), err = (folder.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files, not pipes: a full pipe would block the program while the loop below only
  // waits for it to exit.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The list holds pointers into `program` and `args`, which both outlive the spawn, and needs the
  // null pointer at its end.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : args) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::string home = "HOME=" + (folder.path() / "home").string();
  // A port nothing may take: were the service to start, it would fail to listen.
  char* envp[] = {home.data(), const_cast<char*>("QUILLEN_PORT=99999"), nullptr};
  pid_t child = 0;
  ProgramRun run;
  // A program that can't be started leaves the status at -1, the same as one that never finishes.
  if (::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  // With WNOHANG the call returns 0 while the program runs, so the loop looks every 10 ms and
  // gives up after 30 s.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exit with 2 gives 2; a death by signal 11 gives 139, as a shell would report it.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = testing::readFile(out);
  run.err = testing::readFile(err);
  return run;
}

TEST(Arguments, HelpNamesTheSettingsAndFilesAndStartsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    ProgramRun run = runService({flag});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(run.out.rfind("usage: quillen-voice [--help | --version]\n", 0), 0u) << run.out;
    // The trace and the message give the flag and the name that the help text lacks.
    for (const char* name :
         {"QUILLEN_PORT", "QUILLEN_VOICE", "QUILLEN_VOICE_ROOT", "QUILLEN_VOICE_URL", "QUILLEN_VOICE_ARCHIVE",
          "QUILLEN_VOICE_SHA256", "QUILLEN_USER_PRONUNCIATIONS", "QUILLEN_FEED", "QUILLEN_LOGS",
          "QUILLEN_PLAYBACK_FILE", "helper.log", "user-pronunciations.json", "defaults.json", "Info.json"}) {
      EXPECT_NE(run.out.find(name), std::string::npos) << name;
    }
  }
}

TEST(Arguments, VersionPrintsTheVersion) {
  ProgramRun run = runService({"--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The whole output is compared, so anything printed besides this one line fails.
  EXPECT_EQ(run.out, std::string("quillen-voice ") + QUILLEN_VERSION + "\n");
  EXPECT_EQ(run.err, "");
}

TEST(Arguments, AnyOtherArgumentIsRefusedWithStatusTwo) {
  // A lone dash and an empty string count as arguments too. For the empty one the message ends in
  // a space before the line break.
  for (const char* argument : {"--port=1", "serve", "-", ""}) {
    SCOPED_TRACE(argument);
    ProgramRun run = runService({argument});
    EXPECT_EQ(run.status, 2);
    // The usage text goes to standard error here, but to standard output when help is asked for.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("quillen-voice: unknown argument ") + argument +
                           "\nusage: quillen-voice [--help | --version]\n");
  }
}

}  // namespace
}  // namespace quillen::voice
