// Portable build of the element-wise block kernels, and the run-time choice
// between it and the AVX2 build.
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/array/cpu.h"
#include "engine/array/detail.h"
#include "engine/array/elementwise.h"

namespace quillen::array::detail {

namespace portable {
#include "engine/array/elementwise_kernels.inc"
}  // namespace portable

BlockKernel kernel(KernelOp op, Compute compute) {
  BlockKernel found = use_avx2() ? avx2::find_kernel(op, compute) : portable::find_kernel(op, compute);
  if (found == nullptr) fail("element-wise operation not defined for this element type");
  return found;
}

}  // namespace quillen::array::detail
