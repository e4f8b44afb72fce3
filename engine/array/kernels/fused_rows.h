// The two builds behind the fused row kernels of kernels.h (rms_norm_row, rope_row,
// attention_row), which pick one per process like the other dispatched kernels. Both
// take the arguments documented there. The AVX2 builds may contract products and sums
// into fused multiply-adds, and the attention build exponentiates a whole row of
// scores at once, so the two builds round differently (each deterministically).
#pragma once

#include <cstdint>

#include "engine/array/kernels/kernels.h"

namespace quillen::array::kernels {

void rms_norm_row_portable(const float* x, const float* weight, float eps, int64_t n, float* y);
void rms_norm_row_avx2(const float* x, const float* weight, float eps, int64_t n, float* y);

void rope_row_portable(const float* x, int64_t size, int64_t dims, bool traditional, const float* cosines,
                       const float* sines, float* y);
void rope_row_avx2(const float* x, int64_t size, int64_t dims, bool traditional, const float* cosines,
                   const float* sines, float* y);

void attention_row_portable(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                            Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys, float scale,
                            const bool* allow, const float* add, float* scratch, float* out);
void attention_row_avx2(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                        Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys, float scale,
                        const bool* allow, const float* add, float* scratch, float* out);

}  // namespace quillen::array::kernels
