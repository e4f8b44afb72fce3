/*
 * Reads the fields of a speech request, judges them, builds the key under which the finished
 * speech is cached, keeps that cache in order of use, and writes numbers and word times as text.
 * Reading and judging are separate steps: readSpeechFields keeps an unusable rate as an empty
 * optional, and speechFieldsRefusal must pass before the rate is used. In the cache, a list holds
 * the keys in order of use and a map holds an iterator into that list, so the two must change
 * together.
 */
#include "quillen_voice/speech.h"

#include <algorithm>
#include <charconv>

#include "quillen_voice/http.h"
#include "quillen_voice/text.h"

namespace quillen::voice {

SharedSpokenText SpeechCache::find(const std::string& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  // Splicing moves the list node itself, so the iterator kept in the map stays valid and needs no
  // update.
  order_.splice(order_.end(), order_, found->second.second);
  return found->second.first;
}

void SpeechCache::store(const std::string& key, SharedSpokenText spoken, std::size_t capacity,
                        std::uint64_t madeInGeneration) {
  // Speech begun at generation 3 and finished after a clear made it 4 is dropped here.
  if (madeInGeneration != generation_) return;
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    found->second.first = std::move(spoken);
    order_.splice(order_.end(), order_, found->second.second);
  } else {
    order_.push_back(key);
    entries_.emplace(key, std::make_pair(std::move(spoken), std::prev(order_.end())));
  }
  // With a capacity of 0 even the entry just stored goes. The map entry is erased first because
  // its key is read from the list's front.
  while (order_.size() > capacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

void SpeechCache::clear() {
  ++generation_;
  entries_.clear();
  order_.clear();
}

std::string fixedText(double value, int decimals) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // Fails when the digits don't fit: 1e70 with 3 decimals needs 75 characters and becomes "0".
  if (result.ec != std::errc()) return "0";
  return std::string(buffer, result.ptr);
}

std::string rateText(double rate) {
  char buffer[64];
  // Six significant digits take at most 13 characters with sign and exponent, so the buffer can't
  // run out.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, rate, std::chars_format::general, 6);
  return std::string(buffer, result.ptr);
}

std::string speechCacheKey(const std::string& text, const std::string& voice, double rate,
                           const std::optional<std::string>& language) {
  // Rates that round alike share an entry: 1.004 and 1 both give "1.00".
  std::string key = voice;
  key.push_back('\0');
  key += fixedText(rate, 2);
  key.push_back('\0');
  key += language.value_or("auto");
  key.push_back('\0');
  key += text;
  return key;
}

std::string wordsHeader(const std::vector<WordTime>& words, int shift) {
  std::string header = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) header += ",";
    // With a shift of 3, a word at 0 to 5 is written as 3 to 8.
    header += "{\"s\":" + std::to_string(words[i].start + shift) + ",\"e\":" + std::to_string(words[i].end + shift) +
              ",\"t0\":" + fixedText(words[i].t0, 3) + ",\"t1\":" + fixedText(words[i].t1, 3) + "}";
  }
  return header + "]";
}

namespace {

std::optional<double> requestRate(const nlohmann::json& body) {
  auto found = body.find("rate");
  if (found == body.end()) return 1.0;
  if (found->is_number()) return found->get<double>();
  if (found->is_boolean()) return found->get<bool>() ? 1.0 : 0.0;
  // A string or null rate ends here, unlike an absent one, and is refused later.
  return std::nullopt;
}

std::string voiceChoiceMessage(const std::vector<std::string>& voices) {
  std::string names;
  for (std::size_t i = 0; i < voices.size(); ++i) names += (i ? ", '" : "'") + voices[i] + "'";
  return "voice must be one of [" + names + "]";
}

}  // namespace

SpeechFields readSpeechFields(const nlohmann::json& body, const std::string& defaultVoice) {
  SpeechFields fields;
  if (auto text = body.find("text"); text != body.end()) fields.sentText = pyStr(*text);
  fields.text = trimWhiteSpaceAndNewlines(fields.sentText);
  fields.voice = defaultVoice;
  if (auto voice = body.find("voice"); voice != body.end()) fields.voice = pyStr(*voice);
  fields.rate = requestRate(body);
  return fields;
}

std::optional<std::string> speechFieldsRefusal(const SpeechFields& fields, std::size_t maxText,
                                               const std::vector<std::string>& voices) {
  if (fields.text.empty() || scalarCount(fields.text) > maxText) {
    return "text must be 1 to " + std::to_string(maxText) + " characters";
  }
  if (std::find(voices.begin(), voices.end(), fields.voice) == voices.end()) return voiceChoiceMessage(voices);
  // The empty rate is tested first, since the comparisons read its value.
  if (!fields.rate || *fields.rate < 0.5 || *fields.rate > 2) return "rate must be a number from 0.5 to 2";
  return std::nullopt;
}

}  // namespace quillen::voice
