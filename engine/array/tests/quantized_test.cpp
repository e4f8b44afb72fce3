// Affine quantisation: the packing order, the quantisation rule, round-trip bounds and
// the fused quantised product against a dequantised double-precision reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/array/gated.h"
#include "engine/array/nn.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using testing::for_each_kernel_set;
using testing::random_array;
using testing::reference_matmul;
using testing::relative_error;
using testing::transposed;
using testing::values_of;

// Value i of a packed row read bit by bit, independently of the library's unpacker.
uint32_t bit_by_bit(const std::vector<uint32_t>& words, int64_t index, int bits) {
  uint32_t value = 0;
  for (int b = 0; b < bits; ++b) {
    const int64_t bit = index * bits + b;
    value |= ((words[bit / 32] >> (bit % 32)) & 1u) << b;
  }
  return value;
}

// scale * q + bias in double, for a 2-d quantised matrix.
std::vector<double> reference_dequantize(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                                         int group, int bits) {
  const int rows = wq.shape(0);
  const int64_t row_words = wq.shape(1);
  const int64_t columns = row_words * 32 / bits;
  const std::vector<uint32_t> words = wq.to_vector<uint32_t>();
  const std::vector<double> s = values_of(scales);
  const std::vector<double> b = biases ? values_of(*biases) : std::vector<double>(s.size(), 0.0);
  std::vector<double> out(static_cast<std::size_t>(rows * columns));
  for (int r = 0; r < rows; ++r) {
    const std::vector<uint32_t> row(words.begin() + r * row_words, words.begin() + (r + 1) * row_words);
    for (int64_t c = 0; c < columns; ++c) {
      const int64_t g = r * (columns / group) + c / group;
      out[r * columns + c] = s[g] * bit_by_bit(row, c, bits) + b[g];
    }
  }
  return out;
}

// One row of 32 values from hand-built words, scale 1 and bias 0.
std::vector<double> unpack_row(std::vector<uint32_t> words, int bits) {
  words.resize(static_cast<std::size_t>(32 * bits / 32), 0u);
  const Array wq(words, {1, int(words.size())});
  const Array ones_scale = ones({1, 1});
  const Array zero_bias = zeros({1, 1});
  return values_of(dequantize(wq, ones_scale, zero_bias, 32, bits));
}

TEST(Quantize, PacksEightBitValuesLowByteFirst) {
  const std::vector<double> row = unpack_row({0x04030201u}, 8);
  EXPECT_EQ(std::vector<double>(row.begin(), row.begin() + 5), (std::vector<double>{1, 2, 3, 4, 0}));
}

TEST(Quantize, PacksFourBitValuesLowNibbleFirst) {
  const std::vector<double> row = unpack_row({0x76543210u}, 4);
  EXPECT_EQ(std::vector<double>(row.begin(), row.begin() + 9), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
}

TEST(Quantize, ThreeBitValueTenStraddlesTheFirstTwoWords) {
  // Value 10 occupies bits 30..32: its low two bits end word 0, its high bit starts word 1.
  const std::vector<double> row = unpack_row({0x40000000u, 0x00000001u}, 3);  // 0b101 = 5
  for (int i = 0; i < 32; ++i) EXPECT_EQ(row[i], i == 10 ? 5.0 : 0.0) << "value " << i;
}

TEST(Quantize, EveryPackedValueReachesTheFusedProduct) {
  // The product of a one-hot input with each packed row must see the same value as
  // dequantize: values that cross a word boundary (3, 5, 6 bits), and the reordered
  // unpacking of the 4- and 8-bit fast paths (two groups of 32 per 64-value unit).
  for (int bits : {3, 4, 5, 6, 8}) {
    const Array w = random_array({4, 64}, float32, 7);
    auto [wq, scales, biases] = quantize(w, 32, bits);
    const std::vector<double> dense = values_of(dequantize(wq, scales, biases, 32, bits));
    for (int column : {0, 1, 7, 8, 10, 21, 31, 32, 42, 57, 63}) {
      std::vector<float> hot(64, 0.0f);
      hot[column] = 1.0f;
      const std::vector<double> got =
          values_of(quantized_matmul(Array(hot, {1, 64}), wq, scales, biases, true, 32, bits));
      for (int r = 0; r < 4; ++r)
        EXPECT_NEAR(got[r], dense[r * 64 + column], 1e-6) << bits << " bits, column " << column;
    }
  }
}

TEST(Quantize, WritesEachValueAtItsBitPosition) {
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    const Array w = random_array({3, 128}, float32, 100 + bits);
    auto [wq, scales, biases] = quantize(w, 64, bits);
    ASSERT_EQ(wq.shape(), (Shape{3, 128 * bits / 32}));
    const std::vector<uint32_t> words = wq.to_vector<uint32_t>();
    const std::vector<double> s = values_of(scales), b = values_of(biases), wv = values_of(w);
    const int64_t row_words = 128 * bits / 32;
    for (int r = 0; r < 3; ++r) {
      const std::vector<uint32_t> row(words.begin() + r * row_words, words.begin() + (r + 1) * row_words);
      for (int i = 0; i < 128; ++i) {
        const int g = r * 2 + i / 64;
        const float q = std::rint((float(wv[r * 128 + i]) - float(b[g])) / float(s[g]));
        const float expected_q = std::clamp(q, 0.0f, float((1 << bits) - 1));
        EXPECT_EQ(float(bit_by_bit(row, i, bits)), expected_q) << bits << " bits, row " << r << ", value " << i;
      }
    }
  }
}

TEST(Quantize, FollowsTheAffineRuleOnAHandCheckedGroup) {
  // 0..31 at 5 bits: the maximum is the edge, so the scale is -1 and the bias 31.
  std::vector<float> ramp(32);
  for (int i = 0; i < 32; ++i) ramp[i] = float(i);
  auto [wq, scales, biases] = quantize(Array(ramp, {1, 32}), 32, 5);
  EXPECT_EQ(scales.item<float>(), -1.0f);
  EXPECT_EQ(biases.item<float>(), 31.0f);
  const std::vector<uint32_t> words = wq.to_vector<uint32_t>();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(bit_by_bit(words, i, 5), uint32_t(31 - i));
  EXPECT_EQ(values_of(dequantize(wq, scales, biases, 32, 5)), std::vector<double>(ramp.begin(), ramp.end()));

  // A group whose minimum dominates keeps a positive scale and the minimum as bias.
  std::vector<float> skewed(32, 0.5f);
  skewed[0] = -3.0f;
  auto [wq2, scales2, biases2] = quantize(Array(skewed, {1, 32}), 32, 4);
  EXPECT_GT(scales2.item<float>(), 0.0f);
  EXPECT_EQ(biases2.item<float>(), -3.0f);

  // An all-zero group quantises to zeros with bias 0 and dequantises to exact zeros.
  auto [wq3, scales3, biases3] = quantize(zeros({1, 64}), 64, 8);
  EXPECT_EQ(biases3.item<float>(), 0.0f);
  EXPECT_EQ(values_of(dequantize(wq3, scales3, biases3, 64, 8)), std::vector<double>(64, 0.0));
}

// The rule written out once more, step by step in float32, for one group.
std::pair<float, float> affine_rule(const float* w, int group, int bits) {
  float wmax = w[0], wmin = w[0];
  for (int i = 1; i < group; ++i) {
    wmax = std::max(wmax, w[i]);
    wmin = std::min(wmin, w[i]);
  }
  const float n = float((1 << bits) - 1);
  float s = std::max((wmax - wmin) / n, 1e-7f);
  if (!(std::fabs(wmin) > std::fabs(wmax))) s = -s;
  const float edge = std::fabs(wmin) > std::fabs(wmax) ? wmin : wmax;
  const float q0 = std::rint(edge / s);
  if (q0 != 0.0f) return {edge / q0, edge};
  return {s, 0.0f};
}

TEST(Quantize, ScalesAndBiasesFollowTheAffineRuleBitForBit) {
  // Rows of two groups of 32: random, constant (no range), tiny around zero (the edge
  // rounds to level 0), dominated by the minimum, and one lone extreme value.
  std::vector<float> w = random_array({1, 64}, float32, 300).to_vector<float>();
  std::vector<float> constant(64, 0.75f), negative(64, -2.5f), tiny(64), skewed(64), spike(64, 0.01f);
  for (int i = 0; i < 64; ++i) {
    tiny[i] = (i % 3 - 1) * 1e-9f;
    skewed[i] = i % 2 ? -4.0f + i * 0.01f : 1.0f - i * 0.001f;
  }
  spike[40] = 9.0f;
  for (const auto* rows : {&constant, &negative, &tiny, &skewed, &spike}) w.insert(w.end(), rows->begin(), rows->end());
  const int rows = int(w.size()) / 64;
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    auto [wq, scales, biases] = quantize(Array(w, {rows, 64}), 32, bits);
    const std::vector<float> s = scales.to_vector<float>(), b = biases.to_vector<float>();
    for (int g = 0; g < rows * 2; ++g) {
      const auto [want_scale, want_bias] = affine_rule(w.data() + g * 32, 32, bits);
      EXPECT_EQ(s[g], want_scale) << bits << " bits, group " << g;
      EXPECT_EQ(b[g], want_bias) << bits << " bits, group " << g;
    }
  }
}

// Moving the grid so that zero lies on it can leave the group's far end up to
// (range - levels * step) outside the grid; everything inside is within half a step.
TEST(Quantize, RoundTripStaysWithinHalfAStepOfTheShiftedGrid) {
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {32, 64, 128}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, group " << group);
      const Array w = random_array({5, 256}, float32, 200 + bits * group);
      auto [wq, scales, biases] = quantize(w, group, bits);
      EXPECT_EQ(scales.shape(), (Shape{5, 256 / group}));
      EXPECT_EQ(scales.dtype(), float32);
      std::vector<double> back;
      for_each_kernel_set([&] {
        const std::vector<double> values = values_of(dequantize(wq, scales, biases, group, bits));
        if (!back.empty()) {
          EXPECT_EQ(values, back) << "fast and portable dequantisation differ";
        }
        back = values;
      });
      const std::vector<double> wv = values_of(w), s = values_of(scales);
      const double levels = double((1 << bits) - 1);
      for (int g = 0; g < 5 * 256 / group; ++g) {
        const auto first = wv.begin() + g * group;
        const double range = *std::max_element(first, first + group) - *std::min_element(first, first + group);
        const double step = std::fabs(s[g]);
        const double bound = 0.5 * step + std::max(0.0, range - levels * step) + 1e-5 * range;
        EXPECT_LE(step, 2.0 * range / levels) << "group " << g;
        for (int i = g * group; i < (g + 1) * group; ++i) EXPECT_LE(std::fabs(back[i] - wv[i]), bound) << "value " << i;
      }
    }
}

TEST(Quantize, KeepsScalesAndBiasesInTheWeightType) {
  for (Dtype dtype : {bfloat16, float16}) {
    const Array w = random_array({4, 64}, dtype, 300);
    auto [wq, scales, biases] = quantize(w, 64, 8);
    EXPECT_EQ(scales.dtype(), dtype);
    EXPECT_EQ(biases.dtype(), dtype);
    const Array back = dequantize(wq, scales, biases, 64, 8);
    EXPECT_EQ(back.dtype(), dtype);
    EXPECT_LT(relative_error(values_of(back), values_of(w)), 2e-2);
  }
}

struct QuantizedCase {
  int M, K, N;
  int group, bits;
  Dtype scale_type;
  bool with_biases;
};

// M up to 8 runs the matrix-vector kernels (fast paths at 4 and 8 bits; 4 bits with K
// not a multiple of 64 falls back to the portable kernel), larger M the same kernels
// over an input prepared once for every thread; N covers the four-row blocks and
// their tails.
const QuantizedCase kQuantizedCases[] = {
    {1, 128, 5, 64, 8, float32, true},    {1, 384, 67, 32, 8, bfloat16, true}, {1, 256, 9, 128, 8, float16, true},
    {3, 128, 13, 64, 4, bfloat16, true},  {1, 384, 64, 32, 4, float32, true},  {8, 256, 7, 128, 4, float16, false},
    {1, 128, 5, 64, 2, float32, true},    {2, 96, 11, 32, 3, bfloat16, true},  {1, 256, 6, 64, 5, float32, true},
    {5, 192, 9, 64, 6, float16, true},    {1, 128, 4, 64, 8, bfloat16, false}, {9, 128, 70, 64, 8, bfloat16, true},
    {40, 256, 130, 32, 4, float32, true}, {17, 192, 3, 64, 3, float32, false}, {1, 96, 6, 32, 4, bfloat16, true},
    {12, 96, 6, 32, 4, float16, true},
};

TEST(QuantizedMatmul, MatchesTheDequantisedProduct) {
  for (const QuantizedCase& c : kQuantizedCases) {
    SCOPED_TRACE(::testing::Message() << "M " << c.M << " K " << c.K << " N " << c.N << " group " << c.group << " bits "
                                      << c.bits << " " << dtype_name(c.scale_type)
                                      << (c.with_biases ? "" : " without biases"));
    const Array w = random_array({c.N, c.K}, c.scale_type, 400);
    auto [wq, scales, biases] = quantize(w, c.group, c.bits);
    const std::optional<Array> b = c.with_biases ? std::optional<Array>(biases) : std::nullopt;
    const std::vector<double> dense = reference_dequantize(wq, scales, b, c.group, c.bits);
    const Array x = random_array({1, c.M, c.K}, float32, 401);
    const std::vector<double> want = reference_matmul(values_of(x), transposed(dense, c.N, c.K), c.M, c.K, c.N);
    for_each_kernel_set([&] {
      const Array out = quantized_matmul(x, wq, scales, b, true, c.group, c.bits);
      EXPECT_EQ(out.shape(), (Shape{1, c.M, c.N}));
      EXPECT_EQ(out.dtype(), promote_types(float32, c.scale_type));
      EXPECT_LT(relative_error(values_of(out), want), 2e-5);
    });
  }
}

// Half-precision inputs run the fixed-point kernels (x rounded to 16 bits per group).
// Float32 scales keep the output in float32, so the comparison sees that rounding.
struct HalfInputCase {
  int M, K, N, group, bits;
  Dtype x_type;
  bool with_biases;
};

const HalfInputCase kHalfInputCases[] = {
    {1, 128, 5, 64, 8, bfloat16, true},  {3, 384, 67, 32, 8, float16, true},  {8, 256, 9, 128, 8, bfloat16, false},
    {1, 384, 13, 32, 4, bfloat16, true}, {2, 512, 64, 64, 4, float16, true},  {8, 256, 7, 128, 4, bfloat16, true},
    {5, 192, 11, 64, 4, float16, false}, {1, 1024, 3, 32, 8, bfloat16, true},
};

TEST(QuantizedMatmul, HalfInputsMatchTheDequantisedProduct) {
  for (const HalfInputCase& c : kHalfInputCases) {
    SCOPED_TRACE(::testing::Message() << "M " << c.M << " K " << c.K << " N " << c.N << " group " << c.group << " bits "
                                      << c.bits << " " << dtype_name(c.x_type));
    const Array w = random_array({c.N, c.K}, float32, 410);
    auto [wq, scales, biases] = quantize(w, c.group, c.bits);
    const std::optional<Array> b = c.with_biases ? std::optional<Array>(biases) : std::nullopt;
    const std::vector<double> dense = reference_dequantize(wq, scales, b, c.group, c.bits);
    // Magnitudes across several octaves inside each group, as activations have.
    std::vector<float> values = random_array({c.M, c.K}, float32, 411).to_vector<float>();
    const std::vector<float> octaves = random_array({c.M, c.K}, float32, 412, 3.0f).to_vector<float>();
    for (std::size_t i = 0; i < values.size(); ++i) values[i] *= std::exp2(octaves[i]);
    const Array x(values, {c.M, c.K}, c.x_type);
    const std::vector<double> want = reference_matmul(values_of(x), transposed(dense, c.N, c.K), c.M, c.K, c.N);
    for_each_kernel_set([&] {
      const Array out = quantized_matmul(x, wq, scales, b, true, c.group, c.bits);
      EXPECT_EQ(out.dtype(), float32);
      EXPECT_LT(relative_error(values_of(out), want), 1e-4);
    });
  }
}

std::vector<float> values_of_float(const Array& a) { return a.to_vector<float>(); }

// Every 4-bit weight 15 against inputs at the ends of the fixed point (+32767 and
// -32767 in every group) puts each partial sum of the fixed-point kernel at its bound,
// over the longest run it accumulates (groups of 128): an overflow or a saturation
// there would show as a gross error.
TEST(QuantizedMatmul, HalfInputsAtTheFixedPointBoundsAt4Bits) {
  for (const int group : {32, 64, 128}) {
    for (const Dtype x_type : {bfloat16, float16}) {
      SCOPED_TRACE(::testing::Message() << "group " << group << " " << dtype_name(x_type));
      const int M = 3, K = 512, N = 5;
      const Array wq(std::vector<std::uint32_t>(std::size_t(N) * K / 8, 0xffffffffu), {N, K / 8});
      const Array scales(std::vector<float>(std::size_t(N) * K / group, 0.5f), {N, K / group});
      const Array biases(std::vector<float>(std::size_t(N) * K / group, -2.0f), {N, K / group});
      std::vector<float> values(std::size_t(M) * K);
      for (int k = 0; k < K; ++k) {
        values[k] = 1.0f;
        values[K + k] = -1.0f;
        values[2 * K + k] = (k / group) % 2 ? 3.0f : -3.0f;
      }
      const Array x(values, {M, K}, x_type);
      for_each_kernel_set([&] {
        const std::vector<double> out = values_of(quantized_matmul(x, wq, scales, biases, true, group, 4));
        ASSERT_EQ(out.size(), std::size_t(M) * N);
        // Each weight is 0.5 * 15 - 2 = 5.5.
        for (int n = 0; n < N; ++n) {
          EXPECT_NEAR(out[n], 5.5 * K, 1e-5 * K);
          EXPECT_NEAR(out[N + n], -5.5 * K, 1e-5 * K);
          EXPECT_NEAR(out[2 * N + n], 0.0, 1e-5 * K);
        }
      });
    }
  }
}

// The residual added as outputs are written equals the product stored, then added:
// small M (fused) and large M (two steps), both widths, addends of another type.
TEST(QuantizedMatmulAdd, EqualsTheProductThenTheSumBitForBit) {
  struct Case {
    int M, K, N, bits;
    Dtype x_type, addend_type;
  };
  const Case cases[] = {{1, 256, 40, 8, bfloat16, bfloat16},
                        {3, 128, 17, 4, float16, float16},
                        {1, 256, 33, 8, float32, bfloat16},
                        {2, 128, 24, 8, bfloat16, float32},
                        {12, 128, 20, 8, bfloat16, bfloat16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "M " << c.M << " bits " << c.bits << " x " << dtype_name(c.x_type)
                                      << " addend " << dtype_name(c.addend_type));
    auto [wq, scales, biases] = quantize(random_array({c.N, c.K}, bfloat16, 430), 64, c.bits);
    const Array x = random_array({1, c.M, c.K}, c.x_type, 431);
    const Array residual = random_array({1, c.M, c.N}, c.addend_type, 432, 4.0f);
    for_each_kernel_set([&] {
      const Array want = residual + quantized_matmul(x, wq, scales, biases, true, 64, c.bits);
      const Array got = quantized_matmul_add(residual, x, wq, scales, biases, true, 64, c.bits);
      EXPECT_EQ(got.dtype(), want.dtype());
      EXPECT_EQ(got.shape(), want.shape());
      EXPECT_EQ(values_of(got), values_of(want));
    });
  }
  auto [wq, scales, biases] = quantize(random_array({8, 64}, float32, 433), 64, 8);
  EXPECT_THROW(quantized_matmul_add(zeros({1, 7}), zeros({1, 64}), wq, scales, biases, true, 64, 8), ArrayError);
}

// The activation formed by the threads that compute gate and up equals
// silu_multiply of the product's halves as stored: small M (fused), large M (two
// steps), both widths.
TEST(QuantizedMatmulSilu, EqualsTheProductThenTheActivationBitForBit) {
  struct Case {
    int M, K, N, bits;
    Dtype x_type;
  };
  const Case cases[] = {
      {1, 256, 96, 8, bfloat16}, {2, 128, 34, 4, float16}, {1, 128, 64, 8, float32}, {12, 128, 40, 8, bfloat16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "M " << c.M << " N " << c.N << " bits " << c.bits << " x "
                                      << dtype_name(c.x_type));
    auto [wq, scales, biases] = quantize(random_array({c.N, c.K}, bfloat16, 440), 64, c.bits);
    const Array x = random_array({1, c.M, c.K}, c.x_type, 441, 3.0f);
    for_each_kernel_set([&] {
      const Array joined = quantized_matmul(x, wq, scales, biases, true, 64, c.bits);
      const int F = c.N / 2;
      const Array want = silu_multiply(slice(joined, {0, 0, 0}, {1, c.M, F}), slice(joined, {0, 0, F}, {1, c.M, c.N}));
      const Array got = quantized_matmul_silu(x, wq, scales, biases, true, 64, c.bits);
      EXPECT_EQ(got.dtype(), want.dtype());
      EXPECT_EQ(got.shape(), want.shape());
      EXPECT_EQ(values_of(got), values_of(want));
    });
  }
  auto [wq, scales, biases] = quantize(random_array({7, 64}, float32, 442), 64, 8);
  EXPECT_THROW(quantized_matmul_silu(zeros({1, 64}), wq, scales, biases, true, 64, 8), ArrayError);
}

// Row m of a product over many rows (a prompt) is, bit for bit, what row m gives
// alone (a decoding step), in the plain, residual-adding and gated forms, on any
// thread count. N spans several chunks of outputs, so the threads share the work.
TEST(QuantizedMatmul, EachRowOfManyComesOutAsItDoesAlone) {
  struct Case {
    int M, K, N, group, bits;
    Dtype x_type;
    bool with_biases;
  };
  const Case cases[] = {
      {9, 256, 200, 64, 8, bfloat16, true},  {51, 1024, 96, 64, 8, bfloat16, true},
      {17, 384, 130, 32, 8, float16, false}, {24, 512, 72, 128, 4, bfloat16, true},
      {13, 384, 66, 32, 4, float16, true},   {40, 256, 130, 32, 4, float32, true},
      {10, 192, 34, 64, 8, float32, false},  {12, 96, 40, 32, 4, bfloat16, true},
      {20, 96, 24, 32, 3, bfloat16, true},   {16, 256, 40, 128, 8, bfloat16, true},
  };
  const int saved = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "M " << c.M << " K " << c.K << " N " << c.N << " group " << c.group << " bits "
                                      << c.bits << " x " << dtype_name(c.x_type)
                                      << (c.with_biases ? "" : " without biases"));
    auto [wq, scales, biases] = quantize(random_array({c.N, c.K}, bfloat16, 450), c.group, c.bits);
    const std::optional<Array> b = c.with_biases ? std::optional<Array>(biases) : std::nullopt;
    const Array x = random_array({1, c.M, c.K}, c.x_type, 451, 3.0f);
    const Array residual = random_array({1, c.M, c.N}, bfloat16, 452, 4.0f);
    const auto row = [](const Array& a, int m) { return values_of(slice(a, {0, m, 0}, {1, m + 1, a.shape(2)})); };
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      set_thread_count(threads);
      for_each_kernel_set([&] {
        const Array all = quantized_matmul(x, wq, scales, b, true, c.group, c.bits);
        const Array added = quantized_matmul_add(residual, x, wq, scales, b, true, c.group, c.bits);
        const Array gated = quantized_matmul_silu(x, wq, scales, b, true, c.group, c.bits);
        for (int m = 0; m < c.M; ++m) {
          SCOPED_TRACE(::testing::Message() << "row " << m);
          const Array alone = slice(x, {0, m, 0}, {1, m + 1, c.K});
          const Array alone_residual = slice(residual, {0, m, 0}, {1, m + 1, c.N});
          ASSERT_EQ(row(all, m), values_of(quantized_matmul(alone, wq, scales, b, true, c.group, c.bits)));
          ASSERT_EQ(row(added, m),
                    values_of(quantized_matmul_add(alone_residual, alone, wq, scales, b, true, c.group, c.bits)));
          ASSERT_EQ(row(gated, m), values_of(quantized_matmul_silu(alone, wq, scales, b, true, c.group, c.bits)));
        }
      });
    }
  }
  set_thread_count(saved);
}

// The products that norm their input as they prepare it give, bit for bit, the
// norm stored as an array and then the product, on any thread count: a prompt's
// many rows in the fixed-point form (split over the threads by rows and by
// outputs), and every form that norms first instead (few rows, a float input, a
// weight that widens the norm's type, a row that is not finite).
TEST(QuantizedMatmulNormed, EqualsTheNormThenTheProductBitForBit) {
  struct Case {
    int M, K, N, group, bits;
    Dtype x_type;
    std::optional<Dtype> weight_type;
    bool finite;
  };
  const Case cases[] = {
      {51, 1024, 300, 64, 8, bfloat16, bfloat16, true},   // a prompt
      {51, 1024, 300, 64, 4, bfloat16, bfloat16, true},
      {9, 256, 200, 64, 8, bfloat16, bfloat16, true},     // the fewest rows of the many-row form
      {24, 512, 132, 32, 4, bfloat16, std::nullopt, true},
      {17, 384, 130, 128, 8, float16, float16, true},
      {1, 256, 40, 64, 8, bfloat16, bfloat16, true},      // one row
      {20, 256, 66, 64, 8, bfloat16, float32, true},      // normed to float32
      {12, 128, 40, 64, 8, float32, float32, true},       // a float input
      {12, 256, 40, 64, 8, bfloat16, bfloat16, false},    // an infinity in one row
  };
  const auto bytes = [](const Array& a) {
    const Array packed = contiguous(a);
    const auto* data = static_cast<const std::uint8_t*>(packed.raw_data());
    return std::vector<std::uint8_t>(data, data + packed.nbytes());
  };
  const int saved = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "M " << c.M << " K " << c.K << " N " << c.N << " bits " << c.bits << " x "
                                      << dtype_name(c.x_type) << " weight "
                                      << (c.weight_type ? dtype_name(*c.weight_type) : "none")
                                      << (c.finite ? "" : ", not finite"));
    auto [wq, scales, biases] = quantize(random_array({c.N, c.K}, bfloat16, 460), c.group, c.bits);
    std::vector<float> values = random_array({1, c.M, c.K}, float32, 461, 3.0f).to_vector<float>();
    if (!c.finite) values[std::size_t(3 * c.K + 5)] = std::numeric_limits<float>::infinity();
    const Array x(values, {1, c.M, c.K}, c.x_type);
    const std::optional<Array> weight =
        c.weight_type ? std::optional<Array>(astype(random_array({c.K}, float32, 462, 0.5f) + Array(1.0f),
                                                    *c.weight_type))
                      : std::nullopt;
    const float eps = 1e-6f;
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      set_thread_count(threads);
      for_each_kernel_set([&] {
        const Array normed = rms_norm(x, weight, eps);
        const Array want = quantized_matmul(normed, wq, scales, biases, true, c.group, c.bits);
        const Array want_gated = quantized_matmul_silu(normed, wq, scales, biases, true, c.group, c.bits);
        for (int run = 0; run < 2; ++run) {
          const Array got = quantized_matmul_normed(x, weight, eps, wq, scales, biases, true, c.group, c.bits);
          const Array got_gated =
              quantized_matmul_silu_normed(x, weight, eps, wq, scales, biases, true, c.group, c.bits);
          ASSERT_EQ(got.dtype(), want.dtype());
          ASSERT_EQ(got.shape(), want.shape());
          EXPECT_EQ(bytes(got), bytes(want)) << "run " << run;
          ASSERT_EQ(got_gated.shape(), want_gated.shape());
          EXPECT_EQ(bytes(got_gated), bytes(want_gated)) << "run " << run;
        }
      });
    }
  }
  set_thread_count(saved);
  auto [wq, scales, biases] = quantize(random_array({8, 64}, float32, 463), 64, 8);
  EXPECT_NO_THROW(quantized_matmul_normed(zeros({12, 64}, bfloat16), ones({64}, bfloat16), 1e-6f, wq, scales, biases,
                                          true, 64, 8));
  EXPECT_THROW(quantized_matmul_normed(zeros({12, 64}, bfloat16), ones({32}, bfloat16), 1e-6f, wq, scales, biases,
                                       true, 64, 8),
               ArrayError);
}

TEST(QuantizedMatmul, HalfInputThatIsNotFiniteGivesTheFloatResult) {
  // No fixed point holds infinity: such an input takes the float kernels, whose
  // infinities and NaNs are those of the float32 product.
  const Array w = random_array({6, 128}, float32, 420);
  for (int bits : {8, 4}) {
    auto [wq, scales, biases] = quantize(w, 64, bits);
    std::vector<float> values = random_array({2, 128}, float32, 421).to_vector<float>();
    values[5] = std::numeric_limits<float>::infinity();
    values[128 + 70] = std::nanf("");
    const Array x_half(values, {2, 128}, bfloat16);
    const std::vector<double> half = values_of(quantized_matmul(x_half, wq, scales, biases, true, 64, bits));
    const std::vector<double> full =
        values_of(quantized_matmul(Array(values_of_float(x_half), {2, 128}), wq, scales, biases, true, 64, bits));
    ASSERT_EQ(half.size(), full.size());
    for (std::size_t i = 0; i < half.size(); ++i) {
      EXPECT_EQ(std::isnan(half[i]), std::isnan(full[i])) << bits << " bits, output " << i;
      if (!std::isnan(full[i])) {
        EXPECT_EQ(half[i], full[i]) << bits << " bits, output " << i;
      }
    }
    EXPECT_TRUE(std::isinf(full[0]) || std::isnan(full[0]));
    EXPECT_TRUE(std::isnan(full[6]));
  }
}

TEST(QuantizedMatmul, ReturnsTheInputTypeForHalfInputs) {
  const Array w = random_array({8, 64}, bfloat16, 500);
  auto [wq, scales, biases] = quantize(w, 64, 8);
  const Array x = random_array({2, 64}, bfloat16, 501);
  const Array out = quantized_matmul(x, wq, scales, biases, true, 64, 8);
  EXPECT_EQ(out.dtype(), bfloat16);
  const std::vector<double> dense = reference_dequantize(wq, scales, biases, 64, 8);
  const std::vector<double> want = reference_matmul(values_of(x), transposed(dense, 8, 64), 2, 64, 8);
  EXPECT_LT(relative_error(values_of(out), want), 1.2e-2);
}

TEST(QuantizedMatmul, RejectsParametersThatDoNotFit) {
  const Array w = random_array({8, 128}, float32, 600);
  auto [wq, scales, biases] = quantize(w, 64, 4);
  const Array x = zeros({1, 128});
  EXPECT_THROW(quantized_matmul(x, wq, scales, biases, true, 32, 4), ArrayError);  // wrong group size
  EXPECT_THROW(quantized_matmul(x, wq, scales, biases, true, 64, 8), ArrayError);  // wrong width
  EXPECT_THROW(quantized_matmul(zeros({1, 64}), wq, scales, biases, true, 64, 4), ArrayError);
  EXPECT_THROW(quantized_matmul(x, wq, scales, biases, false, 64, 4), ArrayError);
  const Array signed_words(std::vector<int32_t>(wq.size(), 0), wq.shape());
  EXPECT_THROW(quantized_matmul(x, signed_words, scales, biases, true, 64, 4), ArrayError);
  const Array half_biases(biases.to_vector<float>(), biases.shape(), bfloat16);
  EXPECT_THROW(quantized_matmul(x, wq, scales, half_biases, true, 64, 4), ArrayError);
  EXPECT_THROW(quantize(w, 48, 4), ArrayError);
  EXPECT_THROW(quantize(w, 64, 7), ArrayError);
  EXPECT_THROW(quantize(zeros({2, 100}), 64, 4), ArrayError);
}

}  // namespace
}  // namespace quillen::array
