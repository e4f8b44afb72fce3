// AVX2 build of the element-wise block kernels (see elementwise_kernels.inc).
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/array/elementwise.h"

namespace quillen::array::detail::avx2 {
#include "engine/array/elementwise_kernels.inc"
}  // namespace quillen::array::detail::avx2
