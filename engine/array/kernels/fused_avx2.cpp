// AVX2/FMA vector primitives for the fused kernels (attention over float32 or
// half-precision caches).
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "engine/array/array.h"
#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/load_real.h"
#include "engine/array/kernels/vector_avx2.h"

namespace quillen::array::kernels {

namespace {

template <Real T>
float dot_typed(const float* a, const void* b, int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8<T>(b, i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), load8<T>(b, i + 8), s1);
  }
  if (i + 8 <= n) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8<T>(b, i), s0);
    i += 8;
  }
  float sum = horizontal_sum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) sum = std::fma(a[i], load_real<T>(b, i), sum);
  return sum;
}

template <Real T>
void axpy_typed(float alpha, const void* x, float* y, int64_t n) {
  const __m256 a = _mm256_set1_ps(alpha);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(a, load8<T>(x, i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = std::fma(alpha, load_real<T>(x, i), y[i]);
}

// One query row against `keys` keys and values of storage type T: scores with the
// dot product above, one vectorised exponential over the whole row, then the
// weighted sum of the value rows.
template <Real T>
void attention_row_typed(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                         int64_t key_stride, int64_t value_stride, int64_t keys, float scale, const bool* allow,
                         const float* add, float* scratch, float* out) {
  const float minus_infinity = -std::numeric_limits<float>::infinity();
  const auto* key_bytes = static_cast<const char*>(k);
  const auto* value_bytes = static_cast<const char*>(v);
  const int64_t element = static_cast<int64_t>(real_size(T));
  float top = minus_infinity;
  for (int64_t j = 0; j < keys; ++j) {
    float score = minus_infinity;
    if (!allow || allow[j]) {
      score = scale * dot_typed<T>(q, key_bytes + j * key_stride * element, head_dim);
      if (add) score += add[j];
    }
    scratch[j] = score;
    if (score > top) top = score;
  }
  for (int64_t d = 0; d < value_dim; ++d) out[d] = 0.0f;
  // A row with every key masked has no distribution; it yields zeros instead of NaN.
  if (top == minus_infinity) return;
  for (int64_t j = 0; j < keys; ++j) scratch[j] -= top;  // hidden keys stay -inf, so their weight is 0
  exp_f32_avx2(scratch, scratch, keys);
  float total = 0.0f;
  for (int64_t j = 0; j < keys; ++j) total += scratch[j];
  for (int64_t j = 0; j < keys; ++j)
    if (scratch[j] != 0.0f) axpy_typed<T>(scratch[j], value_bytes + j * value_stride * element, out, value_dim);
  const float inverse = 1.0f / total;
  for (int64_t d = 0; d < value_dim; ++d) out[d] *= inverse;
}

}  // namespace

// The generic norm eight lanes at a time: the same lane sums combined in the same
// order, then (x * inverse) * weight.
void rms_norm_row_avx2(const float* x, const float* weight, float eps, int64_t n, float* y) {
  __m256 lanes8 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    lanes8 = _mm256_add_ps(lanes8, _mm256_mul_ps(v, v));
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, lanes8);
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < n; ++i) sum += x[i] * x[i];
  const float mean_square = sum / static_cast<float>(n);
  const float inverse = 1.0f / std::sqrt(mean_square + eps);
  const __m256 inverse8 = _mm256_set1_ps(inverse);
  int64_t c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(x + c), inverse8);
    _mm256_storeu_ps(y + c, weight ? _mm256_mul_ps(scaled, _mm256_loadu_ps(weight + c)) : scaled);
  }
  for (; c < n; ++c) y[c] = x[c] * inverse * (weight ? weight[c] : 1.0f);
}

// Non-traditional pairs (i, i + dims/2) are two contiguous halves: eight pairs at a
// time. Traditional pairs interleave and take the generic body.
void rope_row_avx2(const float* x, int64_t size, int64_t dims, bool traditional, const float* cosines,
                   const float* sines, float* y) {
  if (traditional) return rope_row_generic(x, size, dims, traditional, cosines, sines, y);
  const int64_t half = dims / 2;
  int64_t i = 0;
  for (; i + 8 <= half; i += 8) {
    const __m256 c = _mm256_loadu_ps(cosines + i);
    const __m256 s = _mm256_loadu_ps(sines + i);
    const __m256 x1 = _mm256_loadu_ps(x + i);
    const __m256 x2 = _mm256_loadu_ps(x + half + i);
    _mm256_storeu_ps(y + i, _mm256_sub_ps(_mm256_mul_ps(x1, c), _mm256_mul_ps(x2, s)));
    _mm256_storeu_ps(y + half + i, _mm256_add_ps(_mm256_mul_ps(x1, s), _mm256_mul_ps(x2, c)));
  }
  for (; i < half; ++i) {
    const float x1 = x[i];
    const float x2 = x[i + half];
    y[i] = x1 * cosines[i] - x2 * sines[i];
    y[i + half] = x1 * sines[i] + x2 * cosines[i];
  }
  for (int64_t k = 2 * half; k < size; ++k) y[k] = x[k];
}

void attention_row_avx2(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v, Real kv_type,
                        int64_t key_stride, int64_t value_stride, int64_t keys, float scale, const bool* allow,
                        const float* add, float* scratch, float* out) {
  switch (kv_type) {
    case Real::float32:
      return attention_row_typed<Real::float32>(q, head_dim, value_dim, k, v, key_stride, value_stride, keys, scale,
                                                allow, add, scratch, out);
    case Real::bfloat16:
      return attention_row_typed<Real::bfloat16>(q, head_dim, value_dim, k, v, key_stride, value_stride, keys, scale,
                                                 allow, add, scratch, out);
    case Real::float16:
      return attention_row_typed<Real::float16>(q, head_dim, value_dim, k, v, key_stride, value_stride, keys, scale,
                                                allow, add, scratch, out);
  }
}

float dot_avx2(const float* a, const void* b, Real b_type, int64_t n) {
  switch (b_type) {
    case Real::float32:
      return dot_typed<Real::float32>(a, b, n);
    case Real::bfloat16:
      return dot_typed<Real::bfloat16>(a, b, n);
    case Real::float16:
      return dot_typed<Real::float16>(a, b, n);
  }
  return 0.0f;
}

void axpy_avx2(float alpha, const void* x, Real x_type, float* y, int64_t n) {
  switch (x_type) {
    case Real::float32:
      return axpy_typed<Real::float32>(alpha, x, y, n);
    case Real::bfloat16:
      return axpy_typed<Real::bfloat16>(alpha, x, y, n);
    case Real::float16:
      return axpy_typed<Real::float16>(alpha, x, y, n);
  }
}

}  // namespace quillen::array::kernels
