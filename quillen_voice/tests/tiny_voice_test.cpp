// The real quillen-voice speaking with a generated test voice (random weights, so
// the sound is not speech): WAV, word offsets, rate, cache and the list's effect.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "quillen_voice/tests/service_harness.h"
#include "testing/test_voice.h"

namespace quillen::voice {
namespace {

using nlohmann::json;
using testing::HttpReply;
using testing::ServiceProcess;
using testing::TempFolder;

// The search resumes one character after each hit, so overlapping matches count too.
std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Copies the bytes in the host's own order, so the value is right on a little-endian machine. The
// caller must make sure that four bytes exist at the offset.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// All tests here share one service process, so its cache, log and pronunciation list carry over
// from one test to the next. A new test should use text of its own when it counts log lines.
class TinyVoiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because both the voice and the service's files live in it.
    home_ = new TempFolder();
    ASSERT_NO_THROW(quillen::testing::makeTestVoice(home_->path() / "voice", 8));
    service_ = new ServiceProcess(home_->path(), {{"QUILLEN_VOICE", (home_->path() / "voice").string()}});
    // Waiting for this line keeps the tests from speaking before the voice is loaded.
    ASSERT_TRUE(service_->waitForLog("Orvel ready in ", 60)) << service_->helperLog();
  }
  static void TearDownTestSuite() {
    // The service works inside the folder, so it has to go before the folder does.
    delete service_;
    delete home_;
  }
  // Returns the reply whatever its status, so tests can examine refusals as well.
  static HttpReply speak(const json& body) { return service_->call("POST", "/speak", body.dump()); }

  static TempFolder* home_;
  static ServiceProcess* service_;
};

TempFolder* TinyVoiceTest::home_ = nullptr;
ServiceProcess* TinyVoiceTest::service_ = nullptr;

TEST_F(TinyVoiceTest, HealthIsReady) {
  json health = json::parse(service_->call("GET", "/health").body);
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["ready"], true);
  EXPECT_EQ(health["setup"], nullptr);
  EXPECT_TRUE(health["languages"].is_array());
  EXPECT_TRUE(std::is_sorted(health["languages"].begin(), health["languages"].end()));
}

TEST_F(TinyVoiceTest, WavHeaderMatchesTheBodyAndWordsAreShifted) {
  // The text starts with three white space characters. Offsets count from the start of the text as
  // sent, so "Hello" is 3 to 8 and "world" starts at 15.
  HttpReply reply = speak({{"text", "  \nHello brave world."}, {"voice", "maya"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string& wav = reply.body;
  // The fixed offsets read below need a complete 44-byte header.
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes. Offset 24 holds the sample rate and offset 40 the
  // number of data bytes after the header.
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(le32(wav, 24), 24000u);
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);
  json words = json::parse(reply.header("X-Quillen-Words"));
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0]["s"], 3);
  EXPECT_EQ(words[0]["e"], 8);
  EXPECT_EQ(words[2]["s"], 15);
  // Two bytes a sample at 24000 samples a second: 48000 data bytes last one second.
  double duration = static_cast<double>(wav.size() - 44) / 2 / 24000;
  for (const json& word : words) {
    EXPECT_LE(word["t0"].get<double>(), word["t1"].get<double>());
    EXPECT_LE(word["t1"].get<double>(), duration + 0.001);
  }
}

TEST_F(TinyVoiceTest, RateDividesTheSampleCount) {
  HttpReply normal = speak({{"text", "Rate test."}});
  HttpReply fast = speak({{"text", "Rate test."}, {"rate", 2}});
  ASSERT_EQ(normal.status, 200);
  ASSERT_EQ(fast.status, 200);
  std::size_t samples = (normal.body.size() - 44) / 2;
  // An odd count rounds up: 4801 samples become 2401.
  EXPECT_EQ((fast.body.size() - 44) / 2, static_cast<std::size_t>(std::llround(samples / 2.0)));
  json normalWords = json::parse(normal.header("X-Quillen-Words"));
  json fastWords = json::parse(fast.header("X-Quillen-Words"));
  ASSERT_EQ(normalWords.size(), fastWords.size());
  // The real ratio can differ slightly from 0.5 because the sample count was rounded.
  double ratio = static_cast<double>((fast.body.size() - 44) / 2) / static_cast<double>(samples);
  for (std::size_t i = 0; i < normalWords.size(); ++i) {
    // Both times were rounded to three decimals, which at this ratio can add up to about 0.00075
    // of difference.
    EXPECT_NEAR(fastWords[i]["t1"].get<double>(), normalWords[i]["t1"].get<double>() * ratio, 0.0011);
  }
}

TEST_F(TinyVoiceTest, CacheAnswersWithoutSynthesisUntilTheListChanges) {
  json request = {{"text", "Cached line."}, {"voice", "aliya"}};
  // The service logs this line when it synthesizes, so counting it counts syntheses. "Cached
  // line." has 12 characters, and "auto" appears because the request names no language.
  const std::string logLine = "aliya at 1.00x (auto): 12 chars in ";
  HttpReply first = speak(request);
  ASSERT_EQ(first.status, 200);
  // The first line must be in the log before it is counted below.
  ASSERT_TRUE(service_->waitForLog(logLine, 5));
  HttpReply second = speak(request);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(second.header("X-Quillen-Words"), first.header("X-Quillen-Words"));
  EXPECT_EQ(countOf(service_->helperLog(), logLine), 1u);

  // The new entry changes a word of the request. The same request must then be synthesized again,
  // which makes the second log line.
  HttpReply saved = service_->call("PUT", "/pronunciations", R"({"entries":[{"written":"Cached","say":"cashed"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(speak(request).status, 200);
  EXPECT_EQ(countOf(service_->helperLog(), logLine), 2u);
}

TEST_F(TinyVoiceTest, LanguageAndEngineErrors) {
  HttpReply unknown = speak({{"text", "Hi."}, {"language", "xx"}});
  EXPECT_EQ(unknown.status, 400);
  // rfind at position 0 tests for a prefix, so the list of languages that follows may change
  // freely.
  EXPECT_EQ(json::parse(unknown.body)["error"].get<std::string>().rfind("language must be one of ['", 0), 0u);
  // Neither the capitals nor the region part make a language unknown.
  EXPECT_EQ(speak({{"text", "Hi."}, {"language", "EN-gb"}}).status, 200);
}

}  // namespace
}  // namespace quillen::voice
