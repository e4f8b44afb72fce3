// Helpers shared by the array-level wrappers of the kernels (the nn_*.cpp files):
// argument checks, type handling, per-thread scratch and the split of work over the
// pool. Internal to the array layer; not part of its interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/array/array.h"
#include "engine/array/internal/detail.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/pool.h"

namespace quillen::array::nn_internal {

using kernels::Real;

[[noreturn]] inline void fail(const std::string& op, const std::string& message) {
  throw ArrayError(op + ": " + message);
}

inline Real real_of(Dtype dtype, const char* op, const char* what) {
  switch (dtype) {
    case Dtype::float32:
      return Real::float32;
    case Dtype::float16:
      return Real::float16;
    case Dtype::bfloat16:
      return Real::bfloat16;
    default:
      fail(op, std::string(what) + " must be float32, float16 or bfloat16, not " + dtype_name(dtype));
  }
}

inline void require_floating(const Array& a, const char* op, const char* what) {
  if (!is_floating_point(a.dtype()))
    fail(op, std::string(what) + " must be a floating-point array, not " + dtype_name(a.dtype()));
}

// Per-thread scratch memory. Slots keep the buffers of one task apart from those of
// the kernels it calls.
enum ScratchSlot { kScratchInput, kScratchWeights, kScratchRow, kScratchOutput, kScratchSlots };

inline float* thread_scratch(ScratchSlot slot, std::size_t count) {
  thread_local std::vector<float> buffers[kScratchSlots];
  std::vector<float>& buffer = buffers[slot];
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

// The small input of a matrix-vector product, converted to float32 by each thread for
// itself. Converted once by the caller, it would be written into the caller's cache
// and every other core would then stall pulling it across before its first row; the
// caller's serial conversion would also delay the whole product. `call` tells one
// product's input from the next, so a thread converts it once however many chunks it
// takes.
struct ThreadInput {
  std::uint64_t call = 0;
  std::uint64_t converted_call = 0;  // of `values`
  std::vector<float> values;
  std::uint64_t prepared_call = 0;
  std::vector<float> prepared;  // the quantised kernels' reordering and group sums
  std::vector<int16_t> fixed;   // and the fixed-point form of a half-precision input
  std::vector<float> fixed_steps;
  std::vector<int16_t> paired;  // `fixed` in the order the row body reads it
  kernels::QuantizedInput quantized;
};

// Numbers for `count` products in a row, the first returned.
inline std::uint64_t next_product_calls(std::uint64_t count) {
  static std::atomic<std::uint64_t> calls{0};
  return calls.fetch_add(count, std::memory_order_relaxed) + 1;
}

inline std::uint64_t next_product_call() { return next_product_calls(1); }

// This thread's input slot for `call` (values not converted yet).
inline ThreadInput& thread_input_slot(std::uint64_t call) {
  thread_local ThreadInput input;
  input.call = call;
  return input;
}

// The slot's float32 copy of `count` values at x, converted at most once per call.
inline const float* input_values(ThreadInput& input, const void* x, Real x_type, int64_t count) {
  if (input.converted_call != input.call) {
    input.converted_call = input.call;
    input.values.resize(static_cast<std::size_t>(count));
    if (count) kernels::to_float(x, x_type, input.values.data(), count);
  }
  return input.values.data();
}

// This thread's float32 copy of `count` values at x, converted at most once per call.
inline ThreadInput& thread_input(std::uint64_t call, const void* x, Real x_type, int64_t count) {
  ThreadInput& input = thread_input_slot(call);
  input_values(input, x, x_type, count);
  return input;
}

// Packed float32 values of any array.
inline std::vector<float> floats_of(const Array& a) {
  std::vector<float> values(a.size());
  if (!values.empty()) detail::pack_into(a, values.data(), float32);
  return values;
}

// A packed array whose storage the kernels can read directly (float types only).
inline Array packed(const Array& a) { return a.is_contiguous() ? a : contiguous(a); }

inline int64_t leading_rows(const Shape& shape) {
  int64_t rows = 1;
  for (std::size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  return rows;
}

// Writes float32 results into a fresh array of `dtype`.
inline Array from_floats(const float* values, const Shape& shape, Dtype dtype) {
  Array out = Array::empty(shape, dtype);
  if (out.size() > 0) detail::convert(values, float32, out.raw_data(), dtype, out.size());
  return out;
}

// NumPy broadcast of two shapes; nullopt when they do not broadcast.
inline std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1) return std::nullopt;
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// A view of a stretched to `shape` (zero strides on broadcast axes), or nullopt.
inline std::optional<Array> broadcast_view(const Array& a, const Shape& shape) {
  if (shape.size() < a.shape().size()) return std::nullopt;
  const std::size_t lead = shape.size() - a.shape().size();
  Strides strides(shape.size(), 0);
  for (std::size_t i = 0; i < a.shape().size(); ++i) {
    const int have = a.shape()[i];
    if (have != shape[lead + i] && have != 1) return std::nullopt;
    strides[lead + i] = have == 1 ? 0 : a.strides()[i];
  }
  return Array(a.buffer(), shape, strides, a.offset(), a.dtype());
}

// Products with M at most this many rows use our own kernels; larger ones sgemm.
constexpr int64_t kSmallRows = 8;
// The same for weights stored [inputs, outputs]: our kernel walks their columns with
// a stride of a whole row, which only a single activation row does not lose to sgemm.
constexpr int64_t kSmallPlainRows = 1;

// Where a product's float32 tile goes: out(m, n) = alpha · acc(m, n) + beta · c(m, n),
// rounded once to out_type. c is optional and read through strides (broadcasts).
struct Epilogue {
  void* out = nullptr;
  Dtype out_type = float32;
  int64_t ldo = 0;
  float alpha = 1.0f;
  const char* c = nullptr;  // element (m, n) at c + (m * c_row + n * c_column) * size
  Dtype c_type = float32;
  int64_t c_row = 0, c_column = 0;
  float beta = 0.0f;
  // When set, the product is rounded to this type before c is added, so the sum is
  // bit for bit that of the product stored, then added to c. No wider than
  // out_type: the output row holds the rounded values on their way.
  std::optional<Dtype> rounded_to = std::nullopt;

  // Writes tile rows [0, rows) x columns [n0, n0 + width) of the result.
  void write(const float* tile, int64_t tile_ld, int64_t m0, int64_t rows, int64_t n0, int64_t width) const {
    const std::size_t out_size = size_of(out_type);
    const std::size_t c_size = c ? size_of(c_type) : 0;
    float* line = thread_scratch(kScratchRow, static_cast<std::size_t>(2 * width));
    float* addend = line + width;
    // A packed row of c converts in one call (exactly, as element by element), and
    // the sum below then runs over plain arrays.
    const bool packed_c = c && c_column == 1 && is_floating_point(c_type);
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t m = m0 + r;
      const float* acc = tile + r * tile_ld;
      char* destination = static_cast<char*>(out) + (m * ldo + n0) * int64_t(out_size);
      if (!c && alpha == 1.0f) {
        detail::convert(acc, float32, destination, out_type, static_cast<std::size_t>(width));
        continue;
      }
      if (rounded_to) {
        detail::convert(acc, float32, destination, *rounded_to, static_cast<std::size_t>(width));  // as scratch
        detail::convert(destination, *rounded_to, line, float32, static_cast<std::size_t>(width));
        acc = line;
      }
      if (packed_c) {
        detail::convert(c + (m * c_row + n0) * int64_t(c_size), c_type, addend, float32,
                        static_cast<std::size_t>(width));
        for (int64_t j = 0; j < width; ++j) {
          float v = alpha * acc[j];
          v += beta * addend[j];
          line[j] = v;
        }
      } else {
        for (int64_t j = 0; j < width; ++j) {
          float v = alpha * acc[j];
          if (c) v += beta * detail::load_float(c + (m * c_row + (n0 + j) * c_column) * int64_t(c_size), c_type);
          line[j] = v;
        }
      }
      detail::convert(line, float32, destination, out_type, static_cast<std::size_t>(width));
    }
  }

  // write(tile, width, 0, rows, n0, width) for a packed tile into half precision,
  // over the whole tile at once: each conversion is one call, not one per row of a
  // few outputs. Element by element the steps are write's, so the bits are too.
  // It overwrites `tile` and uses the calling thread's weights and row scratch.
  // False, having written nothing, where it does not apply.
  bool write_packed(float* tile, int64_t rows, int64_t width, int64_t n0) const {
    if (out_type != bfloat16 && out_type != float16) return false;
    if (c && (c_column != 1 || !is_floating_point(c_type))) return false;
    const int64_t count = rows * width;
    char* staged = reinterpret_cast<char*>(thread_scratch(kScratchWeights, static_cast<std::size_t>(count)));
    if (c || alpha != 1.0f) {
      if (rounded_to) {
        detail::convert(tile, float32, staged, *rounded_to, static_cast<std::size_t>(count));
        detail::convert(staged, *rounded_to, tile, float32, static_cast<std::size_t>(count));
      }
      if (c) {
        const int64_t c_size = int64_t(size_of(c_type));
        for (int64_t m = 0; m < rows; ++m)
          std::memcpy(staged + m * width * c_size, c + (m * c_row + n0) * c_size, std::size_t(width * c_size));
        float* addend = thread_scratch(kScratchRow, static_cast<std::size_t>(count));
        detail::convert(staged, c_type, addend, float32, static_cast<std::size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
          float v = alpha * tile[i];
          v += beta * addend[i];
          tile[i] = v;
        }
      } else {
        for (int64_t i = 0; i < count; ++i) tile[i] = alpha * tile[i];
      }
    }
    detail::convert(tile, float32, staged, out_type, static_cast<std::size_t>(count));
    const int64_t out_size = int64_t(size_of(out_type));
    for (int64_t m = 0; m < rows; ++m)
      std::memcpy(static_cast<char*>(out) + (m * ldo + n0) * out_size, staged + m * width * out_size,
                  std::size_t(width * out_size));
    return true;
  }
};

// x [M, K] (packed, x_type) times w — transposed: w [N, K]; otherwise w [K, N] — into
// the epilogue. Half-precision operands are converted tile by tile, so neither the
// inputs nor the float32 result are ever expanded whole. Tiles depend only on the
// shapes; each output element's arithmetic is the same in any split.
void product(const void* x, Real x_type, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, bool transposed,
             const Epilogue& epilogue);

struct NoTaskStart {
  void operator()() const {}
};

// Applies row_function(in_row, out_row, row) to every row of the last axis, in
// float32; task_start() runs first in every task, on its thread (for per-thread setup
// such as converting a parameter into thread scratch).
// The rows of x's last axis, by their row-major index. A view whose rows are each
// packed (a slice, a swap of outer axes) is read where it lies, row by row,
// instead of being copied whole first; other views are packed once. Holds x (or
// its packed copy) for as long as it lives.
struct PackedRows {
  explicit PackedRows(const Array& x)
      : array(x.ndim() > 0 && x.strides().back() == 1 ? x : packed(x)),
        bytes(static_cast<const char*>(array.raw_data())),
        item_size(array.itemsize()),
        contiguous(array.is_contiguous()),
        width(x.ndim() ? x.shape(-1) : 1),
        count(width ? static_cast<int64_t>(x.size()) / width : 0) {}

  const char* row(int64_t index) const {
    if (contiguous) return bytes + index * width * int64_t(item_size);
    const Shape& shape = array.shape();
    const Strides& strides = array.strides();
    int64_t offset = 0;
    for (int axis = int(shape.size()) - 2; axis >= 0; --axis) {
      offset += (index % shape[std::size_t(axis)]) * strides[std::size_t(axis)];
      index /= shape[std::size_t(axis)];
    }
    return bytes + offset * int64_t(item_size);
  }
  Dtype dtype() const { return array.dtype(); }

  Array array;
  const char* bytes;
  std::size_t item_size;
  bool contiguous;
  int64_t width;  // values per row
  int64_t count;  // rows
};

template <typename RowFunction, typename TaskStart = NoTaskStart>
Array map_rows(const Array& x, Dtype dtype, RowFunction&& row_function, TaskStart&& task_start = {}) {
  const PackedRows rows(x);
  const int64_t D = rows.width;
  Array out = Array::empty(x.shape(), dtype);
  if (out.size() == 0) return out;
  auto* out_bytes = static_cast<char*>(out.raw_data());
  const std::size_t out_size = out.itemsize();
  parallel_for(rows.count, grain_for(D * 8), [&](int64_t begin, int64_t end) {
    task_start();
    float* in_row = thread_scratch(kScratchInput, static_cast<std::size_t>(D));
    float* out_row = thread_scratch(kScratchOutput, static_cast<std::size_t>(D));
    for (int64_t r = begin; r < end; ++r) {
      detail::convert(rows.row(r), rows.dtype(), in_row, float32, static_cast<std::size_t>(D));
      row_function(in_row, out_row, r);
      detail::convert(out_row, float32, out_bytes + r * D * out_size, dtype, static_cast<std::size_t>(D));
    }
  });
  return out;
}

// inv_freq[i] = base^(-i / half) for i < half = dims / 2: the rotary frequencies.
void rope_inverse_frequencies(int dims, float base, float* inv_freq);

// One row of rms_norm_rope: `in` (D float32 values) normed with `weight` (null =
// ones), rounded to `dtype` as rms_norm would store it, then rotated by the
// angles of its position into `out` (float32; D values, also scratch for the
// rounding). `normed` is D floats of scratch.
void rms_norm_rope_row(const float* in, const float* weight, float eps, int64_t D, Dtype dtype, int dims,
                       bool traditional, const float* cosines, const float* sines, float* normed, float* out);

// The result type of an RMS norm of x with `weight` ([D] for x's last axis D,
// floating; absent = ones); throws ArrayError naming `op` when it does not fit.
Dtype norm_type(const Array& x, const std::optional<Array>& weight, const char* op);

// Cosines, then sines, of positions offset .. offset + T - 1 (dims / 2 of each per
// position). Decoding rotates queries and keys of one position in every layer: the
// angles of the last call are kept (per calling thread) and reused while nothing
// changed. Valid until the calling thread's next call.
const float* rope_angles(int dims, float base, float scale, int64_t offset, int64_t T);

// One query row of decoding attention: the query (D values of q_type at q) over
// `keys` rows of the key and value heads (kv_type, rows `key_stride` and
// `value_stride` elements apart), masked by `allow` (null = all) or shifted by
// `add` (null = none), rounded to out_type at out (Dv values). `scores` holds
// `keys` floats and `query` D + Dv floats of scratch.
void attention_decode_row(const void* q, Dtype q_type, int64_t D, int64_t Dv, const char* key_head,
                          const char* value_head, Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys,
                          float scale, const bool* allow, const float* add, float* scores, float* query, void* out,
                          Dtype out_type);

inline std::vector<float> parameter(const std::optional<Array>& p, int64_t D, const char* op, const char* what) {
  if (!p) return {};
  if (p->ndim() != 1 || p->shape(0) != D)
    fail(op, std::string(what) + " of shape " + shape_string(p->shape()) + " does not fit the last axis of size " +
                 std::to_string(D));
  require_floating(*p, op, what);
  return floats_of(*p);
}

}  // namespace quillen::array::nn_internal
