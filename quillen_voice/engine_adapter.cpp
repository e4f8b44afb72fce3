/*
 * Puts the model's OrvelTTS behind the service's SpeechEngine interface. The factory builds an
 * OrvelEngine from a folder and bit count, and its calls go straight to the model object it owns,
 * with results rebuilt as the service's own Speech type.
 */
#include "quillen_voice/engine_adapter.h"

#include "engine/model/orvel_tts.h"

namespace quillen::voice {

namespace {

class OrvelEngine final : public SpeechEngine {
 public:
  OrvelEngine(const std::filesystem::path& folder, int bits) : tts_(folder, bits) {}

  int bits() const override { return tts_.bits(); }
  int sampleRate() const override { return tts_.cfg.sampleRate; }

  void setUserPronunciations(const std::map<std::string, std::string>& writtenToSaid) override {
    tts_.setUserPronunciations(writtenToSaid);
  }

  Speech synthesizeWithWords(const std::string& text, const std::string& voice, int seed, double gap,
                             const std::optional<std::string>& language) override {
    SpeechWithWords made = tts_.synthesizeWithWords(text, voice, seed, gap, language);
    Speech speech;
    speech.samples = std::move(made.samples);
    speech.words.reserve(made.words.size());
    // Copies each word's fields in the model's order, so callers get one entry per word without
    // depending on the model's WordTime type.
    for (const quillen::WordTime& word : made.words) speech.words.push_back({word.start, word.end, word.t0, word.t1});
    return speech;
  }

 private:
  OrvelTTS tts_;
};

}  // namespace

EngineFactory makeEngineFactory() {
  return [](const std::filesystem::path& folder, int bits) -> std::unique_ptr<SpeechEngine> {
    return std::make_unique<OrvelEngine>(folder, bits);
  };
}

}  // namespace quillen::voice
