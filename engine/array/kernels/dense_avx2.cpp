// AVX2/FMA/F16C small-M dense products (decoding): weights converted on the fly.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "engine/array/array.h"
#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/load_real.h"
#include "engine/array/kernels/vector_avx2.h"

namespace quillen::array::kernels {

namespace {

// Dot products of one activation row with R weight rows. Each row's arithmetic is the
// same for every R, so grouping rows never changes a result.
template <Real T, int R>
inline void dot_rows(const float* x, int64_t K, const void* w, int64_t first_row, float* out) {
  // Two accumulators per weight row: a0 takes the first eight products of each sixteen and a1 the
  // next eight, so the two fma chains do not wait on each other.
  __m256 a0[R], a1[R];
  for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm256_setzero_ps();
  int64_t k = 0;
  // Rows are short streams (a few KiB) that the hardware prefetcher barely learns, so
  // each one fetches the same column of a row whole groups ahead, about 16 KiB in all.
  constexpr int64_t size = T == Real::float32 ? 4 : 2;
  // For R = 4, K = 1024 and 2-byte weights a group is 8192 bytes, so the distance is 2 groups, or
  // 8 rows. Groups over 16 KiB still look one group ahead. K must not be zero, as it divides here.
  const int64_t ahead_rows = R * std::max<int64_t>(1, 16384 / (R * K * size));
  const auto* bytes = static_cast<const char*>(w);
  for (; k + 16 <= K; k += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    const __m256 x1 = _mm256_loadu_ps(x + k + 8);
    // Near the last rows this address lies past the weights; a prefetch is only a hint and does
    // not fault there.
    for (int r = 0; r < R; ++r) _mm_prefetch(bytes + ((first_row + r + ahead_rows) * K + k) * size, _MM_HINT_T0);
    for (int r = 0; r < R; ++r) {
      const int64_t base = (first_row + r) * K + k;
      a0[r] = _mm256_fmadd_ps(x0, load8<T>(w, base), a0[r]);
      a1[r] = _mm256_fmadd_ps(x1, load8<T>(w, base + 8), a1[r]);
    }
  }
  // At most 15 values remain, so one vector step is enough and fewer than eight are left for the
  // scalar loop.
  if (k + 8 <= K) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    for (int r = 0; r < R; ++r) a0[r] = _mm256_fmadd_ps(x0, load8<T>(w, (first_row + r) * K + k), a0[r]);
    k += 8;
  }
  for (int r = 0; r < R; ++r) {
    float sum = horizontal_sum(_mm256_add_ps(a0[r], a1[r]));
    // Uses fma as the vector steps do, so each product is added with a single rounding here too.
    for (int64_t t = k; t < K; ++t) sum = std::fma(x[t], load_real<T>(w, (first_row + r) * K + t), sum);
    out[r] = sum;
  }
}

// Takes four weight rows at a time and runs all M activation rows over them before moving on, so
// those rows are reused while still in cache. Up to three leftover rows go through the one-row
// form.
template <Real T>
void transposed_rows(const float* x, int64_t M, int64_t K, const void* w, float* out, int64_t ldo, int64_t n_begin,
                     int64_t n_end) {
  float sums[4];
  int64_t n = n_begin;
  for (; n + 4 <= n_end; n += 4) {
    for (int64_t m = 0; m < M; ++m) {
      dot_rows<T, 4>(x + m * K, K, w, n, sums);
      for (int r = 0; r < 4; ++r) out[m * ldo + n + r] = sums[r];
    }
  }
  for (; n < n_end; ++n)
    for (int64_t m = 0; m < M; ++m) {
      dot_rows<T, 1>(x + m * K, K, w, n, sums);
      out[m * ldo + n] = sums[0];
    }
}

// x·W with W [K, N]: every output element is fma-accumulated over k in order, in the
// vector body and in the scalar tail alike.
template <Real T>
void plain_rows(const float* x, int64_t M, int64_t K, const void* w, int64_t N, float* out, int64_t ldo,
                int64_t n_begin, int64_t n_end) {
  int64_t n = n_begin;
  // Blocks of 32 columns are four vectors wide. With two activation rows that makes eight
  // accumulators, two broadcast values and one weight vector, 11 of the 16 AVX registers, so the
  // sums can stay in registers through the k loop.
  for (; n + 32 <= n_end; n += 32) {
    int64_t m = 0;
    for (; m + 2 <= M; m += 2) {
      __m256 a[2][4];
      for (auto& row : a)
        for (auto& v : row) v = _mm256_setzero_ps();
      for (int64_t k = 0; k < K; ++k) {
        const __m256 x0 = _mm256_set1_ps(x[m * K + k]);
        const __m256 x1 = _mm256_set1_ps(x[(m + 1) * K + k]);
        for (int j = 0; j < 4; ++j) {
          // The converted weights serve both activation rows, which halves the loading and
          // conversion per output.
          const __m256 wv = load8<T>(w, k * N + n + 8 * j);
          a[0][j] = _mm256_fmadd_ps(x0, wv, a[0][j]);
          a[1][j] = _mm256_fmadd_ps(x1, wv, a[1][j]);
        }
      }
      for (int j = 0; j < 4; ++j) {
        // Stored once after the whole k loop, so the old contents of out are overwritten and do
        // not enter the sum.
        _mm256_storeu_ps(out + m * ldo + n + 8 * j, a[0][j]);
        _mm256_storeu_ps(out + (m + 1) * ldo + n + 8 * j, a[1][j]);
      }
    }
    // Runs at most once, for the last row of an odd M, with the same sequence of fmas per element
    // as the paired loop.
    for (; m < M; ++m) {
      __m256 a[4];
      for (auto& v : a) v = _mm256_setzero_ps();
      for (int64_t k = 0; k < K; ++k) {
        const __m256 x0 = _mm256_set1_ps(x[m * K + k]);
        for (int j = 0; j < 4; ++j) a[j] = _mm256_fmadd_ps(x0, load8<T>(w, k * N + n + 8 * j), a[j]);
      }
      for (int j = 0; j < 4; ++j) _mm256_storeu_ps(out + m * ldo + n + 8 * j, a[j]);
    }
  }
  for (; n + 8 <= n_end; n += 8) {
    for (int64_t m = 0; m < M; ++m) {
      __m256 a = _mm256_setzero_ps();
      for (int64_t k = 0; k < K; ++k) a = _mm256_fmadd_ps(_mm256_set1_ps(x[m * K + k]), load8<T>(w, k * N + n), a);
      _mm256_storeu_ps(out + m * ldo + n, a);
    }
  }
  for (; n < n_end; ++n)
    for (int64_t m = 0; m < M; ++m) {
      float sum = 0.0f;
      // Must stay an fma in rising k: where n_begin falls decides whether a column lands in a
      // vector block or here, and its value must not depend on that.
      for (int64_t k = 0; k < K; ++k) sum = std::fma(x[m * K + k], load_real<T>(w, k * N + n), sum);
      out[m * ldo + n] = sum;
    }
}

}  // namespace

void dense_transposed_rows_avx2(const float* x, int64_t M, int64_t K, const void* w, Real w_type, float* out,
                                int64_t ldo, int64_t n_begin, int64_t n_end) {
  // The type is settled once per call, so the loops below are compiled for a fixed T and do not
  // test it per element.
  switch (w_type) {
    case Real::float32:
      return transposed_rows<Real::float32>(x, M, K, w, out, ldo, n_begin, n_end);
    case Real::bfloat16:
      return transposed_rows<Real::bfloat16>(x, M, K, w, out, ldo, n_begin, n_end);
    case Real::float16:
      return transposed_rows<Real::float16>(x, M, K, w, out, ldo, n_begin, n_end);
  }
}

void dense_rows_avx2(const float* x, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, float* out,
                     int64_t ldo, int64_t n_begin, int64_t n_end) {
  switch (w_type) {
    case Real::float32:
      return plain_rows<Real::float32>(x, M, K, w, N, out, ldo, n_begin, n_end);
    case Real::bfloat16:
      return plain_rows<Real::bfloat16>(x, M, K, w, N, out, ldo, n_begin, n_end);
    case Real::float16:
      return plain_rows<Real::float16>(x, M, K, w, N, out, ldo, n_begin, n_end);
  }
}

}  // namespace quillen::array::kernels
