// config.json and the talker weights (model.safetensors) of a test voice, with
// random weights from the seed.
//
// Sizes: "tiny" generates a frame in well under a millisecond yet keeps every
// constraint generation relies on (7 talker layers so layer 6 yields alignment
// rows, 8 query heads so heads 6 and 7 exist, grouped key/value heads, a
// narrower predictor behind "pred_proj", input widths that quantise with groups
// of 64 and of 32). "bench" has production-like sizes: 28 talker layers of
// width 1024, 5 predictor layers, 16 code groups.
//
// The end code: --end-at-frame N sets "min_new_frames" to N and gives the end
// code a large logit bias (codec_head.b), so the end is drawn at frame N
// exactly; --end-bias alone sets that bias (a large negative one: never ends).
//
// The weights are checked by loading them with the engine's own Talker before
// they replace model.safetensors; with --bits 4 or 8 that load quantises them
// and the file written is the engine's export (metadata "orvel_bits").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/array/all.h"
#include "engine/model/config.h"
#include "engine/model/talker.h"
#include "common/atomic_file.h"
#include "testing/seeded_random.h"
#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

namespace {

using array::Array;
using array::bfloat16_t;
using nlohmann::json;

struct StackSizes {
  int layers, heads, kvHeads, headDim, width, intermediate;
};

struct Sizes {
  StackSizes talker, predictor;
  int textWidth;
  int vocab;     // group-0 codes plus the control, language and voice ids
  int codebook;  // codes of every group the codec decodes
  int groups;
  int maxFrames;
  bool predProj;  // predictor narrower than the talker
  json codec;     // the codec decoder's sizes, as codec_half.cpp reads them
  int languageBase, voiceBase;
  std::map<std::string, int> codecIds;
};

Sizes sizesFor(VoiceSize size) {
  if (size == VoiceSize::tiny) {
    Sizes s{{7, 8, 4, 16, 64, 128}, {2, 4, 2, 8, 32, 64}, 96, 128, 64, 4, 600, true, {}, 108, 123, {}};
    s.codec = {{"codebook_size", 64},     {"num_attention_heads", 2},      {"head_dim", 8},
               {"intermediate_size", 32}, {"sliding_window", 8},           {"rms_norm_eps", 1e-5},
               {"rope_theta", 10000},     {"upsample_rates", {8, 5, 4, 3}}};
    s.codecIds = {{"pad", 100},     {"bos", 101},       {"eos", 102},      {"think", 103},
                  {"nothink", 104}, {"think_bos", 105}, {"think_eos", 106}};
    return s;
  }
  Sizes s{
      {28, 16, 8, 128, 1024, 3072}, {5, 16, 8, 128, 1024, 3072}, 2048, 3072, 2048, 16, 2000, false, {}, 2050, 3000, {}};
  s.codec = {{"codebook_size", 2048},     {"num_attention_heads", 16},     {"head_dim", 64},
             {"intermediate_size", 1024}, {"sliding_window", 72},          {"rms_norm_eps", 1e-5},
             {"rope_theta", 10000},       {"upsample_rates", {8, 5, 4, 3}}};
  s.codecIds = {{"pad", 2148},     {"bos", 2149},       {"eos", 2150},      {"think", 2154},
                {"nothink", 2155}, {"think_bos", 2156}, {"think_eos", 2157}};
  return s;
}

// The languages the front end can detect, plus a few that only a caller names.
struct LanguageEntry {
  const char* code;
  double charsPerSecond;
};
constexpr LanguageEntry kLanguages[] = {
    {"en", 14.0}, {"zh", 5.0},  {"ja", 7.0},  {"ko", 6.0},  {"ru", 13.0}, {"hi", 12.0}, {"pa", 12.0}, {"bn", 12.0},
    {"ur", 12.0}, {"ar", 12.0}, {"de", 14.0}, {"fr", 14.0}, {"es", 14.0}, {"it", 14.0}, {"pt", 14.0},
};
constexpr const char* kVoices[] = {"aliya", "jon", "nina", "maya", "omar"};

json stackJson(const StackSizes& s) {
  return {{"layers", s.layers},    {"heads", s.heads}, {"kv_heads", s.kvHeads},
          {"head_dim", s.headDim}, {"eps", 1e-6},      {"rope_theta", 1000000}};
}

json configJson(const Sizes& s, const TestVoiceOptions& options) {
  json talker = stackJson(s.talker);
  talker["vocab"] = s.vocab;
  json languages = json::object();
  int id = s.languageBase;
  for (const LanguageEntry& l : kLanguages) languages[l.code] = {{"id", id++}, {"chars_per_second", l.charsPerSecond}};
  json voices = json::array();
  id = s.voiceBase;
  for (const char* name : kVoices) voices.push_back({{"name", name}, {"id", id++}});
  json codecIds = json::object();
  for (const auto& [name, value] : s.codecIds) codecIds[name] = value;
  json tokens = {{"endoftext", firstSpecialToken},   {"im_start", firstSpecialToken + 1},
                 {"im_end", firstSpecialToken + 2},  {"tts_pad", firstSpecialToken + 3},
                 {"tts_bos", firstSpecialToken + 4}, {"tts_eos", firstSpecialToken + 5}};
  const int minNewFrames = options.endAtFrame ? *options.endAtFrame : 2;
  return {
      {"talker", talker},
      {"predictor", stackJson(s.predictor)},
      {"codec", s.codec},
      {"tokens", tokens},
      {"codec_ids", codecIds},
      {"num_code_groups", s.groups},
      {"suppressed_code0", {s.codebook, s.vocab}},
      {"sample_rate", 24000},
      {"frame_rate", 12.5},
      {"max_frames", s.maxFrames},
      {"languages", languages},
      {"voices", voices},
      {"default_voice", "jon"},
      {"sampling",
       {{"temperature", 0.9},
        {"top_k", 50},
        {"repetition_penalty", 1.05},
        {"min_new_frames", minNewFrames},
        {"sub_temperature", 0.9},
        {"sub_top_k", 50}}},
  };
}

using Random = quillen::testing::SeededRandom;

uint64_t nameHash(const std::string& name) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// One tensor to fill: centre + spread * uniform(-1, 1), stored as bf16.
struct TensorSpec {
  std::string name;
  array::Shape shape;
  float centre, spread;
};

void addStack(std::vector<TensorSpec>& specs, const std::string& prefix, const StackSizes& s) {
  const float sqrt3 = std::sqrt(3.0f);
  auto linear = [&](const std::string& name, int outputs, int inputs) {
    specs.push_back({name + ".W", {outputs, inputs}, 0.0f, sqrt3 / std::sqrt(float(inputs))});
  };
  for (int i = 0; i < s.layers; ++i) {
    const std::string l = prefix + "." + std::to_string(i);
    specs.push_back({l + ".ln1", {s.width}, 1.0f, 0.1f});
    specs.push_back({l + ".ln2", {s.width}, 1.0f, 0.1f});
    specs.push_back({l + ".qn", {s.headDim}, 1.0f, 0.1f});
    specs.push_back({l + ".kn", {s.headDim}, 1.0f, 0.1f});
    linear(l + ".q", s.heads * s.headDim, s.width);
    linear(l + ".k", s.kvHeads * s.headDim, s.width);
    linear(l + ".v", s.kvHeads * s.headDim, s.width);
    linear(l + ".o", s.width, s.heads * s.headDim);
    linear(l + ".gate", s.intermediate, s.width);
    linear(l + ".up", s.intermediate, s.width);
    linear(l + ".down", s.width, s.intermediate);
  }
  specs.push_back({prefix + ".norm", {s.width}, 1.0f, 0.1f});
}

std::vector<TensorSpec> tensorSpecs(const Sizes& s) {
  std::vector<TensorSpec> specs;
  const float sqrt3 = std::sqrt(3.0f);
  auto linear = [&](const std::string& name, int outputs, int inputs) {
    specs.push_back({name + ".W", {outputs, inputs}, 0.0f, sqrt3 / std::sqrt(float(inputs))});
  };
  addStack(specs, "talker", s.talker);
  addStack(specs, "predictor", s.predictor);
  specs.push_back({"text_emb.W", {textVocabSize(), s.textWidth}, 0.0f, sqrt3});
  linear("fc1", s.textWidth, s.textWidth);
  specs.push_back({"fc1.b", {s.textWidth}, 0.0f, 0.1f});
  linear("fc2", s.talker.width, s.textWidth);
  specs.push_back({"fc2.b", {s.talker.width}, 0.0f, 0.1f});
  specs.push_back({"codec_emb.W", {s.vocab, s.talker.width}, 0.0f, sqrt3});
  linear("codec_head", s.vocab, s.talker.width);
  for (int g = 0; g + 1 < s.groups; ++g) {
    specs.push_back({"pred_emb." + std::to_string(g) + ".W", {s.codebook, s.talker.width}, 0.0f, sqrt3});
    linear("pred_head." + std::to_string(g), s.codebook, s.predictor.width);
  }
  if (s.predProj) {
    linear("pred_proj", s.predictor.width, s.talker.width);
    specs.push_back({"pred_proj.b", {s.predictor.width}, 0.0f, 0.1f});
  }
  return specs;
}

std::unordered_map<std::string, Array> randomTensors(const std::vector<TensorSpec>& specs, uint64_t seed) {
  std::vector<Array> made(specs.size());
  // Each tensor has its own stream from (seed, name), so the bytes do not
  // depend on the order or the number of threads that fill them.
  array::parallel_for(int64_t(specs.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const TensorSpec& spec = specs[std::size_t(i)];
      Random random{seed ^ nameHash(spec.name)};
      std::vector<bfloat16_t> values(array::shape_size(spec.shape));
      for (bfloat16_t& v : values) v = bfloat16_t(spec.centre + spec.spread * random.symmetric());
      made[std::size_t(i)] = Array(values, spec.shape);
    }
  });
  std::unordered_map<std::string, Array> tensors;
  for (std::size_t i = 0; i < specs.size(); ++i) tensors.emplace(specs[i].name, made[i]);
  return tensors;
}

}  // namespace

void writeTalkerHalf(const TestVoiceOptions& options) {
  if (options.bits != 0 && options.bits != 4 && options.bits != 8) {
    throw std::runtime_error("--bits must be 0, 4 or 8, not " + std::to_string(options.bits));
  }
  const Sizes sizes = sizesFor(options.size);
  common::writeFileAtomically(options.folder / "config.json", configJson(sizes, options).dump(2) + "\n");
  const Config cfg(options.folder);

  std::unordered_map<std::string, Array> tensors = randomTensors(tensorSpecs(sizes), options.seed);
  if (options.endAtFrame || options.endCodeBias) {
    const float bias = options.endCodeBias.value_or(10000.0f);
    std::vector<float> head(std::size_t(sizes.vocab), 0.0f);
    head[std::size_t(cfg.codecIds.at("eos"))] = bias;
    tensors.emplace("codec_head.b", Array(head, {sizes.vocab}, array::bfloat16));
  }

  const std::filesystem::path target = cfg.file({"model.safetensors"});
  const std::filesystem::path dense = options.folder / ".model-dense.safetensors";
  array::save_safetensors(dense.string(), tensors);
  tensors.clear();
  try {
    // The engine's own load refuses what it could not use; with a width it
    // also quantises, and its export is the pre-quantised file.
    Talker check(cfg, options.bits == 0 ? 16 : options.bits, dense);
    if (options.bits == 0) {
      std::filesystem::rename(dense, target);
    } else {
      check.exportWeights(target);
      std::filesystem::remove(dense);
    }
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(dense, ignored);
    throw;
  }
}

}  // namespace quillen::testvoice
