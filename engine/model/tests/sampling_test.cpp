#include "engine/model/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "engine/array/all.h"

namespace quillen {
namespace {

using namespace quillen::array;

const float kInf = std::numeric_limits<float>::infinity();

Array u32(uint32_t value) { return Array(std::vector<uint32_t>{value}, {1}); }
Array i32(int32_t value) { return Array(std::vector<int32_t>{value}, {1}); }
Array row(std::vector<float> values) {
  const int n = int(values.size());
  return Array(values, {1, n});
}

// n logits of spread 3, whole numbers (many ties) when `whole`.
std::vector<float> randomLogits(std::mt19937& generator, int n, bool whole) {
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> values(std::size_t(n), 0.0f);
  for (float& v : values) v = whole ? std::round(normal(generator)) : normal(generator);
  return values;
}

uint32_t draw(std::vector<float> logits, uint32_t seed, int32_t frame, int group) {
  return gumbelArgmax(row(std::move(logits)), u32(seed), i32(frame), group).item<uint32_t>();
}

TEST(Fmix32, KnownValues) {
  Array in(std::vector<uint32_t>{0u, 1u, 0x6A09E667u}, {3});
  EXPECT_EQ(fmix32(in).to_vector<uint32_t>(), (std::vector<uint32_t>{0u, 0x514E28B7u, 0x09F45F69u}));
}

TEST(NoiseWords, KnownValues) {
  struct Case {
    uint32_t seed;
    int32_t frame;
    int group;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {0, 0, 0, {0x09F45F69u, 0x42C95103u, 0xA4A6F7B0u}},
      {5, 3, 1, {0x54F599ABu, 0x238DB33Cu, 0xC1792385u}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noiseWords(3, u32(c.seed), i32(c.frame), c.group).to_vector<uint32_t>(), c.words);
  }
  // Changing only the group changes the noise.
  EXPECT_NE(noiseWords(3, u32(0), i32(0), 1).to_vector<uint32_t>(), cases[0].words);
}

// The predictor makes the noise of all groups of a frame at once; each row must be
// the noise that group's own draw would make, also where a head is narrower.
TEST(GumbelNoise, SeveralGroupsGiveEachGroupsOwnDraw) {
  const std::vector<int> groups = {1, 2, 7, 15};
  const Array words = noiseWords(37, u32(9), i32(4), groups);
  const Array noise = gumbelNoise(37, u32(9), i32(4), groups);
  ASSERT_EQ(words.shape(), (Shape{4, 37}));
  std::vector<float> logits(37);
  for (int i = 0; i < 37; ++i) logits[std::size_t(i)] = float((i * 7) % 11) * 0.3f;
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(::testing::Message() << "group " << groups[std::size_t(r)]);
    EXPECT_EQ(slice(words, {r, 0}, {r + 1, 37}).to_vector<uint32_t>(),
              noiseWords(37, u32(9), i32(4), groups[std::size_t(r)]).to_vector<uint32_t>());
    for (int width : {37, 20}) {
      const std::vector<float> head(logits.begin(), logits.begin() + width);
      EXPECT_EQ(gumbelArgmax(row(head), slice(noise, {r, 0}, {r + 1, width})).item<uint32_t>(),
                draw(head, 9, 4, groups[std::size_t(r)]));
    }
  }
}

TEST(GumbelArgmax, NoiseOfTheFirstCandidates) {
  // Noise for seed 0, frame 0, group 0 is about -1.17778, -0.29541, 0.81794:
  // candidate 0 overtakes candidate 2 only once its logit passes ~1.9957.
  EXPECT_EQ(draw({0, 0, 0}, 0, 0, 0), 2u);
  EXPECT_EQ(draw({1.99f, 0, 0}, 0, 0, 0), 2u);
  EXPECT_EQ(draw({2.0f, 0, 0}, 0, 0, 0), 0u);
  EXPECT_EQ(draw({0, 1.1f, 0}, 0, 0, 0), 2u);
  EXPECT_EQ(draw({0, 1.12f, 0}, 0, 0, 0), 1u);
}

TEST(GumbelArgmax, SameInputsSameDraw) {
  std::vector<float> logits(50);
  for (int i = 0; i < 50; ++i) logits[std::size_t(i)] = float(i % 7) * 0.1f;
  uint32_t first = draw(logits, 77, 12, 3);
  EXPECT_EQ(draw(logits, 77, 12, 3), first);
}

TEST(GumbelArgmax, OnlyFiniteLogitWins) {
  EXPECT_EQ(draw({-kInf, -kInf, 5.0f, -kInf}, 0, 0, 0), 2u);
  EXPECT_EQ(draw({-kInf, -kInf, -kInf}, 0, 0, 0), 0u);
}

// For seed 0, frame 15205159, group 0 the uniform value of candidate 2 rounds
// to exactly 1 and its noise is +inf: a suppressed candidate must still lose.
TEST(GumbelArgmax, SuppressedCandidateWithInfiniteNoiseIsNeverDrawn) {
  Array words = noiseWords(3, u32(0), i32(15205159), 0);
  ASSERT_EQ(words.to_vector<uint32_t>()[2] >> 8, 0xFFFFFFu);
  EXPECT_NE(draw({0, 0, -kInf}, 0, 15205159, 0), 2u);
  // A finite candidate with that noise is a fair winner.
  EXPECT_EQ(draw({0, 0, 0}, 0, 15205159, 0), 2u);
}

TEST(TopKMask, CasesFromTheTable) {
  const std::vector<float> logits = {1, 3, 3, 2};
  for (int k : {0, -1, 4, 9}) EXPECT_EQ(topKMask(row(logits), k).to_vector<float>(), logits) << "k = " << k;
  EXPECT_EQ(topKMask(row(logits), 1).to_vector<float>(), (std::vector<float>{-kInf, 3, 3, -kInf}));
  EXPECT_EQ(topKMask(row(logits), 3).to_vector<float>(), (std::vector<float>{-kInf, 3, 3, 2}));
}

TEST(RepetitionPenalty, SeenCodesOnly) {
  Array logits = row({3, -3, 3, -3});
  Array seen(std::vector<bool>{true, true, false, false}, {1, 4});
  EXPECT_EQ(repetitionPenalty(logits, seen, 1.5f).to_vector<float>(), (std::vector<float>{2, -4.5f, 3, -3}));
  EXPECT_EQ(repetitionPenalty(logits, seen, 1.0f).to_vector<float>(), (std::vector<float>{3, -3, 3, -3}));
}

TEST(SampleCode, TemperatureNearZeroIsArgmaxAndZeroIsGreedy) {
  Array logits = row({0.1f, 0.5f, 0.4f});
  EXPECT_EQ(sampleCode(logits, 1e-6f, 0, u32(0), i32(0), 0).item<uint32_t>(), 1u);
  EXPECT_EQ(sampleCode(logits, 0.0f, 0, u32(0), i32(0), 0).item<uint32_t>(), 1u);
  EXPECT_EQ(sampleCode(logits, -1.0f, 0, u32(0), i32(0), 0).item<uint32_t>(), 1u);
}

// drawCode against the array expression it stands in for, over rows that take
// every branch: ties at the k-th value, NaN in and out of the k largest, +-inf
// logits and noise, +-0, all -inf, and k and the temperature at their edges.
TEST(DrawCode, GivesTheIndexOfSampleCodeOverATableOfRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 generator(7);
  const auto randomRow = [&](int n, bool whole) { return randomLogits(generator, n, whole); };
  struct Case {
    std::string name;
    std::vector<float> logits;
    std::vector<float> noise;  // empty: gumbelNoise of the row's width
  };
  std::vector<Case> cases = {
      {"random 2048", randomRow(2048, false), {}},
      {"ties 2048", randomRow(2048, true), {}},
      {"ties 300", randomRow(300, true), {}},
      {"one", {0.5f}, {}},
      {"two equal", {1.0f, 1.0f}, {0.0f, 0.0f}},
      {"all -inf", {-kInf, -kInf, -kInf}, {}},
      {"+inf logits", {1.0f, kInf, 2.0f, kInf}, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"+inf noise on -inf logit", {-kInf, 0.0f, 1.0f}, {kInf, 0.0f, 0.0f}},
      {"+inf noise", {0.0f, 5.0f, 1.0f}, {kInf, 0.0f, kInf}},
      {"signed zeros", {-0.0f, 0.0f, -0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
      {"nan logit", {1.0f, nan, 3.0f, 2.0f}, {}},
      {"nan noise", {1.0f, 2.0f, 3.0f, 0.5f}, {0.0f, nan, 0.0f, 0.0f}},
      {"nan below the k largest", {9.0f, 8.0f, 7.0f, 6.0f, 5.0f}, {0.0f, 0.0f, 0.0f, nan, 0.0f}},
      // A NaN logit leaves every logit unmasked, so the NaN noise of a small one counts.
      {"nan noise first, nan logit later", {1.0f, 5.0f, nan}, {nan, 0.0f, 0.0f}},
  };
  std::vector<float> withNan = randomRow(2048, false);
  withNan[1000] = nan;
  cases.push_back({"nan in 2048", withNan, {}});
  for (const Case& c : cases) {
    const int n = int(c.logits.size());
    const Array noise = c.noise.empty() ? gumbelNoise(n, u32(11), i32(3), {2}) : row(c.noise);
    const std::vector<float> noiseValues = noise.to_vector<float>();
    for (float temperature : {0.9f, 1.0f, 0.3f, 1e-6f, 0.0f, -1.0f, nan}) {
      for (int k : {0, -1, 1, 2, 3, 50, n - 1, n, n + 7}) {
        const uint32_t expected = sampleCode(row(c.logits), temperature, k, noise).item<uint32_t>();
        EXPECT_EQ(drawCode(c.logits, temperature, k, noiseValues.data()), expected)
            << c.name << ", temperature " << temperature << ", k " << k;
      }
    }
  }
}

TEST(DrawCode, RefusesAnEmptyRowAndAMissingNoiseRow) {
  EXPECT_THROW(drawCode({}, 1.0f, 0, nullptr), std::invalid_argument);
  const std::vector<float> logits = {1.0f, 2.0f};
  EXPECT_THROW(drawCode(logits, 1.0f, 0, nullptr), std::invalid_argument);
  EXPECT_EQ(drawCode(logits, 0.0f, 0, nullptr), 1u);
}

// The noise of chosen candidates against the whole row's, bit for bit, for seeds
// and frames that wrap when mixed, and candidates in any order.
TEST(GumbelNoiseAt, GivesTheRowsNoiseAtTheCandidates) {
  struct Key {
    uint32_t seed;
    int32_t frame;
    int group;
  };
  const int n = 3000;
  std::vector<uint32_t> candidates = {2999, 0, 1, 1500, 7, 7, 2048};
  for (uint32_t c = 0; c < uint32_t(n); c += 3) candidates.push_back(c);
  for (const Key& key : {Key{0, 0, 0}, Key{7, 12, 3}, Key{0xFFFFFFFFu, 2147483647, 15}, Key{123456789, 5000, 1}}) {
    const std::vector<float> whole = gumbelNoise(n, u32(key.seed), i32(key.frame), {key.group}).to_vector<float>();
    std::vector<float> chosen(candidates.size());
    gumbelNoiseAt(noiseKey(u32(key.seed), i32(key.frame), key.group), candidates, chosen.data());
    for (std::size_t c = 0; c < candidates.size(); ++c)
      ASSERT_EQ(std::memcmp(&chosen[c], &whole[candidates[c]], sizeof(float)), 0)
          << "seed " << key.seed << ", frame " << key.frame << ", candidate " << candidates[c];
  }
}

// A uniform value that rounds to exactly 1 makes the noise +inf, in the row and
// at the candidate alike: found by searching frames for one such word.
TEST(GumbelNoiseAt, GivesInfiniteNoiseWhereTheRowDoes) {
  std::vector<uint32_t> candidates(64);
  for (uint32_t c = 0; c < 64; ++c) candidates[c] = c;
  std::vector<float> noise(candidates.size());
  for (int32_t frame = 0; frame < (1 << 22); ++frame) {
    gumbelNoiseAt(noiseKey(u32(5), i32(frame), 2), candidates, noise.data());
    for (std::size_t c = 0; c < noise.size(); ++c) {
      if (!std::isinf(noise[c])) continue;
      const std::vector<float> whole = gumbelNoise(64, u32(5), i32(frame), {2}).to_vector<float>();
      EXPECT_EQ(std::memcmp(&noise[c], &whole[c], sizeof(float)), 0) << "frame " << frame << ", candidate " << c;
      EXPECT_GT(noise[c], 0.0f);
      return;
    }
  }
  FAIL() << "no word rounds to 1 in the frames searched";
}

// The keyed draw against the draw given the whole noise row, over rows that take
// every branch of the kept candidates: ties at the k-th value, NaN, +-inf, all
// -inf, and k and the temperature at their edges.
TEST(DrawCode, KeyedDrawGivesTheIndexOfTheNoiseRowDraw) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 generator(11);
  const auto randomRow = [&](int n, bool whole) { return randomLogits(generator, n, whole); };
  struct Case {
    std::string name;
    std::vector<float> logits;
  };
  std::vector<Case> cases = {
      {"random 2048", randomRow(2048, false)},
      {"random 3072", randomRow(3072, false)},
      {"ties 2048", randomRow(2048, true)},
      {"ties 17", randomRow(17, true)},
      {"one", {0.5f}},
      {"all -inf", {-kInf, -kInf, -kInf}},
      {"-inf first", {-kInf, 1.0f, 1.0f, -kInf}},
      {"+inf logits", {1.0f, kInf, 2.0f, kInf}},
      {"nan logit", {1.0f, nan, 3.0f, 2.0f}},
  };
  std::vector<float> withNan = randomRow(2048, false), rising(2048), masked = randomRow(2048, false);
  withNan[1000] = nan;
  for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = float(i);  // every block holds a new largest
  for (std::size_t i = 0; i < masked.size(); i += 2) masked[i] = -kInf;
  cases.push_back({"nan in 2048", withNan});
  cases.push_back({"rising 2048", rising});
  cases.push_back({"half -inf 2048", masked});
  for (const Case& c : cases) {
    const int n = int(c.logits.size());
    for (int frame : {0, 41}) {
      const std::vector<float> noise = gumbelNoise(n, u32(11), i32(frame), {4}).to_vector<float>();
      const NoiseKey key = noiseKey(u32(11), i32(frame), 4);
      for (float temperature : {0.9f, 1.0f, 0.3f, 1e-6f, 0.0f, -1.0f, nan}) {
        for (int k : {0, -1, 1, 2, 3, 15, 16, 17, 50, n - 1, n, n + 7}) {
          EXPECT_EQ(drawCode(c.logits, temperature, k, key), drawCode(c.logits, temperature, k, noise.data()))
              << c.name << ", frame " << frame << ", temperature " << temperature << ", k " << k;
        }
      }
    }
  }
  EXPECT_THROW(drawCode({}, 1.0f, 0, NoiseKey{}), std::invalid_argument);
}

// Whether each candidate is kept, seen through the draw: noise that lifts one
// candidate far above the rest makes it win exactly when the top-k keeps it.
// The rows put the k-th value where an ordering of values can go wrong: ties,
// signed zeros, subnormals, infinities, the largest finite values.
TEST(DrawCode, KeepsExactlyTheCandidatesAtOrAboveTheKthValue) {
  const float tiny = std::numeric_limits<float>::denorm_min(), most = std::numeric_limits<float>::max();
  std::mt19937 generator(5);
  struct Case {
    std::string name;
    std::vector<float> logits;
  };
  std::vector<Case> cases = {
      {"signed zeros at the k-th value", {3.0f, -0.0f, 2.0f, 0.0f, -0.0f, 1.0f, 0.0f, -1.0f, -0.0f, -2.0f}},
      {"subnormals", {tiny, -tiny, 0.0f, 2 * tiny, -0.0f, 1e-40f, -1e-40f, tiny, 1e-38f, -2 * tiny}},
      {"infinities", {kInf, 1.0f, kInf, -kInf, 2.0f, kInf, -kInf, most, -most, 0.0f}},
      {"fewer finite than k", {-kInf, -kInf, 1.0f, -kInf, 2.0f, -kInf, -kInf, 2.0f, -kInf, -kInf}},
      {"only negatives", {-5.0f, -1.0f, -3.0f, -1.0f, -7.5f, -2.0f, -1e-30f, -most, -3.0f, -4.0f}},
  };
  std::vector<float> ties = randomLogits(generator, 300, true);
  cases.push_back({"ties 300", ties});
  for (const Case& c : cases) {
    const int n = int(c.logits.size());
    std::vector<int> ks;
    const int every = n > 20 ? 37 : 1;  // a few k of a wide row, every k of a short one
    for (int k = 1; k < n; k += every) ks.push_back(k);
    for (int k : ks) {
      for (int lifted = 0; lifted < n; ++lifted) {
        std::vector<float> noise(std::size_t(n), 0.0f);
        noise[std::size_t(lifted)] = 1e30f;
        const uint32_t expected = sampleCode(row(c.logits), 1.0f, k, row(noise)).item<uint32_t>();
        EXPECT_EQ(drawCode(c.logits, 1.0f, k, noise.data()), expected)
            << c.name << ", k " << k << ", candidate " << lifted << " lifted";
      }
    }
  }
}

// The in-place group-0 steps against their array forms, bit for bit, with signed
// zeros, infinities and NaN among the logits.
TEST(InPlaceDrawSteps, GiveTheBitsOfTheArraySteps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> logits = {3.0f, -3.0f, 0.0f, -0.0f, kInf, -kInf, nan, 1e-30f, -7.25f, 2.5f};
  const std::vector<bool> seen = {true, true, true, true, true, true, true, true, false, false};
  const std::vector<bool> blocked = {false, true, false, false, true, false, true, false, true, false};
  const int n = int(logits.size());
  const auto bitsOf = [](const std::vector<float>& values) {
    std::vector<uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
    return bits;
  };
  const std::unique_ptr<bool[]> seenFlags(new bool[seen.size()]), blockedFlags(new bool[blocked.size()]);
  for (int i = 0; i < n; ++i) {
    seenFlags[std::size_t(i)] = seen[std::size_t(i)];
    blockedFlags[std::size_t(i)] = blocked[std::size_t(i)];
  }
  for (float penalty : {1.5f, 0.7f, 1.0f}) {
    std::vector<float> inPlace = logits;
    applyRepetitionPenalty(inPlace, seenFlags.get(), penalty);
    EXPECT_EQ(bitsOf(inPlace), bitsOf(repetitionPenalty(row(logits), Array(seen, {1, n}), penalty).to_vector<float>()))
        << "penalty " << penalty;
  }
  std::vector<float> inPlace = logits;
  blockCodes(inPlace, blockedFlags.get());
  EXPECT_EQ(bitsOf(inPlace), bitsOf(where(Array(blocked, {n}), Array(-kInf), row(logits)).to_vector<float>()));
}

// Rows of the batch are each frame's own noise, bit for bit, over widths that
// end inside a vector, batches of one and many frames, and one or many groups.
TEST(GumbelNoiseOfFrames, RowsAreEachFramesOwnNoise) {
  for (const std::vector<int>& groups :
       {std::vector<int>{0}, std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}) {
    for (int n : {3072, 13, 2049}) {
      for (int count : {1, 5, 16}) {
        const Array batch = gumbelNoiseOfFrames(n, u32(77), 30, count, groups);
        const int draws = count * int(groups.size());
        ASSERT_EQ(batch.shape(), (Shape{draws, n}));
        for (int f = 0; f < count; ++f) {
          for (int r = 0; r < int(groups.size()); ++r) {
            const int group = groups[std::size_t(r)];
            const std::vector<float> own = gumbelNoise(n, u32(77), i32(30 + f), {group}).to_vector<float>();
            const int at = f * int(groups.size()) + r;
            const std::vector<float> batchRow = slice(batch, {at, 0}, {at + 1, n}).to_vector<float>();
            ASSERT_EQ(std::memcmp(own.data(), batchRow.data(), own.size() * sizeof(float)), 0)
                << "n " << n << ", count " << count << ", frame " << f << ", group " << group;
          }
        }
      }
    }
  }
  const std::vector<float> other = gumbelNoiseOfFrames(64, u32(77), 30, 1, {1}).to_vector<float>();
  EXPECT_NE(other, gumbelNoise(64, u32(77), i32(30), {0}).to_vector<float>());
}

// Every path gives astype's values: packed bfloat16 and float32 rows, a strided
// view, and float16.
TEST(LogitsAsFloats, GivesTheValuesOfAstype) {
  const Array values = Array(std::vector<float>{1.5f, -2.25f, 3e-3f, 7.0f, -0.0f, 65504.0f}, {2, 3});
  std::vector<float> row = {9.0f};
  for (const Array& logits : {astype(values, bfloat16), values, swapaxes(values, 0, 1), astype(values, float16)}) {
    const std::span<float> got = logitsAsFloats(logits, row);
    const std::vector<float> expected = astype(logits, float32).to_vector<float>();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), expected.size() * sizeof(float)), 0);
  }
}

// The draw gathered from blocks against drawCode over the whole row, for rows
// whose k-th value, NaN or infinities sit across the blocks, split by the pool
// at a width it spreads over every thread, and by hand into uneven blocks handed
// over out of order, several to a thread.
TEST(BlockDraw, GivesTheIndexOfDrawCodeHoweverTheRowIsSplit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int n = 2048;
  std::mt19937 generator(3);
  struct Case {
    std::string name;
    std::vector<float> logits;
  };
  std::vector<Case> cases = {{"random", randomLogits(generator, n, false)},
                             {"ties", randomLogits(generator, n, true)},
                             {"all equal", std::vector<float>(n, 1.5f)},
                             {"all -inf", std::vector<float>(n, -kInf)}};
  std::vector<float> fewFinite(n, -kInf), infinities = randomLogits(generator, n, false),
                                          withNan = randomLogits(generator, n, true), lateNan = withNan,
                                          signedZeros(n, -0.0f);
  for (int i = 5; i < n; i += 97) fewFinite[std::size_t(i)] = float(i % 7);  // 22 finite, under most k
  for (int i : {0, 300, 301, 1999}) infinities[std::size_t(i)] = kInf;
  for (int i : {1, 700, 2047}) infinities[std::size_t(i)] = -kInf;
  withNan[900] = nan;
  lateNan[2047] = nan;
  for (int i = 1; i < n; i += 2) signedZeros[std::size_t(i)] = 0.0f;
  cases.push_back({"fewer finite than k", fewFinite});
  cases.push_back({"infinities", infinities});
  cases.push_back({"nan", withNan});
  cases.push_back({"nan last", lateNan});
  cases.push_back({"signed zeros", signedZeros});
  const NoiseKey key = noiseKey(u32(9), i32(17), 3);
  const std::vector<float> noiseRow = gumbelNoise(n, u32(9), i32(17), {3}).to_vector<float>();
  // Uneven blocks, the last first, each to thread b % 3.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t at = 0, size = 1; at < std::size_t(n); at += size, size = size * 3 % 301 + 1)
    blocks.push_back({at, std::min(std::size_t(n), at + size)});
  std::reverse(blocks.begin(), blocks.end());
  const int savedThreads = thread_count();
  BlockDraw draw;
  for (const Case& c : cases) {
    const bool hasNan = std::any_of(c.logits.begin(), c.logits.end(), [](float v) { return std::isnan(v); });
    for (float temperature : {0.9f, 1.0f, 1e-6f, 0.0f, -1.0f, nan}) {
      for (int k : {0, -1, 1, 2, 50, n - 1, n, n + 7}) {
        for (const float* noise : {static_cast<const float*>(nullptr), noiseRow.data()}) {
          const uint32_t expected =
              noise ? drawCode(c.logits, temperature, k, noise) : drawCode(c.logits, temperature, k, key);
          const auto check = [&](const std::optional<uint32_t>& drawn, const std::string& split) {
            const std::string what = c.name + ", temperature " + std::to_string(temperature) + ", k " +
                                     std::to_string(k) + (noise ? ", noise row" : ", keyed") + ", " + split;
            if (drawn) {
              EXPECT_EQ(*drawn, expected) << what;
            } else {
              EXPECT_TRUE(hasNan && temperature > 0 && k > 0 && k < n) << what << ": no index";
            }
          };
          for (int threads : {1, 3, 8}) {
            set_thread_count(threads);
            draw.start(std::size_t(n), temperature, k, key, noise);
            parallel_region([&](ParallelRegion& region) {
              region.for_rows(n, 16, [&](int64_t begin, int64_t end) {
                draw.keep(region.thread(), std::size_t(begin),
                          std::span<const float>(c.logits.data() + begin, std::size_t(end - begin)));
              });
            });
            check(draw.finish(), "pool of " + std::to_string(threads));
          }
          set_thread_count(3);
          draw.start(std::size_t(n), temperature, k, key, noise);
          for (std::size_t b = 0; b < blocks.size(); ++b)
            draw.keep(int(b % 3), blocks[b].first,
                      std::span<const float>(c.logits.data() + blocks[b].first, blocks[b].second - blocks[b].first));
          check(draw.finish(), "uneven blocks");
        }
      }
    }
  }
  set_thread_count(savedThreads);
  EXPECT_THROW(draw.keep(3, 0, std::span<const float>(cases[0].logits.data(), 1)), std::out_of_range);
  EXPECT_THROW(draw.start(0, 1.0f, 0, key, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace quillen
