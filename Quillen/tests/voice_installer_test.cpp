/*
 * Tests how VoiceInstaller turns replies of a local health endpoint into a VoiceStatus and when it
 * polls, reports and stops. statusFrom maps a reply to a status without needing an installer. The
 * remaining tests start an installer on a fake queue and HTTP client, move time with advance,
 * answer requests by their index in sent, and call runPosted to deliver the answers. Changes
 * arrive through onChange, which the Watcher fixture collects.
 */
#include "Quillen/core/voice_installer.h"

#include <gtest/gtest.h>

#include "Quillen/tests/fakes.h"

namespace quillen::app {
namespace {

using nlohmann::json;
using Phase = VoiceStatus::Phase;
using namespace std::chrono_literals;

const std::string health = "http://127.0.0.1:47213/health";
const std::string retryURL = "http://127.0.0.1:47213/setup/retry";

// A text in "setup" decides first: "missing" with an error is still checking. The error counts
// only when "setup" is absent or not a string, and with neither the voice is ready. Matching is
// case-sensitive, so "Failed" is just an unknown word. Byte counts are cut toward zero (7.9 gives
// 7, -3.5 gives -3), and a count that is not a number, such as "20", gives 0. A failed status
// drops the counts, as the row with 9 received shows.
TEST(VoiceStatusTest, TheHealthReplyMapsToAStatus) {
  struct Case {
    const char* reply;  // nullptr: no JSON object arrived
    VoiceStatus expected;
  } cases[] = {
      {nullptr, {Phase::checking, 0, 0, std::nullopt}},
      {R"({"setup": "failed", "download": {"error": "the disk is full"}})",
       {Phase::failed, 0, 0, "The voice couldn\u2019t be set up: the disk is full. Try again."}},
      {R"({"setup": "failed"})",
       {Phase::failed, 0, 0, "The voice couldn\u2019t be set up: the download failed. Try again."}},
      {R"({"setup": "failed", "download": {"error": 5, "received": 9}})",
       {Phase::failed, 0, 0, "The voice couldn\u2019t be set up: the download failed. Try again."}},
      {R"({"setup": "downloading", "download": {"phase": "downloading", "received": 10, "total": 20}})",
       {Phase::downloading, 10, 20, std::nullopt}},
      {R"({"setup": "downloading", "download": {"phase": "verifying", "received": 20, "total": 20}})",
       {Phase::verifying, 20, 20, std::nullopt}},
      {R"({"setup": "downloading", "download": {"phase": "unpacking", "received": 10, "total": 20}})",
       {Phase::installing, 10, 20, std::nullopt}},
      {R"({"setup": "downloading", "download": {"phase": "waiting", "received": 7.9, "total": "20"}})",
       {Phase::downloading, 7, 0, std::nullopt}},
      {R"({"setup": "downloading", "download": {"received": -3.5}})", {Phase::downloading, -3, 0, std::nullopt}},
      {R"({"setup": "downloading"})", {Phase::downloading, 0, 0, std::nullopt}},
      {R"({"setup": "downloading", "download": [1]})", {Phase::downloading, 0, 0, std::nullopt}},
      {R"({"setup": "missing", "error": "no voice"})", {Phase::checking, 0, 0, std::nullopt}},
      {R"({"setup": "Failed"})", {Phase::checking, 0, 0, std::nullopt}},
      {R"({"setup": null, "error": "model not found"})",
       {Phase::failed, 0, 0, "The voice couldn\u2019t start (model not found)."}},
      {R"({"error": "not found"})", {Phase::failed, 0, 0, "The voice couldn\u2019t start (not found)."}},
      {R"({"setup": 3, "error": "x"})", {Phase::failed, 0, 0, "The voice couldn\u2019t start (x)."}},
      {R"({"setup": null, "error": null})", {Phase::ready, 0, 0, std::nullopt}},
      {R"({"ok": true})", {Phase::ready, 0, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Stays empty for a nullptr row, which is how statusFrom is told that no object arrived.
    std::optional<json> reply;
    if (c.reply) reply = json::parse(c.reply);
    EXPECT_EQ(VoiceInstaller::statusFrom(reply), c.expected) << (c.reply ? c.reply : "none");
  }
}

TEST(VoiceStatusTest, ThePageFormHasExactlyItsFourKeys) {
  // Comparing whole objects also fails on an extra key, not only on a missing or wrong one.
  EXPECT_EQ(VoiceStatus{}.json(), json({{"phase", "checking"}, {"received", 0}, {"total", 0}, {"message", nullptr}}));
  VoiceStatus failed{Phase::failed, 0, 0, "m"};
  EXPECT_EQ(failed.json()["message"], "m");
  for (const char* text : {"checking", "downloading", "verifying", "installing", "ready", "failed"}) {
    // Must be an ASSERT, because the next line dereferences the optional. The loop checks that
    // each name survives the trip to a phase and back.
    ASSERT_TRUE(phaseNamed(text)) << text;
    EXPECT_STREQ(phaseText(*phaseNamed(text)), text);
  }
  // "unpacking" is a word of the health reply, where it maps to installing; it is not a phase name
  // of its own.
  EXPECT_EQ(phaseNamed("unpacking"), std::nullopt);
}

// The queue and client come first because the installer is built from them. Nothing is started
// here, so each test chooses when the first poll goes out.
struct Watcher {
  FakeMainQueue queue;
  fakes::FakeHttpClient http{queue};
  VoiceInstaller installer{queue, http};
  std::vector<VoiceStatus> changes;
  Watcher() {
    installer.onChange = [this](const VoiceStatus& status) { changes.push_back(status); };
  }
};

const char* downloading =
    R"({"setup": "downloading", "download": {"phase": "downloading", "received": 5, "total": 50}})";
const char* ready = R"({"setup": null, "error": null})";

// One poll leaves at the start and one after each second, so three seconds make 1 + 3 = 4
// requests. The second start adds none, and one more second makes 5.
TEST(VoiceInstallerTest, PollsAtOnceAndEverySecondWithoutWaitingForAnswers) {
  Watcher watcher;
  watcher.installer.start();
  ASSERT_EQ(watcher.http.sent.size(), 1u);
  EXPECT_EQ(watcher.http.sent[0].request.url, health);
  EXPECT_EQ(watcher.http.sent[0].request.method, "GET");
  EXPECT_EQ(watcher.http.sent[0].request.timeout, 5s);
  EXPECT_EQ(watcher.http.sent[0].request.headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-Quillen", "1"}}));
  watcher.queue.advance(3s);
  EXPECT_EQ(watcher.http.sent.size(), 4u);  // none answered: they overlap
  watcher.installer.start();                // polling runs: no extra poll, no second timer
  watcher.queue.advance(1s);
  EXPECT_EQ(watcher.http.sent.size(), 5u);
  EXPECT_EQ(watcher.queue.activeTimers(), 1u);
}

// Three polls are outstanding after two seconds, and each meets a different kind of failure: no
// connection, a body that is not JSON, and JSON that is not an object. All three map to checking,
// which is already the status, so nothing is reported.
TEST(VoiceInstallerTest, ANotRunningServiceNeverChangesTheStatus) {
  Watcher watcher;
  watcher.installer.start();
  watcher.queue.advance(2s);
  watcher.http.fail(0);
  watcher.http.answer(1, 503, "not json");
  watcher.http.answer(2, 200, "[1, 2]");
  watcher.queue.runPosted();
  EXPECT_TRUE(watcher.changes.empty());
  EXPECT_EQ(watcher.installer.status().phase, Phase::checking);
}

// Both outstanding polls get the same reply. The first changes the status and is reported; the
// second equals the current status and is not.
TEST(VoiceInstallerTest, TheSameReplyTwiceIsReportedOnce) {
  Watcher watcher;
  watcher.installer.start();
  watcher.queue.advance(1s);
  watcher.http.answerAll(200, downloading);
  watcher.queue.runPosted();
  ASSERT_EQ(watcher.changes.size(), 1u);
  EXPECT_EQ(watcher.changes[0], (VoiceStatus{Phase::downloading, 5, 50, std::nullopt}));
}

// Ten further seconds must add no request, so the count stays at the single poll sent by start.
TEST(VoiceInstallerTest, PollingStopsForGoodAtReady) {
  Watcher watcher;
  watcher.installer.start();
  watcher.http.answer(0, 200, ready);
  watcher.queue.runPosted();
  EXPECT_FALSE(watcher.installer.polling());
  watcher.queue.advance(10s);
  EXPECT_EQ(watcher.http.sent.size(), 1u);
  ASSERT_EQ(watcher.changes.size(), 1u);
  EXPECT_EQ(watcher.changes[0].phase, Phase::ready);
}

// Since polls overlap, answers can arrive out of order. If the late one were applied, the status
// would fall back to downloading, and with polling stopped no later poll would correct it.
TEST(VoiceInstallerTest, AStaleAnswerArrivingAfterReadyDoesNotOverwriteIt) {
  Watcher watcher;
  watcher.installer.start();
  watcher.queue.advance(1s);  // two polls outstanding
  watcher.http.answer(1, 200, ready);
  watcher.queue.runPosted();
  watcher.http.answer(0, 200, downloading);  // the slow first poll, answered late
  watcher.queue.runPosted();
  EXPECT_EQ(watcher.installer.status().phase, Phase::ready);
  ASSERT_EQ(watcher.changes.size(), 1u);
  EXPECT_EQ(watcher.changes.back().phase, Phase::ready);
}

TEST(VoiceInstallerTest, RetryReportsCheckingPostsAndPollsAgain) {
  Watcher watcher;
  watcher.installer.start();
  watcher.http.answer(0, 200, R"({"setup": "failed"})");
  watcher.queue.runPosted();
  // Failed does not end polling, so this second sends another poll, which is then answered with
  // ready.
  watcher.queue.advance(1s);
  watcher.http.answer(1, 200, ready);
  watcher.queue.runPosted();
  ASSERT_FALSE(watcher.installer.polling());
  std::size_t before = watcher.changes.size();

  watcher.installer.retry();
  // The retry is reported as checking at once, before any answer to it has arrived.
  ASSERT_EQ(watcher.changes.size(), before + 1);
  EXPECT_EQ(watcher.changes.back(), VoiceStatus{});
  EXPECT_EQ(watcher.http.count("POST", retryURL), 1u);
  // The POST sits in the same list as the polls, so it is picked out by method. Its timeout is 60
  // seconds, against 5 for a poll.
  for (const auto& sent : watcher.http.sent) {
    if (sent.request.method == "POST") {
      EXPECT_EQ(sent.request.timeout, 60s);
      EXPECT_EQ(sent.request.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Quillen", "1"}}));
    }
  }
  // The three are the poll at the start, the one a second later, and the one the retry sends
  // because polling had stopped.
  EXPECT_EQ(watcher.http.count("GET", health), 3u);  // polled at once
  EXPECT_TRUE(watcher.installer.polling());
  watcher.queue.advance(2s);
  EXPECT_EQ(watcher.http.count("GET", health), 5u);
}

// The retry reports checking even though the status is unchanged, unlike a repeated reply. The
// timer is already running, so it is kept and no extra poll is sent.
TEST(VoiceInstallerTest, RetryWhilePollingKeepsTheTimerAndDropsAnswersOfTheOldAttempt) {
  Watcher watcher;
  watcher.installer.start();
  watcher.installer.retry();  // checking again, although it was checking already
  ASSERT_EQ(watcher.changes.size(), 1u);
  EXPECT_EQ(watcher.changes[0], VoiceStatus{});
  EXPECT_EQ(watcher.http.count("GET", health), 1u);  // no extra poll
  EXPECT_EQ(watcher.queue.activeTimers(), 1u);
  watcher.http.answer(0, 200, R"({"setup": "failed"})");  // sent before the retry
  watcher.queue.runPosted();
  // The failure belongs to the poll sent before the retry. Applying it would show the old
  // attempt's error for the new one.
  EXPECT_EQ(watcher.installer.status().phase, Phase::checking);
  watcher.queue.advance(1s);
  // The retry's POST also takes a place in sent, so the newest poll is found as the last entry and
  // not by a fixed index.
  watcher.http.answer(watcher.http.sent.size() - 1, 200, downloading);
  watcher.queue.runPosted();
  EXPECT_EQ(watcher.installer.status().phase, Phase::downloading);
}

// The inner block destroys the installer while its first poll is unanswered; the queue and client
// outlive it. Its timer must be gone too, or it would go on firing for an object that no longer
// exists.
TEST(VoiceInstallerTest, AnswersAfterTheInstallerIsGoneAreDropped) {
  FakeMainQueue queue;
  fakes::FakeHttpClient http{queue};
  {
    VoiceInstaller installer(queue, http);
    installer.start();
  }
  http.answer(0, 200, ready);
  queue.runPosted();  // must not touch the destroyed installer
  EXPECT_EQ(queue.activeTimers(), 0u);
}

}  // namespace
}  // namespace quillen::app
