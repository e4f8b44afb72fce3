/*
 * Turns text into WAV bytes with word times, from a cache when it can and otherwise through a job
 * on the engine thread. A cache miss in `speak` triggers `load` itself, and `speechJob` then uses
 * the engine that `loadJob` published. A pronunciation save writes the file, then queues a
 * hand-over to the same worker, so engine calls stay on one thread. The cache, the hand-over
 * count, the engine pointer and the load error are shared under `state_`, which is not recursive:
 * callers must not hold it.
 */
#include "quillen_voice/service.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "common/file_read.h"
#include "quillen_voice/folders.h"
#include "quillen_voice/languages.h"
#include "quillen_voice/log.h"
#include "quillen_voice/platform/time_stretch.h"
#include "quillen_voice/text.h"

#include "engine/model/wav.h"

namespace quillen::voice {

namespace fs = std::filesystem;

// The engine refuses a larger config.json.
constexpr std::size_t maxConfigBytes = std::size_t(16) << 20;

Service::Service(Settings settings, Collaborators collaborators, EngineFactory makeEngine)
    : settings_(std::move(settings)), collaborators_(std::move(collaborators)), makeEngine_(std::move(makeEngine)) {
  // Missing collaborators are replaced by members of this object, so later code calls through the
  // pointers without a null check.
  if (!collaborators_.downloader) collaborators_.downloader = &noDownloader_;
  if (!collaborators_.player) collaborators_.player = &noPlayer_;
  if (!collaborators_.updates) collaborators_.updates = &noUpdateCheck_;
  worker_ = std::make_unique<Worker>();
}

Service::~Service() { worker_.reset(); }

void Service::markUsed() {
  std::lock_guard<std::mutex> guard(state_);
  lastUsed_ = Clock::now();
}

Service::Clock::time_point Service::lastUsed() {
  std::lock_guard<std::mutex> guard(state_);
  return lastUsed_;
}

// Checks and queues under one lock, so two first requests can't both queue a load. The flag is set
// only once a folder is found, so a call made before installation can be repeated; a failed load
// leaves it set and is not retried.
bool Service::load() {
  std::lock_guard<std::mutex> guard(state_);
  if (loadStarted_) return true;
  auto folder = voiceFolder();
  if (!folder) return false;
  loadStarted_ = true;
  worker_->submit([this, folder = *folder] { loadJob(folder); });
  return true;
}

void Service::loadJob(const fs::path& folder) {
  auto started = Clock::now();
  try {
    if (!makeEngine_) throw std::runtime_error("no speech engine in this build");
    std::unique_ptr<SpeechEngine> engine = makeEngine_(folder, 8);
    engine->setUserPronunciations(writtenToSay(userPronunciations(settings_)));
    // A trial phrase runs before the engine is published: if it throws, `tts_` stays null and
    // later speech jobs report the stored error.
    engine->synthesizeWithWords("Ready.", "jon", 0, 0.3, std::nullopt);
    int bits = engine->bits();
    {
      std::lock_guard<std::mutex> guard(state_);
      tts_ = std::move(engine);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 1).ptr;
    char bitsText[16];
    auto bitsEnd = std::to_chars(bitsText, bitsText + sizeof bitsText, bits).ptr;
    log("Orvel ready in " + std::string(buffer, end) + "s (C++, CPU, " + std::string(bitsText, bitsEnd) + "-bit)");
  } catch (const std::exception& error) {
    {
      std::lock_guard<std::mutex> guard(state_);
      loadError_ = error.what();
    }
    log(std::string("Orvel failed to load: ") + error.what());
  }
}

std::optional<std::vector<std::string>> Service::voiceLanguages() {
  std::lock_guard<std::mutex> guard(state_);
  if (knownLanguages_) return knownLanguages_;
  auto folder = voiceFolder();
  if (!folder) return std::nullopt;
  std::string content;
  try {
    content = common::readFileBounded(*folder / "config.json", maxConfigBytes);
  } catch (const common::FileReadError&) {
    // Nothing is kept on failure, so the next call reads the file again.
    return std::nullopt;
  }
  knownLanguages_ = languagesFromConfig(content);
  return knownLanguages_;
}

std::optional<std::string> Service::setupState() {
  if (voiceFolder()) return std::nullopt;
  switch (collaborators_.downloader->phase()) {
    case DownloadPhase::downloading:
    case DownloadPhase::verifying:
    case DownloadPhase::unpacking:
      return "downloading";
    case DownloadPhase::failed:
      return "failed";
    case DownloadPhase::idle:
      break;
  }
  return "missing";
}

std::optional<std::string> Service::requestLanguage(const json& body) {
  auto found = body.find("language");
  return quillen::voice::requestLanguage(found == body.end() ? nullptr : &*found, voiceLanguages());
}

std::size_t Service::cachedSpeechCount() {
  std::lock_guard<std::mutex> guard(state_);
  return cache_.size();
}

SharedSpokenText Service::speak(const std::string& text, const std::string& voice, double rate,
                                const std::optional<std::string>& language) {
  std::string key = speechCacheKey(text, voice, rate, language);
  {
    std::lock_guard<std::mutex> guard(state_);
    if (auto cached = cache_.find(key)) return cached;
  }
  if (!load()) {
    // The fallback covers a voice installed between the failed `load` and this check, when
    // `setupState` returns none.
    std::string state = setupState().value_or("missing");
    throw SpeakError("voice not set up (" + state + ")", state);
  }

  auto started = Clock::now();
  SharedSpokenText spoken;
  // Read on the engine thread just before the synthesis, so a list handed over
  // while the job waited counts as the list it speaks with. None: the engine
  // still has a list that a save is replacing, and this speech is not kept.
  std::optional<std::uint64_t> generation;
  try {
    // Capturing locals by reference works because `run` waits for the job. After a first `load`,
    // the load job must run before this one, or `speechJob` finds no engine and throws.
    spoken = std::make_shared<const SpokenText>(worker_->run([&] {
      {
        std::lock_guard<std::mutex> guard(state_);
        if (handOversQueued_ == 0) generation = cache_.generation();
      }
      return speechJob(text, voice, rate, language);
    }));
  } catch (const SpeakError&) {
    throw;
  } catch (const std::exception& error) {
    throw SpeakError(error.what(), std::nullopt);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  log(voice + " at " + fixedText(rate, 2) + "x (" + language.value_or("auto") +
      "): " + std::to_string(scalarCount(text)) + " chars in " + fixedText(seconds, 2) + "s");

  std::lock_guard<std::mutex> guard(state_);
  // Passes the generation read before the synthesis, not the current one, since a save may have
  // cleared the cache in between.
  if (generation) cache_.store(key, spoken, settings_.cacheSize, *generation);
  return spoken;
}

SpokenText Service::speechJob(const std::string& text, const std::string& voice, double rate,
                              const std::optional<std::string>& language) {
  SpeechEngine* engine = nullptr;
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> guard(state_);
    engine = tts_.get();  // set once and never replaced, so it stays valid
    failure = loadError_;
  }
  if (!engine) throw SpeakError(failure.value_or("voice failed to load"), std::nullopt);

  Speech speech = engine->synthesizeWithWords(text, voice, 0, 0.3, language);
  std::vector<float> stretched = platform::timeStretch(speech.samples, engine->sampleRate(), rate);
  // Word times follow the measured lengths, not `rate`, so they match the audio produced: 48000
  // samples stretched to 32000 give 0.667, moving a word from 1.5 s to 1.0 s. Empty audio keeps
  // 1.0, avoiding a division by zero.
  double ratio =
      speech.samples.empty() ? 1.0 : static_cast<double>(stretched.size()) / static_cast<double>(speech.samples.size());
  for (WordTime& word : speech.words) {
    word.t0 *= ratio;
    word.t1 *= ratio;
  }
  std::vector<uint8_t> wav = quillen::wavData(stretched, engine->sampleRate());
  return SpokenText{std::string(wav.begin(), wav.end()), std::move(speech.words)};
}

void Service::savePronunciations(const PronunciationList& entries) {
  // Held from the write through the queueing, so two saves queue their hand-overs in the order
  // they wrote the file.
  std::lock_guard<std::mutex> saving(saveLock_);
  auto file = pronunciationsFile();
  if (!file) throw PronunciationError("no place to store the list", std::nullopt);
  writePronunciationsFile(*file, entries);
  std::function<void()> handOver = [this, map = writtenToSay(entries)] {
    SpeechEngine* engine = nullptr;
    {
      std::lock_guard<std::mutex> guard(state_);
      engine = tts_.get();
    }
    if (engine) {
      // A refusal must not escape: without the countdown below, the count would stay above zero
      // and no later speech would be cached.
      try {
        engine->setUserPronunciations(map);
      } catch (const std::exception& error) {
        log(std::string("pronunciations: the engine refused the list: ") + error.what());
      }
    }
    std::lock_guard<std::mutex> guard(state_);
    cache_.clear();
    // Two quick saves raise the count to 2; after the first hand-over it is 1, so speech made
    // before the second is still not kept.
    --handOversQueued_;
  };
  {
    std::lock_guard<std::mutex> guard(state_);
    // Counted before queueing, because the engine thread may run the job at once.
    ++handOversQueued_;
    cache_.clear();
  }
  try {
    worker_->submit(std::move(handOver));
  } catch (...) {
    std::lock_guard<std::mutex> guard(state_);
    // The job was not queued, so its own countdown will not happen.
    --handOversQueued_;
    throw;
  }
}

}  // namespace quillen::voice
