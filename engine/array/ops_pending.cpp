// Operations not written yet: each throws, so callers link and fail loudly.
#include "engine/array/ops.h"

namespace quillen::array {

// Gives array operations a definition whose whole body throws ArrayError with a message naming the
// operation. No argument is inspected first, so a bad axis or shape gives the same error as a good
// one. The non-void functions need no return statement because control never passes the throw. A
// non-inline function can have one definition in a linked program, so an operation's line here has
// to go once a working definition is linked in. Code in ops_reduce.cpp calls several of these
// names, among them astype, divide, moveaxis and take_along_axis.
Array astype(const Array& a, Dtype dtype) { throw ArrayError("astype: not implemented yet"); }
Array add(const Array& a, const Array& b) { throw ArrayError("add: not implemented yet"); }
Array subtract(const Array& a, const Array& b) { throw ArrayError("subtract: not implemented yet"); }
Array multiply(const Array& a, const Array& b) { throw ArrayError("multiply: not implemented yet"); }
// The mean in ops_reduce.cpp ends with this call, passing its float32 total and the element count
// wrapped as an Array. It therefore depends on divide even though its summing loop does not.
Array divide(const Array& a, const Array& b) { throw ArrayError("divide: not implemented yet"); }
Array floor_divide(const Array& a, const Array& b) { throw ArrayError("floor_divide: not implemented yet"); }
Array remainder(const Array& a, const Array& b) { throw ArrayError("remainder: not implemented yet"); }
Array power(const Array& a, const Array& b) { throw ArrayError("power: not implemented yet"); }
Array maximum(const Array& a, const Array& b) { throw ArrayError("maximum: not implemented yet"); }
Array minimum(const Array& a, const Array& b) { throw ArrayError("minimum: not implemented yet"); }
Array equal(const Array& a, const Array& b) { throw ArrayError("equal: not implemented yet"); }
Array not_equal(const Array& a, const Array& b) { throw ArrayError("not_equal: not implemented yet"); }
Array less(const Array& a, const Array& b) { throw ArrayError("less: not implemented yet"); }
Array less_equal(const Array& a, const Array& b) { throw ArrayError("less_equal: not implemented yet"); }
Array greater(const Array& a, const Array& b) { throw ArrayError("greater: not implemented yet"); }
Array greater_equal(const Array& a, const Array& b) { throw ArrayError("greater_equal: not implemented yet"); }
Array logical_and(const Array& a, const Array& b) { throw ArrayError("logical_and: not implemented yet"); }
Array logical_or(const Array& a, const Array& b) { throw ArrayError("logical_or: not implemented yet"); }
Array logical_not(const Array& a) { throw ArrayError("logical_not: not implemented yet"); }
Array bitwise_and(const Array& a, const Array& b) { throw ArrayError("bitwise_and: not implemented yet"); }
Array bitwise_or(const Array& a, const Array& b) { throw ArrayError("bitwise_or: not implemented yet"); }
Array bitwise_xor(const Array& a, const Array& b) { throw ArrayError("bitwise_xor: not implemented yet"); }
Array left_shift(const Array& a, const Array& b) { throw ArrayError("left_shift: not implemented yet"); }
Array right_shift(const Array& a, const Array& b) { throw ArrayError("right_shift: not implemented yet"); }
// The order of the last two arguments carries meaning: logsumexp in ops_reduce.cpp passes
// isinf(peak), then a zero, then the peak itself, to get zero where the condition holds and the
// peak elsewhere.
Array where(const Array& condition, const Array& x, const Array& y) { throw ArrayError("where: not implemented yet"); }
Array clip(const Array& a, const Array& low, const Array& high) { throw ArrayError("clip: not implemented yet"); }
Array negative(const Array& a) { throw ArrayError("negative: not implemented yet"); }
// Unqualified lookup inside this namespace stops at the names declared here, so abs, sqrt, exp and
// the like find the Array versions and hide the global C ones. Scalar code in the namespace has to
// write std::abs or std::exp, as the kernels and reductions do.
Array abs(const Array& a) { throw ArrayError("abs: not implemented yet"); }
Array square(const Array& a) { throw ArrayError("square: not implemented yet"); }
Array sqrt(const Array& a) { throw ArrayError("sqrt: not implemented yet"); }
Array rsqrt(const Array& a) { throw ArrayError("rsqrt: not implemented yet"); }
Array reciprocal(const Array& a) { throw ArrayError("reciprocal: not implemented yet"); }
// logsumexp in ops_reduce.cpp reaches this by overload on Array, whereas softmax there calls the
// raw float kernel on a buffer and does not pass through here.
Array exp(const Array& a) { throw ArrayError("exp: not implemented yet"); }
Array log(const Array& a) { throw ArrayError("log: not implemented yet"); }
Array sin(const Array& a) { throw ArrayError("sin: not implemented yet"); }
Array cos(const Array& a) { throw ArrayError("cos: not implemented yet"); }
Array tanh(const Array& a) { throw ArrayError("tanh: not implemented yet"); }
Array erf(const Array& a) { throw ArrayError("erf: not implemented yet"); }
Array sigmoid(const Array& a) { throw ArrayError("sigmoid: not implemented yet"); }
Array floor(const Array& a) { throw ArrayError("floor: not implemented yet"); }
Array ceil(const Array& a) { throw ArrayError("ceil: not implemented yet"); }
Array round(const Array& a) { throw ArrayError("round: not implemented yet"); }
Array isnan(const Array& a) { throw ArrayError("isnan: not implemented yet"); }
Array isinf(const Array& a) { throw ArrayError("isinf: not implemented yet"); }
// The unary and the binary minus throw the same text, so the message alone does not tell which of
// the two was called.
Array operator-(const Array& a) { throw ArrayError("operator-: not implemented yet"); }
Array operator!(const Array& a) { throw ArrayError("operator!: not implemented yet"); }
Array operator+(const Array& a, const Array& b) { throw ArrayError("operator+: not implemented yet"); }
Array operator-(const Array& a, const Array& b) { throw ArrayError("operator-: not implemented yet"); }
Array operator*(const Array& a, const Array& b) { throw ArrayError("operator*: not implemented yet"); }
Array operator/(const Array& a, const Array& b) { throw ArrayError("operator/: not implemented yet"); }
Array operator%(const Array& a, const Array& b) { throw ArrayError("operator%: not implemented yet"); }
// The comparison operators return an Array, not a bool. Generic code such as std::find needs a
// result that converts to bool, so it cannot take these operators for an ordinary equality test.
Array operator==(const Array& a, const Array& b) { throw ArrayError("operator==: not implemented yet"); }
Array operator!=(const Array& a, const Array& b) { throw ArrayError("operator!=: not implemented yet"); }
Array operator<(const Array& a, const Array& b) { throw ArrayError("operator<: not implemented yet"); }
Array operator<=(const Array& a, const Array& b) { throw ArrayError("operator<=: not implemented yet"); }
Array operator>(const Array& a, const Array& b) { throw ArrayError("operator>: not implemented yet"); }
Array operator>=(const Array& a, const Array& b) { throw ArrayError("operator>=: not implemented yet"); }
// An overloaded && or || is an ordinary function call: both operands are evaluated, with no short
// circuit. An expression on the right that is only valid when the left one holds must not be
// written with these.
Array operator&&(const Array& a, const Array& b) { throw ArrayError("operator&&: not implemented yet"); }
Array operator||(const Array& a, const Array& b) { throw ArrayError("operator||: not implemented yet"); }
// Overloading does not change precedence. a & b == c still parses as a & (b == c), and a << b + c
// as a << (b + c), so mixed expressions need parentheses.
Array operator&(const Array& a, const Array& b) { throw ArrayError("operator&: not implemented yet"); }
Array operator|(const Array& a, const Array& b) { throw ArrayError("operator|: not implemented yet"); }
Array operator^(const Array& a, const Array& b) { throw ArrayError("operator^: not implemented yet"); }
Array operator<<(const Array& a, const Array& b) { throw ArrayError("operator<<: not implemented yet"); }
Array operator>>(const Array& a, const Array& b) { throw ArrayError("operator>>: not implemented yet"); }
// The three forms of sum differ in how the axes are given: a list, one int, or none. They share
// one message, so the error does not show which overload was chosen; mean, max and min follow the
// same pattern.
Array sum(const Array& a, const std::vector<int>& axes, bool keepdims) { throw ArrayError("sum: not implemented yet"); }
Array sum(const Array& a, int axis, bool keepdims) { throw ArrayError("sum: not implemented yet"); }
// Here the second argument is keepdims, while in the overload above it is an axis. The argument's
// type decides: a bool matches this form exactly, an int the other, so passing 1 for true would
// name axis 1.
Array sum(const Array& a, bool keepdims) { throw ArrayError("sum: not implemented yet"); }
Array mean(const Array& a, const std::vector<int>& axes, bool keepdims) { throw ArrayError("mean: not implemented yet"); }
Array mean(const Array& a, int axis, bool keepdims) { throw ArrayError("mean: not implemented yet"); }
Array mean(const Array& a, bool keepdims) { throw ArrayError("mean: not implemented yet"); }
Array max(const Array& a, const std::vector<int>& axes, bool keepdims) { throw ArrayError("max: not implemented yet"); }
Array max(const Array& a, int axis, bool keepdims) { throw ArrayError("max: not implemented yet"); }
Array max(const Array& a, bool keepdims) { throw ArrayError("max: not implemented yet"); }
Array min(const Array& a, const std::vector<int>& axes, bool keepdims) { throw ArrayError("min: not implemented yet"); }
Array min(const Array& a, int axis, bool keepdims) { throw ArrayError("min: not implemented yet"); }
Array min(const Array& a, bool keepdims) { throw ArrayError("min: not implemented yet"); }
// Unlike sum or max, any and all have just the list form here, so a single axis has to be passed
// as a one-element vector.
Array any(const Array& a, const std::vector<int>& axes, bool keepdims) { throw ArrayError("any: not implemented yet"); }
Array all(const Array& a, const std::vector<int>& axes, bool keepdims) { throw ArrayError("all: not implemented yet"); }
Array argmax(const Array& a, int axis, bool keepdims) { throw ArrayError("argmax: not implemented yet"); }
Array argmax(const Array& a, bool keepdims) { throw ArrayError("argmax: not implemented yet"); }
Array argmin(const Array& a, int axis, bool keepdims) { throw ArrayError("argmin: not implemented yet"); }
Array argmin(const Array& a, bool keepdims) { throw ArrayError("argmin: not implemented yet"); }
// k and axis are both int and stand next to each other, so swapped arguments compile without a
// warning. The same holds for argtopk.
Array topk(const Array& a, int k, int axis) { throw ArrayError("topk: not implemented yet"); }
Array argtopk(const Array& a, int k, int axis) { throw ArrayError("argtopk: not implemented yet"); }
Array softmax(const Array& a, const std::vector<int>& axes, bool precise) { throw ArrayError("softmax: not implemented yet"); }
Array softmax(const Array& a, int axis, bool precise) { throw ArrayError("softmax: not implemented yet"); }
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims) { throw ArrayError("logsumexp: not implemented yet"); }
Array logsumexp(const Array& a, int axis, bool keepdims) { throw ArrayError("logsumexp: not implemented yet"); }
Array cumsum(const Array& a, int axis) { throw ArrayError("cumsum: not implemented yet"); }
// The argmax and argmin forms without an axis in ops_reduce.cpp rely on this twice: with {-1} to
// flatten the input, and, for keepdims, with a shape of ones as long as the input's rank.
Array reshape(const Array& a, Shape shape) { throw ArrayError("reshape: not implemented yet"); }
Array flatten(const Array& a, int start_axis, int end_axis) { throw ArrayError("flatten: not implemented yet"); }
Array transpose(const Array& a, const std::vector<int>& axes) { throw ArrayError("transpose: not implemented yet"); }
Array transpose(const Array& a) { throw ArrayError("transpose: not implemented yet"); }
Array swapaxes(const Array& a, int axis1, int axis2) { throw ArrayError("swapaxes: not implemented yet"); }
// The order is source, then destination. ops_reduce.cpp uses the pair (along, -1) to bring an axis
// last and (-1, along) to put it back, so swapping the two would undo the wrong move for arrays of
// three or more axes.
Array moveaxis(const Array& a, int source, int destination) { throw ArrayError("moveaxis: not implemented yet"); }
Array squeeze(const Array& a, const std::vector<int>& axes) { throw ArrayError("squeeze: not implemented yet"); }
Array squeeze(const Array& a, int axis) { throw ArrayError("squeeze: not implemented yet"); }
Array squeeze(const Array& a) { throw ArrayError("squeeze: not implemented yet"); }
Array expand_dims(const Array& a, const std::vector<int>& axes) { throw ArrayError("expand_dims: not implemented yet"); }
Array expand_dims(const Array& a, int axis) { throw ArrayError("expand_dims: not implemented yet"); }
Array broadcast_to(const Array& a, const Shape& shape) { throw ArrayError("broadcast_to: not implemented yet"); }
// Takes and returns plain shapes, so callers can ask about a combined shape without having any
// Array at hand.
Shape broadcast_shapes(const Shape& a, const Shape& b) { throw ArrayError("broadcast_shapes: not implemented yet"); }
std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays) { throw ArrayError("broadcast_arrays: not implemented yet"); }
Array slice(const Array& a, Shape start, Shape stop, Shape strides) { throw ArrayError("slice: not implemented yet"); }
Array slice_update(Array src, const Array& update, Shape start, Shape stop, Shape strides) { throw ArrayError("slice_update: not implemented yet"); }
// The target is a non-const reference and nothing is returned, so a temporary cannot be passed.
// The throw comes before any write, which leaves the caller's target as it was. slice_update
// instead takes src by value and hands its result back.
void slice_update_in_place(Array& target, const Array& update, Shape start, Shape stop, Shape strides) { throw ArrayError("slice_update_in_place: not implemented yet"); }
Array concatenate(const std::vector<Array>& arrays, int axis) { throw ArrayError("concatenate: not implemented yet"); }
Array stack(const std::vector<Array>& arrays, int axis) { throw ArrayError("stack: not implemented yet"); }
// The type of the second argument selects the overload: an int is a number of parts, a Shape is a
// list of indices.
std::vector<Array> split(const Array& a, int parts, int axis) { throw ArrayError("split: not implemented yet"); }
std::vector<Array> split(const Array& a, const Shape& indices, int axis) { throw ArrayError("split: not implemented yet"); }
Array tile(const Array& a, const Shape& repeats) { throw ArrayError("tile: not implemented yet"); }
Array repeat(const Array& a, int repeats, int axis) { throw ArrayError("repeat: not implemented yet"); }
Array take(const Array& a, const Array& indices, int axis) { throw ArrayError("take: not implemented yet"); }
Array take(const Array& a, const Array& indices) { throw ArrayError("take: not implemented yet"); }
// topk in ops_reduce.cpp selects positions first and then turns them into values through this
// call; argtopk returns the positions and does not need it.
Array take_along_axis(const Array& a, const Array& indices, int axis) { throw ArrayError("take_along_axis: not implemented yet"); }
Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis) { throw ArrayError("put_along_axis: not implemented yet"); }

// The qualified name defines a function that must already be declared in the nested detail
// namespace. Its message speaks of scalar operands and not of weak_scalar, so a search for the
// function's name will not lead from the error to this line.
Array detail::weak_scalar(double value, bool is_floating, const Array& like) { throw ArrayError("scalar operands: not implemented yet"); }

}  // namespace quillen::array
