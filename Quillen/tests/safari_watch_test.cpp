/*
 * Drives the Safari extension watch with a loaded page, a scripted Safari and a queue whose time
 * the tests move by hand. A page load, an activation or a timer tick leads to a query, and its
 * answer reaches the page as a "safari" value: true, false or null. The "open-preferences" message
 * shows the settings and starts a two-second timer, whose id is in the controller's safariTimer, 0
 * while no watch runs. Queries from page loads and activations are followed by runPosted() before
 * their results are checked, while advance() runs the ticks.
 */
#include "Quillen/core/safari_watch.h"

#include <gtest/gtest.h>

#include "Quillen/tests/page_fakes.h"

namespace quillen::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Answers queries from a script the test sets; counts them.
class ScriptedSafari final : public SafariServices {
 public:
  // Calls done before returning, so no test has to wait for an answer.
  void extensionState(std::string_view, std::function<void(SafariExtensionState)> done) override {
    ++queries;
    done(state);
  }
  void showSettings(std::string_view, std::function<void(std::optional<std::string>)> done) override {
    ++settingsShown;
    done(std::nullopt);
  }
  // The second field is an error text; when it isn't empty the answer counts as null, whatever the
  // first field says.
  SafariExtensionState state{false, ""};
  int queries = 0;
  int settingsShown = 0;
};

class SafariWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch.plugInto(page.controller.features);
    page.load();
  }
  std::vector<json> safariValues() const { return page.valuesOf("safari"); }

  testing::LoadedPage page;
  ScriptedSafari safari;
  // Declared last because it is built from the page and safari above, and so it is also destroyed
  // before them.
  SafariExtensionWatch watch{page.controller, page.queue, safari, page.logger};
};

TEST_F(SafariWatchTest, UnavailableSafariGivesNullAndALogLine) {
  UnavailableSafari none;
  SafariExtensionWatch real(page.controller, page.queue, none, page.logger);
  real.refreshExtensionState();
  page.queue.runPosted();
  EXPECT_EQ(safariValues(), std::vector<json>{nullptr});
  real.openSafariSettings();
  ASSERT_EQ(page.logger.lines().size(), 1u);
  EXPECT_EQ(page.logger.lines()[0], "Quillen: couldn't open Safari settings: Safari isn't available on this system");
  // Ticks at 2 and 4 s add two nulls to the one from the direct refresh, which makes three.
  page.queue.advance(4s);
  EXPECT_EQ(safariValues().size(), 3u);  // the watch runs its course all the same
  EXPECT_EQ(safariValues().back(), nullptr);
}

TEST_F(SafariWatchTest, PageLoadQueriesOnceAndEnabledNeedsNoWatch) {
  safari.state = {true, ""};
  page.controller.didFinishNavigation("file:///Main.html");
  page.queue.runPosted();
  EXPECT_EQ(safariValues(), std::vector<json>{true});
  EXPECT_EQ(page.controller.safariTimer, 0u);
}

TEST_F(SafariWatchTest, WatchTicksEveryTwoSecondsUntilEnabled) {
  // Drops any query made during SetUp, so the counts below belong to the watch alone.
  safari.queries = 0;
  page.controller.didReceiveScriptMessage("open-preferences");
  EXPECT_EQ(safari.settingsShown, 1);
  EXPECT_EQ(safari.queries, 0);  // the first query is at the first tick
  page.queue.advance(1999ms);
  EXPECT_EQ(safari.queries, 0);
  page.queue.advance(1ms);
  EXPECT_EQ(safari.queries, 1);
  // Fourteen more ticks, at 4 to 30 s, bring the count from 1 to 15.
  page.queue.advance(28s);
  EXPECT_EQ(safari.queries, 15);
  safari.state = {true, ""};  // the user switches it on after 30 s
  page.queue.advance(2s);
  EXPECT_EQ(safari.queries, 16);
  EXPECT_EQ(page.controller.safariTimer, 0u);
  page.queue.advance(60s);
  EXPECT_EQ(safari.queries, 16);
  const std::vector<json> values = safariValues();
  // One value for each query: index 14 is from the tick at 30 s, index 15 from the one at 32 s
  // that found the extension enabled.
  ASSERT_EQ(values.size(), 16u);
  EXPECT_EQ(values[14], false);
  EXPECT_EQ(values[15], true);
  EXPECT_EQ(page.queue.activeTimers(), 0u);
}

TEST_F(SafariWatchTest, WatchEndsAfterSixHundredSeconds) {
  safari.queries = 0;
  page.controller.didReceiveScriptMessage("open-preferences");
  page.queue.advance(700s);
  EXPECT_EQ(safari.queries, 299);  // ticks at 2 … 598 s; the tick at 600 s ends it
  EXPECT_EQ(page.queue.activeTimers(), 0u);
  EXPECT_EQ(page.controller.safariTimer, 0u);
  page.controller.applicationDidBecomeActive();  // later activations still query once each
  page.queue.runPosted();
  EXPECT_EQ(safari.queries, 300);
}

TEST_F(SafariWatchTest, SecondRequestReplacesTheWatchAndItsDeadline) {
  safari.queries = 0;
  page.controller.didReceiveScriptMessage("open-preferences");
  page.queue.advance(300s);
  const int before = safari.queries;
  page.controller.didReceiveScriptMessage("open-preferences");
  EXPECT_EQ(page.queue.activeTimers(), 1u);
  // The time is now 899 s. The new watch has ticked 299 times, at 302 to 898 s; with the first
  // deadline still in force it would have stopped at 600 s, after 149.
  page.queue.advance(599s);
  EXPECT_EQ(safari.queries - before, 299);  // one watch, counted from the second request
  page.queue.advance(10s);
  EXPECT_EQ(page.queue.activeTimers(), 0u);
}

TEST_F(SafariWatchTest, QueryErrorIsNullAndTheWatchGoesOn) {
  safari.state = {std::nullopt, "no such extension"};
  page.controller.didReceiveScriptMessage("open-preferences");
  page.queue.advance(4s);
  EXPECT_EQ(safariValues(), (std::vector<json>{nullptr, nullptr}));
  EXPECT_NE(page.controller.safariTimer, 0u);
  // The error text outweighs the true beside it, so the page gets null and the timer keeps
  // running.
  safari.state = {true, "an error wins over a state"};
  page.queue.advance(2s);
  EXPECT_EQ(safariValues().back(), nullptr);
  EXPECT_NE(page.controller.safariTimer, 0u);
}

TEST_F(SafariWatchTest, EnabledAnswerFromAnActivationStopsTheWatch) {
  page.controller.didReceiveScriptMessage("open-preferences");
  page.queue.advance(10s);
  safari.state = {true, ""};
  // The activation's own query finds the extension enabled, and that answer cancels the timer
  // without waiting for the tick at 12 s.
  page.controller.applicationDidBecomeActive();
  page.queue.runPosted();
  EXPECT_EQ(page.controller.safariTimer, 0u);
  EXPECT_EQ(page.queue.activeTimers(), 0u);
}

TEST_F(SafariWatchTest, WatchOutlivedByItsQueueEndsQuietly) {
  auto owned = std::make_unique<SafariExtensionWatch>(page.controller, page.queue, safari, page.logger);
  owned->openSafariSettings();
  // Destroys the watch while its timer is pending; the queue lives on, so a later tick must not
  // reach into the dead object.
  owned.reset();
  page.queue.advance(10s);
  EXPECT_EQ(page.queue.activeTimers(), 0u);
}

}  // namespace
}  // namespace quillen::app
