// Causal per-tap convolutions with the work that follows them folded into the
// product: a residual branch added before the rounding, and a snake activation
// of the rounded result. Stacks of convolutions with residual units then make
// one pass over their activations per product instead of three or four.
//
//   ConvTapsExtras extras;
//   extras.snake_a = a;  extras.snake_ib = ib;  extras.keep_y = false;
//   ConvTapsResult r = conv1d_taps_fused(cache, x, w, bias, 3, extras);
//   // r.activated == snake(conv1d_taps(concatenate({cache, x}, 1), w, bias, 3), a, ib)
//
// Results are fresh arrays owned by the caller. Any thread may call these (the
// work runs on the array layer's pool); results do not depend on the thread
// count. Misfitting shapes or non-float types throw ArrayError.
#pragma once

#include <optional>

#include "engine/array/array.h"

namespace quillen::array {

// What happens to a tap convolution's float32 sums after the taps.
struct ConvTapsExtras {
  // [N, T, C_out], added to the sums before their one rounding. With
  // residual_bias ([C_out]) the branch is (residual + residual_bias) rounded to
  // their promoted type first, as a separate addition would leave it.
  std::optional<Array> residual;
  std::optional<Array> residual_bias;
  // Both or neither ([C_out] each): also return snake(y) = y + ib · sin²(a · y),
  // computed in float32 from the rounded y and rounded to y's type.
  std::optional<Array> snake_a;
  std::optional<Array> snake_ib;
  // False: y itself is not needed, only its activation (which must then be asked for).
  bool keep_y = true;
};

struct ConvTapsResult {
  Array y;          // [N, T, C_out]; not set when keep_y is false
  Array activated;  // snake(y); set only when the snake parameters are given
};

// The tap convolution of conv1d_taps (nn.h) over `history` followed by x along
// the time axis, without building that concatenation: history [N, H, C_in]
// (H may be 0, or history an empty Array), x [N, L, C_in], w [K, C_in, C_out],
// T = H + L − (K − 1)·dilation output rows. y[t] = bias + Σ_k in[t + k·dilation] · w[k]
// (+ the residual branch), all in float32, rounded once to the promoted type of
// history, x, w, bias and residual.
ConvTapsResult conv1d_taps_fused(const Array& history, const Array& x, const Array& w, const std::optional<Array>& bias,
                                 int dilation, const ConvTapsExtras& extras);

}  // namespace quillen::array
