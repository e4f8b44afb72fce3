// The AVX-512 bodies of the fixed-point quantised products give the AVX2 bodies'
// results bit for bit: every input row and output of x · wᵀ, over the widths,
// group sizes, input and scale types, input row counts (a few rows, and the tiles
// of many) and lengths (whole and half 512-bit registers, blocks of fewer than
// eight groups) the kernels take.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "engine/array/cpu.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/nn.h"
#include "engine/array/pool.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using testing::random_array;

class QuantizedBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu_features().avx512vnni || !use_native_kernels()) GTEST_SKIP() << "no AVX-512 VNNI on this machine";
    set_thread_count(3);  // a count that divides no row count below evenly
  }
  void TearDown() override {
    force_avx2_kernels(false);
    set_thread_count(saved_threads_);
  }

  // The product on the AVX2 bodies and on the detected ones, byte for byte.
  static void expect_same_bits(const Array& x, const Array& wq, const Array& scales, const std::optional<Array>& biases,
                               int group, int bits) {
    force_avx2_kernels(true);
    const Array avx2 = quantized_matmul(x, wq, scales, biases, true, group, bits);
    force_avx2_kernels(false);
    ASSERT_TRUE(use_avx512_kernels());
    const Array avx512 = quantized_matmul(x, wq, scales, biases, true, group, bits);
    ASSERT_EQ(avx2.shape(), avx512.shape());
    ASSERT_EQ(avx2.dtype(), avx512.dtype());
    const auto* a = static_cast<const unsigned char*>(avx2.raw_data());
    const auto* b = static_cast<const unsigned char*>(avx512.raw_data());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < avx2.nbytes(); ++i) differing += a[i] != b[i];
    EXPECT_EQ(differing, 0u) << "bytes of " << avx2.nbytes();
  }

  int saved_threads_ = thread_count();
};

TEST_F(QuantizedBodies, Avx512GivesTheAvx2BitsOverATableOfShapes) {
  struct Shape2 {
    int K, N;
  };
  // K: one unit of 64, an odd count of 64 (a half register at the end), 5 blocks
  // of groups of 32 plus a short one, 9 groups of 128, and a talker width. N: odd,
  // so rows pair up and one is left, on every thread; and 7, fewer rows than the
  // body reads side by side, so only the pairs after them run.
  const Shape2 shapes[] = {{64, 37}, {192, 53}, {1344, 45}, {1152, 29}, {1024, 211}, {320, 7}};
  for (const Shape2& shape : shapes) {
    for (const int group : {32, 64, 128}) {
      if (shape.K % group != 0) continue;
      for (const int bits : {8, 4}) {
        for (const Dtype weight_type : {bfloat16, float16, float32}) {
          const Array w = random_array({shape.N, shape.K}, weight_type, 900 + shape.K + group, 0.1f);
          auto [wq, scales, biases] = quantize(w, group, bits);
          for (const Dtype x_type : {bfloat16, float16, float32}) {
            for (const int M : {1, 2, 3}) {
              for (const bool with_biases : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << "K " << shape.K << " N " << shape.N << " group " << group << " bits " << bits
                             << " scales " << dtype_name(weight_type) << " x " << dtype_name(x_type) << " M " << M
                             << (with_biases ? "" : " no biases"));
                const Array x = random_array({M, shape.K}, x_type, 77 + M, 4.0f);
                expect_same_bits(x, wq, scales, with_biases ? std::optional<Array>(biases) : std::nullopt, group, bits);
              }
            }
          }
        }
      }
    }
  }
}

// Many input rows (a prompt) take the tiled body: tiles that leave input rows
// (one to three) and a lone weight row, blocks of fewer than eight groups, K up
// to 3072, outputs in float32 and rounded, and outputs split across 1, 3 and 8
// threads.
TEST_F(QuantizedBodies, ManyRowsGiveTheAvx2BitsOverATableOfShapes) {
  struct Case {
    int M, K, N, group, bits;
    Dtype x_type, weight_type;
    bool with_biases;
  };
  const Case cases[] = {
      {48, 1024, 520, 64, 8, bfloat16, bfloat16, true}, {48, 1024, 520, 64, 4, bfloat16, bfloat16, true},
      {13, 320, 301, 32, 8, float16, float32, true},    {14, 384, 258, 32, 4, bfloat16, float16, false},
      {15, 192, 199, 64, 8, bfloat16, float16, false},  {9, 256, 133, 128, 4, float16, float32, true},
      {4, 640, 67, 128, 8, bfloat16, bfloat16, true},   {7, 192, 513, 64, 4, bfloat16, bfloat16, true},
      {21, 2048, 96, 64, 8, bfloat16, bfloat16, true},  {6, 3072, 40, 32, 4, float16, bfloat16, true},
      // Float32 scales keep the outputs in float32, so a tile's sums added in
      // another order, or landing at another output, show in every last bit.
      {48, 1024, 90, 64, 8, bfloat16, float32, true},   {48, 1024, 90, 64, 4, bfloat16, float32, false},
  };
  for (const Case& c : cases) {
    const Array w = random_array({c.N, c.K}, c.weight_type, 460 + c.K, 0.1f);
    auto [wq, scales, biases] = quantize(w, c.group, c.bits);
    const Array x = random_array({c.M, c.K}, c.x_type, 461 + c.M, 4.0f);
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << "M " << c.M << " K " << c.K << " N " << c.N << " group " << c.group
                                        << " bits " << c.bits << " scales " << dtype_name(c.weight_type) << " x "
                                        << dtype_name(c.x_type) << (c.with_biases ? "" : " no biases") << ", "
                                        << threads << " threads");
      set_thread_count(threads);
      expect_same_bits(x, wq, scales, c.with_biases ? std::optional<Array>(biases) : std::nullopt, c.group, c.bits);
    }
  }
}

// Every weight at its largest value against inputs at the ends of the fixed point
// puts each 32-bit lane sum at its bound over the longest run of units it gathers
// (groups of 128): a lane that wrapped or saturated in one body only would differ.
TEST_F(QuantizedBodies, Avx512GivesTheAvx2BitsAtTheFixedPointBounds) {
  const int K = 1024, N = 19;
  for (const int M : {3, 9}) {  // the row body, and the tiled body of many rows
    for (const int bits : {8, 4}) {
      for (const int group : {32, 64, 128}) {
        SCOPED_TRACE(::testing::Message() << M << " rows, " << bits << " bits, group " << group);
        const Array wq(std::vector<std::uint32_t>(std::size_t(N) * K * bits / 32, 0xffffffffu), {N, K * bits / 32});
        const Array scales(std::vector<float>(std::size_t(N) * K / group, 0.5f), {N, K / group}, bfloat16);
        const Array biases(std::vector<float>(std::size_t(N) * K / group, -2.0f), {N, K / group}, bfloat16);
        std::vector<float> values(std::size_t(M) * K);
        for (int m = 0; m < M; ++m)
          for (int k = 0; k < K; ++k) {
            const float ends[3] = {1.0f, -1.0f, (k / 7) % 2 ? 3.0f : -3.0f};
            values[std::size_t(m) * K + k] = ends[m % 3];
          }
        expect_same_bits(Array(values, {M, K}, bfloat16), wq, scales, biases, group, bits);
      }
    }
  }
}

// The row body orders its fixed-point input itself in every call, unless the
// caller has ordered it once (pair_fixed_input), as the products' per-thread
// inputs are: both give the same bits, and a view of later input rows reads the
// same rows of the ordered copy.
TEST_F(QuantizedBodies, InputPairedOnceGivesTheBitsOfInputPairedInEveryCall) {
  struct Case {
    int M, K, N, group, bits;
  };
  const Case cases[] = {
      {1, 1024, 37, 64, 8}, {3, 192, 21, 32, 8}, {2, 1152, 19, 128, 4}, {1, 320, 45, 32, 4}, {3, 3072, 13, 64, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "M " << c.M << " K " << c.K << " N " << c.N << " group " << c.group << " bits "
                                      << c.bits);
    const Array w = random_array({c.N, c.K}, bfloat16, 300 + c.K, 0.1f);
    auto [wq, scales, biases] = quantize(w, c.group, c.bits);
    const Array x = random_array({c.M, c.K}, bfloat16, 301 + c.M, 4.0f);
    const std::size_t values = std::size_t(c.M) * std::size_t(c.K), groups = values / std::size_t(c.group);
    std::vector<int16_t> fixed(values), paired(values);
    std::vector<float> steps(groups), sums(groups);
    kernels::QuantizedInput in;
    ASSERT_TRUE(kernels::prepare_fixed_input(in, x.raw_data(), kernels::Real::bfloat16, c.M, c.K, c.group, c.bits,
                                             fixed.data(), steps.data(), sums.data()));
    const auto rows = [&](const kernels::QuantizedInput& input) {
      std::vector<float> out(std::size_t(input.M) * std::size_t(c.N));
      kernels::quantized_rows(input, static_cast<const std::uint32_t*>(wq.raw_data()), scales.raw_data(),
                              biases.raw_data(), kernels::Real::bfloat16, out.data(), c.N, 0, c.N);
      return out;
    };
    const std::vector<float> each = rows(in);
    kernels::pair_fixed_input(in, paired.data());
    ASSERT_EQ(in.x_paired, paired.data());
    const std::vector<float> once = rows(in);
    EXPECT_EQ(std::memcmp(each.data(), once.data(), each.size() * sizeof(float)), 0);
    const std::vector<float> last = rows(in.rows(c.M - 1, 1));
    EXPECT_EQ(
        std::memcmp(each.data() + std::size_t(c.M - 1) * std::size_t(c.N), last.data(), last.size() * sizeof(float)),
        0);
  }
}

TEST(KernelLevel, PortableKernelsTurnTheAvx512BodiesOffToo) {
  force_portable_kernels(true);
  EXPECT_FALSE(use_avx512_kernels());
  force_portable_kernels(false);
  force_avx2_kernels(true);
  EXPECT_FALSE(use_avx512_kernels());
  EXPECT_EQ(use_native_kernels(), cpu_features().avx2 && cpu_features().fma && cpu_features().f16c);
  force_avx2_kernels(false);
  EXPECT_EQ(use_avx512_kernels(), cpu_features().avx512vnni && use_native_kernels());
}

}  // namespace
}  // namespace quillen::array
