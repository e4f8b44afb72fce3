// The accept loop and the idle exit of the service process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "quillen_voice/collaborators.h"

namespace quillen::voice {

class Service;

// Counts connections being served and holds the accept loop at the cap, so a
// flood of clients can't exhaust threads. Any thread.
class ConnectionGate {
 public:
  explicit ConnectionGate(std::size_t cap) : cap_(cap) {}
  // Waits while `cap` connections are in flight.
  void waitForRoom();
  // Counts one more connection.
  void enter();
  void leave();
  std::size_t inFlight();

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::size_t cap_;
  std::size_t inFlight_ = 0;
};

enum class AcceptFailure {
  retry,      // interrupted or the peer gave up: accept again at once
  transient,  // out of descriptors or memory, or a pending network error: log, wait, retry
  fatal,      // the listener itself is gone
};

// How the accept loop treats an accept() errno.
AcceptFailure classifyAcceptError(int error);

// Accepts forever; each connection is served by `handle` on its own detached thread.
// Exits the process with status 1 when the listener fails for good.
[[noreturn]] void acceptLoop(int listener, ConnectionGate& gate, const std::function<void(int)>& handle);

// Whether the idle exit may end the process now.
bool idleExitDue(std::chrono::steady_clock::duration sinceLastUse, double idleSeconds, std::size_t connectionsInFlight,
                 DownloadPhase downloadPhase, bool playerBusy);

// Starts the detached idle-exit thread: every 30 s it checks `idleExitDue` and ends
// the process with status 0 after logging "idle for N minutes, quitting".
void startIdleExit(Service& service, ConnectionGate& gate);

// Logs nothing more and ends the process at once (other threads are live).
[[noreturn]] void endProcess(int status);

}  // namespace quillen::voice
