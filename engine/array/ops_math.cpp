// float32 math kernels: the portable versions and the run-time choice
// between them and the AVX2 versions in ops_math_avx2.cpp.
#include <cmath>

#include "engine/array/cpu.h"
#include "engine/array/elementwise.h"

namespace quillen::array::detail {

// Computes seven float32 functions over arrays, one element at a time, and generates for each an
// entry point that asks use_avx2() on every call and then runs either the AVX2 routine or the loop
// here. Both routes take the same in, out and n. The loops read element i before writing it, so in
// and out may be the same array, and n = 0 writes nothing.
void exp_f32_portable(const float* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}
void log_f32_portable(const float* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
}
void sin_f32_portable(const float* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = std::sin(in[i]);
}
void cos_f32_portable(const float* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = std::cos(in[i]);
}
void tanh_f32_portable(const float* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
}
void erf_f32_portable(const float* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = std::erf(in[i]);
}
// A large negative input saturates cleanly: for -100, exp(100) overflows to infinity and 1 /
// infinity gives 0.
void sigmoid_f32_portable(const float* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

#define QUILLEN_DISPATCH(name)                                           \
  void name##_f32(const float* in, float* out, std::int64_t n) {        \
    if (use_avx2()) name##_f32_avx2(in, out, n);                        \
    else name##_f32_portable(in, out, n);                               \
  }
QUILLEN_DISPATCH(exp)
QUILLEN_DISPATCH(log)
QUILLEN_DISPATCH(sin)
QUILLEN_DISPATCH(cos)
QUILLEN_DISPATCH(tanh)
QUILLEN_DISPATCH(erf)
QUILLEN_DISPATCH(sigmoid)
#undef QUILLEN_DISPATCH

}  // namespace quillen::array::detail
