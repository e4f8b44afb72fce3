// The accept loop's error handling, the connection cap and the idle-exit decision.
#include "quillen_voice/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace quillen::voice {
namespace {

TEST(AcceptErrors, TransientOnesAreRetriedAndOnlyALostListenerIsFatal) {
  const std::vector<std::pair<int, AcceptFailure>> cases = {
      {EINTR, AcceptFailure::retry},         {ECONNABORTED, AcceptFailure::retry},
      {EMFILE, AcceptFailure::transient},    {ENFILE, AcceptFailure::transient},
      {ENOBUFS, AcceptFailure::transient},   {ENOMEM, AcceptFailure::transient},
      {ENETDOWN, AcceptFailure::transient},  {EPROTO, AcceptFailure::transient},
      {EHOSTUNREACH, AcceptFailure::transient}, {ENETUNREACH, AcceptFailure::transient},
      {EBADF, AcceptFailure::fatal},         {ENOTSOCK, AcceptFailure::fatal},
      {EINVAL, AcceptFailure::fatal},
  };
  for (auto [error, expected] : cases) EXPECT_EQ(classifyAcceptError(error), expected) << error;
}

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

TEST(ConnectionGate, HoldsAtTheCapUntilOneLeaves) {
  ConnectionGate gate(2);
  gate.waitForRoom();
  gate.enter();
  gate.waitForRoom();
  gate.enter();
  EXPECT_EQ(gate.inFlight(), 2u);
  std::atomic<bool> through = false;
  std::thread waiter([&] {
    gate.waitForRoom();
    through = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(through);
  gate.leave();
  waiter.join();
  EXPECT_TRUE(through);
  EXPECT_EQ(gate.inFlight(), 1u);
}

}  // namespace
}  // namespace quillen::voice
