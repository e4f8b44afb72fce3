// make-test-voice writes a complete model folder with random weights in the real
// formats. Each half of the folder is written by its own file:
//   talker_half.cpp    config.json (every key, codec sizes included) and the talker weights
//   codec_half.cpp     codec.safetensors, sized from the written config.json
//   tokenizer_half.cpp tokenizer.json, with ids that agree with config.json
//   lexicon_half.cpp   frontend/en_lexicon.tsv and frontend/en_acronyms.txt
// writeTestVoice calls them in that order; main.cpp parses the command line, and
// tests call writeTestVoice directly (testing/test_voice.h).
//
// Token ids: the talker's text embedding has textVocabSize() rows. Ordinary
// tokens take ids below firstSpecialToken; the special tokens take the ids that
// config.json's "tokens" object gives ("im_start", "im_end", "tts_pad",
// "tts_bos", "tts_eos", "endoftext"), all in [firstSpecialToken, textVocabSize()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillen::testvoice {

enum class VoiceSize { tiny, bench };

struct TestVoiceOptions {
  std::filesystem::path folder;  // created if missing; files in it are replaced
  uint64_t seed = 0;             // same seed, same bytes
  VoiceSize size = VoiceSize::tiny;
  int bits = 0;                      // 0: dense bf16 weights; 4 or 8: stored pre-quantised
  std::optional<int> endAtFrame;     // bias the end code so generation ends at this frame
  std::optional<float> endCodeBias;  // explicit end-code logit bias (e.g. -1e4: never end)
};

inline constexpr int firstSpecialToken = 4000;
inline constexpr int textVocabSize() { return 4096; }

// Each throws std::runtime_error with a readable message on any I/O failure.
void writeTalkerHalf(const TestVoiceOptions& options);
void writeCodecHalf(const TestVoiceOptions& options);
void writeTokenizer(const TestVoiceOptions& options);
void writeLexiconFiles(const TestVoiceOptions& options);

// The whole folder: creates it when missing and writes every file above.
void writeTestVoice(const TestVoiceOptions& options);

}  // namespace quillen::testvoice
