// The tensor inventory of codec.safetensors: every name with its shape and role,
// derived from the widths the file carries and the configuration's codec sizes.
//
//   CodecWidths w = codecWidthsFromTensors(tensors, cfg.codec);  // throws CodecError
//   for (const CodecTensorEntry& t : codecTensorInventory(w, cfg.codec)) { ... }
//
// The decoder checks a loaded file against it (every tensor present, of a
// floating type, in the exact shape its layout needs); make-test-voice and the
// tests write random weights from it. Plain functions of their arguments;
// callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "engine/array/array.h"
#include "engine/model/codec.h"
#include "engine/model/config.h"

namespace quillen {

// One body block: a transposed convolution that multiplies time by `rate`,
// then three residual units at dilations 1, 3 and 9.
struct CodecBlockWidths {
  int in = 0;                      // channels in
  int out = 0;                     // channels out
  int rate = 0;                    // upsampling factor (the configuration's entry)
  int unitKernels[3] = {7, 7, 7};  // kernel size of each residual unit's convolution
};

// The widths that only the tensors give (no configuration key holds them).
struct CodecWidths {
  int groups = 0;      // code groups: 1 + rows of "head.cb_rest" / codebookSize
  int embed = 0;       // E, code embedding width
  int model = 0;       // D, after the projections
  int preConvOut = 0;  // first causal convolution: D -> preConvOut
  int preConvKernel = 0;
  int transformer = 0;  // transformer width ("head.tr.in_w" columns)
  int transformerLayers = 0;
  int headOut = 0;               // width after the transformer and through the head stages
  std::vector<int> stageHidden;  // per head stage: hidden width of its feed-forward
  int conv0Out = 0;              // second causal convolution: headOut -> conv0Out
  int conv0Kernel = 0;
  std::vector<CodecBlockWidths> blocks;
  array::Dtype headType = array::float32;  // element type of "head.proj_first"
  array::Dtype bodyType = array::float32;  // element type of "body.blocks.0.tw_a"
};

// What a tensor is, which fixes its layout and (for random weights) its scale.
enum class CodecTensorRole {
  table,        // embedding rows
  matrix,       // [inputs, outputs]
  residualOut,  // [inputs, outputs], closing a residual unit's branch
  convolution,  // float32: [Cout, K, Cin]; other types: [K, Cin, Cout]
  depthwise,    // [taps, channels]
  bias,         // per output
  normWeight,   // RMS / layer norm weight
  normBias,     // layer norm bias
  layerScale,   // residual branch scale
  snakeAlpha,   // multiplies inside the snake's sine
  snakeBeta,    // multiplies the snake's squared sine
  outputTaps,   // "body.conv_out.w" [C, 7]
};

// Kernel size, input and output channels of a convolution weight.
struct CodecConvDims {
  int kernel = 0, in = 0, out = 0;
};

struct CodecTensorEntry {
  std::string name;
  array::Shape shape;  // as stored in `dtype` (a convolution's depends on it)
  CodecTensorRole role;
  array::Dtype dtype;  // the head or body type of its part of the decoder
  int fanIn = 1;       // inputs summed per output (matrices, convolutions)
  CodecConvDims conv;  // for role convolution
};

// A convolution weight's shape for its element type (the layout rule above).
array::Shape codecConvShape(array::Dtype dtype, int kernel, int in, int out);
// Kernel size and channels of a convolution weight, read by the layout rule.
// Throws CodecError when the weight is not 3-d.
CodecConvDims codecConvDims(const std::string& name, const array::Array& weight);

// Reads the widths from a tensor map. Throws CodecError naming the first
// missing or misfitting tensor or configuration value.
CodecWidths codecWidthsFromTensors(const CodecTensors& tensors, const CodecConfig& codec);

// Every tensor the decoder reads, in a fixed order.
std::vector<CodecTensorEntry> codecTensorInventory(const CodecWidths& widths, const CodecConfig& codec);

// Checks a tensor map against the inventory. Throws CodecError naming the
// first missing tensor, non-floating tensor or wrong shape.
void checkCodecTensors(const CodecTensors& tensors, const CodecWidths& widths, const CodecConfig& codec);

}  // namespace quillen
