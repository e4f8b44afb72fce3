// Helpers shared by the AVX-512 bodies: short-block loads of any Real type as
// float32 lanes, and joining two 256-bit halves. Include only from *_avx512.cpp
// files, after vector_avx2.h.
//
// Internal linkage on purpose, as in vector_avx2.h: a copy compiled with AVX-512
// must never be the one a file built without it links to.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/vector_avx2.h"

namespace quillen::array::kernels {
namespace {

// Lanes [0, count) of eight values of type T from p[index], as float32; zeros
// above, as block_factors fills a short block.
template <Real T>
inline __m256 load_part(const void* p, int64_t index, int64_t count) {
  if (count == 8) return load8<T>(p, index);
  const __mmask8 lanes = static_cast<__mmask8>((1u << count) - 1u);
  if constexpr (T == Real::float32) {
    return _mm256_maskz_loadu_ps(lanes, static_cast<const float*>(p) + index);
  } else {
    const __m128i raw = _mm_maskz_loadu_epi16(lanes, static_cast<const uint16_t*>(p) + index);
    if constexpr (T == Real::bfloat16)
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
    else
      return _mm256_cvtph_ps(raw);
  }
}

// `low` in the lower 256 bits, `high` in the upper.
inline __m512 join(__m256 low, __m256 high) {
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
}

}  // namespace
}  // namespace quillen::array::kernels
