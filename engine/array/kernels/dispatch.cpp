// Every choice between an AVX2 body and its generic twin (bodies.h), and of the few
// AVX-512 bodies beside them, in one place. use_native_kernels() and
// use_avx512_kernels() are read on each call, so the force_ hooks take effect at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/array/array.h"
#include "engine/array/cpu.h"
#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/snake.h"

namespace quillen::array {

// Picks, at run time, which body serves a kernel call: AVX2 or generic, with AVX-512 for some
// quantised products. Most functions here just test the CPU switch and forward their arguments.
// The quantised product spans several calls instead: a prepare function fills a QuantizedInput,
// pair_fixed_input may add a second layout to it, and quantized_rows then chooses the body from
// its fields. The input's layout therefore has to be settled before the product runs.
void half_to_float(const std::uint16_t* in, float* out, std::size_t count) {
  if (use_native_kernels()) return kernels::half_to_float_avx2(in, out, count);
  kernels::half_to_float_generic(in, out, count);
}
void float_to_half(const float* in, std::uint16_t* out, std::size_t count) {
  if (use_native_kernels()) return kernels::float_to_half_avx2(in, out, count);
  kernels::float_to_half_generic(in, out, count);
}
void bfloat16_to_float(const std::uint16_t* in, float* out, std::size_t count) {
  if (use_native_kernels()) return kernels::bfloat16_to_float_avx2(in, out, count);
  kernels::bfloat16_to_float_generic(in, out, count);
}
void float_to_bfloat16(const float* in, std::uint16_t* out, std::size_t count) {
  if (use_native_kernels()) return kernels::float_to_bfloat16_avx2(in, out, count);
  kernels::float_to_bfloat16_generic(in, out, count);
}

}  // namespace quillen::array

namespace quillen::array::kernels {
namespace {

// The AVX2 quantised product takes 8 bits, or 4 bits in whole units of 64 values.
bool native_quantized(int64_t K, int bits) { return use_native_kernels() && (bits == 8 || (bits == 4 && K % 64 == 0)); }

// The inputs quantized_rows gives the AVX-512 row body.
bool runs_avx512_rows(const QuantizedInput& in) {
  // Shared by pair_fixed_input and quantized_rows so that both agree on which inputs take this
  // body. Changing the test in just one of them would separate the pairing step from the product
  // it prepares for.
  return in.native && in.x_fixed && in.M < kSharedWeightInputs && in.K <= kAvx512InputValues && use_avx512_kernels();
}

}  // namespace

void dense_transposed_rows(const float* x, int64_t M, int64_t K, const void* w, Real w_type, float* out, int64_t ldo,
                           int64_t n_begin, int64_t n_end) {
  if (use_native_kernels())
    dense_transposed_rows_avx2(x, M, K, w, w_type, out, ldo, n_begin, n_end);
  else
    dense_transposed_rows_generic(x, M, K, w, w_type, out, ldo, n_begin, n_end);
}

void dense_rows(const float* x, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, float* out, int64_t ldo,
                int64_t n_begin, int64_t n_end) {
  if (use_native_kernels())
    dense_rows_avx2(x, M, K, w, w_type, N, out, ldo, n_begin, n_end);
  else
    dense_rows_generic(x, M, K, w, w_type, N, out, ldo, n_begin, n_end);
}

void dequantize_rows(const uint32_t* wq, const void* scales, const void* biases, Real scale_type, int64_t columns,
                     int group_size, int bits, float* out, int64_t row_begin, int64_t row_end) {
  // The row length does not matter here, unlike in native_quantized: 4-bit rows of any length take
  // the AVX2 body, and widths other than 4 and 8 go to the generic one.
  if (use_native_kernels() && (bits == 8 || bits == 4))
    dequantize_rows_avx2(wq, scales, biases, scale_type, columns, group_size, bits, out, row_begin, row_end);
  else
    dequantize_rows_generic(wq, scales, biases, scale_type, columns, group_size, bits, out, row_begin, row_end);
}

QuantizedInput prepare_quantized_input(const float* x, int64_t M, int64_t K, int group_size, int bits, float* storage) {
  // The body is decided at preparation from K and bits. With AVX2 on, K = 96 at 4 bits leaves a
  // remainder of 32 modulo 64 and is prepared for the generic product, while the same K at 8 bits
  // is prepared for AVX2.
  return prepare_quantized_input_for(x, M, K, group_size, bits, native_quantized(K, bits), storage);
}

bool fixed_input_applies(Real x_type, int64_t K, int bits) {
  // float32 inputs are turned away whatever the CPU; the half-precision types still need a width
  // and row length that the AVX2 product accepts.
  return x_type != Real::float32 && native_quantized(K, bits);
}

bool prepare_fixed_input(QuantizedInput& in, const void* x, Real x_type, int64_t M, int64_t K, int group_size, int bits,
                         int16_t* fixed, float* steps, float* sums) {
  // Returns before touching in, so a caller that gets false here still has its old contents. Past
  // this point in is reset, whatever the AVX2 body then returns.
  if (!fixed_input_applies(x_type, K, bits)) return false;
  in = QuantizedInput{};
  in.M = M;
  in.K = K;
  in.group_size = group_size;
  in.bits = bits;
  // Needs no further test: fixed_input_applies has just required native_quantized to hold.
  in.native = true;
  return prepare_fixed_input_avx2(in, x, x_type, fixed, steps, sums);
}

void pair_fixed_input(QuantizedInput& in, int16_t* paired) {
  // Does nothing for inputs that will not take the AVX-512 row body, so it can be called after any
  // fixed preparation. It has to come after that step, since the test reads M, K and x_fixed.
  if (!runs_avx512_rows(in)) return;
  pair_fixed_input_avx512(in, paired);
  // Just the pointer is kept, so the caller's buffer must stay alive and unchanged for as long as
  // in is used.
  in.x_paired = paired;
}

void quantized_rows(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                    Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  // The first two cases both need fixed-point input and split on M: below kSharedWeightInputs the
  // row body runs, from it upwards the many-row body. A small M with K above kAvx512InputValues
  // falls through to AVX2. The later cases test in.native and not the current CPU switch, because
  // the input was laid out for one body at preparation and the other must not be given it.
  if (runs_avx512_rows(in))
    quantized_rows_avx512(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
  else if (in.native && in.x_fixed && in.M >= kSharedWeightInputs && use_avx512_kernels())
    quantized_many_rows_avx512(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
  else if (in.native)
    quantized_rows_avx2(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
  else
    quantized_rows_generic(in, wq, scales, biases, scale_type, out, ldo, n_begin, n_end);
}

int64_t quantized_rows_per_call(const QuantizedInput& in) {
  // This is the condition of the many-row case in quantized_rows and has to change together with
  // it.
  if (in.native && in.x_fixed && in.M >= kSharedWeightInputs && use_avx512_kernels()) return in.M;
  // Aims at about 8192 input values per call, in multiples of four rows and no fewer than four. K
  // = 1024 gives 8; K = 1500 gives 5, cut to 4; K = 3000 gives 2, cut to 0 and raised to 4. K = 0
  // is counted as 1, which avoids the division by zero.
  return std::max<int64_t>(4, (1 << 13) / std::max<int64_t>(1, in.K) / 4 * 4);
}

float dot(const float* a, const void* b, Real b_type, int64_t n) {
  return use_native_kernels() ? dot_avx2(a, b, b_type, n) : dot_generic(a, b, b_type, n);
}

void axpy(float alpha, const void* x, Real x_type, float* y, int64_t n) {
  if (use_native_kernels())
    axpy_avx2(alpha, x, x_type, y, n);
  else
    axpy_generic(alpha, x, x_type, y, n);
}

void rms_norm_row(const float* x, const float* weight, float eps, int64_t n, float* y) {
  if (use_native_kernels())
    rms_norm_row_avx2(x, weight, eps, n, y);
  else
    rms_norm_row_generic(x, weight, eps, n, y);
}

// With traditional set the AVX2 body hands the row back to the generic one, so just the split-half
// layout gains from vectors.
void rope_row(const float* x, int64_t size, int64_t dims, bool traditional, const float* cosines, const float* sines,
              float* y) {
  if (use_native_kernels())
    rope_row_avx2(x, size, dims, traditional, cosines, sines, y);
  else
    rope_row_generic(x, size, dims, traditional, cosines, sines, y);
}

// Strides count elements, not bytes. A null allow leaves every key visible and a null add leaves
// the scores as they are. scratch needs room for keys floats and is overwritten.
void attention_row(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v, Real kv_type,
                   int64_t key_stride, int64_t value_stride, int64_t keys, float scale, const bool* allow,
                   const float* add, float* scratch, float* out) {
  if (use_native_kernels())
    attention_row_avx2(q, head_dim, value_dim, k, v, kv_type, key_stride, value_stride, keys, scale, allow, add,
                       scratch, out);
  else
    attention_row_generic(q, head_dim, value_dim, k, v, kv_type, key_stride, value_stride, keys, scale, allow, add,
                          scratch, out);
}

// All queries share one allow row and one add row. Query r uses scratch from r * keys and writes
// out at r * value_dim, so scratch must hold queries * keys floats.
void attention_rows_shared(const float* q, int64_t queries, int64_t head_dim, int64_t value_dim, const void* k,
                           const void* v, Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys,
                           float scale, const bool* allow, const float* add, float* scratch, float* out) {
  if (use_native_kernels())
    attention_rows_shared_avx2(q, queries, head_dim, value_dim, k, v, kv_type, key_stride, value_stride, keys, scale,
                               allow, add, scratch, out);
  else
    attention_rows_shared_generic(q, queries, head_dim, value_dim, k, v, kv_type, key_stride, value_stride, keys,
                                  scale, allow, add, scratch, out);
}

// The argument is pasted into three names: exp defines exp_f32, which calls exp_f32_avx2 or
// exp_f32_generic. A function added to the list below needs both of those bodies.
#define QUILLEN_MATH_DISPATCH(name)                         \
  void name##_f32(const float* in, float* out, int64_t n) { \
    if (use_native_kernels())                               \
      name##_f32_avx2(in, out, n);                          \
    else                                                    \
      name##_f32_generic(in, out, n);                       \
  }
QUILLEN_MATH_DISPATCH(exp)
QUILLEN_MATH_DISPATCH(log)
QUILLEN_MATH_DISPATCH(sin)
QUILLEN_MATH_DISPATCH(cos)
QUILLEN_MATH_DISPATCH(tanh)
QUILLEN_MATH_DISPATCH(erf)
QUILLEN_MATH_DISPATCH(sigmoid)
#undef QUILLEN_MATH_DISPATCH

BlockKernel block_kernel(KernelOp op, Compute compute) {
  // The choice is made when the kernel is fetched, so one that a caller keeps is not swapped if
  // the CPU switch changes later.
  return use_native_kernels() ? block_kernel_avx2(op, compute) : block_kernel_generic(op, compute);
}

void snake_row(const void* x, Real x_type, const float* a, const float* ib, void* out, Real out_type, int64_t n) {
  if (use_native_kernels())
    snake_row_avx2(x, x_type, a, ib, out, out_type, n);
  else
    snake_row_generic(x, x_type, a, ib, out, out_type, n);
}

void finish_row(const RowFinish& finish, float* v, int64_t n) {
  if (use_native_kernels())
    finish_row_avx2(finish, v, n);
  else
    finish_row_generic(finish, v, n);
}

}  // namespace quillen::array::kernels
