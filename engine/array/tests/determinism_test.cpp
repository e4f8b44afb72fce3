// Every kernel gives bit-identical results on 1 and on 8 threads: work is split by
// output rows only, so a thread count never changes an arithmetic order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/array/nn.h"
#include "engine/array/pool.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using testing::for_each_kernel_set;
using testing::random_array;

// Shape and dtype are compared first, so the byte count taken from `a` also fits `b`. memcmp is
// stricter than comparing elements: +0 and -0 differ, and a NaN matches a NaN with the same bits,
// where == would reject it.
bool same_bits(const Array& a, const Array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() && std::memcmp(a.raw_data(), b.raw_data(), a.nbytes()) == 0;
}

struct Operation {
  std::string name;
  std::function<Array()> run;
};

// Each operation runs once on one thread and once on eight, and the two results are compared with
// each other. No reference is involved, so a kernel that is wrong in the same way on both counts
// passes here.
TEST(Threads, OneAndEightThreadsGiveIdenticalBits) {
  const Array w = random_array({1000, 512}, bfloat16, 1);
  // The group size and bit width given to quantize are repeated in the matching quantized_matmul
  // calls below; change both together.
  auto [q8, s8, b8] = quantize(w, 64, 8);
  auto [q4, s4, b4] = quantize(w, 64, 4);
  auto [q3, s3, b3] = quantize(w, 32, 3);
  const Array x1 = random_array({1, 512}, float32, 2);
  const Array x5 = random_array({1, 5, 512}, bfloat16, 3);
  const Array x300 = random_array({300, 512}, float32, 4);
  const Array m = random_array({512, 700}, bfloat16, 5);
  const Array bias = random_array({700}, bfloat16, 6);
  // Sixteen query heads over eight key heads, so two query heads read each key head. `k` is also
  // passed as the values.
  const Array q = random_array({1, 16, 40, 64}, bfloat16, 7);
  const Array k = random_array({1, 8, 40, 64}, bfloat16, 8);
  const Array q_step = random_array({1, 16, 1, 64}, bfloat16, 15);
  const Array x1_half = random_array({1, 512}, bfloat16, 16);
  const Array signal = random_array({1, 700, 32}, float32, 9);
  const Array kernel = random_array({48, 7, 32}, float32, 10);
  const Array activations = random_array({64, 1024}, bfloat16, 11);
  const Array norm_weight = random_array({1024}, bfloat16, 12);
  const Array activations_3d = random_array({1, 300, 64}, bfloat16, 13);
  const Array tap_weights = random_array({7, 64, 300}, bfloat16, 14);
  // The lambdas capture the arrays above by reference, so the list must not outlive this test
  // body.
  const std::vector<Operation> operations = {
      {"quantized 8-bit M=1", [&] { return quantized_matmul(x1, q8, s8, b8, true, 64, 8); }},
      {"quantized 4-bit M=5", [&] { return quantized_matmul(x5, q4, s4, b4, true, 64, 4); }},
      {"quantized 3-bit M=1", [&] { return quantized_matmul(x1, q3, s3, b3, true, 32, 3); }},
      {"quantized 8-bit M=300", [&] { return quantized_matmul(x300, q8, s8, b8, true, 64, 8); }},
      {"linear M=1", [&] { return linear(x1, w); }},
      {"linear M=300", [&] { return linear(x300, w); }},
      {"matmul M=5", [&] { return matmul(x5, m); }},
      {"addmm M=300", [&] { return addmm(bias, x300, m); }},
      {"quantize", [&] { return std::get<0>(quantize(w, 64, 4)); }},
      {"attention", [&] { return scaled_dot_product_attention(q, k, k, 0.125f, "causal"); }},
      {"attention of one step", [&] { return scaled_dot_product_attention(q_step, k, k, 0.125f, "causal"); }},
      {"matmul M=1", [&] { return matmul(x1_half, m); }},
      {"rope", [&] { return rope(q, 64, false, 10000.0f, 1.0f, 7); }},
      {"conv1d", [&] { return conv1d(signal, kernel, 1, 3, 2, 1); }},
      {"rms_norm", [&] { return rms_norm(activations, norm_weight, 1e-6f); }},
      {"gelu", [&] { return gelu(activations); }},
      {"snake", [&] { return snake(activations, norm_weight, norm_weight); }},
      {"conv1d_taps", [&] { return conv1d_taps(activations_3d, tap_weights, std::nullopt, 3); }},
  };
  // The thread count outlasts the test, so it is saved here and put back at the end. EXPECT_TRUE,
  // unlike an ASSERT, lets the loop run on after a mismatch and reach that last line.
  const int threads_before = thread_count();
  for_each_kernel_set([&] {
    for (const Operation& op : operations) {
      set_thread_count(1);
      const Array single = op.run();
      set_thread_count(8);
      const Array eight = op.run();
      EXPECT_TRUE(same_bits(single, eight)) << op.name;
    }
  });
  set_thread_count(threads_before);
}

}  // namespace
}  // namespace quillen::array
