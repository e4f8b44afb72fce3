#include "quillen_voice/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "quillen_voice/log.h"
#include "quillen_voice/service.h"

namespace quillen::voice {

void ConnectionGate::waitForRoom() {
  std::unique_lock<std::mutex> guard(lock_);
  freed_.wait(guard, [this] { return inFlight_ < cap_; });
}

void ConnectionGate::enter() {
  std::lock_guard<std::mutex> guard(lock_);
  ++inFlight_;
}

void ConnectionGate::leave() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    --inFlight_;
  }
  freed_.notify_one();
}

std::size_t ConnectionGate::inFlight() {
  std::lock_guard<std::mutex> guard(lock_);
  return inFlight_;
}

AcceptFailure classifyAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
      return AcceptFailure::retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    // Network errors pending on the new socket are reported by accept on Linux.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::transient;
    default:
      return AcceptFailure::fatal;
  }
}

void endProcess(int status) { ::_exit(status); }

void acceptLoop(int listener, ConnectionGate& gate, const std::function<void(int)>& handle) {
  auto backoff = std::chrono::milliseconds(50);
  for (;;) {
    gate.waitForRoom();
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      switch (classifyAcceptError(error)) {
        case AcceptFailure::retry: continue;
        case AcceptFailure::transient:
          log(std::string("accept failed: ") + std::strerror(error));
          std::this_thread::sleep_for(backoff);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
          continue;
        case AcceptFailure::fatal:
          log(std::string("accept failed: ") + std::strerror(error));
          endProcess(1);
      }
    }
    backoff = std::chrono::milliseconds(50);
    gate.enter();
    try {
      std::thread([fd, &gate, &handle] {
        handle(fd);
        gate.leave();
      }).detach();
    } catch (const std::system_error& error) {
      // No thread to serve it: drop this client rather than the service.
      ::close(fd);
      gate.leave();
      log(std::string("can't serve a connection: ") + error.what());
      std::this_thread::sleep_for(backoff);
    }
  }
}

bool idleExitDue(std::chrono::steady_clock::duration sinceLastUse, double idleSeconds, std::size_t connectionsInFlight,
                 DownloadPhase downloadPhase, bool playerBusy) {
  if (std::chrono::duration<double>(sinceLastUse).count() <= idleSeconds) return false;
  if (connectionsInFlight > 0) return false;
  if (downloadPhase == DownloadPhase::downloading || downloadPhase == DownloadPhase::verifying ||
      downloadPhase == DownloadPhase::unpacking) {
    return false;
  }
  return !playerBusy;
}

void startIdleExit(Service& service, ConnectionGate& gate) {
  std::thread([&service, &gate] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      auto since = Service::Clock::now() - service.lastUsed();
      DownloadPhase phase = service.collaborators().downloader->phase();
      bool busy = service.collaborators().player->busy();
      if (!idleExitDue(since, service.settings().idleSeconds, gate.inFlight(), phase, busy)) continue;
      log("idle for " + std::to_string(static_cast<long long>(service.settings().idleSeconds) / 60) +
          " minutes, quitting");
      endProcess(0);
    }
  }).detach();
}

}  // namespace quillen::voice
