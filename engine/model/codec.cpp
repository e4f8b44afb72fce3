/*
 * Decodes frames of codes into audio samples with a causal network whose past context travels in
 * explicit caches. The constructor checks the tensors and derives the layer counts and constants
 * that the steps use. A stream begins with zero caches; decodeChunk runs decodeStep on a few
 * frames, evaluates the result and stores the new caches for the next call, and decode repeats
 * this over a whole utterance. Chunks of one stream must therefore arrive in order. decodeFlops
 * estimates the cost of that same sequence of steps from the tensor widths.
 */
#include "engine/model/codec.h"

#include <algorithm>
#include <stdexcept>

#include "engine/array/all.h"
#include "engine/model/codec_layers.h"
#include "engine/model/codec_layout.h"

namespace quillen {

using namespace quillen::array;

namespace {

int countIndexed(const CodecTensors& tensors, const std::string& prefix, const std::string& suffix) {
  // Counts from 0 and stops at the first gap: with entries 0, 1 and 3 the result is 2.
  int n = 0;
  while (tensors.count(prefix + std::to_string(n) + suffix)) ++n;
  return n;
}

CodecTensors loadCodecFile(const Config& cfg) {
  auto loaded = load_safetensors(cfg.file({"codec.safetensors"}).string());
  std::vector<Array> all;
  all.reserve(loaded.first.size());
  for (const auto& [name, a] : loaded.first) all.push_back(a);
  eval(all);  // the loader reads the whole file in, so the first synthesis does not wait for the disk
  // The map is a member of a local pair, so without the move the return would copy it.
  return std::move(loaded.first);
}

// Shape [1, K - 1, Cin] (times the dilation) of a convolution's cache.
Shape convCacheShape(const Array& weight, int dilation) {
  CodecConvDims d = codecConvDims("convolution", weight);
  return {1, (d.kernel - 1) * dilation, d.in};
}

// The samples and every cache of a step, for its one evaluation.
std::vector<Array> stepArrays(const CodecDecoder::Step& step) {
  // An array added to CodecState must be listed here too, or the single eval in decodeChunk would
  // not cover it.
  const CodecState& state = step.state;
  std::vector<Array> arrays{step.audio, state.preConvolution};
  arrays.insert(arrays.end(), state.keys.begin(), state.keys.end());
  arrays.insert(arrays.end(), state.values.begin(), state.values.end());
  arrays.insert(arrays.end(), state.stages.begin(), state.stages.end());
  arrays.push_back(state.secondConvolution);
  arrays.insert(arrays.end(), state.blocks.begin(), state.blocks.end());
  for (const std::vector<Array>& units : state.units) arrays.insert(arrays.end(), units.begin(), units.end());
  arrays.push_back(state.output);
  return arrays;
}

}  // namespace

CodecDecoder::CodecDecoder(const Config& cfg) : CodecDecoder(loadCodecFile(cfg), cfg.codec) {}

CodecDecoder::CodecDecoder(CodecTensors tensors, const CodecConfig& codec)
    : tensors_(std::move(tensors)), codec_(codec) {
  // Check everything the step will read, so a misfitting file fails here and
  // never inside a synthesis.
  CodecWidths widths = codecWidthsFromTensors(tensors_, codec_);
  checkCodecTensors(tensors_, widths, codec_);

  // The numbers of layers, stages and blocks come from the tensor names in the file, not from the
  // config.
  transformerLayers_ = countIndexed(tensors_, "head.tr.layers.", ".ln1");
  headStages_ = countIndexed(tensors_, "head.up.", ".tb");
  bodyBlocks_ = countIndexed(tensors_, "body.blocks.", ".tb");
  inverseFrequencies_ = codec::rotaryInverseFrequencies(codec_.headDim, codec_.ropeTheta);
  for (int m = 0; m < bodyBlocks_; ++m) transposedTaps.push_back(codec::transposedConvolutionTaps(tensors_, m));
  groups_ = widths.groups;
  headType = widths.headType;
  bodyType = widths.bodyType;

  // Each head stage doubles the time steps and each body block multiplies them by its rate: 2
  // stages and rates 8, 5, 4, 3 give 4 * 480 = 1920 samples per frame. The shift is capped so that
  // it stays defined for a huge stage count, which is rejected below.
  long samples = 1L << std::min(headStages_, 20);
  for (int m = 0; m < bodyBlocks_; ++m) {
    samples *= codec_.upsampleRates[m];
    // Tested after each factor, so the product is refused before further rates can make it
    // overflow.
    if (samples > (1L << 24)) throw CodecError("codec.safetensors: more than 2^24 samples per frame");
  }
  if (headStages_ > 20) throw CodecError("codec.safetensors: more than 20 head upsampling stages");
  samplesPerFrame_ = int(samples);
}

CodecState CodecDecoder::initialState() const {
  CodecState state;
  // The current frame fills the last place of the attention window, so one fewer past frame is
  // cached.
  const int kept = codec_.slidingWindow - 1;
  // Zeros stand for the context before the first frame. Each cache is created in the number type
  // of the half of the network that reads it.
  state.preConvolution = zeros(convCacheShape(tensors_.at("head.pre_conv.w"), 1), headType);
  for (int i = 0; i < transformerLayers_; ++i) {
    state.keys.push_back(zeros({1, codec_.heads, kept, codec_.headDim}, headType));
    state.values.push_back(zeros({1, codec_.heads, kept, codec_.headDim}, headType));
  }
  // Six past steps are the left context of a filter with seven taps, the number stepFlops counts
  // for these stages and for the output convolution.
  for (int j = 0; j < headStages_; ++j)
    state.stages.push_back(zeros({1, 6, tensors_.at("head.up." + std::to_string(j) + ".ln_w").shape(0)}, headType));
  state.secondConvolution = zeros(convCacheShape(tensors_.at("head.conv0.w"), 1), headType);
  for (int m = 0; m < bodyBlocks_; ++m)
    state.blocks.push_back(zeros({1, 1, tensors_.at("body.blocks." + std::to_string(m) + ".tw_a").shape(0)}, bodyType));
  // The units of a block look back further one after another: with a kernel of 7 their caches hold
  // 6, 18 and 54 steps.
  static constexpr int dilations[3] = {1, 3, 9};
  for (int m = 0; m < bodyBlocks_; ++m) {
    std::vector<Array> units;
    for (int r = 0; r < 3; ++r) {
      const Array& weight = tensors_.at("body.blocks." + std::to_string(m) + ".res." + std::to_string(r) + ".c1.w");
      units.push_back(zeros(convCacheShape(weight, dilations[r]), bodyType));
    }
    state.units.push_back(std::move(units));
  }
  // The output cache is float32 whatever type the body uses.
  state.output = zeros({1, 6, tensors_.at("body.conv_out.w").shape(1)}, float32);
  return state;
}

// Depends only on the position and number of frames, not on the codes. start is the count of
// frames decoded before this step, so positions continue across chunks.
CodecDecoder::Aux CodecDecoder::aux(int start, int n) const {
  return codec::rotaryAndMask(inverseFrequencies_, codec_.slidingWindow, start, n);
}

// Leaves the given state untouched and returns the caches for the following step in the result.
// The counts are compared first because the loops below index the state by stage and block.
CodecDecoder::Step CodecDecoder::decodeStep(const Array& codes, const Aux& aux, const CodecState& state) const {
  bool unitsFit = state.units.size() == std::size_t(bodyBlocks_);
  for (const std::vector<Array>& units : state.units) unitsFit = unitsFit && units.size() == 3;
  if (state.keys.size() != std::size_t(transformerLayers_) || state.values.size() != std::size_t(transformerLayers_) ||
      state.stages.size() != std::size_t(headStages_) || state.blocks.size() != std::size_t(bodyBlocks_) || !unitsFit)
    throw ArrayError("codec step: the state does not fit " + std::to_string(transformerLayers_) +
                     " transformer layers, " + std::to_string(headStages_) + " head stages and " +
                     std::to_string(bodyBlocks_) + " body blocks");

  // Embedding. Codes outside their table read row 0 of it, as a negative code does.
  if (codes.ndim() != 3 || codes.shape(0) != 1 || codes.shape(2) < 1 || codes.shape(2) > groups_)
    throw ArrayError("codec step: codes of shape " + shape_string(codes.shape()) + " do not fit " +
                     std::to_string(groups_) + " code tables");
  const int steps = codes.shape(1), groups = codes.shape(2);
  // Widened before the table offsets are added: with 2048 codes per table the offset of the
  // seventeenth table is 32768, which no longer fits 16 bits.
  Array inTable = astype(codes, int32);
  inTable = where(logical_and(inTable >= 0, inTable < codec_.codebookSize), inTable, Array(0));
  Array firstEmbedding =
      array::take(tensors_.at("head.cb_first"), reshape(slice(inTable, {0, 0, 0}, {1, steps, 1}), {1, steps}), 0);
  Array x = matmul(firstEmbedding, tensors_.at("head.proj_first"));
  if (groups > 1) {
    std::vector<std::int32_t> offsets(groups - 1);
    // The groups after the first share one tensor with their tables stacked. With 2048 codes per
    // table, code 5 of the third group (g = 1) reads row 2053.
    for (int g = 0; g < groups - 1; ++g) offsets[g] = g * codec_.codebookSize;
    Array rest = slice(inTable, {0, 0, 1}, {1, steps, groups}) + Array(offsets, {groups - 1});
    // Summed over the groups before the projection, so one product serves them all. A frame with
    // fewer groups than there are tables just adds fewer rows.
    Array restEmbedding = sum(array::take(tensors_.at("head.cb_rest"), rest, 0), 2);  // [1, T, E]
    x = addmm(x, restEmbedding, tensors_.at("head.proj_rest"));
  }

  // Head: causal convolution, transformer, upsampling stages, second convolution.
  Step result;
  CodecState& next = result.state;
  codec::ConvResult pre =
      codec::causalConv(x, tensors_.at("head.pre_conv.w"), tensors_.at("head.pre_conv.b"), state.preConvolution, 1);
  next.preConvolution = pre.cache;
  codec::TransformerResult transformer = codec::transformer(tensors_, codec_, transformerLayers_, pre.y, aux.cos,
                                                            aux.sin, aux.mask, state.keys, state.values);
  x = transformer.x;
  next.keys = std::move(transformer.keys);
  next.values = std::move(transformer.values);
  for (int j = 0; j < headStages_; ++j) {
    codec::StageResult stage = codec::upsample(tensors_, j, x, state.stages[j]);
    x = stage.x;
    next.stages.push_back(stage.cache);
  }
  codec::ConvResult second =
      codec::causalConv(x, tensors_.at("head.conv0.w"), tensors_.at("head.conv0.b"), state.secondConvolution, 1);
  next.secondConvolution = second.cache;
  // Head and body may use different number types; the body's caches are already in bodyType, so
  // the activation is converted at this border.
  x = astype(second.y, bodyType);

  // Body: upsampling blocks, then the output convolution. Each block's last product
  // applies the snake that follows it (the next block's input snake, or the final one).
  auto inputSnake = [&](int m) {
    return m < bodyBlocks_ ? codec::snakeOf(tensors_, "body.blocks." + std::to_string(m) + ".snake.")
                           : codec::snakeOf(tensors_, "body.snake_out.");
  };
  // No block comes before the first one to apply its input snake, so that is done here.
  const codec::Snake first = inputSnake(0);
  Array activated = codec::snake(x, first.a, first.ib);
  for (int m = 0; m < bodyBlocks_; ++m) {
    codec::BlockResult block = codec::block(tensors_, m, codec_.upsampleRates[m], transposedTaps[m], activated,
                                            state.blocks[m], state.units[m], inputSnake(m + 1));
    activated = block.activated;
    next.blocks.push_back(block.cache);
    next.units.push_back(std::move(block.unitCaches));
  }
  codec::OutputResult output = codec::outputConv(tensors_, activated, state.output);
  result.audio = output.audio;
  next.output = output.cache;
  return result;
}

CodecDecoder::Stream CodecDecoder::startStream() const {
  Stream stream;
  stream.state = initialState();
  return stream;
}

// The checks and the evaluation come before any change to the stream, so a chunk that fails in
// them leaves the stream as it was.
void CodecDecoder::decodeChunk(Stream& stream, const std::vector<std::vector<std::int16_t>>& rows) const {
  if (rows.empty() || rows.size() > std::size_t(chunkFrames))
    throw std::invalid_argument("codec: a chunk holds 1 to " + std::to_string(chunkFrames) + " frames, not " +
                                std::to_string(rows.size()));
  // The first chunk fixes the number of codes per frame, and later chunks must match it.
  const std::size_t groups = stream.frames == 0 ? rows[0].size() : stream.groups;
  if (groups == 0 || groups > std::size_t(groups_))
    throw CodecError("codec: frames of " + std::to_string(groups) + " codes do not fit " + std::to_string(groups_) +
                     " code tables");
  for (std::size_t f = 0; f < rows.size(); ++f)
    if (rows[f].size() != groups)
      throw CodecError("codec: frame " + std::to_string(stream.frames + int(f)) + " has " +
                       std::to_string(rows[f].size()) + " codes, frame 0 has " + std::to_string(groups));

  const int n = int(rows.size());
  std::vector<std::int32_t> flat;
  flat.reserve(std::size_t(n) * groups);
  // Codes outside the table become 0, the same rule that decodeStep applies to its own input.
  for (const std::vector<std::int16_t>& row : rows)
    for (std::int16_t code : row) flat.push_back(code < 0 || code >= codec_.codebookSize ? 0 : code);
  // After 40 decoded frames a chunk of 10 gets positions starting at 40, which match the keys and
  // values cached by the earlier chunks.
  Step step = decodeStep(Array(flat, {1, n, int(groups)}), aux(stream.frames, n), stream.state);
  // Samples and caches are computed together, so the next chunk starts from finished arrays
  // instead of extending this step's pending work.
  eval(stepArrays(step));
  // The samples are read through a plain pointer as one run, so they must lie next to each other
  // in memory. audio owns them and has to outlive the copy below.
  Array audio = contiguous(step.audio);
  const float* samples = audio.data<float>();
  stream.samples.insert(stream.samples.end(), samples, samples + audio.size());
  stream.state = std::move(step.state);
  stream.groups = groups;
  stream.frames += n;
}

std::vector<float> CodecDecoder::decode(const std::vector<std::vector<std::int16_t>>& codes) const {
  Stream stream = startStream();
  // A capacity hint only; the length of the result comes from the chunks.
  stream.samples.reserve(codes.size() * 1920);
  // Every row is checked before the first step runs.
  if (!codes.empty()) {
    const std::size_t groups = codes[0].size();
    for (std::size_t f = 1; f < codes.size(); ++f)
      if (codes[f].size() != groups)
        throw CodecError("codec: frame " + std::to_string(f) + " has " + std::to_string(codes[f].size()) +
                         " codes, frame 0 has " + std::to_string(groups));
  }
  // All chunks pass through the same stream, and the last may be shorter. Without any frames the
  // loop does not run and the result is empty.
  for (std::size_t start = 0; start < codes.size(); start += chunkFrames) {
    const std::size_t end = std::min(codes.size(), start + chunkFrames);
    decodeChunk(stream, std::vector<std::vector<std::int16_t>>(codes.begin() + long(start), codes.begin() + long(end)));
  }
  return std::move(stream.samples);
}

namespace {

// Multiply-adds of one step over `frames` frames, counted as 2 FLOPs each.
double stepFlops(const CodecDecoder& decoder, int frames) {
  const CodecConfig& codec = decoder.config();
  const CodecWidths widths = codecWidthsFromTensors(decoder.tensors(), codec);
  const double attention = double(codec.heads) * codec.headDim;
  double rows = frames, macs = 0;  // rows: time steps of the activation at this point
  // Two projections to the model width, one for the first table and one for the sum of the others;
  // both are counted even for frames of a single code.
  macs += rows * widths.embed * widths.model * 2;
  macs += rows * widths.preConvKernel * widths.model * widths.preConvOut;
  macs += rows * widths.preConvOut * widths.transformer + rows * widths.transformer * widths.headOut;
  for (int l = 0; l < widths.transformerLayers; ++l) {
    // Three projections into the attention width (queries, keys, values) and one back out.
    macs += rows * widths.transformer * 3 * attention + rows * attention * widths.transformer;
    // Once for the scores and once for the weighted sum, over the cached and the new keys. A
    // window of 72 and 10 frames make 71 + 10 = 81 keys per row.
    macs += 2 * rows * (codec.slidingWindow - 1 + rows) * attention;
    macs += rows * widths.transformer * 2 * codec.intermediate + rows * codec.intermediate * widths.transformer;
  }
  for (int hidden : widths.stageHidden) {
    // The doubling product runs once per incoming step, so it is added before rows grows; the
    // filter and the hidden products run at the doubled rate.
    macs += rows * widths.headOut * 2 * widths.headOut;
    rows *= 2;
    macs += rows * 7 * widths.headOut + 2 * rows * widths.headOut * hidden;
  }
  macs += rows * widths.conv0Kernel * widths.headOut * widths.conv0Out;
  int channels = widths.conv0Out;
  for (const CodecBlockWidths& block : widths.blocks) {
    // Also counted at the incoming rate, before rows is multiplied; the unit convolutions after it
    // run at the outgoing rate.
    macs += 2 * rows * block.in * block.rate * block.out;
    rows *= block.rate;
    for (int k : block.unitKernels) macs += rows * k * block.out * block.out + rows * block.out * block.out;
    channels = block.out;
  }
  macs += rows * channels * 7;
  return 2 * macs;
}

}  // namespace

// Adds up step by step because the attention cost grows with the square of the frames in a step.
// Splitting the count as decode does, with a shorter last chunk, keeps the estimate in line with
// the steps that run.
double decodeFlops(const CodecDecoder& decoder, std::size_t frames) {
  double flops = 0;
  for (std::size_t done = 0; done < frames; done += CodecDecoder::chunkFrames)
    flops += stepFlops(decoder, static_cast<int>(std::min<std::size_t>(CodecDecoder::chunkFrames, frames - done)));
  return flops;
}

}  // namespace quillen
