// float32 math: the generic bodies, through the C library.
#include <cmath>
#include <cstdint>

#include "engine/array/kernels/bodies.h"

namespace quillen::array::kernels {

// Plain loops that take one element at a time through the float overloads of the C library and
// share no state. Each input is read before its slot is written, so in may equal out, and n = 0
// writes nothing.
void exp_f32_generic(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}
void log_f32_generic(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
}
// The AVX2 sine also calls this with n = 1 for each lane whose magnitude exceeds 8192 or is NaN;
// cos_f32_generic serves the AVX2 cosine likewise.
void sin_f32_generic(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = std::sin(in[i]);
}
void cos_f32_generic(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = std::cos(in[i]);
}
void tanh_f32_generic(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
}
void erf_f32_generic(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = std::erf(in[i]);
}
void sigmoid_f32_generic(const float* in, float* out, int64_t n) {
  // Saturates without a branch: for -100 the exponential overflows to infinity and the quotient is
  // 0; for 100 it vanishes beside 1, giving 1.
  for (int64_t i = 0; i < n; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

}  // namespace quillen::array::kernels
