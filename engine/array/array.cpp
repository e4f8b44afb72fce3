/*
 * Converts values between dtypes, does the arithmetic of shapes, and builds Arrays, which are
 * strided views of a shared Buffer. Bulk conversion ends in detail::convert, which handles packed
 * runs only; pack_into and copy_strided bring arrays of any layout to it and spread the work over
 * the thread pool. The view constructor checks shape, strides and offset against the buffer and
 * settles whether the view is contiguous, and the copying code relies on that. Strides and offsets
 * count elements, not bytes, until an address is formed.
 */
#include "engine/array/array.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/array/internal/detail.h"
#include "engine/array/pool.h"

namespace quillen::array {

namespace detail {

void fail(const std::string& message) { throw ArrayError(message); }

// Negative axes count from the end: with 3 dimensions, -1 becomes 2, while -4 becomes -1 and
// throws. A zero-dimensional array has no valid axis.
int normalize_axis(int axis, int ndim, const char* op) {
  const int normalized = axis < 0 ? axis + ndim : axis;
  if (normalized < 0 || normalized >= ndim) {
    fail(std::string(op) + ": axis " + std::to_string(axis) + " is out of range for an array of " +
         std::to_string(ndim) + " dimensions");
  }
  return normalized;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Dtypes

std::size_t size_of(Dtype dtype) {
  switch (dtype) {
    case Dtype::bool_:
      return 1;
    case Dtype::float16:
    case Dtype::bfloat16:
      return 2;
    case Dtype::uint32:
    case Dtype::int32:
    case Dtype::float32:
      return 4;
  }
  return 4;
}

const char* dtype_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::bool_:
      return "bool";
    case Dtype::uint32:
      return "uint32";
    case Dtype::int32:
      return "int32";
    case Dtype::float16:
      return "float16";
    case Dtype::bfloat16:
      return "bfloat16";
    case Dtype::float32:
      return "float32";
  }
  return "?";
}

bool is_floating_point(Dtype dtype) {
  return dtype == Dtype::float16 || dtype == Dtype::bfloat16 || dtype == Dtype::float32;
}

bool is_integral(Dtype dtype) { return dtype == Dtype::uint32 || dtype == Dtype::int32; }

// Symmetric in its operands. Bool gives way to the other type, float32 wins over the rest, and a
// half type wins over an integer. Once these are settled the only pair left is int32 with uint32,
// and that throws.
Dtype promote_types(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == Dtype::bool_) return b;
  if (b == Dtype::bool_) return a;
  if (a == Dtype::float32 || b == Dtype::float32) return Dtype::float32;
  const bool a_half = a == Dtype::float16 || a == Dtype::bfloat16;
  const bool b_half = b == Dtype::float16 || b == Dtype::bfloat16;
  // Neither half type can hold the other: bfloat16 has the wider range and float16 the finer
  // mantissa.
  if (a_half && b_half) return Dtype::float32;  // float16 with bfloat16
  if (a_half) return a;
  if (b_half) return b;
  throw ArrayError(std::string("type promotion: ") + dtype_name(a) + " with " + dtype_name(b) +
                   " needs int64, which this array layer does not have; convert one operand with astype");
}

// ---------------------------------------------------------------------------
// Half-precision conversions

float half_to_float(std::uint16_t bits) {
  // A half has 1 sign bit, 5 exponent bits and 10 mantissa bits; the sign moves from bit 15 to bit
  // 31.
  const std::uint32_t sign = std::uint32_t(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  std::uint32_t mantissa = bits & 0x3ffu;
  std::uint32_t word;
  if (exponent == 0x1f) {
    // NaNs come back quiet, as the F16C instructions return them.
    word = sign | 0x7f800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u);
  } else if (exponent != 0) {
    // The exponent bias changes from 15 to 127, hence +112, and the mantissa widens from 10 to 23
    // bits, hence the shift by 13. For 1.0, 0x3c00 has exponent 15, which becomes 127 and gives
    // 0x3f800000.
    word = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    // Zero keeps its sign.
    word = sign;
  } else {  // subnormal: value = mantissa * 2^-24, exact in float32
    float magnitude = float(mantissa) * 5.9604644775390625e-8f;
    std::memcpy(&word, &magnitude, 4);
    word |= sign;
  }
  float value;
  std::memcpy(&value, &word, 4);
  return value;
}

std::uint16_t float_to_half(float value) {
  std::uint32_t word;
  std::memcpy(&word, &value, 4);
  const std::uint32_t sign = (word >> 16) & 0x8000u;
  const std::uint32_t magnitude = word & 0x7fffffffu;
  // Has to come before the infinity test, which NaN magnitudes would pass too. 0x7e00 sets the
  // quiet bit, and the top ten payload bits are kept.
  if (magnitude > 0x7f800000u) return std::uint16_t(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));  // NaN
  if (magnitude >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);  // rounds to >= 65520: infinity
  if (magnitude >= 0x38800000u) {                                      // normal half
    // Rounds to nearest even. The low 13 bits are dropped; adding 0xfff plus the lowest kept bit
    // carries when they exceed 0x1000, or equal it and the kept part is odd. With exactly 0x1000
    // dropped, an even value reaches 0x1fff and stays, and an odd one reaches 0x2000 and goes up.
    const std::uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
    // 0x38000000 is 112 in the exponent field, the difference of the two biases. A carry out of
    // the mantissa moves into the exponent and gives the next power of two, as it should.
    return std::uint16_t(sign | ((rounded - 0x38000000u) >> 13));
  }
  // Subnormal half or zero: scale into the 10-bit mantissa and round to even
  // through float arithmetic, which rounds to nearest even.
  float absolute;
  std::memcpy(&absolute, &magnitude, 4);
  const float scaled = absolute * 16777216.0f;  // 2^24: one unit of the smallest subnormal
  // Depends on the thread's default rounding mode. Values just below 2^-14 can round to 1024,
  // which is 0x400, the bit pattern of the smallest normal half, so they need no case of their
  // own.
  const float integral = std::nearbyint(scaled);
  return std::uint16_t(sign | std::uint32_t(integral));
}

std::uint16_t float_to_bfloat16(float value) {
  std::uint32_t word;
  std::memcpy(&word, &value, 4);
  // NaNs leave first because the rounding below could carry through them: 0x7fffffff + 0x8000 is
  // 0x80007fff, which would come out as negative zero.
  if ((word & 0x7fffffffu) > 0x7f800000u) return std::uint16_t((word >> 16) | 0x40u);  // quiet NaN
  // Ties go to even. 0x3f808000 lies halfway above an even value, gets 0x7fff and stays 0x3f80;
  // 0x3f818000 lies above an odd one, gets 0x8000 and becomes 0x3f82. The largest finite floats
  // carry into 0x7f80, infinity.
  const std::uint32_t rounding = 0x7fffu + ((word >> 16) & 1u);
  return std::uint16_t((word + rounding) >> 16);
}

float16_t::float16_t(float value) : bits(float_to_half(value)) {}
float16_t::operator float() const { return half_to_float(bits); }
bfloat16_t::bfloat16_t(float value) : bits(float_to_bfloat16(value)) {}

// The bulk conversions and their choice of body are in kernels/.

// ---------------------------------------------------------------------------
// Shapes

std::size_t shape_size(const Shape& shape) {
  // The empty shape is a scalar and counts one element.
  std::size_t count = 1;
  for (int d : shape) {
    if (d < 0) throw ArrayError("shape " + shape_string(shape) + " has a negative dimension");
    // Tested before the multiplication, so the product can't wrap. The division by 16 leaves room
    // for callers to multiply the count by an item size. A zero dimension skips the test, which
    // would otherwise divide by zero, and makes the count 0.
    if (d != 0 && count > std::numeric_limits<std::size_t>::max() / 16 / std::size_t(d)) {
      throw ArrayError("shape " + shape_string(shape) + " is too large");
    }
    count *= std::size_t(d);
  }
  return count;
}

std::string shape_string(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

Strides row_major_strides(const Shape& shape) {
  Strides strides(shape.size());
  std::int64_t stride = 1;
  for (int axis = int(shape.size()) - 1; axis >= 0; --axis) {
    strides[axis] = stride;
    // A dimension of 0 counts as 1, so that the axes before it keep a nonzero stride. Shape [2, 3,
    // 4] gives [12, 4, 1], and [2, 0, 4] gives [4, 4, 1].
    stride *= std::max(shape[axis], 1);
  }
  return strides;
}

// ---------------------------------------------------------------------------
// Conversion between dtypes

namespace detail {
namespace {

// Declared without a body, so only the target types specialised below can be used. Bool is written
// as uint8, one byte holding 0 or 1.
template <typename Out>
Out convert_one(float v);
template <>
float convert_one<float>(float v) {
  return v;
}
template <>
std::int32_t convert_one<std::int32_t>(float v) {
  return float_to_int32(v);
}
template <>
std::uint32_t convert_one<std::uint32_t>(float v) {
  return float_to_uint32(v);
}
template <>
std::uint8_t convert_one<std::uint8_t>(float v) {
  return v != 0.0f ? 1 : 0;
}  // NaN is true

template <typename In, typename Out>
void convert_integers(const In* in, Out* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Compares with zero instead of casting, since a cast to one byte would turn 256 into 0, which
    // reads as false.
    if constexpr (std::is_same_v<Out, std::uint8_t>)
      out[i] = in[i] != 0 ? 1 : 0;
    else
      out[i] = Out(in[i]);  // int32 <-> uint32 keep the bit pattern (wrap)
  }
}

// Floats as source: through a float32 block so half types use the bulk converters.
template <typename Out>
void convert_from_floats(const void* in, Dtype from, Out* out, std::size_t count) {
  // 1024 floats at a time, 4 KiB of stack, so converting a long run needs no heap memory.
  float block[1024];
  for (std::size_t start = 0; start < count; start += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, count - start);
    const float* values;
    // A float32 source is read in place; only half types pass through the block.
    if (from == Dtype::float32) {
      values = static_cast<const float*>(in) + start;
    } else if (from == Dtype::float16) {
      half_to_float(static_cast<const std::uint16_t*>(in) + start, block, n);
      values = block;
    } else {
      bfloat16_to_float(static_cast<const std::uint16_t*>(in) + start, block, n);
      values = block;
    }
    for (std::size_t i = 0; i < n; ++i) out[start + i] = convert_one<Out>(values[i]);
  }
}

// Brings every source dtype to float32 first and then narrows in bulk. Integers beyond 2^24 may
// already be rounded by that first step.
void convert_to_half(const void* in, Dtype from, std::uint16_t* out, Dtype to, std::size_t count) {
  float block[1024];
  for (std::size_t start = 0; start < count; start += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, count - start);
    // Points at the block unless the source is float32, the one case that redirects it.
    const float* values = block;
    switch (from) {
      case Dtype::float32:
        values = static_cast<const float*>(in) + start;
        break;
      case Dtype::float16:
        half_to_float(static_cast<const std::uint16_t*>(in) + start, block, n);
        break;
      case Dtype::bfloat16:
        bfloat16_to_float(static_cast<const std::uint16_t*>(in) + start, block, n);
        break;
      case Dtype::int32:
        for (std::size_t i = 0; i < n; ++i) block[i] = float(static_cast<const std::int32_t*>(in)[start + i]);
        break;
      case Dtype::uint32:
        for (std::size_t i = 0; i < n; ++i) block[i] = float(static_cast<const std::uint32_t*>(in)[start + i]);
        break;
      case Dtype::bool_:
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<const std::uint8_t*>(in)[start + i] ? 1.0f : 0.0f;
        break;
    }
    if (to == Dtype::float16)
      float_to_half(values, out + start, n);
    else
      float_to_bfloat16(values, out + start, n);
  }
}

}  // namespace

// Converts `count` packed elements; the two ranges must not overlap. The branches depend on their
// order: equal dtypes and half targets return early, so the later switches need only float32, the
// integers and bool, and their default branches have nothing to do.
void convert(const void* in, Dtype from, void* out, Dtype to, std::size_t count) {
  if (count == 0) return;  // empty arrays may have no storage at all: nothing to touch
  // Copies bits, so equal dtypes never round and NaN payloads survive.
  if (from == to) {
    std::memcpy(out, in, count * size_of(from));
    return;
  }
  if (to == Dtype::float16 || to == Dtype::bfloat16) {
    convert_to_half(in, from, static_cast<std::uint16_t*>(out), to, count);
    return;
  }
  // Widening a half type needs no intermediate block, so the bulk converter writes straight to the
  // output.
  if (to == Dtype::float32 && from == Dtype::bfloat16) {
    bfloat16_to_float(static_cast<const std::uint16_t*>(in), static_cast<float*>(out), count);
    return;
  }
  if (to == Dtype::float32 && from == Dtype::float16) {
    half_to_float(static_cast<const std::uint16_t*>(in), static_cast<float*>(out), count);
    return;
  }
  if (is_floating_point(from)) {
    switch (to) {
      case Dtype::float32:
        convert_from_floats(in, from, static_cast<float*>(out), count);
        return;
      case Dtype::int32:
        convert_from_floats(in, from, static_cast<std::int32_t*>(out), count);
        return;
      case Dtype::uint32:
        convert_from_floats(in, from, static_cast<std::uint32_t*>(out), count);
        return;
      case Dtype::bool_:
        convert_from_floats(in, from, static_cast<std::uint8_t*>(out), count);
        return;
      default:
        break;
    }
    return;
  }
  // Integer or bool source.
  if (to == Dtype::float32) {
    float* o = static_cast<float*>(out);
    switch (from) {
      case Dtype::int32:
        for (std::size_t i = 0; i < count; ++i) o[i] = float(static_cast<const std::int32_t*>(in)[i]);
        break;
      case Dtype::uint32:
        for (std::size_t i = 0; i < count; ++i) o[i] = float(static_cast<const std::uint32_t*>(in)[i]);
        break;
      // Only bool is left here, because floating-point sources have returned above.
      default:
        for (std::size_t i = 0; i < count; ++i) o[i] = static_cast<const std::uint8_t*>(in)[i] ? 1.0f : 0.0f;
        break;
    }
    return;
  }
  // The pointer's type fixes the source and the switch fixes the target, so one lambda serves
  // every pair of integer and bool types.
  auto dispatch_out = [&](auto* typed_in) {
    switch (to) {
      case Dtype::int32:
        convert_integers(typed_in, static_cast<std::int32_t*>(out), count);
        break;
      case Dtype::uint32:
        convert_integers(typed_in, static_cast<std::uint32_t*>(out), count);
        break;
      case Dtype::bool_:
        convert_integers(typed_in, static_cast<std::uint8_t*>(out), count);
        break;
      default:
        break;
    }
  };
  switch (from) {
    case Dtype::int32:
      dispatch_out(static_cast<const std::int32_t*>(in));
      break;
    case Dtype::uint32:
      dispatch_out(static_cast<const std::uint32_t*>(in));
      break;
    case Dtype::bool_:
      dispatch_out(static_cast<const std::uint8_t*>(in));
      break;
    default:
      break;
  }
}

// Writes the elements of `a` in row-major order without gaps; `out` must have room for a.size()
// elements of `to`.
void pack_into(const Array& a, void* out, Dtype to) {
  const std::size_t item_in = a.itemsize();
  const std::size_t item_out = size_of(to);
  const char* base = static_cast<const char*>(a.raw_data());
  char* destination = static_cast<char*>(out);
  if (a.is_contiguous()) {
    const std::size_t count = a.size();
    // Large conversions are split by output blocks; each element converts alone.
    const std::int64_t block = 1 << 16;
    // Rounds up: 200000 elements make 4 blocks of 65536, the last holding 3392. An empty array
    // makes none.
    const std::int64_t blocks = std::int64_t((count + block - 1) / block);
    // Each block reads and writes its own range, so the tasks need no locking.
    parallel_for(blocks, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        const std::size_t start = std::size_t(b * block);
        const std::size_t n = std::min<std::size_t>(std::size_t(block), count - start);
        convert(base + start * item_in, a.dtype(), destination + start * item_out, to, n);
      }
    });
    return;
  }
  copy_strided(a, destination, to, row_major_strides(a.shape()));
}

// Lays the elements of `src` out in `dst` by `dst_strides`, which has one entry per axis of `src`
// and counts elements of `dst_dtype`. Rows are written concurrently, so the strides must not make
// two rows overlap.
void copy_strided(const Array& src, void* dst, Dtype dst_dtype, const Strides& dst_strides) {
  // Also protects the division by `inner` below, since an innermost axis of 0 makes the size 0.
  if (src.size() == 0) return;
  const Shape& shape = src.shape();
  const Strides& src_strides = src.strides();
  const Dtype from = src.dtype();
  const std::int64_t item_in = std::int64_t(src.itemsize());
  const std::int64_t item_out = std::int64_t(size_of(dst_dtype));
  const char* base = static_cast<const char*>(src.raw_data());
  char* destination = static_cast<char*>(dst);
  const int ndim = int(shape.size());
  // A scalar has no innermost axis to split off, and the reads at ndim - 1 below would fall
  // outside the vectors.
  if (ndim == 0) {
    convert(base, from, destination, dst_dtype, 1);
    return;
  }
  // One task per innermost row; rows are independent, so spread them over the pool.
  const std::int64_t inner = shape[ndim - 1];
  // Shape [2, 3, 4] gives 6 rows of 4 elements; row 4 is outer index (1, 1), from which both sides
  // work out their start.
  const std::int64_t rows = std::int64_t(src.size()) / inner;
  const std::int64_t src_inner = src_strides[ndim - 1];
  const std::int64_t dst_inner = dst_strides[ndim - 1];
  const Shape outer(shape.begin(), shape.end() - 1);
  const Strides src_outer(src_strides.begin(), src_strides.end() - 1);
  const Strides dst_outer(dst_strides.begin(), dst_strides.end() - 1);
  parallel_for(rows, grain_for(inner, 1 << 15), [&](std::int64_t begin, std::int64_t end) {
    // Scratch space belongs to one task and is reused for its rows, so threads share nothing and
    // most rows allocate nothing.
    std::vector<char> gathered, converted;
    for (std::int64_t r = begin; r < end; ++r) {
      const char* in = base + strided_offset(std::size_t(r), outer, src_outer) * item_in;
      char* out = destination + strided_offset(std::size_t(r), outer, dst_outer) * item_out;
      // convert reads packed elements only, so a stepped row is gathered first. A stride of 0, as
      // in a broadcast view, repeats the same element, and a negative one walks backwards.
      if (src_inner != 1) {
        gathered.resize(std::size_t(inner * item_in));
        for (std::int64_t i = 0; i < inner; ++i) {
          std::memcpy(gathered.data() + i * item_in, in + i * src_inner * item_in, std::size_t(item_in));
        }
        in = gathered.data();
      }
      if (dst_inner == 1) {
        convert(in, from, out, dst_dtype, std::size_t(inner));
      } else {
        // The destination row has gaps or runs backwards: convert into packed scratch, then place
        // the elements one by one.
        converted.resize(std::size_t(inner * item_out));
        convert(in, from, converted.data(), dst_dtype, std::size_t(inner));
        for (std::int64_t i = 0; i < inner; ++i) {
          std::memcpy(out + i * dst_inner * item_out, converted.data() + i * item_out, std::size_t(item_out));
        }
      }
    }
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Array

namespace {

// Builds a zero-dimensional array; its empty shape still counts one element, so there is storage
// for the value.
Array scalar_array(const void* value, Dtype source, Dtype dtype) {
  Array a = Array::empty({}, dtype);
  detail::convert(value, source, a.raw_data(), dtype, 1);
  return a;
}

}  // namespace

Array::Array(bool value) {
  std::uint8_t byte = value ? 1 : 0;
  *this = scalar_array(&byte, Dtype::bool_, Dtype::bool_);
}
Array::Array(int value) {
  std::int32_t v = value;
  *this = scalar_array(&v, Dtype::int32, Dtype::int32);
}
Array::Array(std::uint32_t value) { *this = scalar_array(&value, Dtype::uint32, Dtype::uint32); }
Array::Array(float value) { *this = scalar_array(&value, Dtype::float32, Dtype::float32); }
Array::Array(double value) {
  float v = float(value);
  *this = scalar_array(&v, Dtype::float32, Dtype::float32);
}
Array::Array(double value, Dtype dtype) {
  // Infinity equals its own rounded value, so it has to be ruled out separately. Fractions, NaN
  // and infinity take the float32 path at the end.
  if (is_integral(dtype) && std::isfinite(value) && std::nearbyint(value) == value) {
    // Exact integers (also those beyond float32's 24 bits) convert without rounding.
    if (dtype == Dtype::int32) {
      // Limits the value before the cast, because casting an out-of-range double to an integer is
      // undefined. 3e9 becomes 2147483647 for int32, and -5 becomes 0 for uint32.
      std::int32_t v = value >= 2147483647.0    ? 2147483647
                       : value <= -2147483648.0 ? std::int32_t(-2147483647 - 1)
                                                : std::int32_t(value);
      *this = scalar_array(&v, Dtype::int32, Dtype::int32);
    } else {
      std::uint32_t v = value >= 4294967295.0 ? 4294967295u : value <= 0 ? 0u : std::uint32_t(value);
      *this = scalar_array(&v, Dtype::uint32, Dtype::uint32);
    }
    return;
  }
  float v = float(value);
  *this = scalar_array(&v, Dtype::float32, dtype);
}

// Makes a view that shares ownership of `buffer`, with strides and offset counted in elements. It
// throws unless each axis has a stride and all elements lie inside the buffer.
Array::Array(std::shared_ptr<Buffer> buffer, Shape shape, Strides strides, std::int64_t offset, Dtype dtype)
    : buffer_(std::move(buffer)),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset),
      dtype_(dtype) {
  if (!buffer_) throw ArrayError("array: view of a null buffer");
  if (strides_.size() != shape_.size()) {
    throw ArrayError("array: " + std::to_string(strides_.size()) + " strides for shape " + shape_string(shape_));
  }
  size_ = shape_size(shape_);
  // Every element must lie inside the buffer.
  if (size_ > 0) {
    // The lowest and highest element positions the view can reach; negative strides extend the low
    // end. Shape [2, 3] with strides [3, -1] and offset 2 spans 0 to 5, so the buffer must hold at
    // least 6 elements. An empty view touches nothing and is not checked.
    std::int64_t low = offset_, high = offset_;
    for (std::size_t axis = 0; axis < shape_.size(); ++axis) {
      const std::int64_t span = std::int64_t(shape_[axis] - 1) * strides_[axis];
      if (span < 0)
        low += span;
      else
        high += span;
    }
    const std::int64_t capacity = std::int64_t(buffer_->bytes() / size_of(dtype_));
    if (low < 0 || high >= capacity) {
      throw ArrayError("array: view of shape " + shape_string(shape_) + " reaches outside its buffer");
    }
  }
  // Packed when every axis steps by the size of the axes after it; axes of
  // size 1 may carry any stride.
  contiguous_ = true;
  // Shape [2, 1, 3] with strides [3, 99, 1] still counts as packed, while a stride of 0 on an axis
  // longer than 1 does not. Empty arrays are contiguous, and the offset plays no part.
  std::int64_t expected = 1;
  for (int axis = int(shape_.size()) - 1; axis >= 0 && size_ > 0; --axis) {
    if (shape_[axis] != 1 && strides_[axis] != expected) {
      contiguous_ = false;
      break;
    }
    expected *= shape_[axis];
  }
}

Array Array::empty(Shape shape, Dtype dtype) {
  // Throws on a negative or oversized shape before any memory is requested.
  const std::size_t count = shape_size(shape);
  auto buffer = Buffer::allocate(count * size_of(dtype));
  // Computed as a statement of its own because the return below moves `shape` away.
  Strides strides = row_major_strides(shape);
  return Array(std::move(buffer), std::move(shape), std::move(strides), 0, dtype);
}

int Array::shape(int axis) const {
  check();
  return shape_[std::size_t(detail::normalize_axis(axis, int(shape_.size()), "shape"))];
}

void* Array::raw_data() const {
  check();
  // The offset counts elements, so it is scaled by the item size to reach the first element's
  // address.
  return static_cast<char*>(buffer_->data()) + offset_ * std::int64_t(size_of(dtype_));
}

// Demands the exact dtype: typed access reads the bytes as they are and never converts.
void Array::check_type(Dtype wanted) const {
  check();
  if (wanted != dtype_) {
    throw ArrayError(std::string("data: array holds ") + dtype_name(dtype_) + ", not " + dtype_name(wanted));
  }
}

void Array::init_from_host(const void* values, Dtype source, std::size_t count, Shape shape, Dtype dtype) {
  const std::size_t expected = shape_size(shape);
  // Checked before *this is replaced, so a mismatch leaves the array as it was.
  if (count != expected) {
    throw ArrayError("array: " + std::to_string(count) + " values for shape " + shape_string(shape) + " (" +
                     std::to_string(expected) + " elements)");
  }
  *this = Array::empty(std::move(shape), dtype);
  detail::convert(values, source, raw_data(), dtype, count);
}

// `flat_index` counts in row-major order of the shape, not in storage order, and is not checked
// against the size. Integers have their own cases because a float would lose digits beyond 2^24,
// whereas a double holds them exactly.
double Array::element_as_double(std::size_t flat_index) const {
  const std::int64_t offset = detail::strided_offset(flat_index, shape_, strides_);
  const char* p = static_cast<const char*>(raw_data()) + offset * std::int64_t(size_of(dtype_));
  switch (dtype_) {
    case Dtype::int32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return double(v);
    }
    case Dtype::uint32: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return double(v);
    }
    default:
      return double(detail::load_float(p, dtype_));
  }
}

// Indexed like element_as_double. Floating-point values are cut towards zero, so -2.7 gives -2.
std::int64_t Array::element_as_int(std::size_t flat_index) const {
  const std::int64_t offset = detail::strided_offset(flat_index, shape_, strides_);
  const char* p = static_cast<const char*>(raw_data()) + offset * std::int64_t(size_of(dtype_));
  switch (dtype_) {
    case Dtype::int32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case Dtype::uint32: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case Dtype::bool_:
      return *p ? 1 : 0;
    default:
      return std::int64_t(detail::load_float(p, dtype_));
  }
}

// ---------------------------------------------------------------------------
// Construction

Array full(const Shape& shape, double value, Dtype dtype) {
  // Converts the value once, so the loop below only repeats finished bytes.
  Array scalar(value, dtype);
  Array out = Array::empty(shape, dtype);
  const std::size_t item = size_of(dtype);
  const char* source = static_cast<const char*>(scalar.raw_data());
  char* destination = static_cast<char*>(out.raw_data());
  const std::size_t count = out.size();
  bool all_zero = true;
  // Looks at bytes rather than the number: negative zero has its sign bit set and must not be
  // cleared to plain zero.
  for (std::size_t b = 0; b < item; ++b) all_zero = all_zero && source[b] == 0;
  if (all_zero) {
    std::memset(destination, 0, count * item);
  } else {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(destination + i * item, source, item);
  }
  return out;
}

Array full(const Shape& shape, const Array& value) {
  Array out = Array::empty(shape, value.dtype());
  if (value.size() != 1) {
    // Broadcasting a non-scalar: go through the view.
    Shape value_shape = value.shape();
    if (value_shape.size() > shape.size()) {
      throw ArrayError("full: value of shape " + shape_string(value_shape) + " does not broadcast to " +
                       shape_string(shape));
    }
    // Strides start at 0, so axes that `value` lacks and its axes of size 1 repeat the same data.
    // A packed value of shape [3, 1] put into [2, 3, 4] gets a lead of 1 and strides [0, 1, 0].
    Strides strides(shape.size(), 0);
    const std::size_t lead = shape.size() - value_shape.size();
    for (std::size_t axis = 0; axis < value_shape.size(); ++axis) {
      const int dim = value_shape[axis];
      if (dim == shape[lead + axis])
        strides[lead + axis] = value.strides()[axis];
      else if (dim != 1)
        throw ArrayError("full: value of shape " + shape_string(value_shape) + " does not broadcast to " +
                         shape_string(shape));
    }
    // The view borrows the storage of `value`; packing it writes the repeated elements out into
    // the result's own buffer.
    Array view(value.buffer(), shape, strides, value.offset(), value.dtype());
    detail::pack_into(view, out.raw_data(), out.dtype());
    return out;
  }
  // A single element fills any shape, even when `value` has more axes than the result, since the
  // rank check above is skipped.
  const std::size_t item = value.itemsize();
  char* destination = static_cast<char*>(out.raw_data());
  const char* source = static_cast<const char*>(value.raw_data());
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(destination + i * item, source, item);
  return out;
}

Array zeros(const Shape& shape, Dtype dtype) { return full(shape, 0.0, dtype); }
Array ones(const Shape& shape, Dtype dtype) { return full(shape, 1.0, dtype); }
Array zeros_like(const Array& a) { return zeros(a.shape(), a.dtype()); }
Array ones_like(const Array& a) { return ones(a.shape(), a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0.0 || !std::isfinite(step) || !std::isfinite(start) || !std::isfinite(stop)) {
    throw ArrayError("arange: start, stop and step must be finite and step nonzero");
  }
  // `stop` is excluded: from 0 to 1 by 0.3 gives ceil(3.33), so 4 elements ending at 0.9. A step
  // that leads away from `stop` gives a negative count and an empty array.
  const double count_real = std::ceil((stop - start) / step);
  // Checked while still a double, because casting a number too large for int is undefined.
  if (count_real > double(std::numeric_limits<int>::max())) throw ArrayError("arange: too many elements");
  const int count = count_real > 0 ? int(count_real) : 0;
  Array out = Array::empty({count}, dtype);
  if (is_integral(dtype)) {
    if (dtype == Dtype::int32) {
      auto* o = out.data<std::int32_t>();
      // Each element is computed from its index, not by adding to the previous one, so rounding
      // errors do not build up. Fractions are cut off.
      for (int i = 0; i < count; ++i) o[i] = std::int32_t(start + double(i) * step);
    } else {
      auto* o = out.data<std::uint32_t>();
      // Goes through int64 so that negative values wrap in a defined way: -1 becomes 4294967295.
      for (int i = 0; i < count; ++i) o[i] = std::uint32_t(std::int64_t(start + double(i) * step));
    }
    return out;
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  // Computed in double and narrowed once to float32, from which convert makes the requested dtype.
  for (int i = 0; i < count; ++i) values[std::size_t(i)] = float(start + double(i) * step);
  detail::convert(values.data(), Dtype::float32, out.raw_data(), dtype, std::size_t(count));
  return out;
}

Array arange(int stop, Dtype dtype) { return arange(0.0, double(stop), 1.0, dtype); }

// A packed array is returned without copying its elements; only one with gaps or reordered axes is
// written out afresh.
Array contiguous(const Array& a) {
  if (a.is_contiguous()) return a;
  return copy(a);
}

// Makes new storage in packed row-major order, even when `a` is a strided view, so later writes to
// either do not show in the other.
Array copy(const Array& a) {
  Array out = Array::empty(a.shape(), a.dtype());
  detail::pack_into(a, out.raw_data(), a.dtype());
  return out;
}

}  // namespace quillen::array
