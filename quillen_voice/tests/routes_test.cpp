// Routes answered without a socket: what "/say" hands the player, the voice rule
// of each speech route, the fields "/stop" and "/say/status" pass on, and which
// requests count as use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quillen_voice/player.h"
#include "quillen_voice/say.h"
#include "quillen_voice/service.h"
#include "quillen_voice/tests/route_harness.h"

namespace quillen::voice {
namespace {

using nlohmann::json;
using testing::HttpReply;
namespace fs = std::filesystem;

class ToneEngine final : public SpeechEngine {
 public:
  int bits() const override { return 8; }
  int sampleRate() const override { return 24000; }
  void setUserPronunciations(const std::map<std::string, std::string>&) override {}
  Speech synthesizeWithWords(const std::string& text, const std::string&, int, double,
                             const std::optional<std::string>&) override {
    Speech speech;
    // 2400 samples at 24000 per second last 0.1 seconds, which is the end time of the single word
    // below. That word spans the whole text.
    speech.samples.assign(2400, 0.25f);
    speech.words.push_back({0, static_cast<int>(text.size()), 0.0, 0.1});
    return speech;
  }
};

// An output that never pulls samples, so every item stays where "/say" put it.
class StillSink final : public platform::AudioSink {
 public:
  // The render function is dropped, so no audio is ever asked for and a playing item can't reach
  // its end.
  void start(platform::RenderFunction, platform::LostFunction) override {}
  void stop() override {}
};

HttpReply call(Service& service, const std::string& method, const std::string& path, const std::string& body) {
  // Content-Length counts the bytes of the body, and an empty body sends 0, so GET requests can
  // use the same helper.
  return testing::serveRequest(service, method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:47213\r\nX-Quillen: 1\r\n" +
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

class SpeechRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The environment is set once here, before any service thread starts.
    home_ = new testing::TempFolder();
    testing::writeFile(home_->path() / "voice/config.json", R"({"languages": {"en": {}, "de": {}}})");
    ::setenv("QUILLEN_VOICE", (home_->path() / "voice").c_str(), 1);
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
  }
  static void TearDownTestSuite() { delete home_; }

  // makeSayHandler receives service_ while that member is still being built, so it can keep a
  // reference but must not call into the service until a request arrives.
  SpeechRoutesTest()
      : player_([](const std::string&, const std::string&, double,
                   const std::optional<std::string>&) { return std::string(44 + 4800, '\0'); },
                [] {
                  Player::Options options;
                  options.makeSink = [] { return std::make_unique<StillSink>(); };
                  return options;
                }()),
        service_(Settings{}, Collaborators{nullptr, &player_, nullptr, makeSayHandler(service_, player_)},
                 [](const fs::path&, int) { return std::make_unique<ToneEngine>(); }) {}

  HttpReply say(const json& body) { return call(service_, "POST", "/say", body.dump()); }
  HttpReply speak(const json& body) { return call(service_, "POST", "/speak", body.dump()); }

  static testing::TempFolder* home_;
  // Members are destroyed in reverse order, so the service, which holds a pointer to the player,
  // goes first.
  Player player_;  // before the service, which hands it items
  Service service_;
};

testing::TempFolder* SpeechRoutesTest::home_ = nullptr;

TEST_F(SpeechRoutesTest, SayHandsThePlayerTheTrimmedTextLowerCasedVoiceAndTrimmedChannel) {
  HttpReply first = say(
      {{"text", "  Hello there.\n"}, {"voice", "MAYA"}, {"rate", 1.5}, {"channel", " news\t"}, {"language", "EN-us"}});
  ASSERT_EQ(first.status, 200) << first.body;
  json reply = json::parse(first.body);
  EXPECT_EQ(reply["channel"], "news");
  std::optional<SayItem> item = player_.item(reply["id"]);
  // The item is optional and is dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text, "Hello there.");
  EXPECT_EQ(item->voice, "maya");
  EXPECT_EQ(item->rate, 1.5);
  EXPECT_EQ(item->channel, "news");
  // "EN-us" is reduced to its lower-case primary part, "en".
  EXPECT_EQ(item->language, "en");

  // "queue" goes behind what the channel holds; a missing mode replaces it.
  std::string queued = json::parse(say({{"text", "Next."}, {"channel", "news"}, {"mode", "queue"}}).body)["id"];
  // The first item is still playing because the sink never drains it, so this one has to wait.
  EXPECT_EQ(player_.status(queued)["state"], "queued");
  // Without a "voice" the item gets "jon", while a missing language stays unset instead of getting
  // a default.
  EXPECT_EQ(player_.item(queued)->voice, "jon");
  EXPECT_EQ(player_.item(queued)->language, std::nullopt);
  std::string replacing = json::parse(say({{"text", "Now."}, {"channel", "news"}}).body)["id"];
  EXPECT_EQ(player_.status(replacing)["state"], "playing");
  // Replacing ends both the playing item and the one waiting behind it, and ended items can still
  // be looked up by id.
  EXPECT_EQ(player_.status(reply["id"])["state"], "stopped");
  EXPECT_EQ(player_.status(queued)["state"], "stopped");
}

// "/speak" names a voice exactly as sent; "/say" lower-cases it first. Neither trims it.
TEST_F(SpeechRoutesTest, VoiceIsComparedAsSentBySpeakAndLowerCasedBySay) {
  struct Case {
    json voice;  // null: no "voice" key
    int speakStatus;
    int sayStatus;
  } cases[] = {
      {nullptr, 200, 200}, {"jon", 200, 200},  {"Jon", 400, 200}, {"OMAR", 400, 200},
      {" jon", 400, 400},  {"jon ", 400, 400}, {"bob", 400, 400},
  };
  const json refusal = {{"error", "voice must be one of ['aliya', 'jon', 'nina', 'maya', 'omar']"}};
  for (const Case& c : cases) {
    json body = {{"text", "Hello."}};
    // The key is left out for null because an explicit null is a value of its own, which "/say"
    // refuses.
    if (!c.voice.is_null()) body["voice"] = c.voice;
    HttpReply spoken = speak(body);
    HttpReply said = say(body);
    EXPECT_EQ(spoken.status, c.speakStatus) << c.voice << " " << spoken.body;
    EXPECT_EQ(said.status, c.sayStatus) << c.voice << " " << said.body;
    // Both routes must refuse with the same text. "Jon" gets it from "/speak" only, and " jon"
    // from both.
    if (c.speakStatus == 400) {
      EXPECT_EQ(json::parse(spoken.body), refusal) << c.voice;
    }
    if (c.sayStatus == 400) {
      EXPECT_EQ(json::parse(said.body), refusal) << c.voice;
    }
  }
}

// Remembers what the routes asked of it.
class RecordingPlayer final : public PlaybackChannels {
 public:
  struct Stop {
    std::optional<std::string> id;
    std::optional<std::string> channel;
    // Comparing the optionals keeps an absent field apart from an empty string, which the cases
    // below depend on.
    bool operator==(const Stop&) const = default;
  };
  bool busy() override { return false; }
  json status(const std::optional<std::string>& id) override {
    statusAsked.push_back(id);
    // Echoing the id lets a test see in the reply both what was asked and that the route returns
    // the player's answer unchanged.
    return {{"asked", id ? json(*id) : json(nullptr)}};
  }
  int stop(const std::optional<std::string>& id, const std::optional<std::string>& channel) override {
    stops.push_back({id, channel});
    // A fixed count that the route can't work out itself, so {"stopped": 3} must come from here.
    return 3;
  }
  std::vector<std::optional<std::string>> statusAsked;
  std::vector<Stop> stops;
};

TEST(PlaybackRoutes, StopPassesOnlyTextFieldsAndAllStopsEverything) {
  RecordingPlayer player;
  Service service(Settings{}, Collaborators{nullptr, &player, nullptr, {}}, nullptr);
  using Stop = RecordingPlayer::Stop;
  // Only a true "all" clears both fields: with {"all": true, "id": "a-1"} the id is dropped. The
  // number 1 isn't true, so there the id counts and the numeric channel is left out. An empty
  // channel is still text and is passed on.
  const std::pair<json, Stop> cases[] = {
      {{{"all", true}, {"id", "a-1"}}, {std::nullopt, std::nullopt}},
      {{{"all", false}, {"channel", "news"}}, {std::nullopt, "news"}},
      {{{"all", 1}, {"id", "a-1"}, {"channel", 5}}, {"a-1", std::nullopt}},
      {{{"id", nullptr}, {"channel", ""}}, {std::nullopt, ""}},
  };
  for (const auto& [body, expected] : cases) {
    HttpReply reply = call(service, "POST", "/stop", body.dump());
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(json::parse(reply.body), json({{"stopped", 3}})) << body;
    ASSERT_FALSE(player.stops.empty());
    EXPECT_TRUE(player.stops.back() == expected) << body;
  }
  std::size_t asked = player.stops.size();
  // Neither field is text and "all" is missing. Passing this on would give two empty fields, the
  // same call as stopping everything, so it must be refused before the player is reached.
  HttpReply neither = call(service, "POST", "/stop", json{{"id", 7}, {"channel", nullptr}}.dump());
  EXPECT_EQ(neither.status, 400);
  EXPECT_EQ(player.stops.size(), asked);
}

TEST(PlaybackRoutes, StatusPassesTheDecodedIdAndAnEmptyIdIsAnId) {
  RecordingPlayer player;
  Service service(Settings{}, Collaborators{nullptr, &player, nullptr, {}}, nullptr);
  // "%2D" arrives decoded as "-". "id=" gives an empty id, whereas a query without "id" gives none
  // and asks for the status of everything.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/say/status?id=a%2D1", "a-1"},
      {"/say/status?id=", ""},
      {"/say/status", std::nullopt},
      {"/say/status?channel=x", std::nullopt},
  };
  for (const auto& [path, id] : cases) {
    HttpReply reply = call(service, "GET", path, "");
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(json::parse(reply.body), json({{"asked", id ? json(*id) : json(nullptr)}})) << path;
  }
  // One call for each request, so no route asks the player twice.
  EXPECT_EQ(player.statusAsked.size(), std::size(cases));
}

// The idle exit counts every request that reached the access check, refused or not;
// a browser's preflight is answered before it and does not count.
TEST(AccessCheck, RefusedRequestsCountAsUseAndPreflightsDoNot) {
  // No player, say handler or engine is needed, as both requests are answered before any of them
  // would be used.
  Service service(Settings{}, Collaborators{}, nullptr);
  const Service::Clock::time_point started = service.lastUsed();
  HttpReply preflight =
      testing::serveRequest(service, "OPTIONS /speak HTTP/1.0\r\nOrigin: chrome-extension://abc\r\n\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(service.lastUsed(), started);

  const Service::Clock::time_point beforeRefusal = Service::Clock::now();
  // The clock must have moved on. If both times were equal, the last check would pass even with
  // the time of last use untouched.
  ASSERT_GT(beforeRefusal, started);
  // Unlike the requests from call(), this one names a foreign host and carries no X-Quillen
  // header.
  HttpReply refused = testing::serveRequest(service, "GET /health HTTP/1.0\r\nHost: example.com:47213\r\n\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_GE(service.lastUsed(), beforeRefusal);
}

}  // namespace
}  // namespace quillen::voice
