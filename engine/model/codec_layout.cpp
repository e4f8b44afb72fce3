/*
 * Works out the decoder's layer sizes from the weight file and checks the file against them.
 * codecWidthsFromTensors reads sizes off a few key tensors and the configuration,
 * codecTensorInventory turns them into the list of expected names and shapes, and
 * checkCodecTensors compares the loaded map with that list. The widths must come first, since the
 * other two rely on the divisors and counts tested there. A misfit ends in a CodecError that names
 * the tensor or setting.
 */
#include "engine/model/codec_layout.h"

#include <cstdint>

namespace quillen {

using array::Array;
using array::Dtype;
using array::Shape;

namespace {

[[noreturn]] void fail(const std::string& message) { throw CodecError("codec.safetensors: " + message); }

const Array& need(const CodecTensors& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) fail("missing tensor " + name);
  if (!array::is_floating_point(it->second.dtype()))
    fail(name + " has element type " + array::dtype_name(it->second.dtype()) + ", expected a floating type");
  return it->second;
}

int dim(const CodecTensors& p, const std::string& name, int rank, int axis) {
  const Array& a = need(p, name);
  if (a.ndim() != rank)
    fail(name + " has shape " + array::shape_string(a.shape()) + ", expected " + std::to_string(rank) + " axes");
  return a.shape(axis);
}

// Consecutive indices from 0 for which prefix + i + suffix is present.
int countIndexed(const CodecTensors& p, const std::string& prefix, const std::string& suffix) {
  // Counting stops at the first gap: indices 0, 1 and 3 give 2. No match gives 0, which the
  // callers accept as a count.
  int n = 0;
  while (p.count(prefix + std::to_string(n) + suffix)) ++n;
  return n;
}

}  // namespace

// Kernel 7, 16 inputs and 32 outputs give {32, 7, 16} in float32 and {7, 16, 32} otherwise.
// codecConvDims is the inverse, and causalConv chooses its product by the same test, so the three
// must change together.
Shape codecConvShape(Dtype dtype, int kernel, int in, int out) {
  if (dtype == array::float32) return {out, kernel, in};
  return {kernel, in, out};
}

CodecConvDims codecConvDims(const std::string& name, const Array& weight) {
  if (weight.ndim() != 3)
    fail(name + " has shape " + array::shape_string(weight.shape()) + ", expected a 3-axis convolution weight");
  CodecConvDims d = weight.dtype() == array::float32 ? CodecConvDims{weight.shape(1), weight.shape(2), weight.shape(0)}
                                                     : CodecConvDims{weight.shape(0), weight.shape(1), weight.shape(2)};
  // A kernel of 0 would make the cache length (kernel - 1) * dilation negative.
  if (d.kernel < 1) fail(name + " has shape " + array::shape_string(weight.shape()) + ", a kernel of no taps");
  return d;
}

CodecWidths codecWidthsFromTensors(const CodecTensors& p, const CodecConfig& c) {
  if (c.codebookSize <= 0) throw CodecError("codec configuration: codebook_size must be positive");
  if (c.heads <= 0) throw CodecError("codec configuration: num_attention_heads must be positive");
  // Each rotary frequency fills two columns. A head_dim of 5 would give 3 frequencies and tables 6
  // wide, which do not match the keys.
  if (c.headDim <= 0 || c.headDim % 2 != 0) throw CodecError("codec configuration: head_dim must be positive and even");
  if (c.intermediate <= 0) throw CodecError("codec configuration: intermediate_size must be positive");
  // The window sizes the key and value caches, and nothing in the weight file bounds it.
  if (c.slidingWindow <= 0 || c.slidingWindow > 65536)
    throw CodecError("codec configuration: sliding_window must be from 1 to 65536");

  CodecWidths w;
  const int tableRows = dim(p, "head.cb_first", 2, 0);
  if (tableRows != c.codebookSize)
    fail("head.cb_first has " + std::to_string(tableRows) + " rows, expected codebook_size " +
         std::to_string(c.codebookSize));
  w.embed = dim(p, "head.cb_first", 2, 1);
  // The first group has its own table; the others are stacked in one. With codebook_size 2048,
  // 30720 rows are 15 tables, so 16 groups; 0 rows leave one group.
  const int restRows = dim(p, "head.cb_rest", 2, 0);
  if (restRows % c.codebookSize != 0)
    fail("head.cb_rest has " + std::to_string(restRows) + " rows, not a multiple of codebook_size " +
         std::to_string(c.codebookSize));
  w.groups = 1 + restRows / c.codebookSize;
  w.model = dim(p, "head.proj_first", 2, 1);
  w.headType = need(p, "head.proj_first").dtype();

  CodecConvDims pre = codecConvDims("head.pre_conv.w", need(p, "head.pre_conv.w"));
  w.preConvOut = pre.out;
  w.preConvKernel = pre.kernel;
  w.transformer = dim(p, "head.tr.in_w", 2, 1);
  w.transformerLayers = countIndexed(p, "head.tr.layers.", ".ln1");
  w.headOut = dim(p, "head.tr.out_w", 2, 1);

  // A stage counts as present by its tb. Its hidden width is free, so it is read from w1, while
  // its other sizes follow from headOut.
  const int stages = countIndexed(p, "head.up.", ".tb");
  for (int j = 0; j < stages; ++j) w.stageHidden.push_back(dim(p, "head.up." + std::to_string(j) + ".w1", 2, 1));

  CodecConvDims conv0 = codecConvDims("head.conv0.w", need(p, "head.conv0.w"));
  w.conv0Out = conv0.out;
  w.conv0Kernel = conv0.kernel;

  const int blocks = countIndexed(p, "body.blocks.", ".tb");
  // Rates are read by block index below, so a short list is refused; surplus entries are ignored.
  if (int(c.upsampleRates.size()) < blocks)
    throw CodecError("codec configuration: upsample_rates has " + std::to_string(c.upsampleRates.size()) +
                     " entries, the weights have " + std::to_string(blocks) + " body blocks");
  for (int m = 0; m < blocks; ++m) {
    const std::string prefix = "body.blocks." + std::to_string(m) + ".";
    CodecBlockWidths b;
    b.in = dim(p, prefix + "tw_a", 2, 0);
    const int columns = dim(p, prefix + "tw_a", 2, 1);
    b.rate = c.upsampleRates[m];
    // The sign test comes first and keeps the remainder from dividing by zero. 1536 columns at
    // rate 8 give 192 output channels.
    if (b.rate <= 0 || columns % b.rate != 0)
      throw CodecError("codec configuration: upsample rate " + std::to_string(b.rate) + " of block " +
                       std::to_string(m) + " does not divide its " + std::to_string(columns) +
                       " transposed-convolution columns");
    b.out = columns / b.rate;
    for (int r = 0; r < 3; ++r) {
      const std::string name = prefix + "res." + std::to_string(r) + ".c1.w";
      b.unitKernels[r] = codecConvDims(name, need(p, name)).kernel;
    }
    w.blocks.push_back(b);
  }
  w.bodyType = blocks > 0 ? need(p, "body.blocks.0.tw_a").dtype() : need(p, "body.conv_out.w").dtype();
  return w;
}

std::vector<CodecTensorEntry> codecTensorInventory(const CodecWidths& w, const CodecConfig& c) {
  using R = CodecTensorRole;
  std::vector<CodecTensorEntry> out;
  // Both lambdas capture this by reference, so the assignment after head.conv0.b switches the type
  // of all entries added from there on. An entry's place in the sequence thus decides its type.
  Dtype type = w.headType;
  auto add = [&](std::string name, Shape shape, R role, int fanIn = 1) {
    out.push_back({std::move(name), std::move(shape), role, type, fanIn, {}});
  };
  // The plain sizes are stored beside the shape so that checkCodecTensors can rebuild the shape
  // for the type a tensor really has.
  auto conv = [&](std::string name, int kernel, int in, int outChannels) {
    out.push_back({std::move(name),
                   codecConvShape(type, kernel, in, outChannels),
                   R::convolution,
                   type,
                   kernel * in,
                   {kernel, in, outChannels}});
  };
  const int cs = c.codebookSize;
  const int attention = c.heads * c.headDim;

  add("head.cb_first", {cs, w.embed}, R::table);
  add("head.cb_rest", {(w.groups - 1) * cs, w.embed}, R::table);
  add("head.proj_first", {w.embed, w.model}, R::matrix, w.embed);
  add("head.proj_rest", {w.embed, w.model}, R::matrix, w.embed);
  conv("head.pre_conv.w", w.preConvKernel, w.model, w.preConvOut);
  add("head.pre_conv.b", {w.preConvOut}, R::bias);

  const int d = w.transformer;
  add("head.tr.in_w", {w.preConvOut, d}, R::matrix, w.preConvOut);
  add("head.tr.in_b", {d}, R::bias);
  for (int i = 0; i < w.transformerLayers; ++i) {
    const std::string l = "head.tr.layers." + std::to_string(i) + ".";
    add(l + "ln1", {d}, R::normWeight);
    add(l + "wqkv", {d, 3 * attention}, R::matrix, d);
    add(l + "ls1", {d}, R::layerScale);
    add(l + "wo", {attention, d}, R::matrix, attention);
    add(l + "ln2", {d}, R::normWeight);
    add(l + "wgu", {d, 2 * c.intermediate}, R::matrix, d);
    add(l + "ls2", {d}, R::layerScale);
    add(l + "wd", {c.intermediate, d}, R::matrix, c.intermediate);
  }
  add("head.tr.norm", {d}, R::normWeight);
  add("head.tr.out_w", {d, w.headOut}, R::matrix, d);
  add("head.tr.out_b", {w.headOut}, R::bias);

  const int h = w.headOut;
  for (std::size_t j = 0; j < w.stageHidden.size(); ++j) {
    const std::string s = "head.up." + std::to_string(j) + ".";
    const int f = w.stageHidden[j];
    // Width h goes in and comes out of each stage, so one h serves them all; the doubled columns
    // become two rows in time.
    add(s + "tw", {h, 2 * h}, R::matrix, h);
    add(s + "tb", {2 * h}, R::bias);
    // Seven taps are fixed here because upsample loops over 7 and caches 6 rows.
    add(s + "dw_w", {7, h}, R::depthwise, 7);
    add(s + "dw_b", {h}, R::bias);
    add(s + "ln_w", {h}, R::normWeight);
    add(s + "ln_b", {h}, R::normBias);
    add(s + "w1", {h, f}, R::matrix, h);
    add(s + "b1", {f}, R::bias);
    add(s + "gamma", {h}, R::layerScale);
    add(s + "w2", {f, h}, R::matrix, f);
    add(s + "b2", {h}, R::bias);
  }
  conv("head.conv0.w", w.conv0Kernel, h, w.conv0Out);
  add("head.conv0.b", {w.conv0Out}, R::bias);

  type = w.bodyType;
  // Follows the last block's output; with no blocks the final snake and output convolution take
  // conv0Out.
  int channels = w.conv0Out;
  for (std::size_t m = 0; m < w.blocks.size(); ++m) {
    const CodecBlockWidths& b = w.blocks[m];
    const std::string k = "body.blocks." + std::to_string(m) + ".";
    add(k + "snake.a", {b.in}, R::snakeAlpha);
    add(k + "snake.ib", {b.in}, R::snakeBeta);
    // Each output column reads the previous frame through tw_b and the current one through tw_a,
    // hence a fan-in of twice b.in.
    add(k + "tw_a", {b.in, b.rate * b.out}, R::matrix, 2 * b.in);
    add(k + "tw_b", {b.in, b.rate * b.out}, R::matrix, 2 * b.in);
    add(k + "tb", {b.rate * b.out}, R::bias);
    for (int r = 0; r < 3; ++r) {
      const std::string u = k + "res." + std::to_string(r) + ".";
      add(u + "s1.a", {b.out}, R::snakeAlpha);
      add(u + "s1.ib", {b.out}, R::snakeBeta);
      conv(u + "c1.w", b.unitKernels[r], b.out, b.out);
      add(u + "c1.b", {b.out}, R::bias);
      add(u + "s2.a", {b.out}, R::snakeAlpha);
      add(u + "s2.ib", {b.out}, R::snakeBeta);
      add(u + "w2", {b.out, b.out}, R::residualOut, b.out);
      add(u + "b2", {b.out}, R::bias);
    }
    channels = b.out;
  }
  add("body.snake_out.a", {channels}, R::snakeAlpha);
  add("body.snake_out.ib", {channels}, R::snakeBeta);
  add("body.conv_out.w", {channels, 7}, R::outputTaps, 7 * channels);
  add("body.conv_out.b", {1}, R::bias);
  return out;
}

void checkCodecTensors(const CodecTensors& p, const CodecWidths& w, const CodecConfig& c) {
  // Each block's input width is the previous stage's output width.
  int channels = w.conv0Out;
  for (std::size_t m = 0; m < w.blocks.size(); ++m) {
    // The inventory takes b.in from tw_a itself, so it cannot reveal blocks that do not join up;
    // this loop does. A block with 256 outputs must be followed by one whose tw_a has 256 rows.
    if (w.blocks[m].in != channels)
      fail("body.blocks." + std::to_string(m) + ".tw_a has " + std::to_string(w.blocks[m].in) + " rows, expected " +
           std::to_string(channels));
    channels = w.blocks[m].out;
  }
  // Tensors outside the inventory are not compared, so extra entries in the file cause no error.
  for (const CodecTensorEntry& entry : codecTensorInventory(w, c)) {
    const Array& a = need(p, entry.name);
    Shape expected = entry.shape;
    // The layout follows the tensor's own type, not the one in the entry, so a file may mix
    // float32 and other convolution weights. Entry types are not compared.
    if (entry.role == CodecTensorRole::convolution)
      expected = codecConvShape(a.dtype(), entry.conv.kernel, entry.conv.in, entry.conv.out);
    // outputConv reshapes this bias to one axis, so any one-element shape will do.
    const bool singleValue = entry.name == "body.conv_out.b" && a.size() == 1;
    if (a.shape() != expected && !singleValue)
      fail(entry.name + " has shape " + array::shape_string(a.shape()) + ", expected " + array::shape_string(expected));
  }
}

}  // namespace quillen
