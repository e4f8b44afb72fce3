// The same seed gives the same codes on a voice of production size, on any
// thread count and on every call. Its matrices, unlike the tiny voice's, are
// split across threads, and a drawn code flips when one sum in a thousand lands a
// rounding step away: a kernel whose arithmetic depended on where a row landed
// once made five calls with one seed give five different utterances.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include "engine/array/all.h"
#include "engine/model/talker.h"
#include "engine/model/transformer_layer.h"
// The talker half of make-test-voice: generation needs only config.json and
// model.safetensors.
#include "tools/make-test-voice/talker_half.cpp"

namespace quillen {
namespace {

namespace fs = std::filesystem;

// make-test-voice's bench-size talker, written stored-quantised at 8 bits
// straight from random packed words, scales and biases (each matrix uniform over
// the range the tool's dense weights span), in a fraction of the time the tool
// takes to write dense weights and quantise them.
void writeQuantisedBenchTalker(const testvoice::TestVoiceOptions& options) {
  using testvoice::Random;
  const testvoice::Sizes sizes = testvoice::sizesFor(options.size);
  common::writeFileAtomically(options.folder / "config.json", testvoice::configJson(sizes, options).dump(2) + "\n");
  const Config cfg(options.folder);
  const std::vector<testvoice::TensorSpec> specs = testvoice::tensorSpecs(sizes);
  // Per spec: the dense tensor, or the three of a matrix; each from its own
  // stream, so the bytes follow the seed alone.
  std::vector<std::vector<std::pair<std::string, array::Array>>> made(specs.size());
  array::parallel_for(int64_t(specs.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const testvoice::TensorSpec& spec = specs[std::size_t(i)];
      Random random{options.seed ^ testvoice::nameHash(spec.name)};
      const bool table = spec.name.rfind("text_emb", 0) == 0 || spec.name.rfind("codec_emb", 0) == 0 ||
                         spec.name.rfind("pred_emb", 0) == 0;
      if (spec.shape.size() == 2 && !table && spec.shape[1] % 64 == 0) {
        const int rows = spec.shape[0], columns = spec.shape[1];
        std::vector<uint32_t> words(std::size_t(rows) * std::size_t(columns / 4));
        for (std::size_t w = 0; w < words.size(); w += 2) {
          const uint64_t bits = random.next();
          words[w] = uint32_t(bits);
          words[w + 1] = uint32_t(bits >> 32);
        }
        const std::size_t groups = std::size_t(rows) * std::size_t(columns / 64);
        std::vector<array::bfloat16_t> scales(groups), biases(groups);
        for (std::size_t g = 0; g < groups; ++g) {
          const float spread = spec.spread * (0.75f + 0.25f * random.symmetric());
          scales[g] = array::bfloat16_t(2.0f * spread / 255.0f);
          biases[g] = array::bfloat16_t(spec.centre - spread);
        }
        made[std::size_t(i)] = {{spec.name + ".q", array::Array(words, {rows, columns / 4})},
                                {spec.name + ".scales", array::Array(scales, {rows, columns / 64})},
                                {spec.name + ".biases", array::Array(biases, {rows, columns / 64})}};
      } else {
        std::vector<array::bfloat16_t> values(array::shape_size(spec.shape));
        for (array::bfloat16_t& v : values) v = array::bfloat16_t(spec.centre + spec.spread * random.symmetric());
        made[std::size_t(i)] = {{spec.name, array::Array(values, spec.shape)}};
      }
    }
  });
  std::unordered_map<std::string, array::Array> tensors;
  for (auto& parts : made)
    for (auto& [name, a] : parts) tensors.emplace(name, a);
  std::vector<float> head(std::size_t(sizes.vocab), 0.0f);
  head[std::size_t(cfg.codecIds.at("eos"))] = 10000.0f;  // the end is drawn once min_new_frames allow it
  tensors.emplace("codec_head.b", array::Array(head, {sizes.vocab}, array::bfloat16));
  array::save_safetensors(cfg.file({"model.safetensors"}).string(), tensors, {{"orvel_bits", "8"}});
}

class BenchSizeVoice : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(QUILLEN_BINARY_DIR) / "test-voices" / ("seeded-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    testvoice::TestVoiceOptions options;
    options.folder = folder_;
    options.seed = 3;
    options.size = testvoice::VoiceSize::bench;
    options.bits = 8;
    options.endAtFrame = kFrames;  // a short utterance keeps the test quick
    writeQuantisedBenchTalker(options);
  }
  void TearDown() override {
    fs::remove_all(folder_);
    array::set_thread_count(savedThreads_);
  }

  static constexpr int kFrames = 3;
  fs::path folder_;
  int savedThreads_ = array::thread_count();
};

Prompt shortPrompt(const Config& cfg) {
  const int start = cfg.tokens.at("im_start"), end = cfg.tokens.at("im_end");
  std::vector<int32_t> ids = {start, 10, 11, 40, 41, 42, 43};
  for (int id : {end, 11, start, 10, 11}) ids.push_back(id);
  return Prompt(cfg, std::span<const int32_t>(ids), cfg.voices.at("jon"), cfg.languages.at("en").id);
}

TEST_F(BenchSizeVoice, SameSeedGivesTheSameCodesOnAnyThreadCountAndEveryCall) {
  const Config cfg(folder_);
  Talker model(cfg, 8, std::nullopt);
  const Prompt prompt = shortPrompt(cfg);
  const auto generate = [&](int threads) {
    array::set_thread_count(threads);  // the first product after a restart is split too
    return model.generate(prompt, 0, 20, cfg.sampling);
  };
  const Generated reference = generate(8);
  ASSERT_EQ(int(reference.codes.size()), kFrames);
  for (const int threads : {8, 1, 3, 8}) {
    const Generated again = generate(threads);
    EXPECT_EQ(again.codes, reference.codes) << "on " << threads << " threads";
    EXPECT_EQ(again.attention, reference.attention) << "on " << threads << " threads";
  }
}

// The AVX-512 row kernels promise the AVX2 ones' bits; a whole generation at
// production size, on split matrices, is where a lane summed differently would show.
TEST_F(BenchSizeVoice, SameSeedGivesTheSameCodesOnTheAvx2AndTheAvx512Kernels) {
  if (!array::cpu_features().avx512vnni || !array::use_native_kernels()) GTEST_SKIP() << "no AVX-512 VNNI here";
  const Config cfg(folder_);
  Talker model(cfg, 8, std::nullopt);
  const Prompt prompt = shortPrompt(cfg);
  array::set_thread_count(8);
  array::force_avx2_kernels(true);
  const Generated avx2 = model.generate(prompt, 0, 20, cfg.sampling);
  array::force_avx2_kernels(false);
  ASSERT_TRUE(array::use_avx512_kernels());
  const Generated avx512 = model.generate(prompt, 0, 20, cfg.sampling);
  ASSERT_EQ(int(avx2.codes.size()), kFrames);
  EXPECT_EQ(avx512.codes, avx2.codes);
  EXPECT_EQ(avx512.attention, avx2.attention);
}

// The talker step and the predictor's later passes run as planned pool jobs;
// the codes and alignment rows must be those of the plain layer calls. A layer
// whose gate and up are not joined (which changes no bit of its result) sends a
// stack down the plain path.
TEST_F(BenchSizeVoice, PlannedStepsGiveTheCodesOfThePlainLayers) {
  const Config cfg(folder_);
  Talker model(cfg, 8, std::nullopt);
  ASSERT_TRUE(layerStepsApply(model.talker));
  ASSERT_TRUE(layerStepsApply(model.predictor));
  const Prompt prompt = shortPrompt(cfg);
  array::set_thread_count(8);
  const Generated planned = model.generate(prompt, 5, 20, cfg.sampling);
  ASSERT_EQ(int(planned.codes.size()), kFrames);
  model.talker.layers[0].gateUp.reset();
  model.predictor.layers[0].gateUp.reset();
  ASSERT_FALSE(layerStepsApply(model.talker));
  ASSERT_FALSE(layerStepsApply(model.predictor));
  const Generated plain = model.generate(prompt, 5, 20, cfg.sampling);
  EXPECT_EQ(planned.codes, plain.codes);
  EXPECT_EQ(planned.attention, plain.attention);
}

// The draws the planned heads make in their steps (the predictor's, and the
// codec head's at the end of the talker's step, with its bias, the penalty and
// the end code blocked for the first frames) against the plain draws, over a
// table of settings that take each form of the draw.
TEST_F(BenchSizeVoice, DrawsInThePlannedHeadsGiveTheCodesOfThePlainDraws) {
  const Config cfg(folder_);
  const Prompt prompt = shortPrompt(cfg);
  struct Setting {
    float temperature;
    int topK;
    float penalty;
  };
  const int vocabulary = cfg.talkerVocab;
  for (const Setting setting : {Setting{0.9f, 50, 1.05f}, Setting{0.0f, 50, 1.3f}, Setting{1.2f, 0, 1.0f},
                                Setting{0.7f, vocabulary + 1, 2.0f}, Setting{0.5f, 1, 1.05f}}) {
    SCOPED_TRACE(::testing::Message() << "temperature " << setting.temperature << ", top-k " << setting.topK
                                      << ", penalty " << setting.penalty);
    Sampling sampling = cfg.sampling;
    sampling.temperature = sampling.subTemperature = setting.temperature;
    sampling.topK = sampling.subTopK = setting.topK;
    sampling.repetitionPenalty = setting.penalty;
    sampling.minNewFrames = 6;
    Talker model(cfg, 8, std::nullopt);
    array::set_thread_count(8);
    const Generated planned = model.generate(prompt, 4, 12, sampling);
    ASSERT_EQ(int(planned.codes.size()), sampling.minNewFrames);  // the end code's bias ends it once allowed
    model.talker.layers[0].gateUp.reset();
    model.predictor.layers[0].gateUp.reset();
    const Generated plain = model.generate(prompt, 4, 12, sampling);
    EXPECT_EQ(planned.codes, plain.codes);
  }
}

// Heads of another form than one quantised matrix (here with a bias of zeros)
// stay out of the predictor's plan: the planned layers then hand the head their
// normed output, and the codes are still those of the plain layers.
TEST_F(BenchSizeVoice, PlannedLayersWithHeadsOutsideThePlanGiveTheCodesOfThePlainLayers) {
  const Config cfg(folder_);
  Talker model(cfg, 8, std::nullopt);
  for (Op& head : model.predHead) head.b = array::zeros({head.outputs()}, array::bfloat16);
  ASSERT_FALSE(oneQuantizedMatrix(model.predHead[0]));
  ASSERT_TRUE(layerStepsApply(model.predictor));
  const Prompt prompt = shortPrompt(cfg);
  array::set_thread_count(8);
  const Generated planned = model.generate(prompt, 9, 20, cfg.sampling);
  ASSERT_EQ(int(planned.codes.size()), kFrames);
  model.predictor.layers[0].gateUp.reset();
  ASSERT_FALSE(layerStepsApply(model.predictor));
  const Generated plain = model.generate(prompt, 9, 20, cfg.sampling);
  EXPECT_EQ(planned.codes, plain.codes);
}

}  // namespace
}  // namespace quillen
