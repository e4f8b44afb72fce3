// The real quillen-voice without a voice and with a broken one: what "/health",
// "/speak" and "/setup/retry" report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

using nlohmann::json;
using testing::ServiceProcess;
using testing::TempFolder;

TEST(VoiceStates, NoVoiceInstalled) {
  TempFolder home;
  // A voice folder without config.json counts as none.
  std::filesystem::create_directories(home.path() / "empty-voice");
  ServiceProcess service(home.path(), {{"QUILLEN_VOICE", (home.path() / "empty-voice").string()},
                                       {"QUILLEN_VOICE_ROOT", (home.path() / "root").string()}});
  auto speak = service.call("POST", "/speak", R"({"text":"hello"})");
  EXPECT_EQ(speak.status, 503);
  EXPECT_EQ(json::parse(speak.body), json({{"error", "voice not set up (missing)"}, {"setup", "missing"}}));
  // The request checks still come first.
  EXPECT_EQ(service.call("POST", "/speak", R"({"text":""})").status, 400);
  // With no voice, any language code passes the check (the list is unknown).
  EXPECT_EQ(service.call("POST", "/speak", R"({"text":"hi","language":"xx"})").status, 503);
  EXPECT_EQ(json::parse(service.call("POST", "/setup/retry").body), json({{"setup", "missing"}}));
  json health = json::parse(service.call("GET", "/health").body);
  EXPECT_EQ(health["ok"], false);
  EXPECT_EQ(health["setup"], "missing");
  EXPECT_EQ(health["languages"], nullptr);
}

TEST(VoiceStates, BrokenVoiceFailsToLoadOnce) {
  TempFolder home;
  std::filesystem::path voice = home.path() / "voice";
  testing::writeFile(voice / "config.json", R"({"languages": {"en": {}, "de": {}}, "broken": true})");
  ServiceProcess service(home.path(), {{"QUILLEN_VOICE", voice.string()}});
  ASSERT_TRUE(service.waitForLog("Orvel failed to load: ", 30)) << service.helperLog();

  json health = json::parse(service.call("GET", "/health").body);
  EXPECT_EQ(health["ok"], false);
  EXPECT_EQ(health["ready"], false);
  EXPECT_EQ(health["setup"], nullptr);
  ASSERT_TRUE(health["error"].is_string());
  EXPECT_FALSE(health["error"].get<std::string>().empty());
  EXPECT_EQ(health["languages"], json({"de", "en"}));

  auto speak = service.call("POST", "/speak", R"({"text":"hello"})");
  EXPECT_EQ(speak.status, 503);
  EXPECT_EQ(json::parse(speak.body), json({{"error", health["error"]}, {"setup", nullptr}}));
  EXPECT_EQ(service.call("POST", "/speak", R"({"text":"hello","language":"fr"})").status, 400);
  EXPECT_EQ(json::parse(service.call("POST", "/setup/retry").body), json({{"setup", nullptr}}));

  // Not tried again within the process.
  std::string log = service.helperLog();
  std::size_t first = log.find("Orvel failed to load: ");
  EXPECT_EQ(log.find("Orvel failed to load: ", first + 1), std::string::npos);
}

}  // namespace
}  // namespace quillen::voice
