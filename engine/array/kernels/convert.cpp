// Float16/bfloat16 conversions and CPU feature detection for the kernels.
#include "engine/array/kernels/kernels.h"

#include <cstring>

#include "engine/array/array.h"
#include "engine/array/cpu.h"

namespace quillen::array::kernels {

float bfloat16_to_float(uint16_t bits) {
  const uint32_t word = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

uint16_t float_to_bfloat16(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  if ((word & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((word >> 16) | 0x40u);
  const uint32_t rounding = 0x7fffu + ((word >> 16) & 1u);
  return static_cast<uint16_t>((word + rounding) >> 16);
}

float float16_to_float(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1fu;
  uint32_t mantissa = bits & 0x3ffu;
  uint32_t word;
  if (exponent == 0x1f) {
    word = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    word = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    word = sign;
  } else {  // subnormal: normalise
    int shift = 0;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      ++shift;
    }
    mantissa &= 0x3ffu;
    word = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

uint16_t float_to_float16(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  const uint16_t sign = static_cast<uint16_t>((word >> 16) & 0x8000u);
  const uint32_t magnitude = word & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u);  // NaN
  if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // >= 65520: inf
  if (magnitude < 0x38800000u) {  // below the smallest normal half: subnormal or zero
    if (magnitude < 0x33000000u) return sign;  // < 2^-25 rounds to zero
    const uint32_t exponent = magnitude >> 23;
    const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    const int shift = static_cast<int>(126 - exponent);  // 14 + (113 - exponent) - 1
    const uint32_t kept = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    uint32_t result = kept;
    if (rest > half || (rest == half && (kept & 1u))) ++result;
    return static_cast<uint16_t>(sign | result);
  }
  uint32_t rebased = magnitude - (112u << 23);
  const uint32_t rounding = 0xfffu + ((rebased >> 13) & 1u);
  rebased += rounding;
  return static_cast<uint16_t>(sign | (rebased >> 13));
}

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

bool cpu_has_avx2() { return use_avx2(); }

}  // namespace quillen::array::kernels
