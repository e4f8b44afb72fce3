// One-shot speech: the error of every synthesis request, the speech cache, and the
// texts of the "/speak" reply headers. Pure functions; Service puts them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillen_voice/speech_engine.h"

namespace quillen::voice {

// A failed synthesis request; `setup` is the set-up state when no voice is installed.
class SpeakError : public std::runtime_error {
 public:
  SpeakError(const std::string& message, std::optional<std::string> setup)
      : std::runtime_error(message), setup(std::move(setup)) {}
  std::optional<std::string> setup;
};

// What `speak` returns and the cache keeps: the WAV file and the word times in it.
struct SpokenText {
  std::string wav;
  std::vector<WordTime> words;
};

// Shared and never changed, so a cache hit copies no audio.
using SharedSpokenText = std::shared_ptr<const SpokenText>;

// Least-recently-used cache of spoken texts. Not locked: the owner holds its lock.
class SpeechCache {
 public:
  // The entry, now the most recently used; null when absent.
  SharedSpokenText find(const std::string& key);
  // Counts the clears. Read it before synthesising and pass it to `store`.
  std::uint64_t generation() const { return generation_; }
  // Stores or replaces the entry, then drops least recently used ones beyond `capacity`.
  // Does nothing when the cache was cleared after `madeInGeneration`: that speech may
  // have been made with the pronunciation list the clear retired.
  void store(const std::string& key, SharedSpokenText spoken, std::size_t capacity, std::uint64_t madeInGeneration);
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string, std::pair<SharedSpokenText, std::list<std::string>::iterator>> entries_;
  std::uint64_t generation_ = 0;
};

// The cache key: voice, rate with two decimals, language or "auto", text, joined by NUL.
std::string speechCacheKey(const std::string& text, const std::string& voice, double rate,
                           const std::optional<std::string>& language);

// The rate as "%g" prints it ("1", "1.25", "0.5").
std::string rateText(double rate);

// The "X-Quillen-Words" value: [{"s":..,"e":..,"t0":..,"t1":..},...] with offsets
// shifted by `shift` and times with three decimals.
std::string wordsHeader(const std::vector<WordTime>& words, int shift);

// Fixed-point text with `decimals` places, independent of the locale.
std::string fixedText(double value, int decimals);

// The "rate" field of a speech request: 1 when absent, a JSON number as its
// value, true and false as 1 and 0; none for anything else (which then fails
// the range check).
std::optional<double> requestRate(const nlohmann::json& body);

// Whether a request's rate passes the range check (0.5 to 2, both included).
bool rateInRange(const std::optional<double>& rate);

// The refusal of an unknown voice: "voice must be one of ['aliya', 'jon', ...]".
std::string voiceChoiceMessage(const std::vector<std::string>& voices);

}  // namespace quillen::voice
