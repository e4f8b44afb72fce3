// The talker: the code-generating half of the speech model. It owns the talker
// stack (first code group of every frame), the code-predictor stack (the other
// groups), the embeddings and text projection, the output heads and the fixed
// sampling masks, all loaded from a safetensors weights file.
//
//   Talker model(cfg, 8, std::nullopt);                 // reads cfg.file({"model.safetensors"})
//   Prompt prompt(cfg, ids, cfg.voices.at("jon"), cfg.languages.at("en").id);
//   auto [codes, attention] = model.generate(prompt, seed, budget, cfg.sampling);
//   // codes[i]: cfg.numGroups codes of frame i; attention[i]: its alignment row
//   model.exportWeights(cfg.file({"model-8bit.safetensors"}));
//
// Ownership: the Talker owns its weights (arrays that may point into the mapped
// file) for its whole life. It can be neither copied nor moved: the cached
// compiled predictor functions refer back to it. It also keeps, between
// generate calls, the talker's key/value caches of the most slots a call has
// needed so far and the step plan made over them.
//
// Threads: one thread at a time (the engine thread). `generate` extends the
// predictor cache without a lock.
//
// Errors: the loader's errors pass unchanged (array::SafetensorsError for a file
// that is missing or malformed); WeightsError for a missing or misshapen tensor;
// TalkerError for a configuration the model cannot use, for a model that cannot
// generate, or for a prompt id outside its embedding table.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/array/runtime.h"
#include "engine/model/config.h"
#include "engine/model/prompt.h"
#include "engine/model/sampling.h"
#include "engine/model/transformer_layer.h"
#include "engine/model/weights.h"

namespace quillen {

class TalkerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result of one generation: one row of cfg.numGroups codes per frame
// (group 0 first, each the drawn index's low 16 bits) and one alignment row per
// frame over the prompt's text positions 9 .. L-2 (L - 10 entries).
struct Generated {
  std::vector<std::vector<int16_t>> codes;
  std::vector<std::vector<float>> attention;
};

class Talker {
 public:
  // The two talker query heads whose attention in layer 6 gives the alignment row.
  static constexpr int alignHeads[2] = {6, 7};
  static constexpr int alignLayer = 6;

  // Loads `weights`, or the model folder's "model.safetensors" when absent.
  // `bits` is the requested width (16 or more: dense matrices stay dense); the
  // file's "orvel_bits" metadata, when it is a decimal integer, wins. All
  // weights are read and load-time quantisation done before this returns.
  Talker(const Config& cfg, int bits, const std::optional<std::filesystem::path>& weights);
  Talker(const Talker&) = delete;
  Talker& operator=(const Talker&) = delete;

  // The quantisation width in effect.
  int bits() const { return bits_; }

  // Every stored tensor under its file name (matrices quantised at load in
  // their quantised form), plus "pad_embed".
  TensorMap allArrays() const;

  // Writes allArrays() atomically as a safetensors file with "orvel_bits".
  // Throws array::SafetensorsError when the file cannot be written.
  void exportWeights(const std::filesystem::path& file) const;

  // Frame generation: prefill over the prompt, then one frame per step until
  // the end code is drawn (that frame dropped) or min(maxFrames, cfg.maxFrames)
  // frames (at least 1) are made. Only the low 32 bits of `seed` are used.
  // Throws TalkerError for a model or prompt that cannot generate.
  // `frameKept`, when given, is called on this thread after each kept frame
  // with the codes so far; what it does never changes the codes.
  using FrameHook = std::function<void(const std::vector<std::vector<int16_t>>& codes)>;
  Generated generate(const Prompt& prompt, int64_t seed, int64_t maxFrames, const Sampling& sampling,
                     const FrameHook& frameKept = {});

  // The compiled code-predictor function for a sampling setting, from the cache
  // or newly made. Inputs: hidden [1, talker width], group-0 code [1] uint32,
  // seed [1] uint32, frame [1] int32, and optionally the frame's noise (as
  // predict takes it). Output: {codes [1, numGroups] uint32}.
  const array::ArrayFunction& predictorFn(float temperature, int topK);

  // One frame's codes of groups 1..G-1 (called through predictorFn). `frameNoise`,
  // when valid, is the frame's noise made ahead: gumbelNoiseOfFrames rows of groups
  // 1..G-1, [numGroups - 1, predictorNoiseWidth()]; else each draw makes the noise
  // of the candidates its top-k keeps, the same values. Throws TalkerError for
  // noise of another shape.
  Array predict(const Array& hidden, const Array& code0, const Array& seeds, const Array& frame, float temperature,
                int topK, const Array& frameNoise = Array()) const;

  // The width of the predictor's noise rows: the widest of its heads.
  int predictorNoiseWidth() const;

  // The cache of compiled predictor functions, keyed by predictorKey.
  const std::map<std::string, array::ArrayFunction>& predictors() const { return predictors_; }

  // Weight bytes one frame reads: the talker stack and head once, the
  // predictor stack once per pass (numGroups - 1 passes), each predictor head once.
  std::size_t bytesPerFrame() const;

  // The model, fixed by the constructor and only read afterwards.
  Config cfg;
  Stack talker;                // prefix "talker"
  Stack predictor;             // prefix "predictor"
  Emb textEmb;                 // "text_emb": text token ids
  Emb codecEmb;                // "codec_emb": group-0 codes and the prompt's codec track
  Op fc1, fc2;                 // text projection; fc2's output is the talker width
  Op codecHead;                // group-0 logits, cfg.talkerVocab outputs
  std::vector<Emb> predEmb;    // "pred_emb.<g>": codes of group g + 1
  std::vector<Op> predHead;    // "pred_head.<g>": logits of group g + 1
  std::optional<Op> predProj;  // "pred_proj": talker width -> predictor width
  Array suppress;              // bool [talkerVocab]: codes group 0 never takes
  Array eosCol;                // bool [talkerVocab]: the end code only
  int eos = 0;                 // cfg.codecIds["eos"]
  Array padEmbed;              // [talker width]: text-track input of every generated frame

 private:
  // The plan of the predictor's passes, one position each, over caches of its
  // own, and each group's head product on the last layer's output, normed by
  // the stack's final norm, so a pass and its head run as one pool job. `heads`
  // is empty when a head is not one quantised matrix: the head then reads the
  // plan's `hidden` after a run of the final norm.
  struct PredictorSteps {
    StackSteps stack;
    std::vector<array::StepPlan::Buffer> heads;  // logits of group g + 1
    std::vector<std::size_t> headSteps;          // their steps in the plan
    // The first pass's position 0 (the talker's hidden state) through layer
    // steps of its own over the same caches, so that both positions of the
    // first pass run as one job, alternating layer by layer.
    array::StepPlan::Buffer firstInput = -1;
    std::vector<LayerSteps> firstLayers;
    // The draw of the pass's group, made by the head's threads as they write its
    // logits; its hooks are on the head steps when `drawsInHeads`.
    BlockDraw draw;
    bool drawsInHeads = false;
    std::vector<array::StepPlan::Part> parts;  // of the groups' one job, remade per call
    // What the copies between passes need, as plain numbers and pointers: the
    // tables' arrays have left the caches by then. Per plain embedding table
    // whose rows the input takes byte for byte: its rows and their count
    // (null rows: through the table's own steps).
    struct TableRows {
      const char* rows = nullptr;
      std::uint32_t count = 0;
    };
    TableRows codecRows;                  // the group-0 codes'
    std::vector<TableRows> groupRows;     // group g's at g - 1
    std::vector<std::size_t> headWidths;  // group g's head at g - 1
    char* inputBytes = nullptr;           // the pass's input row
    std::size_t rowBytes = 0;
    // Row `id` of `table` into the input; false, with nothing written, when the
    // table is not plain or has no such row.
    bool copyRow(const TableRows& table, std::uint32_t id) const {
      if (!table.rows || id >= table.count) return false;
      std::memcpy(inputBytes, table.rows + std::size_t(id) * rowBytes, rowBytes);
      return true;
    }
  };
  // Made at the first use, for this input type; null when its layers cannot be planned.
  PredictorSteps* plannedPredictor(array::Dtype inputType) const;

  int bits_ = 0;
  std::map<std::string, array::ArrayFunction> predictors_;
  // The talker's caches [1, kvHeads, capacity, headDim] per layer, and the plan of
  // its step over them (for inputs of `stepPlanInput`), kept between generate
  // calls: a call that needs more slots makes new ones, and a new plan. Slots
  // from `cacheWritten_` on hold zeros.
  std::vector<Array> keyCache_, valueCache_;
  int cacheCapacity_ = 0, cacheWritten_ = 0;
  std::optional<StackSteps> stepPlan_;
  array::Dtype stepPlanInput_ = array::Dtype::bfloat16;
  // The next frame's group-0 draw, made by the threads of the codec head, which
  // ends the talker's plan when it is one quantised matrix: each applies the
  // penalty and the blocked codes to its rows, then keeps their candidates.
  // Made with the plan and gone with it; its fields are set before each run.
  struct CodecHeadDraw {
    BlockDraw draw;
    array::StepPlan::Buffer logits = -1;  // the head's product, of a type keepLogitRows takes
    std::vector<float> bias;              // the head's, added to the product as Op adds it; empty: none
    bool biasSumRounds = false;           // the sum is a bfloat16 array: rounded to it
    const bool* seen = nullptr;           // per code: drawn before, for the penalty
    float penalty = 1.0f;                 // 1: none
    const bool* endBlocked = nullptr;     // the end code's column while it is blocked, else null
    const bool* suppressed = nullptr;
  };
  std::unique_ptr<CodecHeadDraw> codecHeadDraw_;
  // Appends the codec head to stepPlan_ when it can draw there.
  void planCodecHead(const Array& suppressed, const Array& endCode);
  // Kept between predict calls, which the engine thread alone makes.
  mutable std::unique_ptr<PredictorSteps> predictorSteps_;
};

// The predictor cache key: the temperature in the shortest form that reads back
// as the same float (always with a fraction or exponent: 1 is "1.0"), "/", top-k.
std::string predictorKey(float temperature, int topK);

// "orvel_bits" metadata as a width: optional sign, decimal digits, nothing else,
// no overflow; otherwise absent.
std::optional<int> parseBits(const std::string& text);

}  // namespace quillen
