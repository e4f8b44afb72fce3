// Internal: the element-wise engine shared by the operation sources. Its block
// kernels and float32 math are in kernels/kernels.h.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/array/array.h"
#include "engine/array/kernels/kernels.h"

namespace quillen::array::detail {

using kernels::BlockKernel;
using kernels::Compute;
using kernels::KernelOp;

// The block kernel for op over operands of compute type `compute` (kernels.h).
// Throws ArrayError when the pair does not exist.
BlockKernel kernel(KernelOp op, Compute compute);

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

}  // namespace quillen::array::detail
