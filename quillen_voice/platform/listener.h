// The service's listening socket: handed in by systemd socket activation, or bound here.
// Called once, from the main thread at start-up.
#pragma once

#include <optional>
#include <stdexcept>

namespace quillen::voice::platform {

// Why the own listener could not be made; what() is the system's text for the error.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The listening stream socket that systemd passed under the name "Listeners" (or the
// first one when the sockets carry no names); none when the service was not
// socket-activated. The environment is left as it is, since
// other threads may already read it.
std::optional<int> activatedListener();

// An IPv4 stream socket on 127.0.0.1:port with SO_REUSEADDR, listening with a
// backlog of 64. Throws ListenError for a port outside 1-65535 or a failed bind/listen.
int listenLocal(long long port);

}  // namespace quillen::voice::platform
