// Bulk conversions between float32 and the storage types, and the generic bodies
// of array.h's bulk conversions.
#include "engine/array/kernels/kernels.h"

#include <cstring>

#include "engine/array/array.h"
#include "engine/array/kernels/bodies.h"

namespace quillen::array::kernels {

// Moves runs of values between float32 and the type they are stored in. to_float and from_float
// switch on that type: float32 is a plain copy, and the two 16-bit types go through the array
// layer's bulk conversions, for which the loops further down are the scalar bodies. Those loops
// apply array.h's one-value conversions to each element in turn, so they need no alignment or
// minimum count.
void to_float(const void* src, Real type, float* dst, int64_t count) {
  switch (type) {
    case Real::float32:
      std::memcpy(dst, src, static_cast<std::size_t>(count) * sizeof(float));
      return;
    case Real::bfloat16:  // the array layer's bulk conversions are vectorised
      quillen::array::bfloat16_to_float(static_cast<const uint16_t*>(src), dst, static_cast<std::size_t>(count));
      return;
    case Real::float16:
      quillen::array::half_to_float(static_cast<const uint16_t*>(src), dst, static_cast<std::size_t>(count));
      return;
  }
}

// count is in elements, not bytes, and must not be negative: the cast to size_t would turn -1 into
// a huge length. The 16-bit cases narrow, so to_float need not give src back.
void from_float(const float* src, Real type, void* dst, int64_t count) {
  switch (type) {
    case Real::float32:
      std::memcpy(dst, src, static_cast<std::size_t>(count) * sizeof(float));
      return;
    case Real::bfloat16:
      quillen::array::float_to_bfloat16(src, static_cast<uint16_t*>(dst), static_cast<std::size_t>(count));
      return;
    case Real::float16:
      quillen::array::float_to_half(src, static_cast<uint16_t*>(dst), static_cast<std::size_t>(count));
      return;
  }
}

void half_to_float_generic(const uint16_t* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = half_to_float(in[i]);
}
void float_to_half_generic(const float* in, uint16_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = float_to_half(in[i]);
}
void bfloat16_to_float_generic(const uint16_t* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = bfloat16_to_float(in[i]);
}
void float_to_bfloat16_generic(const float* in, uint16_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = float_to_bfloat16(in[i]);
}

}  // namespace quillen::array::kernels
