// Test support: a listening TCP socket on 127.0.0.1, for the fake servers the tests
// and fuzz targets run.
//
//   LoopbackListener listener = listenOnLoopback();   // any free port
//   connect to 127.0.0.1:listener.port; accept on listener.fd; close it when done
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace quillen::testing {

struct LoopbackListener {
  int fd = -1;   // owned by the caller
  int port = 0;  // the port it listens on
};

// Listens on 127.0.0.1:`port` (0: any free port). Throws std::runtime_error.
inline LoopbackListener listenOnLoopback(int port = 0, int backlog = 16) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, backlog) != 0) {
    if (listener.fd >= 0) ::close(listener.fd);
    throw std::runtime_error("can't listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

}  // namespace quillen::testing
