// AVX2/FMA quantised matrix-vector products for 8- and 4-bit weights.
//
// Decoding is bound by how fast the weights stream from memory, so the inner loops do
// the least work per byte: the per-group bias term uses the precomputed group sums of x
// (sum_k (s q_k + b) x_k = s sum_k q_k x_k + b sum_k x_k), and the 4-bit loop reads x in
// an order that matches its shift-and-mask unpacking (see prepare_quantized_input).
// Each row is one sequential stream with four independent accumulators; two rows
// from distant parts of a thread's range run side by side.
#include <immintrin.h>

#include "engine/array/kernels/kernels.h"

namespace quillen::array::kernels {

namespace {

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

inline float horizontal_sum(__m256 v) {
  const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(folded, _mm_movehl_ps(folded, folded));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

inline __m256 bytes_to_float(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Bytes ahead of the current read position that are prefetched: rows are stored one
// after another, so a thread's chunk is a single sequential stream.
constexpr int64_t kPrefetchAhead = 2048;

// 8 bits: a unit of 32 values is 32 bytes, read four 8-value pieces at a time. R rows
// run side by side as separate streams, each with its own accumulators, so a row's
// arithmetic does not depend on R.
template <Real T, int R>
inline void rows_8bit(const QuantizedInput& in, int64_t m, const uint8_t* const* row, const int64_t* first_group,
                      const void* scales, const void* biases, float* result) {
  const int64_t K = in.K;
  const int gs = in.group_size;
  const int64_t groups = K / gs;
  const float* x = in.x_packed + m * K;
  const float* xsum = in.group_sums + m * groups;
  __m256 acc[R];
  float bias_sum[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm256_setzero_ps();
    bias_sum[r] = 0.0f;
  }
  for (int64_t g = 0; g < groups; ++g) {
    __m256 d[4][R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) d[0][r] = d[1][r] = d[2][r] = d[3][r] = _mm256_setzero_ps();
    for (int64_t k = g * gs; k < (g + 1) * gs; k += 32) {
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) _mm_prefetch(reinterpret_cast<const char*>(row[r] + k + kPrefetchAhead), _MM_HINT_T0);
      // Piece by piece across the rows, so each slice of x is loaded once and dies soon.
#pragma GCC unroll 4
      for (int piece = 0; piece < 4; ++piece) {
        const __m256 xv = _mm256_loadu_ps(x + k + 8 * piece);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
          d[piece][r] = _mm256_fmadd_ps(xv, bytes_to_float(row[r] + k + 8 * piece), d[piece][r]);
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 dot = _mm256_add_ps(_mm256_add_ps(d[0][r], d[1][r]), _mm256_add_ps(d[2][r], d[3][r]));
      acc[r] = _mm256_fmadd_ps(dot, _mm256_set1_ps(load_real<T>(scales, first_group[r] + g)), acc[r]);
      if (biases) bias_sum[r] += load_real<T>(biases, first_group[r] + g) * xsum[g];
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) result[r] = horizontal_sum(acc[r]) + bias_sum[r];
}

// 4 bits: a unit of 64 values is 32 bytes = eight 32-bit lanes of eight nibbles each.
// Nibble i of every lane is isolated with one shift and one mask, so lane j of piece i
// holds value 8j + i; x is stored in that order (prepare_quantized_input). Lanes 0-3
// and 4-7 belong to different groups when the group size is 32. R rows run side by
// side as in rows_8bit.
template <Real T, int R>
inline void rows_4bit(const QuantizedInput& in, int64_t m, const uint8_t* const* row, const int64_t* first_group,
                      const void* scales, const void* biases, float* result) {
  const int64_t K = in.K;
  const int gs = in.group_size;
  const int64_t groups = K / gs;
  const float* x = in.x_packed + m * K;
  const float* xsum = in.group_sums + m * groups;
  const __m256i mask = _mm256_set1_epi32(0x0f);
  __m256 acc[R];
  float bias_sum[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm256_setzero_ps();
    bias_sum[r] = 0.0f;
  }
  for (int64_t k = 0; k < K; k += 64) {
    const float* xk = x + k;
    const int64_t g = k / gs;
    // Piece by piece across the rows, so each slice of x is loaded once and dies soon.
    __m256i v[R];
    __m256 d[4][R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const uint8_t* p = row[r] + k / 2;
      _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
      v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
#pragma GCC unroll 8
    for (int piece = 0; piece < 8; ++piece) {
      const __m256 xv = _mm256_loadu_ps(xk + 8 * piece);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const __m256i shifted = _mm256_srli_epi32(v[r], 4 * piece);
        const __m256 q = _mm256_cvtepi32_ps(piece == 7 ? shifted : _mm256_and_si256(shifted, mask));
        d[piece % 4][r] = piece < 4 ? _mm256_mul_ps(xv, q) : _mm256_fmadd_ps(xv, q, d[piece % 4][r]);
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 d0 = d[0][r], d1 = d[1][r], d2 = d[2][r], d3 = d[3][r];
      const __m256 dot = _mm256_add_ps(_mm256_add_ps(d0, d1), _mm256_add_ps(d2, d3));
      const int64_t at = first_group[r] + g;
      __m256 scale;
      if (gs == 32) {
        scale = _mm256_set_m128(_mm_set1_ps(load_real<T>(scales, at + 1)), _mm_set1_ps(load_real<T>(scales, at)));
        if (biases)
          bias_sum[r] += load_real<T>(biases, at) * xsum[g] + load_real<T>(biases, at + 1) * xsum[g + 1];
      } else {
        scale = _mm256_set1_ps(load_real<T>(scales, at));
        if (biases && k % gs == 0) bias_sum[r] += load_real<T>(biases, at) * xsum[g];
      }
      acc[r] = _mm256_fmadd_ps(dot, scale, acc[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) result[r] = horizontal_sum(acc[r]) + bias_sum[r];
}

// One row of a multi-row kernel: the same arithmetic as in a pair.
template <Real T, int Bits, int R>
inline void run_rows(const QuantizedInput& in, int64_t m, const uint8_t* const* row, const int64_t* first_group,
                     const void* scales, const void* biases, float* result) {
  if constexpr (Bits == 8)
    rows_8bit<T, R>(in, m, row, first_group, scales, biases, result);
  else
    rows_4bit<T, R>(in, m, row, first_group, scales, biases, result);
}

template <Real T, int Bits>
void rows(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
          float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(wq);
  const int64_t row_bytes = in.K * Bits / 8;
  const int64_t groups = in.K / in.group_size;
  // Two streams per thread, the first and the second half of the range in step:
  // twice the reads in flight of one stream.
  const int64_t half = (n_end - n_begin) / 2;
  for (int64_t i = 0; i < half; ++i) {
    const int64_t a = n_begin + i, b = n_begin + half + i;
    const uint8_t* pair[2] = {bytes + a * row_bytes, bytes + b * row_bytes};
    const int64_t first[2] = {a * groups, b * groups};
    for (int64_t m = 0; m < in.M; ++m) {
      float result[2];
      run_rows<T, Bits, 2>(in, m, pair, first, scales, biases, result);
      out[m * ldo + a] = result[0];
      out[m * ldo + b] = result[1];
    }
  }
  for (int64_t n = n_begin + 2 * half; n < n_end; ++n) {
    const uint8_t* one[1] = {bytes + n * row_bytes};
    const int64_t first[1] = {n * groups};
    for (int64_t m = 0; m < in.M; ++m) run_rows<T, Bits, 1>(in, m, one, first, scales, biases, out + m * ldo + n);
  }
}

}  // namespace

void dequantize_rows_avx2(const uint32_t* wq, const void* scales, const void* biases,
                          Real scale_type, int64_t columns, int group_size, int bits, float* out,
                          int64_t row_begin, int64_t row_end) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(wq);
  const int64_t row_bytes = columns * bits / 8;
  const int64_t groups = columns / group_size;
  const auto load = [&](const void* p, int64_t index) {
    switch (scale_type) {
      case Real::float32: return load_real<Real::float32>(p, index);
      case Real::bfloat16: return load_real<Real::bfloat16>(p, index);
      case Real::float16: return load_real<Real::float16>(p, index);
    }
    return 0.0f;
  };
  for (int64_t r = row_begin; r < row_end; ++r) {
    const uint8_t* row = bytes + r * row_bytes;
    float* destination = out + r * columns;
    for (int64_t g = 0; g < groups; ++g) {
      const __m256 scale = _mm256_set1_ps(load(scales, r * groups + g));
      const __m256 bias = _mm256_set1_ps(biases ? load(biases, r * groups + g) : 0.0f);
      for (int64_t c = g * group_size; c < (g + 1) * group_size; c += 16) {
        __m256 q0, q1;
        if (bits == 8) {
          q0 = bytes_to_float(row + c);
          q1 = bytes_to_float(row + c + 8);
        } else {
          // 8 bytes hold 16 values, low nibble first: spread them to 16 bytes in order.
          const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + c / 2));
          const __m128i low = _mm_and_si128(packed, _mm_set1_epi8(0x0f));
          const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(0x0f));
          const __m128i ordered = _mm_unpacklo_epi8(low, high);
          q0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(ordered));
          q1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(ordered, ordered)));
        }
        _mm256_storeu_ps(destination + c, _mm256_fmadd_ps(scale, q0, bias));
        _mm256_storeu_ps(destination + c + 8, _mm256_fmadd_ps(scale, q1, bias));
      }
    }
  }
}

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
