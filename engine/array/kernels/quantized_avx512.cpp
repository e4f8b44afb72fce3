// AVX-512 VNNI bodies of the fixed-point quantised row kernels, for a few input rows
// (decoding), at 8 and 4 bits.
//
// The AVX2 bodies (quantized_avx2.cpp) spend more instructions per weight byte than
// a core streams bytes on 8 threads: widening, multiplying pairs, then adding into
// the sums. Here a 512-bit register holds two of the AVX2 body's 256-bit units side
// by side, and one VNNI instruction multiplies, pairs and accumulates: 8-bit weights
// widened to 16 bits go into vpdpwssd against x, 4-bit nibbles into vpdpbusd against
// x's high and low bytes. Each 32-bit lane of a unit sums exactly the values the AVX2
// body's lane sums (integer sums are exact in any order), and every float step after
// the integers is the AVX2 body's own, in its order (the same block factors,
// fmadds and lane sums), so each output is the same bits.
//
// The input is prepared by prepare_fixed_input_avx2, in its layout; each call first
// copies it with the runs of two adjacent units paired (pair_units), so the loops
// over the weight rows only load it.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/fixed_factors_avx2.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/vector_avx2.h"

// GCC 12's 512-bit shuffles and extracts pass an undefined register as their
// (unused) merge source, which it then reports as maybe used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quillen::array::kernels {

namespace {

// Bytes ahead of the current read position that are prefetched, in each row's
// stream (a thread's rows lie one after another).
constexpr int64_t kPrefetchAhead = 2048;

// Weight rows read side by side, from as many parts of a thread's range: more reads
// in flight than one stream has, and independent sums to hide each one's latency.
constexpr int kStreams = 4;

// The builtin, not _mm_prefetch: GCC 12 dropped the latter from these loops.
inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 3); }

inline __m512i load512(const void* p) { return _mm512_loadu_si512(p); }
inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// The 256-bit halves of a and b: both low halves, or both high halves.
inline __m512i low_halves(__m512i a, __m512i b) { return _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(1, 0, 1, 0)); }
inline __m512i high_halves(__m512i a, __m512i b) { return _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(3, 2, 3, 2)); }

inline __m256i low_half(__m512i v) { return _mm512_castsi512_si256(v); }
inline __m256i high_half(__m512i v) { return _mm512_extracti64x4_epi64(v, 1); }
inline __m256 low_half(__m512 v) { return _mm512_castps512_ps256(v); }
inline __m256 high_half(__m512 v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }

// ---- 8 bits ------------------------------------------------------------------------

// x of two adjacent units of 32 values: the evens of both, and the odds of both.
struct PairedInput {
  __m512i even, odd;
};

// From the layout of pair_units.
inline PairedInput paired_8bit(const int16_t* x) { return {load512(x), load512(x + 32)}; }

// `sum` plus the products of 64 weights (two units) with x: lane j of each half
// gains values 4j to 4j + 3 of its unit, as the AVX2 body's lane j of that unit.
inline __m512i dot_8bit(__m512i sum, const uint8_t* weights, const PairedInput& x) {
  const __m512i w = load512(weights);
  sum = _mm512_dpwssd_epi32(sum, _mm512_and_si512(w, _mm512_set1_epi16(0x00ff)), x.even);
  return _mm512_dpwssd_epi32(sum, _mm512_srli_epi16(w, 8), x.odd);
}

// dot_8bit for one unit of 32 weights.
inline __m256i dot_8bit_unit(const uint8_t* weights, const int16_t* x) {
  const __m256i w = load256(weights);
  const __m256i sum =
      _mm256_dpwssd_epi32(_mm256_setzero_si256(), _mm256_and_si256(w, _mm256_set1_epi16(0x00ff)), load256(x));
  return _mm256_dpwssd_epi32(sum, _mm256_srli_epi16(w, 8), load256(x + 16));
}

// One block of `count` groups from `block` of quantized_avx2.cpp's rows_8bit_fixed:
// per group, the integer lane sums times the group's factor into the block's sum,
// then that into the row's.
template <int R, int GS>
__attribute__((always_inline)) inline void block_8bit(const uint8_t* const* row, const int16_t* x, int64_t block,
                                                      int64_t count, const float (&factor)[R][8], __m256 (&acc)[R]) {
  __m256 block_acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) block_acc[r] = _mm256_setzero_ps();
  if constexpr (GS == 32) {
    // A register holds two groups.
    int64_t g = 0;
    for (; g + 2 <= count; g += 2) {
      const int64_t k = (block + g) * GS;
      const PairedInput xk = paired_8bit(x + k);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        prefetch(row[r] + k + kPrefetchAhead);
        const __m512i sum = dot_8bit(_mm512_setzero_si512(), row[r] + k, xk);
        block_acc[r] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(low_half(sum)), _mm256_broadcast_ss(&factor[r][g]), block_acc[r]);
        block_acc[r] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(high_half(sum)), _mm256_broadcast_ss(&factor[r][g + 1]), block_acc[r]);
      }
    }
    if (g < count) {
      const int64_t k = (block + g) * GS;
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r)
        block_acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot_8bit_unit(row[r] + k, x + k)),
                                       _mm256_broadcast_ss(&factor[r][g]), block_acc[r]);
    }
  } else {
    for (int64_t g = 0; g < count; ++g) {
      __m512i sum[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) sum[r] = _mm512_setzero_si512();
#pragma GCC unroll 2
      for (int part = 0; part < GS; part += 64) {
        const int64_t k = (block + g) * GS + part;
        const PairedInput xk = paired_8bit(x + k);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          prefetch(row[r] + k + kPrefetchAhead);
          sum[r] = dot_8bit(sum[r], row[r] + k, xk);
        }
      }
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        // The group's units folded onto the AVX2 body's eight lanes.
        const __m256i group = _mm256_add_epi32(low_half(sum[r]), high_half(sum[r]));
        block_acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(group), _mm256_broadcast_ss(&factor[r][g]), block_acc[r]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm256_add_ps(acc[r], block_acc[r]);
}

// ---- 4 bits ------------------------------------------------------------------------

// x of two adjacent units of 64 values: the high bytes of the evens of both, of
// the odds of both, the low bytes of the evens of both, of the odds of both.
struct NibbleInput {
  __m512i high_even, high_odd, low_even, low_odd;
};

// From the layout of pair_units.
inline NibbleInput paired_4bit(const int16_t* x) {
  return {load512(x), load512(x + 32), load512(x + 64), load512(x + 96)};
}

// The products of 128 nibbles (64 bytes, two units) with x: lane j of each half the
// exact sum over values 8j to 8j + 7 of its unit, 256 sum(q h) + sum(q l), as the
// AVX2 body's lane j of that unit. Byte i of a unit holds values 2i and 2i + 1.
inline __m512i dot_4bit(const uint8_t* weights, const NibbleInput& x) {
  const __m512i w = load512(weights);
  const __m512i low_nibbles = _mm512_set1_epi8(0x0f);
  const __m512i even = _mm512_and_si512(w, low_nibbles);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi16(w, 4), low_nibbles);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i high = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, even, x.high_even), odd, x.high_odd);
  const __m512i low = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, x.low_even, even), x.low_odd, odd);
  return _mm512_add_epi32(_mm512_slli_epi32(high, 8), low);
}

// dot_4bit for one unit of 64 nibbles.
inline __m256i dot_4bit_unit(const uint8_t* weights, const int16_t* x) {
  const __m256i w = load256(weights);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i even = _mm256_and_si256(w, low_nibbles);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(w, 4), low_nibbles);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i high = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(zero, even, load256(x)), odd, load256(x + 16));
  const __m256i low = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(zero, load256(x + 32), even), load256(x + 48), odd);
  return _mm256_add_epi32(_mm256_slli_epi32(high, 8), low);
}

// The factors of unit `unit` of a block: with groups of 32 its low half is one
// group and its high half the next.
template <int GS>
inline __m256 unit_factor(const float* factor, int64_t unit) {
  if constexpr (GS == 32)
    return _mm256_set_m128(_mm_broadcast_ss(&factor[2 * unit + 1]), _mm_broadcast_ss(&factor[2 * unit]));
  else
    return _mm256_broadcast_ss(&factor[unit]);
}

// One block of `count` groups from `block` of quantized_avx2.cpp's rows_4bit_fixed:
// per unit (per group of 128: per pair of units), the integer lane sums times its
// factors into the row's sum.
template <int R, int GS>
__attribute__((always_inline)) inline void block_4bit(const uint8_t* const* row, const int16_t* x, int64_t block,
                                                      int64_t count, const float (&factor)[R][8], __m256 (&acc)[R]) {
  // K is a multiple of 64, so a block is whole units (and a group of 128 two).
  const int64_t units = count * GS / 64;
  int64_t u = 0;
  for (; u + 2 <= units; u += 2) {
    const int64_t k = block * GS + u * 64;
    const NibbleInput xk = paired_4bit(x + k);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const uint8_t* bytes = row[r] + k / 2;
      prefetch(bytes + kPrefetchAhead);
      const __m512i sum = dot_4bit(bytes, xk);
      if constexpr (GS == 128) {
        const __m256i group = _mm256_add_epi32(low_half(sum), high_half(sum));
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(group), _mm256_broadcast_ss(&factor[r][u / 2]), acc[r]);
      } else {
        const __m512 both = _mm512_cvtepi32_ps(sum);
        acc[r] = _mm256_fmadd_ps(low_half(both), unit_factor<GS>(factor[r], u), acc[r]);
        acc[r] = _mm256_fmadd_ps(high_half(both), unit_factor<GS>(factor[r], u + 1), acc[r]);
      }
    }
  }
  if constexpr (GS != 128) {
    if (u < units) {
      const int64_t k = block * GS + u * 64;
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r)
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot_4bit_unit(row[r] + k / 2, x + k)),
                                 unit_factor<GS>(factor[r], u), acc[r]);
    }
  }
}

// ---- the row loop --------------------------------------------------------------------

// R weight rows against input row m, as quantized_avx2.cpp's fixed-point kernels
// form them: blocks of eight groups, each with its factors and bias terms first.
template <Real T, int Bits, int R, int GS>
inline void rows_fixed(const QuantizedInput& in, int64_t m, const uint8_t* const* row, const int64_t* first_group,
                       const void* scales, const void* biases, float* result) {
  const int64_t K = in.K;
  const int64_t groups = K / GS;
  const int16_t* x = in.x_fixed + m * K;
  const float* step = in.fixed_steps + m * groups;
  const float* xsum = in.group_sums + m * groups;
  __m256 acc[R], bias_terms[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = bias_terms[r] = _mm256_setzero_ps();
  for (int64_t block = 0; block < groups; block += 8) {
    const int64_t count = std::min<int64_t>(8, groups - block);
    alignas(32) float factor[R][8];
    start_block<T, R>(scales, biases, first_group, block, step, xsum, count, factor, bias_terms);
    if constexpr (Bits == 8)
      block_8bit<R, GS>(row, x, block, count, factor, acc);
    else
      block_4bit<R, GS>(row, x, block, count, factor, acc);
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) result[r] = horizontal_sum(acc[r]) + horizontal_sum(bias_terms[r]);
}

// ---- the row loop --------------------------------------------------------------------

// Copies one input row of K fixed-point values from prepare_fixed_input_avx2's
// layout into `paired`, with each pair of adjacent units (from the row's start)
// interleaved by 256-bit runs, as paired_8bit and paired_4bit read them: the first
// unit's first run, the second unit's first run, then each one's second, and so on.
// A last unit without a partner is copied as it is. Done once per call, so the
// weight rows' loops only load.
template <int Bits>
inline void pair_units(const int16_t* x, int16_t* paired, int64_t K) {
  constexpr int64_t unit = Bits == 8 ? 32 : 64;  // values, as 512-bit runs of 32
  int64_t k = 0;
  for (; k + 2 * unit <= K; k += 2 * unit) {
    for (int64_t run = 0; run < unit; run += 32) {
      const __m512i first = load512(x + k + run), second = load512(x + k + unit + run);
      _mm512_storeu_si512(paired + k + 2 * run, low_halves(first, second));
      _mm512_storeu_si512(paired + k + 2 * run + 32, high_halves(first, second));
    }
  }
  for (; k < K; k += 32) _mm512_storeu_si512(paired + k, load512(x + k));
}

template <Real T, int Bits>
void rows(const QuantizedInput& unpaired, const uint32_t* wq, const void* scales, const void* biases, float* out,
          int64_t ldo, int64_t n_begin, int64_t n_end) {
  alignas(64) int16_t paired[(kSharedWeightInputs - 1) * kAvx512InputValues];
  QuantizedInput in = unpaired;
  for (int64_t m = 0; m < in.M; ++m) pair_units<Bits>(in.x_fixed + m * in.K, paired + m * in.K, in.K);
  in.x_fixed = paired;
  const auto* bytes = reinterpret_cast<const uint8_t*>(wq);
  const int64_t row_bytes = in.K * Bits / 8;
  const int64_t groups = in.K / in.group_size;
  // kStreams parts of the range in step, then the rest one row at a time.
  const int64_t part = (n_end - n_begin) / kStreams;
  // The factors are streams of their own, a line every few rows: fetched as far
  // ahead (in rows) as the weights are.
  const int64_t factor_bytes = groups * int64_t(real_size(T));
  const int64_t rows_ahead = std::max<int64_t>(1, kPrefetchAhead / row_bytes);
  for (int64_t i = 0; i < part; ++i) {
    const uint8_t* row[kStreams];
    int64_t first[kStreams], n[kStreams];
    for (int s = 0; s < kStreams; ++s) {
      n[s] = n_begin + s * part + i;
      row[s] = bytes + n[s] * row_bytes;
      first[s] = n[s] * groups;
      if (i + rows_ahead < part) {
        prefetch(static_cast<const char*>(scales) + (n[s] + rows_ahead) * factor_bytes);
        if (biases) prefetch(static_cast<const char*>(biases) + (n[s] + rows_ahead) * factor_bytes);
      }
    }
    for (int64_t m = 0; m < in.M; ++m) {
      float result[kStreams];
      with_group_size(in.group_size,
                      [&]<int GS>() { rows_fixed<T, Bits, kStreams, GS>(in, m, row, first, scales, biases, result); });
      for (int s = 0; s < kStreams; ++s) out[m * ldo + n[s]] = result[s];
    }
  }
  for (int64_t n = n_begin + kStreams * part; n < n_end; ++n) {
    const uint8_t* one[1] = {bytes + n * row_bytes};
    const int64_t first[1] = {n * groups};
    for (int64_t m = 0; m < in.M; ++m)
      with_group_size(in.group_size, [&]<int GS>() {
        rows_fixed<T, Bits, 1, GS>(in, m, one, first, scales, biases, out + m * ldo + n);
      });
  }
}

template <int Bits>
void rows_of_scale_type(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                        Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  switch (scale_type) {
    case Real::float32:
      return rows<Real::float32, Bits>(in, wq, scales, biases, out, ldo, n_begin, n_end);
    case Real::bfloat16:
      return rows<Real::bfloat16, Bits>(in, wq, scales, biases, out, ldo, n_begin, n_end);
    case Real::float16:
      return rows<Real::float16, Bits>(in, wq, scales, biases, out, ldo, n_begin, n_end);
  }
}

}  // namespace

void quantized_rows_avx512(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                           Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  if (in.bits == 8)
    rows_of_scale_type<8>(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
  else
    rows_of_scale_type<4>(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
}

}  // namespace quillen::array::kernels
