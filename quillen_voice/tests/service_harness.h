// Test harness: runs the real quillen-voice on a private port with the listening
// socket handed in the way systemd does (LISTEN_FDS), in a temporary home, and
// talks raw HTTP to it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/temp_folder.h"

namespace quillen::voice::testing {

namespace fs = std::filesystem;

using quillen::testing::readFile;
using quillen::testing::TempFolder;
using quillen::testing::writeFile;

struct HttpReply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::string raw;

  // The first header of that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return "";
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// Parses what the service sent before closing; status 0 when it sent nothing.
inline HttpReply parseReply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  std::string head = raw.substr(0, headEnd);
  reply.body = raw.substr(headEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  reply.statusLine = head.substr(0, lineEnd);
  if (reply.statusLine.size() >= 12) reply.status = std::atoi(reply.statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos) reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return reply;
}

// Sends the bytes, half-closes, and reads until the service closes.
inline std::string exchange(int port, const std::string& bytes, bool halfClose = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("can't connect to the service");
  }
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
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

// A listening socket on a free loopback port, as a socket unit would make it.
inline std::pair<int, int> loopbackListener() {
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

// The real service program, started in a private home with its environment set.
class ServiceProcess {
 public:
  // `environment` adds to (or overrides) the defaults: HOME, XDG_* and QUILLEN_LOGS
  // under `home`. With `socketActivated` the listener is handed in as fd 3.
  // `maxFiles`, when not 0, caps the program's open descriptors.
  ServiceProcess(const fs::path& home, std::map<std::string, std::string> environment, bool socketActivated = true,
                 rlim_t maxFiles = 0)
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
    for (auto& [key, value] : environment) variables[key] = value;
    if (!socketActivated && variables.count("QUILLEN_PORT")) port_ = std::atoi(variables["QUILLEN_PORT"].c_str());

    fs::path stderrFile = home / "stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (listener >= 0) {
        if (listener != 3) {
          ::dup2(listener, 3);
          ::close(listener);
        }
        variables["LISTEN_FDS"] = "1";
        variables["LISTEN_PID"] = std::to_string(::getpid());
        if (!variables.count("LISTEN_FDNAMES")) variables["LISTEN_FDNAMES"] = "Listeners";
      }
      int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) {
        ::dup2(err, 2);
        ::close(err);
      }
      if (maxFiles) {
        rlimit limit{maxFiles, maxFiles};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<std::string> entries;
      for (auto& [key, value] : variables) {
        if (!value.empty() || key.rfind("QUILLEN_", 0) == 0) entries.push_back(key + "=" + value);
      }
      std::vector<char*> envp;
      for (auto& entry : entries) envp.push_back(entry.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (listener >= 0) ::close(listener);
  }

  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }

  std::string request(const std::string& bytes) { return exchange(port_, bytes); }
  HttpReply send(const std::string& bytes) { return parseReply(request(bytes)); }

  // A request with the right Host and X-Quillen headers (plus `headers` lines).
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& headers = "") {
    std::string bytes = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nX-Quillen: 1\r\n" + headers;
    if (!body.empty()) bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return send(bytes + "\r\n" + body);
  }

  // Waits up to `seconds` for the process to end; its exit status, or -1 while it runs.
  int waitForExit(double seconds) {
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

  std::string standardError() const { return readFile(home_ / "stderr.txt"); }
  std::string helperLog() const { return readFile(home_ / "logs" / "helper.log"); }

  // Waits until `text` shows in the log file (or standard error), up to `seconds`.
  bool waitForLog(const std::string& text, double seconds, bool inHelperLog = true) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string log = inHelperLog ? helperLog() : standardError();
      if (log.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool exited_ = false;
};

}  // namespace quillen::voice::testing
