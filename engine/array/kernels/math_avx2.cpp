// AVX2/FMA float32 math: exp, log, sin, cos, tanh, erf, sigmoid, eight lanes
// at a time, within a few ulps of the C library. A value's result never depends
// on where it lies in the array: tails run through the same lanes from a padded
// copy, and only the lanes a polynomial cannot take (trigonometry of large
// arguments) go through the generic bodies.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "engine/array/kernels/bodies.h"

namespace quillen::array::kernels {
namespace {

inline __m256 exp8(__m256 x) {
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
  const __m256 ln2_hi = _mm256_set1_ps(0.693359375f);
  const __m256 ln2_lo = _mm256_set1_ps(-2.12194440e-4f);
  const __m256 max_input = _mm256_set1_ps(88.72283935546875f);  // log(FLT_MAX)
  const __m256 min_input = _mm256_set1_ps(-103.972084045410f);  // below: rounds to 0
  __m256 clamped = _mm256_min_ps(_mm256_max_ps(x, min_input), max_input);
  __m256 n = _mm256_round_ps(_mm256_mul_ps(clamped, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, ln2_hi, clamped);
  r = _mm256_fnmadd_ps(n, ln2_lo, r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  __m256 r2 = _mm256_mul_ps(r, r);
  p = _mm256_fmadd_ps(p, r2, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n in two factors, so n = 128 (near FLT_MAX) and n < -126 (subnormal
  // results) stay representable.
  __m256i whole = _mm256_cvtps_epi32(n);
  __m256i half = _mm256_srai_epi32(whole, 1);
  __m256i rest = _mm256_sub_epi32(whole, half);
  __m256 scale1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, _mm256_set1_epi32(127)), 23));
  __m256 scale2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(rest, _mm256_set1_epi32(127)), 23));
  __m256 result = _mm256_mul_ps(_mm256_mul_ps(p, scale1), scale2);
  // Beyond the range: +inf above, 0 below; NaN stays NaN.
  result = _mm256_blendv_ps(result, _mm256_set1_ps(INFINITY), _mm256_cmp_ps(x, max_input, _CMP_GT_OQ));
  result = _mm256_blendv_ps(result, _mm256_setzero_ps(), _mm256_cmp_ps(x, min_input, _CMP_LT_OQ));
  result = _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  return result;
}

inline __m256 log8(__m256 x) {
  // Subnormal inputs are scaled into the normal range first.
  const __m256 smallest_normal = _mm256_set1_ps(1.17549435e-38f);
  __m256 is_subnormal = _mm256_cmp_ps(x, smallest_normal, _CMP_LT_OQ);
  __m256 scaled = _mm256_blendv_ps(x, _mm256_mul_ps(x, _mm256_set1_ps(8388608.0f)), is_subnormal);
  __m256i bits = _mm256_castps_si256(scaled);
  __m256i exponent_bits = _mm256_srli_epi32(bits, 23);
  __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(exponent_bits, _mm256_set1_epi32(126)));
  e = _mm256_sub_ps(e, _mm256_and_ps(is_subnormal, _mm256_set1_ps(23.0f)));
  // Mantissa in [0.5, 1).
  __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f000000)));
  // Move to [sqrt(0.5), sqrt(2)): m < sqrt(0.5) -> m = 2m - 1, e -= 1; else m = m - 1.
  __m256 below = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
  e = _mm256_sub_ps(e, _mm256_and_ps(below, _mm256_set1_ps(1.0f)));
  m = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(below, m)), _mm256_set1_ps(1.0f));
  __m256 z = _mm256_mul_ps(m, m);
  __m256 y = _mm256_set1_ps(7.0376836292e-2f);
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.1514610310e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(1.1676998740e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.2420140846e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(1.4249322787e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.6668057665e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(2.0000714765e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-2.4999993993e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(3.3333331174e-1f));
  y = _mm256_mul_ps(_mm256_mul_ps(y, m), z);
  y = _mm256_fmadd_ps(e, _mm256_set1_ps(-2.12194440e-4f), y);
  y = _mm256_fnmadd_ps(z, _mm256_set1_ps(0.5f), y);
  __m256 result = _mm256_add_ps(m, y);
  result = _mm256_fmadd_ps(e, _mm256_set1_ps(0.693359375f), result);
  // Special values: log(0) = -inf, log(x < 0) = NaN, log(inf) = inf, NaN stays NaN.
  result = _mm256_blendv_ps(result, _mm256_set1_ps(-INFINITY), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ));
  result = _mm256_blendv_ps(result, _mm256_set1_ps(NAN), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  result = _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, _mm256_set1_ps(INFINITY), _CMP_EQ_OQ));
  result = _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  return result;
}

// sin (cosine = false) or cos of |x| <= 8192; callers check the range.
inline __m256 sincos8(__m256 x, bool cosine) {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  __m256 sign = cosine ? _mm256_setzero_ps() : _mm256_and_ps(x, sign_mask);
  __m256 ax = _mm256_andnot_ps(sign_mask, x);
  // j = round-up-to-even of |x| * 4/pi.
  __m256i j = _mm256_cvttps_epi32(_mm256_mul_ps(ax, _mm256_set1_ps(1.27323954473516f)));
  j = _mm256_and_si256(_mm256_add_epi32(j, _mm256_set1_epi32(1)), _mm256_set1_epi32(~1));
  __m256 y = _mm256_cvtepi32_ps(j);
  if (cosine) j = _mm256_sub_epi32(j, _mm256_set1_epi32(2));
  // Sign flip for octants 4..7; polynomial choice for octants 2, 3, 6, 7.
  __m256i swap_sign = _mm256_slli_epi32(_mm256_and_si256(j, _mm256_set1_epi32(4)), 29);
  __m256 use_cos_poly =
      _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(j, _mm256_set1_epi32(2)), _mm256_setzero_si256()));
  if (cosine) {
    sign = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_andnot_si256(j, _mm256_set1_epi32(4)), 29));
  } else {
    sign = _mm256_xor_ps(sign, _mm256_castsi256_ps(swap_sign));
  }
  // Extended-precision reduction: ax - y * pi/4 in three parts.
  ax = _mm256_fmadd_ps(y, _mm256_set1_ps(-0.78515625f), ax);
  ax = _mm256_fmadd_ps(y, _mm256_set1_ps(-2.4187564849853515625e-4f), ax);
  ax = _mm256_fmadd_ps(y, _mm256_set1_ps(-3.77489497744594108e-8f), ax);
  __m256 z = _mm256_mul_ps(ax, ax);
  // cos polynomial
  __m256 c = _mm256_set1_ps(2.443315711809948e-5f);
  c = _mm256_fmadd_ps(c, z, _mm256_set1_ps(-1.388731625493765e-3f));
  c = _mm256_fmadd_ps(c, z, _mm256_set1_ps(4.166664568298827e-2f));
  c = _mm256_mul_ps(_mm256_mul_ps(c, z), z);
  c = _mm256_fnmadd_ps(z, _mm256_set1_ps(0.5f), c);
  c = _mm256_add_ps(c, _mm256_set1_ps(1.0f));
  // sin polynomial
  __m256 s = _mm256_set1_ps(-1.9515295891e-4f);
  s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(8.3321608736e-3f));
  s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(-1.6666654611e-1f));
  s = _mm256_mul_ps(s, z);
  s = _mm256_fmadd_ps(s, ax, ax);
  // In the cosine-shifted octants the roles of the two polynomials swap.
  __m256 result = cosine
                      ? _mm256_blendv_ps(c, s, use_cos_poly)
                      : _mm256_blendv_ps(s, c, _mm256_xor_ps(use_cos_poly, _mm256_castsi256_ps(_mm256_set1_epi32(-1))));
  return _mm256_xor_ps(result, sign);
}

inline __m256 erf8(__m256 x) {
  // Rational approximation on [-4, 4]; erf is +-1 to float precision beyond.
  __m256 c = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-4.0f)), _mm256_set1_ps(4.0f));
  __m256 x2 = _mm256_mul_ps(c, c);
  __m256 p = _mm256_set1_ps(-2.72614225801306e-10f);
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(2.77068142495902e-08f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-2.10102402082508e-06f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-5.69250639462346e-05f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-7.34990630326855e-04f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-2.95459980854025e-03f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-1.60960333262415e-02f));
  p = _mm256_mul_ps(p, c);
  __m256 q = _mm256_set1_ps(-1.45660718464996e-05f);
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-2.13374055278905e-04f));
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-1.68282697438203e-03f));
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-7.37332916720468e-03f));
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-1.42647390514189e-02f));
  __m256 result = _mm256_div_ps(p, q);
  result = _mm256_min_ps(_mm256_max_ps(result, _mm256_set1_ps(-1.0f)), _mm256_set1_ps(1.0f));
  return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

inline __m256 tanh8(__m256 x) {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  __m256 ax = _mm256_andnot_ps(sign_mask, x);
  // Small |x|: odd polynomial, keeps relative accuracy near 0.
  __m256 z = _mm256_mul_ps(x, x);
  __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
  __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), x, x);
  // Large |x|: 1 - 2 / (exp(2|x|) + 1), with the sign of x.
  __m256 e = exp8(_mm256_add_ps(ax, ax));
  __m256 large =
      _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f))));
  large = _mm256_or_ps(large, _mm256_and_ps(x, sign_mask));
  __m256 result = _mm256_blendv_ps(large, small, _mm256_cmp_ps(ax, _mm256_set1_ps(0.625f), _CMP_LT_OQ));
  return _mm256_blendv_ps(result, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

inline __m256 sigmoid8(__m256 x) {
  __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
  return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// Runs `block(in, out)` over eight lanes at a time; the last few values go
// through the same lanes from a zero-padded copy.
template <typename Block>
void in_blocks_of_eight(const float* in, float* out, int64_t n, Block&& block) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) block(in + i, out + i);
  if (i == n) return;
  const std::size_t rest = std::size_t(n - i);
  alignas(32) float padded[8] = {}, result[8];
  std::memcpy(padded, in + i, rest * sizeof(float));
  block(padded, result);
  std::memcpy(out + i, result, rest * sizeof(float));
}

template <__m256 (*F)(__m256)>
void apply(const float* in, float* out, int64_t n) {
  in_blocks_of_eight(in, out, n, [](const float* x, float* y) { _mm256_storeu_ps(y, F(_mm256_loadu_ps(x))); });
}

template <bool Cosine, void (*Generic)(const float*, float*, int64_t)>
void apply_trig(const float* in, float* out, int64_t n) {
  in_blocks_of_eight(in, out, n, [](const float* x, float* y) {
    const __m256 v = _mm256_loadu_ps(x);
    _mm256_storeu_ps(y, sincos8(v, Cosine));
    // Large arguments (and inf/NaN) need the library's careful reduction: those
    // lanes alone, so a neighbour never changes a value's result.
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    int out_of_range = _mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(8192.0f), _CMP_NLE_UQ));
    for (int lane = 0; out_of_range != 0; ++lane, out_of_range >>= 1)
      if (out_of_range & 1) Generic(x + lane, y + lane, 1);
  });
}

}  // namespace

void exp_f32_avx2(const float* in, float* out, int64_t n) { apply<exp8>(in, out, n); }
void log_f32_avx2(const float* in, float* out, int64_t n) { apply<log8>(in, out, n); }
void sin_f32_avx2(const float* in, float* out, int64_t n) { apply_trig<false, sin_f32_generic>(in, out, n); }
void cos_f32_avx2(const float* in, float* out, int64_t n) { apply_trig<true, cos_f32_generic>(in, out, n); }
void tanh_f32_avx2(const float* in, float* out, int64_t n) { apply<tanh8>(in, out, n); }
void erf_f32_avx2(const float* in, float* out, int64_t n) { apply<erf8>(in, out, n); }
void sigmoid_f32_avx2(const float* in, float* out, int64_t n) { apply<sigmoid8>(in, out, n); }

}  // namespace quillen::array::kernels
