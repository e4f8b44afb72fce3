/*
 * Serves many connections from one epoll loop, with a small pool of threads to compute the
 * replies. run() alone owns the connections and the two waiting lists: it accepts, reads until a
 * request is complete, queues it, and later writes the reply and closes. Handler threads touch
 * only the queues and counters guarded by lock_, and report back by id through finished_ and the
 * wake_ eventfd. Both lists are kept in order of last progress, so timeouts need to look only at
 * the front. The end of the code raises the descriptor limit and ends an idle process.
 */
#include "quillen_voice/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "quillen_voice/log.h"
#include "quillen_voice/service.h"

namespace quillen::voice {

namespace {

// These two values share the epoll tag with connection ids, so no connection may be given id 0 or
// 1.
constexpr std::uint64_t listenerTag = 0;
constexpr std::uint64_t wakeTag = 1;
constexpr int eventsPerWait = 256;
constexpr int acceptsPerWake = 64;  // then serve the others before accepting more
constexpr std::chrono::milliseconds firstAcceptBackoff{50};
constexpr std::chrono::milliseconds lastAcceptBackoff{2000};
constexpr std::chrono::seconds capLogInterval{60};

// Registered without edge triggering: readiness is reported on every wait until it is used up, so
// a handler may stop early and carry on next round.
void watch(int events, int fd, std::uint32_t what, std::uint64_t tag) {
  epoll_event event{};
  event.events = what;
  event.data.u64 = tag;
  if (::epoll_ctl(events, EPOLL_CTL_ADD, fd, &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "can't watch a connection");
  }
}

void unwatch(int events, int fd) { ::epoll_ctl(events, EPOLL_CTL_DEL, fd, nullptr); }

}  // namespace

// Holds one connection from accept to close. Destroying it doesn't close fd, so removal goes
// through closeConnection. place is valid only while listed is true; being a list iterator, it
// survives a splice to the end.
struct ConnectionServer::Connection {
  std::uint64_t id = 0;
  int fd = -1;
  Phase phase = Phase::reading;
  RequestReader reader;
  Clock::time_point lastProgress;  // the last request bytes, or the last reply bytes taken
  bool listed = false;             // in waitingForRequest_ (reading) or waitingForClient_ (writing)
  std::list<std::uint64_t>::iterator place;
  std::string head;  // the reply, once handled
  std::string body;
  std::size_t written = 0;  // of head, then body
};

// Sorts accept errors: retry leaves the listener watched, transient pauses accepting for a while,
// and fatal ends run(). An unknown error counts as fatal.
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

ConnectionServer::ConnectionServer(int listener, RequestHandler handler, ServerOptions options)
    : listener_(listener), handler_(std::move(handler)), options_(options), readBuffer_(readChunkBytes) {
  // Readiness can be stale by the time accept runs (the client gave up), and a
  // blocking accept would then stall every connection.
  int flags = ::fcntl(listener_, F_GETFL);
  if (flags >= 0) ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK);
  events_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (events_ < 0 || wake_ < 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    if (events_ >= 0) ::close(events_);
    if (wake_ >= 0) ::close(wake_);
    throw std::system_error(error, std::generic_category(), "can't wait for connections");
  }
  // A constructor that throws gets no destructor call, so both descriptors are closed here by
  // hand.
  try {
    watch(events_, listener_, EPOLLIN, listenerTag);
    watch(events_, wake_, EPOLLIN, wakeTag);
  } catch (...) {
    ::close(events_);
    ::close(wake_);
    throw;
  }
}

// run() must have returned by now. Handlers finish the request they are on, which join waits for,
// but leave queued ones unanswered. The descriptors are closed after the join because a finishing
// handler still writes to wake_. The listener stays open.
ConnectionServer::~ConnectionServer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    handlersStopping_ = true;
  }
  workArrived_.notify_all();
  for (std::thread& thread : handlers_) thread.join();
  for (auto& [id, connection] : connections_) ::close(connection->fd);
  ::close(events_);
  ::close(wake_);
}

// The flag is set before the write, so the loop that this wakes finds it set. Without the write, a
// wait with no deadline would not return.
void ConnectionServer::stop() {
  stopping_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

std::size_t ConnectionServer::openConnections() const { return open_; }

// Locked because handOver may be adding a thread at the same time.
std::size_t ConnectionServer::handlerThreadCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return handlers_.size();
}

// Returns after stop(), a failed wait or a fatal accept error. Each round serves the ready
// descriptors, then expires the slow clients, then resumes accepting if its pause is over.
void ConnectionServer::run() {
  epoll_event ready[eventsPerWait];
  while (!stopping_) {
    int count = ::epoll_wait(events_, ready, eventsPerWait, waitMilliseconds(Clock::now()));
    if (count < 0) {
      if (errno == EINTR) continue;
      log(std::string("can't wait for connections: ") + std::strerror(errno));
      return;
    }
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < count; ++i) {
      const std::uint64_t tag = ready[i].data.u64;
      if (tag == listenerTag) {
        if (accepting_ && !acceptReady(now)) return;
      } else if (tag == wakeTag) {
        finishedReady(now);
      } else {
        // Events carry ids, not pointers, so an event for a connection that an earlier step of
        // this round closed finds nothing instead of freed memory.
        auto found = connections_.find(tag);
        if (found == connections_.end()) continue;  // closed earlier in this round
        Connection& connection = *found->second;
        if (connection.phase == Phase::reading) {
          readReady(connection, now);
        } else if (connection.phase == Phase::writing) {
          writeReady(connection, now);
        }
      }
    }
    const Clock::time_point after = Clock::now();
    expire(after);
    // If the listener can't be watched again, another and longer pause follows instead of the loop
    // ending.
    if (!accepting_ && after >= resumeAccepting_) {
      try {
        watch(events_, listener_, EPOLLIN, listenerTag);
        accepting_ = true;
      } catch (const std::system_error& error) {
        log(std::string("accept failed: ") + error.what());
        pauseAccepting(after);
      }
    }
  }
}

// Returns false only when the server can't go on. Stopping after 64 accepts loses nothing: the
// listener is still readable and shows up in the next wait.
bool ConnectionServer::acceptReady(Clock::time_point now) {
  for (int accepted = 0; accepted < acceptsPerWake; ++accepted) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // One success resets the delay, so the next shortage starts again at 50 ms.
      acceptBackoff_ = firstAcceptBackoff;
      admit(fd, now);
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return true;
    switch (classifyAcceptError(error)) {
      case AcceptFailure::retry:
        return true;
      case AcceptFailure::transient:
        log(std::string("accept failed: ") + std::strerror(error));
        pauseAccepting(now);
        return true;
      case AcceptFailure::fatal:
        log(std::string("accept failed: ") + std::strerror(error));
        return false;
    }
  }
  return true;
}

// Takes ownership of fd: it is either registered or closed on return.
void ConnectionServer::admit(int fd, Clock::time_point now) {
  if (open_ >= options_.maxConnections) {
    // Clients that keep a connection open without finishing a request must not
    // lock everyone else out; a request already being answered is never dropped.
    const bool room = !waitingForRequest_.empty();
    // Logged at most once a minute, since at the limit each new client would otherwise add a line.
    if (!lastCapLog_ || now - *lastCapLog_ >= capLogInterval) {
      lastCapLog_ = now;
      log("connections: " + std::to_string(options_.maxConnections) + " open, " +
          (room ? "closing the ones that waited longest for their request" : "turning new ones away"));
    }
    if (!room) {
      ::close(fd);
      return;
    }
    // The front has gone longest without sending request bytes. Closing it frees exactly the one
    // place needed.
    closeConnection(waitingForRequest_.front());
  }
  auto connection = std::make_unique<Connection>();
  connection->id = nextId_++;
  connection->fd = fd;
  connection->lastProgress = now;
  try {
    watch(events_, fd, EPOLLIN, connection->id);
  } catch (const std::system_error& error) {
    log(std::string("can't serve a connection: ") + error.what());
    ::close(fd);
    return;
  }
  // Listed and counted only after watch succeeded, so the failure path above has nothing to undo
  // but the descriptor.
  connection->place = waitingForRequest_.insert(waitingForRequest_.end(), connection->id);
  connection->listed = true;
  connections_.emplace(connection->id, std::move(connection));
  ++open_;
}

// May close the connection, so the caller must not use the reference afterwards.
void ConnectionServer::readReady(Connection& connection, Clock::time_point now) {
  ssize_t got = ::recv(connection.fd, readBuffer_.data(), connection.reader.wanted(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  RequestReader::Progress progress;
  if (got > 0) {
    progress = connection.reader.received(std::string_view(readBuffer_.data(), static_cast<std::size_t>(got)));
    bytesReceived_ += static_cast<std::size_t>(got);
    connection.lastProgress = now;
    // Moving to the end keeps the list in order of lastProgress, which expire() and
    // waitMilliseconds() rely on.
    waitingForRequest_.splice(waitingForRequest_.end(), waitingForRequest_, connection.place);
  } else {
    // End of input or a real error. The reader decides whether what has arrived already makes a
    // request.
    progress = connection.reader.ended();
  }
  if (progress == RequestReader::Progress::complete) {
    handOver(connection);
  } else if (progress == RequestReader::Progress::drop) {
    closeConnection(connection.id);
  }
}

// Passes the request to the pool. From here until finishedReady the connection is in neither list,
// so neither a timeout nor the connection limit can close it.
void ConnectionServer::handOver(Connection& connection) {
  // Not watched while it is handled: a client that resets meanwhile would
  // otherwise report its error on every wait.
  unwatch(events_, connection.fd);
  waitingForRequest_.erase(connection.place);
  connection.listed = false;
  connection.phase = Phase::handling;
  std::unique_lock<std::mutex> guard(lock_);
  work_.emplace_back(connection.id, connection.reader.take());
  // Threads start only on demand: with 2 requests queued and 1 handler idle, one more is started
  // unless the pool is full. If starting fails but others exist, the request waits for one of
  // them.
  if (work_.size() > idleHandlers_ && handlers_.size() < options_.handlerThreads) {
    try {
      handlers_.emplace_back([this] { handlerLoop(); });
    } catch (const std::system_error& error) {
      log(std::string("can't start a handler thread: ") + error.what());
      if (handlers_.empty()) {
        // Nobody would ever answer it.
        work_.pop_back();
        guard.unlock();
        closeConnection(connection.id);
        return;
      }
    }
  }
  guard.unlock();
  workArrived_.notify_one();
}

// The lock is held except while the handler runs, so slow requests don't block the loop or one
// another.
void ConnectionServer::handlerLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    // Counted under the lock, so handOver sees how many threads are free to take work.
    ++idleHandlers_;
    workArrived_.wait(guard, [this] { return !work_.empty() || handlersStopping_; });
    --idleHandlers_;
    // Tested before taking work, so a stop wins over a filled queue.
    if (handlersStopping_) return;
    auto [id, request] = std::move(work_.front());
    work_.pop_front();
    guard.unlock();

    // Starts without a head; if the handler gives no response or throws, it stays that way and
    // finishedReady closes the connection without a reply.
    Finished finished{id, std::nullopt, {}};
    try {
      if (std::optional<Response> response = handler_(request)) {
        finished.head = formatHead(response->status, response->headers, static_cast<long long>(std::time(nullptr)));
        finished.body = std::move(response->body);
      }
    } catch (const std::exception& error) {
      log(std::string("request failed: ") + error.what());
    }

    guard.lock();
    finished_.push_back(std::move(finished));
    // Written after the reply is queued, so the loop finds it when it wakes.
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

// The counter is reset before the queue is taken. A reply that arrives in between is picked up now
// or causes one more wake; in the reverse order it could be left waiting.
void ConnectionServer::finishedReady(Clock::time_point now) {
  std::uint64_t count = 0;
  (void)!::read(wake_, &count, sizeof count);
  std::deque<Finished> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Swapping keeps the lock short: replies are written without holding up the handlers.
    done.swap(finished_);
  }
  for (Finished& finished : done) {
    auto found = connections_.find(finished.id);
    if (found == connections_.end()) continue;
    if (!finished.head) {
      closeConnection(finished.id);
    } else {
      startWriting(*found->second, std::move(finished), now);
    }
  }
}

// Tries to send at once, so a reply that fits the socket buffer never needs a watch or a place in
// a list.
void ConnectionServer::startWriting(Connection& connection, Finished&& finished, Clock::time_point now) {
  connection.phase = Phase::writing;
  connection.head = std::move(*finished.head);
  connection.body = std::move(finished.body);
  connection.written = 0;
  connection.lastProgress = now;
  writeReady(connection, now);
}

// Sends until everything is out, the socket is full or the client is gone. May close the
// connection, so the reference is dead to the caller afterwards.
void ConnectionServer::writeReady(Connection& connection, Clock::time_point now) {
  const std::size_t total = connection.head.size() + connection.body.size();
  bool progressed = false;
  while (connection.written < total) {
    iovec pieces[2];
    int count = 0;
    // written counts across head and body. With a head of 100 bytes and a body of 50, written 120
    // means the body goes on at byte 20.
    if (connection.written < connection.head.size()) {
      pieces[count++] = {connection.head.data() + connection.written, connection.head.size() - connection.written};
      pieces[count++] = {connection.body.data(), connection.body.size()};
    } else {
      std::size_t at = connection.written - connection.head.size();
      pieces[count++] = {connection.body.data() + at, connection.body.size() - at};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t wrote = ::sendmsg(connection.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (wrote <= 0) {
      closeConnection(connection.id);  // the client went away
      return;
    }
    connection.written += static_cast<std::size_t>(wrote);
    progressed = true;
  }
  // One request per connection: a complete reply is followed by the close.
  if (connection.written == total) {
    closeConnection(connection.id);
    return;
  }
  // The first time the socket fills up, the connection is watched for room and listed; later calls
  // only refresh its place, and only if bytes went out.
  if (!connection.listed) {
    try {
      watch(events_, connection.fd, EPOLLOUT, connection.id);
    } catch (const std::system_error& error) {
      log(std::string("can't write a reply: ") + error.what());
      closeConnection(connection.id);
      return;
    }
    connection.place = waitingForClient_.insert(waitingForClient_.end(), connection.id);
    connection.listed = true;
  } else if (progressed) {
    connection.lastProgress = now;
    waitingForClient_.splice(waitingForClient_.end(), waitingForClient_, connection.place);
  }
}

// An unknown id is ignored. Frees the Connection, so references to it and its place in the list
// are invalid afterwards.
void ConnectionServer::closeConnection(std::uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  if (connection.listed) {
    (connection.phase == Phase::reading ? waitingForRequest_ : waitingForClient_).erase(connection.place);
  }
  --open_;                 // first, so a client that saw its connection end finds it counted out
  ::close(connection.fd);  // also leaves the event queue
  connections_.erase(found);
}

// Each list runs from oldest to newest progress, so the first one still in time ends its loop.
// Both outcomes for an expired entry take it off the list, so the loops move on.
void ConnectionServer::expire(Clock::time_point now) {
  while (!waitingForRequest_.empty()) {
    Connection& connection = *connections_.at(waitingForRequest_.front());
    if (now - connection.lastProgress < options_.receiveTimeout) break;
    // Silence is treated like end of input, so a request the reader accepts as finished is still
    // answered.
    if (connection.reader.ended() == RequestReader::Progress::complete) {
      handOver(connection);
    } else {
      closeConnection(connection.id);
    }
  }
  while (!waitingForClient_.empty()) {
    Connection& connection = *connections_.at(waitingForClient_.front());
    if (now - connection.lastProgress < options_.sendTimeout) break;
    closeConnection(connection.id);
  }
}

// Gives the time to the nearest deadline, or -1 to wait without limit when there is none.
int ConnectionServer::waitMilliseconds(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point deadline) {
    if (!next || deadline < *next) next = deadline;
  };
  if (!waitingForRequest_.empty()) {
    consider(connections_.at(waitingForRequest_.front())->lastProgress + options_.receiveTimeout);
  }
  if (!waitingForClient_.empty()) {
    consider(connections_.at(waitingForClient_.front())->lastProgress + options_.sendTimeout);
  }
  if (!accepting_) consider(resumeAccepting_);
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up, because rounding 0.4 ms down to 0 would make the loop spin until the deadline. The
  // cap of 60000 keeps the value within int; an early wake merely computes it again.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::min<long long>(wait, 60000));
}

void ConnectionServer::pauseAccepting(Clock::time_point now) {
  // Out of descriptors or memory: let the connections we have finish and free
  // theirs, and keep serving them meanwhile.
  unwatch(events_, listener_);
  accepting_ = false;
  // Repeated failures wait 50, 100, 200, 400, 800, 1600 and then 2000 ms each. The listener has to
  // be unwatched meanwhile, or a pending client would end every wait at once.
  resumeAccepting_ = now + acceptBackoff_;
  acceptBackoff_ = std::min(acceptBackoff_ * 2, lastAcceptBackoff);
}

// Raises the soft limit to the hard one, which needs no privilege. Returns the limit now in force,
// the old one if raising failed, or 0 if it can't be read.
std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// True only when nothing is going on. The time must be exceeded, not just reached: with
// idleSeconds 900, exactly 900 seconds is not yet due.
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

// The detached thread keeps both references until the process ends, so service and server must
// live that long. It checks every 30 seconds, so the exit can come that much late.
void startIdleExit(Service& service, const ConnectionServer& server) {
  std::thread([&service, &server] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      auto since = Service::Clock::now() - service.lastUsed();
      DownloadPhase phase = service.collaborators().downloader->phase();
      bool busy = service.collaborators().player->busy();
      if (!idleExitDue(since, service.settings().idleSeconds, server.openConnections(), phase, busy)) continue;
      log("idle for " + std::to_string(static_cast<long long>(service.settings().idleSeconds) / 60) +
          " minutes, quitting");
      endProcess(0);
    }
  }).detach();
}

// Ends the process at once, without running destructors or exit handlers or flushing stdio
// buffers, so other threads need not be stopped first.
void endProcess(int status) { ::_exit(status); }

}  // namespace quillen::voice
