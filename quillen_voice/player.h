// Playback channels: named first-in first-out lists of texts to speak. The first
// item of every channel plays; all channels play at once, mixed into one output.
//
//   Player player(speakOneSentence, {.testFile = std::nullopt, .makeSink = platform::makeSoundServerSink});
//   std::string id = player.say("Hello. Goodbye.", "jon", 1.0, std::nullopt, "default", false);
//   json state = player.status(id);   // {"id", "channel", "state": "playing", "error": null}
//   player.stop(id, std::nullopt);    // 1
//
// Threads: one generator per channel that holds items makes its audio sentence by
// sentence through `Speak`, at most 20 s ahead of playback; the sink's audio thread
// (or, with a test file, the recorder thread) pulls the mix through `render`; a
// watcher per started output closes it after 5 s without work. One lock, the player
// lock, guards every field and every item; it is never held while `Speak` runs or
// while the output starts or stops. Every public operation may be called from any
// thread. The destructor ends and joins every thread the player started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillen_voice/collaborators.h"
#include "quillen_voice/platform/audio_sink.h"

namespace quillen::voice {

// One text on a channel. Shared by the channel list, the generator and the
// renderer, and compared by identity. Every field is guarded by the player lock.
struct SayItem {
  std::string id;
  std::string channel;
  std::string text;
  std::string voice;
  double rate = 1.0;
  std::optional<std::string> language;  // none: found from the text
  std::vector<float> samples;           // made so far, 24 kHz mono; only grows
  std::size_t cursor = 0;               // next sample to play
  bool generated = false;               // nothing more will be made
  bool cancelled = false;               // stopped, or its output failed; never stopped again
  std::optional<std::string> error;     // why it failed
  int fadeLeft = 0;                     // samples of fade-out still to play after a stop
};

using SayItemPointer = std::shared_ptr<SayItem>;

class Player final : public PlaybackChannels {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes one sentence's speech as WAV bytes; throws (SpeakError) with a readable message.
  using Speak = std::function<std::string(const std::string& text, const std::string& voice, double rate,
                                          const std::optional<std::string>& language)>;
  // Cuts a text into the sentences spoken one after another.
  using Sentences = std::function<std::vector<std::string>(std::string_view text)>;

  struct Options {
    // Record playback in real time into this WAV file instead of opening a device.
    std::optional<std::string> testFile;
    platform::AudioSinkFactory makeSink;  // the output device; unused with a test file
    Sentences sentences;                  // readingSentences when empty
    double watchSeconds = 1.0;            // how often the watcher looks
    double idleSeconds = 5.0;             // the output closes after this long without work
  };

  static constexpr int sampleRate = platform::playbackSampleRate;
  static constexpr double lookahead = 20.0;                // seconds made ahead of playback
  static constexpr std::size_t sentenceGapSamples = 3600;  // 0.15 s between two sentences
  static constexpr int fade = 240;                         // samples of fade-out of a stopped item
  static constexpr std::size_t maxFinished = 200;

  Player(Speak speak, Options options);
  ~Player() override;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Puts a new item on `channel` (behind what is there when `queue`, else replacing
  // it) and returns its id: random base-36 digits, "-" and the item's count.
  std::string say(const std::string& text, const std::string& voice, double rate,
                  const std::optional<std::string>& language, const std::string& channel, bool queue);

  // The say status reply of one item, or of every channel when `id` is none.
  json status(const std::optional<std::string>& id) override;

  // Stops the items not yet stopped that match (none matches any); returns their count.
  int stop(const std::optional<std::string>& id, const std::optional<std::string>& channel) override;

  // Some channel holds an item.
  bool busy() override;

  // Fills `count` samples with the mix of every channel's first item and advances them.
  void render(float* buffer, std::size_t count);

  // The audio output (or the recorder) runs.
  bool outputRunning();

  // A copy of the item with that id while it is in a channel (for tests).
  std::optional<SayItem> item(const std::string& id);

 private:
  void startOutput();
  void generate(const std::string& channel);
  void record(const std::string& path);
  void stopOutputWhenIdle(const platform::AudioSink* sink);
  void outputLost(const platform::AudioSink* sink, const std::string& reason);
  void failEverythingLocked(const std::string& reason);
  void renderLocked(float* buffer, std::size_t count);
  void stopLocked(const std::vector<SayItemPointer>& items);
  void remove(const SayItemPointer& item, const std::string& state);
  // Starts a thread the destructor waits for; call without the lock.
  bool spawn(std::function<void()> body);

  const Speak speak_;
  const Options options_;

  std::mutex lock_;  // the player lock: guards every field below and every item
  std::condition_variable wake_;
  std::map<std::string, std::vector<SayItemPointer>> channels_;
  std::set<std::string> generating_;
  std::map<std::string, json> finished_;
  std::deque<std::string> finishedOrder_;
  std::uint64_t counter_ = 0;
  std::mt19937 random_;
  std::unique_ptr<platform::AudioSink> sink_;
  bool starting_ = false;                          // an output is being opened outside the lock
  const platform::AudioSink* lostSink_ = nullptr;  // the output whose server went away, until it is stopped
  Clock::time_point lastActive_ = Clock::now();
  bool recording_ = false;
  bool closing_ = false;
  int threads_ = 0;
};

// The PCM samples of a WAV body: 16-bit little endian from byte 44 on, each
// divided by 32767; none for fewer than 45 bytes; a final odd byte is ignored.
std::vector<float> samplesOf(std::string_view wav);

}  // namespace quillen::voice
