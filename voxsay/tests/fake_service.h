// A tiny HTTP server on a free loopback port that records every request and
// answers each with what the test's handler says; for the client and the tool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_listener.h"

namespace quillen::voxsay::testing {

// All four fields are cut from the raw bytes without decoding. The head begins with the request
// line and stops before the blank line, so a test finds a header by searching for "\r\nName:
// value".
struct SeenRequest {
  std::string method;
  std::string target;  // path with its query
  std::string head;    // the whole header block
  std::string body;
};

// The handler gives only the status and body; handle() adds the headers, so Content-Length follows
// from the body.
struct CannedReply {
  int status = 200;
  std::string body;
};

// One thread accepts connections and serves them one after another, from the constructor until the
// destructor. The handler runs on that thread, so whatever it shares with the test must be atomic
// or locked, and must outlive this object. Tests read the recorded requests as copies, taken under
// the mutex.
class FakeService {
 public:
  using Handler = std::function<CannedReply(const SeenRequest&)>;

  explicit FakeService(Handler handler) : handler_(std::move(handler)) {
    const quillen::testing::LoopbackListener listener = quillen::testing::listenOnLoopback();
    listener_ = listener.fd;
    port_ = listener.port;
    // Started in the constructor's body, when every member is already built, including the mutex
    // and the list that are declared after the thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    // The flag must be set before the shutdown: the shutdown wakes a blocked accept4 with an
    // error, and serve() ends on that error only if it sees the flag.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  int port() const { return port_; }
  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The requests to `path` (the target before any "?").
  std::vector<SeenRequest> requestsTo(const std::string& path) const {
    std::vector<SeenRequest> found;
    for (const SeenRequest& request : requests()) {
      // Without a "?" find gives npos and substr keeps the whole target. "/say/status?id=7" counts
      // for "/say/status" but not for "/say".
      if (request.target.substr(0, request.target.find('?')) == path) found.push_back(request);
    }
    return found;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string received;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    // The head may arrive in several pieces, so the whole text is searched again after each one. A
    // connection that ends before the blank line is dropped without being recorded.
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    SeenRequest request;
    request.head = received.substr(0, headEnd);
    std::size_t length = 0;
    // The first pass sees the request line, which can't match the header name. The last header has
    // no line end left, so its end is the end of the head, and adding 2 then ends the loop.
    for (std::size_t at = 0; at < request.head.size();) {
      std::size_t end = request.head.find("\r\n", at);
      if (end == std::string::npos) end = request.head.size();
      std::string line = request.head.substr(at, end - at);
      // 15 is the length of "content-length:"; stoul skips the blank after it, so "Content-Length:
      // 12" gives 12.
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::stoul(line.substr(15));
      at = end + 2;
    }
    // The last recv may already have brought part of the body; the loop below reads only what is
    // still lacking.
    request.body = received.substr(headEnd + 4);
    while (request.body.size() < length) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t space = request.head.find(' ');
    request.method = request.head.substr(0, space);
    // For "GET /say/status?id=abc HTTP/1.1" the spaces are at 3 and 22, which leaves 22 - 3 - 1 =
    // 18 characters of target.
    request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
    {
      // Recorded before the reply goes out, so a client that has its reply can count on finding
      // its request here. The lock ends before the handler runs.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    CannedReply reply = handler_(request);
    std::string bytes = "HTTP/1.0 " + std::to_string(reply.status) +
                        " X\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        reply.body;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a client that has hung up into an error here; a SIGPIPE would end the
      // whole test program.
      ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

}  // namespace quillen::voxsay::testing
