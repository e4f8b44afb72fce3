// Scaled dot-product attention: one query row at a time against the cache while
// decoding, blocks of queries through sgemm for a prefill.
#include "engine/array/nn.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/array/internal/detail.h"
#include "engine/array/internal/nn_internal.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"

namespace quillen::array {

using namespace nn_internal;

void nn_internal::attention_decode_row(const void* q, Dtype q_type, int64_t D, int64_t Dv, const char* key_head,
                                       const char* value_head, Real kv_type, int64_t key_stride, int64_t value_stride,
                                       int64_t keys, float scale, const bool* allow, const float* add, float* scores,
                                       float* query, void* out, Dtype out_type) {
  float* result = query + D;
  detail::convert(q, q_type, query, float32, static_cast<std::size_t>(D));
  kernels::attention_row(query, D, Dv, key_head, value_head, kv_type, key_stride, value_stride, keys, scale, allow, add,
                         scores, result);
  detail::convert(result, float32, out, out_type, static_cast<std::size_t>(Dv));
}

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// The running maximum (std::max from minus infinity) and the running sum (from
// zero) of each of `rows` rows, row r over its first visible[r] values (rows
// `stride` apart), every row in its own order from its first value: four rows at
// a time keep four dependency chains in flight where one row alone waits on each
// step of its chain.
void row_maxima(const float* values, int64_t rows, int64_t stride, const int64_t* visible, float* maxima) {
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float *a = values + r * stride, *b = a + stride, *c = b + stride, *d = c + stride;
    const int64_t common = std::min(std::min(visible[r], visible[r + 1]), std::min(visible[r + 2], visible[r + 3]));
    float top_a = kMinusInfinity, top_b = top_a, top_c = top_a, top_d = top_a;
    for (int64_t j = 0; j < common; ++j) {
      top_a = std::max(top_a, a[j]);
      top_b = std::max(top_b, b[j]);
      top_c = std::max(top_c, c[j]);
      top_d = std::max(top_d, d[j]);
    }
    for (int64_t j = common; j < visible[r]; ++j) top_a = std::max(top_a, a[j]);
    for (int64_t j = common; j < visible[r + 1]; ++j) top_b = std::max(top_b, b[j]);
    for (int64_t j = common; j < visible[r + 2]; ++j) top_c = std::max(top_c, c[j]);
    for (int64_t j = common; j < visible[r + 3]; ++j) top_d = std::max(top_d, d[j]);
    maxima[r] = top_a;
    maxima[r + 1] = top_b;
    maxima[r + 2] = top_c;
    maxima[r + 3] = top_d;
  }
  for (; r < rows; ++r) {
    float top = kMinusInfinity;
    for (int64_t j = 0; j < visible[r]; ++j) top = std::max(top, values[r * stride + j]);
    maxima[r] = top;
  }
}

void row_sums(const float* values, int64_t rows, int64_t stride, const int64_t* visible, float* sums) {
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float *a = values + r * stride, *b = a + stride, *c = b + stride, *d = c + stride;
    const int64_t common = std::min(std::min(visible[r], visible[r + 1]), std::min(visible[r + 2], visible[r + 3]));
    float total_a = 0.0f, total_b = 0.0f, total_c = 0.0f, total_d = 0.0f;
    for (int64_t j = 0; j < common; ++j) {
      total_a += a[j];
      total_b += b[j];
      total_c += c[j];
      total_d += d[j];
    }
    for (int64_t j = common; j < visible[r]; ++j) total_a += a[j];
    for (int64_t j = common; j < visible[r + 1]; ++j) total_b += b[j];
    for (int64_t j = common; j < visible[r + 2]; ++j) total_c += c[j];
    for (int64_t j = common; j < visible[r + 3]; ++j) total_d += d[j];
    sums[r] = total_a;
    sums[r + 1] = total_b;
    sums[r + 2] = total_c;
    sums[r + 3] = total_d;
  }
  for (; r < rows; ++r) {
    float total = 0.0f;
    for (int64_t j = 0; j < visible[r]; ++j) total += values[r * stride + j];
    sums[r] = total;
  }
}

constexpr int64_t kQueryBlock = 64;

// The attention of up to kQueryBlock query rows (float32, D values each, in
// `block_io`) over Tk key and value rows (float32, D and Dv values each): scores
// through sgemm, scaled and masked, a softmax per row, then the values through
// sgemm into `block_io` (Dv values per row). `scores` holds rows * Tk floats.
// In the causal mode row r sees its first causal_visible[r] keys; otherwise
// mask_row(r, row_scores) scales and masks row r itself. A key hidden in the
// causal mode scores minus infinity, whose exponential is zero: that zero is
// written without being computed, and left out of the row's maximum and sum,
// where it could change neither.
template <typename MaskRow>
void attend_block(float* block_io, int64_t rows, int64_t D, int64_t Dv, const float* keys_f, const float* values_f,
                  int64_t Tk, float scale, const int64_t* causal_visible, MaskRow&& mask_row, float* scores) {
  kernels::sgemm_block(block_io, rows, D, keys_f, Real::float32, Tk, true, scores, Tk, 0, Tk, 0.0f, nullptr);
  int64_t visible[kQueryBlock];
  for (int64_t r = 0; r < rows; ++r) {
    float* row_scores = scores + r * Tk;
    if (causal_visible) {
      visible[r] = causal_visible[r];
      for (int64_t j = 0; j < visible[r]; ++j) row_scores[j] *= scale;
    } else {
      visible[r] = Tk;
      mask_row(r, row_scores);
    }
  }
  float tops[kQueryBlock], totals[kQueryBlock];
  row_maxima(scores, rows, Tk, visible, tops);
  for (int64_t r = 0; r < rows; ++r) {
    float* row_scores = scores + r * Tk;
    if (tops[r] == kMinusInfinity) {  // sees no key: zeros
      std::fill(row_scores, row_scores + Tk, 0.0f);
      visible[r] = 0;
      continue;
    }
    for (int64_t j = 0; j < visible[r]; ++j) row_scores[j] -= tops[r];
    kernels::exp_f32(row_scores, row_scores, visible[r]);
  }
  row_sums(scores, rows, Tk, visible, totals);
  for (int64_t r = 0; r < rows; ++r) {
    if (tops[r] == kMinusInfinity) continue;
    float* row_scores = scores + r * Tk;
    const float inverse = 1.0f / totals[r];
    for (int64_t j = 0; j < visible[r]; ++j) row_scores[j] *= inverse;
    const float hidden = 0.0f * inverse;  // exp(-inf) normed
    std::fill(row_scores + visible[r], row_scores + Tk, hidden);
  }
  kernels::sgemm_block(scores, rows, Tk, values_f, Real::float32, Dv, false, block_io, Dv, 0, Dv, 0.0f, nullptr);
}

// The count of keys each of `rows` causal query rows sees, the first being query i0
// of Tq over Tk keys.
void causal_visible_counts(int64_t i0, int64_t rows, int64_t Tq, int64_t Tk, int64_t* visible) {
  for (int64_t r = 0; r < rows; ++r) visible[r] = std::clamp<int64_t>(i0 + r + Tk - Tq + 1, 0, Tk);
}

}  // namespace

Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode, const std::optional<Array>& mask) {
  const char* op = "scaled_dot_product_attention";
  require_floating(q, op, "queries");
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    fail(op, "queries, keys and values must be 4-d [B, heads, T, D]: " + shape_string(q.shape()) + ", " +
                 shape_string(k.shape()) + ", " + shape_string(v.shape()));
  const int64_t B = q.shape(0), H = q.shape(1), Tq = q.shape(2), D = q.shape(3);
  const int64_t Hk = k.shape(1), Tk = k.shape(2), Dv = v.shape(3);
  if (k.shape(0) != B || v.shape(0) != B || v.shape(1) != Hk || v.shape(2) != Tk || k.shape(3) != D)
    fail(op, "keys " + shape_string(k.shape()) + " and values " + shape_string(v.shape()) + " do not fit queries " +
                 shape_string(q.shape()));
  if (Hk == 0 || H % Hk != 0)
    fail(op, std::to_string(H) + " query heads cannot share " + std::to_string(Hk) + " key/value heads");
  const bool causal = mask_mode == "causal";
  if (!causal && !mask_mode.empty()) fail(op, "mask mode must be \"causal\" or empty, not \"" + mask_mode + "\"");
  if (causal && mask) fail(op, "give either the causal mode or a mask array, not both");

  // Keys and values are read in place when their rows are packed (a slice of a cache).
  const Array keys = k.strides()[3] == 1 ? k : contiguous(k);
  const Array values = v.strides()[3] == 1 ? v : contiguous(v);
  const Real key_type = real_of(keys.dtype(), op, "keys");
  const Real value_type = real_of(values.dtype(), op, "values");
  // Both caches share one type in practice; mixed types are unified to float32.
  Array kk = keys, vv = values;
  if (key_type != value_type) {
    kk = Array::empty(keys.shape(), float32);
    detail::pack_into(keys, kk.raw_data(), float32);
    vv = Array::empty(values.shape(), float32);
    detail::pack_into(values, vv.raw_data(), float32);
  }
  const Real kv_type = real_of(kk.dtype(), op, "keys");
  const std::size_t kv_size = kernels::real_size(kv_type);

  Array mask_view;
  bool mask_is_bool = false;
  if (mask) {
    const std::optional<Array> view = broadcast_view(*mask, {int(B), int(H), int(Tq), int(Tk)});
    if (!view)
      fail(op, "mask of shape " + shape_string(mask->shape()) + " does not broadcast to " +
                   shape_string({int(B), int(H), int(Tq), int(Tk)}));
    mask_view = *view;
    mask_is_bool = mask->dtype() == bool_;
    if (!mask_is_bool && !is_floating_point(mask->dtype()))
      fail(op, std::string("mask must be bool or floating, not ") + dtype_name(mask->dtype()));
  }

  const Dtype out_dtype = promote_types(promote_types(q.dtype(), k.dtype()), v.dtype());
  const int64_t group = H / Hk;
  const auto* key_base = static_cast<const char*>(kk.raw_data());
  const auto* value_base = static_cast<const char*>(vv.raw_data());
  const Strides& ks = kk.strides();
  const Strides& vs = vv.strides();
  // Visibility (or additive bias) of every key for query i of head h in batch b.
  auto mask_row = [&](int64_t b, int64_t h, int64_t i, bool* allow, float* additive, const bool*& allow_row,
                      const float*& add_row) {
    allow_row = nullptr;
    add_row = nullptr;
    if (causal) {
      const int64_t last = i + Tk - Tq;
      for (int64_t j = 0; j < Tk; ++j) allow[j] = j <= last;
      allow_row = allow;
    } else if (mask) {
      const Strides& ms = mask_view.strides();
      const auto* m_bytes = static_cast<const char*>(mask_view.raw_data());
      const int64_t base = b * ms[0] + h * ms[1] + i * ms[2];
      const std::size_t m_size = mask_view.itemsize();
      if (mask_is_bool) {
        for (int64_t j = 0; j < Tk; ++j) allow[j] = m_bytes[(base + j * ms[3]) * int64_t(m_size)] != 0;
        allow_row = allow;
      } else {
        for (int64_t j = 0; j < Tk; ++j)
          additive[j] = detail::load_float(m_bytes + (base + j * ms[3]) * int64_t(m_size), mask_view.dtype());
        add_row = additive;
      }
    }
  };
  // Each task converts its own query rows and writes its result rows straight into
  // the output, so no pass over all heads runs on the caller alone.
  const Array qp = packed(q);
  const auto* q_bytes = static_cast<const char*>(qp.raw_data());
  const std::size_t q_size = qp.itemsize();
  Array out = Array::empty({int(B), int(H), int(Tq), int(Dv)}, out_dtype);
  if (out.size() == 0) return out;
  auto* out_bytes = static_cast<char*>(out.raw_data());
  const std::size_t out_size = out.itemsize();
  if (Tq < 16) {
    // Decoding: one query row at a time, keys read in place from the cache.
    // Spread once a head has more than a couple of keys, in at most about eight
    // tasks: a task of one short row costs less than handing it out.
    const int64_t rows = B * H * Tq;
    const int64_t grain = std::max<int64_t>(grain_for(Tk * (D + Dv), 1 << 12), (rows + 7) / 8);
    parallel_for(rows, grain, [&](int64_t begin, int64_t end) {
      float* scores = thread_scratch(kScratchRow, static_cast<std::size_t>(Tk));
      float* additive = thread_scratch(kScratchInput, static_cast<std::size_t>(Tk));
      bool* allow = reinterpret_cast<bool*>(thread_scratch(kScratchWeights, static_cast<std::size_t>(Tk)));
      float* query = thread_scratch(kScratchOutput, static_cast<std::size_t>(D + Dv));
      for (int64_t row = begin; row < end; ++row) {
        const int64_t i = row % Tq;
        const int64_t h = (row / Tq) % H;
        const int64_t b = row / (Tq * H);
        const int64_t kv_head = h / group;
        const bool* allow_row = nullptr;
        const float* add_row = nullptr;
        mask_row(b, h, i, allow, additive, allow_row, add_row);
        const char* krow = key_base + (b * ks[0] + kv_head * ks[1]) * int64_t(kv_size);
        const char* vrow = value_base + (b * vs[0] + kv_head * vs[1]) * int64_t(kv_size);
        attention_decode_row(q_bytes + row * D * int64_t(q_size), qp.dtype(), D, Dv, krow, vrow, kv_type, ks[2], vs[2],
                             Tk, scale, allow_row, add_row, scores, query, out_bytes + row * Dv * int64_t(out_size),
                             out_dtype);
      }
    });
    return out;
  }
  // Prefill: blocks of queries against the whole head, both products through sgemm.
  {
    const int64_t blocks = (Tq + kQueryBlock - 1) / kQueryBlock;
    parallel_for(B * H * blocks, 1, [&](int64_t begin, int64_t end) {
      float* keys_f = thread_scratch(kScratchWeights, static_cast<std::size_t>(Tk * (D + Dv)));
      float* values_f = keys_f + Tk * D;
      float* scores = thread_scratch(kScratchOutput, static_cast<std::size_t>(kQueryBlock * Tk));
      float* additive = thread_scratch(kScratchInput, static_cast<std::size_t>(Tk));
      float* block_io = thread_scratch(kScratchRow, static_cast<std::size_t>(kQueryBlock * std::max(D, Dv)));
      std::vector<uint8_t> allow_bytes(static_cast<std::size_t>(Tk));
      bool* allow = reinterpret_cast<bool*>(allow_bytes.data());
      for (int64_t job = begin; job < end; ++job) {
        const int64_t i0 = (job % blocks) * kQueryBlock;
        const int64_t h = (job / blocks) % H;
        const int64_t b = job / (blocks * H);
        const int64_t rows = std::min(kQueryBlock, Tq - i0);
        const int64_t kv_head = h / group;
        const char* krow = key_base + (b * ks[0] + kv_head * ks[1]) * int64_t(kv_size);
        const char* vrow = value_base + (b * vs[0] + kv_head * vs[1]) * int64_t(kv_size);
        for (int64_t j = 0; j < Tk; ++j) {
          kernels::to_float(krow + j * ks[2] * int64_t(kv_size), kv_type, keys_f + j * D, D);
          kernels::to_float(vrow + j * vs[2] * int64_t(kv_size), kv_type, values_f + j * Dv, Dv);
        }
        const int64_t first = (b * H + h) * Tq + i0;
        detail::convert(q_bytes + first * D * int64_t(q_size), qp.dtype(), block_io, float32,
                        static_cast<std::size_t>(rows * D));
        int64_t visible[kQueryBlock];
        if (causal) causal_visible_counts(i0, rows, Tq, Tk, visible);
        attend_block(
            block_io, rows, D, Dv, keys_f, values_f, Tk, scale, causal ? visible : nullptr,
            [&](int64_t r, float* row_scores) {
              const bool* allow_row = nullptr;
              const float* add_row = nullptr;
              mask_row(b, h, i0 + r, allow, additive, allow_row, add_row);
              for (int64_t j = 0; j < Tk; ++j) {
                float v = row_scores[j] * scale;
                if (add_row) v += add_row[j];
                if (allow_row && !allow_row[j]) v = kMinusInfinity;
                row_scores[j] = v;
              }
            },
            scores);
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t at = ((b * Tq + i0 + r) * H + h) * Dv;
          detail::convert(block_io + r * Dv, float32, out_bytes + at * int64_t(out_size), out_dtype,
                          static_cast<std::size_t>(Dv));
        }
      }
    });
  }
  // Stored positions first, [B, Tq, H, Dv], the layout the heads are merged back
  // into after attention: the view's swap back is then already packed.
  return Array(out.buffer(), {int(B), int(H), int(Tq), int(Dv)}, {Tq * H * Dv, Dv, H * Dv, 1}, 0, out_dtype);
}

Array prompt_attention(const Array& q, const std::optional<Array>& q_weight, const Array& k,
                       const std::optional<Array>& k_weight, const Array& v, float eps, float rope_base, float scale,
                       Array& key_cache, Array& value_cache) {
  const char* op = "prompt_attention";
  require_floating(q, op, "queries");
  require_floating(k, op, "keys");
  require_floating(v, op, "values");
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4 || q.shape(0) != 1 || k.shape() != v.shape() || k.shape(0) != 1 ||
      k.shape(1) != q.shape(1) || k.shape(3) != q.shape(3))
    fail(op, "queries " + shape_string(q.shape()) + ", keys " + shape_string(k.shape()) + " and values " +
                 shape_string(v.shape()) + " are not [1, T, heads, D] of one prompt");
  const int64_t T = q.shape(1), H = q.shape(2), Hk = k.shape(2), D = q.shape(3);
  if (Hk == 0 || H % Hk != 0)
    fail(op, std::to_string(H) + " query heads cannot share " + std::to_string(Hk) + " key/value heads");
  if (D == 0 || D % 2 != 0) fail(op, "the head width must be even, not " + std::to_string(D));
  const Shape cache_shape = key_cache.shape();
  if (cache_shape.size() != 4 || cache_shape != value_cache.shape() || cache_shape[0] != 1 || cache_shape[1] != Hk ||
      cache_shape[2] < T || cache_shape[3] != D || !key_cache.is_contiguous() || !value_cache.is_contiguous() ||
      key_cache.dtype() != value_cache.dtype())
    fail(op, "caches " + shape_string(key_cache.shape()) + " and " + shape_string(value_cache.shape()) +
                 " are not packed [1, " + std::to_string(Hk) + ", at least " + std::to_string(T) + ", " +
                 std::to_string(D) + "] of one type");
  const Dtype query_type = norm_type(q, q_weight, op);
  const Dtype key_type = norm_type(k, k_weight, op);
  const Dtype cache_type = key_cache.dtype();
  if (key_type != cache_type || v.dtype() != cache_type)
    fail(op, std::string("normed keys (") + dtype_name(key_type) + ") and values (" + dtype_name(v.dtype()) +
                 ") must have the caches' type, " + dtype_name(cache_type));
  const Real cache_real = real_of(cache_type, op, "caches");
  const Shape prompt_slots = {1, int(Hk), int(T), int(D)};

  if (T < 16) {
    // So few queries attend one row at a time: the three calls themselves.
    auto [queries, keys] = rms_norm_rope_pair(transpose(q, {0, 2, 1, 3}), q_weight, transpose(k, {0, 2, 1, 3}),
                                              k_weight, eps, int(D), false, rope_base, 1.0f, 0);
    slice_update_in_place(key_cache, keys, {0, 0, 0, 0}, prompt_slots);
    slice_update_in_place(value_cache, transpose(v, {0, 2, 1, 3}), {0, 0, 0, 0}, prompt_slots);
    return scaled_dot_product_attention(queries, slice(key_cache, {0, 0, 0, 0}, prompt_slots),
                                        slice(value_cache, {0, 0, 0, 0}, prompt_slots), scale, "causal");
  }

  const float* angles = rope_angles(int(D), rope_base, 1.0f, 0, T);  // per position: D / 2 cosines, then sines
  const int64_t half = D / 2;
  const Array q_weight_packed = q_weight ? packed(*q_weight) : Array();
  const Array k_weight_packed = k_weight ? packed(*k_weight) : Array();
  const PackedRows query_rows(q), key_rows(k), value_rows(v);  // row (t, head) at t * heads + head
  const Dtype out_dtype = promote_types(query_type, cache_type);
  // Stored positions first, [1, T, H, D], as scaled_dot_product_attention stores it.
  Array out = Array::empty({1, int(T), int(H), int(D)}, out_dtype);
  char* const out_bytes = static_cast<char*>(out.raw_data());
  const std::size_t out_size = out.itemsize(), cache_size = key_cache.itemsize();
  char* const key_base = static_cast<char*>(key_cache.raw_data());
  char* const value_base = static_cast<char*>(value_cache.raw_data());
  const int64_t capacity = cache_shape[2], group = H / Hk;
  const int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;

  // One job in two steps: every head's keys and values into the caches, then the
  // query heads, each over its key/value head's rows (split finely enough that a
  // thread descheduled meanwhile holds up no one).
  parallel_region([&](ParallelRegion& region) {
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<std::size_t>(2 * T * D + kQueryBlock * (T + 2 * D) + 5 * D));
    int64_t converted_head = -1;  // whose keys and values keys_f and values_f hold, in this call
    float* keys_f = scratch.data();
    float* values_f = keys_f + T * D;
    float* scores = values_f + T * D;
    float* block_io = scores + kQueryBlock * T;
    float* query_weight = block_io + kQueryBlock * D;
    float* key_weight = query_weight + D;
    float* in_row = key_weight + D;
    float* normed = in_row + D;
    float* out_row = normed + D;
    void* rounded = out_row + D;  // a block's values of the queries' type
    if (q_weight)
      detail::convert(q_weight_packed.raw_data(), q_weight_packed.dtype(), query_weight, float32, std::size_t(D));
    if (k_weight)
      detail::convert(k_weight_packed.raw_data(), k_weight_packed.dtype(), key_weight, float32, std::size_t(D));

    // Keys normed and rotated, values as they are, each into its slot.
    region.for_rows(Hk * T, 8, [&](int64_t begin, int64_t end) {
      for (int64_t row = begin; row < end; ++row) {
        const int64_t g = row / T, t = row % T;
        const float* cosines = angles + t * 2 * half;
        detail::convert(key_rows.row(t * Hk + g), key_rows.dtype(), in_row, float32, std::size_t(D));
        rms_norm_rope_row(in_row, k_weight ? key_weight : nullptr, eps, D, key_type, int(D), false, cosines,
                          cosines + half, normed, out_row);
        detail::convert(out_row, float32, key_base + (g * capacity + t) * D * int64_t(cache_size), cache_type,
                        std::size_t(D));
        std::memcpy(value_base + (g * capacity + t) * D * int64_t(cache_size), value_rows.row(t * Hk + g),
                    std::size_t(D) * cache_size);
      }
    });

    // A block of one query head's rows: normed, rotated and rounded to the
    // queries' type, then attended over the head's keys and values as read from
    // the caches.
    region.for_rows(H * blocks, 1, [&](int64_t begin, int64_t end) {
      for (int64_t job = begin; job < end; ++job) {
        const int64_t h = job / blocks, g = h / group;
        const int64_t i0 = (job % blocks) * kQueryBlock, rows = std::min(kQueryBlock, T - i0);
        // A thread's run holds the query heads of one key/value head in a row, so
        // their float rows are converted once; the head's slots lie in a row in the
        // caches, so each converts in one call.
        if (converted_head != g) {
          converted_head = g;
          kernels::to_float(key_base + g * capacity * D * int64_t(cache_size), cache_real, keys_f, T * D);
          kernels::to_float(value_base + g * capacity * D * int64_t(cache_size), cache_real, values_f, T * D);
        }
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t t = i0 + r;
          const float* cosines = angles + t * 2 * half;
          detail::convert(query_rows.row(t * H + h), query_rows.dtype(), in_row, float32, std::size_t(D));
          rms_norm_rope_row(in_row, q_weight ? query_weight : nullptr, eps, D, query_type, int(D), false, cosines,
                            cosines + half, normed, block_io + r * D);
        }
        // Rounded to the queries' type, the block at once.
        detail::convert(block_io, float32, rounded, query_type, std::size_t(rows * D));
        detail::convert(rounded, query_type, block_io, float32, std::size_t(rows * D));
        int64_t visible[kQueryBlock];
        causal_visible_counts(i0, rows, T, T, visible);
        attend_block(
            block_io, rows, D, D, keys_f, values_f, T, scale, visible, [](int64_t, float*) {}, scores);
        for (int64_t r = 0; r < rows; ++r)
          detail::convert(block_io + r * D, float32, out_bytes + ((i0 + r) * H + h) * D * int64_t(out_size), out_dtype,
                          std::size_t(D));
      }
    });
  });
  return Array(out.buffer(), {1, int(H), int(T), int(D)}, {T * H * D, D, H * D, 1}, 0, out_dtype);
}

}  // namespace quillen::array
