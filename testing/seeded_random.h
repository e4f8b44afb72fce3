// Test support: the seeded generator of test weights and test inputs. splitmix64,
// so the same seed gives the same numbers on every platform and standard library
// (std::mt19937's distributions are not portable).
//
//   SeededRandom random{42};
//   std::vector<float> weights = random.normals(64, 0.1);
//
// A plain value; one thread uses one generator.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillen::testing {

struct SeededRandom {
  std::uint64_t state;

  // The next 64 random bits.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1).
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }

  // Uniform in [-1, 1).
  float symmetric() { return float(double(next() >> 11) * 0x1.0p-52 - 1.0); }

  // Standard normal (Box-Muller, one draw of two uniforms per value).
  double normal() {
    const double u1 = 1.0 - uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

  // `count` normal values with the given spread and centre.
  std::vector<float> normals(std::size_t count, double scale, double mean = 0.0) {
    std::vector<float> values(count);
    for (float& value : values) value = float(mean + scale * normal());
    return values;
  }
};

}  // namespace quillen::testing
