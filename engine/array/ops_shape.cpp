// Shape changes, views, slicing, joining, gathering and slice updates.
#include <algorithm>
#include <numeric>

#include "engine/array/internal/detail.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"

namespace quillen::array {

using detail::copy_strided;
using detail::fail;
using detail::normalize_axis;

namespace {

void check_valid(const Array& a, const char* op) {
  if (!a.valid()) fail(std::string(op) + ": an operand is an empty (default-constructed) array");
}

// Shares a's buffer instead of copying elements. offset counts elements from the start of the
// buffer, not from a's first element, so callers add a.offset() themselves. Nothing is checked
// here: the caller must pass a shape and strides that stay inside the buffer.
Array view(const Array& a, Shape shape, Strides strides, std::int64_t offset) {
  return Array(a.buffer(), std::move(shape), std::move(strides), offset, a.dtype());
}

// The part of an array that a slice selects, described without touching data. The strides count
// elements in the sliced array's own layout, so the same result can back a read-only view in slice
// or a write in write_region.
struct Region {
  Shape shape;
  Strides strides;
  std::int64_t offset = 0;  // relative to the array's first element
};

// NumPy's slice normalisation with positive steps.
Region slice_region(const Array& a, const Shape& start, const Shape& stop, Shape steps, const char* op) {
  const int ndim = a.ndim();
  // Empty steps mean a step of 1 on every axis, which is how split calls slice without strides.
  if (steps.empty()) steps.assign(static_cast<std::size_t>(ndim), 1);
  if (int(start.size()) != ndim || int(stop.size()) != ndim || int(steps.size()) != ndim) {
    fail(std::string(op) + ": start, stop and strides need one entry per axis of the array of shape " +
         shape_string(a.shape()));
  }
  Region region;
  region.shape.reserve(static_cast<std::size_t>(ndim));
  region.strides.reserve(static_cast<std::size_t>(ndim));
  for (int axis = 0; axis < ndim; ++axis) {
    // The bounds are held in 64 bits so that adding dim, or rounding up by step - 1 below, cannot
    // overflow an int.
    const std::int64_t dim = a.shape()[axis];
    const std::int64_t step = steps[axis];
    if (step <= 0) fail(std::string(op) + ": slice strides must be positive, got " + std::to_string(step));
    std::int64_t begin = start[axis], end = stop[axis];
    // A negative bound counts from the end. What is still out of range is clamped rather than
    // rejected: on an axis of size 10, start -3 and stop 20 become 7 and 10.
    if (begin < 0) begin += dim;
    if (end < 0) end += dim;
    begin = std::clamp<std::int64_t>(begin, 0, dim);
    end = std::clamp<std::int64_t>(end, 0, dim);
    // Rounds up so that a last partial step still yields its element: 7 to 10 with step 2 gives (3
    // + 1) / 2 = 2 elements, at 7 and 9. A stop at or before the start gives an empty axis, not an
    // error.
    const std::int64_t length = end > begin ? (end - begin + step - 1) / step : 0;
    region.shape.push_back(int(length));
    region.strides.push_back(a.strides()[axis] * step);
    // An empty axis adds nothing, because its begin may equal dim and would move the offset past
    // the last element.
    if (length > 0) region.offset += begin * a.strides()[axis];
  }
  return region;
}

// Writes update into the selected part of target's own buffer, so every array sharing that buffer
// sees the change. Callers that must leave other holders untouched have to copy first, as
// slice_update does.
void write_region(Array& target, const Array& update_in, const Shape& start, const Shape& stop, const Shape& steps,
                  const char* op) {
  check_valid(target, op);
  check_valid(update_in, op);
  Region region = slice_region(target, start, stop, steps, op);
  Array update = update_in;
  // Comparing buffers is deliberately coarse: two views that share a buffer without overlapping
  // are copied too, which costs time but cannot give a wrong result.
  if (update.buffer() == target.buffer()) update = copy(update);  // the write must not read what it overwrites
  Array source;
  // The broadcast error is caught and raised again so that the message names the calling operation
  // and both shapes, not broadcast_to.
  try {
    source = broadcast_to(update, region.shape);
  } catch (const ArrayError&) {
    fail(std::string(op) + ": update of shape " + shape_string(update.shape()) + " does not fit the region of shape " +
         shape_string(region.shape));
  }
  // region.offset counts elements from target's first element, so it is scaled to bytes before
  // being added to the raw pointer.
  char* base = static_cast<char*>(target.raw_data()) + region.offset * std::int64_t(target.itemsize());
  copy_strided(source, base, target.dtype(), region.strides);
}

// Index values of an int32/uint32 array, checked against an axis of size dim.
std::vector<std::int64_t> checked_indices(const Array& indices, std::int64_t dim, const char* op) {
  check_valid(indices, op);
  if (indices.dtype() != Dtype::int32 && indices.dtype() != Dtype::uint32) {
    fail(std::string(op) + ": indices must be int32 or uint32, not " + dtype_name(indices.dtype()));
  }
  // Packing puts the values in row-major order, so values[i] belongs to the i-th element of
  // indices whatever its strides were. take and along_axis depend on that order.
  Array packed = contiguous(indices);
  std::vector<std::int64_t> values(packed.size());
  if (packed.dtype() == Dtype::int32) {
    const std::int32_t* p = packed.data<std::int32_t>();
    // Negative indices wrap once: with dim 5, -1 becomes 4, while -6 becomes -1 and is rejected
    // below. Unsigned indices have nothing to wrap.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = p[i] < 0 ? std::int64_t(p[i]) + dim : p[i];
  } else {
    const std::uint32_t* p = packed.data<std::uint32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = p[i];
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] >= dim) {
      // The message reports the index as the user gave it, before wrapping, so it is read again
      // from the packed array.
      const std::int64_t given = packed.dtype() == Dtype::int32 ? std::int64_t(packed.data<std::int32_t>()[i])
                                                                : std::int64_t(packed.data<std::uint32_t>()[i]);
      fail(std::string(op) + ": index " + std::to_string(given) + " is out of range for an axis of size " +
           std::to_string(dim));
    }
  }
  return values;
}

}  // namespace

// ---------------------------------------------------------------------------
// Broadcasting

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  // Shapes are aligned at their last axes and the shorter one is padded in front with 1s: (3, 1)
  // with (4) is treated as (3, 1) with (1, 4) and gives (3, 4).
  const std::size_t ndim = std::max(a.size(), b.size());
  Shape out(ndim, 1);
  for (std::size_t i = 0; i < ndim; ++i) {
    const int da = i < ndim - a.size() ? 1 : a[i - (ndim - a.size())];
    const int db = i < ndim - b.size() ? 1 : b[i - (ndim - b.size())];
    if (da != db && da != 1 && db != 1) {
      fail("broadcast: shapes " + shape_string(a) + " and " + shape_string(b) + " do not broadcast");
    }
    // Taking the other side when one is 1 also covers size 0: 1 against 0 gives 0, so the result
    // is empty rather than an error.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Expands without copying. A repeated axis gets stride 0, so all its positions read the same
// element. The result therefore shares a's buffer and must not be used as a write target; callers
// that need separate elements copy it, as tile and repeat do.
Array broadcast_to(const Array& a, const Shape& shape) {
  check_valid(a, "broadcast_to");
  if (a.shape() == shape) return a;
  if (std::size_t(a.ndim()) > shape.size()) {
    fail("broadcast_to: shape " + shape_string(a.shape()) + " does not broadcast to " + shape_string(shape));
  }
  shape_size(shape);
  const std::size_t lead = shape.size() - std::size_t(a.ndim());
  // Starting from 0 already gives the new leading axes, and the size-1 axes that get stretched,
  // their repeating stride.
  Strides strides(shape.size(), 0);
  for (std::size_t axis = 0; axis < std::size_t(a.ndim()); ++axis) {
    const int dim = a.shape()[axis];
    if (dim == shape[lead + axis])
      strides[lead + axis] = dim == 1 ? 0 : a.strides()[axis];
    else if (dim != 1)
      fail("broadcast_to: shape " + shape_string(a.shape()) + " does not broadcast to " + shape_string(shape));
  }
  return view(a, shape, strides, a.offset());
}

std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays) {
  // The empty shape is neutral for broadcast_shapes, so the first array simply sets the shape. A
  // second pass is needed because the common shape is known only after every array has been seen.
  Shape shape;
  for (const Array& a : arrays) {
    check_valid(a, "broadcast_arrays");
    shape = broadcast_shapes(shape, a.shape());
  }
  std::vector<Array> out;
  for (const Array& a : arrays) out.push_back(broadcast_to(a, shape));
  return out;
}

// ---------------------------------------------------------------------------
// Reshaping

Array reshape(const Array& a, Shape shape) {
  check_valid(a, "reshape");
  int inferred = -1;
  // The product of the sizes given explicitly, leaving out the -1 axis. For 12 elements into {3,
  // -1} it is 3, and the open axis becomes 12 / 3 = 4.
  std::size_t known = 1;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] == -1) {
      if (inferred >= 0) fail("reshape: more than one dimension is -1 in " + shape_string(shape));
      inferred = int(axis);
    } else if (shape[axis] < 0) {
      fail("reshape: negative dimension in " + shape_string(shape));
    } else {
      known *= std::size_t(shape[axis]);
    }
  }
  if (inferred >= 0) {
    // A known product of 0 must be caught before the modulo, which would divide by zero. No single
    // size could be inferred in that case either.
    if (known == 0 || a.size() % known != 0) {
      fail("reshape: cannot reshape an array of shape " + shape_string(a.shape()) + " into " + shape_string(shape));
    }
    shape[std::size_t(inferred)] = int(a.size() / known);
  }
  if (shape_size(shape) != a.size()) {
    fail("reshape: cannot reshape an array of shape " + shape_string(a.shape()) + " (" + std::to_string(a.size()) +
         " elements) into " + shape_string(shape));
  }
  // Fresh row-major strides describe the right elements only if the data is packed in that order,
  // so a strided input goes through contiguous first. The offset is then taken from packed, not
  // from a, because the two may live in different buffers.
  Array packed = contiguous(a);
  Strides strides = row_major_strides(shape);
  return view(packed, std::move(shape), std::move(strides), packed.offset());
}

Array flatten(const Array& a, int start_axis, int end_axis) {
  check_valid(a, "flatten");
  // A 0-d array has no axis to normalise, so it is handled first and becomes one axis of size 1.
  if (a.ndim() == 0) return reshape(a, {1});
  const int start = normalize_axis(start_axis, a.ndim(), "flatten");
  const int end = normalize_axis(end_axis, a.ndim(), "flatten");
  if (start > end) fail("flatten: start axis after end axis");
  Shape shape(a.shape().begin(), a.shape().begin() + start);
  // Both end axes are included: flattening axes 1 to 2 of (2, 3, 4) gives (2, 12).
  int merged = 1;
  for (int axis = start; axis <= end; ++axis) merged *= a.shape()[axis];
  shape.push_back(merged);
  shape.insert(shape.end(), a.shape().begin() + end + 1, a.shape().end());
  return reshape(a, shape);
}

// Axis i of the result is axis axes[i] of a. The reordered view is only a temporary: the result is
// a copy, so writing to it in place does not reach a. The same holds for swapaxes and moveaxis,
// which end here.
Array transpose(const Array& a, const std::vector<int>& axes) {
  check_valid(a, "transpose");
  const int ndim = a.ndim();
  if (int(axes.size()) != ndim) {
    fail("transpose: " + std::to_string(axes.size()) + " axes given for an array of " + std::to_string(ndim) +
         " dimensions");
  }
  std::vector<bool> seen(static_cast<std::size_t>(ndim), false);
  Shape shape;
  Strides strides;
  for (int axis : axes) {
    const int normalized = normalize_axis(axis, ndim, "transpose");
    // The check uses the normalised axis, so {1, -1} on a 2-d array is caught as a repeat. With
    // the length check above, this proves that axes is a full permutation.
    if (seen[normalized]) fail("transpose: axis " + std::to_string(axis) + " appears twice");
    seen[normalized] = true;
    shape.push_back(a.shape()[normalized]);
    strides.push_back(a.strides()[normalized]);
  }
  return copy(view(a, shape, strides, a.offset()));
}

Array transpose(const Array& a) {
  check_valid(a, "transpose");
  std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
  // Filling from the back reverses the axes: three dimensions give {2, 1, 0}.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

Array swapaxes(const Array& a, int axis1, int axis2) {
  check_valid(a, "swapaxes");
  std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
  std::iota(axes.begin(), axes.end(), 0);
  // Starts from the identity order, so naming the same axis twice changes nothing.
  std::swap(axes[normalize_axis(axis1, a.ndim(), "swapaxes")], axes[normalize_axis(axis2, a.ndim(), "swapaxes")]);
  return transpose(a, axes);
}

Array moveaxis(const Array& a, int source, int destination) {
  check_valid(a, "moveaxis");
  const int from = normalize_axis(source, a.ndim(), "moveaxis");
  const int to = normalize_axis(destination, a.ndim(), "moveaxis");
  std::vector<int> axes;
  for (int axis = 0; axis < a.ndim(); ++axis)
    if (axis != from) axes.push_back(axis);
  // The axis is inserted after it has been left out of the list, so it lands exactly at position
  // to. Moving axis 0 to 2 in four dimensions turns {1, 2, 3} into {1, 2, 0, 3}.
  axes.insert(axes.begin() + to, from);
  return transpose(a, axes);
}

// Returns a view. An axis of size 1 only has coordinate 0, so dropping its stride moves no
// element. Naming an axis twice is harmless here, as it only sets the same flag again.
Array squeeze(const Array& a, const std::vector<int>& axes) {
  check_valid(a, "squeeze");
  std::vector<bool> drop(static_cast<std::size_t>(a.ndim()), false);
  for (int axis : axes) {
    const int normalized = normalize_axis(axis, a.ndim(), "squeeze");
    if (a.shape()[normalized] != 1) {
      fail("squeeze: axis " + std::to_string(axis) + " of shape " + shape_string(a.shape()) + " is not of size 1");
    }
    drop[normalized] = true;
  }
  Shape shape;
  Strides strides;
  for (int axis = 0; axis < a.ndim(); ++axis) {
    if (drop[axis]) continue;
    shape.push_back(a.shape()[axis]);
    strides.push_back(a.strides()[axis]);
  }
  return view(a, shape, strides, a.offset());
}

Array squeeze(const Array& a, int axis) { return squeeze(a, std::vector<int>{axis}); }

Array squeeze(const Array& a) {
  check_valid(a, "squeeze");
  std::vector<int> axes;
  for (int axis = 0; axis < a.ndim(); ++axis)
    if (a.shape()[axis] == 1) axes.push_back(axis);
  return squeeze(a, axes);
}

Array expand_dims(const Array& a, const std::vector<int>& axes) {
  check_valid(a, "expand_dims");
  // Axes refer to positions in the result, not in a, so they are normalised against the larger
  // dimension count. For shape (3, 4), axes {0, -1} give (1, 3, 4, 1).
  const int out_ndim = a.ndim() + int(axes.size());
  std::vector<bool> inserted(static_cast<std::size_t>(out_ndim), false);
  for (int axis : axes) {
    const int normalized = normalize_axis(axis, out_ndim, "expand_dims");
    // A repeat must be refused: it would leave fewer inserted axes than out_ndim allows for, and
    // source would run past a's last axis in the loop below.
    if (inserted[normalized]) fail("expand_dims: axis " + std::to_string(axis) + " appears twice");
    inserted[normalized] = true;
  }
  Shape shape;
  Strides strides;
  int source = 0;
  for (int axis = 0; axis < out_ndim; ++axis) {
    if (inserted[axis]) {
      shape.push_back(1);
      // The stride of a size-1 axis is never multiplied by anything but 0, so its value does not
      // matter for reading.
      strides.push_back(0);
    } else {
      shape.push_back(a.shape()[source]);
      strides.push_back(a.strides()[source]);
      ++source;
    }
  }
  return view(a, shape, strides, a.offset());
}

Array expand_dims(const Array& a, int axis) { return expand_dims(a, std::vector<int>{axis}); }

// ---------------------------------------------------------------------------
// Slicing

Array slice(const Array& a, Shape start, Shape stop, Shape strides) {
  check_valid(a, "slice");
  Region region = slice_region(a, start, stop, std::move(strides), "slice");
  return view(a, std::move(region.shape), std::move(region.strides), a.offset() + region.offset);
}

Array slice_update(Array src, const Array& update, Shape start, Shape stop, Shape strides) {
  check_valid(src, "slice_update");
  // Sole owner of the buffer: nobody else can see the write, so skip the copy.
  if (src.buffer().use_count() != 1) src = copy(src);
  write_region(src, update, start, stop, strides, "slice_update");
  return src;
}

// Unlike slice_update, this never copies target first, so other arrays on the same buffer change
// with it.
void slice_update_in_place(Array& target, const Array& update, Shape start, Shape stop, Shape strides) {
  write_region(target, update, start, stop, strides, "slice_update_in_place");
}

// ---------------------------------------------------------------------------
// Joining and splitting

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("concatenate: no arrays given");
  for (const Array& a : arrays) check_valid(a, "concatenate");
  const int ndim = arrays[0].ndim();
  if (ndim == 0) fail("concatenate: cannot join 0-d arrays");
  const int join = normalize_axis(axis, ndim, "concatenate");
  Dtype dtype = arrays[0].dtype();
  Shape shape = arrays[0].shape();
  // The joined axis starts at 0 and grows by each array's size. The first array is counted in the
  // loop like the others.
  shape[join] = 0;
  for (const Array& a : arrays) {
    bool fits = a.ndim() == ndim;
    // A different number of dimensions stops the loop before it starts, so a.shape()[d] is never
    // read out of range.
    for (int d = 0; d < ndim && fits; ++d) fits = d == join || a.shape()[d] == arrays[0].shape()[d];
    if (!fits) {
      fail("concatenate: shapes " + shape_string(arrays[0].shape()) + " and " + shape_string(a.shape()) +
           " differ outside axis " + std::to_string(axis));
    }
    shape[join] += a.shape()[join];
    try {
      // The output dtype is settled over all inputs before anything is allocated, since every
      // input is written in that one dtype.
      dtype = promote_types(dtype, a.dtype());
    } catch (const ArrayError& error) {
      fail(std::string("concatenate: ") + error.what());
    }
  }
  Array out = Array::empty(shape, dtype);
  const Strides& strides = out.strides();
  char* base = static_cast<char*>(out.raw_data());
  std::int64_t position = 0;
  for (const Array& a : arrays) {
    // Each input is written through the output's strides, starting where the previous one ended on
    // the joined axis. Joining (2, 3) and (2, 5) on axis 1 gives (2, 8), and the second input
    // starts 3 elements into the first row.
    copy_strided(a, base + position * strides[join] * std::int64_t(out.itemsize()), dtype, strides);
    position += a.shape()[join];
  }
  return out;
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("stack: no arrays given");
  for (const Array& a : arrays) {
    check_valid(a, "stack");
    if (a.shape() != arrays[0].shape()) {
      fail("stack: shapes " + shape_string(arrays[0].shape()) + " and " + shape_string(a.shape()) + " differ");
    }
  }
  // The new axis is a position in the result, which has one more dimension, so -1 puts it last.
  // Two arrays of shape (3) stacked on axis 1 become (3, 1) each and join to (3, 2).
  const int normalized = normalize_axis(axis, arrays[0].ndim() + 1, "stack");
  std::vector<Array> expanded;
  for (const Array& a : arrays) expanded.push_back(expand_dims(a, normalized));
  return concatenate(expanded, normalized);
}

// Cuts at the given positions and returns one more part than there are indices. The parts are
// views of a.
std::vector<Array> split(const Array& a, const Shape& indices, int axis) {
  check_valid(a, "split");
  const int along = normalize_axis(axis, a.ndim(), "split");
  std::vector<Array> parts;
  Shape start(static_cast<std::size_t>(a.ndim()), 0);
  Shape stop = a.shape();
  int previous = 0;
  for (std::size_t i = 0; i <= indices.size(); ++i) {
    // Clamping to the previous cut keeps the parts in order and free of overlap. For size 10 and
    // cuts {3, 12, 5} the parts have lengths 3, 7, 0 and 0. A negative cut does not count from the
    // end; it is raised to the previous cut.
    const int next = i < indices.size() ? std::clamp(indices[i], previous, a.shape()[along]) : a.shape()[along];
    start[along] = previous;
    stop[along] = next;
    parts.push_back(slice(a, start, stop));
    previous = next;
  }
  return parts;
}

std::vector<Array> split(const Array& a, int parts, int axis) {
  check_valid(a, "split");
  const int along = normalize_axis(axis, a.ndim(), "split");
  if (parts <= 0 || a.shape()[along] % parts != 0) {
    fail("split: an axis of size " + std::to_string(a.shape()[along]) + " cannot be split into " +
         std::to_string(parts) + " equal parts");
  }
  Shape indices;
  const int step = a.shape()[along] / parts;
  // Only the inner cuts are listed, as the other overload adds the last part itself: size 12 in 3
  // parts gives {4, 8}.
  for (int i = 1; i < parts; ++i) indices.push_back(i * step);
  return split(a, indices, along);
}

Array tile(const Array& a, const Shape& repeats) {
  check_valid(a, "tile");
  // The shorter of shape and repeats is padded in front with 1s, so extra repeats add leading axes
  // and missing ones leave those axes unrepeated.
  const std::size_t ndim = std::max(repeats.size(), std::size_t(a.ndim()));
  Shape source(ndim - std::size_t(a.ndim()), 1);
  source.insert(source.end(), a.shape().begin(), a.shape().end());
  Shape reps(ndim - repeats.size(), 1);
  reps.insert(reps.end(), repeats.begin(), repeats.end());
  Shape interleaved, stretched, result;
  for (std::size_t axis = 0; axis < ndim; ++axis) {
    if (reps[axis] < 0) fail("tile: negative repeat count");
    // A size-1 axis goes before each source axis and is stretched to the repeat count, so whole
    // blocks repeat once the pairs are merged. Shape (3) with repeats {2, 2} goes through (1, 1,
    // 1, 3) and (2, 1, 2, 3) to (2, 6).
    interleaved.push_back(1);
    interleaved.push_back(source[axis]);
    stretched.push_back(reps[axis]);
    stretched.push_back(source[axis]);
    result.push_back(reps[axis] * source[axis]);
  }
  return reshape(copy(broadcast_to(reshape(a, interleaved), stretched)), result);
}

Array repeat(const Array& a, int repeats, int axis) {
  check_valid(a, "repeat");
  if (repeats < 0) fail("repeat: negative repeat count");
  const int along = normalize_axis(axis, a.ndim(), "repeat");
  // Here the new axis comes after the repeated one, the reverse of tile, so each entry is repeated
  // next to itself: 1, 2 with 3 repeats gives 1, 1, 1, 2, 2, 2.
  Array expanded = expand_dims(a, along + 1);
  Shape stretched = expanded.shape();
  stretched[along + 1] = repeats;
  Shape result = a.shape();
  result[along] *= repeats;
  return reshape(copy(broadcast_to(expanded, stretched)), result);
}

// ---------------------------------------------------------------------------
// Gather and scatter

Array take(const Array& a, const Array& indices, int axis) {
  check_valid(a, "take");
  if (a.ndim() == 0) fail("take: cannot index a 0-d array");
  const int along = normalize_axis(axis, a.ndim(), "take");
  const std::int64_t dim = a.shape()[along];
  // Indices are checked before the early return for empty output, so a bad index is reported even
  // when there would be nothing to copy.
  const std::vector<std::int64_t> index = checked_indices(indices, dim, "take");
  // The indexed axis is replaced by the whole shape of indices: (4, 5, 6) with indices (2, 3) on
  // axis 1 gives (4, 2, 3, 6).
  Shape shape(a.shape().begin(), a.shape().begin() + along);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), a.shape().begin() + along + 1, a.shape().end());
  Array out = Array::empty(shape, a.dtype());
  // Past this point outer, inner and count are all at least 1, so the division by count below is
  // valid.
  if (out.size() == 0) return out;
  // The array is treated as outer blocks of dim rows, each row holding inner elements. For (4, 5,
  // 6) on axis 1 that is 4 blocks of 5 rows of 6.
  std::int64_t outer = 1, inner = 1;
  for (int d = 0; d < along; ++d) outer *= a.shape()[d];
  for (int d = along + 1; d < a.ndim(); ++d) inner *= a.shape()[d];
  const std::int64_t item = std::int64_t(a.itemsize());
  const std::int64_t count = std::int64_t(index.size());
  char* destination = static_cast<char*>(out.raw_data());
  if (a.is_contiguous()) {
    const char* source = static_cast<const char*>(a.raw_data());
    // Each task copies whole rows; large tables spread over the pool.
    parallel_for(outer * count, grain_for(inner * item, 1 << 16), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t task = begin; task < end; ++task) {
        // A task number encodes block and index position: with count 6, task 8 is block 1, index
        // 2. Each task writes its own stretch of the output, so the threads need no locking.
        const std::int64_t o = task / count, j = task % count;
        std::memcpy(destination + task * inner * item, source + (o * dim + index[std::size_t(j)]) * inner * item,
                    std::size_t(inner * item));
      }
    });
    return out;
  }
  // Strided source: copy each picked sub-array through its view.
  Shape sub_shape(a.shape().begin() + along + 1, a.shape().end());
  // When the last axis is indexed, these are empty and each picked sub-array is a 0-d view of one
  // element.
  Strides sub_strides(a.strides().begin() + along + 1, a.strides().end());
  Strides packed = row_major_strides(sub_shape);
  for (std::int64_t o = 0; o < outer; ++o) {
    // Splits o into coordinates of the leading axes, last one fastest, and sums their strides.
    // This follows the row-major order in which the output blocks are laid out.
    std::int64_t outer_offset = 0, rest = o;
    for (int d = along - 1; d >= 0; --d) {
      outer_offset += (rest % a.shape()[d]) * a.strides()[d];
      rest /= a.shape()[d];
    }
    for (std::int64_t j = 0; j < count; ++j) {
      Array sub =
          view(a, sub_shape, sub_strides, a.offset() + outer_offset + index[std::size_t(j)] * a.strides()[along]);
      copy_strided(sub, destination + (o * count + j) * inner * item, a.dtype(), packed);
    }
  }
  return out;
}

// Without an axis, the indices count through a in row-major order and the result has the shape of
// indices.
Array take(const Array& a, const Array& indices) { return take(reshape(a, {-1}), indices, 0); }

namespace {

// Shared by take_along_axis and put_along_axis: the output shape and, per
// output element, the element offset into a (with the index applied).
struct AlongAxis {
  Shape shape;
  // Offsets count elements from a's first element and are listed in the output's row-major order,
  // so they are added to raw_data(), not to the start of the buffer.
  std::vector<std::int64_t> source_offsets;
};

AlongAxis along_axis(const Array& a, const Array& indices, int along, const char* op) {
  if (indices.ndim() != a.ndim()) {
    fail(std::string(op) + ": indices of shape " + shape_string(indices.shape()) +
         " need as many axes as the array of shape " + shape_string(a.shape()));
  }
  Shape a_rest = a.shape(), i_rest = indices.shape();
  // The indexed axis is set to 1 on both sides so that its length does not take part in the
  // broadcast; the result takes that length from indices alone.
  a_rest[along] = 1;
  i_rest[along] = 1;
  Shape shape = broadcast_shapes(a_rest, i_rest);
  shape[along] = indices.shape()[along];
  const std::vector<std::int64_t> index = checked_indices(broadcast_to(indices, shape), a.shape()[along], op);
  AlongAxis result;
  result.source_offsets.resize(index.size());
  const int ndim = a.ndim();
  for (std::size_t flat = 0; flat < index.size(); ++flat) {
    std::size_t rest = flat;
    std::int64_t offset = 0;
    for (int d = ndim - 1; d >= 0; --d) {
      // Unravels the flat output position from the last axis back. With a of shape (2, 3), strides
      // {3, 1}, and indices {{2}, {0}} on axis 1, the offsets are 2 and 3. No size can be 0 here,
      // as the loop would then have no elements to visit.
      const std::int64_t position = std::int64_t(rest % std::size_t(shape[d]));
      rest /= std::size_t(shape[d]);
      // Where a has size 1 on another axis and is broadcast against indices, every position reads
      // its only entry.
      const std::int64_t coordinate = d == along ? index[flat] : (a.shape()[d] == 1 ? 0 : position);
      offset += coordinate * a.strides()[d];
    }
    result.source_offsets[flat] = offset;
  }
  result.shape = shape;
  return result;
}

}  // namespace

Array take_along_axis(const Array& a, const Array& indices, int axis) {
  check_valid(a, "take_along_axis");
  check_valid(indices, "take_along_axis");
  const int along = normalize_axis(axis, a.ndim(), "take_along_axis");
  AlongAxis plan = along_axis(a, indices, along, "take_along_axis");
  Array out = Array::empty(plan.shape, a.dtype());
  const std::size_t item = a.itemsize();
  const char* source = static_cast<const char*>(a.raw_data());
  char* destination = static_cast<char*>(out.raw_data());
  for (std::size_t i = 0; i < plan.source_offsets.size(); ++i) {
    std::memcpy(destination + i * item, source + plan.source_offsets[i] * std::int64_t(item), item);
  }
  return out;
}

Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis) {
  check_valid(a, "put_along_axis");
  check_valid(indices, "put_along_axis");
  check_valid(values, "put_along_axis");
  const int along = normalize_axis(axis, a.ndim(), "put_along_axis");
  Array out = copy(a);
  // The plan is made from the copy, not from a, because the offsets depend on strides and the copy
  // may be laid out differently.
  AlongAxis plan = along_axis(out, indices, along, "put_along_axis");
  Array source;
  try {
    // The values are converted and packed first, since the loop below copies raw bytes and expects
    // one value of out's dtype per offset, in the same order.
    source = contiguous(astype(broadcast_to(values, plan.shape), out.dtype()));
  } catch (const ArrayError&) {
    fail("put_along_axis: values of shape " + shape_string(values.shape()) + " do not broadcast to " +
         shape_string(plan.shape));
  }
  const std::size_t item = out.itemsize();
  const char* from = static_cast<const char*>(source.raw_data());
  char* destination = static_cast<char*>(out.raw_data());
  // When several indices name the same element, the last one in row-major order wins. That depends
  // on this loop running in order, so it cannot simply be spread over the pool.
  for (std::size_t i = 0; i < plan.source_offsets.size(); ++i) {
    std::memcpy(destination + plan.source_offsets[i] * std::int64_t(item), from + i * item, item);
  }
  return out;
}

}  // namespace quillen::array
