// AVX2/FMA quantised matrix-vector products for 8- and 4-bit weights.
//
// Decoding is bound by how fast the weights stream from memory, so the inner loops do
// the least work per byte: the per-group bias term uses the precomputed group sums of x
// (sum_k (s q_k + b) x_k = s sum_k q_k x_k + b sum_k x_k), and the 4-bit loop reads x in
// an order that matches a plain low/high nibble split (see prepare_quantized_input).
// Four weight rows run side by side to hide FMA latency; each row's arithmetic is the
// same whether it runs in a block of four or alone.
#include <immintrin.h>

#include "engine/array/kernels/kernels.h"

namespace quillen::array::kernels {

namespace {

template <Real T>
inline float load_real(const void* p, int64_t index) {
  if constexpr (T == Real::float32)
    return static_cast<const float*>(p)[index];
  else if constexpr (T == Real::bfloat16)
    return bfloat16_to_float(static_cast<const uint16_t*>(p)[index]);
  else
    return float16_to_float(static_cast<const uint16_t*>(p)[index]);
}

inline float horizontal_sum(__m256 v) {
  const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(folded, _mm_movehl_ps(folded, folded));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

inline __m256 bytes_to_float(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

inline __m256 low_bytes_to_float(__m128i v) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)); }
inline __m256 high_bytes_to_float(__m128i v) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(v, v)));
}

// R rows starting at n, one activation row m.
template <Real T, int Bits, int R>
inline void row_block(const QuantizedInput& in, int64_t m, const uint8_t* wq_bytes,
                      int64_t row_bytes, const void* scales, const void* biases, int64_t n,
                      float* sums) {
  const int64_t K = in.K;
  const int gs = in.group_size;
  const int64_t groups = K / gs;
  const float* x = in.x_packed + m * K;
  const float* xsum = in.group_sums + m * groups;
  const uint8_t* rows[R];
  for (int r = 0; r < R; ++r) rows[r] = wq_bytes + (n + r) * row_bytes;
  __m256 acc[R];
  float bias_sum[R];
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm256_setzero_ps();
    bias_sum[r] = 0.0f;
  }
  for (int64_t g = 0; g < groups; ++g) {
    __m256 d0[R], d1[R];
    for (int r = 0; r < R; ++r) d0[r] = d1[r] = _mm256_setzero_ps();
    const int64_t k_end = (g + 1) * gs;
    for (int64_t k = g * gs; k < k_end; k += 32) {
      const __m256 x0 = _mm256_loadu_ps(x + k);
      const __m256 x1 = _mm256_loadu_ps(x + k + 8);
      const __m256 x2 = _mm256_loadu_ps(x + k + 16);
      const __m256 x3 = _mm256_loadu_ps(x + k + 24);
      for (int r = 0; r < R; ++r) {
        __m256 w0, w1, w2, w3;
        if constexpr (Bits == 8) {
          const uint8_t* p = rows[r] + k;
          w0 = bytes_to_float(p);
          w1 = bytes_to_float(p + 8);
          w2 = bytes_to_float(p + 16);
          w3 = bytes_to_float(p + 24);
        } else {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + k / 2));
          const __m128i nibble = _mm_set1_epi8(0x0f);
          const __m128i low = _mm_and_si128(v, nibble);
          const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
          w0 = low_bytes_to_float(low);
          w1 = high_bytes_to_float(low);
          w2 = low_bytes_to_float(high);
          w3 = high_bytes_to_float(high);
        }
        d0[r] = _mm256_fmadd_ps(x0, w0, d0[r]);
        d1[r] = _mm256_fmadd_ps(x1, w1, d1[r]);
        d0[r] = _mm256_fmadd_ps(x2, w2, d0[r]);
        d1[r] = _mm256_fmadd_ps(x3, w3, d1[r]);
      }
    }
    for (int r = 0; r < R; ++r) {
      const int64_t at = (n + r) * groups + g;
      const float scale = load_real<T>(scales, at);
      acc[r] = _mm256_fmadd_ps(_mm256_add_ps(d0[r], d1[r]), _mm256_set1_ps(scale), acc[r]);
      if (biases) bias_sum[r] += load_real<T>(biases, at) * xsum[g];
    }
  }
  for (int r = 0; r < R; ++r) sums[r] = horizontal_sum(acc[r]) + bias_sum[r];
}

template <Real T, int Bits>
void rows(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
          float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(wq);
  const int64_t row_bytes = in.K * Bits / 8;
  float sums[4];
  int64_t n = n_begin;
  for (; n + 4 <= n_end; n += 4)
    for (int64_t m = 0; m < in.M; ++m) {
      row_block<T, Bits, 4>(in, m, bytes, row_bytes, scales, biases, n, sums);
      for (int r = 0; r < 4; ++r) out[m * ldo + n + r] = sums[r];
    }
  for (; n < n_end; ++n)
    for (int64_t m = 0; m < in.M; ++m) {
      row_block<T, Bits, 1>(in, m, bytes, row_bytes, scales, biases, n, sums);
      out[m * ldo + n] = sums[0];
    }
}

}  // namespace

void quantized_rows_avx2(const QuantizedInput& in, const uint32_t* wq, const void* scales,
                         const void* biases, Real scale_type, float* out, int64_t ldo,
                         int64_t n_begin, int64_t n_end) {
  if (in.bits == 8) {
    switch (scale_type) {
      case Real::float32: return rows<Real::float32, 8>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      case Real::bfloat16: return rows<Real::bfloat16, 8>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      case Real::float16: return rows<Real::float16, 8>(in, wq, scales, biases, out, ldo, n_begin, n_end);
    }
  } else {
    switch (scale_type) {
      case Real::float32: return rows<Real::float32, 4>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      case Real::bfloat16: return rows<Real::bfloat16, 4>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      case Real::float16: return rows<Real::float16, 4>(in, wq, scales, biases, out, ldo, n_begin, n_end);
    }
  }
}

}  // namespace quillen::array::kernels
