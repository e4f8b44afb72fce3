// The pre-norm transformer layer that the talker and the code predictor share:
// grouped-query attention with query/key RMS norms and rotary positions, then
// the gated feed-forward, each added back onto its input.
//
//   KeyValueProvider same = [](int, const Array& k, const Array& v) { return std::pair(k, v); };
//   for (int l = 0; l < int(stack.layers.size()); ++l)
//       x = transformerLayer(stack, x, l, 0, same, AttentionMask::causal());
//
// The weights are a Stack (weights.h); the caller keeps the key/value cache
// behind its provider. Pure apart from what the provider and the probe do, so
// any thread may call it. Errors: array::ArrayError for shapes that do not fit.
#pragma once

#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/array/array.h"
#include "engine/array/step_plan.h"
#include "engine/model/weights.h"

namespace quillen {

// Attention mask of one layer pass: none, the causal mode, or an explicit bool
// array (true = attend) that broadcasts to [batch, heads, positions, keys].
struct AttentionMask {
  enum class Mode { none, causal, explicitArray };
  Mode mode = Mode::none;
  Array mask;

  static AttentionMask none() { return {}; }
  static AttentionMask causal() { return {Mode::causal, {}}; }
  static AttentionMask of(Array m) { return {Mode::explicitArray, std::move(m)}; }
};

// The rotary position of the first row of a pass: a plain integer or a
// one-element int32 array holding it.
using RopeOffset = std::variant<int, Array>;

// Key/value provider of one layer pass: given the layer index, the new rotated
// keys and the new values [batch, kvHeads, positions, headDim], returns the keys
// and values to attend over. Each caller keeps its cache behind it.
using KeyValueProvider = std::function<std::pair<Array, Array>(int layer, const Array& keys, const Array& values)>;

// Optional observer of one layer pass: given the rotated queries
// [batch, heads, positions, headDim] and the keys the provider returned.
using AttentionProbe = std::function<void(const Array& queries, const Array& keys)>;

// Layer `index` of `stack` over x [batch, positions, hidden], rotary positions
// counted from `offset`. Returns the new x.
Array transformerLayer(const Stack& stack, const Array& x, int index, const RopeOffset& offset,
                       const KeyValueProvider& kv, const AttentionMask& mask, const AttentionProbe& probe = {});

// The layer over a whole prompt, positions 0 .. T-1 of x [1, T, hidden], in the
// causal mode, with its keys and values written into slots [0, T) of the caches
// [1, kvHeads, capacity, headDim]: bit for bit transformerLayer with offset 0 and
// a provider that writes those slots and returns the keys and values as
// computed. When the keys and values have the caches' type, the attention runs
// fused with the heads' norms, rotation and cache writes (array::prompt_attention).
Array promptLayer(const Stack& stack, const Array& x, int index, Array& keyCache, Array& valueCache);

// The same layer for one position as steps of a plan (array/step_plan.h), so a
// whole stack runs as one pool job, bit for bit as transformerLayer runs it:
// `x` is the plan's buffer of the layer's input [hidden]; the key and value of
// the position go into the caches [1, kvHeads, capacity, headDim] at the run's
// slot, and the attention reads the run's keys from them. Empty caches: the plan
// makes its own of `cacheSlots` slots. Needs layerStepsApply(stack).
struct LayerSteps {
  array::StepPlan::Buffer out = -1;            // the layer's output [hidden]
  array::StepPlan::AttentionOutput attention;  // its queries and attention
  std::size_t first_step = 0, end_step = 0;    // its steps in the plan: [first_step, end_step)
  std::size_t keys_end = 0;                    // [first_step, keys_end) write its keys and values
};
LayerSteps appendLayerSteps(array::StepPlan& plan, const Stack& stack, int index, array::StepPlan::Buffer x,
                            const Array& keyCache, const Array& valueCache, int cacheSlots = 0);

// Every layer of `stack` for one position, then its final norm, as one plan;
// layer l uses caches keyCaches[l] and valueCaches[l], or, with no caches given,
// caches of `cacheSlots` slots that the plan makes and keeps. A run at position
// p then gives what transformerLayer gives for p over positions 0 .. p of one
// sequence, as a causal pass over all of them gives it at its row p.
struct StackSteps {
  array::StepPlan plan;
  array::StepPlan::Buffer input = -1;   // [hidden] of the type given: write the position's input here
  array::StepPlan::Buffer hidden = -1;  // the final norm of the last layer's output
  std::vector<LayerSteps> layers;
};
StackSteps planStackSteps(const Stack& stack, array::Dtype inputType, const std::vector<Array>& keyCaches,
                          const std::vector<Array>& valueCaches, int cacheSlots = 0);

// Whether every layer of `stack` has the forms the plan's steps take: q/k/v and
// gate/up joined, and each product one quantised matrix without a bias.
bool layerStepsApply(const Stack& stack);

// Whether `op` is one quantised matrix without a bias, the form a plan's product
// takes; planWeights gives that matrix as the product takes it.
bool oneQuantizedMatrix(const Op& op);
array::StepPlan::QuantizedWeights planWeights(const Op& op);

}  // namespace quillen
