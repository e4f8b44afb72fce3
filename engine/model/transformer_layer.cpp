#include "engine/model/transformer_layer.h"

#include "engine/array/all.h"
#include "engine/array/gated.h"

namespace quillen {

namespace {

using namespace quillen::array;

// [batch, positions, heads, headDim] -> [batch, heads, positions, headDim]. With
// one position the two layouts hold the same bytes, so a reshape (a view) does
// instead of a copy.
Array headsFirst(const Array& a) {
  if (a.shape(1) == 1) return reshape(a, {a.shape(0), a.shape(2), 1, a.shape(3)});
  return transpose(a, {0, 2, 1, 3});
}

// The way back: [batch, heads, positions, headDim] -> [batch, positions, heads, headDim].
// Attention over many positions stores them first, so the swap back is a view of
// its bytes; only another layout is copied.
Array positionsFirst(const Array& a) {
  if (a.shape(2) == 1) return reshape(a, {a.shape(0), 1, a.shape(1), a.shape(3)});
  const Shape swapped = {a.shape(0), a.shape(2), a.shape(1), a.shape(3)};
  const Strides swappedStrides = {a.strides()[0], a.strides()[2], a.strides()[1], a.strides()[3]};
  if (swappedStrides == row_major_strides(swapped))
    return Array(a.buffer(), swapped, swappedStrides, a.offset(), a.dtype());
  return transpose(a, {0, 2, 1, 3});
}

// The position of the pass's first row.
int firstPosition(const RopeOffset& offset) {
  if (const int* position = std::get_if<int>(&offset)) return *position;
  const Array& held = std::get<Array>(offset);
  if (held.size() != 1 || !is_integral(held.dtype()))
    throw ArrayError("transformerLayer: the rotary offset must be a one-element integer array, not " +
                     shape_string(held.shape()) + " " + dtype_name(held.dtype()));
  return held.item<int>();
}

// A layer's queries, keys and values [batch, positions, heads, headDim] from x
// normed with ln1.
struct Projections {
  Array q, k, v;
};

Projections project(const Stack& stack, const Stack::Layer& weights, const Array& x) {
  const StackConfig& cfg = stack.cfg;
  const int batch = x.shape(0), positions = x.shape(1);
  const int heads = cfg.heads, kvHeads = cfg.kvHeads, headDim = cfg.headDim;
  if (weights.qkv) {
    // One product; its heads split by views, so nothing is copied.
    Array joined =
        reshape(weights.qkv->ofNormed(x, weights.ln1, cfg.eps), {batch, positions, heads + 2 * kvHeads, headDim});
    return {slice(joined, {0, 0, 0, 0}, {batch, positions, heads, headDim}),
            slice(joined, {0, 0, heads, 0}, {batch, positions, heads + kvHeads, headDim}),
            slice(joined, {0, 0, heads + kvHeads, 0}, {batch, positions, heads + 2 * kvHeads, headDim})};
  }
  Array normed = rms_norm(x, weights.ln1, cfg.eps);
  return {reshape(weights.q(normed), {batch, positions, heads, headDim}),
          reshape(weights.k(normed), {batch, positions, kvHeads, headDim}),
          reshape(weights.v(normed), {batch, positions, kvHeads, headDim})};
}

// The rest of the layer from the attention [batch, heads, positions, headDim]: its
// heads merged through o and added onto x, then the gated feed-forward added
// onto that.
Array closeLayer(const Stack& stack, const Stack::Layer& weights, const Array& x, const Array& attention) {
  const StackConfig& cfg = stack.cfg;
  const int batch = x.shape(0), positions = x.shape(1);
  Array merged = reshape(positionsFirst(attention), {batch, positions, cfg.heads * cfg.headDim});
  Array attended = weights.o.added(x, merged);  // x + o(merged)

  // SiLU(gate) * up, from one product when gate and up are joined.
  Array activation;
  if (weights.gateUp) {
    activation = weights.gateUp->gatedOfNormed(attended, weights.ln2, cfg.eps, weights.gate.outputs());
  } else {
    Array feedForwardInput = rms_norm(attended, weights.ln2, cfg.eps);
    activation = silu_multiply(weights.gate(feedForwardInput), weights.up(feedForwardInput));
  }
  return weights.down.added(attended, activation);  // attended + down(activation)
}

// The layer from its projections on, with the keys and values to attend over from
// the provider.
Array attendThroughProvider(const Stack& stack, int index, const Array& x, const Projections& projected,
                            const RopeOffset& offset, const KeyValueProvider& kv, const AttentionMask& mask,
                            const AttentionProbe& probe) {
  const Stack::Layer& weights = stack.layers.at(std::size_t(index));
  const StackConfig& cfg = stack.cfg;
  // Each head normed, then rotated (rms_norm, then rope), queries and keys in one pass.
  auto [queries, keys] = rms_norm_rope_pair(headsFirst(projected.q), weights.qn, headsFirst(projected.k), weights.kn,
                                            cfg.eps, cfg.headDim, false, cfg.ropeTheta, 1.0f, firstPosition(offset));
  Array values = headsFirst(projected.v);

  auto [attendKeys, attendValues] = kv(index, keys, values);
  if (probe) probe(queries, attendKeys);

  Array attention;
  switch (mask.mode) {
    case AttentionMask::Mode::none:
      attention = scaled_dot_product_attention(queries, attendKeys, attendValues, stack.scale);
      break;
    case AttentionMask::Mode::causal:
      attention = scaled_dot_product_attention(queries, attendKeys, attendValues, stack.scale, "causal");
      break;
    case AttentionMask::Mode::explicitArray:
      attention = scaled_dot_product_attention(queries, attendKeys, attendValues, stack.scale, "", mask.mask);
      break;
  }
  return closeLayer(stack, weights, x, attention);
}

}  // namespace

Array transformerLayer(const Stack& stack, const Array& x, int index, const RopeOffset& offset,
                       const KeyValueProvider& kv, const AttentionMask& mask, const AttentionProbe& probe) {
  const Projections projected = project(stack, stack.layers.at(std::size_t(index)), x);
  return attendThroughProvider(stack, index, x, projected, offset, kv, mask, probe);
}

Array promptLayer(const Stack& stack, const Array& x, int index, Array& keyCache, Array& valueCache) {
  const Stack::Layer& weights = stack.layers.at(std::size_t(index));
  const StackConfig& cfg = stack.cfg;
  const Projections projected = project(stack, weights, x);
  const Dtype keyType = promote_types(projected.k.dtype(), weights.kn.dtype());
  if (x.shape(0) == 1 && keyType == keyCache.dtype() && projected.v.dtype() == keyCache.dtype() &&
      valueCache.dtype() == keyCache.dtype()) {
    const Array attention = prompt_attention(projected.q, weights.qn, projected.k, weights.kn, projected.v, cfg.eps,
                                             cfg.ropeTheta, stack.scale, keyCache, valueCache);
    return closeLayer(stack, weights, x, attention);
  }
  // Keys or values of another type than the caches': copied in converted, and
  // attended as computed.
  const KeyValueProvider keepPrompt = [&](int, const Array& keys, const Array& values) {
    const Shape promptSlots = {1, cfg.kvHeads, x.shape(1), cfg.headDim};
    slice_update_in_place(keyCache, keys, {0, 0, 0, 0}, promptSlots);
    slice_update_in_place(valueCache, values, {0, 0, 0, 0}, promptSlots);
    return std::pair<Array, Array>(keys, values);
  };
  return attendThroughProvider(stack, index, x, projected, 0, keepPrompt, AttentionMask::causal(), {});
}

bool oneQuantizedMatrix(const Op& op) { return op.mats.size() == 1 && op.mats[0].quantized && !op.b; }

StepPlan::QuantizedWeights planWeights(const Op& op) {
  const Matrix& m = op.mats[0];
  return {m.wq, m.scales, m.biases, m.groupSize, m.bits};
}

bool layerStepsApply(const Stack& stack) {
  for (const Stack::Layer& layer : stack.layers) {
    if (!layer.qkv || !layer.gateUp || !oneQuantizedMatrix(*layer.qkv) || !oneQuantizedMatrix(layer.o) ||
        !oneQuantizedMatrix(*layer.gateUp) || !oneQuantizedMatrix(layer.down))
      return false;
    if (layer.gateUp->outputs() != 2 * layer.gate.outputs()) return false;
  }
  return true;
}

LayerSteps appendLayerSteps(StepPlan& plan, const Stack& stack, int index, StepPlan::Buffer x, const Array& keyCache,
                            const Array& valueCache, int cacheSlots) {
  const Stack::Layer& weights = stack.layers.at(std::size_t(index));
  const StackConfig& cfg = stack.cfg;
  const std::size_t firstStep = plan.step_count();

  // Attention over the cache, added back onto x.
  StepPlan::Buffer joined = plan.product(x, planWeights(*weights.qkv), StepPlan::RowNorm{weights.ln1, cfg.eps});
  StepPlan::Attention attention;
  attention.joined = joined;
  attention.heads = cfg.heads;
  attention.kv_heads = cfg.kvHeads;
  attention.head_dim = cfg.headDim;
  attention.query_norm = weights.qn;
  attention.key_norm = weights.kn;
  attention.eps = cfg.eps;
  attention.rope_base = cfg.ropeTheta;
  attention.scale = stack.scale;
  attention.key_cache = keyCache;
  attention.value_cache = valueCache;
  attention.capacity = cacheSlots;
  LayerSteps steps;
  steps.attention = plan.attention(attention);
  steps.keys_end = plan.step_count();
  StepPlan::Buffer attended = plan.product_added(x, steps.attention.out, planWeights(weights.o));

  // The gated feed-forward, added back onto the attention's result.
  StepPlan::Buffer activation =
      plan.product_gated(attended, planWeights(*weights.gateUp), StepPlan::RowNorm{weights.ln2, cfg.eps});
  steps.out = plan.product_added(attended, activation, planWeights(weights.down));
  steps.first_step = firstStep;
  steps.end_step = plan.step_count();
  return steps;
}

StackSteps planStackSteps(const Stack& stack, Dtype inputType, const std::vector<Array>& keyCaches,
                          const std::vector<Array>& valueCaches, int cacheSlots) {
  StackSteps steps;
  steps.input = steps.plan.buffer(stack.hidden(), inputType);
  StepPlan::Buffer x = steps.input;
  const bool ownCaches = keyCaches.empty() && valueCaches.empty();
  for (int l = 0; l < int(stack.layers.size()); ++l) {
    const Array keys = ownCaches ? Array() : keyCaches.at(std::size_t(l));
    const Array values = ownCaches ? Array() : valueCaches.at(std::size_t(l));
    steps.layers.push_back(appendLayerSteps(steps.plan, stack, l, x, keys, values, cacheSlots));
    x = steps.layers.back().out;
  }
  steps.hidden = steps.plan.rms_norm(x, stack.norm, stack.cfg.eps);
  return steps;
}

}  // namespace quillen
