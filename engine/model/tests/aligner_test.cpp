#include "engine/model/aligner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace quillen {
namespace {

constexpr int rate = 24000;

// Attention rows that put almost all weight on the given position of each frame.
std::vector<std::vector<float>> rowsFollowing(const std::vector<int>& positions, int width) {
  std::vector<std::vector<float>> rows;
  for (int p : positions) {
    std::vector<float> row(width, 0.1f / static_cast<float>(width - 1));
    row[p] = 0.9f;
    rows.push_back(row);
  }
  return rows;
}

std::vector<int> repeat(std::initializer_list<std::pair<int, int>> runs) {  // (position, frames)
  std::vector<int> out;
  for (auto [position, frames] : runs) out.insert(out.end(), frames, position);
  return out;
}

// Audio from (seconds, constant amplitude) segments at 24 kHz.
std::vector<float> audio(std::initializer_list<std::pair<double, float>> segments) {
  std::vector<float> out;
  for (auto [seconds, amplitude] : segments) out.insert(out.end(), std::lround(seconds * rate), amplitude);
  return out;
}

TEST(AlignerPath, FollowsStaysAndJumpsWithTieRules) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"diagonal", rowsFollowing({0, 1, 2, 3}, 4), {0, 1, 2, 3}},
      {"jump of two", rowsFollowing({0, 2, 3}, 4), {0, 2, 3}},
      // All equal: staying wins over moving, yet the end position must be reached.
      {"ties", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {0, 2, 2}},
      // One token: ends on the end-of-text position unless position 0 is strictly better.
      {"one token, moves on", {{1, 0}, {0, 1}}, {0, 1}},
      {"one token, stays", {{1, 0}, {1, 0}}, {0, 0}},
      {"one position", {{1}, {1}}, {0, 0}},
      // Heavy weight on a position that cannot be reached from frame 0 in one frame.
      {"no shortcut past two", {{1, 0, 0, 0, 0}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 1}}, {0, 2, 4, 4}},
      {"rows of different width", {{1, 0}, {1, 0, 0}}, {}},
      {"no rows", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Aligner::path(c.rows), c.expected) << c.name;
}

TEST(AlignerFirstFrames, FirstFrameReachingEachPosition) {
  EXPECT_EQ(Aligner::firstFrames({0, 0, 1, 1, 3, 3}), (std::vector<int>{0, 2, 4, 4, 6}));
  EXPECT_EQ(Aligner::firstFrames({0}), (std::vector<int>{0, 1}));
  EXPECT_EQ(Aligner::firstFrames({}), std::vector<int>{});
}

TEST(AlignerSilences, QuietWindowsAndPausesOfTwelveOrMore) {
  // 10 loud windows, 12 silent, 5 loud, 11 silent, 5 loud, then half a window.
  std::vector<float> samples = audio({{0.10, 0.5f}, {0.12, 0.f}, {0.05, 0.5f}, {0.11, 0.f}, {0.05, 0.5f}});
  samples.insert(samples.end(), 120, 0.f);
  const Silences s = Aligner::silences(samples, rate);
  ASSERT_EQ(s.quiet.size(), 43u);  // the trailing partial window is ignored
  EXPECT_FALSE(s.quiet[9]);
  EXPECT_TRUE(s.quiet[10]);
  EXPECT_TRUE(s.quiet[21]);
  EXPECT_FALSE(s.quiet[22]);
  EXPECT_TRUE(s.quiet[27]);
  ASSERT_EQ(s.pauses.size(), 1u);  // the run of 11 is no pause
  EXPECT_DOUBLE_EQ(s.pauses[0].lo, 0.10);
  EXPECT_DOUBLE_EQ(s.pauses[0].hi, 0.22);
}

TEST(AlignerSilences, QuietIsRelativeToTheLoudestWindow) {
  // 0.004 is quiet next to 0.5, but not when it is all there is.
  const Silences mixed = Aligner::silences(audio({{0.1, 0.5f}, {0.2, 0.004f}}), rate);
  EXPECT_EQ(mixed.pauses.size(), 1u);
  const Silences soft = Aligner::silences(audio({{0.3, 0.004f}}), rate);
  EXPECT_TRUE(soft.pauses.empty());
  // All zero: nothing is below 1 % of 0, so no window is quiet.
  const Silences zero = Aligner::silences(audio({{0.3, 0.f}}), rate);
  EXPECT_EQ(zero.quiet, std::vector<bool>(30, false));
  EXPECT_TRUE(zero.pauses.empty());
}

TEST(AlignerSilences, ShortOrUnusableInputGivesNothing) {
  EXPECT_TRUE(Aligner::silences(std::vector<float>(239, 0.5f), rate).quiet.empty());
  EXPECT_TRUE(Aligner::silences(std::vector<float>(1000, 0.5f), 99).quiet.empty());
}

// "Hello big world." spoken in one utterance; tokens "Hello", " big", " world", ".".
struct Sentence {
  std::vector<TextRange> words = {{0, 5}, {6, 3}, {10, 6}};
  std::vector<int> tokenStarts = {0, 5, 9, 15};
  int textLength = 16;
  std::vector<std::optional<int>> source = identity(16, {5, 9});
  // Frames 0-4 on "Hello", 5-9 " big", 10-14 " world", 15-16 ".", 17-19 end of text.
  std::vector<std::vector<float>> attention = rowsFollowing(repeat({{0, 5}, {1, 5}, {2, 5}, {3, 2}, {4, 3}}), 5);
  std::set<int> afterPunctuation;

  static std::vector<std::optional<int>> identity(int n, std::set<int> spaces) {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < n; ++i) out.push_back(spaces.count(i) ? std::nullopt : std::optional<int>(i));
    return out;
  }
  std::vector<AlignedWord> align(const std::vector<float>& samples, double frameRate = 12.5) const {
    return Aligner::align(attention, tokenStarts, textLength, source, words, afterPunctuation, samples, rate,
                          frameRate);
  }
};

void expectTimes(const std::vector<AlignedWord>& got, const std::vector<AlignedWord>& want, const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].word, want[i].word) << name << " #" << i;
    EXPECT_NEAR(got[i].t0, want[i].t0, 1e-9) << name << " #" << i;
    EXPECT_NEAR(got[i].t1, want[i].t1, 1e-9) << name << " #" << i;
  }
}

TEST(AlignerAlign, StartAndEndCorrectionsFromTheAudio) {
  // Frame estimates: "Hello" 0.22, "big" 0.62, "world." 1.02 (last token at 1.42).
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::set<int> afterPunctuation;
    std::vector<AlignedWord> expected;
  };
  const std::vector<Case> cases = {
      {"voiced throughout: first word at 0, ends at the next start, last at the speech end",
       audio({{2.0, 0.5f}}),
       {},
       {{0, 0.0, 0.62}, {1, 0.62, 1.02}, {2, 1.02, 2.0}}},
      {"leading silence: the first word starts where it ends",
       audio({{0.3, 0.f}, {1.7, 0.5f}}),
       {},
       {{0, 0.30, 0.62}, {1, 0.62, 1.02}, {2, 1.02, 2.0}}},
      {"estimate inside a pause: start leaves it, the word before ends where it begins",
       audio({{0.5, 0.5f}, {0.3, 0.f}, {1.2, 0.5f}}),
       {},
       {{0, 0.0, 0.5}, {1, 0.8, 1.02}, {2, 1.02, 2.0}}},
      {"late pause after too little voice: start moves past it",
       audio({{0.64, 0.5f}, {0.26, 0.f}, {1.1, 0.5f}}),
       {},
       {{0, 0.0, 0.64}, {1, 0.9, 1.02}, {2, 1.02, 2.0}}},
      {"enough voice before a pause: start stays",
       audio({{0.70, 0.5f}, {0.15, 0.f}, {1.15, 0.5f}}),
       {},
       {{0, 0.0, 0.62}, {1, 0.62, 0.70}, {2, 1.02, 2.0}}},
      {"after punctuation a pause within 0.35 s is skipped",
       audio({{0.70, 0.5f}, {0.15, 0.f}, {1.15, 0.5f}}),
       {1},
       {{0, 0.0, 0.70}, {1, 0.85, 1.02}, {2, 1.02, 2.0}}},
      {"a late pause that reaches the end of the audio moves no start",
       audio({{1.04, 0.5f}, {0.46, 0.f}}),
       {},
       {{0, 0.0, 0.62}, {1, 0.62, 1.02}, {2, 1.02, 1.04}}},
      {"the same late pause ending 0.1 s before the end moves the start",
       audio({{1.04, 0.5f}, {0.36, 0.f}, {0.1, 0.5f}}),
       {},
       {{0, 0.0, 0.62}, {1, 0.62, 1.04}, {2, 1.40, 1.5}}},
      {"a multi-token word is not ended by a pause before its last token",
       audio({{1.2, 0.5f}, {0.3, 0.f}, {0.5, 0.5f}}),
       {},
       {{0, 0.0, 0.62}, {1, 0.62, 1.02}, {2, 1.02, 2.0}}},
      {"silent audio: no quiet window, so the first word starts at 0",
       audio({{2.0, 0.f}}),
       {},
       {{0, 0.0, 0.62}, {1, 0.62, 1.02}, {2, 1.02, 2.0}}},
  };
  for (const Case& c : cases) {
    Sentence s;
    s.afterPunctuation = c.afterPunctuation;
    expectTimes(s.align(c.samples), c.expected, c.name);
  }
}

TEST(AlignerAlign, SingleTokenWordEndsAtAPauseAfterEnoughVoice) {
  Sentence s;  // "world." as one token: no floor from a later token
  s.tokenStarts = {0, 5, 9};
  s.attention = rowsFollowing(repeat({{0, 5}, {1, 5}, {2, 7}, {3, 3}}), 4);
  expectTimes(s.align(audio({{1.2, 0.5f}, {0.3, 0.f}, {0.5, 0.5f}})), {{0, 0.0, 0.62}, {1, 0.62, 1.02}, {2, 1.02, 1.2}},
              "single token");
}

TEST(AlignerAlign, CrowdedStartsAreSpreadByWordLength) {
  // "a bb ccc dddd": the first three starts lie 0.04 s apart, the fourth at 1.02.
  Sentence s;
  s.words = {{0, 1}, {2, 2}, {5, 3}, {9, 4}};
  s.tokenStarts = {0, 1, 4, 8};
  s.textLength = 13;
  s.source = Sentence::identity(13, {1, 4, 8});
  s.attention = rowsFollowing(repeat({{0, 1}, {1, 1}, {2, 18}, {3, 3}, {4, 2}}), 5);
  const auto times = s.align(audio({{0.22, 0.f}, {1.78, 0.5f}}), 25.0);
  // Spread from 0.22 to 1.02 by weights 2, 3, 4 (length + 1).
  expectTimes(times,
              {{0, 0.22, 0.22 + 0.8 * 2 / 9},
               {1, 0.22 + 0.8 * 2 / 9, 0.22 + 0.8 * 5 / 9},
               {2, 0.22 + 0.8 * 5 / 9, 1.02},
               {3, 1.02, 2.0}},
              "crowded");
}

TEST(AlignerAlign, WordWithoutTokensIsLeftOutAndTheNextKeepsItsTimes) {
  Sentence s;
  s.source[6] = s.source[7] = s.source[8] = std::nullopt;  // "big" maps nowhere
  expectTimes(s.align(audio({{2.0, 0.5f}})), {{0, 0.0, 1.02}, {2, 1.02, 2.0}}, "no tokens for big");
}

TEST(AlignerAlign, UnusableInputGivesNoTimes) {
  const std::vector<float> samples = audio({{2.0, 0.5f}});
  Sentence wrongWidth;
  wrongWidth.attention[3].push_back(0);
  EXPECT_TRUE(wrongWidth.align(samples).empty());
  Sentence noRows;
  noRows.attention.clear();
  EXPECT_TRUE(noRows.align(samples).empty());
  Sentence outsideWords;
  outsideWords.words = {{100, 3}};
  EXPECT_TRUE(outsideWords.align(samples).empty());
  Sentence s;
  EXPECT_TRUE(s.align(samples, 0.0).empty());
  EXPECT_TRUE(s.align(samples, std::nan("")).empty());
  // Audio shorter than one window: no corrections and a speech end of 0; every
  // estimate is clamped to the duration d, then the crowded run is spread over
  // the 0.08 s that a final run is given, by weights 6, 4 and 7.
  const double d = 10.0 / rate;
  expectTimes(s.align(std::vector<float>(10, 0.5f)),
              {{0, d, d}, {1, d + 0.08 * 6 / 17, d + 0.08 * 6 / 17}, {2, d + 0.08 * 10 / 17, d + 0.08 * 10 / 17}},
              "tiny audio");
}

TEST(AlignerAlign, TokenSpanPastTheSourceMapIsNotReadOutOfBounds) {
  Sentence s;
  s.textLength = 40;  // longer than the map: the last token's span stops at the map's end
  s.tokenStarts = {0, 5, 9, 15};
  const auto times = s.align(audio({{2.0, 0.5f}}));
  ASSERT_EQ(times.size(), 3u);
}

}  // namespace
}  // namespace quillen
