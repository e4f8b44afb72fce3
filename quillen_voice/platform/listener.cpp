/*
 * Supplies the descriptor of the service's listening socket. One function adopts a socket
 * described by the systemd environment and reports none if nothing usable was passed; the other
 * binds a loopback socket itself and throws on failure. They share no state.
 */
#include "quillen_voice/platform/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quillen::voice::platform {

std::optional<int> activatedListener() {
  char** names = nullptr;
  int count = sd_listen_fds_with_names(0, &names);
  if (count <= 0) return std::nullopt;

  std::optional<int> chosen;
  bool anyNamed = false;
  for (int i = 0; i < count; ++i) {
    std::string name = names && names[i] ? names[i] : "unknown";
    if (name != "unknown") anyNamed = true;
    if (name == "Listeners" && !chosen) chosen = SD_LISTEN_FDS_START + i;
  }
  // If no entry has a real name, the first descriptor is taken; one real name is enough to make
  // "Listeners" the only accepted match.
  if (!chosen && !anyNamed) chosen = SD_LISTEN_FDS_START;
  if (names) {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
  // The final 1 demands a socket that is already listening; a negative result, meaning an error,
  // is refused too.
  if (!chosen || sd_is_socket(*chosen, AF_UNSPEC, SOCK_STREAM, 1) <= 0) return std::nullopt;
  return chosen;
}

int listenLocal(long long port) {
  if (port < 1 || port > 65535) throw ListenError("port must be from 1 to 65535");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ListenError(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int error = errno;
    ::close(fd);
    throw ListenError(std::strerror(error));
  }
  return fd;
}

}  // namespace quillen::voice::platform
