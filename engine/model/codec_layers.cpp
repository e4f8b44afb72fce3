/*
 * Computes the decoder's layers on [1, time, channels] arrays. Each streaming layer treats its
 * cache as rows in front of the new ones, gives results for the new rows only, and returns the
 * tail of its input as the next cache, so a cache keeps its length. Nothing is kept here: the
 * caller passes the returned caches into the next chunk. Body activations are fused into the
 * product before them, so a block receives activated input and needs the following snake's
 * parameters.
 */
#include "engine/model/codec_layers.h"

#include <cmath>
#include <optional>

#include "engine/array/all.h"
#include "engine/array/nn_conv.h"

namespace quillen::codec {

using namespace quillen::array;

namespace {

// Rows [begin, end) along axis 1 of a [1, L, C] activation (a view).
Array rows(const Array& x, int begin, int end) { return slice(x, {0, begin, 0}, {x.shape(0), end, x.shape(2)}); }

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

const Array& tensor(const CodecTensors& tensors, const std::string& name) {
  auto it = tensors.find(name);
  if (it == tensors.end()) throw CodecError("codec.safetensors: missing tensor " + name);
  return it->second;
}

Array snake(const Array& x, const Array& a, const Array& ib) { return array::snake(x, a, ib); }

ConvResult causalConv(const Array& x, const Array& w, const Array& b, const Array& cache, int dilation) {
  // The cache length stands in for (K - 1) * dilation and must equal it. With K = 7 and dilation 9
  // it is 54, so 12 new rows make 66 joined rows and the convolution yields 66 - 54 = 12.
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
  // Taken from the joined rows, because a chunk may be shorter than the cache: 54 cached and 12
  // new rows leave 42 old rows and the 12 new ones.
  Array next = cached == 0 ? cache : lastRows(xc, cached);
  return {y, next};
}

Array rotateHalf(const Array& x) {
  const int h = x.shape(-1);
  return concatenate({-lastAxis(x, h / 2, h), lastAxis(x, 0, h / 2)}, -1);
}

std::vector<float> rotaryInverseFrequencies(int headDim, float theta) {
  std::vector<float> inverseFrequencies;
  for (int k = 0; k < headDim; k += 2) inverseFrequencies.push_back(1.0f / std::pow(theta, float(k) / float(headDim)));
  return inverseFrequencies;
}

CodecDecoder::Aux rotaryAndMask(const std::vector<float>& inverseFrequencies, int window, int start, int n) {
  const int half = int(inverseFrequencies.size());
  const int width = 2 * half;
  std::vector<float> cosines(std::size_t(n) * width), sines(std::size_t(n) * width);
  for (int r = 0; r < n; ++r) {
    const float position = float(start + r);
    for (int j = 0; j < half; ++j) {
      // The product is rounded in single precision before it is widened; only the cosine and sine
      // run in double. Widening first could change the angles.
      const double angle = double(inverseFrequencies[j] * position);
      const float cosine = float(std::cos(angle)), sine = float(std::sin(angle));
      // Both halves of the row get the same value because rotateHalf pairs column j with column
      // half + j, and a pair turns by one angle.
      cosines[std::size_t(r) * width + j] = cosines[std::size_t(r) * width + half + j] = cosine;
      sines[std::size_t(r) * width + j] = sines[std::size_t(r) * width + half + j] = sine;
    }
  }
  const int keys = window - 1 + n;
  std::vector<bool> visible(std::size_t(n) * keys);
  for (int r = 0; r < n; ++r) {
    const long query = long(start) + r;
    for (int i = 0; i < keys; ++i) {
      const long key = long(start) - (window - 1) + i;
      // Window 4, start 2, n 2: the five columns are positions -1 to 3. Query 2 sees 0, 1 and 2,
      // and query 3 sees 0 to 3. The test key >= 0 hides cache slots from before the first frame,
      // which hold no real keys.
      visible[std::size_t(r) * keys + i] = key >= 0 && key <= query && key > query - window;
    }
  }
  return {Array(cosines, {n, width}), Array(sines, {n, width}), Array(visible, {n, keys})};
}

TransformerResult transformer(const CodecTensors& tensors, const CodecConfig& codec, int layers, const Array& x,
                              const Array& cos, const Array& sin, const Array& mask,
                              const std::vector<Array>& keyCaches, const std::vector<Array>& valueCaches) {
  const Dtype type = x.dtype();
  const int steps = x.shape(1);
  const int kept = codec.slidingWindow - 1;
  const int heads = codec.heads, headDim = codec.headDim;
  const float scale = std::pow(float(headDim), -0.5f);
  TransformerResult out;
  Array h = addmm(tensor(tensors, "head.tr.in_b"), x, tensor(tensors, "head.tr.in_w"));
  for (int i = 0; i < layers; ++i) {
    const std::string layer = "head.tr.layers." + std::to_string(i) + ".";
    Array normed = rms_norm(h, tensor(tensors, layer + "ln1"), codec.eps);
    Array qkv = transpose(reshape(matmul(normed, tensor(tensors, layer + "wqkv")), {1, steps, 3, heads, headDim}),
                          {2, 0, 3, 1, 4});
    Array q = part(qkv, 0), k = part(qkv, 1), v = part(qkv, 2);  // [1, heads, T, headDim]

    // The rotation runs in float32, the type of the tables, and is rounded back to the activation
    // type before the keys are cached. Values are not rotated.
    Array qFloat = astype(q, float32), kFloat = astype(k, float32);
    Array qRotated = astype(qFloat * cos + rotateHalf(qFloat) * sin, type);
    Array kRotated = astype(kFloat * cos + rotateHalf(kFloat) * sin, type);

    // Cached keys are already rotated by their own absolute positions, so they are joined as they
    // are; rotating them again would shift them. The order, cache first, must match the mask's
    // columns.
    Array keys = kept == 0 ? kRotated : concatenate({keyCaches[i], kRotated}, 2);
    Array values = kept == 0 ? v : concatenate({valueCaches[i], v}, 2);
    const int total = keys.shape(2);
    // Of W - 1 + T entries the oldest T are dropped, so the cache stays W - 1 long. With a window
    // of 1 the incoming arrays pass through.
    out.keys.push_back(kept == 0 ? keyCaches[i] : slice(keys, {0, 0, total - kept, 0}, {1, heads, total, headDim}));
    out.values.push_back(kept == 0 ? valueCaches[i]
                                   : slice(values, {0, 0, total - kept, 0}, {1, heads, total, headDim}));

    Array attended = scaled_dot_product_attention(qRotated, keys, values, scale, "", mask);
    attended = reshape(transpose(attended, {0, 2, 1, 3}), {1, steps, heads * headDim});
    h = h + tensor(tensors, layer + "ls1") * matmul(attended, tensor(tensors, layer + "wo"));

    Array feedForwardInput = rms_norm(h, tensor(tensors, layer + "ln2"), codec.eps);
    Array gateUp = matmul(feedForwardInput, tensor(tensors, layer + "wgu"));
    // SiLU in float32, rounded to the activation type, times the up half.
    Array gate = lastAxis(gateUp, 0, codec.intermediate);
    Array up = lastAxis(gateUp, codec.intermediate, 2 * codec.intermediate);
    Array activation = astype(silu(gate), type) * up;
    h = h + tensor(tensors, layer + "ls2") * matmul(activation, tensor(tensors, layer + "wd"));
  }
  out.x = addmm(tensor(tensors, "head.tr.out_b"), rms_norm(h, tensor(tensors, "head.tr.norm"), codec.eps),
                tensor(tensors, "head.tr.out_w"));
  return out;
}

StageResult upsample(const CodecTensors& tensors, int j, const Array& x, const Array& cache) {
  const std::string stage = "head.up." + std::to_string(j) + ".";
  const int steps = x.shape(1), channels = x.shape(2);
  // Each input row maps to 2C columns, which the reshape reads as two consecutive rows: columns 0
  // to C - 1 are the earlier one. 12 rows become 24.
  Array doubled =
      reshape(addmm(tensor(tensors, stage + "tb"), x, tensor(tensors, stage + "tw")), {1, 2 * steps, channels});
  Array withCache = concatenate({cache, doubled}, 1);  // [1, 6 + 2T, C]
  const Array& taps = tensor(tensors, stage + "dw_w");
  // Row t of the sum reads joined rows t to t + 6. Since six cached rows come first, joined row t
  // + 6 is new row t, so tap 6 weighs the current row and tap 0 the oldest.
  Array depthwise = tensor(tensors, stage + "dw_b") + rows(withCache, 0, 2 * steps) * part(taps, 0);
  for (int i = 1; i < 7; ++i) depthwise = depthwise + rows(withCache, i, i + 2 * steps) * part(taps, i);
  Array normed = layer_norm(depthwise, tensor(tensors, stage + "ln_w"), tensor(tensors, stage + "ln_b"), 1e-6f);
  // Exact GELU, computed in float32 and rounded to the doubled input's type.
  Array hidden =
      astype(gelu(addmm(tensor(tensors, stage + "b1"), normed, tensor(tensors, stage + "w1"))), doubled.dtype());
  Array y = doubled + tensor(tensors, stage + "gamma") *
                          addmm(tensor(tensors, stage + "b2"), hidden, tensor(tensors, stage + "w2"));
  return {y, lastRows(withCache, 6)};
}

Snake snakeOf(const CodecTensors& tensors, const std::string& prefix) {
  return {tensor(tensors, prefix + "a"), tensor(tensors, prefix + "ib")};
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
  // The fused product takes cache and input apart, so they are joined only if the chunk is shorter
  // than the cache. 54 cached and 24 new rows need the join; 6 cached and 24 new rows do not.
  Array next = cached == 0       ? cache
               : steps >= cached ? lastRows(x, cached)
                                 : lastRows(concatenate({cache, x}, 1), cached);
  return {activated, next};
}

BlockResult block(const CodecTensors& tensors, int m, int rate, const Array& transposedTaps, const Array& a,
                  const Array& cache, const std::vector<Array>& unitCaches, const Snake& next) {
  static constexpr int dilations[3] = {1, 3, 9};
  const std::string prefix = "body.blocks." + std::to_string(m) + ".";
  const int steps = a.shape(1);
  const int out = transposedTaps.shape(2) / rate;
  // Every product below also returns the activation of its result that the next
  // product reads, so no activation needs a pass of its own.
  // The transposed convolution is a two-tap causal convolution over [cache; a]: tap 0
  // (tw_b) reads the previous frame, tap 1 (tw_a) the current one. Its rows hold
  // `rate` output frames each, so unit 0's snake parameters repeat `rate` times.
  const Snake first = snakeOf(tensors, prefix + "res.0.s1.");
  ConvTapsExtras upExtras;
  upExtras.snake_a = concatenate(std::vector<Array>(rate, first.a), 0);
  upExtras.snake_ib = concatenate(std::vector<Array>(rate, first.ib), 0);
  ConvTapsResult up = conv1d_taps_fused(cache, a, transposedTaps, tensor(tensors, prefix + "tb"), 1, upExtras);
  // Each row holds its output frames one after another, so the reshape alone puts them in time
  // order: 24 rows at rate 8 become 192. The units add to the raw sum but read the activated one.
  Array residual = reshape(up.y, {1, rate * steps, out});
  Array activated = reshape(up.activated, {1, rate * steps, out});

  BlockResult result;
  for (int r = 0; r < 3; ++r) {
    const std::string unit = prefix + "res." + std::to_string(r) + ".";
    ActivatedConv conv = causalConvSnake(activated, tensor(tensors, unit + "c1.w"), tensor(tensors, unit + "c1.b"),
                                         unitCaches[r], dilations[r], snakeOf(tensors, unit + "s2."));
    result.unitCaches.push_back(conv.cache);
    // residual = (residual + b2) + s2 · w2, activated for the next unit (or for whatever follows the block).
    const Snake following = r < 2 ? snakeOf(tensors, prefix + "res." + std::to_string(r + 1) + ".s1.") : next;
    const Array& w2 = tensor(tensors, unit + "w2");
    ConvTapsExtras extras;
    extras.residual = residual;
    extras.residual_bias = tensor(tensors, unit + "b2");
    extras.snake_a = following.a;
    extras.snake_ib = following.ib;
    // The raw sum is wanted only as the next unit's residual; after unit 2 just the activated
    // result leaves the block.
    extras.keep_y = r < 2;
    // w2 becomes a convolution of one tap, [1, Cin, Cout], which looks at no earlier row and so
    // gets a null cache.
    ConvTapsResult sum =
        conv1d_taps_fused(Array(), conv.activated, reshape(w2, {1, w2.shape(0), w2.shape(1)}), std::nullopt, 1, extras);
    residual = sum.y;
    activated = sum.activated;
  }
  result.activated = activated;
  result.cache = lastRows(a, 1);
  return result;
}

Array transposedConvolutionTaps(const CodecTensors& tensors, int m) {
  const std::string prefix = "body.blocks." + std::to_string(m) + ".";
  // Tap 0 weighs the older row, so tw_b must come first; the reverse order would swap the previous
  // and current frame.
  return contiguous(stack({tensor(tensors, prefix + "tw_b"), tensor(tensors, prefix + "tw_a")}, 0));
}

OutputResult outputConv(const CodecTensors& tensors, const Array& y, const Array& cache) {
  const int steps = y.shape(1);
  const int taps = tensor(tensors, "body.conv_out.w").shape(1);
  // Column k holds what each row adds through tap k. Caching these few numbers per row avoids
  // keeping all channels and multiplying old rows again.
  Array contributions = astype(matmul(y, tensor(tensors, "body.conv_out.w")), float32);  // [1, Tn, taps]
  Array withCache = concatenate({cache, contributions}, 1);                              // [1, taps - 1 + Tn, taps]
  Array sum = slice(withCache, {0, 0, 0}, {1, steps, 1});
  // The sum runs down a diagonal: output row t takes column k of joined row t + k. With 7 taps, t
  // = 0 reads the six cached rows in columns 0 to 5 and the first new row in column 6.
  for (int k = 1; k < taps; ++k) sum = sum + slice(withCache, {0, k, k}, {1, k + steps, k + 1});
  Array bias = astype(reshape(tensor(tensors, "body.conv_out.b"), {1}), float32);
  Array audio = clip(reshape(sum, {1, steps}) + bias, Array(-1.0f), Array(1.0f));
  return {audio, lastRows(withCache, taps - 1)};
}

}  // namespace quillen::codec
