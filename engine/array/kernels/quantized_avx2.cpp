// AVX2/FMA quantised matrix-vector products for 8- and 4-bit weights.
//
// Decoding is bound by how fast the weights stream from memory, so the inner loops do
// the least work per byte: the per-group bias term uses the precomputed group sums of x
// (sum_k (s q_k + b) x_k = s sum_k q_k x_k + b sum_k x_k), and the 4-bit loop reads x in
// an order that matches its shift-and-mask unpacking (see prepare_quantized_input).
// Each row is one sequential stream with four independent accumulators; two rows
// from distant parts of a thread's range run side by side.
//
// Half-precision inputs take the fixed-point kernels: x in 16-bit fixed point per
// group (prepare_fixed_input_avx2) and exact integer products summed in pairs (8-bit
// weights widened to 16 bits for vpmaddwd, 4-bit ones kept as bytes for vpmaddubsw).
// That is about half the instructions per weight byte of converting every weight to
// float; on 8 threads a core computes while its next weights are still on their way,
// so fewer instructions mean more bandwidth.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/fixed_factors_avx2.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/vector_avx2.h"

namespace quillen::array::kernels {

namespace {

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
      if (biases) bias_sum[r] = std::fma(load_real<T>(biases, first_group[r] + g), xsum[g], bias_sum[r]);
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
          bias_sum[r] = std::fma(load_real<T>(biases, at + 1), xsum[g + 1],
                                 std::fma(load_real<T>(biases, at), xsum[g], bias_sum[r]));
      } else {
        scale = _mm256_set1_ps(load_real<T>(scales, at));
        if (biases && k % gs == 0) bias_sum[r] = std::fma(load_real<T>(biases, at), xsum[g], bias_sum[r]);
      }
      acc[r] = _mm256_fmadd_ps(dot, scale, acc[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) result[r] = horizontal_sum(acc[r]) + bias_sum[r];
}

// ---- fixed-point input -------------------------------------------------------------

inline float horizontal_max(__m256 v) {
  const __m128 folded = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_max_ps(folded, _mm_movehl_ps(folded, folded));
  return _mm_cvtss_f32(_mm_max_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// 8 bits: a unit of 32 values is 32 bytes = sixteen 16-bit lanes of two bytes; the
// low byte of lane j is value 2j, the high byte value 2j + 1, isolated with a mask
// and a shift (no lane-crossing widening, which costs twice the shuffle work), and
// x is stored evens first, then odds, to match. R rows run side by side, each with
// its own accumulators.
template <Real T, int R, int GS>
inline void rows_8bit_fixed(const QuantizedInput& in, int64_t m, const uint8_t* const* row, const int64_t* first_group,
                            const void* scales, const void* biases, float* result) {
  const int64_t K = in.K;
  constexpr int gs = GS;
  const int64_t groups = K / gs;
  const int16_t* x = in.x_fixed + m * K;
  const float* step = in.fixed_steps + m * groups;
  const float* xsum = in.group_sums + m * groups;
  const __m256i low_bytes = _mm256_set1_epi16(0x00ff);
  __m256 acc[R], bias_terms[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = bias_terms[r] = _mm256_setzero_ps();
  for (int64_t block = 0; block < groups; block += 8) {
    const int64_t count = std::min<int64_t>(8, groups - block);
    alignas(32) float factor[R][8];
    start_block<T, R>(scales, biases, first_group, block, step, xsum, count, factor, bias_terms);
    __m256 block_acc[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) block_acc[r] = _mm256_setzero_ps();
    for (int64_t g = block; g < block + count; ++g) {
      __m256i sum[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) sum[r] = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (int unit = 0; unit < gs; unit += 32) {  // a constant count: unrolled whole
        const int64_t k = g * gs + unit;
        __m256i x_even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
        __m256i x_odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k + 16));
        // Kept in registers: folded into each row's multiply they would be loaded
        // once per row, and loads are what this loop runs out of first.
        asm("" : "+x"(x_even), "+x"(x_odd));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          if (unit % 64 == 0) _mm_prefetch(reinterpret_cast<const char*>(row[r] + k + kPrefetchAhead), _MM_HINT_T0);
          __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row[r] + k));
          asm("" : "+x"(w));
          const __m256i even = _mm256_madd_epi16(_mm256_and_si256(w, low_bytes), x_even);
          const __m256i odd = _mm256_madd_epi16(_mm256_srli_epi16(w, 8), x_odd);
          sum[r] = _mm256_add_epi32(sum[r], _mm256_add_epi32(even, odd));
        }
      }
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const __m256 dot = _mm256_cvtepi32_ps(sum[r]);
        block_acc[r] = _mm256_fmadd_ps(dot, _mm256_broadcast_ss(&factor[r][g - block]), block_acc[r]);
      }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) acc[r] = _mm256_add_ps(acc[r], block_acc[r]);
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) result[r] = horizontal_sum(acc[r]) + horizontal_sum(bias_terms[r]);
}

// rows_8bit_fixed for one weight row against MT input rows: each unit of weights
// is widened once and multiplied into every input row, so the widening and the
// weight loads are shared. Each input row's arithmetic is rows_8bit_fixed's, step
// for step (integer sums are exact in any order), so its result is the same bits.
template <Real T, int MT, int GS>
inline void inputs_8bit_fixed(const QuantizedInput& in, const uint8_t* row, int64_t first_group, const void* scales,
                              const void* biases, float* out, int64_t ldo) {
  const int64_t K = in.K;
  constexpr int gs = GS;
  const int64_t groups = K / gs;
  const __m256i low_bytes = _mm256_set1_epi16(0x00ff);
  // The bias terms in a pass of their own, the same sum as rows_8bit_fixed forms:
  // the main loop's accumulators then keep every register.
  __m256 acc[MT], bias_terms[MT];
#pragma GCC unroll 4
  for (int m = 0; m < MT; ++m) acc[m] = bias_terms[m] = _mm256_setzero_ps();
  for (int64_t block = 0; block < groups; block += 8) {
    const int64_t count = std::min<int64_t>(8, groups - block);
#pragma GCC unroll 4
    for (int m = 0; m < MT; ++m)
      bias_terms[m] = block_factors<T>(scales, biases, first_group + block, in.fixed_steps + m * groups + block,
                                       in.group_sums + m * groups + block, count, bias_terms[m])
                          .bias_terms;
  }
  alignas(32) float bias_sum[MT][8];
#pragma GCC unroll 4
  for (int m = 0; m < MT; ++m) _mm256_store_ps(bias_sum[m], bias_terms[m]);
  for (int64_t block = 0; block < groups; block += 8) {
    const int64_t count = std::min<int64_t>(8, groups - block);
    alignas(32) float factor[MT][8];
#pragma GCC unroll 4
    for (int m = 0; m < MT; ++m)
      _mm256_store_ps(factor[m],
                      block_factors<T>(scales, nullptr, first_group + block, in.fixed_steps + m * groups + block,
                                       in.group_sums + m * groups + block, count, _mm256_setzero_ps())
                          .factor);
    __m256 block_acc[MT];
#pragma GCC unroll 4
    for (int m = 0; m < MT; ++m) block_acc[m] = _mm256_setzero_ps();
    for (int64_t g = block; g < block + count; ++g) {
      __m256i sum[MT];
#pragma GCC unroll 4
      for (int m = 0; m < MT; ++m) sum[m] = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (int unit = 0; unit < gs; unit += 32) {
        const int64_t k = g * gs + unit;
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k));
        const __m256i w_even = _mm256_and_si256(w, low_bytes);
        const __m256i w_odd = _mm256_srli_epi16(w, 8);
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) {
          const int16_t* x = in.x_fixed + m * K + k;
          const __m256i even = _mm256_madd_epi16(w_even, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)));
          const __m256i odd = _mm256_madd_epi16(w_odd, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16)));
          sum[m] = _mm256_add_epi32(sum[m], _mm256_add_epi32(even, odd));
        }
      }
#pragma GCC unroll 4
      for (int m = 0; m < MT; ++m)
        block_acc[m] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[m]), _mm256_broadcast_ss(&factor[m][g - block]), block_acc[m]);
    }
#pragma GCC unroll 4
    for (int m = 0; m < MT; ++m) acc[m] = _mm256_add_ps(acc[m], block_acc[m]);
  }
#pragma GCC unroll 4
  for (int m = 0; m < MT; ++m) out[m * ldo] = horizontal_sum(acc[m]) + horizontal_sum(_mm256_load_ps(bias_sum[m]));
}

// 4 bits: a unit of 64 values is 32 bytes; byte i holds value 2i (low nibble) and
// 2i + 1 (high nibble), isolated as bytes with one shift and two masks. x = 256 h + l
// is stored split into its signed high bytes h and unsigned low bytes l, evens then
// odds of each (prepare_fixed), so vpmaddubsw multiplies 32 nibbles at once: the
// nibbles times h, and l times the nibbles, summed in 16 bits (at most 4 * 15 * 255
// per unit, so two units fit), then widened and combined as 256 sum(q h) + sum(q l).
// Half the unpacking work of 16-bit nibbles; 32-bit lane j still holds the exact sum
// over values 8j to 8j + 7 of the step, so the float steps after it see the same
// integers. Lanes 0-3 and 4-7 belong to different groups when the group size is 32.
// R rows run side by side.
template <Real T, int R, int GS>
inline void rows_4bit_fixed(const QuantizedInput& in, int64_t m, const uint8_t* const* row, const int64_t* first_group,
                            const void* scales, const void* biases, float* result) {
  const int64_t K = in.K;
  constexpr int gs = GS;
  // A step covers one group, or two groups of 32 (one 64-value unit).
  constexpr int step_groups = gs == 32 ? 2 : 1;
  constexpr int step_values = gs == 32 ? 64 : gs;
  static_assert(step_values <= 128, "the 16-bit sums hold two units at most");
  const int64_t groups = K / gs;
  const int16_t* x = in.x_fixed + m * K;
  const float* step = in.fixed_steps + m * groups;
  const float* xsum = in.group_sums + m * groups;
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i high_weight = _mm256_set1_epi16(256);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[R], bias_terms[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = bias_terms[r] = _mm256_setzero_ps();
  // Blocks of eight groups (a whole number of steps at any group size).
  for (int64_t block = 0; block < groups; block += 8) {
    const int64_t count = std::min<int64_t>(8, groups - block);
    alignas(32) float factor[R][8];
    start_block<T, R>(scales, biases, first_group, block, step, xsum, count, factor, bias_terms);
    for (int64_t g = 0; g < count; g += step_groups) {
      __m256i high_sum[R], low_sum[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) high_sum[r] = low_sum[r] = _mm256_setzero_si256();
#pragma GCC unroll 2
      for (int unit = 0; unit < step_values; unit += 64) {
        const int64_t k = (block + g) * gs + unit;
        const auto* xb = reinterpret_cast<const __m256i*>(x + k);
        __m256i high_even = _mm256_loadu_si256(xb), high_odd = _mm256_loadu_si256(xb + 1);
        __m256i low_even = _mm256_loadu_si256(xb + 2), low_odd = _mm256_loadu_si256(xb + 3);
        // Kept in registers: folded into each row's multiply they would be loaded once per row.
        asm("" : "+x"(high_even), "+x"(high_odd), "+x"(low_even), "+x"(low_odd));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const uint8_t* bytes = row[r] + k / 2;
          _mm_prefetch(reinterpret_cast<const char*>(bytes + kPrefetchAhead), _MM_HINT_T0);
          const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
          const __m256i even = _mm256_and_si256(v, low_nibbles);
          const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibbles);
          high_sum[r] = _mm256_add_epi16(high_sum[r], _mm256_add_epi16(_mm256_maddubs_epi16(even, high_even),
                                                                       _mm256_maddubs_epi16(odd, high_odd)));
          low_sum[r] = _mm256_add_epi16(
              low_sum[r], _mm256_add_epi16(_mm256_maddubs_epi16(low_even, even), _mm256_maddubs_epi16(low_odd, odd)));
        }
      }
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const __m256i sum =
            _mm256_add_epi32(_mm256_madd_epi16(high_sum[r], high_weight), _mm256_madd_epi16(low_sum[r], ones));
        // With groups of 32, the unit's low half belongs to group g, its high half to g + 1.
        const __m256 scale = gs == 32
                                 ? _mm256_set_m128(_mm_broadcast_ss(&factor[r][g + 1]), _mm_broadcast_ss(&factor[r][g]))
                                 : _mm256_broadcast_ss(&factor[r][g]);
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, acc[r]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) result[r] = horizontal_sum(acc[r]) + horizontal_sum(bias_terms[r]);
}

// One row of a multi-row kernel: the same arithmetic as in a pair.
template <Real T, int Bits, int R>
inline void run_rows(const QuantizedInput& in, int64_t m, const uint8_t* const* row, const int64_t* first_group,
                     const void* scales, const void* biases, float* result) {
  if (in.x_fixed) {
    with_group_size(in.group_size, [&]<int GS>() {
      if constexpr (Bits == 8)
        rows_8bit_fixed<T, R, GS>(in, m, row, first_group, scales, biases, result);
      else
        rows_4bit_fixed<T, R, GS>(in, m, row, first_group, scales, biases, result);
    });
  } else {
    if constexpr (Bits == 8)
      rows_8bit<T, R>(in, m, row, first_group, scales, biases, result);
    else
      rows_4bit<T, R>(in, m, row, first_group, scales, biases, result);
  }
}

// Input rows four at a time per weight row (see inputs_8bit_fixed), then the rest.
template <Real T, int GS>
void rows_8bit_fixed_inputs(const QuantizedInput& in, const uint8_t* bytes, const void* scales, const void* biases,
                            float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  const int64_t row_bytes = in.K;
  const int64_t groups = in.K / GS;
  for (int64_t n = n_begin; n < n_end; ++n) {
    const uint8_t* row = bytes + n * row_bytes;
    int64_t m = 0;
    for (; m + 4 <= in.M; m += 4)
      inputs_8bit_fixed<T, 4, GS>(in.rows(m, 4), row, n * groups, scales, biases, out + m * ldo + n, ldo);
    float* rest = out + m * ldo + n;
    switch (in.M - m) {
      case 3:
        inputs_8bit_fixed<T, 3, GS>(in.rows(m, 3), row, n * groups, scales, biases, rest, ldo);
        break;
      case 2:
        inputs_8bit_fixed<T, 2, GS>(in.rows(m, 2), row, n * groups, scales, biases, rest, ldo);
        break;
      case 1:
        inputs_8bit_fixed<T, 1, GS>(in.rows(m, 1), row, n * groups, scales, biases, rest, ldo);
        break;
      default:
        break;
    }
  }
}

template <Real T, int Bits>
void rows(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases, float* out, int64_t ldo,
          int64_t n_begin, int64_t n_end) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(wq);
  const int64_t row_bytes = in.K * Bits / 8;
  const int64_t groups = in.K / in.group_size;
  if constexpr (Bits == 8) {
    if (in.x_fixed && in.M >= kSharedWeightInputs) {
      switch (in.group_size) {
        case 32:
          return rows_8bit_fixed_inputs<T, 32>(in, bytes, scales, biases, out, ldo, n_begin, n_end);
        case 64:
          return rows_8bit_fixed_inputs<T, 64>(in, bytes, scales, biases, out, ldo, n_begin, n_end);
        default:
          return rows_8bit_fixed_inputs<T, 128>(in, bytes, scales, biases, out, ldo, n_begin, n_end);
      }
    }
  }
  // Two streams per thread, the first and the second half of the range in step:
  // twice the reads in flight of one stream.
  const int64_t half = (n_end - n_begin) / 2;
  // The factors are streams of their own, a line every few rows: fetched as far
  // ahead (in rows) as the weights are.
  const int64_t factor_bytes = groups * int64_t(sizeof(uint16_t)) * (T == Real::float32 ? 2 : 1);
  const int64_t rows_ahead = std::max<int64_t>(1, kPrefetchAhead / row_bytes);
  const auto prefetch_factors = [&](int64_t row) {
    const int64_t offset = row * factor_bytes;
    _mm_prefetch(static_cast<const char*>(scales) + offset, _MM_HINT_T0);
    if (biases) _mm_prefetch(static_cast<const char*>(biases) + offset, _MM_HINT_T0);
  };
  for (int64_t i = 0; i < half; ++i) {
    const int64_t a = n_begin + i, b = n_begin + half + i;
    if (a + rows_ahead < n_begin + half) prefetch_factors(a + rows_ahead);
    if (b + rows_ahead < n_end) prefetch_factors(b + rows_ahead);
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

void dequantize_rows_avx2(const uint32_t* wq, const void* scales, const void* biases, Real scale_type, int64_t columns,
                          int group_size, int bits, float* out, int64_t row_begin, int64_t row_end) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(wq);
  const int64_t row_bytes = columns * bits / 8;
  const int64_t groups = columns / group_size;
  const auto load = [&](const void* p, int64_t index) {
    switch (scale_type) {
      case Real::float32:
        return load_real<Real::float32>(p, index);
      case Real::bfloat16:
        return load_real<Real::bfloat16>(p, index);
      case Real::float16:
        return load_real<Real::float16>(p, index);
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

namespace {

template <Real T>
bool prepare_fixed(QuantizedInput& in, const void* x_values, int16_t* fixed, float* steps, float* sums) {
  const int64_t K = in.K;
  const int gs = in.group_size;
  const int64_t groups = K / gs;
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 largest_finite = _mm256_set1_ps(std::numeric_limits<float>::max());
  for (int64_t m = 0; m < in.M; ++m) {
    int16_t* out = fixed + m * K;
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t values = m * K + g * gs;
      const auto load = [&](int64_t i) { return load8<T>(x_values, values + i); };
      __m256 largest = _mm256_setzero_ps();
      __m256 not_finite = _mm256_setzero_ps();
      __m256 sum = _mm256_setzero_ps();
      for (int i = 0; i < gs; i += 8) {
        const __m256 value = load(i);
        const __m256 v = _mm256_and_ps(value, magnitude);
        sum = _mm256_add_ps(sum, value);
        largest = _mm256_max_ps(largest, v);
        not_finite = _mm256_or_ps(not_finite, _mm256_cmp_ps(v, largest_finite, _CMP_NLE_UQ));
      }
      if (_mm256_movemask_ps(not_finite)) return false;
      sums[m * groups + g] = horizontal_sum(sum);
      const float group_largest = horizontal_max(largest);
      steps[m * groups + g] = group_largest / 32767.0f;
      const __m256 inverse = _mm256_set1_ps(group_largest > 0.0f ? 32767.0f / group_largest : 0.0f);
      // Rounds to nearest even; packs saturates, though |v| * inverse <= 32767 already.
      const auto fixed_point = [&](int i) { return _mm256_cvtps_epi32(_mm256_mul_ps(load(i), inverse)); };
      // 16 values from i, as 16-bit lanes in their natural order.
      const auto natural = [&](int i) {
        return _mm256_permute4x64_epi64(_mm256_packs_epi32(fixed_point(i), fixed_point(i + 8)), 0xd8);
      };
      if (in.bits == 8) {
        // Byte p of lane j holds value 2j + p: each unit of 32 stores its evens, then its
        // odds (as 32-bit lanes, a natural pair is an even below an odd).
        for (int i = 0; i < gs; i += 32) {
          const __m256i first = natural(i), second = natural(i + 16);
          const __m256i evens = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(first, 16), 16),
                                                   _mm256_srai_epi32(_mm256_slli_epi32(second, 16), 16));
          const __m256i odds = _mm256_packs_epi32(_mm256_srai_epi32(first, 16), _mm256_srai_epi32(second, 16));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * gs + i), _mm256_permute4x64_epi64(evens, 0xd8));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * gs + i + 16), _mm256_permute4x64_epi64(odds, 0xd8));
        }
      } else {
        for (int i = 0; i < gs; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * gs + i), natural(i));
      }
    }
    if (in.bits == 4) {
      // Each unit of 64 as four runs of 32 bytes: the high bytes of its evens, of its
      // odds, then the low bytes of its evens, of its odds. Value 2i is bytes 4i (low)
      // and 4i + 1 (high), value 2i + 1 bytes 4i + 2 and 4i + 3: a 4 x 32 byte transpose.
      const __m256i bytes_by_position = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8,
                                                         12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
      const __m256i quarters_in_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      for (int64_t u = 0; u < K; u += 64) {
        auto* unit = reinterpret_cast<__m256i*>(out + u);
        // Each 128-bit lane as four dwords: low evens, high evens, low odds, high odds.
        __m256i b[4];
        for (int p = 0; p < 4; ++p) b[p] = _mm256_shuffle_epi8(_mm256_loadu_si256(unit + p), bytes_by_position);
        const __m256i evens01 = _mm256_unpacklo_epi32(b[0], b[1]), odds01 = _mm256_unpackhi_epi32(b[0], b[1]);
        const __m256i evens23 = _mm256_unpacklo_epi32(b[2], b[3]), odds23 = _mm256_unpackhi_epi32(b[2], b[3]);
        const auto in_order = [&](__m256i v) { return _mm256_permutevar8x32_epi32(v, quarters_in_order); };
        _mm256_storeu_si256(unit, in_order(_mm256_unpackhi_epi64(evens01, evens23)));
        _mm256_storeu_si256(unit + 1, in_order(_mm256_unpackhi_epi64(odds01, odds23)));
        _mm256_storeu_si256(unit + 2, in_order(_mm256_unpacklo_epi64(evens01, evens23)));
        _mm256_storeu_si256(unit + 3, in_order(_mm256_unpacklo_epi64(odds01, odds23)));
      }
    }
  }
  in.x_packed = in.x;
  in.group_sums = sums;
  in.x_fixed = fixed;
  in.fixed_steps = steps;
  return true;
}

}  // namespace

bool prepare_fixed_input_avx2(QuantizedInput& in, const void* x, Real x_type, int16_t* fixed, float* steps,
                              float* sums) {
  switch (x_type) {
    case Real::float32:
      return prepare_fixed<Real::float32>(in, x, fixed, steps, sums);
    case Real::bfloat16:
      return prepare_fixed<Real::bfloat16>(in, x, fixed, steps, sums);
    case Real::float16:
      return prepare_fixed<Real::float16>(in, x, fixed, steps, sums);
  }
  return false;
}

void quantized_rows_avx2(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                         Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  if (in.bits == 8) {
    switch (scale_type) {
      case Real::float32:
        return rows<Real::float32, 8>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      case Real::bfloat16:
        return rows<Real::bfloat16, 8>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      case Real::float16:
        return rows<Real::float16, 8>(in, wq, scales, biases, out, ldo, n_begin, n_end);
    }
  } else {
    switch (scale_type) {
      case Real::float32:
        return rows<Real::float32, 4>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      case Real::bfloat16:
        return rows<Real::bfloat16, 4>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      case Real::float16:
        return rows<Real::float16, 4>(in, wq, scales, biases, out, ldo, n_begin, n_end);
    }
  }
}

}  // namespace quillen::array::kernels
