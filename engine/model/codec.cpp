#include "engine/model/codec.h"

#include <algorithm>

#include "engine/array/all.h"
#include "engine/model/codec_layers.h"
#include "engine/model/codec_layout.h"

namespace quillen {

using namespace quillen::array;

namespace {

int countIndexed(const CodecTensors& p, const std::string& prefix, const std::string& suffix) {
  int n = 0;
  while (p.count(prefix + std::to_string(n) + suffix)) ++n;
  return n;
}

CodecTensors loadCodecFile(const Config& cfg) {
  auto loaded = load_safetensors(cfg.file({"codec.safetensors"}).string());
  std::vector<Array> all;
  all.reserve(loaded.first.size());
  for (const auto& [name, a] : loaded.first) all.push_back(a);
  eval(all);  // the loader reads the whole file in, so the first synthesis does not wait for the disk
  return std::move(loaded.first);
}

// Shape [1, K - 1, Cin] (times the dilation) of a convolution's cache.
Shape convCacheShape(const Array& weight, int dilation) {
  CodecConvDims d = codecConvDims("convolution", weight);
  return {1, (d.kernel - 1) * dilation, d.in};
}

}  // namespace

CodecDecoder::CodecDecoder(const Config& cfg) : CodecDecoder(loadCodecFile(cfg), cfg.codec) {}

CodecDecoder::CodecDecoder(CodecTensors tensors, const CodecConfig& codec) : p(std::move(tensors)), c(codec) {
  // Check everything the step will read, so a misfitting file fails here and
  // never inside a synthesis.
  CodecWidths widths = codecWidthsFromTensors(p, c);
  checkCodecTensors(p, widths, c);

  nTr = countIndexed(p, "head.tr.layers.", ".ln1");
  nUp = countIndexed(p, "head.up.", ".tb");
  nBlocks = countIndexed(p, "body.blocks.", ".tb");
  inv = codec::rotaryInverseFrequencies(c.headDim, c.ropeTheta);
  for (int m = 0; m < nBlocks; ++m) transposedTaps.push_back(codec::transposedConvolutionTaps(p, m));
  groups_ = widths.groups;
  headType = widths.headType;
  bodyType = widths.bodyType;

  long samples = 1L << std::min(nUp, 20);
  for (int m = 0; m < nBlocks; ++m) {
    samples *= c.upsampleRates[m];
    if (samples > (1L << 24)) throw CodecError("codec.safetensors: more than 2^24 samples per frame");
  }
  if (nUp > 20) throw CodecError("codec.safetensors: more than 20 head upsampling stages");
  samplesPerFrame_ = int(samples);
}

std::vector<Array> CodecDecoder::initialState() const {
  std::vector<Array> state;
  const int kept = c.slidingWindow - 1;
  state.push_back(zeros(convCacheShape(p.at("head.pre_conv.w"), 1), headType));
  for (int i = 0; i < 2 * nTr; ++i) state.push_back(zeros({1, c.heads, kept, c.headDim}, headType));
  for (int j = 0; j < nUp; ++j)
    state.push_back(zeros({1, 6, p.at("head.up." + std::to_string(j) + ".ln_w").shape(0)}, headType));
  state.push_back(zeros(convCacheShape(p.at("head.conv0.w"), 1), headType));
  for (int m = 0; m < nBlocks; ++m)
    state.push_back(zeros({1, 1, p.at("body.blocks." + std::to_string(m) + ".tw_a").shape(0)}, bodyType));
  static constexpr int dilations[3] = {1, 3, 9};
  for (int m = 0; m < nBlocks; ++m)
    for (int r = 0; r < 3; ++r)
      state.push_back(zeros(
          convCacheShape(p.at("body.blocks." + std::to_string(m) + ".res." + std::to_string(r) + ".c1.w"), dilations[r]),
          bodyType));
  state.push_back(zeros({1, 6, p.at("body.conv_out.w").shape(1)}, float32));
  return state;
}

CodecDecoder::Aux CodecDecoder::aux(int start, int n) const {
  return codec::rotaryAndMask(inv, c.slidingWindow, start, n);
}

std::vector<Array> CodecDecoder::decodeStep(const std::vector<Array>& inputs) const {
  const std::size_t expected = 4 + 3 + 2 * nTr + nUp + 4 * nBlocks;
  if (inputs.size() != expected)
    throw ArrayError("codec step: " + std::to_string(inputs.size()) + " inputs, expected " + std::to_string(expected));
  std::size_t next = 0;
  auto take = [&](int n) {
    std::vector<Array> taken(inputs.begin() + next, inputs.begin() + next + n);
    next += n;
    return taken;
  };
  const std::vector<Array> lead = take(4);
  const Array& codes = lead[0];
  const Array& cos = lead[1];
  const Array& sin = lead[2];
  const Array& mask = lead[3];
  const Array preConvCache = take(1)[0];
  const std::vector<Array> keyCaches = take(nTr);
  const std::vector<Array> valueCaches = take(nTr);
  const std::vector<Array> stageCaches = take(nUp);
  const Array conv0Cache = take(1)[0];
  const std::vector<Array> blockCaches = take(nBlocks);
  const std::vector<Array> unitCaches = take(3 * nBlocks);
  const Array outputCache = take(1)[0];

  // Embedding. Codes outside their table read row 0 of it, as a negative code does.
  if (codes.ndim() != 3 || codes.shape(0) != 1 || codes.shape(2) < 1 || codes.shape(2) > groups_)
    throw ArrayError("codec step: codes of shape " + shape_string(codes.shape()) + " do not fit " +
                     std::to_string(groups_) + " code tables");
  const int steps = codes.shape(1), groups = codes.shape(2);
  Array inTable = astype(codes, int32);
  inTable = where(logical_and(inTable >= 0, inTable < c.codebookSize), inTable, Array(0));
  Array e0 = array::take(p.at("head.cb_first"), reshape(slice(inTable, {0, 0, 0}, {1, steps, 1}), {1, steps}), 0);
  Array x = matmul(e0, p.at("head.proj_first"));
  if (groups > 1) {
    std::vector<std::int32_t> offsets(groups - 1);
    for (int g = 0; g < groups - 1; ++g) offsets[g] = g * c.codebookSize;
    Array rest = slice(inTable, {0, 0, 1}, {1, steps, groups}) + Array(offsets, {groups - 1});
    Array er = sum(array::take(p.at("head.cb_rest"), rest, 0), 2);  // [1, T, E]
    x = addmm(x, er, p.at("head.proj_rest"));
  }

  // Head: causal convolution, transformer, upsampling stages, second convolution.
  codec::ConvResult pre = codec::causalConv(x, p.at("head.pre_conv.w"), p.at("head.pre_conv.b"), preConvCache, 1);
  codec::TransformerResult tr = codec::transformer(p, c, nTr, pre.y, cos, sin, mask, keyCaches, valueCaches);
  x = tr.x;
  std::vector<Array> newStageCaches;
  for (int j = 0; j < nUp; ++j) {
    codec::StageResult stage = codec::upsample(p, j, x, stageCaches[j]);
    x = stage.x;
    newStageCaches.push_back(stage.cache);
  }
  codec::ConvResult conv0 = codec::causalConv(x, p.at("head.conv0.w"), p.at("head.conv0.b"), conv0Cache, 1);
  x = astype(conv0.y, bodyType);

  // Body: upsampling blocks, then the output convolution. Each block's last product
  // applies the snake that follows it (the next block's input snake, or the final one).
  auto inputSnake = [&](int m) {
    return m < nBlocks ? codec::snakeOf(p, "body.blocks." + std::to_string(m) + ".snake.")
                       : codec::snakeOf(p, "body.snake_out.");
  };
  const codec::Snake first = inputSnake(0);
  Array activated = codec::snake(x, first.a, first.ib);
  std::vector<Array> newBlockCaches, newUnitCaches;
  for (int m = 0; m < nBlocks; ++m) {
    std::vector<Array> units(unitCaches.begin() + 3 * m, unitCaches.begin() + 3 * m + 3);
    codec::BlockResult b =
        codec::block(p, m, c.upsampleRates[m], transposedTaps[m], activated, blockCaches[m], units, inputSnake(m + 1));
    activated = b.activated;
    newBlockCaches.push_back(b.cache);
    newUnitCaches.insert(newUnitCaches.end(), b.unitCaches.begin(), b.unitCaches.end());
  }
  codec::OutputResult output = codec::outputConv(p, activated, outputCache);

  std::vector<Array> result;
  result.reserve(expected - 3);
  result.push_back(output.audio);
  result.push_back(pre.cache);
  result.insert(result.end(), tr.keys.begin(), tr.keys.end());
  result.insert(result.end(), tr.values.begin(), tr.values.end());
  result.insert(result.end(), newStageCaches.begin(), newStageCaches.end());
  result.push_back(conv0.cache);
  result.insert(result.end(), newBlockCaches.begin(), newBlockCaches.end());
  result.insert(result.end(), newUnitCaches.begin(), newUnitCaches.end());
  result.push_back(output.cache);
  return result;
}

std::vector<float> CodecDecoder::decode(const std::vector<std::vector<std::int16_t>>& codes) const {
  std::vector<float> out;
  out.reserve(codes.size() * 1920);
  if (codes.empty()) return out;

  const std::size_t groups = codes[0].size();
  if (groups == 0 || groups > std::size_t(groups_))
    throw CodecError("codec: frames of " + std::to_string(groups) + " codes do not fit " + std::to_string(groups_) +
                     " code tables");
  for (std::size_t f = 0; f < codes.size(); ++f)
    if (codes[f].size() != groups)
      throw CodecError("codec: frame " + std::to_string(f) + " has " + std::to_string(codes[f].size()) +
                       " codes, frame 0 has " + std::to_string(groups));

  std::vector<Array> state = initialState();
  const int frames = int(codes.size());
  for (int s = 0; s < frames; s += chunkFrames) {
    const int n = std::min(chunkFrames, frames - s);
    std::vector<std::int32_t> flat;
    flat.reserve(std::size_t(n) * groups);
    for (int f = s; f < s + n; ++f)
      for (std::int16_t code : codes[f]) flat.push_back(code < 0 || code >= c.codebookSize ? 0 : code);
    Aux a = aux(s, n);
    std::vector<Array> inputs{Array(flat, {1, n, int(groups)}), a.cos, a.sin, a.mask};
    inputs.insert(inputs.end(), state.begin(), state.end());
    std::vector<Array> result = decodeStep(inputs);
    eval(result);
    Array audio = contiguous(result[0]);
    const float* samples = audio.data<float>();
    out.insert(out.end(), samples, samples + audio.size());
    state.assign(result.begin() + 1, result.end());
  }
  return out;
}

namespace {

// Multiply-adds of one step over `frames` frames, counted as 2 FLOPs each.
double stepFlops(const CodecDecoder& decoder, int frames) {
  const CodecConfig& c = decoder.config();
  const CodecWidths w = codecWidthsFromTensors(decoder.tensors(), c);
  const double attention = double(c.heads) * c.headDim;
  double t = frames, macs = 0;
  macs += t * w.embed * w.model * 2;
  macs += t * w.preConvKernel * w.model * w.preConvOut;
  macs += t * w.preConvOut * w.transformer + t * w.transformer * w.headOut;
  for (int l = 0; l < w.transformerLayers; ++l) {
    macs += t * w.transformer * 3 * attention + t * attention * w.transformer;
    macs += 2 * t * (c.slidingWindow - 1 + t) * attention;
    macs += t * w.transformer * 2 * c.intermediate + t * c.intermediate * w.transformer;
  }
  for (int hidden : w.stageHidden) {
    macs += t * w.headOut * 2 * w.headOut;
    t *= 2;
    macs += t * 7 * w.headOut + 2 * t * w.headOut * hidden;
  }
  macs += t * w.conv0Kernel * w.headOut * w.conv0Out;
  int channels = w.conv0Out;
  for (const CodecBlockWidths& b : w.blocks) {
    macs += 2 * t * b.in * b.rate * b.out;
    t *= b.rate;
    for (int k : b.unitKernels) macs += t * k * b.out * b.out + t * b.out * b.out;
    channels = b.out;
  }
  macs += t * channels * 7;
  return 2 * macs;
}

}  // namespace

double decodeFlops(const CodecDecoder& decoder, std::size_t frames) {
  double flops = 0;
  for (std::size_t done = 0; done < frames; done += CodecDecoder::chunkFrames)
    flops += stepFlops(decoder, static_cast<int>(std::min<std::size_t>(CodecDecoder::chunkFrames, frames - done)));
  return flops;
}

}  // namespace quillen
