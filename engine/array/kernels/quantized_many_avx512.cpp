// AVX-512 VNNI quantised products for many input rows (a prompt) against 8- and
// 4-bit weights, from the fixed-point input of prepare_fixed_input.
//
// Many input rows make the product bound by arithmetic, not by the weights' bytes.
// A tile of 2 * NP weight rows times MT input rows stays in registers: each weight
// unit is loaded and unpacked once for MT input rows, each input slice once for
// 2 * NP weight rows, and the integer products accumulate with one vpdpwssd
// (8 bits: 16-bit pairs) or vpdpbusd (4 bits: byte quads) per 32 or 64 products.
//
// The results are the AVX2 fixed-point body's, bit for bit. Its integer sums are
// exact, so only where each product lands matters: a 512-bit register holds two
// weight rows, the lower 256 bits for one and the upper for the other, and every
// 32-bit lane there sums the same inputs as the AVX2 body's lane of that row. The
// float steps after the sums (the conversion, the factor of each group, the
// accumulation by blocks of eight groups, the lane sums) are the AVX2 body's, lane
// for lane, on both halves at once.
#include <immintrin.h>

#include <algorithm>
#include <initializer_list>

#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/fixed_factors_avx2.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/vector_avx2.h"
#include "engine/array/kernels/vector_avx512.h"

// GCC 12's widening casts from 256 to 512 bits start from a deliberately
// undefined register, which its uninitialised-value warnings flag.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quillen::array::kernels {

namespace {

inline __m256 upper_half(__m512 v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }

// 32 bytes of each of two weight rows, the first row in the lower half.
inline __m512i two_rows(const uint8_t* first, const uint8_t* second) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first))),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second)), 1);
}

// 32 bytes of input in both halves.
inline __m512i both_halves(const int16_t* p) {
  return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// A tile's weight rows and where their groups' factors start: row pair p is
// rows 2p and 2p + 1 (the same row twice for a lone last row).
template <int NP>
struct RowPairs {
  const uint8_t* row[2 * NP];
  int64_t first_group[2 * NP];
  // The next tile's weight rows (2 * NP rows from here), read ahead into the caches
  // while this tile's first input rows run, or null.
  const uint8_t* next = nullptr;
};

// Reads ahead the part of the next tile's weights that matches `row_offset`, the
// offset in each of this tile's rows of the 32 bytes about to be read.
template <int NP>
inline void read_ahead(const RowPairs<NP>& rows, int64_t row_offset) {
  if (!rows.next) return;
  for (int line = 0; line < 2 * NP * 32; line += 64)
    _mm_prefetch(reinterpret_cast<const char*>(rows.next + 2 * NP * row_offset + line), _MM_HINT_T0);
}

// Per pair p, the values of groups [block, block + count) of the pair's first row
// in the lower half and of its second row in the upper half (scales or biases).
template <Real T, int NP>
inline __attribute__((always_inline)) void pair_values(const void* values, const RowPairs<NP>& rows, int64_t block,
                                                       int64_t count, __m512 (&out)[NP]) {
#pragma GCC unroll 4
  for (int p = 0; p < NP; ++p) {
    const int64_t a = rows.first_group[2 * p] + block, b = rows.first_group[2 * p + 1] + block;
    out[p] = join(load_part<T>(values, a, count), load_part<T>(values, b, count));
  }
}

// Lane index[i] of v in lane i: with index [g x 8 | 8 + g x 8], group g's factor
// of each row of a pair across that row's half.
inline __m512 spread(__m512 v, __m512i index) { return _mm512_permutexvar_ps(index, v); }

// The bias terms of every block of eight groups added up per input row and pair,
// in the order the AVX2 body's block_factors adds them. They depend on no integer
// sum, so they run apart from the group loop and leave it their registers.
template <Real T, int MT, int NP>
inline __attribute__((always_inline)) void add_bias_terms(const QuantizedInput& in, const RowPairs<NP>& rows,
                                                          const void* biases, __m512 (&bias_terms)[MT][NP]) {
  const int64_t groups = in.K / in.group_size;
  for (int64_t block = 0; block < groups; block += 8) {
    const int64_t count = std::min<int64_t>(8, groups - block);
    __m512 bias[NP];
    pair_values<T, NP>(biases, rows, block, count, bias);
#pragma GCC unroll 8
    for (int m = 0; m < MT; ++m) {
      const __m256 sums = load_part<Real::float32>(in.group_sums, m * groups + block, count);
      const __m512 both_sums = join(sums, sums);
#pragma GCC unroll 4
      for (int p = 0; p < NP; ++p) bias_terms[m][p] = _mm512_fmadd_ps(bias[p], both_sums, bias_terms[m][p]);
    }
  }
}

template <int MT, int NP>
inline void clear(__m512 (&v)[MT][NP]) {
#pragma GCC unroll 8
  for (int m = 0; m < MT; ++m)
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) v[m][p] = _mm512_setzero_ps();
}

inline void write_results(const __m512 acc, const __m512 bias_terms, float* first, float* second) {
  *first = horizontal_sum(_mm512_castps512_ps256(acc)) + horizontal_sum(_mm512_castps512_ps256(bias_terms));
  if (second) *second = horizontal_sum(upper_half(acc)) + horizontal_sum(upper_half(bias_terms));
}

// ---- the sums of a whole tile at once -------------------------------------------------
//
// A full tile (kTileInputs x kTilePairs registers) ends in 24 horizontal sums of
// eight lanes each. One at a time they took a tenth of a tile's time at K = 1024;
// here the registers are folded together, each fold adding the same
// two values in the same order as horizontal_sum: the 128-bit halves of each row
// (low first), then lanes 0 + 2 and 1 + 3, then lane 0 + lane 1. What is left is
// 24 sums in two registers, at the lanes tile_sum_lane gives.

// Per 128-bit lane, the low half plus the high half of each 256-bit row of a and b:
// [a row 1, a row 2, b row 1, b row 2], four lanes each.
inline __m512 fold_halves(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Per 128-bit lane of a and b (four lanes each): [a0 + a2, a1 + a3, b0 + b2, b1 + b3].
inline __m512 fold_pairs(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
}

// Per 128-bit lane of a and b: [a0 + a1, a2 + a3, b0 + b1, b2 + b3].
inline __m512 fold_neighbours(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Where tile_sums leaves the sum of input row m and tile row r (0-5): lanes 0-15
// of its first register, 16-31 of its second. Register i = 3m + r / 2, half r % 2
// of it, went into fold s = i / 2 (of halves), at 128-bit lane c = 2 (i % 2) + r % 2,
// and lane s % 4 of the last fold.
constexpr int tile_sum_lane(int m, int r) {
  const int i = 3 * m + r / 2, s = i / 2, c = 2 * (i % 2) + r % 2;
  return (s < 4 ? 0 : 16) + 4 * c + s % 4;
}

struct TileSums {
  __m512 first, second;
};

inline TileSums tile_sums(const __m512 (&v)[4][3]) {
  const __m512 halves[6] = {fold_halves(v[0][0], v[0][1]), fold_halves(v[0][2], v[1][0]),
                            fold_halves(v[1][1], v[1][2]), fold_halves(v[2][0], v[2][1]),
                            fold_halves(v[2][2], v[3][0]), fold_halves(v[3][1], v[3][2])};
  const __m512 pairs[3] = {fold_pairs(halves[0], halves[1]), fold_pairs(halves[2], halves[3]),
                           fold_pairs(halves[4], halves[5])};
  return {fold_neighbours(pairs[0], pairs[1]), fold_neighbours(pairs[2], pairs[2])};
}

template <int M>
inline __m512i tile_row_lanes() {
  return _mm512_setr_epi32(tile_sum_lane(M, 0), tile_sum_lane(M, 1), tile_sum_lane(M, 2), tile_sum_lane(M, 3),
                           tile_sum_lane(M, 4), tile_sum_lane(M, 5), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// out[m * ldo + r] = the sum of acc's row plus that of the bias terms', for the
// tile's 4 input rows and 6 weight rows (5 for a lone last row), as write_results
// forms each.
inline void write_tile_results(const __m512 (&acc)[4][3], const TileSums& bias_sums, float* out, int64_t ldo,
                               bool lone_last) {
  const __mmask8 written = lone_last ? 0x1f : 0x3f;
  const TileSums sums = tile_sums(acc);
  const __m512 first = _mm512_add_ps(sums.first, bias_sums.first);
  const __m512 second = _mm512_add_ps(sums.second, bias_sums.second);
  const auto row = [&]<int M>() {
    const __m512 values = _mm512_permutex2var_ps(first, tile_row_lanes<M>(), second);
    _mm256_mask_storeu_ps(out + M * ldo, written, _mm512_castps512_ps256(values));
  };
  row.template operator()<0>();
  row.template operator()<1>();
  row.template operator()<2>();
  row.template operator()<3>();
}

// 8 bits: the integer sums of group g of MT input rows from x (rows K apart)
// against the tile's rows, into sum (whatever it held). A unit of 32 values is 32 bytes = sixteen 16-bit lanes:
// the low byte of lane j is value 2j, the high byte value 2j + 1, and x holds each
// unit's evens, then its odds (prepare_fixed). Lane j of a unit's sum adds values
// 4j to 4j + 3, as vpmaddwd does in the AVX2 body.
template <int GS, int MT, int NP>
inline __attribute__((always_inline)) void sums_8bit(const int16_t* x, int64_t K, const RowPairs<NP>& rows, int64_t g,
                                                     __m512i (&sum)[MT][NP]) {
  const __m512i low_bytes = _mm512_set1_epi16(0x00ff);
#pragma GCC unroll 4
  for (int unit = 0; unit < GS; unit += 32) {
    const int64_t k = g * GS + unit;
    read_ahead(rows, k);
    __m512i even[NP], odd[NP];
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) {
      const __m512i w = two_rows(rows.row[2 * p] + k, rows.row[2 * p + 1] + k);
      even[p] = _mm512_and_si512(w, low_bytes);
      odd[p] = _mm512_srli_epi16(w, 8);
    }
#pragma GCC unroll 8
    for (int m = 0; m < MT; ++m) {
      const __m512i x_even = both_halves(x + m * K + k), x_odd = both_halves(x + m * K + k + 16);
#pragma GCC unroll 4
      for (int p = 0; p < NP; ++p) {
        // A group's first products start its sums (no zeroed register to copy).
        if (unit == 0)
          sum[m][p] = _mm512_madd_epi16(even[p], x_even);
        else
          sum[m][p] = _mm512_dpwssd_epi32(sum[m][p], even[p], x_even);
        sum[m][p] = _mm512_dpwssd_epi32(sum[m][p], odd[p], x_odd);
      }
    }
  }
}

// 4 bits: the integer sums of the step from group g (one group, or two groups of
// 32: one unit, lanes 0-3 of each half for the first, 4-7 for the second). A unit
// of 64 values is 32 bytes: byte i holds value 2i (low nibble) and 2i + 1 (high
// nibble). x = 256 h + l is stored per unit as four runs of 32 bytes: the signed
// high bytes h of its evens, of its odds, then the unsigned low bytes l of its
// evens, of its odds (prepare_fixed). vpdpbusd sums 4 byte products into each
// 32-bit lane, so lane j adds values 8j to 8j + 7, as the AVX2 body's lanes do;
// the sum is 256 sum(q h) + sum(q l), the same integer the AVX2 body forms. The
// low bytes' products accumulate onto the shifted high sum, which saves an add and
// a register per input row and pair.
template <int GS, int MT, int NP>
inline __attribute__((always_inline)) void sums_4bit(const int16_t* x, int64_t K, const RowPairs<NP>& rows, int64_t g,
                                                     __m512i (&sum)[MT][NP]) {
  const __m512i low_nibbles = _mm512_set1_epi8(0x0f);
  constexpr int units = (GS == 32 ? 64 : GS) / 64;
  __m512i even[units][NP], odd[units][NP];
#pragma GCC unroll 2
  for (int u = 0; u < units; ++u) {
    const int64_t k = g * GS + u * 64;
    read_ahead(rows, k / 2);
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) {
      const __m512i w = two_rows(rows.row[2 * p] + k / 2, rows.row[2 * p + 1] + k / 2);
      even[u][p] = _mm512_and_si512(w, low_nibbles);
      odd[u][p] = _mm512_and_si512(_mm512_srli_epi16(w, 4), low_nibbles);
    }
  }
#pragma GCC unroll 8
  for (int m = 0; m < MT; ++m) {
    __m512i high[NP];
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) high[p] = _mm512_setzero_si512();
#pragma GCC unroll 2
    for (int u = 0; u < units; ++u) {
      const int16_t* xk = x + m * K + g * GS + u * 64;
      const __m512i high_even = both_halves(xk), high_odd = both_halves(xk + 16);
#pragma GCC unroll 4
      for (int p = 0; p < NP; ++p) {
        high[p] = _mm512_dpbusd_epi32(high[p], even[u][p], high_even);
        high[p] = _mm512_dpbusd_epi32(high[p], odd[u][p], high_odd);
      }
    }
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) sum[m][p] = _mm512_slli_epi32(high[p], 8);
#pragma GCC unroll 2
    for (int u = 0; u < units; ++u) {
      const int16_t* xk = x + m * K + g * GS + u * 64;
      const __m512i low_even = both_halves(xk + 32), low_odd = both_halves(xk + 48);
#pragma GCC unroll 4
      for (int p = 0; p < NP; ++p) {
        sum[m][p] = _mm512_dpbusd_epi32(sum[m][p], low_even, even[u][p]);
        sum[m][p] = _mm512_dpbusd_epi32(sum[m][p], low_odd, odd[u][p]);
      }
    }
  }
}

// MT input rows from m0 times the tile's rows, into out[(m0 + m) * ldo + r] for
// the tile's row r. The float steps are the AVX2 body's: at 8 bits each group's
// terms summed by blocks of eight groups, then added up; at 4 bits each step's
// terms added up at once.
template <Real T, int Bits, int GS, int MT, int NP>
inline void tile(const QuantizedInput& in, int64_t m0, const RowPairs<NP>& rows, const void* scales, const void* biases,
                 float* out, int64_t ldo, bool lone_last) {
  constexpr int step_groups = Bits == 4 && GS == 32 ? 2 : 1;
  const int64_t K = in.K;
  const int64_t groups = K / GS;
  const int16_t* x = in.x_fixed + m0 * K;
  const QuantizedInput part = in.rows(m0, MT);
  // Lane i of each half takes the factor of group g (at 4 bits and groups of 32,
  // g + i / 4) of its half.
  const __m512i halves = step_groups == 2 ? _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 8, 8, 8, 8, 9, 9, 9, 9)
                                          : _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8);
  // At 4 bits and groups of 32, lanes 0-3 of each half take the input step of group
  // g and lanes 4-7 that of g + 1.
  const __m512i step_pair = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1);
  // A full tile adds up its bias terms first, so that work runs beside the
  // integer products instead of after them.
  constexpr bool full_tile = MT == 4 && NP == 3;
  TileSums bias_sums = {_mm512_setzero_ps(), _mm512_setzero_ps()};
  if constexpr (full_tile) {
    if (biases) {
      __m512 bias_terms[MT][NP];
      clear(bias_terms);
      add_bias_terms<T, MT, NP>(part, rows, biases, bias_terms);
      bias_sums = tile_sums(bias_terms);
    }
  }
  __m512 acc[MT][NP];
  clear(acc);
  for (int64_t block = 0; block < groups; block += 8) {
    const int64_t count = std::min<int64_t>(8, groups - block);
    __m512 scale[NP], block_acc[MT][NP];
    pair_values<T, NP>(scales, rows, block, count, scale);
    clear(block_acc);
    __m512(&terms)[MT][NP] = Bits == 8 ? block_acc : acc;
    for (int64_t g = 0; g < count; g += step_groups) {
      __m512i sum[MT][NP];
      if constexpr (Bits == 8) {
        sums_8bit<GS, MT, NP>(x, K, rows, block + g, sum);
      } else {
        sums_4bit<GS, MT, NP>(x, K, rows, block + g, sum);
      }
      // Each group's factor is its scale times the input row's step, the same
      // product the AVX2 body forms, taken lane by lane from a spread scale.
      const __m512i index = _mm512_add_epi32(halves, _mm512_set1_epi32(static_cast<int>(g)));
      __m512 spread_scale[NP];
#pragma GCC unroll 4
      for (int p = 0; p < NP; ++p) spread_scale[p] = spread(scale[p], index);
#pragma GCC unroll 8
      for (int m = 0; m < MT; ++m) {
        const float* step = part.fixed_steps + m * groups + block + g;
        __m512 steps;
        if constexpr (step_groups == 1)
          steps = _mm512_set1_ps(*step);
        else
          steps = _mm512_permutexvar_ps(
              step_pair, _mm512_castpd_ps(_mm512_castpd128_pd512(_mm_load_sd(reinterpret_cast<const double*>(step)))));
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p)
          terms[m][p] =
              _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum[m][p]), _mm512_mul_ps(spread_scale[p], steps), terms[m][p]);
      }
    }
    if constexpr (Bits == 8) {
#pragma GCC unroll 8
      for (int m = 0; m < MT; ++m)
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) acc[m][p] = _mm512_add_ps(acc[m][p], block_acc[m][p]);
    }
  }
  if constexpr (full_tile) {
    write_tile_results(acc, bias_sums, out + m0 * ldo, ldo, lone_last);
    return;
  }
  __m512 bias_terms[MT][NP];
  clear(bias_terms);
  if (biases) add_bias_terms<T, MT, NP>(part, rows, biases, bias_terms);
#pragma GCC unroll 8
  for (int m = 0; m < MT; ++m)
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) {
      float* first = out + (m0 + m) * ldo + 2 * p;
      write_results(acc[m][p], bias_terms[m][p], first, lone_last && p == NP - 1 ? nullptr : first + 1);
    }
}

// Input rows in tiles of MT (then of fewer) against weight rows from n, 2 * NP of
// them, or fewer at the end of the range (the last pair doubling a lone row).
template <Real T, int Bits, int GS, int MT, int NP>
void input_tiles(const QuantizedInput& in, const RowPairs<NP>& first_rows, const void* scales, const void* biases,
                 float* out, int64_t ldo, bool lone_last) {
  // Only the first input tile reads the next weights ahead; the others find them.
  RowPairs<NP> rows = first_rows;
  const auto run = [&]<int Rows>(int64_t m0) {
    tile<T, Bits, GS, Rows, NP>(in, m0, rows, scales, biases, out, ldo, lone_last);
    rows.next = nullptr;
  };
  int64_t m = 0;
  for (; m + MT <= in.M; m += MT) run.template operator()<MT>(m);
  for (; m + 2 <= in.M; m += 2) run.template operator()<2>(m);
  if (m < in.M) run.template operator()<1>(m);
}

// Input rows per tile and weight-row pairs: 4 x 3 pairs, so each input slice
// serves six weight rows. Measured slower: 4 x 2, 4 x 4, 2 x 4, 3 x 3, 6 x 2 and
// 8 x 1 (each with the input in parts of 4 or 8 rows, as it came then).
constexpr int kTileInputs = 4;
constexpr int kTilePairs = 3;
static_assert(2 * kTilePairs == kManyRowsTileWeights);

template <Real T, int Bits, int GS>
void many_rows(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases, float* out,
               int64_t ldo, int64_t n_begin, int64_t n_end) {
  constexpr int MT = kTileInputs, NP = kTilePairs;
  const auto* bytes = reinterpret_cast<const uint8_t*>(wq);
  const int64_t row_bytes = in.K * Bits / 8;
  const int64_t groups = in.K / GS;
  const auto pairs_from = [&]<int P>(int64_t n, int64_t rows_left) {
    RowPairs<P> rows;
    for (int r = 0; r < 2 * P; ++r) {
      const int64_t at = n + std::min<int64_t>(r, rows_left - 1);
      rows.row[r] = bytes + at * row_bytes;
      rows.first_group[r] = at * groups;
    }
    return rows;
  };
  const int64_t factor_bytes = groups * int64_t(real_size(T));
  // Asks the first cache for bytes [from, from + count) of each array given.
  const auto read_ahead_bytes = [](int64_t from, int64_t count, std::initializer_list<const void*> arrays) {
    for (const void* array : arrays)
      if (array)
        for (int64_t line = 0; line < count; line += 64)
          _mm_prefetch(static_cast<const char*>(array) + from + line, _MM_HINT_T0);
  };
  // The range's first tile, weights and factors, all at once: no tile before it
  // read them ahead, and a range is most often one small chunk of a product split
  // across threads, whose rows no cache holds. Its first input rows would
  // otherwise wait for them a few lines at a time.
  const int64_t first_rows = std::min<int64_t>(2 * NP, n_end - n_begin);
  read_ahead_bytes(n_begin * row_bytes, first_rows * row_bytes, {wq});
  read_ahead_bytes(n_begin * factor_bytes, first_rows * factor_bytes, {scales, biases});
  int64_t n = n_begin;
  for (; n + 2 * NP <= n_end; n += 2 * NP) {
    RowPairs<NP> rows = pairs_from.template operator()<NP>(n, 2 * NP);
    if (n + 4 * NP <= n_end) {
      rows.next = bytes + (n + 2 * NP) * row_bytes;
      // The next tile's factors, a few lines, while this tile runs.
      read_ahead_bytes((n + 2 * NP) * factor_bytes, 2 * NP * factor_bytes, {scales, biases});
    }
    input_tiles<T, Bits, GS, MT, NP>(in, rows, scales, biases, out + n, ldo, false);
  }
  for (; n < n_end; n += 2) {
    const int64_t left = std::min<int64_t>(2, n_end - n);
    input_tiles<T, Bits, GS, MT, 1>(in, pairs_from.template operator()<1>(n, left), scales, biases, out + n, ldo,
                                    left == 1);
  }
}

template <int Bits>
void many_rows_of_type(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                       Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  switch (scale_type) {
    case Real::float32:
      return with_group_size(in.group_size, [&]<int GS>() {
        many_rows<Real::float32, Bits, GS>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      });
    case Real::bfloat16:
      return with_group_size(in.group_size, [&]<int GS>() {
        many_rows<Real::bfloat16, Bits, GS>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      });
    case Real::float16:
      return with_group_size(in.group_size, [&]<int GS>() {
        many_rows<Real::float16, Bits, GS>(in, wq, scales, biases, out, ldo, n_begin, n_end);
      });
  }
}

}  // namespace

void quantized_many_rows_avx512(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                                Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  if (in.bits == 8)
    many_rows_of_type<8>(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
  else
    many_rows_of_type<4>(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
}

}  // namespace quillen::array::kernels
