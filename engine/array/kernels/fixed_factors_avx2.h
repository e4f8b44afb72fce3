// Scalar factor loads, the per-block factors and the group-size dispatch of the
// fixed-point row kernels, shared by the AVX2 and AVX-512 bodies so both form the
// same float values step for step. Include only from files compiled with at least
// -mavx2 -mfma -mf16c.
//
// Internal linkage on purpose, as in vector_avx2.h.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/vector_avx2.h"

namespace quillen::array::kernels {
namespace {

// One value of type T from p[index], as float32 (exact for each type).
template <Real T>
inline float load_real(const void* p, int64_t index) {
  if constexpr (T == Real::float32) {
    return static_cast<const float*>(p)[index];
  } else if constexpr (T == Real::bfloat16) {
    return _mm_cvtss_f32(_mm_castsi128_ps(
        _mm_cvtsi32_si128(static_cast<int>(static_cast<uint32_t>(static_cast<const uint16_t*>(p)[index]) << 16))));
  } else {
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<const uint16_t*>(p)[index])));
  }
}

// The scale of each group times the step of x's fixed point, for a block of eight
// groups from `first` (fewer at the end of a row), and `bias_terms` plus the
// block's bias terms bias[g] * xsum[g]. By value: an accumulator passed by
// reference would live in memory and chain every group through a store and a load.
struct BlockFactors {
  __m256 factor;
  __m256 bias_terms;
};

template <Real T>
inline BlockFactors block_factors(const void* scales, const void* biases, int64_t first, const float* step,
                                  const float* xsum, int64_t count, __m256 bias_terms) {
  if (count == 8) {
    // Whole blocks load as vectors: lanes gathered by scalar stores and read back
    // as one vector cannot be forwarded from the store queue and stall each block.
    const __m256 scale = load8<T>(scales, first);
    const __m256 bias = biases ? load8<T>(biases, first) : _mm256_setzero_ps();
    return {_mm256_mul_ps(scale, _mm256_loadu_ps(step)), _mm256_fmadd_ps(bias, _mm256_loadu_ps(xsum), bias_terms)};
  }
  alignas(32) float scale[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  alignas(32) float bias[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  alignas(32) float steps[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  alignas(32) float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int64_t i = 0; i < count; ++i) {
    scale[i] = load_real<T>(scales, first + i);
    if (biases) bias[i] = load_real<T>(biases, first + i);
    steps[i] = step[i];
    sums[i] = xsum[i];
  }
  return {_mm256_mul_ps(_mm256_load_ps(scale), _mm256_load_ps(steps)),
          _mm256_fmadd_ps(_mm256_load_ps(bias), _mm256_load_ps(sums), bias_terms)};
}

// The factors of R rows for the block of groups from `block`, into `factor`, and
// their bias terms added to `bias_terms` (once a block, so memory is fine there).
template <Real T, int R>
inline void start_block(const void* scales, const void* biases, const int64_t* first_group, int64_t block,
                        const float* step, const float* xsum, int64_t count, float (&factor)[R][8],
                        __m256 (&bias_terms)[R]) {
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    const BlockFactors f =
        block_factors<T>(scales, biases, first_group[r] + block, step + block, xsum + block, count, bias_terms[r]);
    _mm256_store_ps(factor[r], f.factor);
    bias_terms[r] = f.bias_terms;
  }
}

// body.template operator()<GS>() with the group size (32, 64 or 128) as a
// constant, so each group's units unroll completely.
template <typename Body>
inline void with_group_size(int group_size, Body&& body) {
  switch (group_size) {
    case 32:
      return body.template operator()<32>();
    case 64:
      return body.template operator()<64>();
    default:
      return body.template operator()<128>();
  }
}

}  // namespace
}  // namespace quillen::array::kernels
