// voxsay against the real staged voice service with a generated test voice:
// speech played into the service's playback file, and an audio file written.
#include <gtest/gtest.h>

#include <sndfile.h>

#include "quillen_voice/tests/service_harness.h"
#include "testing/test_voice.h"
#include "voxsay/tests/tool_runner.h"

namespace quillen::voxsay {
namespace {

using voice::testing::ServiceProcess;
using voice::testing::TempFolder;

class EndToEndTest : public ::testing::Test {
 protected:
  // The voice is generated once and shared by the tests of this suite, while SetUp starts a new
  // service for each of them on the same folder.
  static void SetUpTestSuite() {
    home_ = new TempFolder();
    ASSERT_NO_THROW(quillen::testing::makeTestVoice(home_->path() / "voice", 8));
  }
  static void TearDownTestSuite() { delete home_; }

  void SetUp() override {
    service_ =
        std::make_unique<ServiceProcess>(home_->path(), std::map<std::string, std::string>{
                                                            {"QUILLEN_VOICE", (home_->path() / "voice").string()},
                                                            {"QUILLEN_PLAYBACK_FILE", played().string()},
                                                        });
    // A tool run before this log line could find the service not yet ready to speak. On failure
    // the helper's log is shown to tell why.
    ASSERT_TRUE(service_->waitForLog("Orvel ready in ", 60)) << service_->helperLog();
  }

  // Built after the service has started, since it asks the service for its port.
  std::map<std::string, std::string> environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"QUILLEN_PORT", std::to_string(service_->port())},
            {"VOXSAY_SAY", "/bin/false"}};  // a fallback fails the test
  }
  // Names the same file for the service's environment and for the test that checks it. It needs
  // `home_`, so it can be used only between suite setup and teardown.
  static std::filesystem::path played() { return home_->path() / "played.wav"; }

  // Static because the suite-wide functions have no test object; created in SetUpTestSuite and
  // deleted in TearDownTestSuite.
  static TempFolder* home_;
  std::unique_ptr<ServiceProcess> service_;
};

TempFolder* EndToEndTest::home_ = nullptr;

TEST_F(EndToEndTest, SpeaksAndWaitsUntilTheSpeechIsDone) {
  testing::ToolRun run = testing::runTool({"Hello there.", "Goodbye."}, environment());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // A bare WAV header takes 44 bytes, so a larger file holds sound as well. The size is read as
  // soon as the tool exits, which relies on the tool waiting for the speech to end.
  EXPECT_GT(std::filesystem::file_size(played()), 44u);
}

TEST_F(EndToEndTest, WritesTheSpeechToAFile) {
  auto path = home_->path() / "out.wav";
  testing::ToolRun run = testing::runTool({"-o", path.string(), "-r", "200", "Hello there. Goodbye."}, environment());
  ASSERT_EQ(run.status, 0) << run.err;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  // `info` is a plain struct filled in by sf_open, so it stays valid after the close, and a failed
  // expectation below leaves no file open.
  sf_close(file);
  EXPECT_EQ(info.samplerate, 24000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_GT(info.frames, 0);
}

// Nothing is being spoken here, so this checks that stopping an idle service counts as success.
TEST_F(EndToEndTest, StopsEverything) {
  testing::ToolRun run = testing::runTool({"--stop-all"}, environment());
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace quillen::voxsay
