/*
 * Multiplies gate by its own sigmoid and by up, block by block over the pool. Each task widens a
 * block of both inputs to float32 in its thread's scratch, computes there and converts the result
 * straight into the output. Blocks cover disjoint output ranges, so the tasks need no locking.
 */
#include "engine/array/gated.h"

#include <algorithm>

#include "engine/array/internal/detail.h"
#include "engine/array/internal/elementwise.h"
#include "engine/array/internal/nn_internal.h"
#include "engine/array/pool.h"

namespace quillen::array {

using namespace nn_internal;

Array silu_multiply(const Array& gate, const Array& up) {
  const char* op = "silu_multiply";
  require_floating(gate, op, "gate");
  require_floating(up, op, "up");
  if (gate.shape() != up.shape())
    fail(op, "gate " + shape_string(gate.shape()) + " and up " + shape_string(up.shape()) + " differ in shape");
  const Dtype dtype = promote_types(gate.dtype(), up.dtype());
  // Flat offsets below assume adjacent elements, so a strided view is copied first; a contiguous
  // array is used as it is.
  const Array g = packed(gate);
  const Array u = packed(up);
  Array out = Array::empty(gate.shape(), dtype);
  const int64_t count = static_cast<int64_t>(out.size());
  if (count == 0) return out;
  const auto* g_bytes = static_cast<const char*>(g.raw_data());
  const auto* u_bytes = static_cast<const char*>(u.raw_data());
  auto* out_bytes = static_cast<char*>(out.raw_data());
  const int64_t g_size = static_cast<int64_t>(g.itemsize());
  const int64_t u_size = static_cast<int64_t>(u.itemsize());
  const int64_t out_size = static_cast<int64_t>(out.itemsize());
  // Even a decoding step's few thousand values go out in small tasks: gate and up
  // were just written by the product's threads, and pulling them over to one core
  // costs more than the pool round trip.
  const int64_t block = count <= 16384 ? 512 : 4096;
  // Rounds up to whole blocks: 1000 values at block 512 give 2 tasks' worth, the second holding
  // 488.
  parallel_for((count + block - 1) / block, 1, [&](int64_t begin, int64_t end) {
    // Separate slots keep the three buffers from overlapping.
    float* gf = thread_scratch(kScratchInput, static_cast<std::size_t>(block));
    float* uf = thread_scratch(kScratchWeights, static_cast<std::size_t>(block));
    float* sf = thread_scratch(kScratchOutput, static_cast<std::size_t>(block));
    for (int64_t b = begin; b < end; ++b) {
      const int64_t first = b * block;
      const int64_t n = std::min(block, count - first);
      detail::convert(g_bytes + first * g_size, g.dtype(), gf, float32, static_cast<std::size_t>(n));
      detail::convert(u_bytes + first * u_size, u.dtype(), uf, float32, static_cast<std::size_t>(n));
      kernels::sigmoid_f32(gf, sf, n);
      // `sf` enters holding the sigmoid and is overwritten in place; `gf` must still hold the raw
      // gate here.
      for (int64_t i = 0; i < n; ++i) sf[i] = gf[i] * sf[i] * uf[i];
      detail::convert(sf, float32, out_bytes + first * out_size, dtype, static_cast<std::size_t>(n));
    }
  });
  return out;
}

}  // namespace quillen::array
