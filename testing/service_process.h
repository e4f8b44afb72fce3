// Test support: the real quillen-voice program on a private loopback port, with the
// listening socket handed in the way systemd does (LISTEN_FDS), in a temporary
// home, and raw HTTP to talk to it.
//
//   TempFolder home;
//   ServiceProcess service(home.path(), {{"QUILLEN_VOICE", voice.string()}});
//   HttpReply health = service.call("GET", "/health");
//
// A ServiceProcess belongs to the test thread that made it; it kills the program
// when destroyed. Failures to set up throw std::runtime_error.
#pragma once

#include <strings.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_folder.h"

namespace quillen::testing {

namespace fs = std::filesystem;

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
HttpReply parseReply(const std::string& raw);

// Sends the bytes, half-closes, and reads until the service closes.
std::string exchange(int port, const std::string& bytes, bool halfClose = true);

// A listening socket on a free loopback port, as a socket unit would make it.
std::pair<int, int> loopbackListener();

// The real service program, started in a private home with its environment set.
class ServiceProcess {
 public:
  // `environment` adds to (or overrides) the defaults: HOME, XDG_* and QUILLEN_LOGS
  // under `home`. With `socketActivated` the listener is handed in as fd 3.
  // `maxFiles`, when not 0, caps the program's open descriptors.
  ServiceProcess(const fs::path& home, std::map<std::string, std::string> environment, bool socketActivated = true,
                 rlim_t maxFiles = 0);

  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }

  std::string request(const std::string& bytes) const { return exchange(port_, bytes); }
  HttpReply send(const std::string& bytes) const { return parseReply(request(bytes)); }

  // A request with the right Host and X-Quillen headers (plus `headers` lines).
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& headers = "") const {
    std::string bytes = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nX-Quillen: 1\r\n" + headers;
    if (!body.empty())
      bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return send(bytes + "\r\n" + body);
  }

  // Waits up to `seconds` for the process to end; its exit status, or -1 while it runs.
  int waitForExit(double seconds);

  // Whether the program still runs; reaps it once it has ended.
  bool running();

  std::string standardError() const { return readFile(home_ / "stderr.txt"); }
  std::string helperLog() const { return readFile(home_ / "logs" / "helper.log"); }

  // Waits until `text` shows in the log file (or standard error), up to `seconds`.
  bool waitForLog(const std::string& text, double seconds, bool inHelperLog = true) const;

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool exited_ = false;
};

}  // namespace quillen::testing
