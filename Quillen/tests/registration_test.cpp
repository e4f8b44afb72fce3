/*
 * Checks when the voice helper is registered afresh, which turns on a stamp made of the bundle
 * prefix and the helper's modification time. The first two tests take the stamp's number format
 * and file time alone. The others build a Registration, set the fake manager's state and the
 * stored stamp, run the install and read back the manager's calls, the defaults and the log. The
 * order of the calls counts: status is asked first, and an old registration is removed before a
 * new one is made.
 */
#include "Quillen/core/registration.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "Quillen/tests/fakes.h"
#include "testing/temp_folder.h"

namespace quillen::app {
namespace {

TEST(RegistrationStampTest, SecondsAreWrittenInTheirShortestFormWithPointZeroForWholeNumbers) {
  // A whole number gets ".0", so 1700000000 gives "1700000000.0", but 1e21 keeps its exponent form
  // without one.
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0, "0.0"}, {1700000000.0, "1700000000.0"}, {1700000000.25, "1700000000.25"}, {0.1, "0.1"}, {1e21, "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortestSeconds(c.seconds), c.text) << c.seconds;
  // The digits written here may not be the shortest ones, so the check is the round trip: the text
  // must parse back to exactly the same double.
  for (double seconds : {1700000000.123456789, 1767225600.000001, 3.0e-7}) {
    EXPECT_EQ(std::stod(shortestSeconds(seconds)), seconds) << shortestSeconds(seconds);
  }
}

TEST(RegistrationStampTest, AMissingHelperGivesZero) {
  testing::TempFolder folder;
  EXPECT_EQ(modificationTime(folder.path() / "nothing"), std::nullopt);
  EXPECT_EQ(registrationStamp("/opt/my quillen", std::nullopt), "/opt/my quillen 0.0");
  const auto helper = folder.path() / "quillen-voice";
  testing::writeFile(helper, "#!/bin/sh\n");
  // utimensat takes the access time first and the modification time second. Half a second is exact
  // in binary, so the result can be compared with 1700000000.5 directly.
  timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, helper.c_str(), times, 0), 0);
  EXPECT_EQ(modificationTime(helper), 1700000000.5);
}

struct Registration {
  testing::TempFolder folder;
  fakes::FakeServiceManager manager;
  common::UserDefaults defaults;  // in memory
  RecordingLogger logger;
  Bundle bundle;
  std::string stamp;

  Registration() {
    bundle.prefix = folder.path() / "prefix";
    // The helper must exist before the stamp is taken, or its time part would be 0.0.
    testing::writeFile(bundle.helperExecutable(), "helper");
    stamp = registrationStamp(bundle.prefix, modificationTime(bundle.helperExecutable()));
  }
  bool install() { return installVoiceHelper(manager, defaults, bundle, logger); }
};

TEST(RegistrationTest, EnabledWithTheSameStampIsLeftAlone) {
  Registration r;
  r.manager.enabled = true;
  r.defaults.assign({{registeredVoiceHelperKey, r.stamp}});
  EXPECT_TRUE(r.install());
  EXPECT_EQ(r.manager.calls, (std::vector<std::string>{"status"}));
}

TEST(RegistrationTest, EnabledWithAnotherOrNoStampIsUnregisteredThenRegistered) {
  for (std::optional<std::string> stored :
       {std::optional<std::string>(), std::optional<std::string>("/elsewhere 1.0")}) {
    Registration r;
    r.manager.enabled = true;
    // Without a stored value the key stays unset, which must count as a mismatch too.
    if (stored) r.defaults.assign({{registeredVoiceHelperKey, *stored}});
    EXPECT_TRUE(r.install());
    EXPECT_EQ(r.manager.calls, (std::vector<std::string>{"status", "unregister", "register"}));
    EXPECT_EQ(r.defaults.string(registeredVoiceHelperKey), r.stamp);
  }
}

TEST(RegistrationTest, NotEnabledIsRegisteredAgainEvenWhenTheStampMatches) {
  Registration r;
  r.defaults.assign({{registeredVoiceHelperKey, r.stamp}});
  EXPECT_TRUE(r.install());
  EXPECT_EQ(r.manager.calls, (std::vector<std::string>{"status", "register"}));
}

TEST(RegistrationTest, ARebuiltHelperChangesTheStampAndReRegisters) {
  Registration r;
  r.manager.enabled = true;
  r.defaults.assign({{registeredVoiceHelperKey, r.stamp}});
  // r.stamp holds the time the file was written, so setting another time is enough to make it
  // stale, with the content unchanged.
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, r.bundle.helperExecutable().c_str(), times, 0), 0);
  EXPECT_TRUE(r.install());
  EXPECT_EQ(r.manager.calls, (std::vector<std::string>{"status", "unregister", "register"}));
  EXPECT_EQ(r.defaults.string(registeredVoiceHelperKey), r.bundle.prefix.string() + " 1600000000.0");
}

TEST(RegistrationTest, AFailedRegisterKeepsTheOldStampAndLogs) {
  Registration r;
  r.defaults.assign({{registeredVoiceHelperKey, "/old 5.0"}});
  r.manager.failure = "Failed to enable unit: Access denied";
  EXPECT_FALSE(r.install());
  // Keeping the old stamp leaves a mismatch behind, so a later install tries again.
  EXPECT_EQ(r.defaults.string(registeredVoiceHelperKey), "/old 5.0");
  EXPECT_EQ(r.logger.lines(),
            (std::vector<std::string>{"Quillen: voice helper not registered: Failed to enable unit: Access denied"}));
}

TEST(RegistrationTest, TheStampIsSavedToTheDefaultsFile) {
  testing::TempFolder home;
  const auto file = home.path() / "Quillen/defaults.json";
  Registration r;
  common::UserDefaults defaults(file);
  EXPECT_TRUE(installVoiceHelper(r.manager, defaults, r.bundle, r.logger));
  // A second UserDefaults reads the file, so the stamp must have reached the disk and not just the
  // first object's memory.
  EXPECT_EQ(common::UserDefaults(file).string(registeredVoiceHelperKey), r.stamp);
}

}  // namespace
}  // namespace quillen::app
