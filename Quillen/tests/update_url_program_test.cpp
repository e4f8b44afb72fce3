// The whole app with an update plug-in in its bundle, under xvfb-run: a plain start
// runs the background check after a second; a start by "quillen://update" runs the
// user's check at once and no background check.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillen::testing::readFile;
using quillen::testing::writeFile;

class UpdateURLProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bundle of its own: the staged program (hard-linked, so it finds this prefix)
    // with the staged resources and helpers, and the test plug-in as its updater.
    const fs::path stage = QUILLEN_STAGE_DIR;
    fs::create_directories(prefix_ / "bin");
    std::error_code error;
    fs::create_hard_link(stage / "bin" / "Quillen", prefix_ / "bin" / "Quillen", error);
    if (error) fs::copy_file(stage / "bin" / "Quillen", prefix_ / "bin" / "Quillen");
    // The resources are the staged ones, but the store lives nowhere: no test goes
    // out to the network.
    fs::create_directories(prefix_ / "share" / "quillen");
    for (const auto& entry : fs::directory_iterator(stage / "share" / "quillen")) {
      if (entry.path().filename() != "Info.json") {
        fs::create_symlink(entry.path(), prefix_ / "share" / "quillen" / entry.path().filename());
      }
    }
    writeFile(prefix_ / "share" / "quillen" / "Info.json",
              R"({"CFBundleShortVersionString": "0.0.1", "QuillenStoreHost": "127.0.0.1:1"})");
    fs::create_directory_symlink(stage / "libexec", prefix_ / "libexec");
    fs::create_directories(prefix_ / "lib" / "quillen");
    fs::copy_file(fs::path(QUILLEN_TEST_UPDATER_DIR) / "quillen-test-updater.so",
                  prefix_ / "lib" / "quillen" / "quillen-updater.so");
    // No user manager is touched: systemctl is a stand-in that knows no units.
    writeFile(home_ / "bin" / "systemctl", "#!/bin/sh\nexit 1\n");
    fs::permissions(home_ / "bin" / "systemctl", fs::perms::owner_all);
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(-child_, SIGTERM);
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }

  void start(const std::vector<std::string>& arguments) {
    std::vector<std::string> environment = {"HOME=" + home_.string(),
                                            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                            "XDG_DATA_HOME=" + (home_ / "data").string(),
                                            "XDG_STATE_HOME=" + (home_ / "state").string(),
                                            "GSETTINGS_BACKEND=memory",
                                            "PATH=" + (home_ / "bin").string() + ":/usr/bin:/bin",
                                            "QUILLEN_TEST_UPDATER_LOG=" + log_.string()};
    std::vector<std::string> command = {"/usr/bin/xvfb-run", "-a", (prefix_ / "bin" / "Quillen").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // one group, ended together
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const fs::path errors = home_ / "stderr.log";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&child_, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }

  // Waits until the plug-in's log holds `lines` lines; answers the log.
  std::string logOnce(std::size_t lines) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
      text = readFile(log_);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(50ms);
    }
    return text;
  }

  quillen::testing::TempFolder folder_;
  fs::path prefix_ = folder_.path() / "prefix";
  fs::path home_ = folder_.path() / "home";
  fs::path log_ = folder_.path() / "updater.log";
  pid_t child_ = 0;
};

TEST_F(UpdateURLProgramTest, PlainStartRunsTheBackgroundCheck) {
  start({});
  EXPECT_EQ(logOnce(2), "create\nbackground check\n") << readFile(home_ / "stderr.log");
}

TEST_F(UpdateURLProgramTest, UpdateURLStartsTheUsersCheckInstead) {
  start({"quillen://update"});
  EXPECT_EQ(logOnce(2), "create\nuser check\n") << readFile(home_ / "stderr.log");
  // Past the background check's second: it must not come.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(readFile(log_), "create\nuser check\n");
}

}  // namespace
}  // namespace quillen::app
