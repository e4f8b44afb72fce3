// The connection layer over real loopback sockets (event-driven reading, the
// connection cap, receive and send timeouts, handler threads), the accept
// loop's error handling and the idle-exit decision.
#include "quillen_voice/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillen_voice/tests/connection_harness.h"

namespace quillen::voice {
namespace {

// Checks two decisions by table, the sorting of accept errors and the idle exit, and then drives a
// live server through client sockets. A socket test wraps an EchoHandler in a ServerUnderTest,
// often with one option set so low that its limit is soon reached, and reads until the server
// closes. Where the order of events matters, the test waits on the server's counts or the
// handler's holding count first, since sending bytes does not show that the server has acted on
// them. The handler is declared before the server, so it outlives the server that calls it.
TEST(AcceptErrors, TransientOnesAreRetriedAndOnlyALostListenerIsFatal) {
  const std::vector<std::pair<int, AcceptFailure>> cases = {
      {EINTR, AcceptFailure::retry},
      {ECONNABORTED, AcceptFailure::retry},
      {EMFILE, AcceptFailure::transient},
      {ENFILE, AcceptFailure::transient},
      {ENOBUFS, AcceptFailure::transient},
      {ENOMEM, AcceptFailure::transient},
      {ENETDOWN, AcceptFailure::transient},
      {EPROTO, AcceptFailure::transient},
      {EHOSTUNREACH, AcceptFailure::transient},
      {ENETUNREACH, AcceptFailure::transient},
      {EBADF, AcceptFailure::fatal},
      {ENOTSOCK, AcceptFailure::fatal},
      {EINVAL, AcceptFailure::fatal},
  };
  for (auto [error, expected] : cases) EXPECT_EQ(classifyAcceptError(error), expected) << error;
}

// The limit of 600 seconds must be passed, not just met: 601 is due and 600 is not. A request in
// flight, a busy player or a download at work each blocks the exit alone, while a failed download
// does not.
TEST(IdleExit, Decision) {
  using std::chrono::seconds;
  struct Case {
    int idleFor;
    std::size_t inFlight;
    DownloadPhase phase;
    bool playerBusy;
    bool due;
  };
  const std::vector<Case> cases = {
      {601, 0, DownloadPhase::idle, false, true},
      {600, 0, DownloadPhase::idle, false, false},
      {30, 0, DownloadPhase::idle, false, false},
      {601, 1, DownloadPhase::idle, false, false},  // a long "/speak" in flight
      {601, 0, DownloadPhase::downloading, false, false},
      {601, 0, DownloadPhase::verifying, false, false},
      {601, 0, DownloadPhase::unpacking, false, false},
      {601, 0, DownloadPhase::failed, false, true},
      {601, 0, DownloadPhase::idle, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idleExitDue(seconds(c.idleFor), 600, c.inFlight, c.phase, c.playerBusy), c.due)
        << c.idleFor << " " << c.inFlight << " " << static_cast<int>(c.phase) << " " << c.playerBusy;
  }
}

}  // namespace
}  // namespace quillen::voice

namespace quillen::voice {
namespace {

using testing::connectTo;
using testing::readUntilClosed;
using testing::sendText;
using testing::ServerUnderTest;

// Answers every request with its path and body; "/hold" waits until released.
struct EchoHandler {
  // Guards holding and released, which handler threads and the test thread both touch.
  std::mutex lock;
  std::condition_variable changed;
  // Counts arrivals at "/hold" and never goes down, so a later wait must ask for the total so far,
  // not for the newcomers.
  int holding = 0;
  bool released = false;

  std::optional<Response> operator()(const Request& request) {
    if (request.path == "/hold") {
      std::unique_lock<std::mutex> guard(lock);
      ++holding;
      changed.notify_all();
      // Waiting gives up the lock, so further "/hold" requests can arrive and release() can get
      // in. Once released, the request falls through to the ordinary echo, which is why its body
      // is "/hold|".
      changed.wait(guard, [this] { return released; });
    }
    if (request.path == "/none") return std::nullopt;
    if (request.path == "/throw") throw std::runtime_error("route failed");
    // 16 << 20 is 16,777,216 bytes, sized so that a client that reads nothing leaves most of the
    // reply unsent.
    if (request.path == "/large") return Response{200, {}, std::string(16 << 20, 'x')};
    return Response{200, {{"Content-Length", std::to_string(request.body.size())}}, request.path + "|" + request.body};
  }
  void waitForHolding(int count) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return holding >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

// A reply with no blank line gives "", just like a reply with an empty body, so the tests compare
// against bodies that are not empty.
std::string bodyOf(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

TEST(ConnectionServer, AnswersOnceWithStatusLineServerAndDateThenCloses) {
  EchoHandler echo;
  ServerUnderTest server([&](const Request& request) { return echo(request); });
  std::string reply = server.exchange("POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello");
  const std::string start = "HTTP/1.0 200 OK\r\nServer: Quillen/0.1\r\nDate: ";
  EXPECT_EQ(reply.substr(0, start.size()), start);
  // Matching across the line end also pins the order: the handler's own header follows straight
  // after Date, and the blank line comes next.
  EXPECT_NE(reply.find(" GMT\r\nContent-Length: 5\r\n\r\n"), std::string::npos) << reply;
  EXPECT_EQ(bodyOf(reply), "/x|hello");
  EXPECT_TRUE(server.waitForOpen(0));
}

TEST(ConnectionServer, AFailedOrSilentRouteClosesWithoutReplyAndTheNextIsServed) {
  EchoHandler echo;
  ServerUnderTest server([&](const Request& request) { return echo(request); });
  EXPECT_EQ(server.exchange(get("/none")), "");
  EXPECT_EQ(server.exchange(get("/throw")), "");
  // This reply shows that neither the empty result nor the exception before it stopped the server.
  EXPECT_EQ(bodyOf(server.exchange(get("/after"))), "/after|");
}

TEST(ConnectionServer, AtTheCapTheConnectionThatWaitedLongestForRequestBytesIsClosed) {
  EchoHandler echo;
  ServerOptions options;
  options.maxConnections = 4;
  ServerUnderTest server([&](const Request& request) { return echo(request); }, options);
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(connectTo(server.port()));
    // Waiting for each connection to be counted before opening the next fixes their ages:
    // waiting[0] is the oldest and waiting[3] the youngest.
    ASSERT_TRUE(server.waitForOpen(static_cast<std::size_t>(i + 1)));
  }
  // The second one trickles a byte, so the third has now waited longest after the first.
  std::size_t before = server->requestBytesReceived();
  sendText(waiting[1], "G");
  // The byte must have been read before the cap is hit again, or waiting[1] would still count as
  // older than waiting[2] and be closed in its place.
  ASSERT_TRUE(server.waitForBytes(before + 1));

  EXPECT_EQ(bodyOf(server.exchange(get("/fifth"))), "/fifth|");
  EXPECT_EQ(readUntilClosed(waiting[0]), "");
  waiting.push_back(connectTo(server.port()));  // at the cap again
  ASSERT_TRUE(server.waitForOpen(4));
  // With waiting[0] gone and waiting[1] refreshed by its byte, waiting[2] is the one that has been
  // silent longest.
  EXPECT_EQ(bodyOf(server.exchange(get("/sixth"))), "/sixth|");
  EXPECT_EQ(readUntilClosed(waiting[2]), "");

  // The trickling one is still open and is answered once its request is whole.
  sendText(waiting[1], "ET /second HTTP/1.0\r\n\r\n");
  // The "G" sent earlier and this "ET /second" must join into one request line, so the early byte
  // was kept.
  EXPECT_EQ(bodyOf(readUntilClosed(waiting[1])), "/second|");
  for (int fd : waiting) ::close(fd);
}

TEST(ConnectionServer, AConnectionBeingAnsweredIsNeverClosedForRoom) {
  EchoHandler echo;
  ServerOptions options;
  options.maxConnections = 2;
  ServerUnderTest server([&](const Request& request) { return echo(request); }, options);
  int held = connectTo(server.port());
  sendText(held, get("/hold"));
  // Once the handler holds the request, the connection is being answered and no longer counts as
  // waiting for bytes.
  echo.waitForHolding(1);
  int idle = connectTo(server.port());
  ASSERT_TRUE(server.waitForOpen(2));

  EXPECT_EQ(bodyOf(server.exchange(get("/third"))), "/third|");  // closes the idle one
  EXPECT_EQ(readUntilClosed(idle), "");

  // When every open connection is being answered, a new one is turned away.
  int second = connectTo(server.port());
  sendText(second, get("/hold"));
  echo.waitForHolding(2);
  // Both places are taken by held requests, so the newcomer is closed with no status line at all.
  EXPECT_EQ(server.exchange(get("/refused")), "");

  echo.release();
  EXPECT_EQ(bodyOf(readUntilClosed(held)), "/hold|");
  EXPECT_EQ(bodyOf(readUntilClosed(second)), "/hold|");
  ::close(held);
  ::close(idle);
  ::close(second);
}

TEST(ConnectionServer, SilenceEndsAnUnfinishedHeadButHandsOnAShortBody) {
  EchoHandler echo;
  ServerOptions options;
  options.receiveTimeout = std::chrono::milliseconds(100);
  ServerUnderTest server([&](const Request& request) { return echo(request); }, options);
  int unfinished = connectTo(server.port());
  sendText(unfinished, "GET /never HTTP/1.0\r\n");
  int shortBody = connectTo(server.port());
  sendText(shortBody, "POST /short HTTP/1.0\r\nContent-Length: 10\r\n\r\nabcd");
  // The head never got its blank line, so there is no request to hand on and the connection just
  // ends.
  EXPECT_EQ(readUntilClosed(unfinished), "");
  // Four of the ten announced bytes came; after the silence the handler gets those four as the
  // body.
  EXPECT_EQ(bodyOf(readUntilClosed(shortBody)), "/short|abcd");
  ::close(unfinished);
  ::close(shortBody);
}

// A blocking write of a reply the client never reads held its thread for as
// long as the client liked; with one handler thread nothing else was answered.
TEST(ConnectionServer, AClientThatReadsNoReplyHoldsNoThreadAndIsDroppedAfterTheSendTimeout) {
  EchoHandler echo;
  ServerOptions options;
  // With a single thread, one blocked write would be enough to stop "/meanwhile" from being
  // answered.
  options.handlerThreads = 1;
  options.sendTimeout = std::chrono::milliseconds(200);
  ServerUnderTest server([&](const Request& request) { return echo(request); }, options);
  int stalled = connectTo(server.port());
  // A small receive buffer keeps the client's kernel from taking in much of the reply on its
  // behalf.
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendText(stalled, get("/large"));
  EXPECT_EQ(bodyOf(server.exchange(get("/meanwhile"))), "/meanwhile|");
  // The client still has its end open here, so the count can reach zero only because the server
  // dropped it.
  EXPECT_TRUE(server.waitForOpen(0));
  ::close(stalled);
}

TEST(ConnectionServer, HandlerThreadsStayWithinTheirCap) {
  EchoHandler echo;
  ServerOptions options;
  options.handlerThreads = 2;
  ServerUnderTest server([&](const Request& request) { return echo(request); }, options);
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(connectTo(server.port()));
    sendText(clients.back(), get("/hold"));
  }
  // Five requests meet two threads: two are held in the handler and the other three have to wait
  // for a free thread.
  echo.waitForHolding(2);
  EXPECT_EQ(server->handlerThreadCount(), 2u);
  echo.release();
  for (int fd : clients) {
    EXPECT_EQ(bodyOf(readUntilClosed(fd)), "/hold|");
    ::close(fd);
  }
  // The three waiting requests were served by the same two threads, which stay after the work is
  // done.
  EXPECT_EQ(server->handlerThreadCount(), 2u);
}

}  // namespace
}  // namespace quillen::voice
