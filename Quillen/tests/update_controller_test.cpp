/*
 * Checks when the update controller asks its updater for a check, using a fake queue whose clock
 * the tests move by hand and an updater that just counts. The controller gets its updater from a
 * load function, and `startUpdater` marks the launch. A plain launch leads to one background check
 * a second later. An update URL, whether it comes before or after the launch, leads to a user's
 * check instead and cancels the background one.
 */
#include "Quillen/core/update_controller.h"

#include <gtest/gtest.h>

namespace quillen::app {
namespace {

using namespace std::chrono_literals;

// Kept outside the updater, which is handed over in a unique_ptr. The fixture holds the counters,
// so they can still be read after the controller and its updater are gone.
struct UpdaterCalls {
  int background = 0;
  int userInitiated = 0;
  bool mayCheck = true;
};

class CountingUpdater final : public Updater {
 public:
  explicit CountingUpdater(UpdaterCalls& calls) : calls_(calls) {}
  std::string name() const override { return "Counting"; }
  bool canCheckForUpdates() override { return calls_.mayCheck; }
  void checkForUpdatesInBackground() override { ++calls_.background; }
  void checkForUpdates() override { ++calls_.userInitiated; }

 private:
  UpdaterCalls& calls_;
};

class UpdateControllerTest : public ::testing::Test {
 protected:
  // The load function captures the fixture, so the controller must not outlive it; the tests keep
  // it as a local variable.
  UpdateController withUpdater() {
    return UpdateController(queue_, logger_, [this] {
      return UpdaterLoad{std::make_unique<CountingUpdater>(calls_), ""};
    });
  }
  FakeMainQueue queue_;
  RecordingLogger logger_;
  UpdaterCalls calls_;
};

TEST(UpdateURLTest, SchemeAndHostDecide) {
  struct Case {
    const char* url;
    bool update;
  };
  const Case cases[] = {
      {"quillen://update", true},
      {"quillen://update/now?x=1", true},
      {"quillen://update#a", true},
      {"quillen://me@update:9/", true},
      {"quillen://updates", false},
      {"quillen://other", false},
      {"quillen:update", false},
      {"Quillen://update", false},
      {"https://update", false},
      {"quillen://", false},
      {"", false},
      {"quillen:///update", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUpdateURL(c.url), c.update) << c.url;
}

TEST_F(UpdateControllerTest, WithoutThePluginEverythingIsOff) {
  // An empty load, with neither updater nor problem, stands for a build without the plug-in. The
  // URL is still noted as an update request, but no check follows and no timer is left in the
  // queue.
  UpdateController updates(queue_, logger_, [] { return UpdaterLoad{}; });
  updates.startUpdater();
  EXPECT_EQ(logger_.lines(),
            std::vector<std::string>{"Quillen: built without an update plug-in; Check for Updates is off"});
  EXPECT_FALSE(updates.canCheckForUpdates());
  updates.checkForUpdates();
  updates.openURLs({"quillen://update"});
  EXPECT_TRUE(updates.openedForUpdate());
  EXPECT_EQ(queue_.activeTimers(), 0u);
}

TEST_F(UpdateControllerTest, UnusablePluginSaysWhyBeforeTheUsualLine) {
  // A load with a problem text gives two lines, the reason first, where the empty load gives just
  // the second.
  UpdateController updates(queue_, logger_, [] { return UpdaterLoad{nullptr, "x.so: wrong ELF class"}; });
  updates.startUpdater();
  EXPECT_EQ(logger_.lines(),
            (std::vector<std::string>{"Quillen: the update plug-in can't be used: x.so: wrong ELF class",
                                      "Quillen: built without an update plug-in; Check for Updates is off"}));
}

TEST_F(UpdateControllerTest, BackgroundCheckOneSecondAfterLaunch) {
  UpdateController updates = withUpdater();
  updates.startUpdater();
  EXPECT_TRUE(updates.canCheckForUpdates());
  // Stops one millisecond short of the second, then crosses it: 999 ms gives no check, 1000 ms
  // gives one.
  queue_.advance(999ms);
  EXPECT_EQ(calls_.background, 0);
  queue_.advance(1ms);
  EXPECT_EQ(calls_.background, 1);
  EXPECT_EQ(calls_.userInitiated, 0);
  updates.checkForUpdates();
  EXPECT_EQ(calls_.userInitiated, 1);
  EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(UpdateControllerTest, UpdateURLBeforeLaunchChecksAtOnceAndSkipsTheBackgroundCheck) {
  UpdateController updates = withUpdater();
  // Nothing can be checked before the launch, so the request is remembered and carried out by
  // `startUpdater`. The unrelated URL ahead of it doesn't hide it.
  updates.openURLs({"https://example.org", "quillen://update"});
  EXPECT_EQ(calls_.userInitiated, 0);
  updates.startUpdater();
  EXPECT_EQ(calls_.userInitiated, 1);
  queue_.advance(5s);
  EXPECT_EQ(calls_.background, 0);
}

TEST_F(UpdateControllerTest, UpdateURLAfterLaunch) {
  UpdateController updates = withUpdater();
  updates.startUpdater();
  updates.openURLs({"quillen://other"});
  EXPECT_EQ(calls_.userInitiated, 0);
  // Comes while the background check is still pending. Two update URLs in one call give one user's
  // check, and the five seconds that follow show that the pending check was dropped.
  updates.openURLs({"quillen://other", "quillen://update", "quillen://update"});
  EXPECT_EQ(calls_.userInitiated, 1);  // the first update URL only
  queue_.advance(5s);
  EXPECT_EQ(calls_.background, 0);
}

TEST_F(UpdateControllerTest, UpdaterThatMayNotCheckDisablesTheItemAndTheBackgroundCheck) {
  // Set before the launch, so the updater refuses from the start.
  calls_.mayCheck = false;
  UpdateController updates = withUpdater();
  updates.startUpdater();
  EXPECT_FALSE(updates.canCheckForUpdates());
  queue_.advance(5s);
  EXPECT_EQ(calls_.background, 0);
}

TEST_F(UpdateControllerTest, BackgroundCheckOfAGoneControllerIsDropped) {
  {
    // The inner scope destroys the controller before its second is up. Moving the clock afterwards
    // must not reach the destroyed object or its updater.
    UpdateController updates = withUpdater();
    updates.startUpdater();
  }
  queue_.advance(5s);
  EXPECT_EQ(calls_.background, 0);
}

}  // namespace
}  // namespace quillen::app
