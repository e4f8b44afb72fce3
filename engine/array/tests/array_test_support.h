// Helpers for the array layer's own tests: seeded random arrays and naive
// reference evaluation in double precision.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/array/all.h"

namespace quillen::array::testing {

// Random values in [low, high) of the given dtype (integers: whole numbers).
inline Array random_array(const Shape& shape, Dtype dtype, std::uint32_t seed, double low = -4.0, double high = 4.0) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(low, high);
  std::vector<float> values(shape_size(shape));
  for (float& v : values) {
    const double x = uniform(generator);
    v = is_floating_point(dtype) ? float(x) : float(std::floor(x));
  }
  if (dtype == Dtype::bool_) {
    std::vector<bool> truths(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) truths[i] = values[i] > 0;
    return Array(truths, shape);
  }
  return Array(values, shape, dtype);
}

// Values as doubles, row-major (works for strided views).
inline std::vector<double> values_of(const Array& a) { return a.to_vector<double>(); }

// Relative tolerance of one rounding to dtype.
inline double rounding_tolerance(Dtype dtype) {
  switch (dtype) {
    case Dtype::float16:
      return 1.0 / 1024;
    case Dtype::bfloat16:
      return 1.0 / 128;
    case Dtype::float32:
      return 1e-6;
    default:
      return 0.0;
  }
}

// Expects |actual - expected| <= tolerance * max(1, |expected|) element-wise
// (NaN matches NaN, infinities must match exactly).
inline void expect_close(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                         const std::string& label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double a = actual[i], e = expected[i];
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(a)) << label << " at " << i << ": expected NaN, got " << a;
    } else if (std::isinf(e)) {
      EXPECT_EQ(a, e) << label << " at " << i;
    } else {
      EXPECT_LE(std::fabs(a - e), tolerance * std::max(1.0, std::fabs(e)))
          << label << " at " << i << ": got " << a << ", expected " << e;
    }
    if (::testing::Test::HasFailure()) return;  // one message per case is enough
  }
}

// Bitwise equality of two arrays' contents (same dtype and shape).
inline bool identical(const Array& a, const Array& b) {
  if (a.dtype() != b.dtype() || a.shape() != b.shape()) return false;
  Array x = contiguous(a), y = contiguous(b);
  return std::memcmp(x.raw_data(), y.raw_data(), x.nbytes()) == 0;
}

// Runs `make` with 1 and then 8 threads and expects bit-identical results.
template <typename Make>
void expect_same_for_thread_counts(Make&& make, const std::string& label) {
  const int saved = thread_count();
  set_thread_count(1);
  Array one = make();
  set_thread_count(8);
  Array eight = make();
  set_thread_count(saved);
  EXPECT_TRUE(identical(one, eight)) << label << ": 1 and 8 threads differ";
}

inline std::string dtype_label(Dtype dtype) { return dtype_name(dtype); }

}  // namespace quillen::array::testing
