// Snake activation kernels, and the row finish of the tap convolutions that
// apply it (nn_conv.h): residual branch, rounding, activation in one pass.
//
//   kernels::snake_row(x, Real::bfloat16, a, ib, out, Real::bfloat16, n);
//
// Raw row-major buffers; a, ib and residual biases are float32, one value per
// element of the row. Each entry point has an AVX2 body and a generic twin,
// chosen in dispatch.cpp (they may round differently; each is deterministic, and
// the value of an element never depends on where in the row it sits). Nothing
// here throws or keeps state; any thread may call.
#pragma once

#include <cstdint>

#include "engine/array/kernels/kernels.h"

namespace quillen::array::kernels {

// out[i] = x[i] + ib[i] · sin²(a[i] · x[i]), in float32, rounded once to out_type.
void snake_row(const void* x, Real x_type, const float* a, const float* ib, void* out, Real out_type, int64_t n);

// How one row of float32 sums becomes its results. Null pointers skip a part.
struct RowFinish {
  // Added before the rounding: residual (+ residual_bias, then rounded to residual_round).
  const void* residual = nullptr;
  Real residual_type = Real::float32;
  const float* residual_bias = nullptr;
  Real residual_round = Real::float32;
  // The sums rounded to out_type are y; stored when out is set.
  void* out = nullptr;
  Real out_type = Real::float32;
  // snake(y) with these parameters, in out_type, stored when activated is set.
  const float* snake_a = nullptr;
  const float* snake_ib = nullptr;
  void* activated = nullptr;
};

// Finishes n sums (v is scratch: its contents are undefined afterwards).
void finish_row(const RowFinish& finish, float* v, int64_t n);

}  // namespace quillen::array::kernels
