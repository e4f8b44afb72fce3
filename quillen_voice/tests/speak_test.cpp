// POST "/speak", the engine load and "/pronunciations" through the real router,
// with a fake engine: request checks, WAV and word times, rate, cache, hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "quillen_voice/service.h"
#include "quillen_voice/tests/route_harness.h"
#include "quillen_voice/tests/service_harness.h"
#include "quillen_voice/text.h"

namespace quillen::voice {
namespace {

using nlohmann::json;
using testing::HttpReply;
namespace fs = std::filesystem;

// What the fake engines saw; touched from the engine thread, read after a sync.
struct EngineLog {
  // Guards texts, pronunciations and pronunciationUpdates. The two counters are atomic, so tests
  // read them without the lock.
  std::mutex lock;
  std::atomic<int> created = 0;
  std::atomic<int> syntheses = 0;
  std::vector<std::string> texts;
  std::map<std::string, std::string> pronunciations;
  int pronunciationUpdates = 0;
};
// One log serves every FakeEngine and is not reset between tests, so a test takes a count just
// before its step and compares with that.
EngineLog engineLog;

// Holds a synthesis of a text with "hold" in it until the test lets it go.
struct HeldSynthesis {
  std::mutex lock;
  std::condition_variable changed;
  // Both flags stay true once set. A test that wants to hold the engine must set them to false
  // first; afterwards, texts with "hold" pass straight through.
  bool entered = false;
  bool released = false;
};
HeldSynthesis held;

constexpr int fakeRate = 24000;
constexpr std::size_t samplesPerWord = 4800;  // 0.2 s

// Speaks each blank-separated word as 0.2 s of tone; "explode" fails like a bad voice.
class FakeEngine : public SpeechEngine {
 public:
  int bits() const override { return 8; }
  int sampleRate() const override { return fakeRate; }
  void setUserPronunciations(const std::map<std::string, std::string>& map) override {
    std::lock_guard<std::mutex> guard(engineLog.lock);
    engineLog.pronunciations = map;
    ++engineLog.pronunciationUpdates;
  }
  Speech synthesizeWithWords(const std::string& text, const std::string& voice, int seed, double gap,
                             const std::optional<std::string>& language) override {
    // Counted before the text is looked at, so a synthesis that fails is counted too.
    ++engineLog.syntheses;
    {
      std::lock_guard<std::mutex> guard(engineLog.lock);
      // An entry reads like "nina|hello brave world|en", with "auto" where no language was passed.
      engineLog.texts.push_back(voice + "|" + text + "|" + language.value_or("auto"));
    }
    if (text.find("explode") != std::string::npos) throw std::runtime_error("unknown voice omar; one of jon");
    if (text.find("hold") != std::string::npos) {
      std::unique_lock<std::mutex> guard(held.lock);
      held.entered = true;
      held.changed.notify_all();
      // This blocks the engine thread itself, so jobs queued behind it wait as well.
      held.changed.wait(guard, [] { return held.released; });
    }
    Speech speech;
    std::size_t position = 0;
    while (position < text.size()) {
      std::size_t start = text.find_first_not_of(' ', position);
      if (start == std::string::npos) break;
      // After the last word find gives npos, the largest value, so the minimum is the end of the
      // text.
      std::size_t end = std::min(text.find(' ', start), text.size());
      // The start time comes from the samples made so far: the third word starts after 9600
      // samples, and 9600 / 24000 is 0.4 s.
      double t0 = static_cast<double>(speech.samples.size()) / fakeRate;
      for (std::size_t i = 0; i < samplesPerWord; ++i) {
        speech.samples.push_back(static_cast<float>(0.5 * std::sin(i * 0.05)));
      }
      // Positions in the text are bytes, but the reported offsets are UTF-16 units with the end
      // excluded: "hello brave" gives 0 to 5 and 6 to 11.
      speech.words.push_back({static_cast<int>(utf16Length(text.substr(0, start))),
                              static_cast<int>(utf16Length(text.substr(0, end))), t0, t0 + 0.2});
      position = end;
    }
    return speech;
  }
};

// All tests share one loaded Service, so its cache and pronunciation list carry over from one test
// to the next. Tests that count syntheses use texts of their own, because a text cached earlier
// would not reach the engine.
class SpeakTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The environment is set once here, before the service's threads start.
    home_ = new testing::TempFolder();
    // These two languages are the ones that the health reply lists and the language check accepts.
    testing::writeFile(home_->path() / "voice/config.json", R"({"languages": {"en": {}, "de": {}}})");
    testing::writeFile(home_->path() / "list.json", R"({"entries":[{"written":"Quillen","say":"quill en"}]})");
    ::setenv("QUILLEN_VOICE", (home_->path() / "voice").c_str(), 1);
    ::setenv("QUILLEN_USER_PRONUNCIATIONS", (home_->path() / "list.json").c_str(), 1);
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    service_ = new Service(Settings{}, Collaborators{}, [](const fs::path& folder, int bits) {
      EXPECT_EQ(bits, 8);
      ++engineLog.created;
      return std::make_unique<FakeEngine>();
    });
    // True does not mean that an engine exists yet, since the load runs on the engine thread. The
    // drain below waits for it.
    ASSERT_TRUE(service_->load());
    drainEngine();  // the load and its warm-up are done before any test counts
  }
  static void TearDownTestSuite() {
    // The Service goes first, while the folder its files live in still exists.
    delete service_;
    delete home_;
  }

  // Serves one request through the request reader and the router.
  static HttpReply serve(const std::string& bytes, Service* service = service_) {
    return testing::serveRequest(*service, bytes);
  }
  static HttpReply call(const std::string& method, const std::string& path, const std::string& body) {
    // The length is counted in bytes, so it also fits bodies with characters of several bytes.
    return serve(method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:47213\r\nX-Quillen: 1\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  static HttpReply speak(const json& body) { return call("POST", "/speak", body.dump()); }
  // Waits for every job queued so far on the engine thread.
  static void drainEngine() {
    // Jobs run one at a time in the order queued, so when this empty one returns, those queued
    // before it are done.
    service_->worker().run([] { return 0; });
  }

  static testing::TempFolder* home_;
  static Service* service_;
};

testing::TempFolder* SpeakTest::home_ = nullptr;
Service* SpeakTest::service_ = nullptr;

// Copying the bytes allows any offset, aligned or not. It reads in the machine's own byte order,
// so the result is the file's value on a little-endian machine. The caller must make sure that
// four bytes are there.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

TEST_F(SpeakTest, LoadWarmsUpWithThePronunciationListBeforeServing) {
  drainEngine();
  EXPECT_EQ(engineLog.created, 1);
  std::lock_guard<std::mutex> guard(engineLog.lock);
  ASSERT_FALSE(engineLog.texts.empty());
  // Texts are only ever appended, so the first entry remains the warm-up however many tests have
  // spoken before this one.
  EXPECT_EQ(engineLog.texts.front(), "jon|Ready.|auto");
  // At least one, not exactly one, because tests that save a list add further updates.
  EXPECT_GE(engineLog.pronunciationUpdates, 1);
}

TEST_F(SpeakTest, HealthOnceLoaded) {
  drainEngine();
  json health = json::parse(call("GET", "/health", "").body);
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["ready"], true);
  EXPECT_EQ(health["setup"], nullptr);
  EXPECT_EQ(health["error"], nullptr);
  // The languages come sorted, although config.json names "en" first.
  EXPECT_EQ(health["languages"], json({"de", "en"}));
  EXPECT_FALSE(service_->load() == false);
  EXPECT_EQ(engineLog.created, 1);  // never loaded twice
}

TEST_F(SpeakTest, RequestChecksInOrder) {
  const std::string textRule = "text must be 1 to 2000 characters";
  const std::string voiceRule = "voice must be one of ['aliya', 'jon', 'nina', 'maya', 'omar']";
  const std::string rateRule = "rate must be a number from 0.5 to 2";
  const std::string languageRule = "language must be one of ['de', 'en'] or \"auto\"";
  std::string longText;
  // One character over the limit, at two bytes each.
  for (int i = 0; i < 2001; ++i) longText += "\xc3\xa9";  // 2001 scalars
  struct Case {
    std::string body;
    std::string error;
  };
  // The order of the checks is JSON, text, voice, rate, language, and the first failure is the one
  // reported: "bob" with rate 9 gets the voice rule. Cases without a voice reach the rate check,
  // so the voice may be left out.
  const std::vector<Case> cases = {
      {"not json", "send JSON: {text, voice}"},
      {"[1]", "send JSON: {text, voice}"},
      {"", "send JSON: {text, voice}"},
      {json({{"voice", "jon"}}).dump(), textRule},
      {json({{"text", " \n\t "}}).dump(), textRule},
      {json({{"text", longText}}).dump(), textRule},
      {json({{"text", "hi"}, {"voice", "Jon"}}).dump(), voiceRule},
      {json({{"text", "hi"}, {"voice", "bob"}, {"rate", 9}}).dump(), voiceRule},
      {json({{"text", "hi"}, {"voice", nullptr}}).dump(), voiceRule},  // pyStr: "None"
      {json({{"text", "hi"}, {"rate", nullptr}}).dump(), rateRule},
      {json({{"text", "hi"}, {"rate", "1"}}).dump(), rateRule},
      {json({{"text", "hi"}, {"rate", 0.49}}).dump(), rateRule},
      {json({{"text", "hi"}, {"rate", 2.01}}).dump(), rateRule},
      {json({{"text", "hi"}, {"rate", false}}).dump(), rateRule},
      {json({{"text", "hi"}, {"language", 7}}).dump(), languageRule},
      {json({{"text", "hi"}, {"language", "xx"}}).dump(), languageRule},
      {json({{"text", "hi"}, {"language", "en\n"}}).dump(), languageRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    HttpReply reply = call("POST", "/speak", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body), json({{"error", c.error}}));
  }
}

TEST_F(SpeakTest, LimitCountsScalarValuesNotUtf16Units) {
  std::string faces;
  for (int i = 0; i < 2000; ++i) faces += "\xf0\x9f\x98\x80";  // 2000 scalars, 4000 UTF-16 units
  // Exactly at the limit in scalar values; counting UTF-16 units would make it 4000 and refuse it.
  EXPECT_EQ(speak({{"text", faces}}).status, 200);
}

TEST_F(SpeakTest, WavBodyAndHeaders) {
  // The mixed-case "EN-us" must be reduced to the installed "en", which the last check of this
  // test sees arrive at the engine.
  HttpReply reply = speak({{"text", "hello brave world"}, {"voice", "nina"}, {"language", "EN-us"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "audio/wav");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.header("X-Quillen-Rate"), "1");
  EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "X-Quillen-Rate, X-Quillen-Words");
  std::vector<std::string> order;
  for (const auto& header : reply.headers) order.push_back(header.first);
  EXPECT_EQ(order, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                             "X-Quillen-Rate", "X-Quillen-Words", "Access-Control-Expose-Headers"}));

  const std::string& wav = reply.body;
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first eight bytes, its own tag and the size field.
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 24), static_cast<std::uint32_t>(fakeRate));
  EXPECT_EQ(wav.substr(36, 4), "data");
  // Three words of 4800 samples at two bytes each are 28800 bytes, so the whole file has 28844 and
  // the RIFF size is 28836.
  EXPECT_EQ(le32(wav, 40), 3 * samplesPerWord * 2);
  EXPECT_EQ(wav.size(), 44 + 3 * samplesPerWord * 2);

  // The fake's last end time is 0.4 + 0.2, which in doubles is slightly more than 0.6, so this
  // exact match needs rounded times in the header.
  EXPECT_EQ(json::parse(reply.header("X-Quillen-Words")),
            json::parse(R"([{"s":0,"e":5,"t0":0.0,"t1":0.2},{"s":6,"e":11,"t0":0.2,"t1":0.4},)"
                        R"({"s":12,"e":17,"t0":0.4,"t1":0.6}])"));
  std::lock_guard<std::mutex> guard(engineLog.lock);
  EXPECT_EQ(engineLog.texts.back(), "nina|hello brave world|en");
}

TEST_F(SpeakTest, WordOffsetsShiftedByTrimmedLeadingWhiteSpace) {
  HttpReply reply = speak({{"text", "  \nshifted words \n"}});
  ASSERT_EQ(reply.status, 200);
  json words = json::parse(reply.header("X-Quillen-Words"));
  // The engine sees the trimmed text, where "shifted" is 0 to 7. The two blanks and the line feed
  // removed in front add 3, giving 3 to 10, and 8 becomes 11 for the second word.
  EXPECT_EQ(words[0]["s"], 3);
  EXPECT_EQ(words[0]["e"], 10);
  EXPECT_EQ(words[1]["s"], 11);
  // The shift counts UTF-16 units, not bytes: an em space is three bytes, one unit.
  json emSpace = json::parse(speak({{"text", "\xe2\x80\x83shifted once"}}).header("X-Quillen-Words"));
  EXPECT_EQ(emSpace[0]["s"], 1);
}

TEST_F(SpeakTest, RateChangesTheSampleCountAndScalesTimes) {
  HttpReply normal = speak({{"text", "rate test words here"}, {"rate", 1}});
  HttpReply fast = speak({{"text", "rate test words here"}, {"rate", 2}});
  HttpReply slow = speak({{"text", "rate test words here"}, {"rate", 0.5}});
  ASSERT_EQ(fast.status, 200);
  ASSERT_EQ(slow.status, 200);
  EXPECT_EQ(fast.header("X-Quillen-Rate"), "2");
  EXPECT_EQ(slow.header("X-Quillen-Rate"), "0.5");
  // Four words are 19200 samples, so rate 2 leaves 9600 and rate 0.5 makes 38400. The last word
  // ends at 0.8 s, which becomes 0.4 s and 1.6 s.
  const std::size_t samples = 4 * samplesPerWord;
  EXPECT_EQ(normal.body.size(), 44 + 2 * samples);
  EXPECT_EQ(fast.body.size(), 44 + 2 * (samples / 2));
  EXPECT_EQ(slow.body.size(), 44 + 2 * (samples * 2));
  json fastWords = json::parse(fast.header("X-Quillen-Words"));
  json slowWords = json::parse(slow.header("X-Quillen-Words"));
  EXPECT_DOUBLE_EQ(fastWords[3]["t1"].get<double>(), 0.4);
  EXPECT_DOUBLE_EQ(slowWords[3]["t1"].get<double>(), 1.6);
  EXPECT_EQ(fastWords[3]["s"], 16);  // offsets are not scaled
}

TEST_F(SpeakTest, CacheAnswersIdenticallyWithoutSynthesis) {
  json request = {{"text", "cache me"}, {"rate", 1.001}};
  HttpReply first = speak(request);
  // Read after the first call, which does reach the engine, so that only the repeats are measured.
  int syntheses = engineLog.syntheses;
  HttpReply second = speak(request);
  HttpReply nearby = speak({{"text", "cache me"}, {"rate", 1.004}});
  EXPECT_EQ(engineLog.syntheses, syntheses);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(second.header("X-Quillen-Words"), first.header("X-Quillen-Words"));
  EXPECT_EQ(nearby.body, first.body);
  // Rates 1.001 and 1.004 share one cache entry, but the header still gives the rate this request
  // asked for.
  EXPECT_EQ(nearby.header("X-Quillen-Rate"), "1.004");
  speak({{"text", "cache me"}, {"language", "de"}});
  EXPECT_EQ(engineLog.syntheses, syntheses + 1);  // another language, another entry
}

TEST_F(SpeakTest, EngineFailureIs503AndNotCached) {
  int syntheses = engineLog.syntheses;
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpReply reply = speak({{"text", "please explode"}});
    EXPECT_EQ(reply.status, 503);
    // The engine's own message reaches the client. The set-up state is null because a voice is
    // installed.
    EXPECT_EQ(json::parse(reply.body), json({{"error", "unknown voice omar; one of jon"}, {"setup", nullptr}}));
  }
  // Both attempts reached the engine, so the failure was not remembered.
  EXPECT_EQ(engineLog.syntheses, syntheses + 2);
}

TEST_F(SpeakTest, SavingTheListClearsTheCacheAndReachesTheEngine) {
  // Puts the speech in the cache under the old list; the same request after the save must then be
  // made again.
  speak({{"text", "before the list"}});
  int syntheses = engineLog.syntheses;
  HttpReply saved = call("PUT", "/pronunciations", R"({"entries":[{"written":"list","say":"lissed","x":1}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The unknown key "x" is dropped and the limit of 500 entries is added, so the reply is the list
  // as kept, not an echo of the body.
  EXPECT_EQ(json::parse(saved.body), json::parse(R"({"entries":[{"written":"list","say":"lissed"}],"max":500})"));
  speak({{"text", "before the list"}});
  EXPECT_EQ(engineLog.syntheses, syntheses + 1);
  drainEngine();
  {
    std::lock_guard<std::mutex> guard(engineLog.lock);
    EXPECT_EQ(engineLog.pronunciations, (std::map<std::string, std::string>{{"list", "lissed"}}));
  }
  EXPECT_EQ(json::parse(call("GET", "/pronunciations", "").body), json::parse(saved.body));
}

// Speech that the engine made with the old list, finishing after a save, must not
// be kept in the cache and served once the new list is in use.
TEST_F(SpeakTest, SpeechMadeDuringASaveIsNotCachedWithTheOldList) {
  {
    std::lock_guard<std::mutex> guard(held.lock);
    // Must happen before the speaker starts, or flags left from an earlier run would let the
    // synthesis through.
    held.entered = held.released = false;
  }
  // Speaking returns only when the audio is done, so it needs a thread of its own while the test
  // saves the list.
  std::thread speaker([] { EXPECT_EQ(speak({{"text", "hold this"}}).status, 200); });
  {
    std::unique_lock<std::mutex> guard(held.lock);
    // From here the engine is in the middle of the synthesis with the old list, so the save below
    // falls inside it.
    held.changed.wait(guard, [] { return held.entered; });
  }
  // The save has to return while the engine thread is still held, so it cannot wait for the engine
  // to take the list.
  HttpReply saved = call("PUT", "/pronunciations", R"({"entries":[{"written":"this","say":"thiss"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  {
    std::lock_guard<std::mutex> guard(held.lock);
    held.released = true;
  }
  held.changed.notify_all();
  speaker.join();
  drainEngine();  // the engine has the new list
  int syntheses = engineLog.syntheses;
  EXPECT_EQ(speak({{"text", "hold this"}}).status, 200);
  // One more synthesis shows that the held speech was not kept. This one is not held, because
  // released is still true.
  EXPECT_EQ(engineLog.syntheses, syntheses + 1);
}

// Holds the engine thread until released, so the jobs queued meanwhile line up
// in a known order behind it.
class EngineBlocker {
 public:
  // The promise is declared before entered_, so it exists when the future is taken from it.
  explicit EngineBlocker(Worker& worker) : entered_(enteredPromise_.get_future()) {
    // The job captures this, so the blocker must live until the job has signalled that it runs.
    // The shared future is the job's own copy and stays valid after that.
    worker.submit([this, open = openPromise_.get_future().share()] {
      enteredPromise_.set_value();
      open.wait();
    });
  }
  // Releases on an early return too; a failed ASSERT would otherwise leave the engine thread
  // waiting for good.
  ~EngineBlocker() { release(); }
  void waitUntilRunning() { entered_.wait(); }
  void release() {
    // A promise can be set only once and throws on the second try, so the flag lets a test release
    // by hand before the destructor does.
    if (!released_) openPromise_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> enteredPromise_;
  std::promise<void> openPromise_;
  std::future<void> entered_;
  bool released_ = false;
};

// Waits for at least this many jobs in the queue. The job now running is not counted, which is why
// the tests do not add one for the blocker.
void waitForQueuedJobs(Worker& worker, std::size_t count) {
  while (worker.queuedJobs() < count) std::this_thread::yield();
}

// The cache generation was read before the job was queued, so the hand-over's
// clear while the job waited made the first speech after a save count as stale.
TEST_F(SpeakTest, TheFirstSpeechAfterASaveIsCached) {
  EngineBlocker blocker(service_->worker());
  blocker.waitUntilRunning();
  // The save returns with its hand-over still queued behind the blocker, so the speech that
  // follows lines up after it.
  HttpReply saved = call("PUT", "/pronunciations", R"({"entries":[{"written":"first","say":"furst"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::thread speaker([] { EXPECT_EQ(speak({{"text", "first after the save"}}).status, 200); });
  waitForQueuedJobs(service_->worker(), 2);  // the hand-over, then the speech
  blocker.release();
  speaker.join();
  int syntheses = engineLog.syntheses;
  EXPECT_EQ(speak({{"text", "first after the save"}}).status, 200);
  // No new synthesis: the first speech was made with the new list and was kept.
  EXPECT_EQ(engineLog.syntheses, syntheses);
}

// Speech queued before a save runs with the old list even when it starts after
// the save returned; it must not be kept while the hand-over is still queued.
TEST_F(SpeakTest, SpeechQueuedBeforeASaveIsNotCachedBeforeTheHandOverRuns) {
  EngineBlocker first(service_->worker());
  first.waitUntilRunning();
  std::thread speaker([] { EXPECT_EQ(speak({{"text", "spoken with the old list"}}).status, 200); });
  // The speech must be in the queue before the save, or it would run with the new list and prove
  // nothing.
  waitForQueuedJobs(service_->worker(), 1);
  EngineBlocker second(service_->worker());  // between the speech and the hand-over
  HttpReply saved = call("PUT", "/pronunciations", R"({"entries":[{"written":"old","say":"olde"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  first.release();
  speaker.join();
  // The engine now stands between the old speech, which is done, and the hand-over, which has not
  // run.
  second.waitUntilRunning();
  // Zero covers the whole shared cache: the save emptied it, and the old speech was not added
  // afterwards.
  EXPECT_EQ(service_->cachedSpeechCount(), 0u);
  second.release();
  drainEngine();
  int syntheses = engineLog.syntheses;
  EXPECT_EQ(speak({{"text", "spoken with the old list"}}).status, 200);
  EXPECT_EQ(engineLog.syntheses, syntheses + 1);
}

TEST_F(SpeakTest, PronunciationRefusalsAndBadBodies) {
  HttpReply notJson = call("PUT", "/pronunciations", "nope");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(json::parse(notJson.body), json({{"error", "send JSON: {entries: [{written, say}]}"}}));
  HttpReply array = call("PUT", "/pronunciations", "[]");
  EXPECT_EQ(json::parse(array.body)["error"], "send JSON: {entries: [{written, say}]}");
  HttpReply noEntries = call("PUT", "/pronunciations", "{}");
  // The index is null when the fault lies in the list as a whole and not in one entry.
  EXPECT_EQ(json::parse(noEntries.body), json({{"error", "entries must be an array"}, {"index", nullptr}}));
  HttpReply bad =
      call("PUT", "/pronunciations", R"({"entries":[{"written":"a","say":"b"},{"written":"c","say":"<"}]})");
  EXPECT_EQ(bad.status, 400);
  // The index counts from zero, so 1 is the second entry, whose "say" is refused.
  EXPECT_EQ(json::parse(bad.body)["index"], 1);
}

// Two saves at once must leave the engine with the list the file holds.
TEST_F(SpeakTest, ConcurrentSavesLeaveFileAndEngineAgreeing) {
  std::vector<std::thread> clients;
  // Each client saves a different list of one entry. Any of them may come last, so the test asks
  // only that the file and the engine hold the same one.
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([i] {
      call("PUT", "/pronunciations",
           json({{"entries", {{{"written", "w" + std::to_string(i)}, {"say", "s" + std::to_string(i)}}}}}).dump());
    });
  }
  for (auto& client : clients) client.join();
  // The hand-overs may still be queued when the clients have their replies, so the engine's list
  // is read only after they have run.
  drainEngine();
  json stored = json::parse(testing::readFile(home_->path() / "list.json"));
  std::lock_guard<std::mutex> guard(engineLog.lock);
  ASSERT_EQ(engineLog.pronunciations.size(), 1u);
  EXPECT_EQ(stored["entries"][0]["written"], engineLog.pronunciations.begin()->first);
  EXPECT_EQ(stored["entries"][0]["say"], engineLog.pronunciations.begin()->second);
}

TEST_F(SpeakTest, CacheHoldsAtMostItsSize) {
  for (int i = 0; i < 310; ++i) speak({{"text", "entry " + std::to_string(i)}});
  // Of 310 different texts 300 remain, so ten have been dropped, along with everything that
  // earlier tests had cached.
  EXPECT_EQ(service_->cachedSpeechCount(), 300u);
  int syntheses = engineLog.syntheses;
  speak({{"text", "entry 0"}});    // evicted: made again
  speak({{"text", "entry 309"}});  // still cached
  EXPECT_EQ(engineLog.syntheses, syntheses + 1);
}

}  // namespace
}  // namespace quillen::voice

namespace quillen::voice {
namespace {

TEST_F(SpeakTest, ConcurrentCallersQueueOneLoad) {
  std::atomic<int> made = 0;
  // A Service of its own with its own count, so that engineLog.created and the shared Service are
  // left alone.
  Service fresh(Settings{}, Collaborators{}, [&made](const fs::path&, int) {
    ++made;
    // Stretches the load so that the callers are likely to overlap it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_unique<FakeEngine>();
  });
  std::vector<std::thread> callers;
  std::atomic<int> queued = 0;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { queued += fresh.load() ? 1 : 0; });
  for (auto& caller : callers) caller.join();
  fresh.worker().run([] { return 0; });
  // Every caller is told true, whether its call queued the load or found it already queued or
  // done.
  EXPECT_EQ(queued, 8);
  EXPECT_EQ(made, 1);
}

TEST_F(SpeakTest, FailedLoadIsKeptAndNotRetried) {
  std::atomic<int> attempts = 0;
  Service broken(Settings{}, Collaborators{}, [&attempts](const fs::path&, int) -> std::unique_ptr<SpeechEngine> {
    ++attempts;
    throw std::runtime_error("talker weights are missing");
  });
  ASSERT_TRUE(broken.load());
  broken.worker().run([] { return 0; });
  // Still true after the failure, so the return value does not tell whether the engine works;
  // speaking does.
  EXPECT_TRUE(broken.load());
  try {
    broken.speak("hello", "jon", 1, std::nullopt);
    ADD_FAILURE() << "spoke";
  } catch (const SpeakError& error) {
    EXPECT_STREQ(error.what(), "talker weights are missing");
    // The voice folder is there, so the error carries the load's message but no set-up state.
    EXPECT_FALSE(error.setup);
  }
  // Neither the second load nor the speech ran the factory again.
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace quillen::voice

namespace quillen::voice {
namespace {

// A player whose status throws stands in for a route that fails on an unexpected error.
class BrokenPlayer final : public PlaybackChannels {
 public:
  bool busy() override { return false; }
  json status(const std::optional<std::string>&) override { throw std::runtime_error("player state lost"); }
  int stop(const std::optional<std::string>&, const std::optional<std::string>&) override { return 0; }
};

TEST_F(SpeakTest, AFailingRouteClosesItsConnectionAndTheServiceGoesOn) {
  BrokenPlayer player;
  // The Service gets only the player's address, so the player is declared first and outlives it.
  // No engine factory is needed, as neither route speaks.
  Service service(Settings{}, Collaborators{nullptr, &player, nullptr, {}}, nullptr);
  const std::string head = "Host: 127.0.0.1:47213\r\nX-Quillen: 1\r\n\r\n";
  // An empty raw reply means that not even a status line was sent, so the client sees only the
  // close.
  EXPECT_EQ(serve("GET /say/status?id=1 HTTP/1.0\r\n" + head, &service).raw, "");
  EXPECT_EQ(serve("GET /health HTTP/1.0\r\n" + head, &service).status, 200);
}

}  // namespace
}  // namespace quillen::voice
