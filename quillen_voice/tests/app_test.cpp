// The process's wiring without a socket: a "/say" reaches the engine through the
// App's say handler, player and service, and the health reply its other parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "quillen_voice/app.h"
#include "quillen_voice/tests/route_harness.h"

namespace quillen::voice {
namespace {

using nlohmann::json;
using testing::HttpReply;
namespace fs = std::filesystem;

// The texts the engine was asked to speak, for a test to wait on.
struct Spoken {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> texts;

  bool waitFor(const std::string& text) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(30),
                            [&] { return std::find(texts.begin(), texts.end(), text) != texts.end(); });
  }
};

class RecordingEngine final : public SpeechEngine {
 public:
  explicit RecordingEngine(Spoken& spoken) : spoken_(spoken) {}
  int bits() const override { return 8; }
  int sampleRate() const override { return 24000; }
  void setUserPronunciations(const std::map<std::string, std::string>&) override {}
  Speech synthesizeWithWords(const std::string& text, const std::string&, int, double,
                             const std::optional<std::string>&) override {
    {
      std::lock_guard<std::mutex> guard(spoken_.lock);
      spoken_.texts.push_back(text);
    }
    spoken_.changed.notify_all();
    Speech speech;
    speech.samples.assign(2400, 0.25f);
    return speech;
  }

 private:
  Spoken& spoken_;
};

HttpReply call(Service& service, const std::string& method, const std::string& path, const std::string& body) {
  return testing::serveRequest(service, method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:47213\r\nX-Quillen: 1\r\n" +
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(App, ASayReachesTheEngineThroughThePlayerAndTheService) {
  testing::TempFolder home;
  testing::writeFile(home.path() / "voice/config.json", R"({"languages": {"en": {}}})");
  // The environment is set here, before the App starts any thread.
  ::setenv("QUILLEN_VOICE", (home.path() / "voice").c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  const std::string playbackFile = (home.path() / "played.wav").string();
  EnvironmentLookup environment = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "QUILLEN_PLAYBACK_FILE") return playbackFile;
    return std::nullopt;
  };
  Spoken spoken;
  App app(Settings{}, environment,
          [&spoken](const fs::path&, int) { return std::make_unique<RecordingEngine>(spoken); });

  HttpReply reply = call(app.service(), "POST", "/say", json{{"text", "Hello there."}, {"channel", "news"}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["channel"], "news");
  EXPECT_TRUE(spoken.waitFor("Hello there."));

  // No voice source is configured and no update is known: both report nothing.
  json health = json::parse(call(app.service(), "GET", "/health", "").body);
  EXPECT_EQ(health["ready"], true) << health;
  EXPECT_EQ(health["download"], nullptr);
  EXPECT_EQ(health["update"], nullptr);
}

}  // namespace
}  // namespace quillen::voice
