// Internal: the element-wise engine shared by the operation sources, and the
// float32 math kernels (vectorised with AVX2 where available).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/array/array.h"

namespace quillen::array::detail {

// The type an operation computes in. Inputs are converted into it in blocks;
// results are converted from it into the output dtype.
enum class Compute : std::uint8_t { f32, i32, u32, truth };

// A block kernel: `inputs[i]` points at `n` packed values of input i's compute
// type; writes `n` values of the output compute type.
using BlockKernel = void (*)(const void* const* inputs, void* out, std::int64_t n);

// Element-wise operations with a block kernel (elementwise_kernels.inc).
enum class KernelOp : std::uint8_t {
  add, subtract, multiply, divide, floor_divide, remainder, power, maximum, minimum,
  equal, not_equal, less, less_equal, greater, greater_equal, logical_and, logical_or,
  bitwise_and, bitwise_or, bitwise_xor, left_shift, right_shift,
  negative, absolute, square, reciprocal, sqrt, rsqrt, floor, ceil, round, isnan, isinf, logical_not,
  select,  // inputs: truth condition, x, y
};

// The block kernel for op over operands of compute type `compute` (AVX2
// build when use_avx2()). Throws ArrayError when the pair does not exist.
BlockKernel kernel(KernelOp op, Compute compute);

namespace portable {
BlockKernel find_kernel(KernelOp op, Compute compute);
}
namespace avx2 {
BlockKernel find_kernel(KernelOp op, Compute compute);
}

struct ElementwiseInput {
  Array array;
  Compute compute;
};

// Broadcasts the inputs together, converts blocks of them to their compute
// types, runs `kernel` and writes an output of `out_dtype` whose compute type
// is `out_compute`. Spread over the pool by output blocks.
Array run_elementwise(const std::vector<ElementwiseInput>& inputs, Compute out_compute, Dtype out_dtype,
                      BlockKernel kernel, const char* op);

// The compute type of a storage dtype: floats -> f32, int32, uint32, bool -> truth.
Compute compute_of(Dtype dtype);

// float32 math over n packed values (in == out allowed).
void exp_f32(const float* in, float* out, std::int64_t n);
void log_f32(const float* in, float* out, std::int64_t n);
void sin_f32(const float* in, float* out, std::int64_t n);
void cos_f32(const float* in, float* out, std::int64_t n);
void tanh_f32(const float* in, float* out, std::int64_t n);
void erf_f32(const float* in, float* out, std::int64_t n);
void sigmoid_f32(const float* in, float* out, std::int64_t n);

// Portable and AVX2 versions behind the dispatchers above.
void exp_f32_portable(const float* in, float* out, std::int64_t n);
void log_f32_portable(const float* in, float* out, std::int64_t n);
void sin_f32_portable(const float* in, float* out, std::int64_t n);
void cos_f32_portable(const float* in, float* out, std::int64_t n);
void tanh_f32_portable(const float* in, float* out, std::int64_t n);
void erf_f32_portable(const float* in, float* out, std::int64_t n);
void sigmoid_f32_portable(const float* in, float* out, std::int64_t n);
void exp_f32_avx2(const float* in, float* out, std::int64_t n);
void log_f32_avx2(const float* in, float* out, std::int64_t n);
void sin_f32_avx2(const float* in, float* out, std::int64_t n);
void cos_f32_avx2(const float* in, float* out, std::int64_t n);
void tanh_f32_avx2(const float* in, float* out, std::int64_t n);
void erf_f32_avx2(const float* in, float* out, std::int64_t n);
void sigmoid_f32_avx2(const float* in, float* out, std::int64_t n);

}  // namespace quillen::array::detail
