// OrvelTTS: the speech engine as the voice service sees it. One object loads a
// model folder and turns text into mono float samples at cfg.sampleRate, with
// the time span of every word.
//
//   int main() {
//       quillen::prepareEngineEnvironment();             // first, before any thread starts
//       ...
//       quillen::OrvelTTS tts(voiceFolder, 8);           // on the engine thread; throws on a bad folder
//       tts.setUserPronunciations({{"Quillen", "quill en"}});
//       auto [samples, words] = tts.synthesizeWithWords("Ready.", "jon", 0, 0.3, std::nullopt);
//       std::vector<uint8_t> body = quillen::wavData(samples, tts.cfg.sampleRate);   // wav.h
//   }
//
// Owns its configuration, tokenizer, front end, talker and codec decoder for its
// whole life. Not thread-safe and starts no thread of its own: every call must
// come from one thread at a time (the service's engine thread). A synthesis
// decodes each utterance's frames in chunks on the array layer's side lane while
// the next frames are generated (array/pool.h), and waits for the lane before it
// returns. The same text, voice, language, seed and pronunciations give the same
// samples and words, whatever the thread counts.
//
// Errors: OrvelError (unknown voice, unknown language, model not found);
// load errors of the parts (Config, Tokenizer, lexicon, Talker, CodecDecoder)
// pass through unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

#include "engine/model/config.h"
#include "engine/model/orvel_error.h"

namespace quillen {

class Tokenizer;
class FrontEnd;
class Talker;
class CodecDecoder;

// Sets the process environment the engine expects (MLX_ENABLE_TF32=0 unless
// it is already set). Programs call it first in main, before any thread
// starts; the engine itself never writes the environment.
void prepareEngineEnvironment();

// One spoken word: UTF-16 offsets [start, end) in the text given to
// synthesizeWithWords, and seconds from the first returned sample.
struct WordTime {
  int start = 0;
  int end = 0;
  double t0 = 0;  // the voice service rescales t0/t1 after a speed change
  double t1 = 0;
  bool operator==(const WordTime&) const = default;
};

// One utterance as the engine generated it (internal to the engine; public for tests).
struct Utterance {
  std::string lang;                           // a key of cfg.languages
  icu::UnicodeString text;                    // what the model spoke (the front end's text)
  std::vector<std::vector<int16_t>> codes;    // one row per frame, cfg.numGroups codes, group 0 first
  std::vector<std::vector<float>> attention;  // one alignment row per frame, or empty
  std::vector<int> tokenStarts;               // UTF-16 start of each text token, or empty with attention
  std::vector<std::optional<int>> source;     // per UTF-16 unit of text: offset in the caller's text
};

// Samples and word times of one synthesis.
struct SpeechWithWords {
  std::vector<float> samples;
  std::vector<WordTime> words;
};

class OrvelTTS {
 public:
  // Loads the model folder `path` (or, when absent, the one in the hub cache:
  // OrvelError::modelNotFound when there is none). `bits` is the requested talker
  // weight width (16 or more: dense); a width stored with the weights wins.
  // `weights` overrides the talker weights file; by default "model-<bits>bit.safetensors"
  // is used when bits <= 15 and it exists, else "model.safetensors".
  // Lowers the array layer's buffer-cache limit to 256 MiB if it is higher.
  explicit OrvelTTS(const std::optional<std::filesystem::path>& path = std::nullopt, int bits = 8,
                    const std::optional<std::filesystem::path>& weights = std::nullopt);
  ~OrvelTTS();
  OrvelTTS(const OrvelTTS&) = delete;
  OrvelTTS& operator=(const OrvelTTS&) = delete;

  const Config cfg;  // the model configuration; callers read cfg.sampleRate

  // The talker's weight width in effect (for the load log line).
  int bits() const;

  // Speaks a UTF-8 text (ill-formed bytes read as U+FFFD). `voice` defaults to
  // cfg.defaultVoice and is matched lower-cased; `language` is a code such as
  // "en", "EN-us" or "auto" (none: detect by script). Utterances are joined by
  // `gap` seconds of silence. Word offsets are UTF-16 units of the text.
  // Throws OrvelError for an unknown voice (checked first) or language, and
  // std::invalid_argument for a gap that is not a number from 0 to 3600 seconds.
  SpeechWithWords synthesizeWithWords(std::string_view text, const std::optional<std::string>& voice, int64_t seed,
                                      double gap, const std::optional<std::string>& language);
  // The samples of the same computation.
  std::vector<float> synthesize(std::string_view text, const std::optional<std::string>& voice, int64_t seed,
                                double gap, const std::optional<std::string>& language);

  // Replaces the user's pronunciations (written form -> what to say) whole;
  // they take effect from the next synthesis.
  void setUserPronunciations(const std::map<std::string, std::string>& writtenToSay);

  // The steps of a synthesis: utterances with their codes, then one utterance's
  // samples with run-on silence trimmed.
  std::vector<Utterance> generate(std::string_view text, const std::optional<std::string>& voice, int64_t seed,
                                  const std::optional<std::string>& language);
  std::vector<float> decode(const Utterance& utterance) const;

  // The language to use for a requested code: none for no code, "", or "auto"
  // (any case, blanks and tabs trimmed); otherwise the lower-cased part before
  // the first "-" or "_" when it is in `known`. Throws OrvelError::unknownLanguage
  // with the trimmed code as given.
  static std::optional<std::string> languageCode(const std::optional<std::string>& code,
                                                 const std::vector<std::string>& known);
  std::optional<std::string> languageCode(const std::optional<std::string>& code) const;

  std::vector<std::string> voices() const;     // cfg.voiceNames, in file order
  std::vector<std::string> languages() const;  // keys of cfg.languages, ascending
  int sampleRate() const { return cfg.sampleRate; }

  // Writes the talker's weights with their width, so a later load skips quantising.
  void exportWeights(const std::filesystem::path& file) const;

 private:
  // Calls around the generation of each utterance, on the calling thread; they
  // see the codes but never change them.
  struct GenerationHooks {
    std::function<void(size_t utterance)> starts;
    std::function<void(const std::vector<std::vector<int16_t>>& codes)> frameKept;
    std::function<void(size_t utterance, const Utterance&)> ends;
  };
  std::vector<Utterance> generate(std::string_view text, const std::optional<std::string>& voice, int64_t seed,
                                  const std::optional<std::string>& language, const GenerationHooks& hooks);
  // The decoded samples of `utterance` with its run-on silence cut.
  std::vector<float> trimmed(const Utterance& utterance, std::vector<float> samples) const;

  std::unique_ptr<Tokenizer> tok_;
  std::unique_ptr<FrontEnd> front_;
  std::unique_ptr<Talker> model_;
  std::unique_ptr<CodecDecoder> decoder_;
};

// Building blocks of a synthesis, exposed for tests.

// Frames the talker may generate for an utterance of `scalars` Unicode scalars:
// 2.5 times the expected length plus 75, at most maxFrames.
int frameBudget(int scalars, double charsPerSecond, double frameRate, int maxFrames);

// The seed of utterance `index`: (index * 7919 + seed * 1000003) mod 2^64, low 31 bits.
int64_t utteranceSeed(size_t index, int64_t seed);

// Cuts a run-on silence: once voice was heard, the first run of silentS seconds
// of frames at or below silenceDb (mean-square power, in dB) that ends at or past
// minFraction of estimatedFrames is cut tailS seconds after it begins.
// Samples are returned unchanged when no such run exists.
std::vector<float> endRunOn(std::vector<float> samples, double estimatedFrames, int sampleRate, double frameRate,
                            double silenceDb, double silentS, double minFraction, double tailS);

}  // namespace quillen
