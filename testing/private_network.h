// Test support: a private network namespace for tests that need a fixed port
// (127.0.0.1:47213), so they collide with no other test and no running service.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillen::testing {

// Moves this process (and the children it starts afterwards) into a new network
// namespace with only the loopback interface, brought up. Answers an empty text on
// success, else why it isn't possible here (no root, no namespaces); tests skip then.
inline std::string enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("a private network namespace isn't available here (") + std::strerror(errno) +
           "); run as root or with CAP_SYS_ADMIN";
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket in the new namespace: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  int error = errno;
  ::close(fd);
  if (!up) return std::string("can't bring the loopback interface up: ") + std::strerror(error);
  return "";
}

}  // namespace quillen::testing
