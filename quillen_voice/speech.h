// One-shot speech: the error of every synthesis request, the speech cache, the
// fields that both speech routes read, and the texts of the "/speak" reply headers.
// Pure functions; Service puts them together.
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

// The "text", "voice" and "rate" fields, which "/speak" and "/say" read alike.
struct SpeechFields {
  std::string sentText;        // "text" through pyStr, as sent ("" when absent)
  std::string text;            // `sentText` trimmed of white space and line breaks
  std::string voice;           // "voice" through pyStr, neither trimmed nor case-folded; the default when absent
  std::optional<double> rate;  // 1 when absent, a number as its value, true and false as 1 and 0; else none
};

// Reads the three fields of a request body (a JSON object).
SpeechFields readSpeechFields(const nlohmann::json& body, const std::string& defaultVoice);

// The refusal of the first field that fails, checked in this order: the text has 1 to
// `maxText` scalar values, the voice is one of `voices` exactly, the rate is a
// number from 0.5 to 2 (both included). None when all three pass.
std::optional<std::string> speechFieldsRefusal(const SpeechFields& fields, std::size_t maxText,
                                               const std::vector<std::string>& voices);

}  // namespace quillen::voice
