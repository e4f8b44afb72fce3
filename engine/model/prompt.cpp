/*
 * Builds the two aligned tracks of a prompt from framed token ids. Both constructors hand over to
 * one template, which looks up the named ids, checks the frame, assembles both tracks in 64 bits
 * and narrows them last. Any failure throws out of the constructor, so no half-filled Prompt
 * reaches the caller.
 */
#include "engine/model/prompt.h"

#include <limits>
#include <string>

namespace quillen {

namespace {

// The map argument is only the label used in the error text.
int64_t special(const std::map<std::string, int>& names, const char* map, const char* name) {
  auto found = names.find(name);
  if (found == names.end()) throw PromptError(std::string("prompt: no \"") + name + "\" in " + map);
  return found->second;
}

int32_t narrow(int64_t id, const char* what) {
  if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
    throw PromptError(std::string("prompt: ") + what + " " + std::to_string(id) + " does not fit in 32 bits");
  }
  return int32_t(id);
}

template <typename Id>
void build(Prompt& prompt, const Config& cfg, std::span<const Id> ids, int64_t voiceId, int64_t langId) {
  const int64_t imStart = special(cfg.tokens, "tokens", "im_start");
  const int64_t imEnd = special(cfg.tokens, "tokens", "im_end");
  const int64_t ttsPad = special(cfg.tokens, "tokens", "tts_pad");
  const int64_t ttsBos = special(cfg.tokens, "tokens", "tts_bos");
  const int64_t ttsEos = special(cfg.tokens, "tokens", "tts_eos");
  const int64_t think = special(cfg.codecIds, "codec_ids", "think");
  const int64_t thinkBos = special(cfg.codecIds, "codec_ids", "think_bos");
  const int64_t thinkEos = special(cfg.codecIds, "codec_ids", "think_eos");
  const int64_t pad = special(cfg.codecIds, "codec_ids", "pad");
  const int64_t bos = special(cfg.codecIds, "codec_ids", "bos");

  const std::size_t count = ids.size();
  if (count < 1 || int64_t(ids[0]) != imStart) {
    throw PromptError("prompt: the token ids do not start with the im_start marker");
  }
  // The length test comes first because count - 5 is unsigned and would wrap for shorter input.
  if (count < 5 || int64_t(ids[count - 5]) != imEnd) {
    throw PromptError("prompt: the fifth token id from the end is not the im_end marker");
  }
  // Six or seven ids can pass both marker checks, and count - 8 would then wrap to a huge n.
  if (count < 8) throw PromptError("prompt: fewer than eight token ids (" + std::to_string(count) + ")");
  const std::size_t n = count - 8;

  std::vector<int64_t> text;
  text.reserve(n + 11);
  for (std::size_t k = 0; k < 3; ++k) text.push_back(int64_t(ids[k]));
  for (int k = 0; k < 5; ++k) text.push_back(ttsPad);
  text.push_back(ttsBos);
  for (std::size_t k = 3; k < count - 5; ++k) text.push_back(int64_t(ids[k]));
  text.push_back(ttsEos);
  text.push_back(ttsPad);

  std::vector<int64_t> codec = {0, 0, 0, think, thinkBos, langId, thinkEos, voiceId};
  // With 10 ids, n is 2: 8 leading entries, 4 pads and bos make 13, matching the text track's 3 +
  // 5 + 1 + 2 + 2.
  codec.insert(codec.end(), n + 2, pad);
  codec.push_back(bos);

  prompt.textTrack.clear();
  prompt.codecTrack.clear();
  // Narrowing also covers the configured ids, not just the caller's.
  for (int64_t id : text) prompt.textTrack.push_back(narrow(id, "token id"));
  for (int64_t id : codec) prompt.codecTrack.push_back(narrow(id, "codec id"));
  prompt.codecMask.assign(n + 11, true);
  for (std::size_t k = 0; k < 3; ++k) prompt.codecMask[k] = false;
}

}  // namespace

Prompt::Prompt(const Config& cfg, std::span<const int64_t> ids, int64_t voiceId, int64_t langId) {
  build(*this, cfg, ids, voiceId, langId);
}

// Ids of this width always fit, but voiceId and langId can still be out of range and throw.
Prompt::Prompt(const Config& cfg, std::span<const int32_t> ids, int64_t voiceId, int64_t langId) {
  build(*this, cfg, ids, voiceId, langId);
}

}  // namespace quillen
