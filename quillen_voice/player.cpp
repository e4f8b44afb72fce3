/*
 * Turns queued texts into one mixed audio signal. say puts an item on a channel, starts a
 * generator if that channel has none, and sees that an output exists. generate appends speech to
 * the item's samples while renderLocked consumes them at the cursor, pulled by the sink or by
 * record. Every ending goes through remove, which takes the item off its channel and files the
 * result that status reports later. Threads are detached but counted, so that the destructor can
 * wait for them.
 */
#include "quillen_voice/player.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/atomic_file.h"
#include "engine/model/wav.h"
#include "quillen_voice/log.h"

namespace quillen::voice {
namespace {

// 20 s at 24 kHz is 480000 samples.
constexpr std::size_t lookaheadSamples = static_cast<std::size_t>(Player::lookahead * Player::sampleRate);
constexpr std::size_t recordBlock = 240;
constexpr std::size_t recordWriteEvery = 24000;

std::string base36(std::uint32_t value) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  // The body runs at least once, so 0 gives "0"; 71 gives "1z".
  do {
    text.insert(text.begin(), digits[value % 36]);
    value /= 36;
  } while (value != 0);
  return text;
}

json finishedRecord(const std::string& state, const std::optional<std::string>& error) {
  return json{{"state", state}, {"error", error ? json(*error) : json(nullptr)}};
}

}  // namespace

std::vector<float> samplesOf(std::string_view wav) {
  std::vector<float> samples;
  if (wav.size() < wavHeaderSize + 1) return samples;
  std::size_t count = (wav.size() - wavHeaderSize) / 2;
  samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto low = static_cast<unsigned char>(wav[wavHeaderSize + 2 * i]);
    auto high = static_cast<unsigned char>(wav[wavHeaderSize + 2 * i + 1]);
    // The bytes FF 7F give 32767 and so 1.0; 00 80 give -32768, slightly below -1, which the clamp
    // in renderLocked catches.
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    samples[i] = static_cast<float>(value) / 32767.0f;
  }
  return samples;
}

Player::Player(Speak speak, Options options)
    : speak_(std::move(speak)), options_(std::move(options)), random_(std::random_device{}()) {}

Player::~Player() {
  std::unique_ptr<platform::AudioSink> sink;
  {
    std::unique_lock<std::mutex> lock(lock_);
    closing_ = true;
    wake_.notify_all();
    // The detached threads use this object until they lower the count, so nothing may be destroyed
    // before it reaches zero.
    wake_.wait(lock, [this] { return threads_ == 0; });
    // Taken out under the lock but stopped after it is released, because the audio thread may be
    // waiting for the lock in render.
    sink = std::move(sink_);
  }
  if (sink) sink->stop();
}

bool Player::spawn(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Counted before the thread exists, so the destructor can't miss one that hasn't run yet; the
    // catch below takes the count back.
    ++threads_;
  }
  try {
    std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard<std::mutex> guard(lock_);
      --threads_;
      // Notified with the lock still held, so the destructor can't wake, finish and destroy wake_
      // in between.
      wake_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& error) {
    log(std::string("playback: can't start a thread: ") + error.what());
    std::lock_guard<std::mutex> guard(lock_);
    --threads_;
    wake_.notify_all();
    return false;
  }
}

std::string Player::say(const std::string& text, const std::string& voice, double rate,
                        const std::optional<std::string>& language, const std::string& channel, bool queue) {
  std::string id;
  bool startGenerator = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++counter_;
    id = base36(static_cast<std::uint32_t>(random_())) + "-" + std::to_string(counter_);
    auto item = std::make_shared<SayItem>();
    item->id = id;
    item->channel = channel;
    item->text = text;
    item->voice = voice;
    item->rate = rate;
    item->language = language;
    // Replacing stops everything on the channel. An item caught in mid-play stays at the front for
    // its fade-out, and the new one starts right behind it.
    if (!queue) {
      if (auto found = channels_.find(channel); found != channels_.end()) {
        std::vector<SayItemPointer> current = found->second;  // stopLocked edits the list
        stopLocked(current);
      }
    }
    channels_[channel].push_back(item);
    // generate looks for work and erases this mark under one hold of the lock, so a new item is
    // either seen by the running generator or starts another.
    if (!generating_.count(channel)) {
      generating_.insert(channel);
      startGenerator = true;
    }
    lastActive_ = Clock::now();
  }
  if (startGenerator && !spawn([this, channel] { generate(channel); })) {
    // Without a generator nothing would ever end these items: let the renderer fail them.
    std::lock_guard<std::mutex> guard(lock_);
    generating_.erase(channel);
    if (auto found = channels_.find(channel); found != channels_.end()) {
      for (const SayItemPointer& item : found->second) {
        if (item->generated) continue;
        item->generated = true;
        item->error = "can't start making speech";
      }
    }
  }
  startOutput();
  return id;
}

// Channels are searched before finished records. An id whose record has been dropped reads
// "unknown", just like one never issued.
json Player::status(const std::optional<std::string>& id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (id) {
    for (const auto& [name, items] : channels_) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i]->id != *id) continue;
        // The front item counts as playing even before its first samples are made.
        return json{{"id", *id}, {"channel", name}, {"state", i == 0 ? "playing" : "queued"}, {"error", nullptr}};
      }
    }
    json reply{{"id", *id}, {"state", "unknown"}, {"error", nullptr}};
    if (auto record = finished_.find(*id); record != finished_.end()) {
      reply["state"] = record->second["state"];
      reply["error"] = record->second["error"];
    }
    return reply;
  }
  json channels = json::object();
  for (const auto& [name, items] : channels_) {
    if (items.empty()) continue;
    json queued = json::array();
    for (std::size_t i = 1; i < items.size(); ++i) queued.push_back(items[i]->id);
    channels[name] = json{{"playing", items.front()->id}, {"queued", queued}};
  }
  return json{{"channels", channels}};
}

int Player::stop(const std::optional<std::string>& id, const std::optional<std::string>& channel) {
  std::lock_guard<std::mutex> guard(lock_);
  // Gathered before stopping, because stopLocked may erase items and whole channels and so
  // invalidate these loops.
  std::vector<SayItemPointer> matching;
  for (const auto& [name, items] : channels_) {
    for (const SayItemPointer& item : items) {
      // An item that is still fading out remains in its channel but must not be counted as stopped
      // twice.
      if (item->cancelled) continue;
      if (id && item->id != *id) continue;
      if (channel && item->channel != *channel) continue;
      matching.push_back(item);
    }
  }
  stopLocked(matching);
  return static_cast<int>(matching.size());
}

bool Player::busy() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [name, items] : channels_) {
    if (!items.empty()) return true;
  }
  return false;
}

bool Player::outputRunning() {
  std::lock_guard<std::mutex> guard(lock_);
  return sink_ != nullptr || recording_;
}

std::optional<SayItem> Player::item(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [name, items] : channels_) {
    for (const SayItemPointer& item : items) {
      if (item->id == id) return *item;
    }
  }
  return std::nullopt;
}

void Player::stopLocked(const std::vector<SayItemPointer>& items) {
  for (const SayItemPointer& item : items) {
    if (item->cancelled) continue;
    item->cancelled = true;
    auto found = channels_.find(item->channel);
    bool first = found != channels_.end() && !found->second.empty() && found->second.front() == item;
    // Only a front item cut off in mid-samples would click. One that hasn't started, or has
    // nothing left to play, is removed at once.
    if (first && item->cursor >= 1 && item->cursor < item->samples.size()) {
      item->fadeLeft = fade;  // the renderer fades it out, then removes it
    } else {
      remove(item, "stopped");
    }
  }
}

// Call with the lock held. `item` must not refer to an element of the channel's own list, since
// the erase would shift or destroy it before its id is used below.
void Player::remove(const SayItemPointer& item, const std::string& state) {
  if (auto found = channels_.find(item->channel); found != channels_.end()) {
    auto& items = found->second;
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
    if (items.empty()) channels_.erase(found);
  }
  finished_[item->id] = finishedRecord(state, item->error);
  finishedOrder_.push_back(item->id);
  // The oldest record goes first: filing the 201st drops the 1st.
  if (finishedOrder_.size() > maxFinished) {
    finished_.erase(finishedOrder_.front());
    finishedOrder_.pop_front();
  }
}

// Each round picks the channel's first unmade item, so items are made in queue order. The shared
// pointer keeps an item alive if it is removed while the lock is released.
void Player::generate(const std::string& channel) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (closing_) break;
    auto found = channels_.find(channel);
    if (found == channels_.end()) break;
    SayItemPointer item;
    for (const SayItemPointer& candidate : found->second) {
      if (!candidate->generated && !candidate->cancelled) {
        item = candidate;
        break;
      }
    }
    if (!item) break;
    const std::string text = item->text;
    const std::string voice = item->voice;
    const double rate = item->rate;
    const std::optional<std::string> language = item->language;
    lock.unlock();

    std::vector<std::string> sentences;
    std::optional<std::string> failure;
    try {
      sentences = options_.sentences ? options_.sentences(text) : readingSentences(text);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    lock.lock();
    if (failure) item->error = failure;

    for (std::size_t s = 0; s < sentences.size() && !failure; ++s) {
      // The unsigned difference can't wrap, as the cursor never passes the end of the samples.
      // Playback and stops don't signal wake_, hence the polling every 100 ms. The test comes
      // before a sentence is made, so that sentence may carry the lead past the limit.
      while (!item->cancelled && !closing_ && item->samples.size() - item->cursor >= lookaheadSamples) {
        wake_.wait_for(lock, std::chrono::milliseconds(100));
      }
      // Checked again after the wait, which also ends on a stop or on closing.
      if (item->cancelled || closing_) break;
      lock.unlock();
      std::string wav;
      try {
        wav = speak_(sentences[s], voice, rate, language);
      } catch (const std::exception& error) {
        // Anything the speech path lets through ends this item, not the process.
        failure = error.what();
      }
      std::vector<float> made = samplesOf(wav);
      lock.lock();
      if (failure) {
        item->error = failure;
        break;
      }
      // The gap goes in front of a sentence, so the first audio of an item starts without silence.
      if (!item->samples.empty()) item->samples.insert(item->samples.end(), sentenceGapSamples, 0.0f);
      item->samples.insert(item->samples.end(), made.begin(), made.end());
      lastActive_ = Clock::now();
    }

    item->generated = true;
    // A failed item with audio left plays it out, and renderLocked then files it as failed; with
    // nothing left it is filed here. A cancelled one is already filed or fading, so it is left
    // alone.
    if (item->error && !item->cancelled && item->cursor >= item->samples.size()) remove(item, "failed");
    // startOutput takes the same non-recursive lock, so calling it with the lock held would
    // deadlock.
    lock.unlock();
    startOutput();
    lock.lock();
    if (channels_.empty()) break;
  }
  generating_.erase(channel);
}

void Player::startOutput() {
  std::unique_lock<std::mutex> lock(lock_);
  if (closing_) return;
  if (options_.testFile) {
    if (recording_) return;
    recording_ = true;
    lock.unlock();
    if (!spawn([this, path = *options_.testFile] { record(path); })) {
      std::lock_guard<std::mutex> guard(lock_);
      recording_ = false;
    }
    return;
  }
  // Set under the lock before it is released, this flag lets one thread at a time open an output.
  // Items added meanwhile are played by that output, or failed with it.
  if (starting_) return;
  if (sink_ && lostSink_ == sink_.get()) {
    // Once moved out, the lost sink no longer matches sink_, so its watcher ends without stopping
    // it a second time.
    std::unique_ptr<platform::AudioSink> lost = std::move(sink_);
    lostSink_ = nullptr;
    starting_ = true;
    lock.unlock();
    lost->stop();
  } else if (sink_) {
    return;
  } else {
    starting_ = true;
    lock.unlock();
  }

  // Opened outside the lock: the device's audio thread may already be waiting in render.
  std::unique_ptr<platform::AudioSink> sink;
  std::optional<std::string> failure;
  try {
    if (!options_.makeSink) throw platform::AudioSinkError("no audio output");
    sink = options_.makeSink();
    // Serves as an identity only: outputLost compares the pointer and never follows it.
    const platform::AudioSink* opening = sink.get();
    sink->start([this](float* buffer, std::size_t count) { render(buffer, count); },
                [this, opening](const std::string& reason) { outputLost(opening, reason); });
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) sink.reset();

  lock.lock();
  starting_ = false;
  if (failure) {
    log("playback: can't start audio output: " + *failure);
    failEverythingLocked(*failure);
    return;
  }
  // The player began closing while the device was opening, so the sink is stopped here and never
  // stored.
  if (closing_) {
    lock.unlock();
    sink->stop();
    return;
  }
  const platform::AudioSink* started = sink.get();
  sink_ = std::move(sink);
  lock.unlock();
  spawn([this, started] { stopOutputWhenIdle(started); });
}

void Player::failEverythingLocked(const std::string& reason) {
  // Copied first because remove edits the lists. Setting cancelled makes a generator still working
  // on an item give it up and not file it again.
  std::vector<SayItemPointer> everything;
  for (const auto& [name, items] : channels_) everything.insert(everything.end(), items.begin(), items.end());
  for (const SayItemPointer& item : everything) {
    item->cancelled = true;
    item->error = "can't play audio: " + reason;
    remove(item, "failed");
  }
}

// Without this the items of a dead output would stay "playing" for ever.
void Player::outputLost(const platform::AudioSink* sink, const std::string& reason) {
  std::lock_guard<std::mutex> guard(lock_);
  // A repeated report is ignored, so it can't fail items added since the first one.
  if (lostSink_ == sink) return;
  // The sink is only marked here; startOutput or the watcher takes it out and stops it.
  lostSink_ = sink;
  log("playback: audio output lost: " + reason);
  failEverythingLocked(reason);
}

void Player::stopOutputWhenIdle(const platform::AudioSink* sink) {
  const auto interval = std::chrono::duration<double>(options_.watchSeconds);
  const auto idle = std::chrono::duration<double>(options_.idleSeconds);
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (wake_.wait_for(lock, interval, [this] { return closing_; })) return;
    // The output was replaced or taken away, and this watcher answers only for its own.
    if (sink_.get() != sink) return;
    // With the default 1 s checks and 5 s limit, the output closes roughly 5 to 6 s after the last
    // activity.
    if (lostSink_ == sink || (channels_.empty() && Clock::now() - lastActive_ > idle)) {
      std::unique_ptr<platform::AudioSink> stopping = std::move(sink_);
      lostSink_ = nullptr;
      // stop must run without the lock, or an audio thread waiting in render could never finish.
      lock.unlock();
      stopping->stop();
      return;
    }
  }
}

void Player::render(float* buffer, std::size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  renderLocked(buffer, count);
}

void Player::renderLocked(float* buffer, std::size_t count) {
  std::fill(buffer, buffer + count, 0.0f);
  // The names are copied because remove may erase a channel during the loop.
  std::vector<std::string> names;
  for (const auto& [name, items] : channels_) names.push_back(name);
  for (const std::string& name : names) {
    std::size_t i = 0;
    // Each pass plays samples, removes the front item or leaves the loop. With 480 samples wanted
    // and 100 left in a finished item, those fill 0 to 99, the item is removed, and the next one
    // starts at 100 without a gap.
    while (i < count) {
      auto found = channels_.find(name);
      if (found == channels_.end() || found->second.empty()) break;
      SayItemPointer item = found->second.front();
      std::size_t left = item->samples.size() - item->cursor;
      if (item->cancelled) {
        if (item->fadeLeft <= 0 || left == 0) {
          remove(item, "stopped");
          continue;
        }
        // The gain falls in a straight line: 240/240 on the first sample, 120/240 halfway, 1/240
        // on the last. If the samples run out sooner, the item ends there.
        buffer[i] += item->samples[item->cursor] * static_cast<float>(item->fadeLeft) / static_cast<float>(fade);
        ++item->cursor;
        ++i;
        --item->fadeLeft;
      } else if (left > 0) {
        std::size_t take = std::min(left, count - i);
        const float* from = item->samples.data() + item->cursor;
        for (std::size_t k = 0; k < take; ++k) buffer[i + k] += from[k];
        item->cursor += take;
        i += take;
      } else if (!item->generated) {
        break;  // still being made: this channel is silent for the rest of the buffer
      } else {
        remove(item, item->error ? "failed" : "done");
      }
    }
  }
  // Channels are summed, so 0.8 and 0.7 make 1.5, which is limited to 1.0.
  for (std::size_t k = 0; k < count; ++k) buffer[k] = std::clamp(buffer[k], -1.0f, 1.0f);
  if (!channels_.empty()) lastActive_ = Clock::now();
}

void Player::record(const std::string& path) {
  std::vector<float> recorded;
  std::size_t lastWrite = 0;
  const auto started = Clock::now();
  std::unique_lock<std::mutex> lock(lock_);
  while (!closing_) {
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Measured from the start, not from the last pass, so delays don't add up. After 25 ms the
    // target is 600 samples: two blocks of 240 are rendered and the other 120 wait.
    auto target = static_cast<std::size_t>(elapsed * sampleRate);
    while (recorded.size() + recordBlock <= target) {
      recorded.resize(recorded.size() + recordBlock);
      // The lock is already held here, so render, which takes it, can't be used.
      renderLocked(recorded.data() + recorded.size() - recordBlock, recordBlock);
    }
    if (recorded.size() >= lastWrite + recordWriteEvery) {
      // Released for the slow file write, so speech can be queued and made meanwhile; the loop
      // above then catches up on the missed time.
      lock.unlock();
      try {
        // A failed write is tried again with the next second of audio.
        // Replaced whole, so a reader never sees half a recording.
        std::vector<uint8_t> wav = wavData(recorded, sampleRate);
        common::writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
      } catch (const std::exception& error) {
        log(std::string("playback: can't record: ") + error.what());
      }
      lastWrite = recorded.size();
      lock.lock();
    }
    wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return closing_; });
  }
}

}  // namespace quillen::voice
