// The playback channels with a fake speech path and a fake output: ids, queue and
// replace, the item states, stops, the fade, gaps, mixing and the output's life.
// Tests call `render` themselves, so playback advances only when they say.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quillen_voice/player.h"
#include "quillen_voice/speech.h"
#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

using namespace std::chrono_literals;

// Sentences are separated by "|"; a sentence "N:V" speaks N samples of the 16-bit
// value V, "fail:M" throws a SpeakError with the message M.
std::vector<std::string> fakeSentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('|', start);
    if (end == std::string_view::npos) end = text.size();
    // Empty pieces are skipped, so "" gives no sentence at all and "50:20000|" gives one.
    if (end > start) sentences.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return sentences;
}

std::string wavOf(std::size_t count, std::int16_t value) {
  // The header is 44 zero bytes: samplesOf skips that many, and the tests here need nothing from
  // it.
  std::string wav(44, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // Unsigned, so that the shift below gives the plain high byte. The low byte goes first: -3000
    // is F448 in hex and is stored as 48 F4.
    auto bits = static_cast<std::uint16_t>(value);
    wav.push_back(static_cast<char>(bits & 0xff));
    wav.push_back(static_cast<char>(bits >> 8));
  }
  return wav;
}

// A sentence "gate:N:V" is spoken only once the test opens the gate, so a test can
// act while the generator is inside a synthesis call.
struct FakeSpeech {
  // Guards the list and the gate flag, which the player's generator thread and the test thread
  // both use.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> spoken;
  bool gateOpen = false;

  std::string speak(std::string sentence) {
    {
      std::unique_lock<std::mutex> guard(lock);
      // Recorded before the wait and with its "gate:" prefix, so a test that sees the count rise
      // knows that the generator is inside this call.
      spoken.push_back(sentence);
      if (sentence.rfind("gate:", 0) == 0) {
        // Waiting releases the lock, so the test can still count the calls and open the gate
        // meanwhile.
        changed.wait(guard, [this] { return gateOpen; });
        sentence = sentence.substr(5);
      }
    }
    // Thrown after the sentence was recorded, so a failing call counts in calls() like any other.
    if (sentence.rfind("fail:", 0) == 0) throw SpeakError(sentence.substr(5), std::nullopt);
    std::size_t colon = sentence.find(':');
    return wavOf(std::stoul(sentence.substr(0, colon)),
                 static_cast<std::int16_t>(std::stoi(sentence.substr(colon + 1))));
  }
  std::size_t calls() {
    std::lock_guard<std::mutex> guard(lock);
    return spoken.size();
  }
  std::vector<std::string> sentences() {
    std::lock_guard<std::mutex> guard(lock);
    return spoken;
  }
  void openGate() {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock, so a generator between its check and its wait can't miss the wake-up.
    // The gate stays open for later sentences.
    gateOpen = true;
    changed.notify_all();
  }
};

// Kept outside the sinks because the player makes a new sink each time it opens the output, and
// the counts must span them.
struct SinkLog {
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  // How many of the next starts throw; a start that throws is not counted in starts.
  std::atomic<int> failuresLeft{0};
  std::mutex lock;
  platform::LostFunction lost;  // of the last started sink
};

class FakeSink final : public platform::AudioSink {
 public:
  explicit FakeSink(SinkLog& log) : log_(log) {}
  // The render function is dropped, so this sink pulls no samples by itself.
  void start(platform::RenderFunction, platform::LostFunction lost) override {
    // The old value is compared: with 1 set, the first start throws and the second sees 0 and goes
    // on.
    if (log_.failuresLeft-- > 0) throw platform::AudioSinkError("no such device");
    std::lock_guard<std::mutex> guard(log_.lock);
    log_.lost = std::move(lost);
    ++log_.starts;
  }
  void stop() override { ++log_.stops; }

 private:
  SinkLog& log_;
};

// The same scale that samplesOf uses, so tests can compare floats exactly. 32767 gives 1.0, and
// -32768 falls a little below -1.
float sampleValue(std::int16_t value) { return static_cast<float>(value) / 32767.0f; }

// The ten seconds are spent only when the condition fails to come true; otherwise this returns
// within about one sleep of the change.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, in case this thread was held up past the deadline after its previous check.
  return condition();
}

class PlayerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Player> makePlayer(double idleSeconds = 5.0) {
    Player::Options options;
    options.makeSink = [this] { return std::make_unique<FakeSink>(sinks_); };
    options.sentences = fakeSentences;
    options.watchSeconds = 0.02;
    options.idleSeconds = idleSeconds;
    // Only the text reaches the fake; voice, speed and language are ignored.
    return std::make_unique<Player>([this](const std::string& text, const std::string&, double,
                                           const std::optional<std::string>&) { return speech_.speak(text); },
                                    options);
  }

  // Without the queue flag a say replaces what the channel holds, so tests that want a line of
  // items must pass true.
  std::string say(const std::string& text, const std::string& channel = "default", bool queue = false) {
    return player_->say(text, "jon", 1.0, std::nullopt, channel, queue);
  }

  // Waits until all samples of the item exist, so that a following render does not hit an
  // underrun. An item the player no longer holds ends the wait too.
  void waitUntilMade(const std::string& id) {
    ASSERT_TRUE(eventually([&] {
      auto item = player_->item(id);
      return !item || item->generated;
    })) << id;
  }

  std::vector<float> render(std::size_t count) {
    // Filled with a value that the clamped mix can't contain, so a sample that the player leaves
    // unwritten shows up in a comparison.
    std::vector<float> buffer(count, 7.0f);
    player_->render(buffer.data(), count);
    return buffer;
  }

  std::string state(const std::string& id) { return player_->status(id)["state"].get<std::string>(); }

  // A generator still waiting at a gate would hold up the player's destructor.
  void TearDown() override { speech_.openGate(); }

  FakeSpeech speech_;
  SinkLog sinks_;
  // Declared last and so destroyed first: the player's threads may use the fake speech and the
  // sink log until its destructor is through.
  std::unique_ptr<Player> player_ = makePlayer();
};

TEST(SamplesOf, ReadsSixteenBitPcmAfterTheHeader) {
  struct Case {
    std::size_t bytes;
    std::size_t samples;
  } cases[] = {{0, 0}, {44, 0}, {45, 0}, {46, 1}, {47, 1}, {48, 2}};
  // The first 44 bytes are header, and a lone byte at the end is no sample: 47 bytes give one, as
  // 46 do.
  for (const Case& c : cases) {
    std::string wav(c.bytes, '\0');
    EXPECT_EQ(samplesOf(wav).size(), c.samples) << c.bytes;
  }
  // The length is given because the text contains zero bytes. FF 7F is 32767, 00 80 is -32768, 01
  // 00 is 1, and the single 05 is dropped.
  std::vector<float> values = samplesOf(std::string(44, '\0') + std::string("\xff\x7f\x00\x80\x01\x00\x05", 7));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], -32768.0f / 32767.0f);
  EXPECT_EQ(values[2], 1.0f / 32767.0f);
}

TEST_F(PlayerTest, IdsAreBase36ThenTheCount) {
  std::string first = say("", "a");
  std::string second = say("", "b");
  std::regex shape("[0-9a-z]{1,7}-([0-9]+)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first, match, shape)) << first;
  // The count starts at 1 and runs across channels: the say on "b" gets 2.
  EXPECT_EQ(match[1], "1");
  ASSERT_TRUE(std::regex_match(second, match, shape)) << second;
  EXPECT_EQ(match[1], "2");
  // The first part has no leading zero unless it is the single digit 0.
  EXPECT_TRUE(first[0] != '0' || first.find('-') == 1);
}

TEST_F(PlayerTest, ThreeSentencesGetTwoGapsAndNoneAtTheEnds) {
  std::string id = say("100:1000|50:2000|30:3000");
  waitUntilMade(id);
  SayItem item = *player_->item(id);
  // Each gap is 3600 samples, 0.15 seconds at 24000 a second. The first takes places 100 to 3699,
  // so the second sentence starts at 3700.
  ASSERT_EQ(item.samples.size(), 100 + 3600 + 50 + 3600 + 30u);
  EXPECT_EQ(item.samples.front(), sampleValue(1000));
  EXPECT_EQ(item.samples[99], sampleValue(1000));
  EXPECT_EQ(item.samples[100], 0.0f);
  EXPECT_EQ(item.samples[3699], 0.0f);
  EXPECT_EQ(item.samples[3700], sampleValue(2000));
  EXPECT_EQ(item.samples.back(), sampleValue(3000));
}

TEST_F(PlayerTest, ASentenceWithoutSamplesAddsNothingAndTheItemGoesOn) {
  std::string id = say("0:0|100:1000");
  waitUntilMade(id);
  SayItem item = *player_->item(id);
  EXPECT_EQ(item.samples.size(), 100u);  // no gap ahead of the first samples
  EXPECT_FALSE(item.error);
}

TEST_F(PlayerTest, AnItemPlaysToItsEndThenIsDone) {
  std::string id = say("100:1000");
  // The item counts as playing from the say on, even while none of its samples exist.
  EXPECT_EQ(state(id), "playing");
  EXPECT_TRUE(player_->busy());
  waitUntilMade(id);
  // Asks for 50 more than there are, so the same pass that plays the last sample also finds the
  // item empty and ends it.
  std::vector<float> out = render(150);
  EXPECT_EQ(out[0], sampleValue(1000));
  EXPECT_EQ(out[99], sampleValue(1000));
  EXPECT_EQ(out[100], 0.0f);
  EXPECT_EQ(state(id), "done");
  EXPECT_FALSE(player_->busy());
  // A finished item is reported without a channel, unlike the queued one in the next tests.
  EXPECT_EQ(player_->status(id), (json{{"id", id}, {"state", "done"}, {"error", nullptr}}));
}

TEST_F(PlayerTest, AnUnderrunPlaysSilenceAndTheItemWaits) {
  std::string id = say("100:1000");
  // Whether or not the sentence is made yet, nothing is lost: what isn't ready is silence.
  std::vector<float> out = render(10);
  EXPECT_TRUE(out[0] == 0.0f || out[0] == sampleValue(1000));
  waitUntilMade(id);
  // At most 10 of its 100 samples have been played, whichever way the race above went.
  EXPECT_EQ(state(id), "playing");
}

TEST_F(PlayerTest, QueueModeWaitsBehindTheFirstItem) {
  std::string first = say("100:1000", "news");
  std::string second = say("100:2000", "news", true);
  EXPECT_EQ(player_->status(second),
            (json{{"id", second}, {"channel", "news"}, {"state", "queued"}, {"error", nullptr}}));
  EXPECT_EQ(player_->status(std::nullopt),
            (json{{"channels", {{"news", {{"playing", first}, {"queued", json::array({second})}}}}}}));
  waitUntilMade(first);
  waitUntilMade(second);
  // Exactly as many samples as the first item has, so nothing in this pass looks past its end.
  std::vector<float> out = render(100);
  EXPECT_EQ(out[99], sampleValue(1000));
  EXPECT_EQ(state(first), "playing");  // leaves in the pass that finds it empty
  out = render(100);
  EXPECT_EQ(state(first), "done");
  EXPECT_EQ(state(second), "playing");
  // The pass that drops the first item gives its first sample to the second, with no gap between
  // items.
  EXPECT_EQ(out[0], sampleValue(2000));
}

TEST_F(PlayerTest, ReplaceInMidPlayFadesTheOldItemOverTheNext240Samples) {
  std::string old = say("1000:16000");
  waitUntilMade(old);
  // Some samples must have been played, because an item that has not begun is stopped without a
  // fade.
  render(10);
  std::string fresh = say("100:1000");
  // While it fades the old item is still the playing one, and its replacement waits behind it.
  EXPECT_EQ(state(old), "playing");
  EXPECT_EQ(state(fresh), "queued");
  waitUntilMade(fresh);
  std::vector<float> out = render(300);
  for (int k = 0; k < 240; ++k) {
    // The factor falls by 1/240 a sample: 1 at k = 0, one half at 120 and 1/240 at 239.
    float expected = sampleValue(16000) * static_cast<float>(240 - k) / 240.0f;
    ASSERT_EQ(out[k], expected) << k;
  }
  // The new item starts in the same pass right after the fade, and the two are not mixed.
  EXPECT_EQ(out[240], sampleValue(1000));
  EXPECT_EQ(state(old), "stopped");
  EXPECT_EQ(state(fresh), "playing");
}

TEST_F(PlayerTest, AFadeEndsEarlyWhenTheSamplesRunOut) {
  std::string id = say("100:16000");
  waitUntilMade(id);
  // Leaves 10 samples for a fade that would take 240. The last of them has k = 9 and so the factor
  // 231/240, and silence follows.
  render(90);
  EXPECT_EQ(player_->stop(id, std::nullopt), 1);
  std::vector<float> out = render(50);
  EXPECT_EQ(out[9], sampleValue(16000) * 231.0f / 240.0f);
  EXPECT_EQ(out[10], 0.0f);
  EXPECT_EQ(state(id), "stopped");
}

TEST_F(PlayerTest, ReplaceBeforeTheFirstSampleStopsAtOnce) {
  // Nothing is rendered in this test, so the old item has not begun and needs no fade. The plain
  // say also stops what was queued behind it.
  std::string old = say("100:1000");
  std::string queued = say("100:1000", "default", true);
  std::string fresh = say("100:2000");
  EXPECT_EQ(state(old), "stopped");
  EXPECT_EQ(state(queued), "stopped");
  EXPECT_EQ(state(fresh), "playing");
}

TEST_F(PlayerTest, StopsCountOnlyWhatTheyStop) {
  std::string playing = say("1000:1000", "a");
  std::string queued = say("100:1000", "a", true);
  std::string other = say("1000:1000", "b");
  // A queued item goes at once; stopping it again stops nothing.
  EXPECT_EQ(player_->stop(queued, std::nullopt), 1);
  EXPECT_EQ(state(queued), "stopped");
  EXPECT_EQ(player_->stop(queued, std::nullopt), 0);
  // Both given: both must match.
  EXPECT_EQ(player_->stop(other, std::string("a")), 0);
  EXPECT_EQ(state(other), "playing");
  // Both must have samples before the render, or they would not have begun and a stop would end
  // them at once instead of fading them.
  waitUntilMade(playing);
  waitUntilMade(other);
  render(10);
  EXPECT_EQ(player_->stop(std::nullopt, std::string("a")), 1);  // now fading
  EXPECT_EQ(state(playing), "playing");
  // What it counts is the item on "b", which had not been stopped yet.
  EXPECT_EQ(player_->stop(std::nullopt, std::nullopt), 1);  // the fading one is not counted
  EXPECT_EQ(player_->stop(std::string("nothing"), std::nullopt), 0);
}

TEST_F(PlayerTest, AReplacedItemInSynthesisIsNotMadeFurtherAndTheNewItemFollowsThatCall) {
  std::string old = say("gate:100:1000|100:3000|100:3000");
  // The first call is now waiting at the gate, so the say below comes in the middle of a
  // synthesis.
  ASSERT_TRUE(eventually([&] { return speech_.calls() == 1; }));
  std::string fresh = say("100:2000");
  EXPECT_EQ(state(old), "stopped");  // nothing of it had played
  EXPECT_EQ(state(fresh), "playing");
  EXPECT_TRUE(player_->item(fresh)->samples.empty());  // the generator is still in the old call
  speech_.openGate();
  waitUntilMade(fresh);
  // The two "100:3000" sentences of the old item are missing: its making ended with the call that
  // was already running.
  EXPECT_EQ(speech_.sentences(), (std::vector<std::string>{"gate:100:1000", "100:2000"}));
  std::vector<float> out = render(100);
  EXPECT_EQ(out[0], sampleValue(2000));
}

TEST_F(PlayerTest, AStopWhileWaitingForLookaheadEndsTheMaking) {
  std::string id = say("480000:1000|10:2000");
  // 480000 samples are 20 seconds, the full lookahead, so the generator holds back the second
  // sentence until something is played or stopped.
  ASSERT_TRUE(eventually([&] { return speech_.calls() == 1 && player_->item(id)->samples.size() == 480000; }));
  EXPECT_EQ(player_->stop(id, std::nullopt), 1);
  EXPECT_EQ(state(id), "stopped");  // not begun: no fade
  std::string next = say("10:3000", "default", true);
  waitUntilMade(next);
  // "10:2000" was not spoken, so the stop woke the generator and sent it on to the next item.
  EXPECT_EQ(speech_.sentences(), (std::vector<std::string>{"480000:1000", "10:3000"}));
}

TEST_F(PlayerTest, AStopAfterTheMadeSamplesRanOutEndsTheItemAtOnce) {
  // The gate holds back the second sentence, so the item can run dry while it is still being made.
  std::string id = say("100:1000|gate:100:1000");
  ASSERT_TRUE(eventually([&] { return speech_.calls() == 2; }));
  render(150);  // plays the first sentence, then waits for the second
  EXPECT_EQ(state(id), "playing");
  EXPECT_EQ(player_->stop(id, std::nullopt), 1);
  EXPECT_EQ(state(id), "stopped");  // nothing left to fade
  std::vector<float> out = render(10);
  EXPECT_EQ(out[0], 0.0f);
}

TEST_F(PlayerTest, AnItemFailedWhileQueuedLeavesAtOnceAndTheFirstPlaysOn) {
  std::string first = say("1000:1000");
  std::string second = say("fail:bad voice", "default", true);
  ASSERT_TRUE(eventually([&] { return state(second) == "failed"; }));
  EXPECT_EQ(player_->status(second)["error"], "bad voice");
  EXPECT_EQ(state(first), "playing");
  // No wait for the first item is needed: it was made ahead of the second, whose failure has
  // already been seen.
  std::vector<float> out = render(10);
  EXPECT_EQ(out[0], sampleValue(1000));
}

TEST_F(PlayerTest, WithATestFileTheMixIsRecordedInRealTimeAndNoDeviceIsOpened) {
  testing::TempFolder folder;
  const std::filesystem::path file = folder.path() / "played.wav";
  Player::Options options;
  options.testFile = file.string();
  options.makeSink = [this] { return std::make_unique<FakeSink>(sinks_); };
  options.sentences = fakeSentences;
  player_ = std::make_unique<Player>([this](const std::string& text, const std::string&, double,
                                            const std::optional<std::string>&) { return speech_.speak(text); },
                                     options);
  // 2400 samples last a tenth of a second, so most of the second waited for below is silence.
  std::string id = say("2400:1000");
  ASSERT_TRUE(eventually([&] { return state(id) == "done"; }));
  std::string wav;
  ASSERT_TRUE(eventually([&] {
    wav = testing::readFile(file);
    // The header and one second of samples, two bytes each.
    return wav.size() >= 44 + 2 * 24000;
  }));
  // A sink factory is set as well, so this shows that the test file takes its place.
  EXPECT_EQ(sinks_.starts, 0);
  std::vector<float> recorded = samplesOf(wav);
  EXPECT_EQ(recorded.size() % 240, 0u);  // whole blocks
  std::size_t loud = 0;
  // Each match adds 1. The tolerance of two 16-bit steps leaves room for rounding on the way from
  // float to the file and back.
  for (float sample : recorded) loud += std::abs(sample - sampleValue(1000)) < 2.0f / 32767.0f;
  // The exact number shows that no sample was lost or recorded twice.
  EXPECT_EQ(loud, 2400u);
  EXPECT_EQ(recorded.back(), 0.0f);  // and silence once it is done
}

TEST_F(PlayerTest, SaysStopsAndRenderingFromManyThreadsLeaveEveryItemWithAFinalState) {
  std::atomic<bool> playing{true};
  std::thread output([&] {
    std::vector<float> buffer(64);
    while (playing) player_->render(buffer.data(), buffer.size());
  });
  std::mutex idsLock;
  std::vector<std::string> ids;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      std::string previous;
      for (int k = 0; k < 40; ++k) {
        // Four threads share three channels, so their says and stops meet on the same ones.
        std::string channel = "c" + std::to_string((t + k) % 3);
        // Even rounds queue and odd rounds replace. Every fifth round also stops the caller's
        // previous item, and rounds 12, 25 and 38 stop the whole channel.
        std::string id = player_->say("200:1000|100:2000", "jon", 1.0, std::nullopt, channel, k % 2 == 0);
        if (k % 5 == 4) player_->stop(previous, std::nullopt);
        if (k % 13 == 12) player_->stop(std::nullopt, channel);
        previous = id;
        std::lock_guard<std::mutex> guard(idsLock);
        ids.push_back(id);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // Rendering must go on until here, because begun items leave their channel in a render pass.
  EXPECT_TRUE(eventually([&] { return !player_->busy(); }));
  playing = false;
  output.join();
  // 4 times 40. It must stay within the 200 finished items that are remembered, or early ids would
  // be reported as unknown.
  ASSERT_EQ(ids.size(), 160u);
  for (const std::string& id : ids) {
    std::string final = state(id);
    EXPECT_TRUE(final == "done" || final == "stopped") << id << " " << final;
  }
}

TEST_F(PlayerTest, StatusWithoutAnIdListsOnlyChannelsThatHoldItems) {
  EXPECT_EQ(player_->status(std::nullopt), (json{{"channels", json::object()}}));
  EXPECT_EQ(player_->status(std::string("a-1")), (json{{"id", "a-1"}, {"state", "unknown"}, {"error", nullptr}}));
}

TEST_F(PlayerTest, OnlyTheLast200FinishedItemsAreRemembered) {
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) {
    ids.push_back(say("100:1000", "c", true));
    // Stopped before anything was rendered, so each item is finished at once and takes a place
    // among the remembered ones. The 201st pushes out the first.
    player_->stop(ids.back(), std::nullopt);
  }
  EXPECT_EQ(state(ids[0]), "unknown");
  EXPECT_EQ(state(ids[1]), "stopped");
  EXPECT_EQ(state(ids[200]), "stopped");
}

TEST_F(PlayerTest, AnItemWithoutSentencesIsDoneAtTheNextRenderPass) {
  std::string id = say("");
  waitUntilMade(id);
  // Having nothing to play does not end the item by itself; a render pass has to find it empty.
  EXPECT_EQ(state(id), "playing");
  render(10);
  EXPECT_EQ(state(id), "done");
}

TEST_F(PlayerTest, ASynthesisErrorEndsTheItemFailedAfterWhatWasMadeHasPlayed) {
  std::string id = say("100:1000|fail:unknown voice|100:2000");
  waitUntilMade(id);
  // The two calls are the first sentence and the one that failed.
  EXPECT_EQ(speech_.calls(), 2u);  // nothing is made after the error
  // The failed sentence leaves no gap behind the first one's samples.
  EXPECT_EQ(player_->item(id)->samples.size(), 100u);
  // The error is already known, but the item keeps playing until its made samples are used up.
  EXPECT_EQ(state(id), "playing");
  std::vector<float> out = render(200);
  EXPECT_EQ(out[99], sampleValue(1000));
  EXPECT_EQ(player_->status(id), (json{{"id", id}, {"state", "failed"}, {"error", "unknown voice"}}));
}

TEST_F(PlayerTest, AnErrorAfterEverythingPlayedEndsTheItemAtOnce) {
  std::string id = say("fail:engine gone");
  // No render is called here: with nothing left to play, the error itself ends the item, unlike an
  // item without sentences.
  ASSERT_TRUE(eventually([&] { return state(id) != "playing"; }));
  EXPECT_EQ(player_->status(id)["error"], "engine gone");
  EXPECT_EQ(state(id), "failed");
}

TEST_F(PlayerTest, ChannelsMixAsAClampedSum) {
  std::string a = say("100:20000", "a");
  std::string b = say("50:20000|", "b");
  std::string c = say("100:-3000", "c");
  waitUntilMade(a);
  waitUntilMade(b);
  waitUntilMade(c);
  std::vector<float> out = render(100);
  // 20000 + 20000 - 3000 is 37000, above 32767, so the sum is cut to 1.
  EXPECT_EQ(out[0], 1.0f);
  // "b" ended after 50 samples, so two channels are left, and their 17000 needs no cut.
  EXPECT_EQ(out[60], sampleValue(20000) + sampleValue(-3000));
}

TEST_F(PlayerTest, TheGeneratorKeepsAtMost20SecondsAhead) {
  std::string id = say("480000:1000|10:2000");
  ASSERT_TRUE(eventually([&] { return speech_.calls() == 1 && player_->item(id)->samples.size() == 480000; }));
  // A call that must not come can't be waited for, so the generator gets a fixed time in which it
  // could wrongly go on.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(speech_.calls(), 1u);
  // One played sample brings the lookahead below 20 seconds, which is enough for the next sentence
  // to be made.
  render(1);
  waitUntilMade(id);
  EXPECT_EQ(speech_.calls(), 2u);
}

TEST_F(PlayerTest, AnOutputThatCannotStartFailsEveryItemAndIsTriedAgain) {
  sinks_.failuresLeft = 1;  // the first item's generator may try again at once
  std::string first = say("100:1000", "a");
  // The failure is already in the status when say returns, so no wait is needed.
  EXPECT_EQ(player_->status(first),
            (json{{"id", first}, {"state", "failed"}, {"error", "can't play audio: no such device"}}));
  EXPECT_FALSE(player_->busy());
  std::string second = say("100:1000", "a");
  EXPECT_EQ(state(second), "playing");
  EXPECT_TRUE(eventually([&] { return player_->outputRunning(); }));  // another thread may be opening it
  // The failed start is not counted, so this is the second attempt.
  EXPECT_EQ(sinks_.starts, 1);
}

TEST_F(PlayerTest, ALostOutputFailsItsItemsAndTheNextSayOpensAnother) {
  std::string id = say("1000:1000");
  ASSERT_TRUE(eventually([&] { return player_->outputRunning(); }));
  waitUntilMade(id);
  render(10);
  {
    // FakeSink::start takes this lock too, so the call below must return without opening a new
    // sink on this thread.
    std::lock_guard<std::mutex> guard(sinks_.lock);
    sinks_.lost("sound server: connection terminated");
  }
  EXPECT_EQ(
      player_->status(id),
      (json{{"id", id}, {"state", "failed"}, {"error", "can't play audio: sound server: connection terminated"}}));
  std::string next = say("10:1000");
  // The lost sink is stopped once, and the new say starts a second one.
  EXPECT_TRUE(eventually([&] { return sinks_.starts == 2 && sinks_.stops == 1; }));
  EXPECT_EQ(state(next), "playing");
}

TEST_F(PlayerTest, TheOutputClosesWhenIdleAndOpensAgainWithTheNextSay) {
  // Replaces the fixture's player before it was given anything to say, so the counts below belong
  // to this one's sinks.
  player_ = makePlayer(0.1);
  std::string id = say("10:1000");
  EXPECT_TRUE(eventually([&] { return player_->outputRunning(); }));
  waitUntilMade(id);
  // More than the item's 10 samples, so the channel is emptied and the idle time can begin.
  render(20);
  ASSERT_TRUE(eventually([&] { return !player_->outputRunning(); }));
  EXPECT_EQ(sinks_.stops, 1);
  say("10:1000");
  EXPECT_TRUE(eventually([&] { return player_->outputRunning(); }));
  EXPECT_EQ(sinks_.starts, 2);
}

TEST_F(PlayerTest, TheOutputStaysOpenWhileAChannelHoldsItems) {
  player_ = makePlayer(0.05);
  say("10:1000");
  ASSERT_TRUE(eventually([&] { return player_->outputRunning(); }));
  // Four times the idle time. Nothing is rendered, so the item stays in its channel and the output
  // must not count as idle.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(player_->outputRunning());
  EXPECT_EQ(sinks_.stops, 0);
}

}  // namespace
}  // namespace quillen::voice
