// Snake activation and tap-convolution row finish: the generic bodies.
#include "engine/array/kernels/snake.h"

#include <algorithm>
#include <cmath>

#include "engine/array/kernels/bodies.h"

namespace quillen::array::kernels {
namespace {

// Values per block of the generic bodies' stack buffers.
constexpr int64_t kBlock = 256;

// v rounded to `type` and read back.
void round_block(float* v, Real type, int64_t n) {
  if (type == Real::float32) return;
  // The stack buffer holds one block, so n must not exceed kBlock; the row loop cuts its counts to
  // that.
  uint16_t bits[kBlock];
  from_float(v, type, bits, n);
  to_float(bits, type, v, n);
}

// out = round(y + ib · sin²(a · y)) for one block.
void snake_block(const float* y, const float* a, const float* ib, void* out, Real out_type, int64_t n) {
  float result[kBlock];
  for (int64_t i = 0; i < n; ++i) {
    const float s = std::sin(a[i] * y[i]);
    result[i] = y[i] + ib[i] * (s * s);
  }
  from_float(result, out_type, out, n);
}

// The count is in elements of `type`, not bytes: element 256 of a bfloat16 row starts 512 bytes
// in.
char* advance(void* p, Real type, int64_t count) {
  return static_cast<char*>(p) + count * static_cast<int64_t>(real_size(type));
}
const char* advance(const void* p, Real type, int64_t count) {
  return static_cast<const char*>(p) + count * static_cast<int64_t>(real_size(type));
}

}  // namespace

void snake_row_generic(const void* x, Real x_type, const float* a, const float* ib, void* out, Real out_type,
                       int64_t n) {
  float y[kBlock];
  for (int64_t i = 0; i < n; i += kBlock) {
    // The last block takes what remains: n = 600 runs as 256, 256 and 88, and n = 0 runs no block.
    const int64_t count = std::min(kBlock, n - i);
    to_float(advance(x, x_type, i), x_type, y, count);
    snake_block(y, a + i, ib + i, advance(out, out_type, i), out_type, count);
  }
}

void finish_row_generic(const RowFinish& f, float* v, int64_t n) {
  float branch[kBlock];
  for (int64_t i = 0; i < n; i += kBlock) {
    const int64_t count = std::min(kBlock, n - i);
    float* sums = v + i;
    // The bias belongs to the residual branch, so a residual_bias without a residual has no
    // effect.
    if (f.residual) {
      to_float(advance(f.residual, f.residual_type, i), f.residual_type, branch, count);
      if (f.residual_bias) {
        for (int64_t j = 0; j < count; ++j) branch[j] += f.residual_bias[i + j];
        // The biased branch is rounded on its own before it joins the sums; without a bias it is
        // added just as converted.
        round_block(branch, f.residual_round, count);
      }
      for (int64_t j = 0; j < count; ++j) sums[j] += branch[j];
    }
    // Rounded in place even when f.out is null, because the activation below must start from y as
    // out_type holds it, not from the raw sums.
    round_block(sums, f.out_type, count);
    if (f.out) from_float(sums, f.out_type, advance(f.out, f.out_type, i), count);
    if (f.activated)
      snake_block(sums, f.snake_a + i, f.snake_ib + i, advance(f.activated, f.out_type, i), f.out_type, count);
  }
}

}  // namespace quillen::array::kernels
