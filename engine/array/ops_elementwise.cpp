// Element-wise operations: the broadcasting engine and every one- to
// three-operand operation built on it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/array/internal/detail.h"
#include "engine/array/internal/elementwise.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"

namespace quillen::array {
namespace detail {

// Computes array operations element by element, with operands broadcast to a common shape and the
// result written to a newly allocated array. A public operation picks a result dtype, a compute
// type and a block kernel, usually through a family helper such as arithmetic or comparison, and
// hands them to run_elementwise. Storage and compute types are separate: dtypes without a compute
// type of their own, such as the half floats, are widened to f32 in scratch blocks and converted
// back on output. Work is divided over parallel_for, and each range has its own scratch memory and
// writes only its own part of the output.
Compute compute_of(Dtype dtype) {
  switch (dtype) {
    case Dtype::int32:
      return Compute::i32;
    case Dtype::uint32:
      return Compute::u32;
    case Dtype::bool_:
      return Compute::truth;
    default:
      return Compute::f32;
  }
}

// Turns an unsupported pair of operation and compute type into an error here, before any output is
// allocated, so that the callers can pass the result on without testing for null.
BlockKernel kernel(KernelOp op, Compute compute) {
  BlockKernel found = kernels::block_kernel(op, compute);
  if (found == nullptr) fail("element-wise operation not defined for this element type");
  return found;
}

namespace {

// Number of elements handed to a kernel at a time. It also sizes the stack scratch of each range:
// three input blocks and one output block of 1024 four-byte values make 16 KiB.
constexpr std::int64_t kBlock = 1024;
// Upper bound on the operands of run_elementwise, set by where with its condition, x and y. The
// fixed arrays there are sized by it, so an operation with more operands needs this raised first,
// along with the three-element initializer of offsets.
constexpr int kMaxInputs = 3;

// True when stored elements already have the layout a kernel works on, so that array memory can be
// passed to it directly. float16 and bfloat16 match no compute type and therefore go through
// scratch.
bool storage_matches(Dtype dtype, Compute compute) {
  switch (compute) {
    case Compute::f32:
      return dtype == Dtype::float32;
    case Compute::i32:
      return dtype == Dtype::int32;
    case Compute::u32:
      return dtype == Dtype::uint32;
    case Compute::truth:
      return dtype == Dtype::bool_;
  }
  return false;
}

// n copies of v, in blocks the compiler turns into vector stores.
template <typename T>
void fill_values(T* out, T v, std::int64_t n) {
  // For n = 20 the first loop writes two groups of 8 and the second writes the remaining 4. The
  // fixed inner count is what lets the compiler emit whole vector stores.
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) out[i + j] = v;
  for (; i < n; ++i) out[i] = v;
}

// Reads n elements (stride in elements) of storage `dtype` as compute type `compute`.
void load_run(const char* base, Dtype dtype, std::int64_t stride, std::int64_t n, Compute compute, void* out) {
  // Stride counts elements while base is a byte pointer, so each step below is stride * item
  // bytes. The output is packed: four bytes per element for f32, i32 and u32, one byte for truth.
  const std::int64_t item = std::int64_t(size_of(dtype));
  switch (compute) {
    case Compute::f32: {
      float* o = static_cast<float*>(out);
      // The bulk converters read consecutive elements, so they apply only at stride 1. Other
      // strides take the element-by-element loop below.
      if (stride == 1 && dtype == Dtype::bfloat16) {
        bfloat16_to_float(reinterpret_cast<const std::uint16_t*>(base), o, std::size_t(n));
        return;
      }
      if (stride == 1 && dtype == Dtype::float16) {
        half_to_float(reinterpret_cast<const std::uint16_t*>(base), o, std::size_t(n));
        return;
      }
      // Stride 0 means a broadcast operand: the one element is converted once and then repeated,
      // instead of being converted n times.
      if (stride == 0) {
        fill_values(o, load_float(base, dtype), n);
        return;
      }
      for (std::int64_t i = 0; i < n; ++i) o[i] = load_float(base + i * stride * item, dtype);
      return;
    }
    case Compute::i32:
    // Both integer types share one body because int32 and uint32 storage is moved as raw 32-bit
    // patterns. An int32 -1 read as u32 thus becomes 4294967295. Only the conversion from floating
    // point depends on which of the two is wanted.
    case Compute::u32: {
      std::uint32_t* o = static_cast<std::uint32_t*>(out);
      auto one = [&](const char* p) -> std::uint32_t {
        switch (dtype) {
          case Dtype::int32:
          case Dtype::uint32: {
            std::uint32_t v;
            // Copying through memcpy avoids the alignment and aliasing rules that a cast of the
            // char pointer would have to meet.
            std::memcpy(&v, p, 4);
            return v;
          }
          case Dtype::bool_:
            return *p ? 1u : 0u;
          default: {
            const float f = load_float(p, dtype);
            return compute == Compute::i32 ? std::uint32_t(float_to_int32(f)) : float_to_uint32(f);
          }
        }
      };
      if (stride == 0) {
        fill_values(o, one(base), n);
        return;
      }
      for (std::int64_t i = 0; i < n; ++i) o[i] = one(base + i * stride * item);
      return;
    }
    case Compute::truth: {
      std::uint8_t* o = static_cast<std::uint8_t*>(out);
      auto one = [&](const char* p) -> std::uint8_t {
        switch (dtype) {
          case Dtype::bool_:
            // Reduces any nonzero byte to exactly 1, so the kernel sees just 0 or 1 from this
            // path.
            return *p ? 1 : 0;
          case Dtype::int32:
          case Dtype::uint32: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v != 0;
          }
          default:
            // NaN compares unequal to zero and so counts as true, while -0.0 counts as false.
            return load_float(p, dtype) != 0.0f;
        }
      };
      if (stride == 0) {
        std::fill(o, o + n, one(base));
        return;
      }
      for (std::int64_t i = 0; i < n; ++i) o[i] = one(base + i * stride * item);
      return;
    }
  }
}

// Names the dtype whose layout a compute type has, the reverse of storage_matches. run_elementwise
// uses it to tell convert what the kernel left in the output scratch.
Dtype storage_of(Compute compute) {
  switch (compute) {
    case Compute::f32:
      return Dtype::float32;
    case Compute::i32:
      return Dtype::int32;
    case Compute::u32:
      return Dtype::uint32;
    case Compute::truth:
      return Dtype::bool_;
  }
  return Dtype::float32;
}

}  // namespace

// Broadcasts the operands, then feeds the kernel blocks of at most kBlock elements, each operand
// in the compute type given with it. The kernel must expect those input types and write
// out_compute, because its pointers are untyped and nothing here can check the match. Packed and
// single-value operands take the flat path; other layouts are walked with a multi-index.
Array run_elementwise(const std::vector<ElementwiseInput>& inputs, Compute out_compute, Dtype out_dtype,
                      BlockKernel kernel, const char* op) {
  const int count = int(inputs.size());
  Shape shape;
  for (const auto& input : inputs) {
    if (!input.array.valid()) fail(std::string(op) + ": an operand is an empty (default-constructed) array");
    // Shapes are folded in one operand at a time, so the original error would know only the pair
    // that clashed. It is caught and replaced by one that names the operation and lists every
    // operand's shape.
    try {
      shape = broadcast_shapes(shape, input.array.shape());
    } catch (const ArrayError&) {
      std::string shapes;
      for (const auto& each : inputs) shapes += (shapes.empty() ? "" : " and ") + shape_string(each.array.shape());
      fail(std::string(op) + ": shapes " + shapes + " do not broadcast");
    }
  }
  Array out = Array::empty(shape, out_dtype);
  const std::int64_t total = std::int64_t(out.size());
  // Besides saving work, this keeps zero-length axes out of the code below, where positions are
  // divided by axis lengths.
  if (total == 0) return out;

  const char* bases[kMaxInputs];
  Dtype dtypes[kMaxInputs];
  std::int64_t items[kMaxInputs];
  for (int i = 0; i < count; ++i) {
    bases[i] = static_cast<const char*>(inputs[i].array.raw_data());
    dtypes[i] = inputs[i].array.dtype();
    items[i] = std::int64_t(size_of(dtypes[i]));
  }
  char* out_base = static_cast<char*>(out.raw_data());
  const std::int64_t out_item = std::int64_t(size_of(out_dtype));
  // When true, kernels write straight into the output array. Otherwise each block lands in
  // out_scratch and is converted, as for a float16 result computed in f32.
  const bool out_direct = storage_matches(out_dtype, out_compute);
  // Up to 65536 elements the grain equals the whole size, so small arrays are not split. Above
  // that, a grain of 16384 is 16 full blocks.
  const std::int64_t grain = total <= 65536 ? total : 16384;

  // Common case: every operand is packed with the output's shape, or a single
  // value. Walk flat blocks without index bookkeeping.
  bool flat = true;
  std::int64_t flat_strides[kMaxInputs];
  for (int i = 0; i < count; ++i) {
    const Array& a = inputs[i].array;
    const bool whole = a.is_contiguous() && std::int64_t(a.size()) == total;  // then only leading 1s differ
    flat = flat && (whole || a.size() == 1);
    // A size-1 operand gets stride 0 even when the output also has one element, so it is always
    // served from its scratch block. The value 1 means something only if flat stays true.
    flat_strides[i] = a.size() == 1 ? 0 : 1;
  }
  if (flat) {
    // The lambda captures locals by reference, so parallel_for must finish all ranges before it
    // returns.
    parallel_for(total, grain, [&](std::int64_t begin, std::int64_t end) {
      alignas(64) std::uint32_t scratch[kMaxInputs][kBlock];
      alignas(64) std::uint32_t out_scratch[kBlock];
      // A single value is spread over its scratch block once per task, not per block.
      for (int i = 0; i < count; ++i) {
        // Fills as many elements as the longest block in this range will need. Later blocks are
        // the same length or shorter, so they can reuse the contents.
        if (flat_strides[i] == 0)
          load_run(bases[i], dtypes[i], 0, std::min(kBlock, end - begin), inputs[i].compute, scratch[i]);
      }
      for (std::int64_t position = begin; position < end; position += kBlock) {
        const std::int64_t n = std::min(kBlock, end - position);
        const void* pointers[kMaxInputs];
        for (int i = 0; i < count; ++i) {
          const char* p = bases[i] + position * flat_strides[i] * items[i];
          if (flat_strides[i] == 0) {
            // The spread value does not depend on position, so every block points at the start of
            // the same scratch.
            pointers[i] = scratch[i];
          } else if (storage_matches(dtypes[i], inputs[i].compute)) {
            // No copy is needed here: the kernel reads the operand's own memory.
            pointers[i] = p;
          } else {
            load_run(p, dtypes[i], flat_strides[i], n, inputs[i].compute, scratch[i]);
            pointers[i] = scratch[i];
          }
        }
        if (out_direct) {
          kernel(pointers, out_base + position * out_item, n);
        } else {
          kernel(pointers, out_scratch, n);
          convert(out_scratch, storage_of(out_compute), out_base + position * out_item, out_dtype, std::size_t(n));
        }
      }
    });
    return out;
  }

  // Strides of each input in the output's shape (0 along broadcast axes),
  // then adjacent axes merged where every operand steps through them evenly.
  const int ndim = int(shape.size());
  // Starting from zeros does the broadcasting: axes the operand lacks, and those where its length
  // is 1, keep stride 0. An operand of shape (4) in an output of shape (3, 4) gets strides (0, 1).
  std::vector<Strides> strides(static_cast<std::size_t>(count), Strides(static_cast<std::size_t>(ndim), 0));
  for (int i = 0; i < count; ++i) {
    const Array& a = inputs[i].array;
    const int lead = ndim - a.ndim();
    for (int axis = 0; axis < a.ndim(); ++axis) {
      // Shapes align at the last axis, hence the shift by lead. A length-1 axis must not take over
      // its stored stride, since stepping by it would leave the operand's single element.
      if (a.shape()[axis] != 1) strides[i][std::size_t(lead + axis)] = a.strides()[axis];
    }
  }
  Shape merged_shape;
  std::vector<Strides> merged(static_cast<std::size_t>(count));
  for (int axis = 0; axis < ndim; ++axis) {
    const int dim = shape[axis];
    // The index along a length-1 axis is always 0, so the axis adds nothing to an offset and would
    // only get in the way of merging its neighbours.
    if (dim == 1) continue;
    bool can_merge = !merged_shape.empty();
    for (int i = 0; i < count && can_merge; ++i) {
      // The outer axis can absorb this one when one outer step equals a full pass over this axis,
      // for every operand. Take shape (2, 3, 4) with a packed operand of strides (12, 4, 1) and
      // one broadcast from (4) with strides (0, 0, 1). Axis 1 merges, as 12 = 4 * 3 and 0 = 0 * 3.
      // Axis 2 does not, as the second operand has 0 against 1 * 4. The result is shape (6, 4).
      can_merge = merged[i].back() == strides[i][axis] * dim;
    }
    if (can_merge) {
      merged_shape.back() *= dim;
      // The merged axis advances by the inner stride, since the outer steps are now just longer
      // runs of it.
      for (int i = 0; i < count; ++i) merged[i].back() = strides[i][axis];
    } else {
      merged_shape.push_back(dim);
      for (int i = 0; i < count; ++i) merged[i].push_back(strides[i][axis]);
    }
  }
  if (merged_shape.empty()) {
    merged_shape.push_back(1);
    for (int i = 0; i < count; ++i) merged[i].push_back(0);
  }
  const int mdim = int(merged_shape.size());

  // Handles output positions begin to end, which may start and stop in the middle of a row. The
  // output is packed and addressed by position alone; only the inputs need the multi-index.
  auto chunk = [&](std::int64_t begin, std::int64_t end) {
    alignas(64) std::uint32_t scratch[kMaxInputs][kBlock];
    alignas(64) std::uint32_t out_scratch[kBlock];
    // Multi-index of `begin` and each input's element offset there.
    std::vector<std::int64_t> index(static_cast<std::size_t>(mdim));
    std::int64_t offsets[kMaxInputs] = {0, 0, 0};
    std::int64_t rest = begin;
    // Peels off indices from the innermost axis outward. With merged shape (6, 4) and begin = 10:
    // 10 % 4 = 2 and 10 / 4 = 2, then 2 % 6 = 2, giving index (2, 2). An operand with strides (4,
    // 1) starts at offset 10, one with strides (0, 1) at offset 2.
    for (int axis = mdim - 1; axis >= 0; --axis) {
      index[axis] = rest % merged_shape[axis];
      rest /= merged_shape[axis];
      for (int i = 0; i < count; ++i) offsets[i] += index[axis] * merged[i][axis];
    }
    const std::int64_t inner = merged_shape[mdim - 1];
    std::int64_t position = begin;
    while (position < end) {
      // A run stops at the end of the inner axis, the end of this range or the scratch capacity,
      // whichever comes first. Within it each operand moves by one constant stride, which is what
      // load_run needs.
      const std::int64_t n = std::min({inner - index[mdim - 1], end - position, kBlock});
      const void* pointers[kMaxInputs];
      for (int i = 0; i < count; ++i) {
        const std::int64_t stride = merged[i][mdim - 1];
        const char* p = bases[i] + offsets[i] * items[i];
        const Compute compute = inputs[i].compute;
        // Kernels read packed input, so both the stride and the layout must fit. A broadcast,
        // stepped or converted operand is gathered into scratch for each run.
        if (stride == 1 && storage_matches(dtypes[i], compute)) {
          pointers[i] = p;
        } else {
          load_run(p, dtypes[i], stride, n, compute, scratch[i]);
          pointers[i] = scratch[i];
        }
      }
      if (out_direct) {
        kernel(pointers, out_base + position * out_item, n);
      } else {
        kernel(pointers, out_scratch, n);
        convert(out_scratch, storage_of(out_compute), out_base + position * out_item, out_dtype, std::size_t(n));
      }
      position += n;
      // Advance the multi-index by n along the inner axis, carrying outward.
      index[mdim - 1] += n;
      // Offsets move along with the index, which avoids recomputing them from all axes after each
      // run.
      for (int i = 0; i < count; ++i) offsets[i] += n * merged[i][mdim - 1];
      // Undoes the full pass over the finished axis and takes one step on the next outer one.
      // Continuing from index (2, 2) with n = 2, the index becomes (2, 4) and then (3, 0). The
      // offset for strides (4, 1) goes 12 - 4 + 4 = 12, and for (0, 1) it goes 4 - 4 + 0 = 0, back
      // to the start of the repeated row. Axis 0 is never reset, because reaching its length means
      // the output is complete.
      for (int axis = mdim - 1; axis > 0 && index[axis] == merged_shape[axis]; --axis) {
        for (int i = 0; i < count; ++i) offsets[i] -= merged_shape[axis] * merged[i][axis];
        index[axis] = 0;
        ++index[axis - 1];
        for (int i = 0; i < count; ++i) offsets[i] += merged[i][axis - 1];
      }
    }
  };
  parallel_for(total, grain, chunk);
  return out;
}

// ---------------------------------------------------------------------------
// Operation families

namespace {

// Both operands are read in the same compute type, whatever their storage. Mixed dtypes are thus
// converted block by block while loading, not by converting whole arrays beforehand.
Array binary(const Array& a, const Array& b, Compute compute, Dtype out_dtype, Compute out_compute, BlockKernel kernel,
             const char* op) {
  return run_elementwise({{a, compute}, {b, compute}}, out_compute, out_dtype, kernel, op);
}

// Callers run this before they read dtype() or shape(), so an empty operand is reported under the
// name of the public operation.
void check_valid(const Array& a, const char* op) {
  if (!a.valid()) fail(std::string(op) + ": an operand is an empty (default-constructed) array");
}

// Also checks both operands, so families that begin with this call need no separate check_valid. A
// promotion failure is raised again with the operation's name in front.
Dtype promoted(const Array& a, const Array& b, const char* op) {
  check_valid(a, op);
  check_valid(b, op);
  try {
    return promote_types(a.dtype(), b.dtype());
  } catch (const ArrayError& error) {
    fail(std::string(op) + ": " + error.what());
  }
}

// add, subtract, multiply and the integer-capable families: bool operands
// compute as int32 when both are bool.
Array arithmetic(KernelOp kernel_op, const Array& a, const Array& b, const char* op) {
  Dtype dtype = promoted(a, b, op);
  // Gives sums of bools room to count: true + true is computed as 1 + 1 and stored as int32 2.
  if (dtype == Dtype::bool_) dtype = Dtype::int32;
  const Compute compute = compute_of(dtype);
  return binary(a, b, compute, dtype, compute, kernel(kernel_op, compute), op);
}

// Two types are in play: operands are compared in their promoted type, while the kernel writes
// truth values that go directly into a bool array.
Array comparison(KernelOp kernel_op, const Array& a, const Array& b, const char* op) {
  const Dtype dtype = promoted(a, b, op);
  const Compute compute = compute_of(dtype);
  return binary(a, b, compute, Dtype::bool_, Compute::truth, kernel(kernel_op, compute), op);
}

// Bool operands stay bool when allowed, unlike in arithmetic, because compute_of maps them to
// truth. The shifts pass false for allow_bool and so reject two bool operands.
Array bitwise(KernelOp kernel_op, const Array& a, const Array& b, const char* op, bool allow_bool) {
  const Dtype dtype = promoted(a, b, op);
  if (is_floating_point(dtype)) fail(std::string(op) + ": needs integer or bool operands, got " + dtype_name(dtype));
  if (dtype == Dtype::bool_ && !allow_bool) fail(std::string(op) + ": needs integer operands, got bool");
  const Compute compute = compute_of(dtype);
  return binary(a, b, compute, dtype, compute, kernel(kernel_op, compute), op);
}

// Math functions: integers and bool go to float32.
Dtype float_result(const Array& a, const char* op) {
  check_valid(a, op);
  // Half-precision inputs keep their dtype in the result even though the computation runs in f32.
  return is_floating_point(a.dtype()) ? a.dtype() : Dtype::float32;
}

// Adapts a one-input float function to the BlockKernel signature. The function is a template
// argument, so each instance is a plain function that can be passed as a pointer without carrying
// state.
template <void (*Function)(const float*, float*, std::int64_t)>
void math_block(const void* const* inputs, void* out, std::int64_t n) {
  Function(static_cast<const float*>(inputs[0]), static_cast<float*>(out), n);
}

// Takes its function at compile time and so skips the kernel lookup; otherwise it follows the same
// steps as float_unary.
template <void (*Function)(const float*, float*, std::int64_t)>
Array math(const Array& a, const char* op) {
  const Dtype dtype = float_result(a, op);
  return run_elementwise({{a, Compute::f32}}, Compute::f32, dtype, math_block<Function>, op);
}

Array float_unary(KernelOp kernel_op, const Array& a, const char* op) {
  const Dtype dtype = float_result(a, op);
  return run_elementwise({{a, Compute::f32}}, Compute::f32, dtype, kernel(kernel_op, Compute::f32), op);
}

Array integer_keeping_unary(KernelOp kernel_op, const Array& a, const char* op) {
  check_valid(a, op);
  Dtype dtype = a.dtype();
  // The result of a bool input is int32, as in arithmetic. Of the callers, only square lets bool
  // get this far; negative and abs deal with it beforehand.
  if (dtype == Dtype::bool_) dtype = Dtype::int32;
  const Compute compute = compute_of(dtype);
  return run_elementwise({{a, compute}}, compute, dtype, kernel(kernel_op, compute), op);
}

Array rounding(KernelOp kernel_op, const Array& a, const char* op) {
  check_valid(a, op);
  // Integers and bools are already whole numbers, so the values and the dtype stay as they are.
  if (!is_floating_point(a.dtype())) return copy(a);
  return run_elementwise({{a, Compute::f32}}, Compute::f32, a.dtype(), kernel(kernel_op, Compute::f32), op);
}

Array float_predicate(KernelOp kernel_op, const Array& a, const char* op) {
  check_valid(a, op);
  // Integer and bool elements can be neither NaN nor infinite, so the answer is false throughout
  // and no kernel has to run.
  if (!is_floating_point(a.dtype())) return zeros(a.shape(), Dtype::bool_);
  return run_elementwise({{a, Compute::f32}}, Compute::truth, Dtype::bool_, kernel(kernel_op, Compute::f32), op);
}

}  // namespace
}  // namespace detail

using detail::Compute;

// ---------------------------------------------------------------------------
// Public operations

Array astype(const Array& a, Dtype dtype) {
  detail::check_valid(a, "astype");
  // With nothing to convert, a itself is returned, not a newly allocated array as on the path
  // below.
  if (a.dtype() == dtype) return a;
  Array out = Array::empty(a.shape(), dtype);
  detail::pack_into(a, out.raw_data(), dtype);
  return out;
}

Array add(const Array& a, const Array& b) { return detail::arithmetic(detail::KernelOp::add, a, b, "add"); }
Array subtract(const Array& a, const Array& b) {
  return detail::arithmetic(detail::KernelOp::subtract, a, b, "subtract");
}
Array multiply(const Array& a, const Array& b) {
  return detail::arithmetic(detail::KernelOp::multiply, a, b, "multiply");
}

Array divide(const Array& a, const Array& b) {
  Dtype dtype = detail::promoted(a, b, "divide");
  // True division leaves the integers: 7 / 2 gives 3.5 in float32. Integer operands are loaded as
  // f32, so magnitudes above 16777216 may be rounded before the division. Use floor_divide to keep
  // an integer type.
  if (!is_floating_point(dtype)) dtype = Dtype::float32;
  return detail::binary(a, b, Compute::f32, dtype, Compute::f32, detail::kernel(detail::KernelOp::divide, Compute::f32),
                        "divide");
}

Array floor_divide(const Array& a, const Array& b) {
  return detail::arithmetic(detail::KernelOp::floor_divide, a, b, "floor_divide");
}
Array remainder(const Array& a, const Array& b) {
  return detail::arithmetic(detail::KernelOp::remainder, a, b, "remainder");
}
Array power(const Array& a, const Array& b) { return detail::arithmetic(detail::KernelOp::power, a, b, "power"); }

Array maximum(const Array& a, const Array& b) {
  const Dtype dtype = detail::promoted(a, b, "maximum");
  // Two bool operands are handled apart because arithmetic would turn the result into int32; here
  // it stays bool. minimum does the same.
  if (dtype == Dtype::bool_) {
    return detail::binary(a, b, Compute::truth, dtype, Compute::truth,
                          detail::kernel(detail::KernelOp::maximum, Compute::truth), "maximum");
  }
  return detail::arithmetic(detail::KernelOp::maximum, a, b, "maximum");
}

Array minimum(const Array& a, const Array& b) {
  const Dtype dtype = detail::promoted(a, b, "minimum");
  if (dtype == Dtype::bool_) {
    return detail::binary(a, b, Compute::truth, dtype, Compute::truth,
                          detail::kernel(detail::KernelOp::minimum, Compute::truth), "minimum");
  }
  return detail::arithmetic(detail::KernelOp::minimum, a, b, "minimum");
}

// The result is an array with one bool per broadcast element, not a single answer on whether the
// arrays match. The other comparisons work the same way.
Array equal(const Array& a, const Array& b) { return detail::comparison(detail::KernelOp::equal, a, b, "equal"); }
Array not_equal(const Array& a, const Array& b) {
  return detail::comparison(detail::KernelOp::not_equal, a, b, "not_equal");
}
Array less(const Array& a, const Array& b) { return detail::comparison(detail::KernelOp::less, a, b, "less"); }
Array less_equal(const Array& a, const Array& b) {
  return detail::comparison(detail::KernelOp::less_equal, a, b, "less_equal");
}
Array greater(const Array& a, const Array& b) { return detail::comparison(detail::KernelOp::greater, a, b, "greater"); }
Array greater_equal(const Array& a, const Array& b) {
  return detail::comparison(detail::KernelOp::greater_equal, a, b, "greater_equal");
}

// No promotion takes place: each operand is reduced to zero or nonzero on its own, so dtypes can
// be mixed freely. 3 and 0.5 are both true here, whereas bitwise_and rejects a floating-point
// operand.
Array logical_and(const Array& a, const Array& b) {
  detail::check_valid(a, "logical_and");
  detail::check_valid(b, "logical_and");
  return detail::binary(a, b, Compute::truth, Dtype::bool_, Compute::truth,
                        detail::kernel(detail::KernelOp::logical_and, Compute::truth), "logical_and");
}
Array logical_or(const Array& a, const Array& b) {
  detail::check_valid(a, "logical_or");
  detail::check_valid(b, "logical_or");
  return detail::binary(a, b, Compute::truth, Dtype::bool_, Compute::truth,
                        detail::kernel(detail::KernelOp::logical_or, Compute::truth), "logical_or");
}
Array logical_not(const Array& a) {
  detail::check_valid(a, "logical_not");
  return detail::run_elementwise({{a, Compute::truth}}, Compute::truth, Dtype::bool_,
                                 detail::kernel(detail::KernelOp::logical_not, Compute::truth), "logical_not");
}

Array bitwise_and(const Array& a, const Array& b) {
  return detail::bitwise(detail::KernelOp::bitwise_and, a, b, "bitwise_and", true);
}
Array bitwise_or(const Array& a, const Array& b) {
  return detail::bitwise(detail::KernelOp::bitwise_or, a, b, "bitwise_or", true);
}
Array bitwise_xor(const Array& a, const Array& b) {
  return detail::bitwise(detail::KernelOp::bitwise_xor, a, b, "bitwise_xor", true);
}
Array left_shift(const Array& a, const Array& b) {
  return detail::bitwise(detail::KernelOp::left_shift, a, b, "left_shift", false);
}
Array right_shift(const Array& a, const Array& b) {
  return detail::bitwise(detail::KernelOp::right_shift, a, b, "right_shift", false);
}

// The result type comes from x and y alone; the condition may have any dtype and is read as truth.
// All three shapes broadcast together. The input order of condition, x, y is the order in which
// the select kernel receives its pointers.
Array where(const Array& condition, const Array& x, const Array& y) {
  detail::check_valid(condition, "where");
  const Dtype dtype = detail::promoted(x, y, "where");
  const Compute compute = detail::compute_of(dtype);
  detail::BlockKernel kernel = detail::kernel(detail::KernelOp::select, compute);
  return detail::run_elementwise({{condition, Compute::truth}, {x, compute}, {y, compute}}, compute, dtype, kernel,
                                 "where");
}

// An empty array as a bound means no limit on that side. The lower bound is applied first, so high
// wins if the bounds cross: 5 with low 8 and high 3 becomes 8, then 3. Each bound also takes part
// in type promotion, so the result dtype can differ from that of a.
Array clip(const Array& a, const Array& low, const Array& high) {
  detail::check_valid(a, "clip");
  Array out = a;
  if (low.valid()) out = maximum(out, low);
  if (high.valid()) out = minimum(out, high);
  if (!low.valid() && !high.valid()) out = copy(a);
  return out;
}

Array negative(const Array& a) {
  detail::check_valid(a, "negative");
  if (a.dtype() == Dtype::bool_) detail::fail("negative: not defined for bool arrays; use logical_not");
  return detail::integer_keeping_unary(detail::KernelOp::negative, a, "negative");
}
Array abs(const Array& a) {
  detail::check_valid(a, "abs");
  // Bool values have no sign, and returning here keeps the dtype bool instead of the int32 that
  // integer_keeping_unary would give.
  if (a.dtype() == Dtype::bool_) return copy(a);
  return detail::integer_keeping_unary(detail::KernelOp::absolute, a, "abs");
}
Array square(const Array& a) { return detail::integer_keeping_unary(detail::KernelOp::square, a, "square"); }
Array sqrt(const Array& a) { return detail::float_unary(detail::KernelOp::sqrt, a, "sqrt"); }
Array rsqrt(const Array& a) { return detail::float_unary(detail::KernelOp::rsqrt, a, "rsqrt"); }
Array reciprocal(const Array& a) { return detail::float_unary(detail::KernelOp::reciprocal, a, "reciprocal"); }
Array exp(const Array& a) { return detail::math<kernels::exp_f32>(a, "exp"); }
Array log(const Array& a) { return detail::math<kernels::log_f32>(a, "log"); }
// Runs the same kernel as log on plain float buffers, with no array, scratch or parallel split. A
// count of zero or less leaves both pointers untouched.
void log_values(const float* in, float* out, std::int64_t n) {
  if (n > 0) kernels::log_f32(in, out, n);
}
Array sin(const Array& a) { return detail::math<kernels::sin_f32>(a, "sin"); }
Array cos(const Array& a) { return detail::math<kernels::cos_f32>(a, "cos"); }
Array tanh(const Array& a) { return detail::math<kernels::tanh_f32>(a, "tanh"); }
Array erf(const Array& a) { return detail::math<kernels::erf_f32>(a, "erf"); }
Array sigmoid(const Array& a) { return detail::math<kernels::sigmoid_f32>(a, "sigmoid"); }
Array floor(const Array& a) { return detail::rounding(detail::KernelOp::floor, a, "floor"); }
Array ceil(const Array& a) { return detail::rounding(detail::KernelOp::ceil, a, "ceil"); }
Array round(const Array& a) { return detail::rounding(detail::KernelOp::round, a, "round"); }
Array isnan(const Array& a) { return detail::float_predicate(detail::KernelOp::isnan, a, "isnan"); }
Array isinf(const Array& a) { return detail::float_predicate(detail::KernelOp::isinf, a, "isinf"); }

// ---------------------------------------------------------------------------
// Operators

Array operator-(const Array& a) { return negative(a); }
Array operator!(const Array& a) { return logical_not(a); }
Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator%(const Array& a, const Array& b) { return remainder(a, b); }
// Yields an array, so it cannot serve as a plain yes-or-no test in an if statement.
Array operator==(const Array& a, const Array& b) { return equal(a, b); }
Array operator!=(const Array& a, const Array& b) { return not_equal(a, b); }
Array operator<(const Array& a, const Array& b) { return less(a, b); }
Array operator<=(const Array& a, const Array& b) { return less_equal(a, b); }
Array operator>(const Array& a, const Array& b) { return greater(a, b); }
Array operator>=(const Array& a, const Array& b) { return greater_equal(a, b); }
// As overloaded operators, && and || evaluate both operands; there is no short-circuiting.
Array operator&&(const Array& a, const Array& b) { return logical_and(a, b); }
Array operator||(const Array& a, const Array& b) { return logical_or(a, b); }
// C++ ranks &, ^ and | below the comparisons, so a & b == c means a & (b == c). Add parentheses
// when masking first.
Array operator&(const Array& a, const Array& b) { return bitwise_and(a, b); }
Array operator|(const Array& a, const Array& b) { return bitwise_or(a, b); }
Array operator^(const Array& a, const Array& b) { return bitwise_xor(a, b); }
Array operator<<(const Array& a, const Array& b) { return left_shift(a, b); }
Array operator>>(const Array& a, const Array& b) { return right_shift(a, b); }

namespace detail {

// Builds the array for a plain number used next to an array, letting the array's dtype decide
// where it can. is_floating tells whether the number was given as floating point, which value,
// being a double, no longer shows.
Array weak_scalar(double value, bool is_floating, const Array& like) {
  check_valid(like, "scalar operand");
  const Dtype dtype = like.dtype();
  if (is_floating_point(dtype)) return Array(value, dtype);
  // A floating-point number beside an integer or bool array becomes float32 rather than losing its
  // fraction.
  if (is_floating) return Array(value, Dtype::float32);
  // Integer scalar with an integer or bool array: wrap into the array's type.
  const std::int64_t whole = std::int64_t(value);
  // Going through unsigned 64-bit keeps the low 32 bits: -1 becomes 4294967295.
  if (dtype == Dtype::uint32) return Array(std::uint32_t(std::uint64_t(whole)));
  // Serves int32 and bool arrays alike, wrapping in the same way: 4294967301 becomes 5 and
  // 3000000000 becomes -1294967296.
  return Array(int(std::int32_t(std::uint32_t(std::uint64_t(whole)))));
}

}  // namespace detail
}  // namespace quillen::array
