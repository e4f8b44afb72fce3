// AVX2 build of the element-wise block kernels.
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/array/kernels/bodies.h"

namespace quillen::array::kernels {
namespace {
#include "engine/array/kernels/elementwise_blocks.inc"
}  // namespace

BlockKernel block_kernel_avx2(KernelOp op, Compute compute) { return find_block_kernel(op, compute); }

}  // namespace quillen::array::kernels
