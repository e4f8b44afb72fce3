/*
 * Registers the voice service as a pair of systemd user units and runs systemctl to enable, start
 * or remove them. optionsFor gathers the folders from the environment, agentUnitFiles turns them
 * into unit text, and registerAgent makes the folders, writes the files and only then calls
 * systemctl. Every systemctl call goes through the CommandRunner, whose result carries either the
 * program's output or the reason it didn't run. Errors in paths are thrown while the text is built
 * and become an answer in registerAgent.
 */
#include "Quillen/core/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/paths.h"

extern char** environ;

namespace quillen::app {

namespace fs = std::filesystem;

// ---- running programs ----

CommandResult PosixCommandRunner::run(const std::vector<std::string>& argv) {
  // The status starts at -1, so each early return below already reads as "didn't run".
  CommandResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these descriptors out of the started program; the copies that dup2 makes for
  // its standard streams don't carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    // errno is read before the closes, which could overwrite it.
    result.error = std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input gets end of file at once instead of waiting for a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<char*> arguments;
  // posix_spawnp wants non-const pointers; they point into `argv`, which outlives the call.
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t child = 0;
  // The error comes back as the return value, not in errno. The parent's write ends are closed
  // right after, since the reads below would never see end of file while one stayed open.
  int spawned = posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    result.error = argv[0] + ": " + std::strerror(spawned);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  // Both streams are polled together: reading one to its end first could leave the program blocked
  // on the other's full pipe.
  pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* into[2] = {&result.output, &result.error};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child, SIGKILL);
      killed = true;
      break;
    }
    // A timeout returns 0 with no events set, so the loop comes round to the deadline check, which
    // kills the program.
    int ready = ::poll(streams, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
      // The size is checked before appending, so a stream can hold up to 1048575 + 4096 = 1052671
      // bytes. Later output is still read but dropped, so the program doesn't stall on a full
      // pipe.
      if (got > 0 && into[i]->size() < (1 << 20)) into[i]->append(buffer, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(streams[i].fd);
        // poll skips negative descriptors, and the cleanup after the loop uses the same mark to
        // avoid a second close.
        streams[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& stream : streams) {
    if (stream.fd >= 0) ::close(stream.fd);
  }
  int status = 0;
  // Collects the exit status, which also keeps a killed child from staying behind as a zombie.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (killed) {
    // Replaces any captured standard error. The seconds are whole: a limit of 20000 ms gives "20
    // s", 1500 ms gives "1 s".
    result.error = argv[0] + " took longer than " + std::to_string(limit_.count() / 1000) + " s";
  } else if (WIFEXITED(status)) {
    // A program ended by a signal doesn't get here and keeps status -1.
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// ---- unit files ----

std::string quotedUnitPath(const fs::path& path, UnitPathUse use) {
  // As an argument, /a$b%c becomes "/a$$b%%c"; as a setting it becomes "/a$b%%c".
  std::string quoted = "\"";
  for (char c : path.native()) {
    // Without the cast, bytes of UTF-8 names could be negative and count as control characters.
    auto byte = static_cast<unsigned char>(c);
    // A line break, for one, would end the setting and start a new line in the unit.
    if (byte < 0x20 || byte == 0x7f) throw UnitPathError("a path for the unit files holds a control character");
    if (use == UnitPathUse::program && (c == '"' || c == '\'' || c == '\\')) {
      throw UnitPathError("systemd can't start a program whose path holds a quote or a backslash");
    }
    if (c == '\\' || c == '"') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '$' && use == UnitPathUse::argument) {
      quoted += "$$";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

// PrivateTmp= gives the service an empty /tmp and /var/tmp, so a helper or a folder
// of its own that lies there would vanish from its view (203/EXEC, or no voice).
static bool liesInATemporaryFolder(const fs::path& path) {
  // The second spelling resolves symbolic links, so a path that leads into /tmp through a link is
  // found too.
  for (const fs::path& spelling : {path.lexically_normal(), fs::weakly_canonical(path)}) {
    const std::string text = spelling.string();
    // The closing slash keeps a folder such as /tmpfiles from matching.
    if (text.rfind("/tmp/", 0) == 0 || text.rfind("/var/tmp/", 0) == 0) return true;
  }
  return false;
}

// The units the app registers; the sandbox is the one the packaged service unit
// has, with this user's own folders.
UnitFiles agentUnitFiles(const fs::path& helper, const std::vector<fs::path>& writablePaths,
                         const std::vector<FolderVariable>& folderVariables) {
  if (!helper.is_absolute()) throw UnitPathError("the helper's path is not absolute");
  std::string writable, made;
  for (const fs::path& path : writablePaths) {
    if (!path.is_absolute()) throw UnitPathError("a writable folder's path is not absolute");
    // "-": a folder missing at start is skipped by the sandbox, not a failed start.
    writable += " \"-" + quotedUnitPath(path, UnitPathUse::setting).substr(1);
    made += " " + quotedUnitPath(path, UnitPathUse::argument);
  }
  bool privateTmp = !liesInATemporaryFolder(helper);
  // One path in a temporary folder is enough to turn PrivateTmp off for the whole unit.
  for (const fs::path& path : writablePaths) privateTmp = privateTmp && !liesInATemporaryFolder(path);
  std::string environment;
  for (const auto& [name, path] : folderVariables) {
    if (!path.is_absolute()) throw UnitPathError("a folder's path is not absolute");
    // The quotes enclose the whole assignment, as in "XDG_DATA_HOME=/home/u/.local/share", so
    // blanks in the path don't split it.
    environment += "Environment=\"" + name + "=" + quotedUnitPath(path, UnitPathUse::setting).substr(1) + "\n";
  }
  UnitFiles units;
  units.socket =
      "# The voice service's listener: systemd holds it and starts the service on the\n"
      "# first connection, so the service may quit when idle.\n"
      "[Unit]\n"
      "Description=Quillen voice service (listener)\n"
      "\n"
      "[Socket]\n"
      "ListenStream=127.0.0.1:47213\n"
      "FileDescriptorName=Listeners\n"
      "Backlog=64\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n";
  // There is no [Install] section because only the socket is enabled. ExecStartPre runs before
  // ExecStart although it is written after it. `writable` starts with a blank, which substr(1)
  // removes.
  units.service =
      "# The voice service, started by its socket unit; it exits by itself when idle.\n"
      "[Unit]\n"
      "Description=Quillen voice service\n"
      "Requires=dev.varlo.quillen.helper.socket\n"
      "After=dev.varlo.quillen.helper.socket\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=" +
      quotedUnitPath(helper, UnitPathUse::program) + "\n" + environment +
      // Made outside the sandbox, which can't create folders in a read-only home.
      (made.empty() ? std::string() : "ExecStartPre=+/bin/mkdir -p -m 0700" + made + "\n") +
      "\n"
      // A user manager applies the namespace settings inside a user namespace of its own.
      "PrivateUsers=yes\n"
      "NoNewPrivileges=yes\n" +
      std::string(privateTmp ? "PrivateTmp=yes\n"
                             : "# No PrivateTmp=: the helper or its folders lie in a temporary folder.\n") +
      "PrivateDevices=yes\n"
      "PrivateIPC=yes\n"
      "PrivateMounts=yes\n"
      "ProtectSystem=strict\n" +
      (writable.empty() ? std::string() : "ReadWritePaths=" + writable.substr(1) + "\n") +
      "ProtectKernelModules=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged\n"
      "SystemCallErrorNumber=EPERM\n"
      "CapabilityBoundingSet=\n"
      "KeyringMode=private\n";
  return units;
}

// ---- systemd ----

SystemdServiceManager::SystemdServiceManager(Options options, CommandRunner& runner, Logger& logger)
    : options_(std::move(options)), runner_(runner), logger_(logger) {}

SystemdServiceManager::Options SystemdServiceManager::optionsFor(const fs::path& helper) {
  Options options;
  options.helper = helper;
  auto config = common::xdgFolder("XDG_CONFIG_HOME", ".config");
  // Without a config folder this stays empty, and registerAgent refuses to go on.
  if (config) options.unitFolder = *config / "systemd/user";
  for (auto [variable, fallback] :
       {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_STATE_HOME", ".local/state"},
        std::pair{"XDG_CONFIG_HOME", ".config"}}) {
    if (auto base = common::xdgFolder(variable, fallback)) {
      // Only the app's own subfolder is writable, while the variable carries its base: for
      // /home/u/.local/share the sandbox opens /home/u/.local/share/Quillen.
      options.writablePaths.push_back(*base / "Quillen");
      options.folderVariables.emplace_back(variable, *base);
    }
  }
  if (auto runtime = common::environmentValue("XDG_RUNTIME_DIR")) options.runtimeFolder = *runtime;
  return options;
}

CommandResult SystemdServiceManager::systemctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"systemctl", "--user"});
  return runner_.run(arguments);
}

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  // For text that is all blanks `start` equals the size, and substr then gives an empty string.
  return text.substr(start);
}

std::string failureText(const CommandResult& result) {
  std::string text = trimmed(result.error);
  // Keeps only the last line of a longer message. Trimming came first, so a final line break can't
  // make that line empty.
  if (auto newline = text.rfind('\n'); newline != std::string::npos) text = text.substr(newline + 1);
  if (!text.empty()) return text;
  return "systemctl ended with status " + std::to_string(result.status);
}

}  // namespace

bool SystemdServiceManager::agentEnabled() {
  CommandResult result = systemctl({"is-enabled", agentSocketUnit});
  // Goes by the printed word, not the exit status. When systemctl couldn't run, the output is
  // empty and the answer is false.
  return trimmed(result.output) == "enabled";
}

void SystemdServiceManager::unregisterAgent() {
  // The manager's private socket in the runtime folder serves as the sign that a user manager is
  // running; without one there is nothing to stop.
  bool managerRuns = !options_.runtimeFolder.empty() && fs::exists(options_.runtimeFolder / "systemd/private");
  if (managerRuns) {
    // The socket goes first, as a connection to it could start the service again. --now stops just
    // the named unit, hence the separate stop.
    systemctl({"disable", "--now", agentSocketUnit});
    systemctl({"stop", agentServiceUnit});
  } else {
    systemctl({"disable", agentSocketUnit});
  }
  std::error_code ignored;
  // Removed last, so that systemctl still finds the units while it disables and stops them.
  fs::remove(options_.unitFolder / agentSocketUnit, ignored);
  fs::remove(options_.unitFolder / agentServiceUnit, ignored);
}

std::optional<std::string> SystemdServiceManager::registerAgent() {
  UnitFiles units;
  try {
    // Built before anything is created, so a refused path leaves the disk and the registration
    // untouched.
    units = agentUnitFiles(options_.helper, options_.writablePaths, options_.folderVariables);
  } catch (const UnitPathError& error) {
    return std::string(error.what());
  }
  if (options_.unitFolder.empty()) return std::string("there is no home folder for the unit files");
  std::error_code error;
  // ProtectSystem=strict leaves only existing folders writable: make them first.
  for (const fs::path& folder : options_.writablePaths) {
    // This error isn't examined here; if the parent couldn't be made, mkdir fails next and its
    // reason is returned.
    fs::create_directories(folder.parent_path(), error);
    // The mode applies to a newly made folder; an existing one gives EEXIST and keeps its own.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return folder.string() + ": " + std::strerror(errno);
    }
  }
  fs::create_directories(options_.unitFolder, error);
  if (error) return options_.unitFolder.string() + ": " + error.message();
  try {
    common::writeFileAtomically(options_.unitFolder / agentServiceUnit, units.service, 0644);
    common::writeFileAtomically(options_.unitFolder / agentSocketUnit, units.socket, 0644);
  } catch (const std::runtime_error& failure) {
    return std::string(failure.what());
  }
  // Comes after both writes, since enabling needs the socket's file and the socket needs its
  // service.
  CommandResult enabled = systemctl({"enable", agentSocketUnit});
  if (enabled.status != 0) return failureText(enabled);

  // Without a user manager (a container, ssh) enabling is enough: the socket starts
  // at the next login.
  if (options_.runtimeFolder.empty() || !fs::exists(options_.runtimeFolder / "systemd/private")) return std::nullopt;
  CommandResult reloaded = systemctl({"daemon-reload"});
  // The manager must reread the units before the start. If the reload fails, its result takes the
  // place of the start's and is logged below.
  CommandResult started = reloaded.status == 0 ? systemctl({"start", agentSocketUnit}) : reloaded;
  if (started.status != 0) {
    logger_.log("Quillen: voice helper registered but not started now: " + failureText(started));
  }
  return std::nullopt;
}

}  // namespace quillen::app
