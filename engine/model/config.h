// Model configuration: every model number the engine uses, read from a model
// folder's config.json. No model number is built into the engine.
//
//   quillen::Config cfg(folder);                       // throws on a bad file
//   int rate = cfg.sampleRate;
//   auto lexicon = cfg.file({"frontend", "en_lexicon.tsv"});
//   if (auto found = quillen::Config::defaultModelPath()) { ... }
//
// A Config is a plain value: built once, then copied into each component that
// needs it and only read, from any thread. The model folder comes from a
// downloaded archive, so the loader checks every value it reads (type, range,
// integrality) and refuses the whole file on the first fault: no partial Config
// ever exists.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillen {

// A config.json that is structurally wrong: missing key, wrong JSON type,
// fractional or out-of-range integer, short "suppressed_code0", duplicate voice.
// what() names the offending key path, e.g. "config.json: talker.heads: expected an integer".
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One transformer stack (talker or code predictor).
struct StackConfig {
  int layers = 0;       // transformer blocks
  int heads = 0;        // query heads
  int kvHeads = 0;      // key/value heads (grouped-query attention)
  int headDim = 0;      // width of one head
  float eps = 0;        // RMS norm epsilon
  float ropeTheta = 0;  // rotary embedding base
};

// The codec decoder's sizes.
struct CodecConfig {
  int codebookSize = 0;            // codes per codebook
  int heads = 0;                   // attention heads of the decoder transformer
  int headDim = 0;                 // width of one head
  int intermediate = 0;            // MLP hidden width
  int slidingWindow = 0;           // attention window, in frames
  float eps = 0;                   // RMS norm epsilon
  float ropeTheta = 0;             // rotary embedding base
  std::vector<int> upsampleRates;  // per upsampling stage; product = samples per frame
};

// Sampling defaults; callers may change their own copy.
struct Sampling {
  float temperature = 0;        // first code group
  int topK = 0;                 // first code group
  float repetitionPenalty = 0;  // first code group
  int minNewFrames = 0;         // frames before the end code is allowed
  float subTemperature = 0;     // code predictor's groups
  int subTopK = 0;              // code predictor's groups
};

// One language the model speaks.
struct LanguageConfig {
  int id = 0;                 // language id in the prompt
  double charsPerSecond = 0;  // speaking speed, for the frame budget
};

struct Config {
  std::filesystem::path path;                       // the model folder given to the constructor
  StackConfig talker;                               // "talker"
  StackConfig predictor;                            // "predictor" (its "vocab" is not read)
  int talkerVocab = 0;                              // "talker" -> "vocab"
  CodecConfig codec;                                // "codec"
  std::map<std::string, int> tokens;                // "tokens": im_start, im_end, tts_pad, tts_bos, tts_eos, ...
  std::map<std::string, int> codecIds;              // "codec_ids": think, think_bos, think_eos, pad, bos, eos, ...
  int numGroups = 0;                                // "num_code_groups": codes per frame
  std::pair<int, int> suppressed;                   // first two of "suppressed_code0"
  int sampleRate = 0;                               // "sample_rate", Hz
  double frameRate = 0;                             // "frame_rate", frames per second
  int maxFrames = 0;                                // "max_frames"
  std::map<std::string, LanguageConfig> languages;  // "languages": code -> id, chars per second
  std::map<std::string, int> voices;                // "voices": name -> id
  std::vector<std::string> voiceNames;              // "voices": names in file order
  std::string defaultVoice;                         // "default_voice" (not checked against voices)
  Sampling sampling;                                // "sampling"

  // An empty configuration, for tests and code that fills the fields itself.
  Config() = default;

  // Reads <folder>/config.json. Throws std::filesystem::filesystem_error when the
  // file cannot be read, nlohmann::json::parse_error for text that is not JSON,
  // ConfigError for a structurally wrong file.
  explicit Config(const std::filesystem::path& folder);

  // Builds the record from config.json's text, with `path` = folder. Same errors
  // as the constructor, without the file read. Used by the constructor and the fuzzer.
  static Config fromJson(std::string_view text, const std::filesystem::path& folder);

  // The folder with each part appended as one path component, in order; no
  // parts gives the folder itself. Does not check that the file exists.
  std::filesystem::path file(std::initializer_list<std::string_view> parts = {}) const;

  // The model folder in the hub cache ($HF_HOME, else ~/.cache/huggingface):
  // the snapshot named by refs/main, else the newest snapshot holding a
  // config.json; absent when there is none. Reads HF_HOME at each call. Never throws.
  static std::optional<std::filesystem::path> defaultModelPath();
};

}  // namespace quillen
