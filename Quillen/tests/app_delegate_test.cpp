/*
 * Runs the program's start-up and its headless setup against fakes, so no real service, network or
 * clock takes part. A test starts the code, then plays the outside world by hand: it answers or
 * fails a recorded request, lets the queue run what was posted, and moves the timers on with
 * advance(). Nothing happens between those steps, which is why the order of answer, runPosted and
 * advance matters in each test.
 */
#include "Quillen/core/app_delegate.h"

#include <gtest/gtest.h>

#include "Quillen/core/registration.h"
#include "Quillen/tests/fakes.h"
#include "testing/temp_folder.h"

namespace quillen::app {
namespace {

using namespace std::chrono_literals;

const char* waitLine = "Quillen: the voice helper didn't answer; it starts when the extension first asks for it";

TEST(ArgumentsTest, OnlyAWholeSetupArgumentRunsHeadless) {
  struct Case {
    std::vector<std::string> arguments;
    bool setup;
  } cases[] = {
      {{"Quillen", "--setup"}, true},
      {{"Quillen", "--verbose", "--setup"}, true},
      {{"Quillen", "--setupx"}, false},
      {{"Quillen", "-setup"}, false},
      {{"Quillen", "--SETUP"}, false},
      {{"--setup"}, false},  // the program's own name is no argument
      {{"Quillen"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSetupRun(c.arguments), c.setup) << c.arguments.back();
  // Only the program's own path is passed on; both the near miss of the setup flag and the display
  // option are dropped.
  EXPECT_EQ(toolkitArguments({"/opt/q/bin/Quillen", "--setupx", "--display=:9"}),
            (std::vector<std::string>{"/opt/q/bin/Quillen"}));
}

struct Headless {
  testing::TempFolder folder;
  // Declared ahead of http and services because members are initialised in declaration order and
  // both are built from it.
  FakeMainQueue queue;
  fakes::FakeHttpClient http{queue};
  fakes::FakeServiceManager manager;
  common::UserDefaults defaults;
  Bundle bundle;
  RecordingLogger logger;
  AppServices services{queue, http, manager, defaults, bundle, logger};
  Headless() { bundle.prefix = folder.path(); }
};

TEST(StartVoiceHelperTest, AServiceThatAnswersAtOnceEndsTheWaitWithoutAPause) {
  Headless h;
  bool done = false;
  startVoiceHelper(h.services, [&] { done = true; });
  ASSERT_EQ(h.http.sent.size(), 1u);
  EXPECT_EQ(h.http.sent[0].request.url, "http://127.0.0.1:47213/health");
  EXPECT_EQ(h.http.sent[0].request.timeout, 5s);
  EXPECT_EQ(h.http.sent[0].request.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Quillen", "1"}}));
  h.http.answer(0, 200, R"({"setup": "downloading"})");  // the body is not looked at
  h.queue.runPosted();
  EXPECT_TRUE(done);
  // A timer still active here would mean that a pause had been scheduled although the first try
  // succeeded.
  EXPECT_EQ(h.queue.activeTimers(), 0u);
}

TEST(StartVoiceHelperTest, OnlyStatus200EndsTheWaitAndEachFailureIsFollowedByTwoSeconds) {
  Headless h;
  bool done = false;
  startVoiceHelper(h.services, [&] { done = true; });
  h.http.answer(0, 503, "{}");
  h.queue.runPosted();
  // Stops one millisecond short of the pause, so the next step shows that the second try comes at
  // 2000 ms and not before.
  h.queue.advance(1999ms);
  EXPECT_EQ(h.http.sent.size(), 1u);
  h.queue.advance(1ms);
  ASSERT_EQ(h.http.sent.size(), 2u);
  h.http.answer(1, 404, "");
  h.queue.advance(2s);
  ASSERT_EQ(h.http.sent.size(), 3u);
  h.http.fail(2);
  h.queue.advance(2s);
  ASSERT_EQ(h.http.sent.size(), 4u);
  h.http.answer(3, 200, "");
  h.queue.runPosted();
  EXPECT_TRUE(done);
  EXPECT_TRUE(h.logger.lines().empty());
}

TEST(StartVoiceHelperTest, AServiceThatNeverAnswersGetsTenTriesTenPausesAndOneLine) {
  Headless h;
  bool done = false;
  startVoiceHelper(h.services, [&] { done = true; });
  // Round i finds i + 1 requests, fails the newest and waits two seconds. In the last round, i =
  // 9, the same wait starts no eleventh request but ends the whole attempt, 20 seconds of queue
  // time after the start.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(h.http.sent.size(), static_cast<std::size_t>(i + 1));
    h.http.fail(static_cast<std::size_t>(i));
    h.queue.runPosted();
    EXPECT_FALSE(done);
    h.queue.advance(2s);
  }
  EXPECT_TRUE(done);  // after the tenth pause
  EXPECT_EQ(h.http.sent.size(), 10u);
  EXPECT_EQ(h.logger.lines(), (std::vector<std::string>{waitLine}));
}

// Stands in for the event loop that a headless run would block in. The flag comes by reference, so
// the loop sees it change while advance() and answerAll() run the callbacks. The limit of 100
// steps lets a run that never finishes fail its test instead of hanging it.
int runSetup(Headless& h) {
  return runHeadlessSetup(h.services, [&](const bool& finished) {
    for (int step = 0; !finished && step < 100; ++step) {
      h.queue.advance(1s);
      h.http.answerAll(200, "{}");
    }
  });
}

TEST(HeadlessSetupTest, AFailedRegistrationExitsOneWithoutWaiting) {
  Headless h;
  h.manager.failure = "Failed to connect to bus";
  EXPECT_EQ(runSetup(h), 1);
  EXPECT_TRUE(h.http.sent.empty());
  EXPECT_EQ(h.logger.lines(),
            (std::vector<std::string>{"Quillen: voice helper not registered: Failed to connect to bus"}));
}

TEST(HeadlessSetupTest, ARegistrationThenAnAnswerExitsZero) {
  Headless h;
  EXPECT_EQ(runSetup(h), 0);
  EXPECT_EQ(h.manager.calls, (std::vector<std::string>{"status", "register"}));
  EXPECT_EQ(h.http.sent.size(), 1u);
  EXPECT_TRUE(h.defaults.string(registeredVoiceHelperKey).has_value());
}

TEST(AppDelegateTest, TheUpdaterStartsFirstAndTheWatcherOnlyAfterTheRegistration) {
  Headless h;
  h.manager.failure = "no manager";  // the watcher starts all the same
  VoiceInstaller installer(h.queue, h.http);
  AppDelegate delegate(h.services, installer);
  std::vector<std::string> order;
  delegate.startUpdater = [&] {
    order.push_back("updater, registrations so far: " + std::to_string(h.manager.calls.size()));
  };
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(order, (std::vector<std::string>{"updater, registrations so far: 0"}));
  EXPECT_FALSE(installer.polling());
  // Registration is posted and not run inside applicationDidFinishLaunching, so the updater above
  // still counted 0 manager calls. This call runs the registration, and the watcher polls once it
  // is over, even though it failed.
  h.queue.runPosted();
  EXPECT_EQ(h.manager.calls, (std::vector<std::string>{"status", "register"}));
  EXPECT_TRUE(installer.polling());
  EXPECT_EQ(h.http.sent.size(), 1u);
  EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
}

}  // namespace
}  // namespace quillen::app
