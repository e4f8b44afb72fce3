#include "quillen_voice/speech.h"

#include <charconv>

namespace quillen::voice {

SharedSpokenText SpeechCache::find(const std::string& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  order_.splice(order_.end(), order_, found->second.second);
  return found->second.first;
}

void SpeechCache::store(const std::string& key, SharedSpokenText spoken, std::size_t capacity,
                        std::uint64_t madeInGeneration) {
  if (madeInGeneration != generation_) return;
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    found->second.first = std::move(spoken);
    order_.splice(order_.end(), order_, found->second.second);
  } else {
    order_.push_back(key);
    entries_.emplace(key, std::make_pair(std::move(spoken), std::prev(order_.end())));
  }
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
  if (result.ec != std::errc()) return "0";
  return std::string(buffer, result.ptr);
}

std::string rateText(double rate) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, rate, std::chars_format::general, 6);
  return std::string(buffer, result.ptr);
}

std::string speechCacheKey(const std::string& text, const std::string& voice, double rate,
                           const std::optional<std::string>& language) {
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
    header += "{\"s\":" + std::to_string(words[i].start + shift) + ",\"e\":" + std::to_string(words[i].end + shift) +
              ",\"t0\":" + fixedText(words[i].t0, 3) + ",\"t1\":" + fixedText(words[i].t1, 3) + "}";
  }
  return header + "]";
}

std::optional<double> requestRate(const nlohmann::json& body) {
  auto found = body.find("rate");
  if (found == body.end()) return 1.0;
  if (found->is_number()) return found->get<double>();
  if (found->is_boolean()) return found->get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

bool rateInRange(const std::optional<double>& rate) { return rate && *rate >= 0.5 && *rate <= 2; }

std::string voiceChoiceMessage(const std::vector<std::string>& voices) {
  std::string names;
  for (std::size_t i = 0; i < voices.size(); ++i) names += (i ? ", '" : "'") + voices[i] + "'";
  return "voice must be one of [" + names + "]";
}

}  // namespace quillen::voice
