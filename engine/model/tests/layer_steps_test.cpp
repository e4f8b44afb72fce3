// The plan's single-position layers, and the prompt's fused layers, against
// transformerLayer: the same bits in the output, the caches and the rotated
// queries, over a table of shapes large enough that the work is split across
// threads, on 1, 3 and 8 threads and with every kernel set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/array/all.h"
#include "engine/array/cpu.h"
#include "engine/array/pool.h"
#include "engine/array/step_plan.h"
#include "engine/model/transformer_layer.h"
#include "engine/model/weights.h"

namespace quillen {
namespace {

using namespace quillen::array;

Array randomArray(Shape shape, int salt, float spread, Dtype dtype) {
  std::size_t count = 1;
  for (int d : shape) count *= std::size_t(d);
  std::vector<float> values(count);
  std::uint32_t state = 0x9E3779B9u * std::uint32_t(salt + 1);
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    v = spread * (float(state >> 8) / float(1u << 24) * 2.0f - 1.0f);
  }
  return Array(values, shape, dtype);
}

TensorMap layerTensors(int layers, int width, int heads, int kvHeads, int headDim, int hidden) {
  TensorMap t{{"s.norm", randomArray({width}, 1, 0.2f, bfloat16) + Array(1.0f)}};
  for (int i = 0; i < layers; ++i) {
    const std::string l = "s." + std::to_string(i);
    const int salt = 100 * (i + 1);
    t[l + ".ln1"] = astype(randomArray({width}, salt, 0.2f, float32) + Array(1.0f), bfloat16);
    t[l + ".ln2"] = astype(randomArray({width}, salt + 1, 0.2f, float32) + Array(1.0f), bfloat16);
    t[l + ".qn"] = astype(randomArray({headDim}, salt + 2, 0.2f, float32) + Array(1.0f), bfloat16);
    t[l + ".kn"] = astype(randomArray({headDim}, salt + 3, 0.2f, float32) + Array(1.0f), bfloat16);
    const float spread = 1.0f / std::sqrt(float(width));
    t[l + ".q.W"] = randomArray({heads * headDim, width}, salt + 4, spread, bfloat16);
    t[l + ".k.W"] = randomArray({kvHeads * headDim, width}, salt + 5, spread, bfloat16);
    t[l + ".v.W"] = randomArray({kvHeads * headDim, width}, salt + 6, spread, bfloat16);
    t[l + ".o.W"] = randomArray({width, heads * headDim}, salt + 7, spread, bfloat16);
    t[l + ".gate.W"] = randomArray({hidden, width}, salt + 8, spread, bfloat16);
    t[l + ".up.W"] = randomArray({hidden, width}, salt + 9, spread, bfloat16);
    t[l + ".down.W"] = randomArray({width, hidden}, salt + 10, 1.0f / std::sqrt(float(hidden)), bfloat16);
  }
  return t;
}

std::vector<std::uint8_t> bytesOf(const Array& a) {
  const Array packed = contiguous(a);
  const auto* data = static_cast<const std::uint8_t*>(packed.raw_data());
  return std::vector<std::uint8_t>(data, data + packed.nbytes());
}

// The kernel bodies a run may use: what the CPU allows, AVX2 where AVX-512 ones
// exist, and the portable ones.
enum class KernelSet { native, avx2, portable };

void useKernels(KernelSet kernels) {
  force_avx2_kernels(kernels == KernelSet::avx2);
  force_portable_kernels(kernels == KernelSet::portable);
}

const char* kernelName(KernelSet kernels) {
  return kernels == KernelSet::native ? "" : kernels == KernelSet::avx2 ? ", AVX2" : ", portable";
}

// `count` heads of `outputs` rows over rows of `width`, as the predictor's.
std::vector<Op> headOps(int count, int outputs, int width, int bits) {
  TensorMap tensors;
  for (int h = 0; h < count; ++h)
    tensors["h." + std::to_string(h) + ".W"] =
        randomArray({outputs, width}, 7000 + h, 1.0f / std::sqrt(float(width)), bfloat16);
  std::vector<Op> heads;
  for (int h = 0; h < count; ++h) heads.emplace_back(tensors, "h." + std::to_string(h), bits);
  return heads;
}

struct Case {
  int heads, kvHeads, headDim, width, hidden, bits;
  int capacity, position, keys;
  bool masked;  // keys beyond the position are hidden by a mask, as the talker's window
};

class PlannedLayers : public ::testing::Test {
 protected:
  void TearDown() override {
    set_thread_count(savedThreads_);
    useKernels(KernelSet::native);
  }
  int savedThreads_ = thread_count();
};

TEST_F(PlannedLayers, PlannedLayersGiveTheBitsOfTransformerLayer) {
  const Case cases[] = {
      {8, 4, 64, 1024, 2048, 8, 128, 70, 128, true},  // talker-like window, masked tail
      {8, 4, 64, 1024, 2048, 4, 128, 63, 64, true},   // last slot of a 64-key window
      {16, 2, 64, 512, 1536, 8, 16, 3, 4, false},     // predictor-like: every filled key, no mask
      {4, 4, 128, 512, 1024, 4, 8, 0, 1, false},      // first key only, one query head per key head
      {6, 3, 32, 768, 1536, 8, 64, 40, 64, true},     // three queries per key head
  };
  const int layers = 2;
  for (const Case& c : cases) {
    StackConfig cfg{layers, c.heads, c.kvHeads, c.headDim, 1e-6f, 10000.0f};
    const Stack stack(layerTensors(layers, c.width, c.heads, c.kvHeads, c.headDim, c.hidden), "s", cfg, c.bits);
    ASSERT_TRUE(layerStepsApply(stack));
    const Array x = randomArray({1, 1, c.width}, 7, 1.0f, bfloat16);
    std::vector<Array> filled;  // what earlier positions left in each cache
    for (int l = 0; l < 2 * layers; ++l) {
      Array cache = randomArray({1, c.kvHeads, c.capacity, c.headDim}, 50 + l, 1.0f, bfloat16);
      filled.push_back(cache);
    }
    for (const KernelSet kernels : {KernelSet::native, KernelSet::avx2, KernelSet::portable}) {
      useKernels(kernels);
      for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << c.heads << "/" << c.kvHeads << " heads of " << c.headDim << ", width "
                                          << c.width << ", " << c.bits << " bits, position " << c.position << " of "
                                          << c.keys << kernelName(kernels) << ", " << threads << " threads");
        set_thread_count(threads);
        std::vector<Array> plainCaches, planCaches;
        for (const Array& cache : filled) {
          plainCaches.push_back(copy(cache));
          planCaches.push_back(copy(cache));
        }

        // The plain layers, as the talker and the predictor call them.
        std::vector<Array> probedQueries(layers);
        KeyValueProvider writeSlot = [&](int l, const Array& k, const Array& v) {
          Array& keys = plainCaches[std::size_t(2 * l)];
          Array& values = plainCaches[std::size_t(2 * l + 1)];
          slice_update_in_place(keys, k, {0, 0, c.position, 0}, {1, c.kvHeads, c.position + 1, c.headDim});
          slice_update_in_place(values, v, {0, 0, c.position, 0}, {1, c.kvHeads, c.position + 1, c.headDim});
          return std::pair<Array, Array>(slice(keys, {0, 0, 0, 0}, {1, c.kvHeads, c.keys, c.headDim}),
                                         slice(values, {0, 0, 0, 0}, {1, c.kvHeads, c.keys, c.headDim}));
        };
        const AttentionMask mask =
            c.masked ? AttentionMask::of(reshape(arange(c.keys, int32) <= c.position, {1, 1, 1, c.keys}))
                     : AttentionMask::none();
        Array step = x;
        for (int l = 0; l < layers; ++l) {
          AttentionProbe keepQueries = [&, l](const Array& queries, const Array&) { probedQueries[l] = queries; };
          step = transformerLayer(stack, step, l, c.position, writeSlot, mask, keepQueries);
        }
        const Array expected = rms_norm(reshape(step, {1, c.width}), stack.norm, cfg.eps);

        // The same layers as one plan, run twice: a repeated run gives the same bits.
        std::vector<Array> planKeys, planValues;
        for (int l = 0; l < layers; ++l) {
          planKeys.push_back(planCaches[std::size_t(2 * l)]);
          planValues.push_back(planCaches[std::size_t(2 * l + 1)]);
        }
        StackSteps steps = planStackSteps(stack, bfloat16, planKeys, planValues);
        StepPlan& plan = steps.plan;
        const StepPlan::Buffer input = steps.input, hidden = steps.hidden;
        plan.write(input, x);
        for (int run = 0; run < 2; ++run) {
          plan.run({c.position, c.position, c.keys, c.masked ? c.position + 1 : -1});
          ASSERT_EQ(plan.dtype(hidden), expected.dtype());
          EXPECT_EQ(bytesOf(plan.array(hidden)), bytesOf(expected)) << "run " << run;
          for (std::size_t i = 0; i < filled.size(); ++i)
            EXPECT_EQ(bytesOf(planCaches[i]), bytesOf(plainCaches[i])) << "cache " << i;
          for (int l = 0; l < layers; ++l) {
            const StepPlan::Buffer queries = steps.layers[std::size_t(l)].attention.queries;
            ASSERT_EQ(plan.dtype(queries), probedQueries[std::size_t(l)].dtype());
            EXPECT_EQ(bytesOf(plan.array(queries)), bytesOf(probedQueries[std::size_t(l)])) << "queries of layer " << l;
          }
        }
      }
    }
  }
}

// The code predictor's first pass is causal over a few positions; planned, each
// position is a run of its own over the plan's caches, or a part of one run with
// steps of its own, and each row must be the causal pass's row, bit for bit.
TEST_F(PlannedLayers, RunsPositionByPositionGiveTheRowsOfACausalPass) {
  struct Shape {
    int heads, kvHeads, headDim, width, hidden, bits, positions;
  };
  for (const Shape c : {Shape{16, 8, 64, 1024, 2048, 8, 2}, Shape{8, 2, 64, 512, 1536, 4, 3}}) {
    const int layers = 2;
    StackConfig cfg{layers, c.heads, c.kvHeads, c.headDim, 1e-6f, 10000.0f};
    const Stack stack(layerTensors(layers, c.width, c.heads, c.kvHeads, c.headDim, c.hidden), "s", cfg, c.bits);
    const Array x = randomArray({1, c.positions, c.width}, 9, 1.0f, bfloat16);
    for (const KernelSet kernels : {KernelSet::native, KernelSet::avx2, KernelSet::portable}) {
      useKernels(kernels);
      for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << c.positions << " positions, " << c.bits << " bits" << kernelName(kernels)
                                          << ", " << threads << " threads");
        set_thread_count(threads);
        KeyValueProvider same = [](int, const Array& k, const Array& v) { return std::pair<Array, Array>(k, v); };
        Array whole = x;
        for (int l = 0; l < layers; ++l) whole = transformerLayer(stack, whole, l, 0, same, AttentionMask::causal());
        const auto expected = [&](int p) {
          return rms_norm(reshape(slice(whole, {0, p, 0}, {1, p + 1, c.width}), {1, c.width}), stack.norm, cfg.eps);
        };
        StackSteps steps = planStackSteps(stack, bfloat16, {}, {}, 8);
        for (int p = 0; p < c.positions; ++p) {
          steps.plan.write(steps.input, slice(x, {0, p, 0}, {1, p + 1, c.width}));
          steps.plan.run({p, p, p + 1, -1});
          EXPECT_EQ(bytesOf(steps.plan.array(steps.hidden)), bytesOf(expected(p))) << "position " << p;
        }
        // Layer by layer with the positions in turn, each one's stream kept aside
        // between its layers: the same rows.
        StackSteps parts = planStackSteps(stack, bfloat16, {}, {}, 8);
        std::vector<Array> streams(std::size_t(c.positions));
        const auto put = [&](StepPlan::Buffer buffer, const Array& values) {
          std::memcpy(parts.plan.array(buffer).raw_data(), values.raw_data(), values.nbytes());
        };
        for (int l = 0; l < layers; ++l) {
          for (int p = 0; p < c.positions; ++p) {
            if (l == 0)
              parts.plan.write(parts.input, slice(x, {0, p, 0}, {1, p + 1, c.width}));
            else
              put(parts.layers[std::size_t(l - 1)].out, streams[std::size_t(p)]);
            parts.plan.run({p, p, p + 1, -1}, parts.layers[std::size_t(l)].first_step,
                           parts.layers[std::size_t(l)].end_step);
            streams[std::size_t(p)] = copy(parts.plan.array(parts.layers[std::size_t(l)].out));
          }
        }
        for (int p = 0; p < c.positions; ++p) {
          put(parts.layers.back().out, streams[std::size_t(p)]);
          parts.plan.run({p, p, p + 1, -1}, parts.layers.back().end_step, parts.plan.step_count());
          EXPECT_EQ(bytesOf(parts.plan.array(parts.hidden)), bytesOf(expected(p))) << "in parts, position " << p;
        }
        // As one job of parts at their own positions, as the predictor runs its
        // first pass: each position but the last through layer steps of its own
        // over the stack's caches, alternating layer by layer. The same rows.
        StackSteps joint = planStackSteps(stack, bfloat16, {}, {}, 8);
        const int last = c.positions - 1;
        std::vector<StepPlan::Buffer> inputs(std::size_t(c.positions), joint.input);
        std::vector<std::vector<LayerSteps>> chains(std::size_t(c.positions));
        chains[std::size_t(last)] = joint.layers;
        for (int p = 0; p < last; ++p) {
          inputs[std::size_t(p)] = joint.plan.buffer(c.width, bfloat16);
          StepPlan::Buffer in = inputs[std::size_t(p)];
          for (int l = 0; l < layers; ++l) {
            const StepPlan::AttentionOutput& attention = joint.layers[std::size_t(l)].attention;
            chains[std::size_t(p)].push_back(
                appendLayerSteps(joint.plan, stack, l, in, attention.key_cache, attention.value_cache));
            in = chains[std::size_t(p)].back().out;
          }
        }
        std::vector<StepPlan::Part> jointParts;
        for (int l = 0; l < layers; ++l) {
          for (int p = 0; p < c.positions; ++p) {
            const LayerSteps& layer = chains[std::size_t(p)][std::size_t(l)];
            jointParts.push_back({{p, p, p + 1, -1}, {layer.first_step, layer.end_step}});
          }
        }
        const std::size_t norm = joint.layers.back().end_step;
        jointParts.push_back({{last, last, last + 1, -1}, {norm, norm + 1}});
        for (int run = 0; run < 2; ++run) {  // a second run writes the same cache slots again
          for (int p = 0; p < c.positions; ++p)
            joint.plan.write(inputs[std::size_t(p)], slice(x, {0, p, 0}, {1, p + 1, c.width}));
          joint.plan.run(jointParts);
          for (int p = 0; p < c.positions; ++p) {
            const Array row = reshape(slice(whole, {0, p, 0}, {1, p + 1, c.width}), {1, c.width});
            EXPECT_EQ(bytesOf(joint.plan.array(chains[std::size_t(p)].back().out)), bytesOf(row))
                << "in one job, position " << p << ", run " << run;
          }
          EXPECT_EQ(bytesOf(joint.plan.array(joint.hidden)), bytesOf(expected(last))) << "in one job, run " << run;
        }
        // A part's position is checked against the caches as a whole run's is.
        const std::vector<StepPlan::Part> outside = {{{0, 0, 1, -1}, {0, 1}}, {{8, 8, 9, -1}, {1, 2}}};
        EXPECT_THROW(joint.plan.run(outside), ArrayError);
      }
    }
  }
}

// A run of several ranges of steps, as the code predictor runs its layers with
// one of several heads on their normed output: each head's logits are those of
// the plain calls, bit for bit, whichever head the run takes, and the heads left
// out keep what their last run gave.
TEST_F(PlannedLayers, RangesOfStepsGiveTheHeadsOfThePlainCalls) {
  struct Shape {
    int heads, kvHeads, headDim, width, hidden, outputs, bits;
  };
  for (const Shape c : {Shape{16, 8, 64, 1024, 2048, 2048, 8}, Shape{8, 2, 64, 512, 1536, 1000, 4}}) {
    const int layers = 2, headCount = 3;
    StackConfig cfg{layers, c.heads, c.kvHeads, c.headDim, 1e-6f, 10000.0f};
    const Stack stack(layerTensors(layers, c.width, c.heads, c.kvHeads, c.headDim, c.hidden), "s", cfg, c.bits);
    const std::vector<Op> heads = headOps(headCount, c.outputs, c.width, c.bits);
    const Array x = randomArray({1, 2, c.width}, 9, 1.0f, bfloat16);
    for (const KernelSet kernels : {KernelSet::native, KernelSet::portable}) {
      useKernels(kernels);
      for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits" << kernelName(kernels) << ", " << threads << " threads");
        set_thread_count(threads);
        KeyValueProvider same = [](int, const Array& k, const Array& v) { return std::pair<Array, Array>(k, v); };
        Array whole = x;
        for (int l = 0; l < layers; ++l) whole = transformerLayer(stack, whole, l, 0, same, AttentionMask::causal());
        StackSteps steps = planStackSteps(stack, bfloat16, {}, {}, 8);
        const std::size_t layersEnd = steps.layers.back().end_step;
        std::vector<StepPlan::Buffer> logits;
        for (const Op& head : heads)
          logits.push_back(
              steps.plan.product(steps.layers.back().out, planWeights(head), StepPlan::RowNorm{stack.norm, cfg.eps}));
        std::vector<std::vector<std::uint8_t>> expected(headCount), kept(headCount);
        for (int p = 0; p < 2; ++p) {
          const Array normed =
              rms_norm(reshape(slice(whole, {0, p, 0}, {1, p + 1, c.width}), {1, c.width}), stack.norm, cfg.eps);
          for (int h = 0; h < headCount; ++h) expected[std::size_t(h)] = bytesOf(heads[std::size_t(h)](normed));
          // Position 0 takes head 2, position 1 head 0 then (layers again) head 1.
          const std::vector<int> taken = p == 0 ? std::vector<int>{2} : std::vector<int>{0, 1};
          for (const int h : taken) {
            steps.plan.write(steps.input, slice(x, {0, p, 0}, {1, p + 1, c.width}));
            const std::size_t head = layersEnd + 1 + std::size_t(h);  // after the final norm
            const std::vector<StepPlan::Range> ranges = {{0, layersEnd}, {head, head + 1}};
            steps.plan.run({p, p, p + 1, -1}, ranges);
            EXPECT_EQ(bytesOf(steps.plan.array(logits[std::size_t(h)])), expected[std::size_t(h)])
                << "position " << p << ", head " << h;
            kept[std::size_t(h)] = bytesOf(steps.plan.array(logits[std::size_t(h)]));
          }
        }
        EXPECT_EQ(bytesOf(steps.plan.array(logits[2])), kept[2]) << "a head left out is left alone";
      }
    }
  }
  useKernels(KernelSet::native);
}

// Passes through the same layer steps at successive positions, each ending with
// a head whose logits pick the next pass's input row from a table, as the code
// predictor draws: as one job with the picking done in sections between the
// passes, every head's logits and the caches are those of the passes run one by
// one with the picking between them. A section that throws ends the run on the
// caller, and the plan and pool work on.
TEST_F(PlannedLayers, SectionsBetweenPassesGiveTheBitsOfPassesRunOneByOne) {
  struct Shape {
    int heads, kvHeads, headDim, width, hidden, outputs, bits;
  };
  for (const Shape c : {Shape{16, 8, 64, 1024, 2048, 2048, 8}, Shape{8, 2, 64, 512, 1536, 1000, 4}}) {
    const int layers = 2, headCount = 3, passes = 5;  // heads 0 and 1 run twice, at two positions
    StackConfig cfg{layers, c.heads, c.kvHeads, c.headDim, 1e-6f, 10000.0f};
    const Stack stack(layerTensors(layers, c.width, c.heads, c.kvHeads, c.headDim, c.hidden), "s", cfg, c.bits);
    const std::vector<Op> heads = headOps(headCount, c.outputs, c.width, c.bits);
    const Array table = randomArray({c.outputs, c.width}, 8000, 1.0f, bfloat16);
    const Array x = randomArray({1, 1, c.width}, 9, 1.0f, bfloat16);
    struct Planned {
      StackSteps steps;
      std::vector<StepPlan::Buffer> logits;
      std::vector<std::size_t> headSteps;
    };
    const auto plan = [&] {
      Planned planned{planStackSteps(stack, bfloat16, {}, {}, 8), {}, {}};
      for (const Op& head : heads) {
        planned.headSteps.push_back(planned.steps.plan.step_count());
        planned.logits.push_back(planned.steps.plan.product(planned.steps.layers.back().out, planWeights(head),
                                                            StepPlan::RowNorm{stack.norm, cfg.eps}));
      }
      return planned;
    };
    // The pass at position p ends with head p % headCount; its largest logit
    // picks the table row the next pass reads.
    const auto pick = [&](Planned& planned, int p, std::vector<std::vector<std::uint8_t>>& seen) {
      const Array logits = planned.steps.plan.array(planned.logits[std::size_t(p % headCount)]);
      seen.push_back(bytesOf(logits));
      const Array values = contiguous(astype(logits, float32));
      const float* v = values.data<float>();
      const int code = int(std::max_element(v, v + c.outputs) - v);
      planned.steps.plan.write(planned.steps.input, slice(table, {code, 0}, {code + 1, c.width}));
    };
    const auto partsOf = [&](const Planned& planned) {
      std::vector<StepPlan::Part> parts;
      const std::size_t layersEnd = planned.steps.layers.back().end_step;
      for (int p = 0; p < passes; ++p) {
        const StepPlan::Position at{p, p, p + 1, -1};
        const std::size_t head = planned.headSteps[std::size_t(p % headCount)];
        parts.push_back({at, {0, layersEnd}});
        parts.push_back({at, {head, head + 1}, p + 1 < passes});
      }
      return parts;
    };
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << threads << " threads");
      set_thread_count(threads);
      Planned alone = plan();
      std::vector<std::vector<std::uint8_t>> expected;
      alone.steps.plan.write(alone.steps.input, x);
      std::vector<StepPlan::Part> aloneParts = partsOf(alone);
      for (StepPlan::Part& part : aloneParts) part.section_after = false;
      for (int p = 0; p < passes; ++p) {
        alone.steps.plan.run(std::span<const StepPlan::Part>(aloneParts).subspan(std::size_t(2 * p), 2));
        pick(alone, p, expected);
      }
      Planned joint = plan();
      const std::vector<StepPlan::Part> jointParts = partsOf(joint);
      for (int run = 0; run < 2; ++run) {  // a second run writes the same cache slots again
        std::vector<std::vector<std::uint8_t>> seen;
        int pass = 0;
        joint.steps.plan.write(joint.steps.input, x);
        joint.steps.plan.run(jointParts, [&](std::size_t part) {
          EXPECT_EQ(part, std::size_t(2 * pass + 1));
          pick(joint, pass++, seen);
        });
        pick(joint, pass, seen);
        ASSERT_EQ(seen.size(), expected.size());
        for (int p = 0; p < passes; ++p) EXPECT_EQ(seen[std::size_t(p)], expected[std::size_t(p)]) << "pass " << p;
        for (int l = 0; l < layers; ++l) {
          const StepPlan::AttentionOutput& a = alone.steps.layers[std::size_t(l)].attention;
          const StepPlan::AttentionOutput& b = joint.steps.layers[std::size_t(l)].attention;
          EXPECT_EQ(bytesOf(b.key_cache), bytesOf(a.key_cache)) << "layer " << l;
          EXPECT_EQ(bytesOf(b.value_cache), bytesOf(a.value_cache)) << "layer " << l;
        }
      }
      // An error in the second section: rethrown, with no pass after it run.
      int sections = 0;
      std::vector<std::vector<std::uint8_t>> before;
      joint.steps.plan.write(joint.steps.input, x);
      EXPECT_THROW(joint.steps.plan.run(jointParts,
                                        [&](std::size_t) {
                                          if (++sections == 2) throw std::runtime_error("section failed");
                                          pick(joint, 0, before);
                                        }),
                   std::runtime_error);
      EXPECT_EQ(sections, 2);
      EXPECT_EQ(bytesOf(joint.steps.plan.array(joint.logits[1])), expected[1]) << "pass 1 ran, pass 4 did not";
      // The plan and the pool work on: the same bits again.
      std::vector<std::vector<std::uint8_t>> again;
      int pass = 0;
      joint.steps.plan.write(joint.steps.input, x);
      joint.steps.plan.run(jointParts, [&](std::size_t) { pick(joint, pass++, again); });
      pick(joint, pass, again);
      EXPECT_EQ(again, expected);
    }
  }
}

// A hook after a product sees each of its rows once, already written, with the
// index of a thread of the run; other kinds of step take none.
TEST_F(PlannedLayers, AHookAfterAProductSeesEachRowOnceAsWritten) {
  const int width = 1024, outputs = 2048;
  StackConfig cfg{1, 16, 8, 64, 1e-6f, 10000.0f};
  const Stack stack(layerTensors(1, width, 16, 8, 64, 2048), "s", cfg, 8);
  TensorMap headTensors{{"h.W", randomArray({outputs, width}, 7100, 1.0f / std::sqrt(float(width)), bfloat16)}};
  const Op head(headTensors, "h", 8);
  const Array x = randomArray({1, 1, width}, 11, 1.0f, bfloat16);
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    set_thread_count(threads);
    StackSteps steps = planStackSteps(stack, bfloat16, {}, {}, 8);
    const std::size_t headStep = steps.plan.step_count();
    const StepPlan::Buffer logits =
        steps.plan.product(steps.layers.back().out, planWeights(head), StepPlan::RowNorm{stack.norm, cfg.eps});
    EXPECT_THROW(steps.plan.after_rows(steps.layers.back().first_step + 1, {}), ArrayError);  // the attention
    const Array out = steps.plan.array(logits);
    const std::size_t rowBytes = out.nbytes() / out.size();
    std::vector<int> calls(outputs, 0), writers(outputs, -1);
    std::vector<std::uint8_t> seen(out.nbytes(), 0);
    steps.plan.after_rows(headStep, [&](int thread, int64_t begin, int64_t end) {
      const auto* written = static_cast<const std::uint8_t*>(out.raw_data());
      for (int64_t row = begin; row < end; ++row) {  // each row is one thread's
        ++calls[std::size_t(row)];
        writers[std::size_t(row)] = thread;
        std::memcpy(&seen[std::size_t(row) * rowBytes], written + std::size_t(row) * rowBytes, rowBytes);
      }
    });
    steps.plan.write(steps.input, x);
    steps.plan.run({0, 0, 1, -1});
    const std::vector<std::uint8_t> final = bytesOf(out);
    EXPECT_EQ(seen, final);
    for (int row = 0; row < outputs; ++row) {
      ASSERT_EQ(calls[std::size_t(row)], 1) << "row " << row;
      ASSERT_GE(writers[std::size_t(row)], 0);
      ASSERT_LT(writers[std::size_t(row)], threads);
    }
  }
}

TEST_F(PlannedLayers, RangesOutsideThePlanOrListingAStepTwiceAreRefused) {
  StackConfig cfg{1, 4, 2, 16, 1e-6f, 10000.0f};
  const Stack stack(layerTensors(1, 64, 4, 2, 16, 128), "s", cfg, 8);
  StackSteps steps = planStackSteps(stack, bfloat16, {}, {}, 8);
  const std::size_t count = steps.plan.step_count();
  using Ranges = std::vector<StepPlan::Range>;
  EXPECT_THROW(steps.plan.run({0, 0, 1, -1}, Ranges{{0, 2}, {1, 3}}), ArrayError);
  EXPECT_THROW(steps.plan.run({0, 0, 1, -1}, Ranges{{0, 1}, {0, 1}}), ArrayError);
  EXPECT_THROW(steps.plan.run({0, 0, 1, -1}, Ranges{{0, 1}, {count, count + 1}}), ArrayError);
  EXPECT_THROW(steps.plan.run({0, 0, 1, -1}, Ranges{{2, 1}}), ArrayError);
  EXPECT_NO_THROW(steps.plan.run({0, 0, 1, -1}, Ranges{{count - 1, count}, {0, count - 1}, {count, count}}));
  // Twice at one position is refused however the parts come; at two, it runs.
  using Parts = std::vector<StepPlan::Part>;
  const StepPlan::Position zero{0, 0, 1, -1}, one{1, 1, 2, -1};
  EXPECT_THROW(steps.plan.run(Parts{{zero, {0, 2}}, {one, {0, 2}}, {zero, {1, 2}}}), ArrayError);
  EXPECT_NO_THROW(steps.plan.run(Parts{{zero, {0, count}}, {one, {0, count}}}));
  // A part that wants a section needs one.
  EXPECT_THROW(steps.plan.run(Parts{{zero, {0, count}, true}}), ArrayError);
}

TEST_F(PlannedLayers, DenseOrUnjoinedLayersAreLeftToThePlainPath) {
  StackConfig cfg{1, 4, 2, 16, 1e-6f, 10000.0f};
  EXPECT_FALSE(layerStepsApply(Stack(layerTensors(1, 64, 4, 2, 16, 128), "s", cfg, 16)));
  Stack separate(layerTensors(1, 64, 4, 2, 16, 128), "s", cfg, 8);
  EXPECT_TRUE(layerStepsApply(separate));
  separate.layers[0].qkv.reset();
  EXPECT_FALSE(layerStepsApply(separate));
}

TEST_F(PlannedLayers, ARunOutsideTheCacheIsRefused) {
  StackConfig cfg{1, 4, 2, 16, 1e-6f, 10000.0f};
  const Stack stack(layerTensors(1, 64, 4, 2, 16, 128), "s", cfg, 8);
  Array keys = zeros({1, 2, 8, 16}, bfloat16), values = zeros({1, 2, 8, 16}, bfloat16);
  StepPlan plan;
  appendLayerSteps(plan, stack, 0, plan.buffer(64, bfloat16), keys, values);
  EXPECT_THROW(plan.run({8, 8, 8, -1}), ArrayError);
  EXPECT_THROW(plan.run({2, 2, 9, -1}), ArrayError);
  EXPECT_THROW(plan.run({3, 3, 3, -1}), ArrayError);  // the slot must be among the keys
  EXPECT_THROW(plan.run({2, 2, 3, -1}, 2, 1), ArrayError);
  EXPECT_THROW(plan.run({2, 2, 3, -1}, 0, plan.step_count() + 1), ArrayError);
  EXPECT_THROW(appendLayerSteps(plan, stack, 0, plan.buffer(32, bfloat16), keys, values), ArrayError);
}

// A prompt's layers through promptLayer against transformerLayer with a provider
// that writes the caches' first slots and hands back the keys and values as
// computed: the fused attention where the keys fit the caches, the plain path
// where they do not (float32 key norms), and the one-row attention of short
// prompts. Slots past the prompt keep what they held.
TEST_F(PlannedLayers, PromptLayersGiveTheBitsOfTransformerLayer) {
  struct Shape {
    int heads, kvHeads, headDim, width, hidden, bits, positions, capacity;
    Dtype keyNormType;
  };
  const Shape shapes[] = {
      {16, 8, 128, 1024, 2048, 8, 51, 128, bfloat16},  // the talker's heads over a 51-token prompt
      {8, 4, 64, 512, 1024, 4, 70, 80, bfloat16},      // two query blocks
      {6, 2, 32, 384, 768, 8, 20, 20, bfloat16},       // three queries per key head, a full cache
      {8, 2, 64, 512, 1024, 8, 12, 64, bfloat16},      // few enough positions for one row at a time
      {8, 4, 64, 512, 1024, 16, 24, 32, bfloat16},     // dense weights
      {8, 4, 64, 512, 1024, 8, 24, 32, float32},       // keys normed to float32: converted into the caches
  };
  const int layers = 2;
  for (const Shape& c : shapes) {
    StackConfig cfg{layers, c.heads, c.kvHeads, c.headDim, 1e-6f, 1000000.0f};
    TensorMap tensors = layerTensors(layers, c.width, c.heads, c.kvHeads, c.headDim, c.hidden);
    for (int l = 0; l < layers; ++l)
      tensors["s." + std::to_string(l) + ".kn"] = astype(tensors["s." + std::to_string(l) + ".kn"], c.keyNormType);
    const Stack stack(tensors, "s", cfg, c.bits);
    const Array x = randomArray({1, c.positions, c.width}, 9, 1.0f, bfloat16);
    std::vector<Array> filled;
    for (int l = 0; l < 2 * layers; ++l)
      filled.push_back(randomArray({1, c.kvHeads, c.capacity, c.headDim}, 80 + l, 1.0f, bfloat16));
    for (const KernelSet kernels : {KernelSet::native, KernelSet::avx2, KernelSet::portable}) {
      useKernels(kernels);
      for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << c.heads << "/" << c.kvHeads << " heads of " << c.headDim << ", " << c.bits
                                          << " bits, " << c.positions << " positions in " << c.capacity << " slots"
                                          << kernelName(kernels) << ", " << threads << " threads");
        set_thread_count(threads);
        std::vector<Array> plainCaches, promptCaches;
        for (const Array& cache : filled) {
          plainCaches.push_back(copy(cache));
          promptCaches.push_back(copy(cache));
        }
        const array::Shape promptSlots = {1, c.kvHeads, c.positions, c.headDim};
        KeyValueProvider keepPrompt = [&](int l, const Array& k, const Array& v) {
          slice_update_in_place(plainCaches[std::size_t(2 * l)], k, {0, 0, 0, 0}, promptSlots);
          slice_update_in_place(plainCaches[std::size_t(2 * l + 1)], v, {0, 0, 0, 0}, promptSlots);
          return std::pair<Array, Array>(k, v);
        };
        Array expected = x, got = x;
        for (int l = 0; l < layers; ++l) {
          expected = transformerLayer(stack, expected, l, 0, keepPrompt, AttentionMask::causal());
          got = promptLayer(stack, got, l, promptCaches[std::size_t(2 * l)], promptCaches[std::size_t(2 * l + 1)]);
        }
        ASSERT_EQ(got.dtype(), expected.dtype());
        EXPECT_EQ(bytesOf(got), bytesOf(expected));
        for (std::size_t i = 0; i < filled.size(); ++i)
          EXPECT_EQ(bytesOf(promptCaches[i]), bytesOf(plainCaches[i])) << "cache " << i;
      }
    }
  }
}

}  // namespace
}  // namespace quillen
