// The layers of the codec decoder's step (codec.h): snake activation, causal
// convolution with its streaming cache, rotary tables and sliding-window mask,
// transformer, head upsampling stage and body block.
//
//   auto [y, next] = codec::causalConv(x, tensors.at("head.pre_conv.w"), tensors.at("head.pre_conv.b"), cache, 1);
//
// Activations are [1, time, channels]; matrices are stored [inputs, outputs]
// and applied as they are. Each streaming layer takes its cache and returns
// the next one. Every function is pure (tensors and config are only read), so
// any thread may call it. Tensors are expected to fit (the decoder checks the
// file at load); a misfit throws ArrayError from the array layer.
#pragma once

#include <string>
#include <vector>

#include "engine/array/array.h"
#include "engine/model/codec.h"
#include "engine/model/config.h"

namespace quillen::codec {

using array::Array;

// y = x + ib * sin(a * x)^2 per channel, in float32; result in x's type.
// a and ib are used as stored (no exponent or reciprocal applied).
Array snake(const Array& x, const Array& a, const Array& ib);

struct ConvResult {
  Array y;      // [1, T, Cout]
  Array cache;  // the last (K - 1) * dilation input frames, [1, L, Cin]
};
// Causal convolution: the cache supplies the left context, so row t of y
// depends on input frames t - (K-1)*dilation .. t. Weight layout by its type:
// float32 [Cout, K, Cin] (one convolution), otherwise [K, Cin, Cout] (one
// product per tap, accumulated in float32). b may be a null Array (no bias).
ConvResult causalConv(const Array& x, const Array& w, const Array& b, const Array& cache, int dilation);

// -x[..., h/2:] followed by x[..., :h/2] along the last axis.
Array rotateHalf(const Array& x);

// 1 / theta^(k / headDim) for k = 0, 2, 4, ... < headDim, in single precision.
std::vector<float> rotaryInverseFrequencies(int headDim, float theta);

// Rotary cos and sin [n, 2 * |inverseFrequencies|] float32 and the mask [n, window - 1 + n]
// bool for positions start .. start + n - 1. Mask column i stands for key
// position start - (window - 1) + i; true when 0 <= key <= query and
// key > query - window.
CodecDecoder::Aux rotaryAndMask(const std::vector<float>& inverseFrequencies, int window, int start, int n);

struct TransformerResult {
  Array x;                    // [1, T, headOut]
  std::vector<Array> keys;    // new key caches, layer order, [1, heads, W-1, headDim]
  std::vector<Array> values;  // new value caches
};
// The sliding-window transformer ("head.tr."), layers 0 .. layers-1.
TransformerResult transformer(const CodecTensors& tensors, const CodecConfig& codec, int layers, const Array& x,
                              const Array& cos, const Array& sin, const Array& mask,
                              const std::vector<Array>& keyCaches, const std::vector<Array>& valueCaches);

struct StageResult {
  Array x;      // [1, 2T, C]
  Array cache;  // the last 6 rows of the depthwise convolution's input
};
// Head upsampling stage j ("head.up.<j>."): doubles time.
StageResult upsample(const CodecTensors& tensors, int j, const Array& x, const Array& cache);

// The parameters a and ib of one snake activation ([C] each).
struct Snake {
  Array a, ib;
};
// The snake stored as prefix + "a" and prefix + "ib", e.g. "body.blocks.0.snake.".
Snake snakeOf(const CodecTensors& tensors, const std::string& prefix);

struct ActivatedConv {
  Array activated;  // snake(y) of the causal convolution's y, [1, T, Cout]
  Array cache;      // as ConvResult::cache
};
// snake(causalConv(x, w, b, cache, dilation).y) and the new cache. With tap
// weights (not float32) the activation is applied as the product's rows are
// finished, so y is never stored.
ActivatedConv causalConvSnake(const Array& x, const Array& w, const Array& b, const Array& cache, int dilation,
                              const Snake& activation);

struct BlockResult {
  Array activated;                // next(block output), [1, rate * T, Cout]
  Array cache;                    // last activated input frame, [1, 1, Cin]
  std::vector<Array> unitCaches;  // the three residual units' new caches
};
// Body block m ("body.blocks.<m>."): transposed convolution by `rate`, then
// residual units at dilations 1, 3, 9. Takes its input already activated,
// a = snake(x, "snake.a", "snake.ib"), and returns its output activated by `next`
// (the following block's input snake, or the final snake): each activation is
// made by the product that precedes it.
// `transposedTaps` is transposedConvolutionTaps(tensors, m), built once at load.
BlockResult block(const CodecTensors& tensors, int m, int rate, const Array& transposedTaps, const Array& a,
                  const Array& cache, const std::vector<Array>& unitCaches, const Snake& next);

// Block m's transposed convolution as the two taps of a causal convolution,
// "tw_b" (previous frame) then "tw_a" (current frame): [2, Cin, rate * Cout] in
// their element type. One product over both taps rounds once and runs faster
// than two; the copy costs the size of the two matrices.
Array transposedConvolutionTaps(const CodecTensors& tensors, int m);

struct OutputResult {
  Array audio;  // [1, Tn] float32 in [-1, 1]
  Array cache;  // tap contributions of the last 6 steps, [1, 6, 7] float32
};
// The 7-tap output convolution ("body.conv_out.") of y = snake(x, "body.snake_out.a",
// "body.snake_out.ib"), which the caller has applied.
OutputResult outputConv(const CodecTensors& tensors, const Array& y, const Array& cache);

// The tensor `name`; throws CodecError when it is missing.
const Array& tensor(const CodecTensors& tensors, const std::string& name);

}  // namespace quillen::codec
