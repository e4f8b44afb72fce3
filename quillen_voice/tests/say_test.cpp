// The real quillen-voice playing speech of a generated test voice into its
// playback file: POST "/say" checks, item states through "/say/status", "/stop",
// the recording, and an audio output that can't open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillen_voice/tests/service_harness.h"
#include "testing/test_voice.h"

namespace quillen::voice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpReply;
using testing::ServiceProcess;
using testing::TempFolder;

// Each test starts the real service as a process of its own, talks to it over HTTP and follows
// items by polling their status until they end. SayTest shares one generated voice among its tests
// but starts a fresh service for each, so item numbering and channels begin anew. Its audio goes
// to a WAV file that the first test reads while the service is still writing it. The tests after
// the fixture start services with no voice, a broken voice or no audio output, and check where
// each failure is reported.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Copying avoids an unaligned read. The four bytes are taken in the host's order, so this
  // matches WAV fields on a little-endian machine, and the caller must make sure that at + 4 is
  // within the string.
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

class SayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempFolder();
    ASSERT_NO_THROW(quillen::testing::makeTestVoice(home_->path() / "voice", 8));
  }
  static void TearDownTestSuite() { delete home_; }

  void SetUp() override {
    service_ =
        std::make_unique<ServiceProcess>(home_->path(), std::map<std::string, std::string>{
                                                            {"QUILLEN_VOICE", (home_->path() / "voice").string()},
                                                            {"QUILLEN_PLAYBACK_FILE", playbackFile().string()},
                                                        });
    // Requests are held back until the log shows the voice is ready, so loading time doesn't count
    // against the polling limits in the tests.
    ASSERT_TRUE(service_->waitForLog("Orvel ready in ", 60)) << service_->helperLog();
  }
  void TearDown() override {
    // The service goes before its recording, as it appends to that file even when nothing plays.
    // The error code keeps a missing file from throwing.
    service_.reset();
    std::error_code error;
    std::filesystem::remove(playbackFile(), error);
  }

  static std::filesystem::path playbackFile() { return home_->path() / "played.wav"; }
  HttpReply say(const json& body) { return service_->call("POST", "/say", body.dump()); }
  json status(const std::string& id) { return json::parse(service_->call("GET", "/say/status?id=" + id).body); }
  json stop(const json& body) { return json::parse(service_->call("POST", "/stop", body.dump()).body); }

  // Polls the item until it leaves "playing" and "queued"; its last status.
  json waitUntilEnded(const std::string& id) {
    json state;
    // At most 300 pauses of 50 ms, about 15 seconds plus the requests. An item that never ends
    // gives back its last live state, so the caller's comparison fails instead of the test
    // hanging.
    for (int i = 0; i < 300; ++i) {
      state = status(id);
      if (state["state"] != "playing" && state["state"] != "queued") break;
      std::this_thread::sleep_for(50ms);
    }
    return state;
  }

  static TempFolder* home_;
  std::unique_ptr<ServiceProcess> service_;
};

TempFolder* SayTest::home_ = nullptr;

TEST_F(SayTest, ASaidTextPlaysIntoTheFileAndEndsDone) {
  HttpReply reply = say({{"text", "  Hello brave world. Goodbye now.\n"}, {"voice", "MAYA"}, {"channel", " news "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = json::parse(reply.body);
  EXPECT_EQ(body["channel"], "news");
  std::string id = body["id"];
  // The id ends in a number counted from 1 for each service process. The count is shared by
  // channels: the next item goes to another channel and gets "-2".
  EXPECT_EQ(id.substr(id.size() - 2), "-1");
  json state = status(id);
  // A live item's status names its channel. Once it has ended the channel is gone, as the exact
  // comparison below shows.
  EXPECT_TRUE(state == (json{{"id", id}, {"channel", "news"}, {"state", "playing"}, {"error", nullptr}})) << state;

  EXPECT_EQ(waitUntilEnded(id), (json{{"id", id}, {"state", "done"}, {"error", nullptr}}));
  std::string second = json::parse(say({{"text", "Again."}}).body)["id"];
  EXPECT_EQ(second.substr(second.size() - 2), "-2");

  // The recording is a whole WAV, at most about a second behind, holding the speech.
  std::string wav;
  for (int i = 0; i < 100; ++i) {
    wav = testing::readFile(playbackFile());
    // The recording lags behind the item's end, so the file is polled. 44 header bytes plus 96000
    // is two seconds of 16-bit mono sound at 24000 Hz.
    if (wav.size() > 44 + 2 * 48000) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(wav.size(), 44u + 2 * 48000);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(wav, 24), 24000u);
  // Offset 40 holds the size of the sample data. It must agree with the file's length although
  // recording goes on, so a reader gets a complete WAV at this moment.
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);
  bool sound = false;
  // Looks for one sample that isn't zero, since a silent recording would pass the size and header
  // checks.
  for (std::size_t at = 44; at + 1 < wav.size() && !sound; at += 2) sound = wav[at] != 0 || wav[at + 1] != 0;
  EXPECT_TRUE(sound);

  // Silence goes on being recorded while nothing plays.
  ASSERT_EQ(waitUntilEnded(second)["state"], "done");
  std::size_t before = testing::readFile(playbackFile()).size();
  bool grew = false;
  for (int i = 0; i < 100 && !grew; ++i) {
    std::this_thread::sleep_for(50ms);
    grew = testing::readFile(playbackFile()).size() > before;
  }
  EXPECT_TRUE(grew);
}

TEST_F(SayTest, QueuedItemsWaitAndStopsEndThem) {
  std::string first = json::parse(say({{"text", "One sentence here. And another one."}}).body)["id"];
  std::string second = json::parse(say({{"text", "Second."}, {"mode", "queue"}}).body)["id"];
  // Holds only while the first item is still playing, so this has to come before any wait.
  EXPECT_EQ(status(second)["state"], "queued");
  json all = json::parse(service_->call("GET", "/say/status").body);
  // Without an id the reply lists the channels, and items sent without a channel appear under
  // "default".
  EXPECT_EQ(all, (json{{"channels", {{"default", {{"playing", first}, {"queued", json::array({second})}}}}}}));

  EXPECT_EQ(stop({{"id", second}}), (json{{"stopped", 1}}));
  EXPECT_EQ(status(second), (json{{"id", second}, {"state", "stopped"}, {"error", nullptr}}));
  // Stopping an item that has already ended is not an error; it counts as 0.
  EXPECT_EQ(stop({{"id", second}}), (json{{"stopped", 0}}));
  // When both fields are given, both must match. The first item is in "default", so naming another
  // channel stops nothing.
  EXPECT_EQ(stop({{"id", first}, {"channel", "elsewhere"}}), (json{{"stopped", 0}}));
  EXPECT_EQ(stop({{"all", true}}), (json{{"stopped", 1}}));
  EXPECT_EQ(waitUntilEnded(first)["state"], "stopped");
  // A channel with nothing playing or queued disappears from the list.
  EXPECT_EQ(json::parse(service_->call("GET", "/say/status").body), (json{{"channels", json::object()}}));
}

TEST_F(SayTest, ReplaceStopsWhatTheChannelHolds) {
  std::string first = json::parse(say({{"text", "First text to play."}, {"channel", "x"}}).body)["id"];
  // No mode is given, so this replaces the first item, which must end as stopped while the new one
  // plays to its end.
  std::string second = json::parse(say({{"text", "Second text."}, {"channel", "x"}}).body)["id"];
  EXPECT_EQ(waitUntilEnded(first)["state"], "stopped");
  EXPECT_EQ(waitUntilEnded(second)["state"], "done");
}

TEST_F(SayTest, RequestsAreCheckedInOrder) {
  const std::string voices = "voice must be one of ['aliya', 'jon', 'nina', 'maya', 'omar']";
  std::string combining;  // 200 characters of a letter with two combining marks
  // Each round adds 5 bytes and 3 code points but one character, so the name is 1000 bytes long
  // and still exactly at the limit of 200. One more "e" makes 201 and is refused.
  for (int i = 0; i < 200; ++i) combining += "e\xCC\x81\xCC\xA3";
  // The order of checks shows in the case with both a bad voice and a bad rate, where the voice is
  // reported. For the rate, true passes and false fails, as 1 and 0 would against 0.5 to 2. Null
  // is refused for voice and rate but accepted for language.
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for a 200
  } cases[] = {
      {"not json", 400, "send JSON: {text, channel, voice?, rate?, language?, mode?}"},
      {"[1]", 400, "send JSON: {text, channel, voice?, rate?, language?, mode?}"},
      {json{{"text", " \n "}}.dump(), 400, "text must be 1 to 100000 characters"},
      {json{{"text", std::string(100001, 'a')}}.dump(), 400, "text must be 1 to 100000 characters"},
      {json{{"text", "Hi."}, {"voice", "bob"}, {"rate", 9}}.dump(), 400, voices},
      {json{{"text", "Hi."}, {"rate", "fast"}}.dump(), 400, "rate must be a number from 0.5 to 2"},
      {json{{"text", "Hi."}, {"rate", nullptr}}.dump(), 400, "rate must be a number from 0.5 to 2"},
      {json{{"text", "Hi."}, {"rate", 2.01}}.dump(), 400, "rate must be a number from 0.5 to 2"},
      {json{{"text", "Hi."}, {"channel", "  \t"}}.dump(), 400, "channel must be 1 to 200 characters"},
      {json{{"text", "Hi."}, {"channel", combining + "e"}}.dump(), 400, "channel must be 1 to 200 characters"},
      {json{{"text", "Hi."}, {"mode", "Queue"}}.dump(), 400, "mode must be \"replace\" or \"queue\""},
      {json{{"text", "Hi."}, {"mode", "queue "}}.dump(), 400, "mode must be \"replace\" or \"queue\""},
      {json{{"text", "Hi."}, {"voice", " jon"}}.dump(), 400, voices},  // lower-cased, never trimmed
      {json{{"text", "Hi."}, {"voice", nullptr}}.dump(), 400, voices},
      {json{{"text", "Hi."}, {"rate", false}}.dump(), 400, "rate must be a number from 0.5 to 2"},
      {json{{"text", "Hi."}, {"rate", true}, {"mode", "queue"}}.dump(), 200, ""},
      {json{{"text", "Hi."}, {"voice", "Jon"}, {"rate", 0.5}, {"channel", combining}}.dump(), 200, ""},
      {json{{"text", "Hi."}, {"channel", 7}, {"mode", "queue"}, {"language", nullptr}}.dump(), 200, ""},
  };
  for (const Case& c : cases) {
    HttpReply reply = service_->call("POST", "/say", c.body);
    // Only the start of the body is printed, as one case holds more than 100000 characters.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80) << " " << reply.body;
    json body = json::parse(reply.body);
    if (c.status == 200) {
      EXPECT_TRUE(body["id"].is_string());
    } else {
      EXPECT_EQ(body["error"], c.error) << c.body.substr(0, 80);
    }
  }
  HttpReply numbered = say({{"text", "Hi."}, {"channel", 7}});
  // A channel that isn't text is treated as missing, unlike a blank one, which is refused.
  EXPECT_EQ(json::parse(numbered.body)["channel"], "default");
  HttpReply language = say({{"text", "Hi."}, {"language", "xx"}});
  EXPECT_EQ(language.status, 400);
  // rfind from position 0 tests for a prefix, so the list of languages itself isn't fixed here.
  EXPECT_EQ(json::parse(language.body)["error"].get<std::string>().rfind("language must be one of [", 0), 0u);
}

TEST_F(SayTest, ATextAtTheLimitIsAcceptedOnlyWhileItsBodyFitsTheBodyLimit) {
  std::string sentences(100000, 'a');
  // Turns the text into "aa. aa. " and so on, many short sentences instead of one endless word.
  for (std::size_t i = 3; i < sentences.size(); i += 4) {
    sentences[i - 1] = '.';
    sentences[i] = ' ';
  }
  // The loop leaves a space at index 99999. Trimming would shorten the text to 99999 characters,
  // so a letter is put back to keep it at the limit.
  sentences.back() = 'a';
  HttpReply fits = say({{"text", sentences}});
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 200);
  // However many sentences it has, the text is one item, and it is still active when the stop
  // arrives.
  EXPECT_EQ(stop({{"all", true}}), (json{{"stopped", 1}}));

  std::string accented;  // 100000 scalars of two bytes each: the body is cut at its limit
  for (int i = 0; i < 100000; ++i) accented += "\xC3\xA9";
  HttpReply cut = say({{"text", accented}});
  EXPECT_EQ(cut.status, 400);
  // The character count is allowed, so the complaint is about JSON: the shortened body no longer
  // parses, and the text's length is never judged.
  EXPECT_EQ(json::parse(cut.body)["error"], "send JSON: {text, channel, voice?, rate?, language?, mode?}");
}

TEST(SayWithoutVoice, AValidRequestIsRefusedWithTheSetUpStateOnly) {
  TempFolder home;
  ServiceProcess service(home.path(), {{"QUILLEN_VOICE", (home.path() / "none").string()}});
  // The request's own faults are reported first, even when there is no voice to speak with.
  HttpReply bad = service.call("POST", "/say", json{{"text", ""}}.dump());
  EXPECT_EQ(bad.status, 400);
  HttpReply reply = service.call("POST", "/say", json{{"text", "Hello."}}.dump());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(json::parse(reply.body), (json{{"error", "voice not set up (missing)"}, {"setup", "missing"}}));
}

TEST(SayWithBrokenVoice, TheItemFailsWithTheLoadError) {
  TempFolder home;
  // The config file exists, so the voice counts as set up and the request is accepted; the fault
  // only shows when the voice is loaded.
  testing::writeFile(home.path() / "voice" / "config.json", "{}");
  ServiceProcess service(home.path(), {{"QUILLEN_VOICE", (home.path() / "voice").string()},
                                       {"QUILLEN_PLAYBACK_FILE", (home.path() / "played.wav").string()}});
  HttpReply reply = service.call("POST", "/say", json{{"text", "Hello."}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string id = json::parse(reply.body)["id"];
  json state;
  for (int i = 0; i < 200; ++i) {
    state = json::parse(service.call("GET", "/say/status?id=" + id).body);
    // With nothing ahead of it the item starts as "playing", so any other state means it has
    // ended.
    if (state["state"] != "playing") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state["state"], "failed");
  json health = json::parse(service.call("GET", "/health").body);
  ASSERT_TRUE(health["error"].is_string()) << health;
  // The item's error must contain the one from "/health", but may have more text around it.
  EXPECT_NE(state["error"].get<std::string>().find(health["error"].get<std::string>()), std::string::npos) << state;
}

TEST(SayWithoutOutput, ItemsFailWhenTheAudioOutputCannotOpen) {
  TempFolder home;
  ASSERT_NO_THROW(quillen::testing::makeTestVoice(home.path() / "voice", 4));
  ServiceProcess service(home.path(), {{"QUILLEN_VOICE", (home.path() / "voice").string()},
                                       {"PULSE_SERVER", "unix:" + (home.path() / "no-sound-server").string()}});
  HttpReply reply = service.call("POST", "/say", json{{"text", "Hello."}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string id = json::parse(reply.body)["id"];
  json state;
  for (int i = 0; i < 200; ++i) {
    state = json::parse(service.call("GET", "/say/status?id=" + id).body);
    if (state["state"] != "playing") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state["state"], "failed");
  EXPECT_EQ(state["error"].get<std::string>().rfind("can't play audio: ", 0), 0u) << state;
  // The failure must also reach the log, not just the status of the item.
  EXPECT_TRUE(service.waitForLog("playback: can't start audio output: ", 10)) << service.helperLog();
}

}  // namespace
}  // namespace quillen::voice
