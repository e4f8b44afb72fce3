// Bulk float16/bfloat16 conversions with F16C and AVX2. Results are bit-exact
// with the scalar conversions of array.h.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/array/array.h"
#include "engine/array/kernels/bodies.h"

namespace quillen::array::kernels {

// Converts eight values per step with vector instructions, then hands the last count % 8 to the
// scalar conversions of array.h, so a count below eight runs only the scalar loop. Loads and
// stores are unaligned, so the pointers need no 32-byte alignment.
void half_to_float_avx2(const uint16_t* in, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) out[i] = half_to_float(in[i]);
}

void float_to_half_avx2(const float* in, uint16_t* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    // The rounding mode is fixed in the instruction, so the thread's current MXCSR rounding mode
    // does not affect the result.
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < count; ++i) out[i] = float_to_half(in[i]);
}

void bfloat16_to_float_avx2(const uint16_t* in, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    // A bfloat16 is the top half of a float32, so the shift is exact: 0x3f80 becomes 0x3f800000,
    // which is 1.0.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_slli_epi32(wide, 16));
  }
  for (; i < count; ++i) out[i] = bfloat16_to_float(in[i]);
}

void float_to_bfloat16_avx2(const float* in, uint16_t* out, std::size_t count) {
  std::size_t i = 0;
  const __m256i rounding_base = _mm256_set1_epi32(0x7fff);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i abs_mask = _mm256_set1_epi32(0x7fffffff);
  const __m256i infinity = _mm256_set1_epi32(0x7f800000);
  const __m256i quiet = _mm256_set1_epi32(0x00400000);
  for (; i + 8 <= count; i += 8) {
    __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(word, 16), one);
    // Rounds to nearest, ties to even: 0x3f808000 plus 0x7fff keeps 0x3f80, while the odd
    // 0x3f818000 plus 0x8000 carries to 0x3f82.
    __m256i rounded = _mm256_add_epi32(word, _mm256_add_epi32(rounding_base, lsb));
    // NaN: keep the top half and set the quiet bit instead of rounding.
    __m256i is_nan = _mm256_cmpgt_epi32(_mm256_and_si256(word, abs_mask), infinity);
    // Rounding would carry 0x7fffffff into the sign bit and leave 0x8000, negative zero.
    __m256i nan_value = _mm256_or_si256(word, quiet);
    __m256i result = _mm256_blendv_epi8(rounded, nan_value, is_nan);
    result = _mm256_srli_epi32(result, 16);
    // Pack 8 x 32-bit (values < 65536) into 8 x 16-bit.
    __m128i low = _mm256_castsi256_si128(result);
    // Packing two 128-bit halves keeps element order; the 256-bit pack works within each lane and
    // would interleave them.
    __m128i high = _mm256_extracti128_si256(result, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi32(low, high));
  }
  for (; i < count; ++i) out[i] = float_to_bfloat16(in[i]);
}

}  // namespace quillen::array::kernels
