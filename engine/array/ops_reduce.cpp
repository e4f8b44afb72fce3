// Reductions, arg-max/arg-min, top-k, softmax, logsumexp and cumsum. Every
// output element is reduced by one task in a fixed order along its axes, so
// results never depend on the thread count.
#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <numeric>

#include "engine/array/internal/detail.h"
#include "engine/array/internal/elementwise.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"

namespace quillen::array {

using detail::fail;
using detail::normalize_axis;

namespace {

// Reduces arrays along chosen axes and runs the row algorithms for top-k, softmax and running
// sums. The simple reductions first split the axes into a Plan; each output index then gives a
// start offset, and a visitor feeds that output's elements to a small accumulator in the task that
// owns the output. Floating types are worked on as float32 and converted back at the end, while
// integers are handled as raw 32-bit words. Top-k, softmax and cumsum instead bring their axes
// last, treat the data as packed rows and move the axes back. Public functions validate the
// operand before asking for its rank.
constexpr std::int64_t kBlock = 1024;

void check_valid(const Array& a, const char* op) {
  if (!a.valid()) fail(std::string(op) + ": an operand is an empty (default-constructed) array");
}

// The split of a's axes into kept (output) and reduced ones.
struct Plan {
  // Holds as many elements as kept_shape, since keepdims only adds axes of length 1. One output
  // index is therefore valid for both shapes.
  Shape out_shape;   // with keepdims applied
  Shape kept_shape;  // kept axes only
  Strides kept_strides;
  Shape reduced_shape;  // reduced axes, in order
  Strides reduced_strides;
  // Stays 1 when nothing is reduced, as for a zero-dimensional array, and becomes 0 as soon as one
  // reduced axis has length 0.
  std::int64_t reduced_count = 1;
};

// For shape {2, 3, 4}, axes {2} and keepdims, the reduced shape is {4}, the kept shape {2, 3}, the
// output shape {2, 3, 1} and the count 4. The final loop goes through axes in ascending order, so
// the order in which the caller lists them has no effect on the visiting order.
Plan make_plan(const Array& a, std::vector<int> axes, bool keepdims, const char* op) {
  const int ndim = a.ndim();
  // An empty axis list marks each axis as reduced.
  std::vector<bool> reduce(static_cast<std::size_t>(ndim), axes.empty());
  for (int axis : axes) {
    // Normalizing before the duplicate test lets two spellings of one axis, such as -1 and 2 in
    // three dimensions, be caught.
    const int normalized = normalize_axis(axis, ndim, op);
    if (reduce[normalized] && !axes.empty())
      fail(std::string(op) + ": axis " + std::to_string(axis) + " appears twice");
    reduce[normalized] = true;
  }
  Plan plan;
  for (int axis = 0; axis < ndim; ++axis) {
    if (reduce[axis]) {
      plan.reduced_shape.push_back(a.shape()[axis]);
      plan.reduced_strides.push_back(a.strides()[axis]);
      plan.reduced_count *= a.shape()[axis];
      if (keepdims) plan.out_shape.push_back(1);
    } else {
      plan.kept_shape.push_back(a.shape()[axis]);
      plan.kept_strides.push_back(a.strides()[axis]);
      plan.out_shape.push_back(a.shape()[axis]);
    }
  }
  return plan;
}

// Visits the reduced elements of output `o` as float32 blocks, in order.
template <typename Visit>
void visit_float_blocks(const Array& a, const Plan& plan, std::int64_t o, Visit&& visit) {
  const char* base = static_cast<const char*>(a.raw_data());
  // Kept signed so that products with a negative stride stay negative. Strides and offsets count
  // elements; this factor turns them into bytes.
  const std::int64_t item = std::int64_t(a.itemsize());
  const Dtype dtype = a.dtype();
  const std::int64_t start = detail::strided_offset(std::size_t(o), plan.kept_shape, plan.kept_strides);
  alignas(64) float block[kBlock];
  detail::for_each_run(plan.reduced_shape, plan.reduced_strides,
                       [&](std::int64_t offset, std::int64_t stride, std::int64_t length) {
                         // Runs are cut into pieces of at most kBlock: 2500 elements arrive as
                         // 1024, 1024 and 452. Float sums are rounded per piece, so changing
                         // kBlock can change the last bits of results.
                         for (std::int64_t done = 0; done < length; done += kBlock) {
                           const std::int64_t n = std::min(kBlock, length - done);
                           const char* p = base + (start + offset + done * stride) * item;
                           if (stride == 1 && dtype == Dtype::float32) {
                             // Packed float32 data is passed in place without a copy. In the other
                             // cases the visitor gets the local buffer, which the next piece
                             // overwrites, so it must not keep the pointer.
                             visit(reinterpret_cast<const float*>(p), n);
                             continue;
                           }
                           if (stride == 1 && dtype == Dtype::bfloat16)
                             bfloat16_to_float(reinterpret_cast<const std::uint16_t*>(p), block, std::size_t(n));
                           else if (stride == 1 && dtype == Dtype::float16)
                             half_to_float(reinterpret_cast<const std::uint16_t*>(p), block, std::size_t(n));
                           else
                             for (std::int64_t i = 0; i < n; ++i)
                               block[i] = detail::load_float(p + i * stride * item, dtype);
                           visit(static_cast<const float*>(block), n);
                         }
                       });
}

// Same for 32-bit integer (and bool) elements, as raw uint32 values.
template <typename Visit>
void visit_integer_elements(const Array& a, const Plan& plan, std::int64_t o, Visit&& visit) {
  const char* base = static_cast<const char*>(a.raw_data());
  const std::int64_t item = std::int64_t(a.itemsize());
  const bool is_bool = a.dtype() == Dtype::bool_;
  const std::int64_t start = detail::strided_offset(std::size_t(o), plan.kept_shape, plan.kept_strides);
  detail::for_each_run(plan.reduced_shape, plan.reduced_strides,
                       [&](std::int64_t offset, std::int64_t stride, std::int64_t length) {
                         for (std::int64_t i = 0; i < length; ++i) {
                           const char* p = base + (start + offset + i * stride) * item;
                           std::uint32_t v;
                           // A bool takes one byte and is brought to exactly 0 or 1; other types
                           // are copied as four raw bytes, and the caller decides whether they are
                           // signed.
                           if (is_bool)
                             v = *p ? 1 : 0;
                           else
                             std::memcpy(&v, p, 4);
                           visit(v);
                         }
                       });
}

// Sum of n floats in a fixed order: eight running lanes, combined pairwise.
float block_sum(const float* x, std::int64_t n) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int l = 0; l < 8; ++l) lanes[l] += x[i + l];
  }
  // The tail continues in the lanes from 0: with n = 11, elements 8, 9 and 10 go to lanes 0, 1 and
  // 2. An empty block sums to 0.
  for (int l = 0; i < n; ++i, ++l) lanes[l] += x[i];
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

// Largest value of n floats; NaN when any is NaN (as the formulas using it
// would give). Written with independent lanes so it vectorises.
float row_peak(const float* x, std::int64_t n) {
  float lanes[8] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY};
  // Comparisons with NaN are false, so the lanes pass over it silently. This flag is what records
  // that one was seen.
  int nan = 0;
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int l = 0; l < 8; ++l) {
      lanes[l] = x[i + l] > lanes[l] ? x[i + l] : lanes[l];
      nan |= x[i + l] != x[i + l];
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    lanes[l] = x[i] > lanes[l] ? x[i] : lanes[l];
    nan |= x[i] != x[i];
  }
  if (nan) return std::numeric_limits<float>::quiet_NaN();
  float peak = lanes[0];
  for (int l = 1; l < 8; ++l) peak = lanes[l] > peak ? lanes[l] : peak;
  return peak;
}

// Position of the best of n floats (largest or smallest; the first on ties;
// a NaN beats every number and the first NaN wins). Two vectorisable passes.
struct Best {
  float value;
  std::int64_t index;
  bool nan;
};
// The first pass finds the best value without positions, which keeps the lanes simple; the second
// looks for the first element equal to it. n must be at least 1, because the last return reads
// x[0].
Best block_best(const float* x, std::int64_t n, bool largest) {
  float lanes[8];
  for (float& lane : lanes) lane = largest ? -INFINITY : INFINITY;
  int nan = 0;
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int l = 0; l < 8; ++l) {
      const float v = x[i + l];
      lanes[l] = largest ? (v > lanes[l] ? v : lanes[l]) : (v < lanes[l] ? v : lanes[l]);
      nan |= v != v;
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    const float v = x[i];
    lanes[l] = largest ? (v > lanes[l] ? v : lanes[l]) : (v < lanes[l] ? v : lanes[l]);
    nan |= v != v;
  }
  if (nan) {
    for (std::int64_t j = 0; j < n; ++j) {
      if (std::isnan(x[j])) return {x[j], j, true};
    }
  }
  float best = lanes[0];
  for (int l = 1; l < 8; ++l)
    best = largest ? (lanes[l] > best ? lanes[l] : best) : (lanes[l] < best ? lanes[l] : best);
  for (std::int64_t j = 0; j < n; ++j) {
    if (x[j] == best) return {best, j, false};
  }
  return {x[0], 0, false};  // all values are +-inf the wrong way: the first one
}

// For no elements, sum, any and all have an answer (0, false and true), while max and min have
// none and fail in reduce.
enum class Kind { sum, max, min, any, all };

// Runs one reduction for every output element over the pool.
template <typename PerOutput>
void for_outputs(std::int64_t outputs, std::int64_t per_output_work, PerOutput&& per_output) {
  parallel_for(outputs, grain_for(per_output_work, 1 << 14), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t o = begin; o < end; ++o) per_output(o);
  });
}

// The op text is used only in error messages, which lets mean report its own name. With
// float32_result the float total is returned unrounded to the input type, so that mean can divide
// before it rounds.
Array reduce(const Array& a, const std::vector<int>& axes, bool keepdims, Kind kind, const char* op,
             bool float32_result = false) {
  check_valid(a, op);
  const Plan plan = make_plan(a, axes, keepdims, op);
  const std::int64_t outputs = std::int64_t(shape_size(plan.out_shape));
  // An empty axis is an error only if some output would need a value. Shape {3, 0} reduced over
  // axis 1 fails, but {0, 0} has no outputs and returns an empty result.
  if ((kind == Kind::max || kind == Kind::min) && plan.reduced_count == 0 && outputs > 0) {
    fail(std::string(op) + ": cannot reduce an empty axis");
  }
  const Dtype in = a.dtype();
  if (kind == Kind::any || kind == Kind::all) {
    Array out = Array::empty(plan.out_shape, Dtype::bool_);
    std::uint8_t* o = static_cast<std::uint8_t*>(out.raw_data());
    for_outputs(outputs, plan.reduced_count, [&](std::int64_t index) {
      // Starts from the answer for no elements. NaN differs from 0 and so counts as true, while
      // -0.0 counts as false.
      bool result = kind == Kind::all;
      if (is_floating_point(in)) {
        visit_float_blocks(a, plan, index, [&](const float* x, std::int64_t n) {
          for (std::int64_t i = 0; i < n; ++i) {
            if (kind == Kind::any)
              result = result || x[i] != 0.0f;
            else
              result = result && x[i] != 0.0f;
          }
        });
      } else {
        visit_integer_elements(a, plan, index, [&](std::uint32_t v) {
          if (kind == Kind::any)
            result = result || v != 0;
          else
            result = result && v != 0;
        });
      }
      o[index] = result ? 1 : 0;
    });
    return out;
  }
  if (is_floating_point(in)) {
    Array result = Array::empty(plan.out_shape, Dtype::float32);
    float* o = result.data<float>();
    for_outputs(outputs, plan.reduced_count, [&](std::int64_t index) {
      float value = kind == Kind::sum ? 0.0f : kind == Kind::max ? -INFINITY : INFINITY;
      // Needed for max and min, where a NaN would lose each comparison and vanish. A sum carries
      // NaN along by itself and leaves this flag unset.
      bool nan = false;
      visit_float_blocks(a, plan, index, [&](const float* x, std::int64_t n) {
        if (kind == Kind::sum) {
          value += block_sum(x, n);
          return;
        }
        for (std::int64_t i = 0; i < n; ++i) {
          if (std::isnan(x[i]))
            nan = true;
          else if (kind == Kind::max ? x[i] > value : x[i] < value)
            value = x[i];
        }
      });
      o[index] = nan ? std::numeric_limits<float>::quiet_NaN() : value;
    });
    return (in == Dtype::float32 || float32_result) ? result : astype(result, in);
  }
  // Integers and bool: wrapping sums, exact max/min.
  const Dtype out_dtype = in == Dtype::bool_ ? (kind == Kind::sum ? Dtype::int32 : Dtype::bool_) : in;
  // The loop below writes 32-bit words, so max and min of bools are built as uint32 and converted
  // at the end. A sum of bools counts into int32: true, false, true gives 2.
  Array result = Array::empty(plan.out_shape, out_dtype == Dtype::bool_ ? Dtype::uint32 : out_dtype);
  std::uint32_t* o = static_cast<std::uint32_t*>(result.raw_data());
  const bool is_signed = in == Dtype::int32;
  for_outputs(outputs, plan.reduced_count, [&](std::int64_t index) {
    std::uint32_t value = 0;
    // Max and min take their first element as the starting value, so no type-specific lowest or
    // highest value is needed.
    bool first = true;
    visit_integer_elements(a, plan, index, [&](std::uint32_t v) {
      if (kind == Kind::sum) {
        // Unsigned addition wraps modulo 2^32 and gives the right bits for int32 too: 0x7FFFFFFF +
        // 1 is 0x80000000, read back as -2147483648. Signed addition would be undefined on
        // overflow.
        value += v;
      } else if (first) {
        value = v;
      } else if (is_signed) {
        // The same bits order differently when signed: 0xFFFFFFFF is -1 here but the largest
        // uint32.
        const std::int32_t current = std::int32_t(value), candidate = std::int32_t(v);
        if (kind == Kind::max ? candidate > current : candidate < current) value = v;
      } else if (kind == Kind::max ? v > value : v < value) {
        value = v;
      }
      first = false;
    });
    o[index] = value;
  });
  return out_dtype == Dtype::bool_ ? astype(result, Dtype::bool_) : result;
}

std::vector<int> all_axes(const Array& a) {
  std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// NaN ranks above every number (for argmax and top-k) and below (argmin).
inline bool better(float candidate, float best, bool largest) {
  if (std::isnan(candidate)) return !std::isnan(best);
  if (std::isnan(best)) return false;
  return largest ? candidate > best : candidate < best;
}

Array arg_reduce(const Array& a, int axis, bool keepdims, bool largest, const char* op) {
  check_valid(a, op);
  const Plan plan = make_plan(a, {axis}, keepdims, op);
  // Stricter than reduce: a zero-length axis fails here even when there would be no outputs.
  if (plan.reduced_count == 0) fail(std::string(op) + ": cannot reduce an empty axis");
  const std::int64_t outputs = std::int64_t(shape_size(plan.out_shape));
  Array out = Array::empty(plan.out_shape, Dtype::uint32);
  std::uint32_t* o = out.data<std::uint32_t>();
  const bool floating = is_floating_point(a.dtype());
  const bool is_signed = a.dtype() == Dtype::int32;
  for_outputs(outputs, plan.reduced_count, [&](std::int64_t index) {
    std::int64_t best_index = 0, position = 0;
    if (floating) {
      float best = 0.0f;
      bool have = false, nan = false;
      visit_float_blocks(a, plan, index, [&](const float* x, std::int64_t n) {
        // After a NaN nothing later can win, so only the position advances. The n == 0 test keeps
        // block_best from reading an element that is not there.
        if (nan || n == 0) {
          position += n;
          return;
        }
        const Best block = block_best(x, n, largest);
        if (block.nan || !have || better(block.value, best, largest)) {
          best = block.value;
          // Turns the index within a block into one along the axis: index 10 of the second full
          // block is 1024 + 10 = 1034.
          best_index = position + block.index;
          have = true;
          nan = block.nan;
        }
        position += n;
      });
    } else {
      // 64 bits hold the whole int32 and uint32 ranges, so one comparison serves both.
      std::int64_t best = 0;
      visit_integer_elements(a, plan, index, [&](std::uint32_t raw) {
        const std::int64_t v = is_signed ? std::int64_t(std::int32_t(raw)) : std::int64_t(raw);
        if (position == 0 || (largest ? v > best : v < best)) {
          best = v;
          best_index = position;
        }
        ++position;
      });
    }
    o[index] = std::uint32_t(best_index);
  });
  return out;
}

// `a` with axis `along` moved last and packed (in a's dtype), so the row
// algorithms (top-k, cumsum) see contiguous rows.
Array rows_last(const Array& a, int along) {
  if (along == a.ndim() - 1) return contiguous(a);
  return moveaxis(a, along, -1);
}

Array topk_impl(const Array& a, int k, int axis, bool want_indices, const char* op) {
  check_valid(a, op);
  if (a.ndim() == 0) fail(std::string(op) + ": needs at least one axis");
  const int along = normalize_axis(axis, a.ndim(), op);
  const int n = a.shape()[along];
  // With n = 0 no k can pass this test, so the division by n below is not reached with zero.
  if (k <= 0 || k > n) fail(std::string(op) + ": k = " + std::to_string(k) + " is outside 1.." + std::to_string(n));
  Array rows = rows_last(a, along);
  const std::int64_t count = std::int64_t(rows.size() / std::size_t(n));
  Shape shape = rows.shape();
  shape.back() = k;
  Array indices = Array::empty(shape, Dtype::uint32);
  std::uint32_t* out_index = indices.data<std::uint32_t>();
  const bool floating = is_floating_point(a.dtype());
  const bool is_signed = a.dtype() == Dtype::int32;
  const char* base = static_cast<const char*>(rows.raw_data());
  const std::size_t item = rows.itemsize();
  const Dtype dtype = rows.dtype();
  // Each candidate becomes one 64-bit key: its value mapped to an unsigned
  // integer of the same order (NaN above everything), then the complement
  // of its index, so larger keys rank first and ties keep the lower index.
  parallel_for(count, grain_for(n, 1 << 14), [&](std::int64_t begin, std::int64_t end) {
    // Per-thread rows, kept between calls: sampling asks for a top-k of a few thousand
    // logits every draw, and fresh zeroed vectors cost more than the selection.
    thread_local std::vector<float> values;
    // The vectors only grow and may be longer than the current row, which is why the selection
    // works up to keys.begin() + n and not up to keys.end().
    thread_local std::vector<std::uint64_t> keys;
    if (floating && values.size() < std::size_t(n)) values.resize(std::size_t(n));
    if (keys.size() < std::size_t(n)) keys.resize(std::size_t(n));
    for (std::int64_t r = begin; r < end; ++r) {
      const char* row = base + std::size_t(r) * std::size_t(n) * item;
      if (floating) {
        detail::convert(row, dtype, values.data(), Dtype::float32, std::size_t(n));
        for (int i = 0; i < n; ++i) {
          std::uint32_t bits;
          std::memcpy(&bits, &values[std::size_t(i)], 4);
          // Without this a NaN with its sign bit set would be inverted by the next step and rank
          // below the numbers.
          if ((bits & 0x7FFFFFFFu) > 0x7F800000u) bits = 0x7FC00000u;  // every NaN as the one quiet NaN
          // Positive floats get the top bit set and negative ones are inverted, since their
          // magnitude bits grow as the value falls. 1.0 (0x3F800000) becomes 0xBF800000, -1.0
          // becomes 0x407FFFFF and -2.0 becomes 0x3FFFFFFF. As a result +0.0 ranks just above -0.0
          // here, although they compare equal in argmax.
          const std::uint32_t ordered = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
          keys[std::size_t(i)] = (std::uint64_t(ordered) << 32) | (0xFFFFFFFFu - std::uint32_t(i));
        }
      } else {
        for (int i = 0; i < n; ++i) {
          std::uint32_t raw;
          if (dtype == Dtype::bool_)
            raw = row[i] ? 1 : 0;
          else
            std::memcpy(&raw, row + std::size_t(i) * 4, 4);
          // Flipping the sign bit puts negatives below positives: -1 becomes 0x7FFFFFFF and 0
          // becomes 0x80000000.
          const std::uint32_t ordered = is_signed ? (raw ^ 0x80000000u) : raw;
          keys[std::size_t(i)] = (std::uint64_t(ordered) << 32) | (0xFFFFFFFFu - std::uint32_t(i));
        }
      }
      const auto keys_end = keys.begin() + n;
      // With n = 4000, k = 40 takes the heap (320 <= 4000) and k = 1000 the partition. The product
      // is formed in 64 bits so that a large k cannot overflow.
      if (std::int64_t(k) * 8 <= n) {
        // Few of many (a sampling top-k): one pass keeps the k largest keys in a
        // min-heap; keys are distinct, so the set and its order are nth_element's.
        auto heap_end = keys.begin() + k;
        std::make_heap(keys.begin(), heap_end, std::greater<>());
        for (auto it = heap_end; it != keys_end; ++it) {
          // The front is the smallest key kept so far, so a key that does not exceed it cannot
          // belong to the top k.
          if (*it <= keys.front()) continue;
          // pop_heap moves the smallest key to the last heap slot, where the new key replaces it;
          // push_heap then restores the heap order.
          std::pop_heap(keys.begin(), heap_end, std::greater<>());
          *(heap_end - 1) = *it;
          std::push_heap(keys.begin(), heap_end, std::greater<>());
        }
      } else if (k < n) {
        std::nth_element(keys.begin(), keys.begin() + (k - 1), keys_end, std::greater<>());
      }
      // Both selections leave the first k keys unordered, and for k == n nothing has run yet. This
      // sort produces the descending order of the result.
      std::sort(keys.begin(), keys.begin() + k, std::greater<>());
      // The cast keeps the low half of the key, and subtracting undoes the complement: index 5 was
      // stored as 0xFFFFFFFA and comes back as 5.
      for (int j = 0; j < k; ++j) out_index[r * k + j] = 0xFFFFFFFFu - std::uint32_t(keys[std::size_t(j)]);
    }
  });
  // Values are gathered from the rows by index rather than decoded from the keys, so they need no
  // conversion back from the key form.
  Array result = want_indices ? indices : take_along_axis(rows, indices, -1);
  return along == a.ndim() - 1 ? result : moveaxis(result, -1, along);
}

// Softmax of contiguous rows of `n` values; writes float32.
void softmax_rows(const Array& rows, std::int64_t n, float* out) {
  // An empty row length gives no rows and avoids dividing by zero.
  const std::int64_t count = n == 0 ? 0 : std::int64_t(rows.size()) / n;
  const char* base = static_cast<const char*>(rows.raw_data());
  const std::size_t item = rows.itemsize();
  const Dtype dtype = rows.dtype();
  parallel_for(count, grain_for(n * 8, 1 << 15), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      float* y = out + r * n;
      detail::convert(base + std::size_t(r * n) * item, dtype, y, Dtype::float32, std::size_t(n));
      const float peak = row_peak(y, n);
      // After the shift the largest exponent is 0, so exp cannot overflow for finite rows. {1000,
      // 1000} becomes {0, 0}, then {1, 1} with total 2, and ends as {0.5, 0.5}. A peak of NaN or
      // either infinity turns the whole row into NaN.
      for (std::int64_t i = 0; i < n; ++i) y[i] -= peak;
      // Runs in place, so the exp kernel has to accept the same array as input and output.
      kernels::exp_f32(y, y, n);
      float total = 0.0f;
      for (std::int64_t done = 0; done < n; done += kBlock) total += block_sum(y + done, std::min(kBlock, n - done));
      const float scale = 1.0f / total;
      for (std::int64_t i = 0; i < n; ++i) y[i] *= scale;
    }
  });
}

}  // namespace

Array sum(const Array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Kind::sum, "sum");
}
Array sum(const Array& a, int axis, bool keepdims) { return sum(a, std::vector<int>{axis}, keepdims); }
Array sum(const Array& a, bool keepdims) {
  // Must come before all_axes, which already reads the rank; the list overload checks too late for
  // that.
  check_valid(a, "sum");
  return sum(a, all_axes(a), keepdims);
}
Array max(const Array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Kind::max, "max");
}
Array max(const Array& a, int axis, bool keepdims) { return max(a, std::vector<int>{axis}, keepdims); }
Array max(const Array& a, bool keepdims) {
  check_valid(a, "max");
  return max(a, all_axes(a), keepdims);
}
Array min(const Array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Kind::min, "min");
}
Array min(const Array& a, int axis, bool keepdims) { return min(a, std::vector<int>{axis}, keepdims); }
Array min(const Array& a, bool keepdims) {
  check_valid(a, "min");
  return min(a, all_axes(a), keepdims);
}
Array any(const Array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Kind::any, "any");
}
Array all(const Array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce(a, axes, keepdims, Kind::all, "all");
}

// Integers are converted to float32 before summing, so their total does not wrap as it does in
// sum. The bools true, false, true, true give 3 / 4 = 0.75, and non-floating inputs return
// float32.
Array mean(const Array& a, const std::vector<int>& axes, bool keepdims) {
  check_valid(a, "mean");
  // Built only for its element count; reduce makes its own plan from the same axes.
  const Plan plan = make_plan(a, axes, keepdims, "mean");
  // The float32 sum divided once, then rounded to the input's type.
  Array total = is_floating_point(a.dtype()) ? reduce(a, axes, keepdims, Kind::sum, "mean", true)
                                             : reduce(astype(a, Dtype::float32), axes, keepdims, Kind::sum, "mean");
  Array result = divide(total, Array(float(plan.reduced_count)));
  return is_floating_point(a.dtype()) ? astype(result, a.dtype()) : result;
}
Array mean(const Array& a, int axis, bool keepdims) { return mean(a, std::vector<int>{axis}, keepdims); }
Array mean(const Array& a, bool keepdims) {
  check_valid(a, "mean");
  return mean(a, all_axes(a), keepdims);
}

Array argmax(const Array& a, int axis, bool keepdims) { return arg_reduce(a, axis, keepdims, true, "argmax"); }
// The result is a position in the flattened array, not along one axis. Flattening also lets a
// zero-dimensional array pass through arg_reduce, which needs an axis.
Array argmax(const Array& a, bool keepdims) {
  check_valid(a, "argmax");
  Array flat = arg_reduce(reshape(a, {-1}), 0, false, true, "argmax");
  return keepdims ? reshape(flat, Shape(static_cast<std::size_t>(a.ndim()), 1)) : flat;
}
Array argmin(const Array& a, int axis, bool keepdims) { return arg_reduce(a, axis, keepdims, false, "argmin"); }
Array argmin(const Array& a, bool keepdims) {
  check_valid(a, "argmin");
  Array flat = arg_reduce(reshape(a, {-1}), 0, false, false, "argmin");
  return keepdims ? reshape(flat, Shape(static_cast<std::size_t>(a.ndim()), 1)) : flat;
}

Array topk(const Array& a, int k, int axis) { return topk_impl(a, k, axis, false, "topk"); }
Array argtopk(const Array& a, int k, int axis) { return topk_impl(a, k, axis, true, "argtopk"); }

Array softmax(const Array& a, const std::vector<int>& axes, bool /*precise*/) {
  check_valid(a, "softmax");
  const Dtype out_dtype = is_floating_point(a.dtype()) ? a.dtype() : Dtype::float32;
  // A single value normalizes to 1 whatever it is, so the input is not read, even if it is NaN.
  if (a.ndim() == 0) return astype(ones({}, Dtype::float32), out_dtype);
  std::vector<int> reduced;
  for (int axis : axes) reduced.push_back(normalize_axis(axis, a.ndim(), "softmax"));
  if (reduced.empty()) reduced = all_axes(a);
  // The duplicate test looks only at neighbours and the binary search below needs sorted input, so
  // both depend on this step.
  std::sort(reduced.begin(), reduced.end());
  if (std::adjacent_find(reduced.begin(), reduced.end()) != reduced.end()) fail("softmax: an axis appears twice");
  // Move the reduced axes last, run over rows, move them back.
  std::vector<int> order;
  for (int axis = 0; axis < a.ndim(); ++axis) {
    if (!std::binary_search(reduced.begin(), reduced.end(), axis)) order.push_back(axis);
  }
  // For three axes with axis 0 reduced, the order is {1, 2, 0}. Several reduced axes end up next
  // to each other and are normalized together as one row of n values.
  order.insert(order.end(), reduced.begin(), reduced.end());
  // True when the reduced axes are already the last ones, in which case both transposes are
  // skipped.
  bool identity = true;
  for (std::size_t i = 0; i < order.size(); ++i) identity = identity && order[i] == int(i);
  Array rows = identity ? contiguous(a) : transpose(a, order);
  std::int64_t n = 1;
  for (int axis : reduced) n *= a.shape()[axis];
  Array result = Array::empty(rows.shape(), Dtype::float32);
  softmax_rows(rows, n, result.data<float>());
  if (out_dtype != Dtype::float32) result = astype(result, out_dtype);
  if (identity) return result;
  std::vector<int> inverse(order.size());
  // Undoes the permutation: the order {1, 2, 0} gives the inverse {2, 0, 1}.
  for (std::size_t i = 0; i < order.size(); ++i) inverse[std::size_t(order[i])] = int(i);
  return transpose(result, inverse);
}

Array softmax(const Array& a, int axis, bool precise) { return softmax(a, std::vector<int>{axis}, precise); }

Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims) {
  check_valid(a, "logsumexp");
  Array x = astype(a, Dtype::float32);
  // Keeps the reduced axes with length 1, whatever the caller asked for, so that the peak lines up
  // with x in the subtraction below.
  Array peak = max(x, axes, true);
  // An all -inf (or empty) row has no finite peak; shift by 0 there.
  Array shift = where(isinf(peak), zeros({}, Dtype::float32), peak);
  // Shifting by the peak keeps exp in range, and adding it back after the log restores the scale:
  // {1000, 1000} gives a total of 2 and a result of log(2) + 1000, about 1000.693.
  Array total = sum(exp(x - shift), axes, true);
  Array result = log(total) + shift;
  if (!keepdims) {
    // squeeze gets the axes written out, because an empty list means all axes to this function.
    result = squeeze(result, axes.empty() ? all_axes(a) : axes);
  }
  return is_floating_point(a.dtype()) ? astype(result, a.dtype()) : result;
}

Array logsumexp(const Array& a, int axis, bool keepdims) { return logsumexp(a, std::vector<int>{axis}, keepdims); }

Array cumsum(const Array& a, int axis) {
  check_valid(a, "cumsum");
  const int along = normalize_axis(axis, a.ndim(), "cumsum");
  Array rows = rows_last(a, along);
  const std::int64_t n = rows.shape().back();
  const std::int64_t count = n == 0 ? 0 : std::int64_t(rows.size()) / n;
  Array result;
  if (is_floating_point(a.dtype())) {
    Array values = astype(rows, Dtype::float32);
    // The loop below overwrites its buffer. If astype returned the same buffer as rows, that could
    // also be the caller's data, so a copy is made first.
    if (values.buffer() == rows.buffer()) values = copy(values);
    float* y = values.data<float>();
    parallel_for(count, grain_for(n), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t r = begin; r < end; ++r) {
        float running = 0.0f;
        // Each row starts again from zero, and each element is read before its slot is
        // overwritten: {1, 2, 3, 4} becomes {1, 3, 6, 10}.
        for (std::int64_t i = 0; i < n; ++i) y[r * n + i] = running += y[r * n + i];
      }
    });
    result = astype(values, a.dtype());
  } else {
    // Bools are widened to int32 so that they can count: true, true, false, true gives 1, 2, 2, 3.
    // The copy keeps the in-place loop away from the input.
    Array values = copy(astype(rows, a.dtype() == Dtype::bool_ ? Dtype::int32 : a.dtype()));
    std::uint32_t* y = static_cast<std::uint32_t*>(values.raw_data());
    for (std::int64_t r = 0; r < count; ++r) {
      // Unsigned for the same wrapping behaviour as in sum, and valid for both int32 and uint32
      // bits.
      std::uint32_t running = 0;
      for (std::int64_t i = 0; i < n; ++i) y[r * n + i] = running += y[r * n + i];
    }
    result = values;
  }
  return along == a.ndim() - 1 ? result : moveaxis(result, -1, along);
}

}  // namespace quillen::array
