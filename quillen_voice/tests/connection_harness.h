// Test harness: a ConnectionServer on a private loopback port, its event loop on
// a thread of its own, and plain blocking client sockets to talk to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "quillen_voice/server.h"
#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice::testing {

// A connected client socket (blocking, 20 s receive timeout).
inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("can't connect to the test server");
  }
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Sends what the socket takes; a peer that has gone is not an error here.
inline void sendText(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return;
    sent += static_cast<std::size_t>(wrote);
  }
}

// Everything received until the server closes (or resets) the connection.
inline std::string readUntilClosed(int fd) {
  std::string received;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    received.append(buffer, static_cast<std::size_t>(got));
  return received;
}

class ServerUnderTest {
 public:
  explicit ServerUnderTest(RequestHandler handler, ServerOptions options = {}) {
    auto [listener, port] = loopbackListener();
    listener_ = listener;
    port_ = port;
    // Tests open hundreds of connections in a row; on a loaded machine a short
    // queue overflows before the event thread runs, and the kernel then retries
    // the handshake a second later.
    ::listen(listener_, 4096);
    server_ = std::make_unique<ConnectionServer>(listener_, std::move(handler), options);
    loop_ = std::thread([this] { server_->run(); });
  }
  ~ServerUnderTest() {
    server_->stop();
    loop_.join();
    server_.reset();
    ::close(listener_);
  }

  int port() const { return port_; }
  ConnectionServer* operator->() { return server_.get(); }

  // Sends a whole request, half-closes, and returns what came back.
  std::string exchange(const std::string& bytes) {
    int fd = connectTo(port_);
    sendText(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string reply = readUntilClosed(fd);
    ::close(fd);
    return reply;
  }

  // Waits (up to 10 s) until exactly `count` connections are open.
  bool waitForOpen(std::size_t count) {
    return waitUntil([&] { return server_->openConnections() == count; });
  }
  // Waits (up to 10 s) until the server has read at least `count` request bytes in all.
  bool waitForBytes(std::size_t count) {
    return waitUntil([&] { return server_->requestBytesReceived() >= count; });
  }

 private:
  template <class Condition>
  static bool waitUntil(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::unique_ptr<ConnectionServer> server_;
  std::thread loop_;
};

}  // namespace quillen::voice::testing
