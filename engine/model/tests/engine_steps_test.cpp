// The engine's pure steps: frame budget, utterance seeds, run-on trim, language codes.
#include "engine/model/orvel_tts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace quillen {
namespace {

TEST(FrameBudget, TwoAndAHalfTimesTheExpectedLengthPlus75) {
  struct Case {
    int scalars;
    double cps;
    int maxFrames;
    int expected;
  };
  const std::vector<Case> cases = {
      {30, 15, 2048, 137},     // 30 / 15 * 12.5 * 2.5 = 62.5 -> 62 + 75
      {0, 15, 2048, 75},       // nothing expected: the addend alone
      {1, 100, 2048, 75},      // below one frame
      {1, 100, 50, 50},        // ... unless the limit is smaller
      {3000, 15, 2048, 2048},  // capped by the configuration
      {13, 2.6, 2048, 231},    // 13 / 2.6 * 12.5 * 2.5 = 156.25
      {5, 0, 2048, 2048},      // no usable rate: the limit, never an overflowed conversion
      {5, -3, 2048, 75},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frameBudget(c.scalars, c.cps, 12.5, c.maxFrames), c.expected) << c.scalars << " at " << c.cps;
  EXPECT_EQ(frameBudget(5, std::numeric_limits<double>::quiet_NaN(), 12.5, 2048), 2048);
}

TEST(UtteranceSeed, SpacedBy7919AndKeptTo31Bits) {
  EXPECT_EQ(utteranceSeed(0, 0), 0);
  EXPECT_EQ(utteranceSeed(1, 0), 7919);
  EXPECT_EQ(utteranceSeed(2, 0), 15838);
  EXPECT_EQ(utteranceSeed(0, 5), 5000015);
  EXPECT_EQ(utteranceSeed(1, 5), 5007934);
  EXPECT_EQ(utteranceSeed(2, 5), 5015853);
}

TEST(UtteranceSeed, WrapsLikeUnsigned64BitArithmetic) {
  // -1 * 1000003 mod 2^64 = 2^64 - 1000003; its low 31 bits:
  EXPECT_EQ(utteranceSeed(0, -1), static_cast<int64_t>((0 - UINT64_C(1000003)) & 0x7FFFFFFF));
  const int64_t big = std::numeric_limits<int64_t>::max();
  const uint64_t wrapped = static_cast<uint64_t>(big) * 1000003u + 3 * 7919u;
  EXPECT_EQ(utteranceSeed(3, big), static_cast<int64_t>(wrapped & 0x7FFFFFFF));
  for (int64_t seed : {int64_t{-7}, big, std::numeric_limits<int64_t>::min()}) {
    const int64_t s = utteranceSeed(9, seed);
    EXPECT_GE(s, 0);
    EXPECT_LE(s, 2147483647);
  }
}

// Audio at 24 kHz and 12.5 frames per second: frames of 1920 samples.
std::vector<float> frames(std::initializer_list<std::pair<int, float>> runs) {
  std::vector<float> out;
  for (auto [count, value] : runs) out.insert(out.end(), static_cast<size_t>(count) * 1920, value);
  return out;
}

std::vector<float> trim(std::vector<float> samples, double estimatedFrames) {
  return endRunOn(std::move(samples), estimatedFrames, 24000, 12.5, -50, 3.5, 0.3, 0.35);
}

TEST(EndRunOn, CutsVoicedAudioFollowedBy44SilentFrames) {
  // 10 voiced frames, then 50 silent ones: the run of 44 completes at frame 53.
  const std::vector<float> audio = frames({{10, 0.1f}, {50, 0.f}});
  EXPECT_EQ(trim(audio, 100).size(), 10u * 1920 + 8400);  // 0.35 s kept
  // A frame of the run (frames 53 to 59, counted from 1: 54 to 60) must end at
  // or past 30 % of the expected length: 60 >= 0.3 * 199, but not 0.3 * 201.
  EXPECT_EQ(trim(audio, 199).size(), 10u * 1920 + 8400);
  EXPECT_EQ(trim(audio, 201).size(), audio.size());
}

TEST(EndRunOn, KeepsWhatHasNoRunOn) {
  struct Case {
    const char* name;
    std::vector<float> audio;
  };
  const std::vector<Case> cases = {
      {"silent from the start", frames({{100, 0.f}})},
      {"43 silent frames are not enough", frames({{10, 0.1f}, {43, 0.f}, {1, 0.1f}})},
      {"a break in the silence restarts the run", frames({{10, 0.1f}, {30, 0.f}, {1, 0.1f}, {30, 0.f}})},
      {"just above the threshold is voice", frames({{10, 0.1f}, {50, 0.0032f}})},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.audio, 10).size(), c.audio.size()) << c.name;
}

TEST(EndRunOn, OnlyWholeFramesAreExamined) {
  // The silence is 44 frames only with the partial frame at the end: no cut.
  std::vector<float> audio = frames({{10, 0.1f}, {43, 0.f}});
  audio.insert(audio.end(), 1919, 0.f);
  EXPECT_EQ(trim(audio, 10).size(), audio.size());
  // A cut that would keep everything keeps everything.
  EXPECT_EQ(endRunOn(frames({{1, 0.1f}, {44, 0.f}}), 10, 24000, 12.5, -50, 3.5, 0.3, 100).size(), 45u * 1920);
}

TEST(EndRunOn, UnusableFrameLengthLeavesTheSamples) {
  const std::vector<float> audio = frames({{10, 0.1f}, {50, 0.f}});
  EXPECT_EQ(endRunOn(audio, 10, 24000, 1e9, -50, 3.5, 0.3, 0.35).size(), audio.size());
  EXPECT_EQ(endRunOn(audio, 10, 24000, std::numeric_limits<double>::quiet_NaN(), -50, 3.5, 0.3, 0.35).size(),
            audio.size());
}

TEST(LanguageCode, DetectionRegionsAndUnknownCodes) {
  const std::vector<std::string> known = {"en", "ja", "ru"};
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"auto", std::nullopt},
      {" AUTO\t", std::nullopt},
      {"en", "en"},
      {"EN_US", "en"},
      {"EN-us", "en"},
      {"-_ja-JP", "ja"},
      {"\u3000ru\u00a0", "ru"},
  };
  for (const Case& c : cases) EXPECT_EQ(OrvelTTS::languageCode(c.code, known), c.expected) << c.code.value_or("none");
}

TEST(LanguageCode, UnknownCodeKeepsTheCallersLetterCase) {
  const std::vector<std::string> known = {"en"};
  struct Case {
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"  De-AT ", "unknown language De-AT"},
      {"xx", "unknown language xx"},
      {"--", "unknown language --"},
      {"en\n", "unknown language en\n"},  // line breaks are not trimmed
  };
  for (const Case& c : cases) {
    try {
      OrvelTTS::languageCode(c.code, known);
      ADD_FAILURE() << "no error for " << c.code;
    } catch (const OrvelError& e) {
      EXPECT_EQ(e.kind(), OrvelError::Kind::unknownLanguage);
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
}

TEST(OrvelErrorText, MessagesAsTheServiceShowsThem) {
  EXPECT_STREQ(OrvelError::unknownVoice("bob", {"aliya", "jon", "nina"}).what(),
               "unknown voice bob; one of aliya, jon, nina");
  EXPECT_STREQ(OrvelError::modelNotFound().what(),
               "Orvel-TTS model not found in the Hugging Face cache (models--Tovik--Orvel-TTS)");
}

TEST(PrepareEngineEnvironment, SetsTf32OffButKeepsAnExistingValue) {
  unsetenv("MLX_ENABLE_TF32");
  prepareEngineEnvironment();
  EXPECT_STREQ(getenv("MLX_ENABLE_TF32"), "0");
  setenv("MLX_ENABLE_TF32", "1", 1);
  prepareEngineEnvironment();
  EXPECT_STREQ(getenv("MLX_ENABLE_TF32"), "1");
}

}  // namespace
}  // namespace quillen
