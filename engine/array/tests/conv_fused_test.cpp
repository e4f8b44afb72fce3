// Tap convolutions with history, residual branch and snake activation folded in,
// and the snake kernels, against double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/array/all.h"
#include "engine/array/kernels/snake.h"
#include "engine/array/nn.h"
#include "engine/array/nn_conv.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using testing::for_each_kernel_set;
using testing::random_array;
using testing::random_values;
using testing::relative_error;
using testing::tolerance_for;
using testing::values_of;

double snake_of(double y, double a, double ib) {
  const double s = std::sin(a * y);
  return y + ib * s * s;
}

bool same_bits(const Array& a, const Array& b) {
  if (a.dtype() != b.dtype() || a.shape() != b.shape()) return false;
  const Array x = contiguous(a), y = contiguous(b);
  return std::memcmp(x.raw_data(), y.raw_data(), x.nbytes()) == 0;
}

struct FusedCase {
  std::string name;
  int N, H, L, C_in, C_out, K, dilation;
  Dtype type;
  bool bias, residual, residual_bias, snake, keep_y;
};

std::ostream& operator<<(std::ostream& out, const FusedCase& c) { return out << c.name; }

class ConvTapsFused : public ::testing::TestWithParam<FusedCase> {};

TEST_P(ConvTapsFused, MatchesTheReferenceOverHistoryThenInput) {
  const FusedCase& c = GetParam();
  const Array history = random_array({c.N, c.H, c.C_in}, c.type, 90);
  const Array x = random_array({c.N, c.L, c.C_in}, c.type, 91);
  const Array w = random_array({c.K, c.C_in, c.C_out}, c.type, 92, 0.3f);
  const Array b = random_array({c.C_out}, c.type, 93);
  const int T = c.H + c.L - (c.K - 1) * c.dilation;
  const Array residual = random_array({c.N, T, c.C_out}, c.type, 94, 2.0f);
  const Array residual_bias = random_array({c.C_out}, c.type, 95);
  const Array a = random_array({c.C_out}, c.type, 96, 1.5f);
  const Array ib = random_array({c.C_out}, c.type, 97);

  ConvTapsExtras extras;
  if (c.residual) extras.residual = residual;
  if (c.residual_bias) extras.residual_bias = residual_bias;
  if (c.snake) {
    extras.snake_a = a;
    extras.snake_ib = ib;
  }
  extras.keep_y = c.keep_y;

  const std::vector<double> hv = values_of(history), xv = values_of(x), wv = values_of(w), bv = values_of(b);
  const std::vector<double> rv = values_of(residual), rbv = values_of(residual_bias);
  const std::vector<double> av = values_of(a), ibv = values_of(ib);
  auto input = [&](int n, int i, int channel) {
    return i < c.H ? hv[(std::size_t(n) * c.H + i) * c.C_in + channel]
                   : xv[(std::size_t(n) * c.L + i - c.H) * c.C_in + channel];
  };
  std::vector<double> want_y, want_activated;
  for (int n = 0; n < c.N; ++n)
    for (int t = 0; t < T; ++t)
      for (int o = 0; o < c.C_out; ++o) {
        double sum = c.bias ? bv[o] : 0.0;
        for (int k = 0; k < c.K; ++k)
          for (int i = 0; i < c.C_in; ++i)
            sum += input(n, t + k * c.dilation, i) * wv[(std::size_t(k) * c.C_in + i) * c.C_out + o];
        if (c.residual) sum += rv[(std::size_t(n) * T + t) * c.C_out + o] + (c.residual_bias ? rbv[o] : 0.0);
        want_y.push_back(sum);
        want_activated.push_back(snake_of(sum, av[o], ibv[o]));
      }

  for_each_kernel_set([&] {
    const ConvTapsResult r =
        conv1d_taps_fused(history, x, w, c.bias ? std::optional<Array>(b) : std::nullopt, c.dilation, extras);
    const Shape shape{c.N, T, c.C_out};
    EXPECT_EQ(r.y.valid(), c.keep_y);
    EXPECT_EQ(r.activated.valid(), c.snake);
    if (c.keep_y) {
      ASSERT_EQ(r.y.shape(), shape);
      EXPECT_EQ(r.y.dtype(), c.type);
      EXPECT_LT(relative_error(values_of(r.y), want_y), tolerance_for(c.type)) << "y";
    }
    if (c.snake) {
      ASSERT_EQ(r.activated.shape(), shape);
      // The activation reads the rounded y, so its error is y's, scaled by the snake's slope (at most 1 + |a·ib|).
      EXPECT_LT(relative_error(values_of(r.activated), want_activated), 3 * tolerance_for(c.type)) << "activated";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvTapsFused,
    ::testing::Values(
        // history exactly the kernel span, as a streaming cache
        FusedCase{"cache_of_the_span", 1, 18, 40, 8, 12, 7, 3, bfloat16, true, false, false, true, false},
        // history shorter than the span, and none at all
        FusedCase{"short_history", 1, 2, 9, 5, 3, 3, 2, float32, true, false, false, false, true},
        FusedCase{"no_history", 2, 0, 12, 6, 9, 2, 1, float16, false, false, false, true, true},
        // several row tiles (shared weight conversion), several and partial column tiles, odd widths;
        // few tiles take 96 rows, many take 128
        FusedCase{"row_and_column_tiles", 1, 6, 300, 16, 300, 7, 1, bfloat16, true, false, false, true, true},
        FusedCase{"many_tiles", 1, 1, 1300, 8, 300, 2, 1, bfloat16, true, true, true, true, true},
        // the residual unit's 1x1 product: (residual + bias) + x · w, then the next activation
        FusedCase{"residual_then_snake", 1, 0, 260, 24, 20, 1, 1, bfloat16, false, true, true, true, true},
        FusedCase{"residual_only", 1, 0, 7, 4, 5, 1, 1, float32, false, true, false, false, true},
        FusedCase{"residual_activated_only", 2, 1, 5, 3, 11, 2, 1, bfloat16, true, true, true, true, false}),
    [](const ::testing::TestParamInfo<FusedCase>& info) { return info.param.name; });

// The activation must be the snake of y as stored (after its rounding), and the
// residual branch rounded as a separate addition would leave it: bit for bit what
// the unfused operations give, so fusing changes no result.
TEST(ConvTapsFusedRounding, EqualsTheUnfusedOperationsBitForBit) {
  const int C = 21;  // not a multiple of the vector width
  const Array history = random_array({1, 6, 10}, bfloat16, 100);
  const Array x = random_array({1, 140, 10}, bfloat16, 101);
  const Array w = random_array({4, 10, C}, bfloat16, 102, 0.5f);
  const Array b = random_array({C}, bfloat16, 103);
  const Array a = random_array({C}, bfloat16, 104, 2.0f);
  const Array ib = random_array({C}, bfloat16, 105);
  const Array residual = random_array({1, 140, C}, bfloat16, 106, 3.0f);
  const Array residual_bias = random_array({C}, bfloat16, 107);
  for_each_kernel_set([&] {
    ConvTapsExtras extras;
    extras.snake_a = a;
    extras.snake_ib = ib;
    const ConvTapsResult plain = conv1d_taps_fused(history, x, w, b, 2, extras);
    EXPECT_TRUE(same_bits(plain.y, conv1d_taps(concatenate({history, x}, 1), w, b, 2)));
    EXPECT_TRUE(same_bits(plain.activated, snake(plain.y, a, ib)));

    // y = (residual + bias) + x · w[0], against a float32 product rounded once the same way.
    const Array tap = reshape(slice(w, {0, 0, 0}, {1, 10, C}), {1, 10, C});
    extras.residual = residual;
    extras.residual_bias = residual_bias;
    const ConvTapsResult fused = conv1d_taps_fused(Array(), x, tap, std::nullopt, 1, extras);
    const Array sums = conv1d_taps(astype(x, float32), astype(tap, float32), std::nullopt, 1);
    const Array branch = astype(residual + residual_bias, float32);
    EXPECT_TRUE(same_bits(fused.y, astype(sums + branch, bfloat16)));
    EXPECT_TRUE(same_bits(fused.activated, snake(fused.y, a, ib)));
  });
}

TEST(ConvTapsFusedRounding, ResultsDoNotDependOnTheThreadCount) {
  const Array history = random_array({1, 54, 96}, bfloat16, 110);
  const Array x = random_array({1, 400, 96}, bfloat16, 111);
  const Array w = random_array({7, 96, 96}, bfloat16, 112, 0.2f);
  const Array b = random_array({96}, bfloat16, 113);
  ConvTapsExtras extras;
  extras.snake_a = b;
  extras.snake_ib = b;
  extras.residual = random_array({1, 400, 96}, bfloat16, 114);
  auto run = [&](int threads) {
    const int saved = thread_count();
    set_thread_count(threads);
    ConvTapsResult r = conv1d_taps_fused(history, x, w, b, 9, extras);
    set_thread_count(saved);
    return r;
  };
  const ConvTapsResult one = run(1), eight = run(8);
  EXPECT_TRUE(same_bits(one.y, eight.y));
  EXPECT_TRUE(same_bits(one.activated, eight.activated));
}

// Without bias the first tap overwrites the tile; with no input channels there is
// no tap, and sums left in the thread's scratch by an earlier product must not leak.
TEST(ConvTapsFusedRounding, NoInputChannelsGiveZeroSumsAfterAnEarlierNaN) {
  const int saved = thread_count();
  set_thread_count(1);  // both products on this thread's scratch
  std::vector<float> poisoned(8 * 4, std::numeric_limits<float>::quiet_NaN());
  const ConvTapsResult nan =
      conv1d_taps_fused(Array(), Array(poisoned, {1, 8, 4}), zeros({1, 4, 6}), std::nullopt, 1, {});
  ASSERT_TRUE(std::isnan(values_of(nan.y)[0]));
  ConvTapsExtras extras;
  extras.residual = full({1, 8, 6}, 0.5, float32);
  const ConvTapsResult r = conv1d_taps_fused(Array(), zeros({1, 8, 0}), zeros({1, 0, 6}), std::nullopt, 1, extras);
  set_thread_count(saved);
  for (double v : values_of(r.y)) ASSERT_EQ(v, 0.5);
}

TEST(ConvTapsFusedArguments, MisfitsAreRefused) {
  const Array x = zeros({1, 8, 4}), w = zeros({3, 4, 5});
  ConvTapsExtras nothing_kept;
  nothing_kept.keep_y = false;
  EXPECT_THROW(conv1d_taps_fused(Array(), x, w, std::nullopt, 1, nothing_kept), ArrayError);
  ConvTapsExtras half_snake;
  half_snake.snake_a = zeros({5});
  EXPECT_THROW(conv1d_taps_fused(Array(), x, w, std::nullopt, 1, half_snake), ArrayError);
  ConvTapsExtras wrong_residual;
  wrong_residual.residual = zeros({1, 8, 5});  // the result has 6 rows
  EXPECT_THROW(conv1d_taps_fused(Array(), x, w, std::nullopt, 1, wrong_residual), ArrayError);
  ConvTapsExtras bias_alone;
  bias_alone.residual_bias = zeros({5});
  EXPECT_THROW(conv1d_taps_fused(Array(), x, w, std::nullopt, 1, bias_alone), ArrayError);
  EXPECT_THROW(conv1d_taps_fused(zeros({1, 2, 3}), x, w, std::nullopt, 1, {}), ArrayError);  // history channels
  EXPECT_THROW(conv1d_taps_fused(zeros({1, 1, 4}), zeros({1, 2, 4}), w, std::nullopt, 3, {}), ArrayError);  // too short
}

// ---- snake kernels ---------------------------------------------------------------------

// Arguments across many periods, near the multiples of pi/2 where the reduction
// switches, beyond the vector range (library sine), and not finite.
TEST(SnakeKernel, FollowsTheFormulaForEveryKindOfArgument) {
  std::vector<float> x;
  for (int i = -4000; i <= 4000; ++i) x.push_back(float(i) * 0.0123f);
  for (int k = -40; k <= 40; ++k)
    for (float d : {-1e-3f, 0.0f, 1e-3f}) x.push_back(float(k * M_PI / 2) + d);
  for (float big : {9000.0f, -12345.5f, 1e6f, 3e30f}) x.push_back(big);
  const std::size_t finite = x.size();
  x.push_back(std::numeric_limits<float>::infinity());
  x.push_back(std::numeric_limits<float>::quiet_NaN());
  const int n = int(x.size());
  const std::vector<float> a(n, 1.0f), ib(n, 0.75f);
  for_each_kernel_set([&] {
    std::vector<float> out(n);
    kernels::snake_row(x.data(), kernels::Real::float32, a.data(), ib.data(), out.data(), kernels::Real::float32, n);
    for (std::size_t i = 0; i < finite; ++i) {
      const double want = snake_of(x[i], 1.0, 0.75);
      ASSERT_NEAR(out[i], want, 2e-6 * std::max(1.0, std::fabs(want))) << "x = " << x[i];
    }
    EXPECT_TRUE(std::isnan(out[finite])) << "sin of infinity";
    EXPECT_TRUE(std::isnan(out[finite + 1]));
  });
}

// A value's activation does not depend on where in the row it sits (the tail
// runs through the same lanes), nor on its neighbours.
TEST(SnakeKernel, AValueGivesTheSameResultAtAnyPosition) {
  const std::vector<float> values = random_values(37, 120, 30.0f);
  const std::vector<float> a = random_values(37, 121, 2.0f), ib = random_values(37, 122);
  std::vector<float> whole(37);
  kernels::snake_row(values.data(), kernels::Real::float32, a.data(), ib.data(), whole.data(), kernels::Real::float32,
                     37);
  for (int start : {1, 5, 30, 36}) {
    std::vector<float> part(37 - start);
    kernels::snake_row(values.data() + start, kernels::Real::float32, a.data() + start, ib.data() + start, part.data(),
                       kernels::Real::float32, 37 - start);
    for (int i = start; i < 37; ++i) EXPECT_EQ(part[i - start], whole[i]) << "start " << start << ", value " << i;
  }
}

TEST(SnakeKernel, RoundsOnceToEachStorageType) {
  const int n = 19;
  const Array x = random_array({n}, float32, 130, 5.0f);
  const Array a = random_array({n}, float32, 131, 2.0f), ib = random_array({n}, float32, 132);
  const std::vector<double> xv = values_of(x), av = values_of(a), ibv = values_of(ib);
  for (Dtype type : {bfloat16, float16, float32}) {
    SCOPED_TRACE(dtype_name(type));
    const Array stored = astype(x, type);
    const std::vector<double> sv = values_of(stored);
    std::vector<double> want(n);
    for (int i = 0; i < n; ++i) want[i] = snake_of(sv[i], av[i], ibv[i]);
    for_each_kernel_set([&] {
      const std::vector<double> got = values_of(snake(reshape(stored, {1, n}), a, ib));
      EXPECT_LT(relative_error(got, want), tolerance_for(type));
    });
  }
}

}  // namespace
}  // namespace quillen::array
