// The gated activation of a feed-forward layer, fused: SiLU(gate) × up.
//
//   Array joined = quantized_matmul(h, w_gate_up, ...);      // [1, T, 2F]
//   Array a = silu_multiply(slice(joined, {0, 0, 0}, {1, T, F}), slice(joined, {0, 0, F}, {1, T, 2 * F}));
//
// One pass instead of an activation and a product: gate and up are read once and
// the result is rounded once. Threads and errors as in nn.h.
#pragma once

#include "engine/array/array.h"

namespace quillen::array {

// gate · sigmoid(gate) · up element-wise in float32, rounded once to
// promote_types(gate, up). gate and up are floating arrays of one shape (views
// allowed); the result is a fresh packed array of that shape.
Array silu_multiply(const Array& gate, const Array& up);

}  // namespace quillen::array
