// Generic fused row bodies: norms, rotary embedding, attention, and the vector
// primitives they use.
#include <cmath>
#include <limits>

#include "engine/array/array.h"
#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/load_real.h"

namespace quillen::array::kernels {

namespace {

// Eight-lane sum: a fixed order that vectorises and loses less precision than a chain.
inline float lane_sum(const float* x, int64_t n, float (*term)(float)) {
  // For n = 19 two rounds fill the eight lanes with 16 terms, and the last three are added to the
  // combined sum.
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) lanes[j] += term(x[i + j]);
  // Float addition is not associative, so this pairing is part of the result. rms_norm_row_avx2
  // combines its lanes in the same order, and the two have to change together.
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < n; ++i) sum += term(x[i]);
  return sum;
}

}  // namespace

float dot_generic(const float* a, const void* b, Real b_type, int64_t n) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) lanes[j] += a[i + j] * load_real(b, b_type, i + j);
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < n; ++i) sum += a[i] * load_real(b, b_type, i);
  return sum;
}

// Adds into y, so the caller must have set it first; attention_row_generic zeroes its output for
// this reason.
void axpy_generic(float alpha, const void* x, Real x_type, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += alpha * load_real(x, x_type, i);
}

void rms_norm_row_generic(const float* x, const float* weight, float eps, int64_t n, float* y) {
  const float mean_square = lane_sum(x, n, [](float v) { return v * v; }) / static_cast<float>(n);
  // eps keeps the root above zero for a row of zeros, which then gives zeros and not NaN.
  const float inverse = 1.0f / std::sqrt(mean_square + eps);
  // The sum is finished before the first write, so y may be the same row as x.
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] * inverse * (weight ? weight[i] : 1.0f);
}

// Takes two passes, the mean first and then the squared deviations from it, divided by n and not n
// - 1. For x = {1, 3} and a tiny eps the mean is 2 and the variance 1, so y is close to {-1, 1}
// before weight and bias, either of which may be null.
void layer_norm_row(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y) {
  const float mean = lane_sum(x, n, [](float v) { return v; }) / static_cast<float>(n);
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) {
      const float d = x[i + j] - mean;
      lanes[j] += d * d;
    }
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < n; ++i) sum += (x[i] - mean) * (x[i] - mean);
  const float inverse = 1.0f / std::sqrt(sum / static_cast<float>(n) + eps);
  for (int64_t c = 0; c < n; ++c) {
    float v = (x[c] - mean) * inverse;
    if (weight) v *= weight[c];
    if (bias) v += bias[c];
    y[c] = v;
  }
}

// Fills one cosine and one sine per rotated pair for a single position. rope_row reads the tables
// by pair index, so one filling serves every row at that position.
void rope_angles(const float* inv_freq, int64_t half, float position, float* cosines, float* sines) {
  for (int64_t i = 0; i < half; ++i) {
    const float theta = position * inv_freq[i];
    cosines[i] = std::cos(theta);
    sines[i] = std::sin(theta);
  }
}

void rope_row_generic(const float* x, int64_t size, int64_t dims, bool traditional, const float* cosines,
                      const float* sines, float* y) {
  const int64_t half = dims / 2;
  for (int64_t i = 0; i < half; ++i) {
    const float c = cosines[i];
    const float s = sines[i];
    // With dims = 8, pair i = 1 is elements 2 and 3 when traditional, and elements 1 and 5
    // otherwise.
    const int64_t a = traditional ? 2 * i : i;
    const int64_t b = traditional ? 2 * i + 1 : i + half;
    // Both values are read before either is written, which lets y be the same row as x.
    const float x1 = x[a];
    const float x2 = x[b];
    y[a] = x1 * c - x2 * s;
    y[b] = x1 * s + x2 * c;
  }
  // Starts at 2 * half and not at dims, so the unpaired last element of an odd dims is copied as
  // well.
  for (int64_t i = 2 * half; i < size; ++i) y[i] = x[i];
}

void attention_row_generic(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                           Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys, float scale,
                           const bool* allow, const float* add, float* scratch, float* out) {
  const float minus_infinity = -std::numeric_limits<float>::infinity();
  const std::size_t element = real_size(kv_type);
  const auto* key_bytes = static_cast<const char*>(k);
  const auto* value_bytes = static_cast<const char*>(v);
  float top = minus_infinity;
  for (int64_t j = 0; j < keys; ++j) {
    float score = minus_infinity;
    if (!allow || allow[j]) {
      // Strides are in elements and become bytes here. A masked key skips this line, so its key
      // row is not read.
      score = scale * dot_generic(q, key_bytes + j * key_stride * element, kv_type, head_dim);
      if (add) score += add[j];
    }
    scratch[j] = score;
    if (score > top) top = score;
  }
  // Must come before the early return: zeros are both the answer for a fully masked row and the
  // starting value for the sums below.
  for (int64_t d = 0; d < value_dim; ++d) out[d] = 0.0f;
  // A row with every key masked has no distribution; it yields zeros instead of NaN.
  if (top == minus_infinity) return;
  float total = 0.0f;
  for (int64_t j = 0; j < keys; ++j) {
    // Subtracting the top score makes the largest exponent 0. Scores of 1000 and 999 give weights
    // 1 and about 0.368, where exp(1000) would overflow a float. It also keeps total at 1 or more,
    // so its reciprocal is finite.
    const float p = scratch[j] == minus_infinity ? 0.0f : std::exp(scratch[j] - top);
    scratch[j] = p;
    total += p;
  }
  // Keys that are masked, or whose weight underflowed to zero, are skipped without reading their
  // value rows.
  for (int64_t j = 0; j < keys; ++j)
    if (scratch[j] != 0.0f) axpy_generic(scratch[j], value_bytes + j * value_stride * element, kv_type, out, value_dim);
  // Normalising the finished sum takes one multiplication per output element, where normalising
  // the weights would take one per key.
  const float inverse = 1.0f / total;
  for (int64_t d = 0; d < value_dim; ++d) out[d] *= inverse;
}

// The rows one at a time: the scalar loops gain nothing from sharing a key row.
void attention_rows_shared_generic(const float* q, int64_t queries, int64_t head_dim, int64_t value_dim, const void* k,
                                   const void* v, Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys,
                                   float scale, const bool* allow, const float* add, float* scratch, float* out) {
  for (int64_t r = 0; r < queries; ++r)
    attention_row_generic(q + r * head_dim, head_dim, value_dim, k, v, kv_type, key_stride, value_stride, keys, scale,
                          allow, add, scratch + r * keys, out + r * value_dim);
}

}  // namespace quillen::array::kernels
