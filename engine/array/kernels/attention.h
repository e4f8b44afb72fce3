// The two builds behind kernels::attention_row (kernels.h), which picks one per
// process like the other dispatched kernels. Both take the arguments documented
// there; the AVX2 build exponentiates a whole row of scores at once, so the two
// round differently (each deterministically).
#pragma once

#include <cstdint>

#include "engine/array/kernels/kernels.h"

namespace quillen::array::kernels {

void attention_row_portable(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                            Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys, float scale,
                            const bool* allow, const float* add, float* scratch, float* out);
void attention_row_avx2(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v,
                        Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys, float scale,
                        const bool* allow, const float* add, float* scratch, float* out);

}  // namespace quillen::array::kernels
