// The launch agent: the voice service registered with the user's service manager.
// On Linux these are the systemd user units dev.varlo.quillen.helper.{socket,service}
// in $XDG_CONFIG_HOME/systemd/user, driven by `systemctl --user` (argv, never a shell).
//
//   PosixCommandRunner runner;
//   SystemdServiceManager manager({.unitFolder = ..., .helper = bundle.helperExecutable(),
//                                  .writablePaths = {...}}, runner, logger);
//   if (!manager.agentEnabled()) auto error = manager.registerAgent();
//
// Threads: main thread. The calls block while systemctl runs (each bounded by
// PosixCommandRunner's time limit). Nothing throws except std::bad_alloc: failures
// are answered.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Quillen/core/logger.h"

namespace quillen::app {

inline constexpr const char* agentSocketUnit = "dev.varlo.quillen.helper.socket";
inline constexpr const char* agentServiceUnit = "dev.varlo.quillen.helper.service";

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the agent is enabled (only "enabled" counts; anything else is not).
  virtual bool agentEnabled() = 0;
  // Removes the registration; errors are ignored, as nothing depends on them.
  virtual void unregisterAgent() = 0;
  // Registers the agent. None on success, else the error's description.
  virtual std::optional<std::string> registerAgent() = 0;
};

struct CommandResult {
  int status = -1;     // the exit status; -1 when it didn't run or was killed
  std::string output;  // standard output
  std::string error;   // standard error, or why it didn't run
};

// Runs a program by its argument vector (no shell).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const std::vector<std::string>& argv) = 0;
};

// posix_spawnp with the standard streams captured; a program that runs longer than
// `limit` is killed (status -1).
class PosixCommandRunner final : public CommandRunner {
 public:
  explicit PosixCommandRunner(std::chrono::milliseconds limit = std::chrono::seconds(20)) : limit_(limit) {}
  CommandResult run(const std::vector<std::string>& argv) override;

 private:
  std::chrono::milliseconds limit_;
};

struct UnitFiles {
  std::string socket;   // dev.varlo.quillen.helper.socket
  std::string service;  // dev.varlo.quillen.helper.service
};

// Thrown by `agentUnitFiles` for a path systemd can't be given safely.
struct UnitPathError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a path goes in a unit file; each place has its own escaping rules.
enum class UnitPathUse {
  program,   // the program of a command line: no quotes or backslashes; "$" stays
  argument,  // an argument of a command line: "$" doubled
  setting,   // a path setting such as ReadWritePaths=
};

// A folder variable the service is started with ("XDG_DATA_HOME" and its path).
using FolderVariable = std::pair<std::string, std::filesystem::path>;

// The text of both units for a helper at `helper` that may write to `writablePaths`
// (its data, state and config folders, made before each start), started with
// `folderVariables` so that it looks for its folders where the sandbox lets it
// write. PrivateTmp is left out when the helper or a folder lies under /tmp or
// /var/tmp, which it would hide. Paths are quoted and escaped for systemd. Throws UnitPathError for a path
// that is not absolute or that systemd can't be given (see `quotedUnitPath`). Pure.
UnitFiles agentUnitFiles(const std::filesystem::path& helper, const std::vector<std::filesystem::path>& writablePaths,
                         const std::vector<FolderVariable>& folderVariables = {});

// `path` in double quotes for `use`: "%" doubled, backslash and double quote
// escaped, and for an argument "$" doubled. Throws UnitPathError for a control
// character, and for a program path holding a quote or backslash (systemd won't
// start one, escaped or not; it expands no variables there either). Pure.
std::string quotedUnitPath(const std::filesystem::path& path, UnitPathUse use);

class SystemdServiceManager final : public ServiceManager {
 public:
  struct Options {
    std::filesystem::path unitFolder;                  // $XDG_CONFIG_HOME/systemd/user
    std::filesystem::path helper;                      // the helper executable the service starts
    std::vector<std::filesystem::path> writablePaths;  // made (0700) before registering
    std::vector<FolderVariable> folderVariables;       // the XDG folders the app resolved
    std::filesystem::path runtimeFolder;               // $XDG_RUNTIME_DIR; empty when unset
  };

  // `runner` and `logger` outlive the manager.
  SystemdServiceManager(Options options, CommandRunner& runner, Logger& logger);

  // `systemctl --user is-enabled` the socket answers "enabled".
  bool agentEnabled() override;
  // `systemctl --user disable --now` the socket, then removes both unit files.
  void unregisterAgent() override;
  // Writes both units atomically and `systemctl --user enable`s the socket. When a
  // user manager runs, also daemon-reload and start the socket; a failure there is
  // logged, not answered (the socket starts at the next login).
  std::optional<std::string> registerAgent() override;

  // This environment's options: unit folder from $XDG_CONFIG_HOME, writable folders
  // and folder variables from the XDG data, state and config folders (the user
  // manager's own environment may not have the session's). Reads the environment.
  static Options optionsFor(const std::filesystem::path& helper);

 private:
  CommandResult systemctl(std::vector<std::string> arguments);
  Options options_;
  CommandRunner& runner_;
  Logger& logger_;
};

}  // namespace quillen::app
