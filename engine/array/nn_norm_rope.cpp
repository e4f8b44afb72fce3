// Norms and rotary embedding: rms_norm, layer_norm, rope and their fusion
// rms_norm_rope, row by row over the pool.
#include "engine/array/nn.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/array/internal/detail.h"
#include "engine/array/internal/nn_internal.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/pool.h"

namespace quillen::array {

using namespace nn_internal;

namespace nn_internal {

// Writes dims / 2 values, base^(-i / half), worked out in double and rounded once to float. For
// dims 8 and base 10000 they are 1, 0.1, 0.01 and 0.001.
void rope_inverse_frequencies(int dims, float base, float* inv_freq) {
  const int64_t half = dims / 2;
  for (int64_t i = 0; i < half; ++i)
    inv_freq[i] = static_cast<float>(std::pow(double(base), -double(i) / double(half)));
}

void rms_norm_rope_row(const float* in, const float* weight, float eps, int64_t D, Dtype dtype, int dims,
                       bool traditional, const float* cosines, const float* sines, float* normed, float* out) {
  // normed and out must be separate buffers of D floats: normed carries the row between the two
  // steps, and out is borrowed for the rounding below before rope_row fills it. The result in out
  // is float32; converting it to dtype is left to the caller.
  kernels::rms_norm_row(in, weight, eps, D, normed);
  if (dtype != float32) {
    // What rms_norm would have stored, as rope would have read it back.
    detail::convert(normed, float32, out, dtype, static_cast<std::size_t>(D));
    // Reading the rounded values back makes the rotation start from the same numbers as a separate
    // rms_norm followed by rope; without it the fused result could differ in the last bits.
    detail::convert(out, dtype, normed, float32, static_cast<std::size_t>(D));
  }
  kernels::rope_row(normed, D, dims, traditional, cosines, sines, out);
}

// Checks the weight against the last axis of x and returns the result type. Without a weight that
// is x's own type; a float16 x with a float32 weight gives float32.
Dtype norm_type(const Array& x, const std::optional<Array>& weight, const char* op) {
  if (!weight) return x.dtype();
  const int64_t D = x.shape(-1);
  if (weight->ndim() != 1 || weight->shape(0) != D)
    fail(op, "weight of shape " + shape_string(weight->shape()) + " does not fit the last axis of size " +
                 std::to_string(D));
  require_floating(*weight, op, "weight");
  return promote_types(x.dtype(), weight->dtype());
}

// Returns a table for positions offset to offset + T - 1, with dims / 2 cosines and then as many
// sines per position. For dims 8, position t = 3 has its cosines at index 24 and its sines at 28.
// The pointer belongs to the calling thread's cache and holds until that thread's next call, which
// may rewrite or move the table.
const float* rope_angles(int dims, float base, float scale, int64_t offset, int64_t T) {
  struct Angles {
    int dims = 0;
    float base = 0.0f;
    float scale = 0.0f;
    int64_t offset = 0;
    int64_t positions = 0;
    std::vector<float> inv_freq;
    std::vector<float> values;  // per position: cosines, then sines
  };
  thread_local Angles cached;
  const int64_t half = dims / 2;
  // The frequencies depend on dims and base alone, so a new offset or scale keeps them. Writing
  // the test as !(a == b) makes a NaN count as changed, so it is recomputed each time.
  if (cached.dims != dims || !(cached.base == base)) {
    cached.inv_freq.resize(static_cast<std::size_t>(half));
    rope_inverse_frequencies(dims, base, cached.inv_freq.data());
    cached.dims = dims;
    cached.base = base;
    // Marks the angle table as stale, since it was built from the old frequencies; the next test
    // then rebuilds it for any T above 0.
    cached.positions = 0;
  }
  // A longer table with the same scale and offset also serves a smaller T, because its first T
  // entries are the same. A changed offset forces a rebuild, even if the ranges overlap.
  if (!(cached.scale == scale) || cached.offset != offset || cached.positions < T) {
    cached.values.resize(static_cast<std::size_t>(T * 2 * half));
    const float* inv_freq = cached.inv_freq.data();  // the caller's: workers have their own `cached`
    float* values = cached.values.data();
    parallel_for(T, grain_for(half * 64), [&](int64_t begin, int64_t end) {
      for (int64_t t = begin; t < end; ++t)
        kernels::rope_angles(inv_freq, half, static_cast<float>(offset + t) * scale, values + t * 2 * half,
                             values + t * 2 * half + half);
    });
    // The keys are stored after the table has been filled, so they describe finished values.
    cached.scale = scale;
    cached.offset = offset;
    cached.positions = T;
  }
  return cached.values.data();
}

}  // namespace nn_internal

// ---- fused operations ---------------------------------------------------------------

Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps) {
  const char* op = "rms_norm";
  require_floating(x, op, "x");
  if (x.ndim() < 1) fail(op, "x must have at least one dimension");
  const int64_t D = x.shape(-1);
  const Dtype dtype = norm_type(x, weight, op);
  // Decoding norms one or a few rows hundreds of times a frame: no heap temporaries,
  // and each task converts the (packed) weight into its own scratch.
  const Array wp = weight ? packed(*weight) : Array();
  // Must be called inside the task, as the scratch belongs to the running thread. The per-task
  // setup fills this buffer and the row function asks for the same slot again, so nothing in
  // between may reuse kScratchWeights. Without a weight the kernel gets null.
  const auto weight_row = [&] {
    return weight ? thread_scratch(kScratchWeights, static_cast<std::size_t>(D)) : nullptr;
  };
  return map_rows(
      x, dtype, [&](const float* in, float* out, int64_t) { kernels::rms_norm_row(in, weight_row(), eps, D, out); },
      [&] {
        if (weight) detail::convert(wp.raw_data(), wp.dtype(), weight_row(), float32, static_cast<std::size_t>(D));
      });
}

Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps) {
  require_floating(x, "layer_norm", "x");
  if (x.ndim() < 1) fail("layer_norm", "x must have at least one dimension");
  const int64_t D = x.shape(-1);
  // Unlike in rms_norm, the parameters are converted once on the calling thread, and the tasks
  // share them read-only. The vectors must outlive map_rows.
  const std::vector<float> w = parameter(weight, D, "layer_norm", "weight");
  const std::vector<float> b = parameter(bias, D, "layer_norm", "bias");
  Dtype dtype = x.dtype();
  if (weight) dtype = promote_types(dtype, weight->dtype());
  if (bias) dtype = promote_types(dtype, bias->dtype());
  // An absent parameter is passed to the kernel as null; weight and bias may be given
  // independently.
  const float* wp = weight ? w.data() : nullptr;
  const float* bp = bias ? b.data() : nullptr;
  return map_rows(x, dtype,
                  [&](const float* in, float* out, int64_t) { kernels::layer_norm_row(in, wp, bp, eps, D, out); });
}

namespace {

void check_rope(const Array& x, int dims, const char* op) {
  require_floating(x, op, "x");
  // Two dimensions are needed because the second to last axis supplies the positions. dims may be
  // smaller than D, and rope_row receives both.
  if (x.ndim() < 2) fail(op, "x must be at least 2-d [..., T, D], not " + shape_string(x.shape()));
  const int64_t D = x.shape(-1);
  if (dims <= 0 || dims % 2 != 0 || dims > D)
    fail(op, "dims must be even and within the last axis (" + std::to_string(D) + "), not " + std::to_string(dims));
}

// Takes a one-element integer array of any rank and reads its value as an int, so the array
// overloads can forward to the int ones.
int offset_value(const Array& offset, const char* op) {
  if (offset.size() != 1 || !is_integral(offset.dtype()))
    fail(op, "offset must be a one-element integer array, not " + shape_string(offset.shape()) + " " +
                 dtype_name(offset.dtype()));
  return offset.item<int>();
}

}  // namespace

Array rope(const Array& x, int dims, bool traditional, float base, float scale, int offset) {
  check_rope(x, dims, "rope");
  const int64_t D = x.shape(-1);
  const int64_t T = x.shape(-2);
  const int64_t half = dims / 2;
  // Fetched before the rows are handed out: the tasks read the calling thread's table through this
  // pointer, whereas a call inside a task would build another table in that worker's cache.
  const float* angles = rope_angles(dims, base, scale, offset, T);
  return map_rows(x, x.dtype(), [&](const float* in, float* out, int64_t row) {
    // Rows are counted over all leading axes, so the position is the remainder by T. For x of
    // shape [2, 3, 5, D], row 7 is position 2 of the second sequence.
    const float* cosines = angles + (row % T) * 2 * half;
    kernels::rope_row(in, D, dims, traditional, cosines, cosines + half, out);
  });
}

Array rope(const Array& x, int dims, bool traditional, float base, float scale, const Array& offset) {
  return rope(x, dims, traditional, base, scale, offset_value(offset, "rope"));
}

Array rms_norm_rope(const Array& x, const std::optional<Array>& weight, float eps, int dims, bool traditional,
                    float base, float scale, int offset) {
  const char* op = "rms_norm_rope";
  check_rope(x, dims, op);
  const int64_t D = x.shape(-1);
  const int64_t T = x.shape(-2);
  // The norm's result type is also the type of the final result and the one the row function
  // rounds to between norm and rotation.
  const Dtype dtype = norm_type(x, weight, op);
  const int64_t half = dims / 2;
  const float* angles = rope_angles(dims, base, scale, offset, T);
  const Array wp = weight ? packed(*weight) : Array();
  const auto weight_row = [&] {
    return weight ? thread_scratch(kScratchWeights, static_cast<std::size_t>(D)) : nullptr;
  };
  return map_rows(
      x, dtype,
      [&](const float* in, float* out, int64_t row) {
        // normed has its own slot because the weight row, the input row and the output row are in
        // use at the same time.
        float* normed = thread_scratch(kScratchRow, static_cast<std::size_t>(D));
        const float* cosines = angles + (row % T) * 2 * half;
        rms_norm_rope_row(in, weight_row(), eps, D, dtype, dims, traditional, cosines, cosines + half, normed, out);
      },
      [&] {
        if (weight) detail::convert(wp.raw_data(), wp.dtype(), weight_row(), float32, static_cast<std::size_t>(D));
      });
}

Array rms_norm_rope(const Array& x, const std::optional<Array>& weight, float eps, int dims, bool traditional,
                    float base, float scale, const Array& offset) {
  return rms_norm_rope(x, weight, eps, dims, traditional, base, scale, offset_value(offset, "rms_norm_rope"));
}

std::pair<Array, Array> rms_norm_rope_pair(const Array& a, const std::optional<Array>& a_weight, const Array& b,
                                           const std::optional<Array>& b_weight, float eps, int dims, bool traditional,
                                           float base, float scale, int offset) {
  const char* op = "rms_norm_rope_pair";
  check_rope(a, dims, op);
  check_rope(b, dims, op);
  // Only the last two axes must agree, which lets both arrays share one angle table. Leading axes
  // may differ, for instance when a has more heads than b.
  if (a.shape(-1) != b.shape(-1) || a.shape(-2) != b.shape(-2))
    fail(op, "arrays of shapes " + shape_string(a.shape()) + " and " + shape_string(b.shape()) +
                 " differ in their positions or last axis");
  const int64_t D = a.shape(-1);
  const int64_t T = a.shape(-2);
  const Dtype a_type = norm_type(a, a_weight, op);
  const Dtype b_type = norm_type(b, b_weight, op);
  const int64_t half = dims / 2;
  const float* angles = rope_angles(dims, base, scale, offset, T);
  const Array a_weight_packed = a_weight ? packed(*a_weight) : Array();
  const Array b_weight_packed = b_weight ? packed(*b_weight) : Array();
  const PackedRows a_rows(a), b_rows(b);
  Array a_out = Array::empty(a.shape(), a_type);
  Array b_out = Array::empty(b.shape(), b_type);
  // An empty result has no rows to write, so its null pointer is never used.
  char* const a_bytes = a_out.size() ? static_cast<char*>(a_out.raw_data()) : nullptr;
  char* const b_bytes = b_out.size() ? static_cast<char*>(b_out.raw_data()) : nullptr;
  // About a microsecond of work per chunk: a prompt layer's queries and keys
  // are a thousand rows, a step's a few dozen.
  parallel_for(a_rows.count + b_rows.count, grain_for(D * 8, 1 << 13), [&](int64_t begin, int64_t end) {
    // One buffer holds both weights, a's at 0 and b's at D, since a chunk may span the end of a's
    // rows and the start of b's. An absent weight leaves its half unset, and the row loop passes
    // null instead.
    float* weights = thread_scratch(kScratchWeights, static_cast<std::size_t>(2 * D));
    if (a_weight)
      detail::convert(a_weight_packed.raw_data(), a_weight_packed.dtype(), weights, float32, std::size_t(D));
    if (b_weight)
      detail::convert(b_weight_packed.raw_data(), b_weight_packed.dtype(), weights + D, float32, std::size_t(D));
    float* in_row = thread_scratch(kScratchInput, static_cast<std::size_t>(D));
    float* out_row = thread_scratch(kScratchOutput, static_cast<std::size_t>(D));
    float* normed = thread_scratch(kScratchRow, static_cast<std::size_t>(D));
    for (int64_t r = begin; r < end; ++r) {
      // The rows of a come first, then those of b. With 40 rows in a and T = 5, r = 43 is row 3 of
      // b, at position 3.
      const bool first = r < a_rows.count;
      const int64_t row = first ? r : r - a_rows.count;
      const PackedRows& rows = first ? a_rows : b_rows;
      const Dtype type = first ? a_type : b_type;
      const float* weight = first ? (a_weight ? weights : nullptr) : (b_weight ? weights + D : nullptr);
      char* out = first ? a_bytes : b_bytes;
      detail::convert(rows.row(row), rows.dtype(), in_row, float32, static_cast<std::size_t>(D));
      const float* cosines = angles + (row % T) * 2 * half;
      rms_norm_rope_row(in_row, weight, eps, D, type, dims, traditional, cosines, cosines + half, normed, out_row);
      // The two results may have different types, so the byte offset uses the size of this row's
      // type. Each row has its own place in the output, so chunks can run in any order.
      detail::convert(out_row, float32, out + row * D * int64_t(size_of(type)), type, static_cast<std::size_t>(D));
    }
  });
  return {a_out, b_out};
}

}  // namespace quillen::array
