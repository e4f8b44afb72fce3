// codec.safetensors with random weights in the real format. The code tables,
// attention sizes and upsampling rates come from the config.json written just
// before (its "codec" object and "num_code_groups"); the widths that only the
// tensors carry are chosen here per size. The head is stored in float32 (so its
// convolutions use the [Cout, K, Cin] layout) and the body in bfloat16 (one
// [Cin, Cout] matrix per tap), so a generated folder exercises both layouts.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/array/all.h"
#include "engine/model/codec.h"
#include "engine/model/codec_layout.h"
#include "engine/model/config.h"
#include "testing/seeded_random.h"
#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

namespace {

using array::Array;

using Random = quillen::testing::SeededRandom;

CodecWidths widthsFor(VoiceSize size, const Config& cfg) {
  CodecWidths w;
  w.groups = cfg.numGroups;
  w.headType = array::float32;
  w.bodyType = array::bfloat16;
  const std::vector<int>& rates = cfg.codec.upsampleRates;
  const bool bench = size == VoiceSize::bench;
  w.embed = bench ? 512 : 8;
  w.model = bench ? 1024 : 16;
  w.preConvOut = w.model;
  w.preConvKernel = 3;
  w.transformer = bench ? 512 : 16;
  w.transformerLayers = bench ? 8 : 2;
  w.headOut = w.model;
  w.stageHidden.assign(2, bench ? 4 * w.headOut : 32);
  w.conv0Out = bench ? 1536 : 32;
  w.conv0Kernel = 7;
  int channels = w.conv0Out;
  for (int rate : rates) {
    CodecBlockWidths b;
    b.in = channels;
    b.out = std::max(bench ? 96 : 4, channels / 2);
    b.rate = rate;
    w.blocks.push_back(b);
    channels = b.out;
  }
  return w;
}

double scaleFor(const CodecTensorEntry& t) {
  switch (t.role) {
    case CodecTensorRole::table:
      return 1.0;
    case CodecTensorRole::matrix:
    case CodecTensorRole::convolution:
      return 1.0 / std::sqrt(double(t.fanIn));
    case CodecTensorRole::residualOut:
      return 0.3 / std::sqrt(double(t.fanIn));
    case CodecTensorRole::depthwise:
      return 1.0 / std::sqrt(7.0);
    case CodecTensorRole::outputTaps:
      return 0.15 / std::sqrt(double(t.fanIn));
    default:
      return 0.0;
  }
}

Array randomTensor(const CodecTensorEntry& t, Random& random) {
  std::vector<float> values(array::shape_size(t.shape));
  for (float& v : values) {
    const double n = random.normal();
    switch (t.role) {
      case CodecTensorRole::bias:
      case CodecTensorRole::normBias:
        v = float(0.02 * n);
        break;
      case CodecTensorRole::normWeight:
        v = float(1.0 + 0.05 * n);
        break;
      case CodecTensorRole::layerScale:
        v = float(0.1 + 0.01 * n);
        break;
      case CodecTensorRole::snakeAlpha:
      case CodecTensorRole::snakeBeta:
        v = float(1.0 + 0.1 * n);
        break;
      default:
        v = float(scaleFor(t) * n);
        break;
    }
  }
  return Array(values, t.shape, t.dtype);
}

}  // namespace

void writeCodecHalf(const TestVoiceOptions& options) {
  Config cfg(options.folder);
  if (cfg.numGroups < 1) throw std::runtime_error("config.json: num_code_groups must be at least 1 for the codec");
  const CodecWidths widths = widthsFor(options.size, cfg);
  Random random{options.seed ^ 0xC0DEC0DEC0DEC0DEull};
  CodecTensors tensors;
  for (const CodecTensorEntry& entry : codecTensorInventory(widths, cfg.codec))
    tensors[entry.name] = randomTensor(entry, random);
  // The decoder's own checks, so a folder that would not load is never written.
  CodecDecoder check(tensors, cfg.codec);
  array::save_safetensors(cfg.file({"codec.safetensors"}).string(), tensors);
}

}  // namespace quillen::testvoice
