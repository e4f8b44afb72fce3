// The code predictor: groups 1 .. G-1 of every frame, drawn by a second, small
// stack over a short sequence of its own (the talker's hidden state, the
// group-0 embedding, then each newly drawn code's embedding).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>

#include "engine/array/all.h"
#include "engine/model/sampling.h"
#include "engine/model/transformer_layer.h"
#include "engine/model/talker.h"

namespace quillen {

using namespace quillen::array;

std::string predictorKey(float temperature, int topK) {
  char buffer[64];
  const float magnitude = std::fabs(temperature);
  // Plain decimals in the usual range, an exponent outside it, as a float prints.
  const bool plain = temperature == 0.0f || (magnitude >= 1e-4f && magnitude < 16777216.0f);
  auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, temperature, std::chars_format::fixed)
                      : std::to_chars(buffer, buffer + sizeof buffer, temperature, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  if (std::isfinite(temperature) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text + "/" + std::to_string(topK);
}

const ArrayFunction& Talker::predictorFn(float temperature, int topK) {
  const std::string key = predictorKey(temperature, topK);
  auto found = predictors_.find(key);
  if (found != predictors_.end()) return found->second;
  // Refers to the talker without owning it: the talker owns this cache.
  ArrayFunction step = [this, temperature, topK](const std::vector<Array>& inputs) {
    if (inputs.size() < 4) throw TalkerError("talker: the predictor function takes four inputs");
    return std::vector<Array>{predict(inputs[0], inputs[1], inputs[2], inputs[3], temperature, topK,
                                      inputs.size() > 4 ? inputs[4] : Array())};
  };
  return predictors_.emplace(key, compile(step)).first->second;
}

int Talker::predictorNoiseWidth() const {
  int widest = 0;
  for (const Op& head : predHead) widest = std::max(widest, head.outputs());
  return widest;
}

Array Talker::predict(const Array& hidden, const Array& code0, const Array& seeds, const Array& frame,
                      float temperature, int topK, const Array& frameNoise) const {
  const int groupCount = cfg.numGroups;
  const int layerCount = int(predictor.layers.size());
#ifdef QUILLEN_STEP_PROBE
  probe_job_kind(ProbeJobKind::predictor);
  struct ProbeKindBack {
    ~ProbeKindBack() { probe_job_kind(ProbeJobKind::other); }
  } probeKindBack;
#endif

  // Per-call caches: each layer's keys and values grow by one position per pass.
  // The sequence is at most G positions long, so each cache is made once with room
  // for all of them (in the type the layer computes) and extended in place; the
  // layer attends over a view of the positions filled so far.
  std::vector<Array> keys(layerCount), values(layerCount);
  std::vector<int> filled(layerCount, 0);
  KeyValueProvider extend = [&](int l, const Array& k, const Array& v) {
    const int heads = k.shape(1), added = k.shape(2), from = filled[l];
    if (!keys[l].valid()) {
      keys[l] = Array::empty({1, heads, std::max(groupCount, added), k.shape(3)}, k.dtype());
      values[l] = Array::empty({1, heads, std::max(groupCount, added), v.shape(3)}, v.dtype());
    }
    slice_update_in_place(keys[l], k, {0, 0, from, 0}, {1, heads, from + added, k.shape(3)});
    slice_update_in_place(values[l], v, {0, 0, from, 0}, {1, heads, from + added, v.shape(3)});
    filled[l] = from + added;
    return std::pair<Array, Array>(slice(keys[l], {0, 0, 0, 0}, {1, heads, from + added, k.shape(3)}),
                                   slice(values[l], {0, 0, 0, 0}, {1, heads, from + added, v.shape(3)}));
  };
  auto lastNormed = [&](const Array& x) {
    const int positions = x.shape(1), width = x.shape(2);
    return rms_norm(reshape(slice(x, {0, positions - 1, 0}, {1, positions, width}), {1, width}), predictor.norm,
                    predictor.cfg.eps);
  };

  // The noise of a draw depends only on the seed, the frame, the group and the
  // candidate, so each draw makes it for the candidates its top-k keeps, unless
  // the frame's noise is given: row g - 1 for group g, as wide as the widest head.
  const int widest = predictorNoiseWidth();
  Array noise;
  if (temperature > 0 && groupCount > 1 && frameNoise.valid()) {
    if (frameNoise.shape() != Shape{groupCount - 1, widest})
      throw TalkerError("talker: the predictor's noise has shape " + shape_string(frameNoise.shape()) + ", expected [" +
                        std::to_string(groupCount - 1) + ", " + std::to_string(widest) + "]");
    noise = contiguous(astype(frameNoise, float32));
  }
  const NoiseKey frameKey = temperature > 0 && !noise.valid() ? noiseKey(seeds, frame, 0) : NoiseKey();

  std::vector<std::uint32_t> codes = {reshape(astype(code0, uint32), {1}).item<std::uint32_t>()};

  // The first pass, over the talker's hidden state and the group-0 embedding.
  // Planned, the two rows go straight into the plan's inputs when no projection
  // or type promotion changes them: as arrays, their steps cost more than the copies.
  const bool rowsAsTheyAre = !predProj && codecEmb.W && codecEmb.W->dtype() == hidden.dtype();
  Array x;
  const auto firstRows = [&] {
    if (x.valid()) return;
    x = stack({hidden, codecEmb(code0)}, 1);
    if (predProj) x = (*predProj)(x);
  };
  if (!rowsAsTheyAre) firstRows();
  PredictorSteps* predictorSteps = plannedPredictor(rowsAsTheyAre ? hidden.dtype() : x.dtype());
  StackSteps* planned = predictorSteps ? &predictorSteps->stack : nullptr;
  const bool headsPlanned = predictorSteps && !predictorSteps->heads.empty();
  // Group g's draw, made in its head's step when planned so: started before the pass.
  const bool drawsInHeads = headsPlanned && predictorSteps->drawsInHeads;
  auto startDraw = [&](int g) {
    if (!drawsInHeads) return;
    NoiseKey key = frameKey;
    key.group = std::uint32_t(g);
    predictorSteps->draw.start(
        predictorSteps->headWidths[std::size_t(g - 1)], temperature, topK, key,
        noise.valid() ? noise.data<float>() + std::size_t(g - 1) * std::size_t(widest) : nullptr);
  };
  // Group g's draw from its head's logits, when the head's threads did not make it.
  auto drawFromLogits = [&](int g, const Array& logitsArray) {
    thread_local std::vector<float> logits;
    const std::span<const float> row = logitsAsFloats(logitsArray, logits);
    NoiseKey key = frameKey;
    key.group = std::uint32_t(g);
    return noise.valid()
               ? drawCode(row, temperature, topK, noise.data<float>() + std::size_t(g - 1) * std::size_t(widest))
               : drawCode(row, temperature, topK, key);
  };
  auto embedding = [&](int g, std::uint32_t drawn) {
    Array row = predEmb[g - 1](Array(std::vector<uint32_t>{drawn}, {1}));
    return predProj ? (*predProj)(row) : row;
  };

  Array last;
  if (planned) {
    // One job, layer by layer, position 0 then position 1 through steps of
    // their own, so position 1 finds the layer's weights still in the caches.
    // Position 0 leaves only its keys and values: its last layer stops there.
    const std::vector<LayerSteps>& layers = planned->layers;
    const std::vector<LayerSteps>& firstLayers = predictorSteps->firstLayers;
    const StepPlan::Position zero{0, 0, 1, -1}, one{1, 1, 2, -1};
    if (rowsAsTheyAre && predictorSteps->copyRow(predictorSteps->codecRows, codes[0])) {
      planned->plan.write(predictorSteps->firstInput, hidden);
    } else {
      firstRows();
      planned->plan.write(predictorSteps->firstInput, slice(x, {0, 0, 0}, {1, 1, x.shape(2)}));
      planned->plan.write(planned->input, slice(x, {0, 1, 0}, {1, 2, x.shape(2)}));
    }
    std::vector<StepPlan::Part>& parts = predictorSteps->parts;
    parts.clear();
    for (std::size_t l = 0; l < layers.size(); ++l) {
      const LayerSteps& first = firstLayers[l];
      parts.push_back({zero, {first.first_step, l + 1 == layers.size() ? first.keys_end : first.end_step}});
      parts.push_back({one, {layers[l].first_step, layers[l].end_step}});
    }
    if (headsPlanned) {
      // Every group in the same job: position 1 ends with group 1's head, each
      // further position runs the layers and its group's head. Between a head
      // and the next pass the caller alone finishes the group's draw and writes
      // the drawn code's embedding into the pass's input, while the other
      // threads wait reading the pass's first weights.
      const std::size_t layersEnd = layers.back().end_step;
      for (int g = 1; g < groupCount; ++g) {
        const std::size_t head = predictorSteps->headSteps[std::size_t(g - 1)];
        if (g == 1) {
          parts.push_back({one, {head, head + 1}});
          continue;
        }
        parts.back().section_after = true;
        const StepPlan::Position at{g, g, g + 1, -1};
        parts.push_back({at, {0, layersEnd}});
        parts.push_back({at, {head, head + 1}});
      }
      // Group g's code, from its head's draw or its logits.
      auto drawn = [&](int g) {
        const std::optional<std::uint32_t> inHead = drawsInHeads ? predictorSteps->draw.finish() : std::nullopt;
        return inHead ? *inHead : drawFromLogits(g, planned->plan.array(predictorSteps->heads[std::size_t(g - 1)]));
      };
      int drawing = 1;  // the group whose head ran last
      if (groupCount > 1) startDraw(1);
      planned->plan.run(parts, [&](std::size_t) {
        const int g = drawing++;
        codes.push_back(drawn(g));
        if (!predictorSteps->copyRow(predictorSteps->groupRows[std::size_t(g - 1)], codes.back()))
          planned->plan.write(planned->input, embedding(g, codes.back()));
        startDraw(g + 1);
      });
      if (groupCount > 1) codes.push_back(drawn(groupCount - 1));
      return Array(codes, {1, groupCount});
    }
    const std::size_t normFrom = layers.back().end_step;  // position 1 ends with the final norm
    parts.push_back({one, {normFrom, normFrom + 1}});
    planned->plan.run(parts);
    // A view of the plan's buffer: the head reads it before the next pass writes it.
    last = reshape(planned->plan.array(planned->hidden), {1, predictor.hidden()});
  } else {
    firstRows();
    for (int l = 0; l < layerCount; ++l) x = transformerLayer(predictor, x, l, 0, extend, AttentionMask::causal());
    last = lastNormed(x);
  }

  // One draw per group; each drawn code feeds the next pass. Each draw reads the
  // logits in place: as arrays, its handful of steps cost more than the pass.
  for (int g = 1; g < groupCount; ++g) {
    codes.push_back(drawFromLogits(g, predHead[g - 1](last)));
    if (g == groupCount - 1) break;
    if (planned) {
      if (!predictorSteps->copyRow(predictorSteps->groupRows[std::size_t(g - 1)], codes.back()))
        planned->plan.write(planned->input, embedding(g, codes.back()));
      const std::size_t layersEnd = planned->layers.back().end_step;
      planned->plan.run({g + 1, g + 1, g + 2, -1}, 0, layersEnd + 1);  // the layers and the final norm
      last = reshape(planned->plan.array(planned->hidden), {1, predictor.hidden()});
      continue;
    }
    const Array next = embedding(g, codes.back());
    x = reshape(next, {1, 1, next.shape(-1)});
    for (int l = 0; l < layerCount; ++l) {
      x = transformerLayer(predictor, x, l, g + 1, extend, AttentionMask::none());
    }
    last = lastNormed(x);
  }
  return Array(codes, {1, groupCount});
}

Talker::PredictorSteps* Talker::plannedPredictor(Dtype inputType) const {
  if (predictor.layers.empty() || !layerStepsApply(predictor)) return nullptr;
  if (predictorSteps_ && predictorSteps_->stack.plan.dtype(predictorSteps_->stack.input) == inputType)
    return predictorSteps_.get();
  try {
    auto steps = std::make_unique<PredictorSteps>();
    steps->stack = planStackSteps(predictor, inputType, {}, {}, std::max(cfg.numGroups, 2));
    StepPlan& plan = steps->stack.plan;
    steps->firstInput = plan.buffer(predictor.hidden(), inputType);
    StepPlan::Buffer first = steps->firstInput;
    for (std::size_t l = 0; l < steps->stack.layers.size(); ++l) {
      const StepPlan::AttentionOutput& attention = steps->stack.layers[l].attention;
      steps->firstLayers.push_back(
          appendLayerSteps(plan, predictor, int(l), first, attention.key_cache, attention.value_cache));
      first = steps->firstLayers.back().out;
    }
    const bool headsApply = std::all_of(predHead.begin(), predHead.end(), [&](const Op& head) {
      return oneQuantizedMatrix(head) && head.inputs() == predictor.hidden();
    });
    if (headsApply) {
      // After the final norm, which a pass with a head then leaves out: each head
      // norms its input row itself.
      const StepPlan::Buffer out = steps->stack.layers.back().out;
      for (const Op& head : predHead) {
        steps->headSteps.push_back(steps->stack.plan.step_count());
        steps->heads.push_back(
            steps->stack.plan.product(out, planWeights(head), StepPlan::RowNorm{predictor.norm, predictor.cfg.eps}));
      }
      // Each head's threads keep their rows' candidates for the draw while the
      // logits are in their caches, so the caller only merges their lists.
      steps->drawsInHeads = std::all_of(steps->heads.begin(), steps->heads.end(),
                                        [&](StepPlan::Buffer head) { return keepsLogitsOf(plan.dtype(head)); });
      for (std::size_t h = 0; steps->drawsInHeads && h < steps->heads.size(); ++h) {
        plan.after_rows(steps->headSteps[h], [draw = &steps->draw, logits = plan.array(steps->heads[h])](
                                                 int thread, int64_t begin, int64_t end) {
          keepLogitRows(*draw, logits, thread, begin, end);
        });
      }
    }
    // The copies between passes, found once: the arrays have left the caches by
    // then. A plain table whose rows the input takes byte for byte (of its type
    // and width) is copied from; others go through their own array steps.
    const Array input = plan.array(steps->stack.input);
    steps->inputBytes = static_cast<char*>(input.raw_data());
    steps->rowBytes = input.nbytes();
    const auto tableRowsFor = [&](const Emb& table) -> PredictorSteps::TableRows {
      if (!table.W) return {};
      const Array& rows = *table.W;
      if (rows.ndim() != 2 || !rows.is_contiguous() || rows.dtype() != input.dtype() ||
          std::size_t(rows.shape(1)) != input.size())
        return {};
      return {static_cast<const char*>(rows.raw_data()), std::uint32_t(rows.shape(0))};
    };
    if (!predProj) {
      steps->codecRows = tableRowsFor(codecEmb);
      for (const Emb& table : predEmb) steps->groupRows.push_back(tableRowsFor(table));
    }
    steps->groupRows.resize(predEmb.size());
    for (const Op& head : predHead) steps->headWidths.push_back(std::size_t(head.outputs()));
    predictorSteps_ = std::move(steps);
  } catch (const ArrayError&) {
    // Layers whose keys and values differ in type, which the plain attention
    // unifies, stay plain.
    predictorSteps_.reset();
  }
  return predictorSteps_.get();
}

}  // namespace quillen
