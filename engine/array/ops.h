// Array operations: element-wise arithmetic and math, comparisons, logic,
// integer bit operations, reductions, arg-max, top-k, softmax, shape changes,
// slicing, joining and gathering. Names follow MLX's C++ API.
//
//   Array h = x * sigmoid(x);                              // SiLU, broadcasting
//   Array p = softmax(astype(scores, float32), -1);
//   Array ids = argmax(logits, -1);                        // first index wins ties
//   Array rows = take(table, ids, 0);                      // throws on a bad id
//   cache = slice_update(std::move(cache), k, {0, 0, p, 0}, {1, kv, p + 1, d});
//
// Semantics shared by every operation here:
// - Eager: each call computes its result before returning.
// - Broadcasting is NumPy's: shapes align at the right; a dimension of 1
//   stretches. Mismatches throw ArrayError naming both shapes.
// - Two-operand element types follow promote_types (array.h). A C++ scalar
//   operand (float, int, ...) is weakly typed: it takes the array's dtype,
//   except that a floating scalar with an integer or bool array gives float32.
// - Float16 and bfloat16 are computed in float32 and rounded once at the end.
// - Integer add, subtract and multiply wrap modulo 2^32 (int32 as well).
//   Shifts are logical for uint32 and arithmetic for int32 (right_shift);
//   shift counts of 32 or more give 0 (or the sign fill for int32).
// - Axes may be negative (counted from the end); an axis out of range throws.
// - Inputs may be strided views; results are always fresh packed arrays,
//   except `reshape` of a packed array, `squeeze`, `expand_dims` (views of the
//   same buffer) and `slice` / `broadcast_to` (strided views).
// - Work on large arrays is spread over the pool (pool.h) by output elements,
//   so results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/array/array.h"

namespace quillen::array {

// ---------------------------------------------------------------------------
// Type conversion and copies

// Converts to dtype: floats round to nearest even; float to integer
// truncates toward zero (NaN gives 0; out-of-range values saturate); to
// bool_, nonzero becomes true. Returns a itself when the dtype already matches.
Array astype(const Array& a, Dtype dtype);

// ---------------------------------------------------------------------------
// Element-wise, two operands (with broadcasting)

Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
// True division: integer and bool operands are converted to float32 first.
Array divide(const Array& a, const Array& b);
// Floor of the quotient for integers (division by zero gives 0), divide()
// followed by floor for floats.
Array floor_divide(const Array& a, const Array& b);
// Remainder with the sign of the divisor (Python's %); 0 for a zero integer divisor.
Array remainder(const Array& a, const Array& b);
Array power(const Array& a, const Array& b);
// NaN propagates in maximum and minimum.
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);

// Comparisons give bool_.
Array equal(const Array& a, const Array& b);
Array not_equal(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array less_equal(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greater_equal(const Array& a, const Array& b);

// Logic on truth values (nonzero is true); results are bool_.
Array logical_and(const Array& a, const Array& b);
Array logical_or(const Array& a, const Array& b);
Array logical_not(const Array& a);

// Bit operations on uint32 and int32; and/or/xor also on bool_; floats throw.
Array bitwise_and(const Array& a, const Array& b);
Array bitwise_or(const Array& a, const Array& b);
Array bitwise_xor(const Array& a, const Array& b);
Array left_shift(const Array& a, const Array& b);
Array right_shift(const Array& a, const Array& b);

// Picks x where condition is true, else y; condition is read as truth values.
// The three operands broadcast together; x and y promote.
Array where(const Array& condition, const Array& x, const Array& y);
// Clamps into [low, high]; either bound may be a null Array to leave that side open.
Array clip(const Array& a, const Array& low, const Array& high);

// ---------------------------------------------------------------------------
// Element-wise, one operand. Math functions on integer or bool input give
// float32; negative, abs and square keep integer types (wrapping).

Array negative(const Array& a);
Array abs(const Array& a);
Array square(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array exp(const Array& a);
Array log(const Array& a);
// log of n float32 values in plain memory (in == out allowed), each bit for bit
// as log() of a float32 array gives it: for a handful of values, where an array
// step would cost more than the logarithms.
void log_values(const float* in, float* out, std::int64_t n);
Array sin(const Array& a);
Array cos(const Array& a);
Array tanh(const Array& a);
Array erf(const Array& a);
Array sigmoid(const Array& a);
Array floor(const Array& a);
Array ceil(const Array& a);
Array round(const Array& a);  // half to even
Array isnan(const Array& a);  // bool_
Array isinf(const Array& a);  // bool_

// ---------------------------------------------------------------------------
// Operators

Array operator-(const Array& a);
Array operator!(const Array& a);  // logical_not
Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator%(const Array& a, const Array& b);
Array operator==(const Array& a, const Array& b);
Array operator!=(const Array& a, const Array& b);
Array operator<(const Array& a, const Array& b);
Array operator<=(const Array& a, const Array& b);
Array operator>(const Array& a, const Array& b);
Array operator>=(const Array& a, const Array& b);
Array operator&&(const Array& a, const Array& b);
Array operator||(const Array& a, const Array& b);
Array operator&(const Array& a, const Array& b);
Array operator|(const Array& a, const Array& b);
Array operator^(const Array& a, const Array& b);
Array operator<<(const Array& a, const Array& b);
Array operator>>(const Array& a, const Array& b);

// Weakly typed scalar operands (see the top of this file): `x * 0.5f` keeps
// x's bfloat16, `h * 0x85EBCA6Bu` keeps h's uint32.
namespace detail {
Array weak_scalar(double value, bool is_floating, const Array& like);
template <typename T>
inline constexpr bool is_scalar_v = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
}  // namespace detail

#define QUILLEN_ARRAY_SCALAR_OPERATOR(op)                                       \
  template <typename T, std::enable_if_t<detail::is_scalar_v<T>, int> = 0>      \
  Array operator op(const Array& a, T b) {                                      \
    return a op detail::weak_scalar(double(b), std::is_floating_point_v<T>, a); \
  }                                                                             \
  template <typename T, std::enable_if_t<detail::is_scalar_v<T>, int> = 0>      \
  Array operator op(T a, const Array& b) {                                      \
    return detail::weak_scalar(double(a), std::is_floating_point_v<T>, b) op b; \
  }
QUILLEN_ARRAY_SCALAR_OPERATOR(+)
QUILLEN_ARRAY_SCALAR_OPERATOR(-)
QUILLEN_ARRAY_SCALAR_OPERATOR(*)
QUILLEN_ARRAY_SCALAR_OPERATOR(/)
QUILLEN_ARRAY_SCALAR_OPERATOR(%)
QUILLEN_ARRAY_SCALAR_OPERATOR(==)
QUILLEN_ARRAY_SCALAR_OPERATOR(!=)
QUILLEN_ARRAY_SCALAR_OPERATOR(<)
QUILLEN_ARRAY_SCALAR_OPERATOR(<=)
QUILLEN_ARRAY_SCALAR_OPERATOR(>)
QUILLEN_ARRAY_SCALAR_OPERATOR(>=)
QUILLEN_ARRAY_SCALAR_OPERATOR(&)
QUILLEN_ARRAY_SCALAR_OPERATOR(|)
QUILLEN_ARRAY_SCALAR_OPERATOR(^)
QUILLEN_ARRAY_SCALAR_OPERATOR(<<)
QUILLEN_ARRAY_SCALAR_OPERATOR(>>)
#undef QUILLEN_ARRAY_SCALAR_OPERATOR

// ---------------------------------------------------------------------------
// Reductions over the listed axes; an empty list means all axes (callers
// rely on `any(mask, {})`). keepdims keeps reduced axes as 1.
// Sums accumulate in float32 for float types, in an order fixed by the shape
// (so results do not depend on threads); integer sums wrap in 32 bits; a bool
// sum gives int32. mean gives float32 for integers, the input's type for floats.
// max and min of an empty axis throw.

Array sum(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array sum(const Array& a, int axis, bool keepdims = false);
Array sum(const Array& a, bool keepdims = false);
Array mean(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array mean(const Array& a, int axis, bool keepdims = false);
Array mean(const Array& a, bool keepdims = false);
Array max(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array max(const Array& a, int axis, bool keepdims = false);
Array max(const Array& a, bool keepdims = false);
Array min(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array min(const Array& a, int axis, bool keepdims = false);
Array min(const Array& a, bool keepdims = false);
// bool_ results: any / every element true along the axes.
Array any(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array all(const Array& a, const std::vector<int>& axes, bool keepdims = false);

// Index of the largest (smallest) element along axis, as uint32. The first
// such index wins on ties; NaN counts as larger than everything (argmax) and
// smaller than everything (argmin), so a NaN's index is returned. The whole
// array flattened when no axis is given. An empty axis throws.
Array argmax(const Array& a, int axis, bool keepdims = false);
Array argmax(const Array& a, bool keepdims = false);
Array argmin(const Array& a, int axis, bool keepdims = false);
Array argmin(const Array& a, bool keepdims = false);

// The k largest values along axis (default the last), sorted largest first,
// in a's dtype. 0 < k <= size of the axis, else ArrayError.
Array topk(const Array& a, int k, int axis = -1);
// Indices (uint32) of those values in the same order; ties keep the lower index first.
Array argtopk(const Array& a, int k, int axis = -1);

// exp(a - max) / sum along the axes, accumulated in float32 and rounded once
// to a's dtype (float32 for integer input). A row that is all -inf gives NaN,
// as the formula does. `precise` is accepted for the same calls as the
// original and changes nothing: float32 is always used.
Array softmax(const Array& a, const std::vector<int>& axes, bool precise = false);
Array softmax(const Array& a, int axis = -1, bool precise = false);
// log(sum(exp(a))) along the axes, float32 accumulation.
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array logsumexp(const Array& a, int axis, bool keepdims = false);
// Running sum along axis (inclusive), in order.
Array cumsum(const Array& a, int axis);

// ---------------------------------------------------------------------------
// Shapes

// One dimension may be -1 (inferred). The element count must match. A packed
// array is reshaped as a view of the same buffer; a strided view is copied.
Array reshape(const Array& a, Shape shape);
Array flatten(const Array& a, int start_axis = 0, int end_axis = -1);
// Permutes axes (packed copy); without axes, reverses them.
Array transpose(const Array& a, const std::vector<int>& axes);
Array transpose(const Array& a);
Array swapaxes(const Array& a, int axis1, int axis2);
Array moveaxis(const Array& a, int source, int destination);
// Removes the given axes (each must have size 1), or every size-1 axis.
Array squeeze(const Array& a, const std::vector<int>& axes);
Array squeeze(const Array& a, int axis);
Array squeeze(const Array& a);
// Inserts size-1 axes at the given positions of the result.
Array expand_dims(const Array& a, const std::vector<int>& axes);
Array expand_dims(const Array& a, int axis);
// A strided view of a stretched to shape (broadcasting rules).
Array broadcast_to(const Array& a, const Shape& shape);
// Shape of broadcasting these shapes together; throws on a mismatch.
Shape broadcast_shapes(const Shape& a, const Shape& b);
std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays);

// ---------------------------------------------------------------------------
// Slicing and joining

// a[start:stop:step] per axis: a strided view sharing a's buffer (no copy).
// start, stop and strides have one entry per axis (strides default to 1 and
// must be positive); negative starts/stops count from the end, and both are
// clamped into the axis as NumPy does.
Array slice(const Array& a, Shape start, Shape stop, Shape strides = {});

// A copy of src with the region [start, stop) (step `strides`) replaced by
// `update`, which broadcasts to the region's shape and converts to src's
// dtype. When `src` holds the only reference to its buffer (pass it with
// std::move) the write happens in that buffer, without copying:
//   cache = slice_update(std::move(cache), k, start, stop);
Array slice_update(Array src, const Array& update, Shape start, Shape stop, Shape strides = {});
// Writes `update` into the region [start, stop) of `target`'s own buffer. Every
// view of that buffer sees the write. For preallocated caches.
void slice_update_in_place(Array& target, const Array& update, Shape start, Shape stop, Shape strides = {});

// Joins arrays along an existing axis; all other dimensions must match; the
// dtypes promote.
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
// Joins arrays of one shape along a new axis.
Array stack(const std::vector<Array>& arrays, int axis = 0);
// Splits into `parts` equal pieces, or at the given indices, along axis (views).
std::vector<Array> split(const Array& a, int parts, int axis = 0);
std::vector<Array> split(const Array& a, const Shape& indices, int axis = 0);
// Repeats the whole array `repeats` times along each axis.
Array tile(const Array& a, const Shape& repeats);
Array repeat(const Array& a, int repeats, int axis);

// ---------------------------------------------------------------------------
// Gather and scatter. Indices are int32 or uint32 arrays. A negative int32
// index counts from the end of the axis; any index outside the axis throws
// ArrayError naming the index, and nothing is read out of bounds.

// Rows (slices along axis) of a picked by indices: the result's shape is a's
// shape with `axis` replaced by indices' shape. Embedding lookup is
// take(table, ids, 0).
Array take(const Array& a, const Array& indices, int axis);
// Elements of the flattened array.
Array take(const Array& a, const Array& indices);
// Elements picked along axis; indices broadcast with a on the other axes.
Array take_along_axis(const Array& a, const Array& indices, int axis);
// A copy of a with values written at the indices along axis (later writes
// win when indices repeat).
Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis);

}  // namespace quillen::array
