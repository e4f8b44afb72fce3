// The two bodies behind each dispatched entry point of kernels.h and snake.h: a
// generic scalar one (in the family's .cpp) and an AVX2/FMA/F16C one (in its
// *_avx2.cpp, compiled with -mavx2 -mfma -mf16c). Both take the arguments the entry
// point documents. dispatch.cpp alone chooses between them; nothing outside
// kernels/ includes this header.
//
// An AVX2 body may only run when use_native_kernels() (cpu.h) is true. The AVX2 bodies may
// contract products and sums into fused multiply-adds, and the attention body
// exponentiates a whole row of scores at once, so the two round differently (each
// deterministically).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/snake.h"

namespace quillen::array::kernels {

// ---- bulk conversions (array.h) ---------------------------------------------------

void half_to_float_generic(const uint16_t* in, float* out, std::size_t count);
void half_to_float_avx2(const uint16_t* in, float* out, std::size_t count);
void float_to_half_generic(const float* in, uint16_t* out, std::size_t count);
void float_to_half_avx2(const float* in, uint16_t* out, std::size_t count);
void bfloat16_to_float_generic(const uint16_t* in, float* out, std::size_t count);
void bfloat16_to_float_avx2(const uint16_t* in, float* out, std::size_t count);
void float_to_bfloat16_generic(const float* in, uint16_t* out, std::size_t count);
void float_to_bfloat16_avx2(const float* in, uint16_t* out, std::size_t count);

// ---- dense products ------------------------------------------------------------------

void dense_transposed_rows_generic(const float* x, int64_t M, int64_t K, const void* w, Real w_type, float* out,
                                   int64_t ldo, int64_t n_begin, int64_t n_end);
void dense_transposed_rows_avx2(const float* x, int64_t M, int64_t K, const void* w, Real w_type, float* out,
                                int64_t ldo, int64_t n_begin, int64_t n_end);
void dense_rows_generic(const float* x, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, float* out,
                        int64_t ldo, int64_t n_begin, int64_t n_end);
void dense_rows_avx2(const float* x, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, float* out,
                     int64_t ldo, int64_t n_begin, int64_t n_end);

// ---- affine quantisation -------------------------------------------------------------

void dequantize_rows_generic(const uint32_t* wq, const void* scales, const void* biases, Real scale_type,
                             int64_t columns, int group_size, int bits, float* out, int64_t row_begin, int64_t row_end);
// bits 8 and 4 only; the same values as the generic body (one multiply-add each).
void dequantize_rows_avx2(const uint32_t* wq, const void* scales, const void* biases, Real scale_type, int64_t columns,
                          int group_size, int bits, float* out, int64_t row_begin, int64_t row_end);

// `for_avx2` selects the reordering of the AVX2 4-bit body.
QuantizedInput prepare_quantized_input_for(const float* x, int64_t M, int64_t K, int group_size, int bits,
                                           bool for_avx2, float* storage);
// `in` with M, K, group_size and bits set; bits 8, or 4 with K a multiple of 64.
bool prepare_fixed_input_avx2(QuantizedInput& in, const void* x, Real x_type, int16_t* fixed, float* steps,
                              float* sums);

// From this many fixed-point input rows, the products are bound by arithmetic
// rather than by the weights' bytes, and the AVX2 body at 8 bits shares each
// weight row among the input rows instead of reading rows in pairs.
constexpr int64_t kSharedWeightInputs = 4;

void quantized_rows_generic(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                            Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end);
// bits 8, or bits 4 with K a multiple of 64; `in` prepared for it (native). Uses the
// fixed-point input when `in` has one.
void quantized_rows_avx2(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                         Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end);
// Fixed-point inputs (in.x_fixed) of kSharedWeightInputs rows or more, at bits 8, or
// 4 with K a multiple of 64: AVX-512 VNNI tiles of input rows by weight rows
// (quantized_many_avx512.cpp, needs use_avx512_kernels()), the same bits as
// quantized_rows_avx2 gives.
void quantized_many_rows_avx512(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                                Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end);

// The longest input row the AVX-512 row body takes (its paired copy of the input
// lives on the stack).
constexpr int64_t kAvx512InputValues = 4096;

// Fixed-point inputs (in.x_fixed) of fewer than kSharedWeightInputs rows and at most
// kAvx512InputValues values each, at bits 8, or 4 with K a multiple of 64: the
// AVX-512 VNNI body (quantized_avx512.cpp, needs use_avx512_kernels()), the same
// bits as quantized_rows_avx2 gives.
void quantized_rows_avx512(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                           Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end);
// in.x_fixed's rows in quantized_rows_avx512's paired order, into `paired` (in.M * in.K).
void pair_fixed_input_avx512(const QuantizedInput& in, int16_t* paired);

// ---- vector primitives -------------------------------------------------------------------

float dot_generic(const float* a, const void* b, Real b_type, int64_t n);
float dot_avx2(const float* a, const void* b, Real b_type, int64_t n);
void axpy_generic(float alpha, const void* x, Real x_type, float* y, int64_t n);
void axpy_avx2(float alpha, const void* x, Real x_type, float* y, int64_t n);

// ---- fused row operations ----------------------------------------------------------------

void rms_norm_row_generic(const float* x, const float* weight, float eps, int64_t n, float* y);
void rms_norm_row_avx2(const float* x, const float* weight, float eps, int64_t n, float* y);

void rope_row_generic(const float* x, int64_t size, int64_t dims, bool traditional, const float* cosines,
                      const float* sines, float* y);
void rope_row_avx2(const float* x, int64_t size, int64_t dims, bool traditional, const float* cosines,
                   const float* sines, float* y);

void attention_row_generic(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                           Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys, float scale,
                           const bool* allow, const float* add, float* scratch, float* out);
void attention_row_avx2(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v, Real kv_type,
                        int64_t key_stride, int64_t value_stride, int64_t keys, float scale, const bool* allow,
                        const float* add, float* scratch, float* out);
void attention_rows_shared_generic(const float* q, int64_t queries, int64_t head_dim, int64_t value_dim, const void* k,
                                   const void* v, Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys,
                                   float scale, const bool* allow, const float* add, float* scratch, float* out);
void attention_rows_shared_avx2(const float* q, int64_t queries, int64_t head_dim, int64_t value_dim, const void* k,
                                const void* v, Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys,
                                float scale, const bool* allow, const float* add, float* scratch, float* out);

// ---- float32 math --------------------------------------------------------------------------

void exp_f32_generic(const float* in, float* out, int64_t n);
void log_f32_generic(const float* in, float* out, int64_t n);
void sin_f32_generic(const float* in, float* out, int64_t n);
void cos_f32_generic(const float* in, float* out, int64_t n);
void tanh_f32_generic(const float* in, float* out, int64_t n);
void erf_f32_generic(const float* in, float* out, int64_t n);
void sigmoid_f32_generic(const float* in, float* out, int64_t n);
void exp_f32_avx2(const float* in, float* out, int64_t n);
void log_f32_avx2(const float* in, float* out, int64_t n);
void sin_f32_avx2(const float* in, float* out, int64_t n);
void cos_f32_avx2(const float* in, float* out, int64_t n);
void tanh_f32_avx2(const float* in, float* out, int64_t n);
void erf_f32_avx2(const float* in, float* out, int64_t n);
void sigmoid_f32_avx2(const float* in, float* out, int64_t n);

// ---- element-wise blocks: one source compiled twice ---------------------------------------

BlockKernel block_kernel_generic(KernelOp op, Compute compute);
BlockKernel block_kernel_avx2(KernelOp op, Compute compute);

// ---- snake activation and row finish (snake.h) ---------------------------------------------

void snake_row_generic(const void* x, Real x_type, const float* a, const float* ib, void* out, Real out_type,
                       int64_t n);
void snake_row_avx2(const void* x, Real x_type, const float* a, const float* ib, void* out, Real out_type, int64_t n);
void finish_row_generic(const RowFinish& finish, float* v, int64_t n);
void finish_row_avx2(const RowFinish& finish, float* v, int64_t n);

}  // namespace quillen::array::kernels
