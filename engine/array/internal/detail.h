// Internal helpers shared by the array layer's own sources (not for model code).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/array/array.h"

namespace quillen::array::detail {

// Converts `count` packed elements from one dtype to another (the rules of astype).
void convert(const void* in, Dtype from, void* out, Dtype to, std::size_t count);

// Packs any array (strided view or not) into `out`, converting to `to`.
void pack_into(const Array& a, void* out, Dtype to);

// Copies src (any strides) into dst at dst_strides (same shape as src, in
// elements of dst_dtype), converting; spread over the pool by rows.
void copy_strided(const Array& src, void* dst, Dtype dst_dtype, const Strides& dst_strides);

// Axis normalisation: negative counts from the end; throws ArrayError naming `op`.
int normalize_axis(int axis, int ndim, const char* op);

[[noreturn]] void fail(const std::string& message);

// Float value of one element of storage type `dtype` at `p`.
inline float load_float(const void* p, Dtype dtype) {
  switch (dtype) {
    case Dtype::float32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case Dtype::float16: {
      std::uint16_t b;
      std::memcpy(&b, p, 2);
      return half_to_float(b);
    }
    case Dtype::bfloat16: {
      std::uint16_t b;
      std::memcpy(&b, p, 2);
      return bfloat16_to_float(b);
    }
    case Dtype::int32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return float(v);
    }
    case Dtype::uint32: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return float(v);
    }
    case Dtype::bool_:
      return *static_cast<const std::uint8_t*>(p) ? 1.0f : 0.0f;
  }
  return 0.0f;
}

// Float to integer with truncation toward zero, NaN to 0, saturating.
inline std::int32_t float_to_int32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return std::int32_t(v);
}
inline std::uint32_t float_to_uint32(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return std::uint32_t(v);
}

// Visits the elements of a shape in row-major order, one innermost row at a
// time: visit_run(offset, stride, length), with the row's first element at
// `offset` and its elements `stride` apart (both in elements).
template <typename Run>
void for_each_run(const Shape& shape, const Strides& strides, Run&& visit_run) {
  const int ndim = int(shape.size());
  if (ndim == 0) {
    visit_run(std::int64_t(0), std::int64_t(1), std::int64_t(1));
    return;
  }
  for (int d : shape)
    if (d == 0) return;
  const std::int64_t inner = shape[ndim - 1];
  const std::int64_t inner_stride = strides[ndim - 1];
  std::vector<int> index(ndim, 0);
  std::int64_t offset = 0;
  while (true) {
    visit_run(offset, inner_stride, inner);
    int axis = ndim - 2;
    while (axis >= 0) {
      offset += strides[axis];
      if (++index[axis] < shape[axis]) break;
      offset -= strides[axis] * shape[axis];
      index[axis] = 0;
      --axis;
    }
    if (axis < 0) return;
  }
}

// Offset (in elements) of row-major flat index `flat` under `strides`.
inline std::int64_t strided_offset(std::size_t flat, const Shape& shape, const Strides& strides) {
  std::int64_t offset = 0;
  for (int axis = int(shape.size()) - 1; axis >= 0; --axis) {
    const std::size_t dim = std::size_t(shape[axis]);
    offset += std::int64_t(flat % dim) * strides[axis];
    flat /= dim;
  }
  return offset;
}

}  // namespace quillen::array::detail
