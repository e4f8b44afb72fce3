// Products and sums as the kernels' compiler options build them, for the test
// that keeps those options from fusing multiply-adds the source does not ask for.
#include <immintrin.h>

#include "engine/array/kernels/kernels.h"

namespace quillen::array::kernels {

float native_multiply_then_add(float a, float b, float c) { return a * b + c; }

void native_multiply_then_add8(const float* a, const float* b, const float* c, float* out) {
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b)), _mm256_loadu_ps(c)));
}

}  // namespace quillen::array::kernels
