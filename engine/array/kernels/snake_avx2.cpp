// Snake activation and tap-convolution row finish: AVX2/FMA/F16C kernels.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/snake.h"
#include "engine/array/kernels/vector_avx2.h"

namespace quillen::array::kernels {
namespace {

#define ALWAYS_INLINE inline __attribute__((always_inline))

// v rounded to nearest even in `type`, as float32 (NaN stays NaN, quietened).
template <Real type>
ALWAYS_INLINE __m256 round8(__m256 v) {
  if constexpr (type == Real::float32) return v;
  if constexpr (type == Real::bfloat16) {
    const __m256i word = _mm256_castps_si256(v);
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(word, 16), _mm256_set1_epi32(1));
    // Adding 0x7fff plus the lowest kept bit carries into the upper half just when rounding up is
    // due. A tie (low half 0x8000) reaches 0xffff with an even upper half and stays, but 0x10000
    // with an odd one and carries. The largest finite values carry into the exponent and become
    // infinity.
    __m256i rounded = _mm256_add_epi32(word, _mm256_add_epi32(_mm256_set1_epi32(0x7fff), lsb));
    // With the sign masked off, a NaN is any word above the bits of infinity. It needs its own
    // path because the carry could destroy it: 0x7fffffff would end as 0x80000000, which is minus
    // zero.
    const __m256i is_nan =
        _mm256_cmpgt_epi32(_mm256_and_si256(word, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
    rounded = _mm256_blendv_epi8(rounded, _mm256_or_si256(word, _mm256_set1_epi32(0x00400000)), is_nan);
    // Clearing the low half leaves a float32 that bfloat16 holds exactly, so store8 can shift
    // without rounding again.
    return _mm256_castsi256_ps(_mm256_and_si256(rounded, _mm256_set1_epi32(int(0xffff0000u))));
  }
  if constexpr (type == Real::float16)
    return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Stores v, already representable in `type` (round8), as `type`.
template <Real type>
ALWAYS_INLINE void store8(void* p, __m256 v) {
  if constexpr (type == Real::float32) _mm256_storeu_ps(static_cast<float*>(p), v);
  if constexpr (type == Real::bfloat16) {
    const __m256i high = _mm256_srli_epi32(_mm256_castps_si256(v), 16);
    // The pack works within each 128-bit lane, leaving the wanted words in quarters 0 and 2; 0x08
    // brings those two together at the bottom. The shifted values fit 16 bits, so the unsigned
    // saturation changes none.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(high, high), 0x08);
    _mm_storeu_si128(static_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
  }
  if constexpr (type == Real::float16)
    _mm_storeu_si128(static_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// sin²(y). y = k·π/2 + r with |r| <= π/4 (π/2 in three parts, so r stays exact to
// float precision for |y| up to the limit); sin² is sin²(r) for even k and
// 1 − sin²(r) for odd k. Lanes beyond the limit, infinite or NaN take the library sine.
ALWAYS_INLINE __m256 sin_squared8(__m256 y) {
  const __m256 limit = _mm256_set1_ps(8192.0f);
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), y);
  // k is the nearest whole number of quarter turns. For y = 2, y · 2/π is 1.27, so k = 1 and r is
  // about 0.429; sin²(r) is about 0.173, and the odd k gives 1 − 0.173 = 0.827, which is sin²(2).
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(y, _mm256_set1_ps(0.636619772367581343f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The largest part of π/2 goes first, while k · 1.5703125 is still exact; the smaller parts then
  // restore the digits it lacks. Reordering or merging these steps loses precision in r for large
  // k.
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(1.5703125f), y);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(4.837512969970703125e-4f), r);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(7.54978995489188216e-8f), r);
  const __m256 z = _mm256_mul_ps(r, r);
  __m256 p = _mm256_set1_ps(-1.9515295891e-4f);
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(8.3321608736e-3f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-1.6666654611e-1f));
  // sin(r) as r + r · z · p(z), with r added last so that small arguments keep their relative
  // precision.
  const __m256 s = _mm256_fmadd_ps(_mm256_mul_ps(p, z), r, r);
  const __m256 s2 = _mm256_mul_ps(s, s);
  // The blend looks only at each lane's sign bit, so the parity of k is shifted there. This holds
  // for negative k too, whose lowest bit in two's complement is still its parity.
  const __m256i odd = _mm256_slli_epi32(_mm256_cvtps_epi32(k), 31);
  __m256 result = _mm256_blendv_ps(s2, _mm256_sub_ps(_mm256_set1_ps(1.0f), s2), _mm256_castsi256_ps(odd));
  // "Not less or equal, unordered" is also true for NaN, which a plain greater-than would miss. A
  // magnitude of exactly 8192 stays on the polynomial path.
  const int outside = _mm256_movemask_ps(_mm256_cmp_ps(magnitude, limit, _CMP_NLE_UQ));
  if (__builtin_expect(outside != 0, 0)) {
    // Only the flagged lanes are replaced, so a neighbour's large value leaves the other results
    // unchanged.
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
ALWAYS_INLINE __m256 snake8(__m256 x, const float* a, const float* ib) {
  return _mm256_fmadd_ps(_mm256_loadu_ps(ib), sin_squared8(_mm256_mul_ps(_mm256_loadu_ps(a), x)), x);
}

// Finishes elements i to i + 7, reading and writing eight full lanes; i counts elements, and byte
// offsets come from each type's size. A caller with fewer than eight left must supply padded
// buffers.
template <Real residual_type, Real residual_round, Real out_type>
ALWAYS_INLINE void finish8(const RowFinish& f, const float* v, int64_t i) {
  __m256 sum = _mm256_loadu_ps(v + i);
  if (f.residual) {
    __m256 branch =
        load8<residual_type>(static_cast<const char*>(f.residual) + i * int64_t(real_size(residual_type)), 0);
    if (f.residual_bias) branch = round8<residual_round>(_mm256_add_ps(branch, _mm256_loadu_ps(f.residual_bias + i)));
    sum = _mm256_add_ps(sum, branch);
  }
  // The activation takes this rounded y, so its result matches one computed later from the stored
  // row.
  const __m256 y = round8<out_type>(sum);
  const int64_t at = i * int64_t(real_size(out_type));
  if (f.out) store8<out_type>(static_cast<char*>(f.out) + at, y);
  if (f.activated)
    store8<out_type>(static_cast<char*>(f.activated) + at, round8<out_type>(snake8(y, f.snake_a + i, f.snake_ib + i)));
}

template <Real residual_type, Real residual_round, Real out_type>
void finish_row_typed(const RowFinish& f, float* v, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) finish8<residual_type, residual_round, out_type>(f, v, i);
  if (i == n) return;
  // The tail runs through the same lanes, from padded copies.
  const int64_t rest = n - i;
  // Each buffer has room for eight float32 values, the widest type. The inputs start zeroed
  // because finish8 loads all eight lanes; the outputs need no start value, as finish8 writes them
  // before they are copied.
  alignas(32) unsigned char residual[32] = {}, out[32], activated[32];
  // Zero padding also keeps the unused lanes at sin²(0), away from the slow library sine.
  alignas(32) float sums[8] = {}, bias[8] = {}, a8[8] = {}, ib8[8] = {};
  std::memcpy(sums, v + i, rest * sizeof(float));
  // The copy keeps null pointers null, so the tail skips the same parts as the full lanes; only
  // pointers that are set move to the padded buffers.
  RowFinish tail = f;
  if (f.residual) {
    std::memcpy(residual, static_cast<const char*>(f.residual) + i * int64_t(real_size(residual_type)),
                rest * real_size(residual_type));
    tail.residual = residual;
  }
  if (f.residual_bias) {
    std::memcpy(bias, f.residual_bias + i, rest * sizeof(float));
    tail.residual_bias = bias;
  }
  if (f.out) tail.out = out;
  if (f.activated) {
    std::memcpy(a8, f.snake_a + i, rest * sizeof(float));
    std::memcpy(ib8, f.snake_ib + i, rest * sizeof(float));
    tail.snake_a = a8;
    tail.snake_ib = ib8;
    tail.activated = activated;
  }
  finish8<residual_type, residual_round, out_type>(tail, sums, 0);
  const int64_t at = i * int64_t(real_size(out_type));
  // Only the remaining elements are copied back, so nothing beyond n is written. With n = 19, two
  // full steps cover 0 to 15 and this copies three.
  if (f.out) std::memcpy(static_cast<char*>(f.out) + at, out, rest * real_size(out_type));
  if (f.activated) std::memcpy(static_cast<char*>(f.activated) + at, activated, rest * real_size(out_type));
}

// Full steps of eight, then one padded step for the rest, so an element gets the same arithmetic
// wherever it sits in the row.
template <Real x_type, Real out_type>
void snake_row_typed(const void* x, const float* a, const float* ib, void* out, int64_t n) {
  const auto* in = static_cast<const char*>(x);
  auto* result = static_cast<char*>(out);
  const int64_t in_size = int64_t(real_size(x_type)), out_size = int64_t(real_size(out_type));
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    store8<out_type>(result + i * out_size,
                     round8<out_type>(snake8(load8<x_type>(in + i * in_size, 0), a + i, ib + i)));
  if (i == n) return;
  const int64_t rest = n - i;
  alignas(32) unsigned char padded[32] = {}, tail[32];
  alignas(32) float a8[8] = {}, ib8[8] = {};
  std::memcpy(padded, in + i * in_size, rest * in_size);
  std::memcpy(a8, a + i, rest * sizeof(float));
  std::memcpy(ib8, ib + i, rest * sizeof(float));
  store8<out_type>(tail, round8<out_type>(snake8(load8<x_type>(padded, 0), a8, ib8)));
  std::memcpy(result + i * out_size, tail, rest * out_size);
}

// Calls body.template operator()<type>() with the compile-time twin of `type`.
template <typename Body>
void with_type(Real type, Body&& body) {
  switch (type) {
    case Real::float32:
      body.template operator()<Real::float32>();
      return;
    case Real::bfloat16:
      body.template operator()<Real::bfloat16>();
      return;
    case Real::float16:
      body.template operator()<Real::float16>();
      return;
  }
}

}  // namespace

void snake_row_avx2(const void* x, Real x_type, const float* a, const float* ib, void* out, Real out_type, int64_t n) {
  // The two nested calls turn the run-time types into one of nine compiled bodies, so the loops
  // hold no type tests.
  with_type(x_type, [&]<Real X>() { with_type(out_type, [&]<Real O>() { snake_row_typed<X, O>(x, a, ib, out, n); }); });
}

void finish_row_avx2(const RowFinish& f, float* v, int64_t n) {
  // The common case of half-precision activations without a type mix gets its own copy.
  if (f.residual_type == f.out_type && f.residual_round == f.out_type) {
    with_type(f.out_type, [&]<Real O>() { finish_row_typed<O, O, O>(f, v, n); });
    return;
  }
  with_type(f.residual_type, [&]<Real R>() {
    with_type(f.residual_round,
              [&]<Real Q>() { with_type(f.out_type, [&]<Real O>() { finish_row_typed<R, Q, O>(f, v, n); }); });
  });
}

}  // namespace quillen::array::kernels
