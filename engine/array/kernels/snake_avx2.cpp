// Snake activation and tap-convolution row finish: AVX2/FMA/F16C kernels.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/array/kernels/snake.h"

namespace quillen::array::kernels {
namespace {

__m256 load8(const void* p, Real type) {
  switch (type) {
    case Real::float32: return _mm256_loadu_ps(static_cast<const float*>(p));
    case Real::bfloat16:
      return _mm256_castsi256_ps(
          _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p))), 16));
    case Real::float16: return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
  }
  return _mm256_setzero_ps();
}

// v rounded to nearest even in `type`, as float32 (NaN stays NaN, quietened).
__m256 round8(__m256 v, Real type) {
  switch (type) {
    case Real::float32: return v;
    case Real::bfloat16: {
      const __m256i word = _mm256_castps_si256(v);
      const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(word, 16), _mm256_set1_epi32(1));
      __m256i rounded = _mm256_add_epi32(word, _mm256_add_epi32(_mm256_set1_epi32(0x7fff), lsb));
      const __m256i is_nan =
          _mm256_cmpgt_epi32(_mm256_and_si256(word, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
      rounded = _mm256_blendv_epi8(rounded, _mm256_or_si256(word, _mm256_set1_epi32(0x00400000)), is_nan);
      return _mm256_castsi256_ps(_mm256_and_si256(rounded, _mm256_set1_epi32(int(0xffff0000u))));
    }
    case Real::float16:
      return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  return v;
}

// Stores v, already representable in `type` (round8), as `type`.
void store8(void* p, Real type, __m256 v) {
  switch (type) {
    case Real::float32: _mm256_storeu_ps(static_cast<float*>(p), v); return;
    case Real::bfloat16: {
      const __m256i high = _mm256_srli_epi32(_mm256_castps_si256(v), 16);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(high, high), 0x08);
      _mm_storeu_si128(static_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
      return;
    }
    case Real::float16:
      _mm_storeu_si128(static_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
      return;
  }
}

// sin²(y). y = k·π/2 + r with |r| <= π/4 (π/2 in three parts, so r stays exact to
// float precision for |y| up to the limit); sin² is sin²(r) for even k and
// 1 − sin²(r) for odd k. Lanes beyond the limit, infinite or NaN take the library sine.
__m256 sin_squared8(__m256 y) {
  const __m256 limit = _mm256_set1_ps(8192.0f);
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), y);
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(y, _mm256_set1_ps(0.636619772367581343f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(1.5703125f), y);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(4.837512969970703125e-4f), r);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(7.54978995489188216e-8f), r);
  const __m256 z = _mm256_mul_ps(r, r);
  __m256 p = _mm256_set1_ps(-1.9515295891e-4f);
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(8.3321608736e-3f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-1.6666654611e-1f));
  const __m256 s = _mm256_fmadd_ps(_mm256_mul_ps(p, z), r, r);
  const __m256 s2 = _mm256_mul_ps(s, s);
  const __m256i odd = _mm256_slli_epi32(_mm256_cvtps_epi32(k), 31);
  __m256 result = _mm256_blendv_ps(s2, _mm256_sub_ps(_mm256_set1_ps(1.0f), s2), _mm256_castsi256_ps(odd));
  const int outside = _mm256_movemask_ps(_mm256_cmp_ps(magnitude, limit, _CMP_NLE_UQ));
  if (outside != 0) {
    alignas(32) float lanes[8], values[8];
    _mm256_store_ps(lanes, result);
    _mm256_store_ps(values, y);
    for (int l = 0; l < 8; ++l)
      if (outside & (1 << l)) {
        const float sine = std::sin(values[l]);
        lanes[l] = sine * sine;
      }
    result = _mm256_load_ps(lanes);
  }
  return result;
}

// x + ib · sin²(a · x).
__m256 snake8(__m256 x, const float* a, const float* ib) {
  return _mm256_fmadd_ps(_mm256_loadu_ps(ib), sin_squared8(_mm256_mul_ps(_mm256_loadu_ps(a), x)), x);
}

void finish8(const RowFinish& f, const float* v) {
  __m256 sum = _mm256_loadu_ps(v);
  if (f.residual) {
    __m256 branch = load8(f.residual, f.residual_type);
    if (f.residual_bias) branch = round8(_mm256_add_ps(branch, _mm256_loadu_ps(f.residual_bias)), f.residual_round);
    sum = _mm256_add_ps(sum, branch);
  }
  const __m256 y = round8(sum, f.out_type);
  if (f.out) store8(f.out, f.out_type, y);
  if (f.activated) store8(f.activated, f.out_type, round8(snake8(y, f.snake_a, f.snake_ib), f.out_type));
}

template <typename T>
T* shifted(T* p, Real type, int64_t count) {
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
  return p ? reinterpret_cast<T*>(reinterpret_cast<Byte*>(p) + count * int64_t(real_size(type))) : nullptr;
}

RowFinish shifted(const RowFinish& f, int64_t i) {
  RowFinish g = f;
  g.residual = shifted(f.residual, f.residual_type, i);
  g.residual_bias = f.residual_bias ? f.residual_bias + i : nullptr;
  g.out = shifted(f.out, f.out_type, i);
  g.snake_a = f.snake_a ? f.snake_a + i : nullptr;
  g.snake_ib = f.snake_ib ? f.snake_ib + i : nullptr;
  g.activated = shifted(f.activated, f.out_type, i);
  return g;
}

}  // namespace

void snake_row_avx2(const void* x, Real x_type, const float* a, const float* ib, void* out, Real out_type,
                    int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    store8(shifted(out, out_type, i), out_type,
           round8(snake8(load8(shifted(x, x_type, i), x_type), a + i, ib + i), out_type));
  if (i == n) return;
  // The tail runs through the same lanes, from padded copies.
  const int64_t rest = n - i;
  alignas(32) unsigned char in[32] = {}, result[32];
  alignas(32) float a8[8] = {}, ib8[8] = {};
  std::memcpy(in, shifted(x, x_type, i), rest * real_size(x_type));
  std::memcpy(a8, a + i, rest * sizeof(float));
  std::memcpy(ib8, ib + i, rest * sizeof(float));
  store8(result, out_type, round8(snake8(load8(in, x_type), a8, ib8), out_type));
  std::memcpy(shifted(out, out_type, i), result, rest * real_size(out_type));
}

void finish_row_avx2(const RowFinish& f, float* v, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) finish8(shifted(f, i), v + i);
  if (i == n) return;
  const int64_t rest = n - i;
  const RowFinish at = shifted(f, i);
  alignas(32) unsigned char residual[32] = {}, out[32], activated[32];
  alignas(32) float sums[8] = {}, bias[8] = {}, a8[8] = {}, ib8[8] = {};
  std::memcpy(sums, v + i, rest * sizeof(float));
  RowFinish tail = at;
  if (at.residual) {
    std::memcpy(residual, at.residual, rest * real_size(at.residual_type));
    tail.residual = residual;
  }
  if (at.residual_bias) {
    std::memcpy(bias, at.residual_bias, rest * sizeof(float));
    tail.residual_bias = bias;
  }
  if (at.out) tail.out = out;
  if (at.activated) {
    std::memcpy(a8, at.snake_a, rest * sizeof(float));
    std::memcpy(ib8, at.snake_ib, rest * sizeof(float));
    tail.snake_a = a8;
    tail.snake_ib = ib8;
    tail.activated = activated;
  }
  finish8(tail, sums);
  if (at.out) std::memcpy(at.out, out, rest * real_size(at.out_type));
  if (at.activated) std::memcpy(at.activated, activated, rest * real_size(at.out_type));
}

}  // namespace quillen::array::kernels
