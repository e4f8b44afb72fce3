// Test support: a tiny HTTP server on 127.0.0.1 that answers every request with the
// next status of a list (the last one repeats) and an empty JSON body, and records
// the request lines and when they came.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_listener.h"

namespace quillen::testing {

class FakeHttpServer {
 public:
  struct Request {
    std::string line;  // "GET /health HTTP/1.1"
    std::string head;  // the whole header block
    std::chrono::steady_clock::time_point at;
  };

  // Listens on 127.0.0.1:`port` (0: any free port). Throws std::runtime_error.
  FakeHttpServer(std::vector<int> statuses, int port = 0, std::string body = "{}")
      : statuses_(std::move(statuses)), body_(std::move(body)) {
    const LoopbackListener listener = listenOnLoopback(port);
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }

  std::vector<Request> requests() const {
    std::lock_guard hold(lock_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) break;
        ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      int status;
      {
        std::lock_guard hold(lock_);
        requests_.push_back({head.substr(0, head.find("\r\n")), head, std::chrono::steady_clock::now()});
        std::size_t index = std::min(requests_.size() - 1, statuses_.size() - 1);
        status = statuses_[index];
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status) +
                          " Test\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\nConnection: close\r\n\r\n" + body_;
      ssize_t ignored = ::write(client, reply.data(), reply.size());
      (void)ignored;
      ::close(client);
    }
  }

  std::vector<int> statuses_;
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace quillen::testing
