// One element of a float32, float16 or bfloat16 operand, as float32.
//
// Internal linkage on purpose: this header is compiled both into generic
// kernels and into *_avx2.cpp files built with -mavx2, and an inline function
// with external linkage would let the linker pick an AVX2 copy for generic code.
#pragma once

#include <cstdint>

#include "engine/array/array.h"
#include "engine/array/kernels/kernels.h"

namespace quillen::array::kernels {
namespace {

template <Real T>
inline float load_real(const void* p, int64_t index) {
  if constexpr (T == Real::float32)
    return static_cast<const float*>(p)[index];
  else if constexpr (T == Real::bfloat16)
    return bfloat16_to_float(static_cast<const uint16_t*>(p)[index]);
  else
    return half_to_float(static_cast<const uint16_t*>(p)[index]);
}

inline float load_real(const void* p, Real type, int64_t index) {
  switch (type) {
    case Real::float32:
      return load_real<Real::float32>(p, index);
    case Real::bfloat16:
      return load_real<Real::bfloat16>(p, index);
    case Real::float16:
      return load_real<Real::float16>(p, index);
  }
  return 0.0f;
}

}  // namespace
}  // namespace quillen::array::kernels
