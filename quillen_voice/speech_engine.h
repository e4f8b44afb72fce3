// The calls the service makes on the speech engine, so that the service can be run
// against the real engine or a fake one. Only the engine thread (Worker) calls an
// engine; implementations need no lock.
//
//   auto engine = factory(voiceFolder, 8);           // throws on a bad model folder
//   engine->setUserPronunciations({{"Quillen", "quill en"}});
//   Speech speech = engine->synthesizeWithWords("Ready.", "jon", 0, 0.3, std::nullopt);
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillen::voice {

// One spoken word: UTF-16 offsets into the text given to the engine, times in
// seconds from the first returned sample.
struct WordTime {
  int start = 0;
  int end = 0;
  double t0 = 0;
  double t1 = 0;
  bool operator==(const WordTime&) const = default;
};

struct Speech {
  std::vector<float> samples;  // mono, at sampleRate()
  std::vector<WordTime> words;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // The weight bit width in effect.
  virtual int bits() const = 0;
  // Hz of the samples the engine makes.
  virtual int sampleRate() const = 0;
  // Replaces the user's written-to-said map.
  virtual void setUserPronunciations(const std::map<std::string, std::string>& writtenToSaid) = 0;
  // Speaks `text`; throws std::exception with a readable what() (unknown voice, ...).
  virtual Speech synthesizeWithWords(const std::string& text, const std::string& voice, int seed, double gap,
                                     const std::optional<std::string>& language) = 0;
};

// Makes an engine from a model folder asking for a weight bit width; throws with a
// readable what() when the folder can't be loaded.
using EngineFactory = std::function<std::unique_ptr<SpeechEngine>(const std::filesystem::path& folder, int bits)>;

}  // namespace quillen::voice
