#include "engine/model/codec_layers.h"

#include <cmath>
#include <optional>

#include "engine/array/all.h"
#include "engine/array/nn_conv.h"

namespace quillen::codec {

using namespace quillen::array;

namespace {

// Rows [begin, end) along axis 1 of a [1, L, C] activation (a view).
Array rows(const Array& x, int begin, int end) {
  return slice(x, {0, begin, 0}, {x.shape(0), end, x.shape(2)});
}

// The last n rows along axis 1.
Array lastRows(const Array& x, int n) { return rows(x, x.shape(1) - n, x.shape(1)); }

// Entries [begin, end) of the last axis (a view).
Array lastAxis(const Array& x, int begin, int end) {
  Shape start(x.ndim(), 0), stop = x.shape();
  start.back() = begin;
  stop.back() = end;
  return slice(x, start, stop);
}

// Entry `index` of the first axis, without that axis (a view).
Array part(const Array& w, int index) {
  Shape start(w.ndim(), 0), stop = w.shape();
  start[0] = index;
  stop[0] = index + 1;
  return squeeze(slice(w, start, stop), 0);
}

}  // namespace

const Array& tensor(const CodecTensors& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) throw CodecError("codec.safetensors: missing tensor " + name);
  return it->second;
}

Array snake(const Array& x, const Array& a, const Array& ib) { return array::snake(x, a, ib); }

ConvResult causalConv(const Array& x, const Array& w, const Array& b, const Array& cache, int dilation) {
  const int cached = cache.shape(1);
  Array xc = cached == 0 ? x : concatenate({cache, x}, 1);
  std::optional<Array> bias;
  if (b.valid()) bias = b;
  Array y;
  if (w.dtype() == float32) {
    y = conv1d(xc, w, 1, 0, dilation, 1);
    if (bias) y = y + *bias;
  } else {
    y = conv1d_taps(xc, w, bias, dilation);
  }
  Array next = cached == 0 ? cache : lastRows(xc, cached);
  return {y, next};
}

Array rotateHalf(const Array& x) {
  const int h = x.shape(-1);
  return concatenate({-lastAxis(x, h / 2, h), lastAxis(x, 0, h / 2)}, -1);
}

std::vector<float> rotaryInverseFrequencies(int headDim, float theta) {
  std::vector<float> inv;
  for (int k = 0; k < headDim; k += 2) inv.push_back(1.0f / std::pow(theta, float(k) / float(headDim)));
  return inv;
}

CodecDecoder::Aux rotaryAndMask(const std::vector<float>& inv, int window, int start, int n) {
  const int half = int(inv.size());
  const int width = 2 * half;
  std::vector<float> cosines(std::size_t(n) * width), sines(std::size_t(n) * width);
  for (int r = 0; r < n; ++r) {
    const float position = float(start + r);
    for (int j = 0; j < half; ++j) {
      const double angle = double(inv[j] * position);
      const float c = float(std::cos(angle)), s = float(std::sin(angle));
      cosines[std::size_t(r) * width + j] = cosines[std::size_t(r) * width + half + j] = c;
      sines[std::size_t(r) * width + j] = sines[std::size_t(r) * width + half + j] = s;
    }
  }
  const int keys = window - 1 + n;
  std::vector<bool> visible(std::size_t(n) * keys);
  for (int r = 0; r < n; ++r) {
    const long query = long(start) + r;
    for (int i = 0; i < keys; ++i) {
      const long key = long(start) - (window - 1) + i;
      visible[std::size_t(r) * keys + i] = key >= 0 && key <= query && key > query - window;
    }
  }
  return {Array(cosines, {n, width}), Array(sines, {n, width}), Array(visible, {n, keys})};
}

TransformerResult transformer(const CodecTensors& p, const CodecConfig& c, int layers, const Array& x,
                              const Array& cos, const Array& sin, const Array& mask,
                              const std::vector<Array>& keyCaches, const std::vector<Array>& valueCaches) {
  const Dtype type = x.dtype();
  const int steps = x.shape(1);
  const int kept = c.slidingWindow - 1;
  const float scale = std::pow(float(c.headDim), -0.5f);
  TransformerResult out;
  Array h = addmm(tensor(p, "head.tr.in_b"), x, tensor(p, "head.tr.in_w"));
  for (int i = 0; i < layers; ++i) {
    const std::string l = "head.tr.layers." + std::to_string(i) + ".";
    Array y1 = rms_norm(h, tensor(p, l + "ln1"), c.eps);
    Array qkv = transpose(reshape(matmul(y1, tensor(p, l + "wqkv")), {1, steps, 3, c.heads, c.headDim}), {2, 0, 3, 1, 4});
    Array q = part(qkv, 0), k = part(qkv, 1), v = part(qkv, 2);  // [1, heads, T, headDim]

    Array qf = astype(q, float32), kf = astype(k, float32);
    Array qRotated = astype(qf * cos + rotateHalf(qf) * sin, type);
    Array kRotated = astype(kf * cos + rotateHalf(kf) * sin, type);

    Array keys = kept == 0 ? kRotated : concatenate({keyCaches[i], kRotated}, 2);
    Array values = kept == 0 ? v : concatenate({valueCaches[i], v}, 2);
    const int total = keys.shape(2);
    out.keys.push_back(kept == 0 ? keyCaches[i] : slice(keys, {0, 0, total - kept, 0}, {1, c.heads, total, c.headDim}));
    out.values.push_back(kept == 0 ? valueCaches[i] : slice(values, {0, 0, total - kept, 0}, {1, c.heads, total, c.headDim}));

    Array a = scaled_dot_product_attention(qRotated, keys, values, scale, "", mask);
    a = reshape(transpose(a, {0, 2, 1, 3}), {1, steps, c.heads * c.headDim});
    h = h + tensor(p, l + "ls1") * matmul(a, tensor(p, l + "wo"));

    Array y2 = rms_norm(h, tensor(p, l + "ln2"), c.eps);
    Array gu = matmul(y2, tensor(p, l + "wgu"));
    // SiLU in float32, rounded to the activation type, times the up half.
    Array g = lastAxis(gu, 0, c.intermediate);
    Array u = lastAxis(gu, c.intermediate, 2 * c.intermediate);
    Array act = astype(silu(g), type) * u;
    h = h + tensor(p, l + "ls2") * matmul(act, tensor(p, l + "wd"));
  }
  out.x = addmm(tensor(p, "head.tr.out_b"), rms_norm(h, tensor(p, "head.tr.norm"), c.eps), tensor(p, "head.tr.out_w"));
  return out;
}

StageResult upsample(const CodecTensors& p, int j, const Array& x, const Array& cache) {
  const std::string s = "head.up." + std::to_string(j) + ".";
  const int steps = x.shape(1), channels = x.shape(2);
  Array g = reshape(addmm(tensor(p, s + "tb"), x, tensor(p, s + "tw")), {1, 2 * steps, channels});
  Array l = concatenate({cache, g}, 1);  // [1, 6 + 2T, C]
  const Array& taps = tensor(p, s + "dw_w");
  Array dw = tensor(p, s + "dw_b") + rows(l, 0, 2 * steps) * part(taps, 0);
  for (int i = 1; i < 7; ++i) dw = dw + rows(l, i, i + 2 * steps) * part(taps, i);
  Array nrm = layer_norm(dw, tensor(p, s + "ln_w"), tensor(p, s + "ln_b"), 1e-6f);
  // Exact GELU, computed in float32 and rounded to g's type.
  Array f = astype(gelu(addmm(tensor(p, s + "b1"), nrm, tensor(p, s + "w1"))), g.dtype());
  Array y = g + tensor(p, s + "gamma") * addmm(tensor(p, s + "b2"), f, tensor(p, s + "w2"));
  return {y, lastRows(l, 6)};
}

Snake snakeOf(const CodecTensors& p, const std::string& prefix) {
  return {tensor(p, prefix + "a"), tensor(p, prefix + "ib")};
}

ActivatedConv causalConvSnake(const Array& x, const Array& w, const Array& b, const Array& cache, int dilation,
                              const Snake& activation) {
  if (w.dtype() == float32) {
    ConvResult conv = causalConv(x, w, b, cache, dilation);
    return {codec::snake(conv.y, activation.a, activation.ib), conv.cache};
  }
  ConvTapsExtras extras;
  extras.snake_a = activation.a;
  extras.snake_ib = activation.ib;
  extras.keep_y = false;
  std::optional<Array> bias;
  if (b.valid()) bias = b;
  Array activated = conv1d_taps_fused(cache, x, w, bias, dilation, extras).activated;
  const int cached = cache.shape(1), steps = x.shape(1);
  Array next = cached == 0 ? cache : steps >= cached ? lastRows(x, cached) : lastRows(concatenate({cache, x}, 1), cached);
  return {activated, next};
}

BlockResult block(const CodecTensors& p, int m, int rate, const Array& transposedTaps, const Array& a,
                  const Array& cache, const std::vector<Array>& unitCaches, const Snake& next) {
  static constexpr int dilations[3] = {1, 3, 9};
  const std::string k = "body.blocks." + std::to_string(m) + ".";
  const int steps = a.shape(1);
  const int out = transposedTaps.shape(2) / rate;
  // Every product below also returns the activation of its result that the next
  // product reads, so no activation needs a pass of its own.
  // The transposed convolution is a two-tap causal convolution over [cache; a]: tap 0
  // (tw_b) reads the previous frame, tap 1 (tw_a) the current one. Its rows hold
  // `rate` output frames each, so unit 0's snake parameters repeat `rate` times.
  const Snake first = snakeOf(p, k + "res.0.s1.");
  ConvTapsExtras upExtras;
  upExtras.snake_a = concatenate(std::vector<Array>(rate, first.a), 0);
  upExtras.snake_ib = concatenate(std::vector<Array>(rate, first.ib), 0);
  ConvTapsResult up = conv1d_taps_fused(cache, a, transposedTaps, tensor(p, k + "tb"), 1, upExtras);
  Array u = reshape(up.y, {1, rate * steps, out});
  Array s1 = reshape(up.activated, {1, rate * steps, out});

  BlockResult result;
  for (int r = 0; r < 3; ++r) {
    const std::string unit = k + "res." + std::to_string(r) + ".";
    ActivatedConv conv = causalConvSnake(s1, tensor(p, unit + "c1.w"), tensor(p, unit + "c1.b"), unitCaches[r],
                                         dilations[r], snakeOf(p, unit + "s2."));
    result.unitCaches.push_back(conv.cache);
    // u = (u + b2) + s2 · w2, activated for the next unit (or for whatever follows the block).
    const Snake following = r < 2 ? snakeOf(p, k + "res." + std::to_string(r + 1) + ".s1.") : next;
    const Array& w2 = tensor(p, unit + "w2");
    ConvTapsExtras extras;
    extras.residual = u;
    extras.residual_bias = tensor(p, unit + "b2");
    extras.snake_a = following.a;
    extras.snake_ib = following.ib;
    extras.keep_y = r < 2;
    ConvTapsResult sum = conv1d_taps_fused(Array(), conv.activated, reshape(w2, {1, w2.shape(0), w2.shape(1)}),
                                           std::nullopt, 1, extras);
    u = sum.y;
    s1 = sum.activated;
  }
  result.activated = s1;
  result.cache = lastRows(a, 1);
  return result;
}

Array transposedConvolutionTaps(const CodecTensors& p, int m) {
  const std::string k = "body.blocks." + std::to_string(m) + ".";
  return contiguous(stack({tensor(p, k + "tw_b"), tensor(p, k + "tw_a")}, 0));
}

OutputResult outputConv(const CodecTensors& p, const Array& y, const Array& cache) {
  const int steps = y.shape(1);
  const int taps = tensor(p, "body.conv_out.w").shape(1);
  Array contributions = astype(matmul(y, tensor(p, "body.conv_out.w")), float32);  // [1, Tn, taps]
  Array s = concatenate({cache, contributions}, 1);                               // [1, taps - 1 + Tn, taps]
  Array sum = slice(s, {0, 0, 0}, {1, steps, 1});
  for (int k = 1; k < taps; ++k) sum = sum + slice(s, {0, k, k}, {1, k + steps, k + 1});
  Array bias = astype(reshape(tensor(p, "body.conv_out.b"), {1}), float32);
  Array audio = clip(reshape(sum, {1, steps}) + bias, Array(-1.0f), Array(1.0f));
  return {audio, lastRows(s, taps - 1)};
}

}  // namespace quillen::codec
