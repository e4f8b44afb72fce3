// The connection layer of the service process: accepting, reading requests,
// writing replies, and the idle exit.
//
//   ConnectionServer server(listener, [&](const Request& request) { return service.respond(request); });
//   server.run();  // on the main thread; returns when the listener fails for good or on stop()
//
// One event thread (the one that calls `run`) accepts connections and reads every
// request head and body as its bytes arrive, so a client that sends slowly or not
// at all holds no handler thread. Only complete requests go to the handler
// threads (started on demand, at most `handlerThreads`); the Response a handler
// returns goes back to the event thread, which writes it as the client takes it
// and then closes the connection.
//
// Per connection: each read takes at most 16384 bytes; the head is given up once
// more than 65536 bytes have arrived without its blank line; nothing for
// `receiveTimeout` closes a connection whose head is not whole, and hands one whose
// body is short to its handler as it is; a reply the client stops taking for
// `sendTimeout` is abandoned. At `maxConnections` open connections a new one
// closes the one that has waited longest for request bytes (never one whose
// request is being handled or answered).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quillen_voice/collaborators.h"
#include "quillen_voice/http.h"

namespace quillen::voice {

class Service;

// Answers one complete request; none closes the connection without a reply. Runs
// on a handler thread, many at once.
using RequestHandler = std::function<std::optional<Response>(const Request& request)>;

struct ServerOptions {
  std::chrono::milliseconds receiveTimeout{30000};  // silence allowed between two reads of a request
  std::chrono::milliseconds sendTimeout{30000};     // time a client may take no reply bytes at all
  std::size_t maxConnections = 1000;                // open at once, counting those being answered
  std::size_t handlerThreads = 128;                 // most requests handled at the same time
};

enum class AcceptFailure {
  retry,      // interrupted or the peer gave up: accept again at once
  transient,  // out of descriptors or memory, or a pending network error: log, wait, retry
  fatal,      // the listener itself is gone
};

// How the accept loop treats an accept() errno.
AcceptFailure classifyAcceptError(int error);

class ConnectionServer {
 public:
  // Serves `listener` (a listening socket, made non-blocking here; the caller
  // keeps owning it). Throws std::system_error when the event queue can't be made.
  ConnectionServer(int listener, RequestHandler handler, ServerOptions options = {});
  // Call only once `run` has returned (or never ran): waits for the handler
  // threads (one still at work is waited for) and closes every connection.
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // The event loop; call once, from one thread. Returns after `stop`, or after
  // logging "accept failed: ..." when the listener fails for good.
  void run();
  // Makes `run` return soon. Any thread.
  void stop();
  // Connections accepted and not yet closed. Any thread.
  std::size_t openConnections() const;
  // Handler threads started so far (they are kept for later requests). Any thread.
  std::size_t handlerThreadCount();
  // Request bytes read from all clients so far (lets tests know a byte was taken). Any thread.
  std::size_t requestBytesReceived() const { return bytesReceived_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { reading, handling, writing };
  struct Connection;
  struct Finished {
    std::uint64_t id;
    std::optional<std::string> head;  // none: close without a reply
    std::string body;
  };

  // Accepts what is waiting; false when the listener has failed for good.
  bool acceptReady(Clock::time_point now);
  void admit(int fd, Clock::time_point now);
  void readReady(Connection& connection, Clock::time_point now);
  void handOver(Connection& connection);
  void finishedReady(Clock::time_point now);
  void startWriting(Connection& connection, Finished&& finished, Clock::time_point now);
  void writeReady(Connection& connection, Clock::time_point now);
  void closeConnection(std::uint64_t id);
  void expire(Clock::time_point now);
  int waitMilliseconds(Clock::time_point now) const;
  void pauseAccepting(Clock::time_point now);
  void handlerLoop();

  const int listener_;
  const RequestHandler handler_;
  const ServerOptions options_;
  int events_ = -1;  // epoll
  int wake_ = -1;    // eventfd: a handler finished, or stop

  // Event thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::list<std::uint64_t> waitingForRequest_;  // least recent request bytes first
  std::list<std::uint64_t> waitingForClient_;   // replies stalled on the client, least recent progress first
  std::uint64_t nextId_ = 2;                    // 0 and 1 tag the listener and the wake-up
  bool accepting_ = true;
  Clock::time_point resumeAccepting_{};
  std::chrono::milliseconds acceptBackoff_{50};
  std::optional<Clock::time_point> lastCapLog_;
  std::vector<char> readBuffer_;

  std::atomic<std::size_t> open_ = 0;
  std::atomic<std::size_t> bytesReceived_ = 0;
  std::atomic<bool> stopping_ = false;

  // Handler threads and the hand-over in both directions, under `lock_`.
  std::mutex lock_;
  std::condition_variable workArrived_;
  std::deque<std::pair<std::uint64_t, Request>> work_;
  std::deque<Finished> finished_;
  std::vector<std::thread> handlers_;
  std::size_t idleHandlers_ = 0;
  bool handlersStopping_ = false;
};

// Raises the soft limit of open descriptors to the hard limit, so the connection
// cap and not the descriptor limit decides when clients are turned away. Returns
// the limit now in force.
std::size_t raiseOpenFileLimit();

// Whether the idle exit may end the process now.
bool idleExitDue(std::chrono::steady_clock::duration sinceLastUse, double idleSeconds, std::size_t connectionsInFlight,
                 DownloadPhase downloadPhase, bool playerBusy);

// Starts the detached idle-exit thread: every 30 s it checks `idleExitDue` and ends
// the process with status 0 after logging "idle for N minutes, quitting".
void startIdleExit(Service& service, const ConnectionServer& server);

// Logs nothing more and ends the process at once (other threads are live).
[[noreturn]] void endProcess(int status);

}  // namespace quillen::voice
