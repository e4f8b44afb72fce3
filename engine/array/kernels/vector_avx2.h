// Eight-lane helpers shared by the AVX2 bodies: loads of any Real type as float32
// lanes, and lane sums. Include only from *_avx2.cpp files.
//
// Internal linkage on purpose: an inline function with external linkage compiled
// with -mavx2 could be the copy the linker keeps for a file built without it.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "engine/array/kernels/kernels.h"

namespace quillen::array::kernels {
namespace {

// Eight consecutive values of type T from p[index], as float32 (exact for each type).
// The type is a template parameter so inner loops carry no branch.
template <Real T>
inline __attribute__((always_inline)) __m256 load8(const void* p, int64_t index) {
  if constexpr (T == Real::float32) {
    return _mm256_loadu_ps(static_cast<const float*>(p) + index);
  } else {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + index));
    if constexpr (T == Real::bfloat16)
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
    else
      return _mm256_cvtph_ps(raw);
  }
}

// ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)): one fixed order.
inline float horizontal_sum(__m256 v) {
  const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(folded, _mm_movehl_ps(folded, folded));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

}  // namespace
}  // namespace quillen::array::kernels
