/*
 * Checks the systemd units that run the voice helper and the steps that install and remove them.
 * The unit texts are tested first as plain strings, then with systemd-analyze.
 * SystemdServiceManager runs against a runner that records each command and gives scripted
 * answers, and once against the real systemctl; the last test covers the real command runner.
 * Registering writes the units and enables the socket, then, if a user manager is found, reloads
 * it and starts the socket. Tests that need the systemd tools skip themselves where these aren't
 * installed.
 */
#include "Quillen/core/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "Quillen/core/registration.h"
#include "Quillen/tests/fakes.h"
#include "testing/temp_folder.h"

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

TEST(UnitFilesTest, PathsAreQuotedAndEscapedForSystemd) {
  using Use = UnitPathUse;
  // systemd expands "%" in all three uses, so it is doubled in each. It expands "$" in the
  // arguments of a command but not in the program's path or in these settings, so "$$" is right
  // for an argument alone; elsewhere it would name another folder. Bytes above ASCII, as in the
  // UTF-8 case, pass unchanged.
  struct Case {
    const char* path;
    Use use;
    const char* quoted;
  } cases[] = {
      {"/opt/quillen/bin", Use::program, R"("/opt/quillen/bin")"},
      {"/opt/my quillen", Use::program, R"("/opt/my quillen")"},
      {"/opt/100%/x", Use::program, R"("/opt/100%%/x")"},
      {"/opt/100%/x", Use::setting, R"("/opt/100%%/x")"},
      {"/opt/$HOME/x", Use::program, R"("/opt/$HOME/x")"},
      {"/opt/$HOME/x", Use::setting, R"("/opt/$HOME/x")"},
      {"/opt/$HOME/x", Use::argument, R"("/opt/$$HOME/x")"},
      {"/opt/a\"b\\c", Use::setting, R"("/opt/a\"b\\c")"},
      {"/opt/a\"b\\c", Use::argument, R"("/opt/a\"b\\c")"},
      {"/opt/caf\xc3\xa9", Use::program, "\"/opt/caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedUnitPath(c.path, c.use), c.quoted) << c.path;
  // Control characters are refused for every use, DEL (0x7f) included. A raw newline would end the
  // setting and let the rest of the path be read as another line of the unit.
  for (const char* bad : {"/opt/a\nb", "/opt/a\tb", "/opt/a\x1b[31m", "/opt/a\x7f"}) {
    for (Use use : {Use::program, Use::argument, Use::setting})
      EXPECT_THROW(quotedUnitPath(bad, use), UnitPathError) << bad;
  }
  // Quotes and backslashes are refused in the program's path, though the table above shows a
  // double quote and a backslash being escaped for settings and arguments.
  for (const char* bad : {"/opt/a\"b", "/opt/a'b", "/opt/a\\b"}) {
    EXPECT_THROW(quotedUnitPath(bad, Use::program), UnitPathError) << bad;
  }
}

TEST(UnitFilesTest, TheServiceIsSandboxedAndTheSocketNamesItsListener) {
  // The folder in the second argument must show up twice in the service, as a writable path and in
  // the mkdir step. The variables in the third become Environment lines.
  UnitFiles units = agentUnitFiles("/opt/q/libexec/quillen/quillen-voice", {"/home/u/.local/share/Quillen"},
                                   {{"XDG_DATA_HOME", "/home/u/.local/share"}});
  EXPECT_NE(units.service.find("Environment=\"XDG_DATA_HOME=/home/u/.local/share\"\n"), std::string::npos);
  EXPECT_NE(units.socket.find("ListenStream=127.0.0.1:47213\n"), std::string::npos);
  EXPECT_NE(units.socket.find("FileDescriptorName=Listeners\n"), std::string::npos);
  EXPECT_NE(units.socket.find("WantedBy=sockets.target\n"), std::string::npos);
  EXPECT_NE(units.service.find("ExecStart=\"/opt/q/libexec/quillen/quillen-voice\"\n"), std::string::npos);
  // The leading "-" lets systemd ignore the path if it is missing instead of failing the start.
  EXPECT_NE(units.service.find("ReadWritePaths=\"-/home/u/.local/share/Quillen\"\n"), std::string::npos);
  // The "+" runs mkdir outside the sandbox, which it needs because ProtectSystem=strict makes the
  // file system read-only for the service.
  EXPECT_NE(units.service.find("ExecStartPre=+/bin/mkdir -p -m 0700 \"/home/u/.local/share/Quillen\"\n"),
            std::string::npos);
  for (const char* setting : {"PrivateUsers=yes", "NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectSystem=strict",
                              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "LockPersonality=yes",
                              "MemoryDenyWriteExecute=yes", "SystemCallArchitectures=native"}) {
    // The added newline makes the match reach the end of the line, so a longer value with the same
    // beginning doesn't pass.
    EXPECT_NE(units.service.find(std::string(setting) + "\n"), std::string::npos) << setting;
  }
  EXPECT_THROW(agentUnitFiles("relative/quillen-voice", {}), UnitPathError);
}

// PrivateTmp hides /tmp and /var/tmp from the service: a helper or a folder there
// would make the service fail to start (203/EXEC) or lose its voice.
TEST(UnitFilesTest, AHelperOrFolderInATemporaryFolderIsNotHiddenByPrivateTmp) {
  // The path is judged after ".." is resolved: "/opt/q/../../tmp/q" is "/tmp/q", so PrivateTmp
  // must go. A folder merely called tmp, as in "/opt/tmp" or "/home/u/tmp", isn't hidden and keeps
  // the setting. Either path, the helper's or the folder's, is enough to drop it.
  struct Case {
    const char* helper;
    const char* folder;
    bool privateTmp;
  };
  for (const Case& c :
       {Case{"/opt/q/libexec/quillen/quillen-voice", "/home/u/.local/share/Quillen", true},
        Case{"/tmp/ci/build/stage/libexec/quillen/quillen-voice", "/home/u/.local/share/Quillen", false},
        Case{"/opt/q/libexec/quillen/quillen-voice", "/var/tmp/home/.local/share/Quillen", false},
        Case{"/opt/q/../../tmp/q/quillen-voice", "/home/u/.local/share/Quillen", false},
        Case{"/opt/tmp/quillen-voice", "/home/u/tmp/Quillen", true}}) {
    UnitFiles units = agentUnitFiles(c.helper, {c.folder});
    EXPECT_EQ(units.service.find("PrivateTmp=yes\n") != std::string::npos, c.privateTmp) << c.helper << " " << c.folder;
  }
}

// systemd itself reads the units: a prefix with blanks, "%" and "$" must still name
// the helper exactly.
TEST(UnitFilesTest, SystemdAcceptsTheUnitsForAnAwkwardPrefix) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  // Left unescaped, "%n" would turn into the unit's name and "$HOME" could turn into a folder, so
  // the last prefix tests both escapes at once.
  for (const char* prefix : {"plain", "my prefix", "100% $HOME %n"}) {
    testing::TempFolder folder;
    const fs::path helper = folder.path() / prefix / "libexec/quillen/quillen-voice";
    testing::writeFile(helper, "#!/bin/sh\n");
    // The helper has to exist and be executable, or verify would complain about it even with the
    // path escaped correctly.
    fs::permissions(helper, fs::perms::owner_all);
    // Quotes and backslashes go into the data folder and not the prefix, because the helper's own
    // path may not hold them.
    const fs::path data = folder.path() / prefix / "data \"quoted\" \\ back";
    fs::create_directories(data);
    const fs::path state = folder.path() / prefix / "state";
    UnitFiles units = agentUnitFiles(helper, {data, state}, {{"XDG_DATA_HOME", data.parent_path()}});
    const fs::path unitFolder = folder.path() / "units";
    testing::writeFile(unitFolder / agentSocketUnit, units.socket);
    testing::writeFile(unitFolder / agentServiceUnit, units.service);
    // The "./" makes systemd-analyze read these files and not look the names up among the
    // installed units. The awkward prefix isn't part of unitFolder, so it can't upset the shell's
    // quoting.
    std::string command = "cd '" + unitFolder.string() + "' && systemd-analyze verify ./" + agentSocketUnit + " ./" +
                          agentServiceUnit + " > verify.log 2>&1";
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << prefix << "\n" << testing::readFile(unitFolder / "verify.log") << units.service;
    // A wrong unescape would name another file, which verify reports as not executable.
    EXPECT_EQ(testing::readFile(unitFolder / "verify.log").find("not executable"), std::string::npos);
  }
}

// Gives each test its own folders, runner and log. Options and scripted answers are set first,
// then make() builds the manager from them. With runtimeFolder left unset no user manager is
// found, so registering stops after the enable.
struct Manager {
  testing::TempFolder folder;
  fakes::RecordingRunner runner;
  RecordingLogger logger;
  SystemdServiceManager::Options options;
  Manager() {
    options.unitFolder = folder.path() / "config/systemd/user";
    options.helper = folder.path() / "prefix/libexec/quillen/quillen-voice";
    options.writablePaths = {folder.path() / "data/Quillen", folder.path() / "state/Quillen"};
  }
  SystemdServiceManager make() { return SystemdServiceManager(options, runner, logger); }
};

TEST(SystemdServiceManagerTest, EnabledIsWhatIsEnabledAnswers) {
  // "enabled-runtime" begins with "enabled" but counts as not enabled; such a link lives in the
  // runtime folder and is gone after a reboot.
  for (auto [output, enabled] :
       {std::pair{"enabled\n", true}, std::pair{"disabled\n", false}, std::pair{"static\n", false},
        std::pair{"", false}, std::pair{"enabled-runtime\n", false}}) {
    Manager m;
    // Scripted answers are keyed by the systemctl verb.
    m.runner.answers["is-enabled"] = CommandResult{enabled ? 0 : 1, output, ""};
    EXPECT_EQ(m.make().agentEnabled(), enabled) << output;
    EXPECT_EQ(m.runner.runs, (std::vector<Argv>{{"systemctl", "--user", "is-enabled", agentSocketUnit}}));
  }
}

TEST(SystemdServiceManagerTest, RegisterWritesTheUnitsThenEnablesWithoutAManager) {
  Manager m;
  EXPECT_EQ(m.make().registerAgent(), std::nullopt);
  // A single command is expected: with no user manager there is nothing to reload or start, and
  // enabling just links the unit files.
  EXPECT_EQ(m.runner.runs, (std::vector<Argv>{{"systemctl", "--user", "enable", agentSocketUnit}}));
  EXPECT_TRUE(fs::is_regular_file(m.options.unitFolder / agentSocketUnit));
  EXPECT_NE(testing::readFile(m.options.unitFolder / agentServiceUnit).find(m.options.helper.string()),
            std::string::npos);
  for (const auto& folder : m.options.writablePaths) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    // Neither folder existed before, so registerAgent must have made them, open to their owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(m.logger.lines().empty());
}

TEST(SystemdServiceManagerTest, WithAManagerTheSocketIsStartedAndAFailedStartOnlyLogs) {
  Manager m;
  m.options.runtimeFolder = m.folder.path() / "run";
  // systemd/private in the runtime folder is the sign that a user manager is running. An empty
  // plain file is enough here, since the runner is a fake.
  testing::writeFile(m.options.runtimeFolder / "systemd/private", "");
  m.runner.answers["start"] = CommandResult{1, "", "Failed to start dev.varlo.quillen.helper.socket: Address in use\n"};
  // The enable has already succeeded, so the agent counts as registered and the failed start is
  // just logged, with the newline at the end of systemctl's message removed.
  EXPECT_EQ(m.make().registerAgent(), std::nullopt);
  // The reload must come before the start, because a running manager may not know the newly
  // written units yet.
  EXPECT_EQ(m.runner.runs, (std::vector<Argv>{{"systemctl", "--user", "enable", agentSocketUnit},
                                              {"systemctl", "--user", "daemon-reload"},
                                              {"systemctl", "--user", "start", agentSocketUnit}}));
  EXPECT_EQ(m.logger.lines(),
            (std::vector<std::string>{"Quillen: voice helper registered but not started now: Failed to "
                                      "start dev.varlo.quillen.helper.socket: Address in use"}));
}

TEST(SystemdServiceManagerTest, AFailedEnableIsARegisterFailure) {
  Manager m;
  m.runner.answers["enable"] = CommandResult{1, "", "Failed to enable unit: Unit file is masked.\n"};
  // Unlike a failed start, this error is returned to the caller, again without its final newline.
  EXPECT_EQ(m.make().registerAgent(), "Failed to enable unit: Unit file is masked.");
}

TEST(SystemdServiceManagerTest, AHelperPathWithAControlCharacterIsRefusedAndLogged) {
  Manager m;
  // The newline makes the path unfit for a unit file. The refusal has to come back as a failed
  // registration that installVoiceHelper logs, not as an exception that leaves the call.
  m.options.helper = m.folder.path() / "pre\nfix/libexec/quillen/quillen-voice";
  auto manager = m.make();
  common::UserDefaults defaults;
  Bundle bundle;
  bundle.prefix = m.folder.path() / "pre\nfix";
  EXPECT_FALSE(installVoiceHelper(manager, defaults, bundle, m.logger));
  EXPECT_FALSE(fs::exists(m.options.unitFolder / agentServiceUnit));
  EXPECT_EQ(m.logger.lines(),
            (std::vector<std::string>{"Quillen: voice helper not registered: a path for the unit files "
                                      "holds a control character"}));
  // Element 2 is the verb, after "systemctl" and "--user". Asking for the status is still allowed;
  // enabling is not.
  for (const auto& run : m.runner.runs) EXPECT_NE(run.at(2), "enable");
}

TEST(SystemdServiceManagerTest, UnregisterDisablesAndRemovesTheUnits) {
  Manager m;
  auto manager = m.make();
  ASSERT_EQ(manager.registerAgent(), std::nullopt);
  // Forgets the enable from registering, so the list below holds just what unregistering runs.
  m.runner.runs.clear();
  manager.unregisterAgent();
  EXPECT_EQ(m.runner.runs, (std::vector<Argv>{{"systemctl", "--user", "disable", agentSocketUnit}}));
  EXPECT_FALSE(fs::exists(m.options.unitFolder / agentSocketUnit));
  EXPECT_FALSE(fs::exists(m.options.unitFolder / agentServiceUnit));
}

// The real systemctl links the units without a running user manager, as in a
// container or over ssh.
TEST(SystemdServiceManagerTest, RealSystemctlEnablesWithoutAUserManager) {
  if (std::system("command -v systemctl >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemctl is not installed";
  testing::TempFolder folder;
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  PosixCommandRunner runner;
  RecordingLogger logger;
  // optionsFor reads the environment, so the variables have to be set before this call. Without
  // XDG_RUNTIME_DIR there is no user manager to talk to. The helper file is never made, as
  // enabling doesn't look for the program.
  auto options = SystemdServiceManager::optionsFor(folder.path() / "prefix/libexec/quillen/quillen-voice");
  EXPECT_EQ(options.unitFolder, folder.path() / "config/systemd/user");
  ASSERT_EQ(options.folderVariables.size(), 3u);
  EXPECT_EQ(options.folderVariables[2], (FolderVariable{"XDG_CONFIG_HOME", folder.path() / "config"}));
  SystemdServiceManager manager(options, runner, logger);
  EXPECT_FALSE(manager.agentEnabled());
  EXPECT_EQ(manager.registerAgent(), std::nullopt);
  EXPECT_TRUE(manager.agentEnabled());
  // The link sits in sockets.target.wants because the socket unit says WantedBy=sockets.target.
  EXPECT_TRUE(fs::is_symlink(options.unitFolder / "sockets.target.wants" / agentSocketUnit));
  manager.unregisterAgent();
  EXPECT_FALSE(manager.agentEnabled());
  EXPECT_FALSE(fs::exists(options.unitFolder / agentServiceUnit));
}

TEST(PosixCommandRunnerTest, CapturesBothStreamsAndTheStatusAndKillsARunaway) {
  PosixCommandRunner runner;
  CommandResult result = runner.run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.error, "err\n");
  // A program that can't be started gives -1, which no exit code of a finished program can equal.
  EXPECT_EQ(runner.run({"no-such-program-here"}).status, -1);
  PosixCommandRunner impatient(std::chrono::milliseconds(200));
  CommandResult killed = impatient.run({"sleep", "30"});
  // A killed command gives -1 as well, so the error text is what tells a timeout from a failed
  // start. The limit here is 200 ms against a sleep of 30 s.
  EXPECT_EQ(killed.status, -1);
  EXPECT_NE(killed.error.find("took longer"), std::string::npos);
}

}  // namespace
}  // namespace quillen::app
