// Small codec decoders with random weights in the real format, for the codec tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/array/all.h"
#include "engine/model/codec.h"
#include "engine/model/codec_layout.h"
#include "engine/model/config.h"
#include "testing/seeded_random.h"

namespace quillen::codectest {

using array::Array;

using Random = quillen::testing::SeededRandom;

// The generator advances by as many draws as the shape has elements, so the order of calls decides
// which values each array receives.
inline Array randomArray(Random& random, const array::Shape& shape, double scale, array::Dtype dtype = array::float32,
                         double mean = 0.0) {
  return Array(random.normals(array::shape_size(shape), scale, mean), shape, dtype);
}

// Sizes of a tiny decoder: 2 head stages and body rates 8, 5, 4, 3, so one
// frame decodes to 1920 samples as in a real voice; a window of 4 frames, so
// attention history crosses chunk boundaries.
inline CodecConfig tinyCodecConfig() {
  CodecConfig c;
  c.codebookSize = 16;
  c.heads = 2;
  c.headDim = 8;
  c.intermediate = 24;
  c.slidingWindow = 4;
  // This eps goes to the transformer's RMS norms; the layer norm of a head stage is checked with
  // 1e-6 instead.
  c.eps = 1e-5f;
  c.ropeTheta = 10000.0f;
  // These rates must repeat the third number of each `blocks` entry in tinyCodecWidths. The two
  // head stages double the frame count, so one frame gives 2 * 2 * 8 * 5 * 4 * 3 = 1920 samples.
  c.upsampleRates = {8, 5, 4, 3};
  return c;
}

// Neighbouring widths have to agree: `conv0Out` is the input width of the first block, and the 4
// channels leaving the last block are what the output convolution reads.
inline CodecWidths tinyCodecWidths(array::Dtype headType, array::Dtype bodyType, int groups = 3) {
  CodecWidths w;
  w.groups = groups;
  w.embed = 8;
  w.model = 12;
  w.preConvOut = 16;
  w.preConvKernel = 3;
  w.transformer = 16;
  w.transformerLayers = 2;
  w.headOut = 12;
  w.stageHidden = {20, 24};
  w.conv0Out = 16;
  w.conv0Kernel = 5;
  // Each entry is input width, output width, rate and the kernels of the three residual units. An
  // input width equals the output width before it, and the lone kernel of 3 gives one unit a
  // shorter cache than its neighbours.
  w.blocks = {{16, 8, 8, {7, 7, 7}}, {8, 8, 5, {7, 3, 7}}, {8, 4, 4, {7, 7, 7}}, {4, 4, 3, {7, 7, 7}}};
  w.headType = headType;
  w.bodyType = bodyType;
  return w;
}

// The spread follows the tensor's role so that activations keep a moderate size through the
// layers. With a fan-in of 16 a matrix gets deviation 0.25, and summing 16 unit inputs then gives
// variance 16 * 1/16 = 1.
inline Array randomCodecTensor(const CodecTensorEntry& t, Random& random) {
  using R = CodecTensorRole;
  const double fan = std::sqrt(double(t.fanIn));
  switch (t.role) {
    case R::table:
      return randomArray(random, t.shape, 1.0, t.dtype);
    case R::matrix:
    case R::convolution:
      return randomArray(random, t.shape, 1.0 / fan, t.dtype);
    case R::residualOut:
      return randomArray(random, t.shape, 0.3 / fan, t.dtype);
    case R::depthwise:
      return randomArray(random, t.shape, 1.0 / std::sqrt(7.0), t.dtype);
    case R::outputTaps:
      return randomArray(random, t.shape, 0.15 / fan, t.dtype);
    case R::bias:
    case R::normBias:
      return randomArray(random, t.shape, 0.02, t.dtype);
    // Norm weights scatter around 1 and layer scales around 0.1, so norms stay close to plain
    // normalisation and residual branches start weak. Tests that need a strong branch overwrite
    // the scales with ones.
    case R::normWeight:
      return randomArray(random, t.shape, 0.05, t.dtype, 1.0);
    case R::layerScale:
      return randomArray(random, t.shape, 0.01, t.dtype, 0.1);
    case R::snakeAlpha:
    case R::snakeBeta:
      return randomArray(random, t.shape, 0.1, t.dtype, 1.0);
  }
  return {};
}

// One generator serves the whole inventory in its order, so a new or resized entry changes the
// values of the entries after it.
inline CodecTensors randomCodecTensors(const CodecWidths& w, const CodecConfig& c, std::uint64_t seed) {
  Random random{seed};
  CodecTensors tensors;
  for (const CodecTensorEntry& entry : codecTensorInventory(w, c))
    tensors[entry.name] = randomCodecTensor(entry, random);
  return tensors;
}

// Frames of codes, each code drawn from [0, codebookSize).
inline std::vector<std::vector<std::int16_t>> randomCodes(int frames, int groups, int codebookSize,
                                                          std::uint64_t seed) {
  Random random{seed};
  std::vector<std::vector<std::int16_t>> codes(frames, std::vector<std::int16_t>(groups));
  // The remainder is taken unsigned, so no code is negative; `codebookSize` must be positive and
  // at most 32768 for the result to fit int16.
  for (auto& row : codes)
    for (auto& code : row) code = std::int16_t(random.next() % std::uint64_t(codebookSize));
  return codes;
}

}  // namespace quillen::codectest
