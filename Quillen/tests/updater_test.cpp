/*
 * Loads real shared libraries through `loadUpdater` and checks the three outcomes: no plug-in, a
 * working one and one that can't be used. The result holds either an updater or none, with a
 * problem text that tells a missing file from a refused one. For the working plug-in the tests
 * read counters inside the library itself, which shows that calls on the updater arrive there.
 */
#include "Quillen/core/updater.h"

#include <dlfcn.h>
#include <fstream>

#include <gtest/gtest.h>

namespace quillen::app {
namespace {

namespace fs = std::filesystem;

const fs::path plugins = QUILLEN_TEST_UPDATER_DIR;

// The counters of the test plug-in at `library`: create, destroy, can-check,
// background, user-initiated, and the answer it gives to can-check.
int* callsOf(const fs::path& library) {
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so this must come after
  // `loadUpdater` and yields the counters of that same copy. The dlclose below gives back just the
  // reference taken here.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto calls = reinterpret_cast<int* (*)()>(::dlsym(handle, "quillen_test_updater_calls"));
  ::dlclose(handle);
  return calls ? calls() : nullptr;
}

TEST(UpdaterTest, AbsentPluginIsTheQuietCase) {
  const UpdaterLoad load = loadUpdater(plugins / "no-such-updater.so");
  EXPECT_EQ(load.updater, nullptr);
  // An empty problem marks a missing file as normal, not as an error to report.
  EXPECT_EQ(load.problem, "");
}

TEST(UpdaterTest, WorkingPluginIsCalledThroughItsTable) {
  const fs::path library = plugins / "quillen-test-updater.so";
  UpdaterLoad load = loadUpdater(library);
  ASSERT_NE(load.updater, nullptr) << load.problem;
  int* calls = callsOf(library);
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(load.updater->name(), "Test Updater");
  EXPECT_EQ(calls[0], 1);
  EXPECT_FALSE(load.updater->canCheckForUpdates());
  // Changes the plug-in's answer from outside. can-check is asked once before and once after, so
  // its counter reads 2 below.
  calls[5] = 1;
  EXPECT_TRUE(load.updater->canCheckForUpdates());
  load.updater->checkForUpdatesInBackground();
  load.updater->checkForUpdates();
  load.updater->checkForUpdates();
  EXPECT_EQ(calls[2], 2);
  EXPECT_EQ(calls[3], 1);
  EXPECT_EQ(calls[4], 2);
  // Destroying the updater must call the plug-in's destroy function once.
  load.updater.reset();
  EXPECT_EQ(calls[1], 1);
}

TEST(UpdaterTest, UnusablePluginsAreRefusedWithAReason) {
  struct Case {
    fs::path library;
    std::string problemHas;
  };
  // The stream closes at the end of the statement, so the whole text is on disk before it is
  // loaded. A file left from an earlier run is overwritten.
  std::ofstream(plugins / "garbage-updater.so") << "not a library";
  const Case cases[] = {
      {plugins / "quillen-test-updater-abi.so", "speaks updater interface 99, not 1"},
      {plugins / "quillen-test-updater-fails.so", "Test Updater could not start"},
      {plugins / "garbage-updater.so", "garbage-updater.so"},
  };
  for (const Case& c : cases) {
    const UpdaterLoad load = loadUpdater(c.library);
    EXPECT_EQ(load.updater, nullptr) << c.library;
    EXPECT_NE(load.problem.find(c.problemHas), std::string::npos) << load.problem;
  }
}

}  // namespace
}  // namespace quillen::app
