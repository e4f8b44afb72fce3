// The talker's input for one utterance: a text track of token ids and a codec
// track of codec ids, aligned position by position, with a codec mask.
//
//   std::vector<int64_t> ids = tok.encode("<|im_start|>assistant\n" + text + "<|im_end|>\n<|im_start|>assistant\n");
//   Prompt prompt(cfg, ids, cfg.voices.at("jon"), cfg.languages.at("en").id);
//   // prompt.textTrack.size() == ids.size() + 3
//
// Layout for n text ids (the ids between the 3 role ids and the 5 closing ids):
//   k         text track      codec track   mask
//   0..2      role ids        0             false
//   3..7      tts_pad         think, think_bos, langId, think_eos, voiceId
//   8         tts_bos         pad
//   9..8+n    text ids        pad
//   9+n       tts_eos         pad
//   10+n      tts_pad         bos
//
// A plain value, built once and only read; any thread. Throws PromptError.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/model/config.h"

namespace quillen {

// Ids without the chat frame (first id not im_start, fifth from the end not
// im_end, fewer than eight), a special name missing from the configuration, or
// an id that does not fit in 32 bits.
class PromptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Prompt {
  std::vector<int32_t> textTrack;   // token ids, length n + 11
  std::vector<int32_t> codecTrack;  // codec ids, same length
  std::vector<bool> codecMask;      // false at the three role positions only

  Prompt() = default;
  Prompt(const Config& cfg, std::span<const int64_t> ids, int64_t voiceId, int64_t langId);
  Prompt(const Config& cfg, std::span<const int32_t> ids, int64_t voiceId, int64_t langId);

  std::size_t size() const { return textTrack.size(); }
};

}  // namespace quillen
