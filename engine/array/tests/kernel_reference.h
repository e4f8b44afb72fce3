// Shared helpers of the kernel tests: seeded random arrays, double-precision naive
// references, and error measures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/array/array.h"
#include "engine/array/cpu.h"

namespace quillen::array::testing {

// Uniform values in [-1, 1) from a fixed seed.
inline std::vector<float> random_values(std::size_t count, uint32_t seed, float range = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-range, range);
  std::vector<float> values(count);
  for (float& v : values) v = uniform(generator);
  return values;
}

inline Array random_array(const Shape& shape, Dtype dtype, uint32_t seed, float range = 1.0f) {
  return Array(random_values(shape_size(shape), seed, range), shape, dtype);
}

// The array's values as doubles (after its own rounding), row-major.
inline std::vector<double> values_of(const Array& a) { return a.to_vector<double>(); }

// max |got - want| / max(max |want|, floor): a norm-wise relative error.
inline double relative_error(const std::vector<double>& got, const std::vector<double>& want, double floor = 1e-6) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0.0, largest = floor;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::fabs(got[i] - want[i]));
    largest = std::max(largest, std::fabs(want[i]));
  }
  return worst / largest;
}

// Rounding error allowed for a result stored in `dtype` after float32 arithmetic.
inline double tolerance_for(Dtype dtype) {
  switch (dtype) {
    case Dtype::bfloat16:
      return 1.2e-2;
    case Dtype::float16:
      return 2e-3;
    default:
      return 2e-5;
  }
}

// c[m, n] = sum_k a[m, k] * b[k, n] in double.
inline std::vector<double> reference_matmul(const std::vector<double>& a, const std::vector<double>& b, int64_t M,
                                            int64_t K, int64_t N) {
  std::vector<double> c(static_cast<std::size_t>(M * N), 0.0);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t k = 0; k < K; ++k)
      for (int64_t n = 0; n < N; ++n) c[m * N + n] += a[m * K + k] * b[k * N + n];
  return c;
}

// Transposes a [rows, cols] matrix.
inline std::vector<double> transposed(const std::vector<double>& a, int64_t rows, int64_t cols) {
  std::vector<double> t(a.size());
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) t[c * rows + r] = a[r * cols + c];
  return t;
}

// Runs a test body with the detected kernels, with the AVX2 ones where the CPU has
// AVX-512 bodies too, and with the portable ones, restoring the detected choice
// afterwards.
template <typename Body>
void for_each_kernel_set(Body&& body) {
  force_portable_kernels(false);
  {
    SCOPED_TRACE("detected kernels");
    body();
  }
  if (cpu_features().avx512vnni && use_native_kernels()) {
    SCOPED_TRACE("AVX2 kernels");
    force_avx2_kernels(true);
    body();
    force_avx2_kernels(false);
  }
  {
    SCOPED_TRACE("portable kernels");
    force_portable_kernels(true);
    body();
  }
  force_portable_kernels(false);
}

}  // namespace quillen::array::testing
