/*
 * Starts the staged quillen-voice as a child process with an environment built from scratch, and
 * gives tests raw HTTP exchanges and polling waits to observe it. The constructor settles the port
 * and variables before forking; the child then arranges its descriptors and limits and becomes the
 * service. The methods share `pid_` and `exited_`: whichever of them collects the child's exit
 * sets the flag, and the destructor kills and collects a child that is still unclaimed.
 */
#include "testing/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quillen::testing {

// Without the blank line that ends the headers, only `raw` is filled in and the other fields keep
// their defaults.
HttpReply parseReply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  std::string head = raw.substr(0, headEnd);
  reply.body = raw.substr(headEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  reply.statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, hence the length check before
  // the jump.
  if (reply.statusLine.size() >= 12) reply.status = std::atoi(reply.statusLine.c_str() + 9);
  // `lineEnd` starts at the end of the status line, so a head without headers skips the loop. The
  // last header has no line break after it, since the head was cut before the blank line, and is
  // taken up to the end.
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    // Splits at the first ": ", so a value may contain another. Lines without one are skipped, and
    // repeated headers are all kept in order.
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos) reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return reply;
}

// Sends the bytes as they are and collects the answer until the service closes the connection, so
// a connection kept alive returns only after the receive timeout.
std::string exchange(int port, const std::string& bytes, bool halfClose) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("can't connect to the service");
  }
  // Applies to each recv, not to the whole exchange: 20 seconds of silence end it with whatever
  // has arrived.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a connection closed early into an error instead of a fatal SIGPIPE. The
    // loop then stops sending but still reads, since the service may have answered before closing.
    ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  // Shows the service the end of the request while leaving the other direction open for its reply.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return received;
}

// Returns the descriptor, which the caller must close, and its port. The port is left at 0 for
// bind, so the kernel picks a free one and getsockname reads it back.
std::pair<int, int> loopbackListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("can't make a test listener");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {fd, ntohs(address.sin_port)};
}

ServiceProcess::ServiceProcess(const fs::path& home, std::map<std::string, std::string> environment,
                               bool socketActivated, rlim_t maxFiles)
    : home_(home) {
  const fs::path program = fs::path(QUILLEN_STAGE_DIR) / "libexec/quillen/quillen-voice";
  std::map<std::string, std::string> variables = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", (home / "home").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"QUILLEN_LOGS", (home / "logs").string()},
      {"TZ", "UTC"},
      // Keeps the update check off the network: nothing listens on port 9 here.
      {"QUILLEN_FEED", "http://127.0.0.1:9/appcast.xml"},
  };
  int listener = -1;
  if (socketActivated) {
    auto [fd, port] = loopbackListener();
    listener = fd;
    port_ = port;
    variables["QUILLEN_PORT"] = std::to_string(port);
  }
  // Applied last, so the caller's values replace the defaults above.
  for (auto& [key, value] : environment) variables[key] = value;
  if (!socketActivated && variables.count("QUILLEN_PORT")) port_ = std::atoi(variables["QUILLEN_PORT"].c_str());

  fs::path stderrFile = home / "stderr.txt";
  pid_ = ::fork();
  if (pid_ == 0) {
    if (listener >= 0) {
      // Socket activation expects passed descriptors to start at 3. If the listener already is 3,
      // the close after dup2 would shut the very socket being passed.
      if (listener != 3) {
        ::dup2(listener, 3);
        ::close(listener);
      }
      variables["LISTEN_FDS"] = "1";
      // Must name the process that receives the socket. That id is known only after the fork, and
      // execve keeps it.
      variables["LISTEN_PID"] = std::to_string(::getpid());
      if (!variables.count("LISTEN_FDNAMES")) variables["LISTEN_FDNAMES"] = "Listeners";
    }
    int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) {
      ::dup2(err, 2);
      ::close(err);
    }
    // Zero keeps the inherited limit; otherwise the soft and hard limits are both set to the
    // value.
    if (maxFiles) {
      rlimit limit{maxFiles, maxFiles};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<std::string> entries;
    // An empty value removes a variable, so a caller can drop a default with {"TZ", ""}. Names
    // starting with QUILLEN_ are passed on even when empty.
    for (auto& [key, value] : variables) {
      if (!value.empty() || key.rfind("QUILLEN_", 0) == 0) entries.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    // Filled only after `entries` is complete, because growing that vector could move the strings
    // these pointers refer to.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // execve returns only on failure; the child then leaves with 127 through _exit, without
    // running the test program's exit handlers.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // The child has its own copy. Keeping this one open would leave the port listening after the
  // service has gone.
  if (listener >= 0) ::close(listener);
}

ServiceProcess::~ServiceProcess() {
  // A collected process id may be reused, so it must not be signalled again. The check for a
  // positive id also covers a failed fork, as kill with -1 would address every process within
  // reach.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Returns the exit code, 128 plus the signal number, or -1 if the time runs out, which leaves the
// service running. The kernel hands the status out once, so call this before running() has noticed
// the exit.
int ServiceProcess::waitForExit(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool ServiceProcess::running() {
  if (exited_) return false;
  int status = 0;
  // WNOHANG makes this a check rather than a wait, but it also collects an ended child, so the
  // flag must be set with it.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

// Rereads the whole log every 20 ms, so text written before the call counts too.
bool ServiceProcess::waitForLog(const std::string& text, double seconds, bool inHelperLog) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = inHelperLog ? helperLog() : standardError();
    if (log.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace quillen::testing
