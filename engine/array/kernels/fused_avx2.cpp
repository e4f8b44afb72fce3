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

// Computes attention rows, a norm, rotary embedding and the dot and axpy primitives with AVX2. The
// public functions switch once on the storage type and call a template for it, which widens values
// to float32 as it loads them. An attention row writes its scores to scratch, turns them into
// unnormalised weights in place, sums the value rows into out and divides by the total last.
// Several queries over the same keys go two at a time, and the paired helpers must repeat the
// single-row arithmetic exactly for a query's result not to depend on its partner.
template <Real T>
float dot_typed(const float* a, const void* b, int64_t n) {
  // Two independent sums let one fma start while the other is still in flight.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8<T>(b, i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), load8<T>(b, i + 8), s1);
  }
  // At most 15 values remain, so this step runs once at most. For n = 29 the loop takes 16, this
  // takes 8 and the scalar tail 5.
  if (i + 8 <= n) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8<T>(b, i), s0);
    i += 8;
  }
  float sum = horizontal_sum(_mm256_add_ps(s0, s1));
  // fma rounds once per step, as the vector lanes do.
  for (; i < n; ++i) sum = std::fma(a[i], load_real<T>(b, i), sum);
  return sum;
}

template <Real T>
void axpy_typed(float alpha, const void* x, float* y, int64_t n) {
  const __m256 a = _mm256_set1_ps(alpha);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(a, load8<T>(x, i), _mm256_loadu_ps(y + i)));
  // An element gets the same single-rounded result here as in a vector lane, so its position in
  // the row does not affect it.
  for (; i < n; ++i) y[i] = std::fma(alpha, load_real<T>(x, i), y[i]);
}

// dot_typed of two rows a and b with the same row of T: each sum formed exactly
// as dot_typed forms it, each element of the row loaded once for both.
template <Real T>
void dot_pair_typed(const float* a, const float* b, const void* row, int64_t n, float& dot_a, float& dot_b) {
  // Each query keeps its own two accumulators, split as in dot_typed. A change to the block sizes
  // or the tail there has to be repeated here.
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 low = load8<T>(row, i), high = load8<T>(row, i + 8);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), low, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), high, a1);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(b + i), low, b0);
    b1 = _mm256_fmadd_ps(_mm256_loadu_ps(b + i + 8), high, b1);
  }
  if (i + 8 <= n) {
    const __m256 low = load8<T>(row, i);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), low, a0);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(b + i), low, b0);
    i += 8;
  }
  float sum_a = horizontal_sum(_mm256_add_ps(a0, a1)), sum_b = horizontal_sum(_mm256_add_ps(b0, b1));
  for (; i < n; ++i) {
    const float value = load_real<T>(row, i);
    sum_a = std::fma(a[i], value, sum_a);
    sum_b = std::fma(b[i], value, sum_b);
  }
  dot_a = sum_a;
  dot_b = sum_b;
}

// axpy_typed into two rows from the same row x of T, which is loaded once.
template <Real T>
void axpy_pair_typed(float alpha_a, float alpha_b, const void* x, float* y_a, float* y_b, int64_t n) {
  const __m256 a = _mm256_set1_ps(alpha_a), b = _mm256_set1_ps(alpha_b);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 values = load8<T>(x, i);
    // y_a is stored before y_b is loaded, so the two output rows must not overlap.
    _mm256_storeu_ps(y_a + i, _mm256_fmadd_ps(a, values, _mm256_loadu_ps(y_a + i)));
    _mm256_storeu_ps(y_b + i, _mm256_fmadd_ps(b, values, _mm256_loadu_ps(y_b + i)));
  }
  for (; i < n; ++i) {
    const float value = load_real<T>(x, i);
    y_a[i] = std::fma(alpha_a, value, y_a[i]);
    y_b[i] = std::fma(alpha_b, value, y_b[i]);
  }
}

// Row j of the keys and of the values, rows the given bytes apart.
struct CacheRows {
  // Borrowed pointers: the caller's cache has to outlive this view.
  const void* keys;
  const void* values;
  // Already multiplied by the element size, so key and value work on bytes without knowing the
  // storage type.
  int64_t key_bytes, value_bytes;
  const char* key(int64_t j) const { return static_cast<const char*>(keys) + j * key_bytes; }
  const char* value(int64_t j) const { return static_cast<const char*>(values) + j * value_bytes; }
};

// A row's score as attention_row_typed forms it from its dot product.
inline float masked_score(bool visible, float dot, float scale, const float* add, int64_t j) {
  // A hidden key keeps this value whatever dot holds, so callers may pass 0 for it without
  // computing anything.
  float score = -std::numeric_limits<float>::infinity();
  if (visible) {
    // scale applies to the dot product alone; add goes in afterwards, unscaled.
    score = scale * dot;
    if (add) score += add[j];
  }
  return score;
}

// The softmax of a row of scores whose maximum is `top`, in place: the weights
// before their division by `total`, which it returns. top is not -inf.
float unscaled_weights(float* scores, int64_t keys, float top) {
  // After this the largest score is 0, so no exponential can overflow: 100 and 98 become 0 and -2,
  // with weights 1 and about 0.135, while exp(100) is beyond float range. A top of -inf would make
  // the hidden keys -inf minus -inf, which is NaN.
  for (int64_t j = 0; j < keys; ++j) scores[j] -= top;  // hidden keys stay -inf, so their weight is 0
  exp_f32_avx2(scores, scores, keys);
  float total = 0.0f;
  // The top key contributes exp(0), so total is about 1 or more and can be divided by.
  for (int64_t j = 0; j < keys; ++j) total += scores[j];
  return total;
}

// Finishes the softmax that unscaled_weights left open, after the value rows are summed. It must
// run once per output row, and not for a row whose total is zero.
void divide_row(float* out, int64_t value_dim, float total) {
  const float inverse = 1.0f / total;
  for (int64_t d = 0; d < value_dim; ++d) out[d] *= inverse;
}

// One query row against `keys` keys and values of storage type T: scores with the
// dot product above, one vectorised exponential over the whole row, then the
// weighted sum of the value rows.
template <Real T>
void attention_row_typed(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                         int64_t key_stride, int64_t value_stride, int64_t keys, float scale, const bool* allow,
                         const float* add, float* scratch, float* out) {
  const float minus_infinity = -std::numeric_limits<float>::infinity();
  // Strides arrive in elements and are turned into bytes once: 64 elements of float16 become 128
  // bytes.
  const CacheRows rows{k, v, key_stride * int64_t(real_size(T)), value_stride * int64_t(real_size(T))};
  float top = minus_infinity;
  for (int64_t j = 0; j < keys; ++j) {
    const bool visible = !allow || allow[j];
    // The conditional keeps a hidden key's row from being read at all, which also saves its dot
    // product.
    const float score = masked_score(
        visible, visible ? dot_typed<T>(q, rows.key(j), head_dim) : 0.0f, scale, add, j);
    scratch[j] = score;
    if (score > top) top = score;
  }
  // These zeros are what a fully masked row returns, and the start of the axpy sums otherwise.
  for (int64_t d = 0; d < value_dim; ++d) out[d] = 0.0f;
  // A row with every key masked has no distribution; it yields zeros instead of NaN.
  if (top == minus_infinity) return;
  const float total = unscaled_weights(scratch, keys, top);
  // Hidden keys have weight 0 by now and are passed over, as are keys whose exponential
  // underflowed.
  for (int64_t j = 0; j < keys; ++j)
    if (scratch[j] != 0.0f) axpy_typed<T>(scratch[j], rows.value(j), out, value_dim);
  divide_row(out, value_dim, total);
}

// Two query rows over the same keys and values: attention_row_typed's steps for
// each, its loops over the keys and over the values run for both at once.
template <Real T>
void attention_row_pair_typed(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                              int64_t key_stride, int64_t value_stride, int64_t keys, float scale, const bool* allow,
                              const float* add, float* scratch, float* out) {
  const float minus_infinity = -std::numeric_limits<float>::infinity();
  const CacheRows rows{k, v, key_stride * int64_t(real_size(T)), value_stride * int64_t(real_size(T))};
  // The second query's data follows the first's directly: head_dim floats on in q, keys floats on
  // in scratch and value_dim floats on in out. scratch therefore needs 2 * keys floats.
  const float* q_b = q + head_dim;
  float* scores_a = scratch;
  float* scores_b = scratch + keys;
  float* out_a = out;
  float* out_b = out + value_dim;
  float top_a = minus_infinity, top_b = minus_infinity;
  for (int64_t j = 0; j < keys; ++j) {
    // The mask is shared by the two queries, so a key is visible to both or to neither and one
    // test decides whether its row is read.
    const bool visible = !allow || allow[j];
    float dot_a = 0.0f, dot_b = 0.0f;
    if (visible) dot_pair_typed<T>(q, q_b, rows.key(j), head_dim, dot_a, dot_b);
    const float score_a = masked_score(visible, dot_a, scale, add, j);
    const float score_b = masked_score(visible, dot_b, scale, add, j);
    scores_a[j] = score_a;
    scores_b[j] = score_b;
    // Each query has its own softmax and so its own maximum; a common one could leave the weaker
    // query's weights too small to represent.
    if (score_a > top_a) top_a = score_a;
    if (score_b > top_b) top_b = score_b;
  }
  for (int64_t d = 0; d < value_dim; ++d) out_a[d] = out_b[d] = 0.0f;
  // Kept per query, because unscaled_weights must not be called with a top of -inf.
  const bool some_a = top_a != minus_infinity, some_b = top_b != minus_infinity;
  // The 0 stands in for a query without any weights and is not used, since its division below is
  // skipped.
  const float total_a = some_a ? unscaled_weights(scores_a, keys, top_a) : 0.0f;
  const float total_b = some_b ? unscaled_weights(scores_b, keys, top_b) : 0.0f;
  for (int64_t j = 0; j < keys; ++j) {
    // The some_ tests are needed as well as the zero tests. A query with no usable key skipped
    // unscaled_weights, so its scores are still -inf, which is not 0 and would otherwise be taken
    // for a weight.
    const bool weighs_a = some_a && scores_a[j] != 0.0f, weighs_b = some_b && scores_b[j] != 0.0f;
    const char* row = rows.value(j);
    // The shared load is used when both weights are non-zero. Otherwise just the query that has a
    // weight is updated, as in the single-row loop; adding 0 times an infinite value would put NaN
    // in the other row.
    if (weighs_a && weighs_b) {
      axpy_pair_typed<T>(scores_a[j], scores_b[j], row, out_a, out_b, value_dim);
    } else if (weighs_a) {
      axpy_typed<T>(scores_a[j], row, out_a, value_dim);
    } else if (weighs_b) {
      axpy_typed<T>(scores_b[j], row, out_b, value_dim);
    }
  }
  // With a total of 0 the reciprocal would be infinite and turn the zero row into NaN.
  if (some_a) divide_row(out_a, value_dim, total_a);
  if (some_b) divide_row(out_b, value_dim, total_b);
}

// With queries = 5 the pairs are rows 0 and 1, then 2 and 3, and row 4 goes through the single-row
// form. Each query finds its scores at r * keys in scratch and its output at r * value_dim,
// whichever form handles it.
template <Real T>
void attention_rows_shared_typed(const float* q, int64_t queries, int64_t head_dim, int64_t value_dim, const void* k,
                                 const void* v, int64_t key_stride, int64_t value_stride, int64_t keys, float scale,
                                 const bool* allow, const float* add, float* scratch, float* out) {
  int64_t r = 0;
  for (; r + 2 <= queries; r += 2)
    attention_row_pair_typed<T>(q + r * head_dim, head_dim, value_dim, k, v, key_stride, value_stride, keys, scale,
                                allow, add, scratch + r * keys, out + r * value_dim);
  if (r < queries)
    attention_row_typed<T>(q + r * head_dim, head_dim, value_dim, k, v, key_stride, value_stride, keys, scale, allow,
                           add, scratch + r * keys, out + r * value_dim);
}

}  // namespace

// The generic norm eight lanes at a time: the same lane sums combined in the same
// order, then (x * inverse) * weight.
void rms_norm_row_avx2(const float* x, const float* weight, float eps, int64_t n, float* y) {
  __m256 lanes8 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    // Written as a multiply and an add, like the generic loop, and not as an fma, whose single
    // rounding could give different sums.
    lanes8 = _mm256_add_ps(lanes8, _mm256_mul_ps(v, v));
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, lanes8);
  // The lanes are stored and added by hand to keep lane_sum's order.
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < n; ++i) sum += x[i] * x[i];
  const float mean_square = sum / static_cast<float>(n);
  const float inverse = 1.0f / std::sqrt(mean_square + eps);
  const __m256 inverse8 = _mm256_set1_ps(inverse);
  int64_t c = 0;
  for (; c + 8 <= n; c += 8) {
    // inverse is applied before weight, as in the scalar tail and the generic body; multiplying
    // the two factors together first could round differently.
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
  // With half = 20 two vector steps rotate 16 pairs and the scalar loop below does the last four.
  for (; i + 8 <= half; i += 8) {
    const __m256 c = _mm256_loadu_ps(cosines + i);
    const __m256 s = _mm256_loadu_ps(sines + i);
    const __m256 x1 = _mm256_loadu_ps(x + i);
    const __m256 x2 = _mm256_loadu_ps(x + half + i);
    // c, s and both halves are loaded before either store, so rotating a row in place works.
    _mm256_storeu_ps(y + i, _mm256_sub_ps(_mm256_mul_ps(x1, c), _mm256_mul_ps(x2, s)));
    _mm256_storeu_ps(y + half + i, _mm256_add_ps(_mm256_mul_ps(x1, s), _mm256_mul_ps(x2, c)));
  }
  for (; i < half; ++i) {
    const float x1 = x[i];
    const float x2 = x[i + half];
    y[i] = x1 * cosines[i] - x2 * sines[i];
    y[i + half] = x1 * sines[i] + x2 * cosines[i];
  }
  // Copies what lies beyond the rotated pairs, including the last element of an odd dims.
  for (int64_t k = 2 * half; k < size; ++k) y[k] = x[k];
}

void attention_row_avx2(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v, Real kv_type,
                        int64_t key_stride, int64_t value_stride, int64_t keys, float scale, const bool* allow,
                        const float* add, float* scratch, float* out) {
  // Keys and values share one storage type, so a single switch covers both and the strides can
  // stay in elements until the template knows the size.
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

// The queries must share keys, values, allow and add; just q, scratch and out advance from one to
// the next. scratch holds queries * keys floats and its contents are overwritten.
void attention_rows_shared_avx2(const float* q, int64_t queries, int64_t head_dim, int64_t value_dim, const void* k,
                                const void* v, Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys,
                                float scale, const bool* allow, const float* add, float* scratch, float* out) {
  switch (kv_type) {
    case Real::float32:
      return attention_rows_shared_typed<Real::float32>(q, queries, head_dim, value_dim, k, v, key_stride,
                                                        value_stride, keys, scale, allow, add, scratch, out);
    case Real::bfloat16:
      return attention_rows_shared_typed<Real::bfloat16>(q, queries, head_dim, value_dim, k, v, key_stride,
                                                         value_stride, keys, scale, allow, add, scratch, out);
    case Real::float16:
      return attention_rows_shared_typed<Real::float16>(q, queries, head_dim, value_dim, k, v, key_stride,
                                                        value_stride, keys, scale, allow, add, scratch, out);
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
  // Reached just for a type outside the three cases, so that the function still returns a value.
  return 0.0f;
}

// Adds to what y already holds. Each case compiles the loop for one storage type, and a type
// outside the three leaves y unchanged.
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
