/*
 * Checks how a prompt is built from framed token ids, a voice id and a language id. The
 * constructor tests the chat frame and looks up the special ids in the config, then lays out a
 * text track, a codec track and a mask of equal length, compared here position by position. Bad
 * ids or missing names must raise PromptError. The tests share one small config, and those that
 * need a gap in it change their own copy.
 */
#include "engine/model/prompt.h"

#include <gtest/gtest.h>

namespace quillen {
namespace {

// The ids are arbitrary but distinct, and differ from the codec ids below, so a value found in a
// track shows which entry it came from.
constexpr int kImStart = 90, kImEnd = 91, kPad = 92, kBos = 93, kEos = 94;
constexpr int kAssistant = 7, kNewline = 8;

Config promptConfig() {
  Config cfg;
  cfg.tokens = {{"im_start", kImStart}, {"im_end", kImEnd}, {"tts_pad", kPad}, {"tts_bos", kBos}, {"tts_eos", kEos}};
  cfg.codecIds = {{"think", 200}, {"think_bos", 201}, {"think_eos", 202}, {"pad", 203}, {"bos", 204}, {"eos", 205}};
  return cfg;
}

// The chat frame around the text ids, as the engine encodes it.
std::vector<int32_t> framed(std::vector<int32_t> text) {
  // Three ids stand before the text and five after it, so an empty text still gives eight.
  std::vector<int32_t> ids = {kImStart, kAssistant, kNewline};
  ids.insert(ids.end(), text.begin(), text.end());
  for (int32_t id : {kImEnd, kNewline, kImStart, kAssistant, kNewline}) ids.push_back(id);
  return ids;
}

TEST(Prompt, EmptyTextGivesElevenPositions) {
  Prompt prompt(promptConfig(), std::span<const int32_t>(framed({})), 300, 150);
  EXPECT_EQ(prompt.textTrack,
            (std::vector<int32_t>{kImStart, kAssistant, kNewline, kPad, kPad, kPad, kPad, kPad, kBos, kEos, kPad}));
  // The zeros in the first three positions carry no code; the mask is false there, which tells
  // them from a real code 0.
  EXPECT_EQ(prompt.codecTrack, (std::vector<int32_t>{0, 0, 0, 200, 201, 150, 202, 300, 203, 203, 204}));
  EXPECT_EQ(prompt.codecMask, (std::vector<bool>{false, false, false, true, true, true, true, true, true, true, true}));
}

TEST(Prompt, TextIdsSitBetweenStartAndEnd) {
  std::vector<int64_t> ids = {kImStart, kAssistant, kNewline, 11, 12, kImEnd, kNewline, kImStart, kAssistant, kNewline};
  Prompt prompt(promptConfig(), std::span<const int64_t>(ids), 300, 150);
  // Two text ids lengthen the eleven positions of an empty text to 13. The indexing below relies
  // on this size.
  ASSERT_EQ(prompt.size(), 13u);
  EXPECT_EQ(prompt.textTrack[8], kBos);
  EXPECT_EQ(prompt.textTrack[9], 11);
  EXPECT_EQ(prompt.textTrack[10], 12);
  EXPECT_EQ(prompt.textTrack[11], kEos);
  EXPECT_EQ(prompt.textTrack[12], kPad);
  for (int k = 8; k <= 11; ++k) EXPECT_EQ(prompt.codecTrack[std::size_t(k)], 203) << k;
  // Language at 5, voice at 7: never the other way round.
  EXPECT_EQ(prompt.codecTrack[5], 150);
  EXPECT_EQ(prompt.codecTrack[7], 300);
  EXPECT_EQ(prompt.codecTrack[12], 204);
  for (std::size_t k = 0; k < prompt.size(); ++k) EXPECT_EQ(prompt.codecMask[k], k >= 3) << k;
}

TEST(Prompt, RejectsIdsWithoutTheChatFrame) {
  const Config cfg = promptConfig();
  struct Case {
    const char* why;
    std::vector<int64_t> ids;
  };
  // Each row breaks one rule and keeps the others. The seven-id row still has its end marker fifth
  // from the end, and 1 << 40 would become 0 if it were cut to 32 bits.
  const Case cases[] = {
      {"empty", {}},
      {"first id not the start marker",
       {kAssistant, kAssistant, kNewline, kImEnd, kNewline, kImStart, kAssistant, kNewline}},
      {"end marker not fifth from the end, though present",
       {kImStart, kAssistant, kImEnd, 5, kNewline, kImStart, kAssistant, kNewline}},
      {"fewer than eight", {kImStart, kAssistant, kImEnd, kNewline, kImStart, kAssistant, kNewline}},
      {"id beyond 32 bits",
       {kImStart, kAssistant, kNewline, int64_t(1) << 40, kImEnd, kNewline, kImStart, kAssistant, kNewline}},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(Prompt(cfg, std::span<const int64_t>(c.ids), 300, 150), PromptError) << c.why;
  }
}

TEST(Prompt, RejectsMissingSpecialNames) {
  const std::vector<int32_t> ids = framed({5});
  for (const char* name : {"im_start", "im_end", "tts_pad", "tts_bos", "tts_eos"}) {
    // A fresh config per name, so exactly one entry is missing each time.
    Config cfg = promptConfig();
    cfg.tokens.erase(name);
    EXPECT_THROW(Prompt(cfg, std::span<const int32_t>(ids), 300, 150), PromptError) << name;
  }
  for (const char* name : {"think", "think_bos", "think_eos", "pad", "bos"}) {
    Config cfg = promptConfig();
    cfg.codecIds.erase(name);
    EXPECT_THROW(Prompt(cfg, std::span<const int32_t>(ids), 300, 150), PromptError) << name;
  }
  Config cfg = promptConfig();
  // The config is complete here; the voice id 1 << 33 is refused because it does not fit in 32
  // bits.
  EXPECT_THROW(Prompt(cfg, std::span<const int32_t>(ids), int64_t(1) << 33, 150), PromptError);
}

}  // namespace
}  // namespace quillen
