// Runs the staged voxsay as a program: arguments, a clean environment, text on
// standard input; gives its exit status and what it wrote.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quillen::voxsay::testing {

// With 128 + signal, a program ended by SIGTERM, which is 15, shows as 143, the number a shell
// would give.
struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Reads until the end or an error. The end comes only when every copy of the pipe's writing end is
// closed, which is why the parent closes its own after the fork.
inline std::string slurp(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The constructor starts the program and one reader thread for each output, so a program that
// fills one pipe can't block while the other is being read. finish() may be called once, and
// signal() only before it, since afterwards the process id may belong to another process.
class ToolProcess {
 public:
  // Runs `program` (the staged voxsay when empty).
  ToolProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
              const std::string& input = "", std::string program = "", rlim_t maxFileBytes = 0) {
    if (program.empty()) program = std::string(QUILLEN_STAGE_DIR) + "/bin/voxsay";
    int in[2], out[2], err[2];
    // O_CLOEXEC leaves the program only the copies on 0, 1 and 2. If it also inherited the writing
    // end of its own input, it would never see that input end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // Both the ignored signal and the limit stay in force across execve. 0 leaves the limits
      // alone.
      if (maxFileBytes) {
        // Writes past the limit fail with EFBIG instead of ending the program.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{maxFileBytes, maxFileBytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      // The pointers in envp refer to these strings, so all strings are added first: growing the
      // vector later could move them.
      std::vector<std::string> entries;
      for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
      std::vector<char*> envp;
      for (auto& entry : entries) envp.push_back(entry.data());
      envp.push_back(nullptr);
      std::vector<char*> argv{program.data()};
      // execve wants writable char pointers, which the const arguments can't give.
      std::vector<std::string> copies = args;
      for (auto& argument : copies) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Input is small; write it and close so the tool sees its end.
    if (!input.empty()) [[maybe_unused]]
      auto wrote = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // Each thread writes its own string in run_, and finish() reads them only after joining both.
    outReader_ = std::thread([this] { run_.out = slurp(outFd_); });
    errReader_ = std::thread([this] { run_.err = slurp(errFd_); });
  }
  ~ToolProcess() {
    // Reached when a test leaves early. The process is killed first, so the wait ends, and the
    // threads are joined, as destroying a running std::thread would end the test program.
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }

  void signal(int number) { ::kill(pid_, number); }

  ToolRun finish() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    outReader_.join();
    errReader_.join();
    ::close(outFd_);
    ::close(errFd_);
    run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run_;
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool waited_ = false;
  std::thread outReader_, errReader_;
  ToolRun run_;
};

inline ToolRun runTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                       const std::string& input = "") {
  // finish() has already waited, so the destructor of the temporary has nothing left to do.
  return ToolProcess(args, environment, input).finish();
}

inline ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment, const std::string& input = "") {
  return ToolProcess(args, environment, input, program).finish();
}

}  // namespace quillen::voxsay::testing
