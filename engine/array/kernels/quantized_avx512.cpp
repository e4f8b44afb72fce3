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
// Rows run in pairs. At 8 bits, after the integer sums, a pair's two rows share
// each float instruction ([first row's eight lanes | second row's]): folding a
// group's units, converting, scaling and accumulating cost one instruction per two
// rows. At both widths a pair's block factors and bias terms come from one
// multiply and one fmadd. A lone last row is paired with itself.
//
// The input is prepared by prepare_fixed_input_avx2, in its layout, and copied with
// the runs of two adjacent units paired (pair_units), so the loops over the weight
// rows only load it: once per input by pair_fixed_input_avx512 when the caller asks
// (in.x_paired), else at the start of each call.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/fixed_factors_avx2.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/vector_avx2.h"
#include "engine/array/kernels/vector_avx512.h"

// GCC 12's 512-bit shuffles and extracts pass an undefined register as their
// (unused) merge source, which it then reports as maybe used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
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

// Lane i of the result is lane index[i] of v: with [g x 8 | 8 + g x 8], group g's
// factor of each row of a pair across that row's half.
inline __m512 spread(__m512 v, int64_t g) {
  const __m512i halves = _mm512_set_epi32(8, 8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0);
  return _mm512_permutexvar_ps(_mm512_add_epi32(_mm512_set1_epi32(int(g)), halves), v);
}

// One block of `count` groups from `block` of quantized_avx2.cpp's rows_8bit_fixed,
// for R rows as R / 2 pairs: per group, the integer lane sums of both rows of a
// pair side by side in one register ([first | second]), times the group's factor
// into the block's sum, then that into the rows' sums. Lane for lane the AVX2
// body's steps, two rows per instruction.
template <int R, int GS>
__attribute__((always_inline)) inline void block_8bit(const uint8_t* const* row, const int16_t* x, int64_t block,
                                                      int64_t count, const __m512 (&factor)[R / 2],
                                                      __m512 (&acc)[R / 2]) {
  constexpr int P = R / 2;
  __m512 block_acc[P];
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) block_acc[p] = _mm512_setzero_ps();
  if constexpr (GS == 32) {
    // A register holds two groups of one row: the pair's lower halves are group g
    // of both rows, the upper halves group g + 1.
    int64_t g = 0;
    for (; g + 2 <= count; g += 2) {
      const int64_t k = (block + g) * GS;
      const PairedInput xk = paired_8bit(x + k);
      __m512i sum[R];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        prefetch(row[r] + k + kPrefetchAhead);
        sum[r] = dot_8bit(_mm512_setzero_si512(), row[r] + k, xk);
      }
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        const __m512 first = _mm512_cvtepi32_ps(low_halves(sum[2 * p], sum[2 * p + 1]));
        const __m512 second = _mm512_cvtepi32_ps(high_halves(sum[2 * p], sum[2 * p + 1]));
        block_acc[p] = _mm512_fmadd_ps(first, spread(factor[p], g), block_acc[p]);
        block_acc[p] = _mm512_fmadd_ps(second, spread(factor[p], g + 1), block_acc[p]);
      }
    }
    if (g < count) {
      const int64_t k = (block + g) * GS;
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(dot_8bit_unit(row[2 * p] + k, x + k)),
                                                dot_8bit_unit(row[2 * p + 1] + k, x + k), 1);
        block_acc[p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(both), spread(factor[p], g), block_acc[p]);
      }
    }
  } else {
    for (int64_t g = 0; g < count; ++g) {
      __m512i sum[R];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) sum[r] = _mm512_setzero_si512();
#pragma GCC unroll 2
      for (int part = 0; part < GS; part += 64) {
        const int64_t k = (block + g) * GS + part;
        const PairedInput xk = paired_8bit(x + k);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          prefetch(row[r] + k + kPrefetchAhead);
          sum[r] = dot_8bit(sum[r], row[r] + k, xk);
        }
      }
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        // Each row's group folded onto the AVX2 body's eight lanes, both rows at once.
        const __m512i group =
            _mm512_add_epi32(low_halves(sum[2 * p], sum[2 * p + 1]), high_halves(sum[2 * p], sum[2 * p + 1]));
        block_acc[p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(group), spread(factor[p], g), block_acc[p]);
      }
    }
  }
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) acc[p] = _mm512_add_ps(acc[p], block_acc[p]);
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
  // The low products accumulate onto 256 times the high ones: one add fewer.
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_slli_epi32(high, 8), x.low_even, even), x.low_odd, odd);
}

// dot_4bit for one unit of 64 nibbles.
inline __m256i dot_4bit_unit(const uint8_t* weights, const int16_t* x) {
  const __m256i w = load256(weights);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i even = _mm256_and_si256(w, low_nibbles);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(w, 4), low_nibbles);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i high = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(zero, even, load256(x)), odd, load256(x + 16));
  return _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(_mm256_slli_epi32(high, 8), load256(x + 32), even), load256(x + 48),
                             odd);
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

// block_factors for the R / 2 pairs of rows at once: per pair, the factors of the
// block's groups ([first row | second row]) into `factor`, and its bias terms
// added to `bias_terms`, lane for lane as block_factors forms them.
template <Real T, int R>
__attribute__((always_inline)) inline void start_pairs(const void* scales, const void* biases,
                                                       const int64_t* first_group, int64_t block, const float* step,
                                                       const float* xsum, int64_t count, __m512 (&factor)[R / 2],
                                                       __m512 (&bias_terms)[R / 2]) {
  const __m256 steps = load_part<Real::float32>(step, block, count);
  const __m256 sums = load_part<Real::float32>(xsum, block, count);
  const __m512 both_steps = join(steps, steps), both_sums = join(sums, sums);
#pragma GCC unroll 4
  for (int p = 0; p < R / 2; ++p) {
    const int64_t first = first_group[2 * p] + block, second = first_group[2 * p + 1] + block;
    factor[p] = _mm512_mul_ps(join(load_part<T>(scales, first, count), load_part<T>(scales, second, count)), both_steps);
    const __m512 bias = biases ? join(load_part<T>(biases, first, count), load_part<T>(biases, second, count))
                               : _mm512_setzero_ps();
    bias_terms[p] = _mm512_fmadd_ps(bias, both_sums, bias_terms[p]);
  }
}

// R weight rows (R even) against input row m, as quantized_avx2.cpp's fixed-point
// kernels form them: blocks of eight groups, each with its factors and bias terms
// first. A lone row comes as a pair of itself.
template <Real T, int Bits, int R, int GS>
inline void rows_fixed(const QuantizedInput& in, int64_t m, const uint8_t* const* row, const int64_t* first_group,
                       const void* scales, const void* biases, float* result) {
  static_assert(R % 2 == 0, "rows come in pairs");
  constexpr int P = R / 2;
  const int64_t K = in.K;
  const int64_t groups = K / GS;
  const int16_t* x = in.x_fixed + m * K;
  const float* step = in.fixed_steps + m * groups;
  const float* xsum = in.group_sums + m * groups;
  __m512 bias_terms[P];
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p) bias_terms[p] = _mm512_setzero_ps();
  if constexpr (Bits == 8) {
    __m512 acc[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
    for (int64_t block = 0; block < groups; block += 8) {
      const int64_t count = std::min<int64_t>(8, groups - block);
      __m512 factor[P];
      start_pairs<T, R>(scales, biases, first_group, block, step, xsum, count, factor, bias_terms);
      block_8bit<R, GS>(row, x, block, count, factor, acc);
    }
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      result[2 * p] = horizontal_sum(low_half(acc[p])) + horizontal_sum(low_half(bias_terms[p]));
      result[2 * p + 1] = horizontal_sum(high_half(acc[p])) + horizontal_sum(high_half(bias_terms[p]));
    }
  } else {
    // Each row's sum runs through every unit in turn, so it stays per row; the
    // factors are read back from memory as broadcasts.
    __m256 acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t block = 0; block < groups; block += 8) {
      const int64_t count = std::min<int64_t>(8, groups - block);
      __m512 pair_factor[P];
      start_pairs<T, R>(scales, biases, first_group, block, step, xsum, count, pair_factor, bias_terms);
      alignas(64) float factor[R][8];
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) _mm512_store_ps(factor[2 * p], pair_factor[p]);
      block_4bit<R, GS>(row, x, block, count, factor, acc);
    }
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      result[2 * p] = horizontal_sum(acc[2 * p]) + horizontal_sum(low_half(bias_terms[p]));
      result[2 * p + 1] = horizontal_sum(acc[2 * p + 1]) + horizontal_sum(high_half(bias_terms[p]));
    }
  }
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
  if (in.x_paired) {
    in.x_fixed = in.x_paired;
  } else {
    for (int64_t m = 0; m < in.M; ++m) pair_units<Bits>(in.x_fixed + m * in.K, paired + m * in.K, in.K);
    in.x_fixed = paired;
  }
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
  for (int64_t n = n_begin + kStreams * part; n < n_end; n += 2) {
    const int64_t second = std::min(n + 1, n_end - 1);
    const uint8_t* two[2] = {bytes + n * row_bytes, bytes + second * row_bytes};
    const int64_t first[2] = {n * groups, second * groups};
    for (int64_t m = 0; m < in.M; ++m) {
      float result[2];
      with_group_size(in.group_size,
                      [&]<int GS>() { rows_fixed<T, Bits, 2, GS>(in, m, two, first, scales, biases, result); });
      out[m * ldo + n] = result[0];
      if (second != n) out[m * ldo + second] = result[1];
    }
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

void pair_fixed_input_avx512(const QuantizedInput& in, int16_t* paired) {
  for (int64_t m = 0; m < in.M; ++m) {
    if (in.bits == 8)
      pair_units<8>(in.x_fixed + m * in.K, paired + m * in.K, in.K);
    else
      pair_units<4>(in.x_fixed + m * in.K, paired + m * in.K, in.K);
  }
}

void quantized_rows_avx512(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                           Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  if (in.bits == 8)
    rows_of_scale_type<8>(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
  else
    rows_of_scale_type<4>(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
}

}  // namespace quillen::array::kernels
