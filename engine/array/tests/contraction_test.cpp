// The array layer is built without implicit fused multiply-adds (see its
// CMakeLists.txt): a multiply and an add written apart are rounded apart. Were
// the compiler free to fuse them, it would do so in some kernel bodies and not
// others, and a row's value would depend on where a thread's run puts it.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/array/cpu.h"
#include "engine/array/kernels/kernels.h"

namespace quillen::array {
namespace {

TEST(Build, KernelsRoundAMultiplyAndAnAddWrittenApartTwice) {
  if (!cpu_features().avx2 || !cpu_features().fma) GTEST_SKIP() << "no AVX2/FMA on this CPU";
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: rounded alone, the 2^-24 is lost (a tie,
  // to even), so adding -(1 + 2^-11) gives 0; fused, it gives 2^-24.
  const float a = 1.0f + std::ldexp(1.0f, -12);
  const float c = -(1.0f + std::ldexp(1.0f, -11));
  EXPECT_EQ(std::fma(a, a, c), std::ldexp(1.0f, -24)) << "the test's own premise";
  EXPECT_EQ(kernels::native_multiply_then_add(a, a, c), 0.0f) << "scalar multiply and add were fused";
  float as[8], cs[8], out[8];
  for (int i = 0; i < 8; ++i) {
    as[i] = a;
    cs[i] = c;
  }
  kernels::native_multiply_then_add8(as, as, cs, out);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0.0f) << "vector multiply and add were fused, lane " << i;
}

}  // namespace
}  // namespace quillen::array
