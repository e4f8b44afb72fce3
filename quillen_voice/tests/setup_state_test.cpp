// The set-up state and the health reply's download fields, from a downloader's phase.
#include <gtest/gtest.h>

#include "quillen_voice/service.h"
#include "quillen_voice/tests/route_harness.h"

namespace quillen::voice {
namespace {

using nlohmann::json;

// Puts a scripted downloader behind a real Service, so that the set-up answers can be checked
// without any download. A test sets currentPhase and then asks the Service directly or through a
// routed request; the phase changes only when the test changes it. Starting does nothing but
// count, with one counter for starts at once and one for the rest. The voice root is a fresh
// folder, so no voice is installed until a test writes its config.json.
class FakeDownloader final : public VoiceDownloader {
 public:
  DownloadPhase phase() override { return currentPhase; }
  bool installedIsCurrent() override { return false; }
  void startIfNeeded(bool now) override { (now ? startsNow : startsLater) += 1; }
  DownloadReport report() override {
    if (currentPhase == DownloadPhase::idle) return {};
    return {0.25, json{{"phase", "downloading"}, {"received", 1}, {"total", 4}, {"error", nullptr}}};
  }
  DownloadPhase currentPhase = DownloadPhase::idle;
  int startsNow = 0;
  int startsLater = 0;
};

TEST(SetupState, FollowsTheDownloaderWhileNoVoiceIsInstalled) {
  testing::TempFolder home;
  // The environment is set here, before the service's threads start.
  ::setenv("QUILLEN_VOICE_ROOT", (home.path() / "root").c_str(), 1);
  ::setenv("QUILLEN_VOICE", "", 1);
  FakeDownloader downloader;
  Service service(Settings{}, Collaborators{&downloader, nullptr, nullptr, {}}, nullptr);
  // The three working phases share one state, so a client sees "downloading" until the voice is
  // ready or has failed.
  const std::vector<std::pair<DownloadPhase, std::string>> cases = {
      {DownloadPhase::idle, "missing"},          {DownloadPhase::downloading, "downloading"},
      {DownloadPhase::verifying, "downloading"}, {DownloadPhase::unpacking, "downloading"},
      {DownloadPhase::failed, "failed"},
  };
  for (const auto& [phase, state] : cases) {
    downloader.currentPhase = phase;
    EXPECT_EQ(service.setupState(), state);
  }
  // Installed: no set-up state, whatever the downloader does.
  testing::writeFile(home.path() / "root/voice/config.json", "{}");
  // The phase is still failed from the last case, so the installed voice must win over it.
  EXPECT_EQ(service.setupState(), std::nullopt);
}

TEST(SetupState, HealthCarriesTheDownloadReportAndRetryStartsAtOnce) {
  testing::TempFolder home;
  ::setenv("QUILLEN_VOICE_ROOT", (home.path() / "root").c_str(), 1);
  ::setenv("QUILLEN_VOICE", "", 1);
  FakeDownloader downloader;
  downloader.currentPhase = DownloadPhase::downloading;
  Service service(Settings{}, Collaborators{&downloader, nullptr, nullptr, {}}, nullptr);

  auto serve = [&service](const std::string& method, const std::string& path) {
    std::string bytes = method + " " + path + " HTTP/1.0\r\nHost: localhost:47213\r\nX-Quillen: 1\r\n\r\n";
    return json::parse(testing::serveRequest(service, bytes).body);
  };
  json health = serve("GET", "/health");
  EXPECT_EQ(health["setup"], "downloading");
  EXPECT_EQ(health["progress"], 0.25);
  EXPECT_EQ(health["download"], json({{"phase", "downloading"}, {"received", 1}, {"total", 4}, {"error", nullptr}}));
  // Asking for health is itself what prompts the download, and in the form that need not start at
  // once.
  EXPECT_EQ(downloader.startsLater, 1);
  // The phase has not moved, so the reply still says "downloading"; the counter below shows that
  // the retry asked for an immediate start.
  EXPECT_EQ(serve("POST", "/setup/retry"), json({{"setup", "downloading"}}));
  EXPECT_EQ(downloader.startsNow, 1);
}

}  // namespace
}  // namespace quillen::voice
