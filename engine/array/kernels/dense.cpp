// Dense products: the generic small-M bodies, and the sgemm block.
#include <cblas.h>

#include "engine/array/array.h"
#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/load_real.h"
#include "engine/array/pool.h"

namespace quillen::array::kernels {

// Multiplies M rows of x, K values each, by a weight matrix and writes output columns n_begin to
// n_end. The two generic bodies overwrite those columns, reading weights singly through load_real.
// sgemm_block instead gives BLAS a float32 matrix, converting other types into scratch first, and
// blends the product with beta times the old output. Columns index out by their absolute n, so
// separate ranges can fill one output.
void dense_transposed_rows_generic(const float* x, int64_t M, int64_t K, const void* w, Real w_type, float* out,
                                   int64_t ldo, int64_t n_begin, int64_t n_end) {
  for (int64_t n = n_begin; n < n_end; ++n) {
    for (int64_t m = 0; m < M; ++m) {
      const float* xm = x + m * K;
      float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      int64_t k = 0;
      for (; k + 8 <= K; k += 8)
        for (int j = 0; j < 8; ++j) lanes[j] += xm[k + j] * load_real(w, w_type, n * K + k + j);
      float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
      for (; k < K; ++k) sum += xm[k] * load_real(w, w_type, n * K + k);
      out[m * ldo + n] = sum;
    }
  }
}

void dense_rows_generic(const float* x, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, float* out,
                        int64_t ldo, int64_t n_begin, int64_t n_end) {
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = n_begin; n < n_end; ++n) out[m * ldo + n] = 0.0f;
  for (int64_t k = 0; k < K; ++k) {
    for (int64_t n = n_begin; n < n_end; ++n) {
      // One weight is loaded and converted once, then used for all M rows.
      const float wk = load_real(w, w_type, k * N + n);
      for (int64_t m = 0; m < M; ++m) out[m * ldo + n] += x[m * K + k] * wk;
    }
  }
}

void sgemm_block(const float* x, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, bool transposed,
                 float* out, int64_t ldo, int64_t n_begin, int64_t n_end, float beta, float* scratch) {
  blas_single_threaded();  // our pool owns the cores
  const int64_t width = n_end - n_begin;
  if (width <= 0 || M <= 0) return;
  // K is also the leading dimension of x, which BLAS requires to be at least 1, so an empty K
  // cannot reach the call below.
  if (K == 0) {
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = n_begin; n < n_end; ++n) out[m * ldo + n] *= beta;
    return;
  }
  const float* b = nullptr;
  int64_t ldb = 0;
  if (transposed) {
    if (w_type == Real::float32) {
      b = static_cast<const float*>(w) + n_begin * K;
    } else {
      // Both non-float32 types take 2 bytes: n_begin = 3 with K = 4 starts at byte 24.
      const auto* rows = static_cast<const char*>(w) + n_begin * K * 2;
      to_float(rows, w_type, scratch, width * K);
      b = scratch;
    }
    ldb = K;
  } else {
    if (w_type == Real::float32) {
      b = static_cast<const float*>(w) + n_begin;
      ldb = N;
    } else {
      const auto* base = static_cast<const char*>(w);
      // Packs just the wanted columns: with N = 10, n_begin = 4 and width = 3, row k = 2 is read
      // from element 24 and written at scratch + 6.
      for (int64_t k = 0; k < K; ++k) to_float(base + (k * N + n_begin) * 2, w_type, scratch + k * width, width);
      b = scratch;
      ldb = width;
    }
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transposed ? CblasTrans : CblasNoTrans, static_cast<blasint>(M),
              static_cast<blasint>(width), static_cast<blasint>(K), 1.0f, x, static_cast<blasint>(K), b,
              static_cast<blasint>(ldb), beta, out + n_begin, static_cast<blasint>(ldo));
}

}  // namespace quillen::array::kernels
