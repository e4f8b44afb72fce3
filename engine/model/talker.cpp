#include "engine/model/talker.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "engine/array/all.h"
#include "engine/model/sampling.h"
#include "engine/model/transformer_layer.h"

namespace quillen {

using namespace quillen::array;

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

TensorMap readTensors(const std::filesystem::path& file, std::unordered_map<std::string, std::string>& metadata) {
  auto [arrays, meta] = load_safetensors(file.string());
  metadata = std::move(meta);
  return TensorMap(arrays.begin(), arrays.end());
}

int codecId(const Config& cfg, const char* name) {
  auto found = cfg.codecIds.find(name);
  if (found == cfg.codecIds.end())
    throw TalkerError(std::string("talker: config.json has no codec id \"") + name + "\"");
  return found->second;
}

bool anyNameStartsWith(const TensorMap& tensors, const std::string& prefix) {
  auto it = tensors.lower_bound(prefix);
  return it != tensors.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Ids the configuration hands to an embedding must lie inside its table, so a
// model folder whose config.json and weights disagree is refused at load rather
// than read out of bounds later.
void requireRow(int64_t id, const Emb& table, const char* tableName, const std::string& what) {
  if (id < 0 || id >= table.rows()) {
    throw TalkerError("talker: " + what + " " + std::to_string(id) + " is outside " + tableName + " (" +
                      std::to_string(table.rows()) + " rows)");
  }
}

void checkConfigAgainstTables(const Talker& model) {
  const Config& cfg = model.cfg;
  if (model.codecHead.outputs() != cfg.talkerVocab) {
    throw TalkerError("talker: codec_head has " + std::to_string(model.codecHead.outputs()) +
                      " outputs but talker.vocab is " + std::to_string(cfg.talkerVocab));
  }
  if (model.codecEmb.rows() < cfg.talkerVocab) {
    throw TalkerError("talker: codec_emb has " + std::to_string(model.codecEmb.rows()) +
                      " rows, fewer than talker.vocab " + std::to_string(cfg.talkerVocab));
  }
  for (const char* name : {"think", "think_bos", "think_eos", "pad", "bos"}) {
    auto found = cfg.codecIds.find(name);
    if (found != cfg.codecIds.end())
      requireRow(found->second, model.codecEmb, "codec_emb", std::string("codec id ") + name);
  }
  for (const auto& [name, id] : cfg.voices) requireRow(id, model.codecEmb, "codec_emb", "voice \"" + name + "\" id");
  for (const auto& [code, language] : cfg.languages) {
    requireRow(language.id, model.codecEmb, "codec_emb", "language \"" + code + "\" id");
  }
  for (const char* name : {"im_start", "im_end", "tts_pad", "tts_bos", "tts_eos"}) {
    auto found = cfg.tokens.find(name);
    if (found != cfg.tokens.end()) requireRow(found->second, model.textEmb, "text_emb", std::string("token ") + name);
  }
  for (std::size_t g = 0; g < model.predHead.size(); ++g) {
    if (model.predEmb[g].rows() < model.predHead[g].outputs()) {
      throw TalkerError("talker: pred_emb." + std::to_string(g) + " has " + std::to_string(model.predEmb[g].rows()) +
                        " rows, fewer than the " + std::to_string(model.predHead[g].outputs()) + " codes pred_head." +
                        std::to_string(g) + " draws");
    }
  }
}

// Every part's tensors against the widths of the parts it is wired to: the
// stacks check their own layers against the configuration as they are built,
// and their norms give the talker and predictor widths.
void checkWidths(const Talker& m) {
  const int talkerWidth = m.talker.hidden(), predictorWidth = m.predictor.hidden();
  m.textEmb.requireWidth("text_emb", m.textEmb.width());
  m.fc1.requireShape("fc1", m.fc1.outputs(), m.textEmb.width());
  m.fc2.requireShape("fc2", talkerWidth, m.fc1.outputs());
  m.codecEmb.requireWidth("codec_emb", talkerWidth);
  m.codecHead.requireShape("codec_head", m.cfg.talkerVocab, talkerWidth);
  for (std::size_t g = 0; g < m.predHead.size(); ++g) {
    const std::string group = std::to_string(g);
    m.predEmb[g].requireWidth("pred_emb." + group, talkerWidth);
    m.predHead[g].requireShape("pred_head." + group, m.predHead[g].outputs(), predictorWidth);
  }
  if (m.predProj) {
    m.predProj->requireShape("pred_proj", predictorWidth, talkerWidth);
  } else if (predictorWidth != talkerWidth && !m.predHead.empty()) {
    throw WeightsError("weights: the predictor's width " + std::to_string(predictorWidth) +
                       " differs from the talker's " + std::to_string(talkerWidth) +
                       " and there is no \"pred_proj\" between them");
  }
}

// Arrays of a loaded file point into its mapping; reading one byte of every
// page brings the whole file in now, so the first synthesis does not pay for it.
void readThrough(const std::vector<Array>& arrays) {
  std::vector<uint8_t> seen(arrays.size());
  parallel_for(int64_t(arrays.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const Array& a = arrays[std::size_t(i)];
      const volatile uint8_t* bytes = static_cast<const uint8_t*>(a.raw_data());
      uint8_t sum = 0;
      const std::size_t span = a.is_contiguous() ? a.nbytes() : 0;
      for (std::size_t offset = 0; offset < span; offset += 4096) sum = uint8_t(sum + bytes[offset]);
      seen[std::size_t(i)] = sum;
    }
  });
}

}  // namespace

std::optional<int> parseBits(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  long long magnitude = 0;
  auto [stop, error] = std::from_chars(text.data() + i, text.data() + text.size(), magnitude);
  if (error != std::errc() || stop != text.data() + text.size()) return std::nullopt;
  long long value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return int(value);
}

// ---------------------------------------------------------------------------
// Building

Talker::Talker(const Config& config, int bits, const std::optional<std::filesystem::path>& weights) : cfg(config) {
  if (cfg.numGroups < 1)
    throw TalkerError("talker: num_code_groups must be at least 1, not " + std::to_string(cfg.numGroups));
  if (cfg.talkerVocab < 0) throw TalkerError("talker: talker.vocab must not be negative");
  eos = codecId(cfg, "eos");
  if (eos < 0) throw TalkerError("talker: codec id \"eos\" must not be negative");

  const std::filesystem::path file = weights ? *weights : cfg.file({"model.safetensors"});
  std::unordered_map<std::string, std::string> metadata;
  const TensorMap tensors = readTensors(file, metadata);

  auto stored = metadata.find("orvel_bits");
  std::optional<int> storedBits = stored == metadata.end() ? std::nullopt : parseBits(stored->second);
  bits_ = storedBits.value_or(bits);

  talker = Stack(tensors, "talker", cfg.talker, bits_);
  predictor = Stack(tensors, "predictor", cfg.predictor, bits_);
  textEmb = Emb(tensors, "text_emb");
  codecEmb = Emb(tensors, "codec_emb");
  fc1 = Op(tensors, "fc1", bits_);
  fc2 = Op(tensors, "fc2", bits_);
  codecHead = Op(tensors, "codec_head", bits_);
  for (int g = 0; g + 1 < cfg.numGroups; ++g) predEmb.emplace_back(tensors, "pred_emb." + std::to_string(g));
  for (int g = 0; g + 1 < cfg.numGroups; ++g) predHead.emplace_back(tensors, "pred_head." + std::to_string(g), bits_);
  if (anyNameStartsWith(tensors, "pred_proj.")) predProj = Op(tensors, "pred_proj", bits_);

  const auto [lo, hi] = cfg.suppressed;
  Array codes = arange(cfg.talkerVocab, int32);
  suppress = (codes >= lo) && (codes < hi) && (codes != eos);
  eosCol = codes == eos;

  checkConfigAgainstTables(*this);
  checkWidths(*this);

  auto storedPad = tensors.find("pad_embed");
  if (storedPad != tensors.end()) {
    padEmbed = storedPad->second;
    if (!is_floating_point(padEmbed.dtype())) {
      throw WeightsError(std::string("weights: tensor \"pad_embed\" has element type ") + dtype_name(padEmbed.dtype()) +
                         ", expected a floating type");
    }
    if (padEmbed.ndim() != 1 || padEmbed.shape(0) != talker.hidden()) {
      throw WeightsError("weights: pad_embed has shape " + shape_string(padEmbed.shape()) + ", expected [" +
                         std::to_string(talker.hidden()) + "]");
    }
  } else {
    auto pad = cfg.tokens.find("tts_pad");
    if (pad == cfg.tokens.end()) throw TalkerError("talker: config.json has no token \"tts_pad\"");
    // The projection once more with dense matrices left dense, so a dense
    // file gives the same pad embedding at any width. Stored-quantised
    // matrices can only be read at the width they were written with.
    Op fc1Exact(tensors, "fc1", bits_, 16);
    Op fc2Exact(tensors, "fc2", bits_, 16);
    Array padText = textEmb(Array(std::vector<int32_t>{pad->second}, {1}));
    Array projected = fc1Exact(padText);
    projected = projected * sigmoid(projected);
    padEmbed = reshape(fc2Exact(projected), {-1});
  }

  TensorMap all = allArrays();
  std::vector<Array> everything;
  everything.reserve(all.size() + 2);
  for (auto& [name, a] : all) everything.push_back(a);
  everything.push_back(suppress);
  everything.push_back(eosCol);
  eval(everything);
  readThrough(everything);
}

TensorMap Talker::allArrays() const {
  TensorMap out = talker.arrays("talker");
  mergeInto(out, predictor.arrays("predictor"));
  out["pad_embed"] = padEmbed;
  mergeInto(out, textEmb.arrays("text_emb"));
  mergeInto(out, codecEmb.arrays("codec_emb"));
  mergeInto(out, fc1.arrays("fc1"));
  mergeInto(out, fc2.arrays("fc2"));
  mergeInto(out, codecHead.arrays("codec_head"));
  if (predProj) mergeInto(out, predProj->arrays("pred_proj"));
  for (std::size_t g = 0; g < predEmb.size(); ++g) {
    mergeInto(out, predEmb[g].arrays("pred_emb." + std::to_string(g)));
    mergeInto(out, predHead[g].arrays("pred_head." + std::to_string(g)));
  }
  return out;
}

void Talker::exportWeights(const std::filesystem::path& file) const {
  TensorMap all = allArrays();
  std::unordered_map<std::string, Array> arrays(all.begin(), all.end());
  save_safetensors(file.string(), arrays, {{"orvel_bits", std::to_string(bits_)}});
}

std::size_t Talker::bytesPerFrame() const {
  const std::size_t passes = std::size_t(cfg.numGroups - 1);
  std::size_t total = talker.bytes() + codecHead.bytes();
  if (passes > 0) total += passes * (predictor.bytes() + (predProj ? predProj->bytes() : 0));
  for (const Op& head : predHead) total += head.bytes();
  return total;
}

// ---------------------------------------------------------------------------
// Frame generation

namespace {

// Rows [0, count) of the heads `picked` of a packed array of `heads` heads of
// `capacity` rows of `width` values each, followed by zero rows up to `rows`:
// take(slice(a, rows 0 .. count), picked, 1) as [1, picked, rows, width], one
// copy per head instead of a gather. Rows from `count` on are never read.
Array headRows(const Array& a, int heads, int capacity, const std::vector<int>& picked, int count, int rows,
               int width) {
  if (!a.is_contiguous() || a.size() != std::size_t(heads) * std::size_t(capacity) * std::size_t(width) ||
      count > rows || rows > capacity)
    throw TalkerError("talker: heads of shape " + shape_string(a.shape()) + " are not packed as expected");
  Array out = Array::empty({1, int(picked.size()), rows, width}, a.dtype());
  const std::size_t rowBytes = std::size_t(width) * a.itemsize(), headBytes = std::size_t(capacity) * rowBytes;
  const char* from = static_cast<const char*>(a.raw_data());
  char* to = static_cast<char*>(out.raw_data());
  for (std::size_t i = 0; i < picked.size(); ++i) {
    char* head = to + i * std::size_t(rows) * rowBytes;
    std::memcpy(head, from + std::size_t(picked[i]) * headBytes, std::size_t(count) * rowBytes);
    std::memset(head + std::size_t(count) * rowBytes, 0, std::size_t(rows - count) * rowBytes);
  }
  return out;
}

// The mask [1, 1, 1, window] of the slots filled up to `position`.
Array filledSlotMask(int position, int window) {
  std::vector<bool> filledSlots(static_cast<std::size_t>(window));
  for (int slot = 0; slot < window; ++slot) filledSlots[std::size_t(slot)] = slot <= position;
  return Array(filledSlots, {1, 1, 1, window});
}

}  // namespace

void Talker::planCodecHead(const Array& suppressed, const Array& endCode) {
  codecHeadDraw_.reset();
  const std::size_t vocabulary = std::size_t(cfg.talkerVocab);
  const bool matrix = codecHead.mats.size() == 1 && codecHead.mats[0].quantized;
  // A bias of a type the sum is formed in below, as the array add forms it.
  const bool biasAdds = !codecHead.b || (codecHead.b->ndim() == 1 && codecHead.b->size() == vocabulary &&
                                         (codecHead.b->dtype() == bfloat16 || codecHead.b->dtype() == float32));
  if (!stepPlan_ || !matrix || !biasAdds || codecHead.inputs() != talker.hidden() ||
      std::size_t(codecHead.outputs()) != vocabulary || suppressed.size() != vocabulary ||
      endCode.size() != vocabulary || !suppressed.is_contiguous() || !endCode.is_contiguous())
    return;
  StepPlan& plan = stepPlan_->plan;
  const StepPlan::QuantizedWeights weights = planWeights(codecHead);
  // The product's type, as the plan forms it: one the draw does not read leaves
  // the head a job of its own, outside the plan.
  const Dtype productType = promote_types(plan.dtype(stepPlan_->hidden), weights.scales.dtype());
  if (!keepsLogitsOf(productType)) return;
  auto draw = std::make_unique<CodecHeadDraw>();
  const std::size_t step = plan.step_count();
  draw->logits = plan.product(stepPlan_->hidden, weights);
  if (codecHead.b) {
    draw->bias = astype(*codecHead.b, float32).to_vector<float>();
    draw->biasSumRounds = productType == bfloat16 && codecHead.b->dtype() == bfloat16;
  }
  // The per-element steps of the plain draw, in its order, on each piece.
  const auto adjust = [](void* context, std::span<float> piece, std::size_t at) {
    const CodecHeadDraw& next = *static_cast<const CodecHeadDraw*>(context);
    if (!next.bias.empty()) addBias(piece, next.bias.data() + at, next.biasSumRounds);
    if (next.penalty != 1.0f) applyRepetitionPenalty(piece, next.seen + at, next.penalty);
    if (next.endBlocked) blockCodes(piece, next.endBlocked + at);
    blockCodes(piece, next.suppressed + at);
  };
  plan.after_rows(
      step, [next = draw.get(), logits = plan.array(draw->logits), adjust](int thread, int64_t begin, int64_t end) {
        keepLogitRows(next->draw, logits, thread, begin, end, adjust, next);
      });
  codecHeadDraw_ = std::move(draw);
}

Generated Talker::generate(const Prompt& prompt, int64_t seed, int64_t maxFrames, const Sampling& sampling,
                           const FrameHook& frameKept) {
  const int promptLength = int(prompt.size());
  const int heads = talker.cfg.heads, kvHeads = talker.cfg.kvHeads, headDim = talker.cfg.headDim;
  const int groups = cfg.numGroups;
  if (prompt.codecTrack.size() != prompt.textTrack.size() || prompt.codecMask.size() != prompt.textTrack.size()) {
    throw TalkerError("talker: the prompt's tracks differ in length");
  }
  if (promptLength < 10) {
    throw TalkerError("talker: a prompt of " + std::to_string(promptLength) + " positions is too short");
  }
  if (heads < 8 || kvHeads < 1 || kvHeads > heads || heads % kvHeads != 0) {
    throw TalkerError("talker: the talker stack needs at least 8 query heads in whole groups per key/value head (" +
                      std::to_string(heads) + " heads, " + std::to_string(kvHeads) + " key/value heads)");
  }
  for (int32_t id : prompt.textTrack) requireRow(id, textEmb, "text_emb", "token id");
  for (int32_t id : prompt.codecTrack) requireRow(id, codecEmb, "codec_emb", "codec id");

  // The frame limit, and a cache with room for the prompt and every frame, in whole 64-slot steps.
  const int64_t frameLimit = std::max<int64_t>(1, std::min<int64_t>(maxFrames, cfg.maxFrames));
  const int64_t slots = (int64_t(promptLength) + frameLimit + 1 + 63) / 64 * 64;
  if (slots > std::numeric_limits<int>::max()) {
    throw TalkerError("talker: " + std::to_string(frameLimit) + " frames do not fit a key/value cache");
  }
  const int frameCount = int(frameLimit);
  const int capacity = int(slots);
  const int layerCount = int(talker.layers.size());
  const int queriesPerKeyHead = heads / kvHeads;

  // Key and value caches in bfloat16, kept between calls and updated in place one
  // slot per frame; a call that needs more slots than they have makes new ones.
  // The prefill writes the prompt's slots; the others hold zeros, so a window
  // never holds old bytes (a reused buffer's or an earlier call's), even where
  // only the mask hides them.
  if (cacheCapacity_ < capacity || int(keyCache_.size()) != layerCount) {
    stepPlan_.reset();
    keyCache_.clear();
    valueCache_.clear();
    for (int l = 0; l < layerCount; ++l) {
      keyCache_.push_back(Array::empty({1, kvHeads, capacity, headDim}, bfloat16));
      valueCache_.push_back(Array::empty({1, kvHeads, capacity, headDim}, bfloat16));
    }
    cacheCapacity_ = capacity;
    cacheWritten_ = capacity;
  }
  std::vector<Array>& keyCache = keyCache_;
  std::vector<Array>& valueCache = valueCache_;
  const int cacheCapacity = cacheCapacity_;
  const int zeroedFrom = promptLength, zeroedTo = std::max(cacheWritten_, promptLength);
  const std::size_t slotBytes = std::size_t(headDim) * keyCache[0].itemsize();
  parallel_for(int64_t(2) * layerCount * kvHeads, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const int64_t cacheIndex = i / kvHeads, head = i % kvHeads;
      Array& cache = cacheIndex < layerCount ? keyCache[std::size_t(cacheIndex)]
                                             : valueCache[std::size_t(cacheIndex - layerCount)];
      char* headSlots =
          static_cast<char*>(cache.raw_data()) + std::size_t(head) * std::size_t(cacheCapacity) * slotBytes;
      std::memset(headSlots + std::size_t(zeroedFrom) * slotBytes, 0, std::size_t(zeroedTo - zeroedFrom) * slotBytes);
    }
  });
  cacheWritten_ = promptLength;

  // Prompt embeddings: the projected text track plus the masked codec track.
  Array textIds(prompt.textTrack, {1, promptLength});
  Array codecIds(prompt.codecTrack, {1, promptLength});
  Array codecMask(prompt.codecMask, {1, promptLength});
  Array textMask = ones({1, promptLength}, bool_);
  Array x = fc2(silu(fc1(textEmb(textIds)))) * astype(expand_dims(textMask, -1), bfloat16) +
            codecEmb(codecIds) * astype(expand_dims(codecMask, -1), bfloat16);

  // Prefill: every layer over the whole prompt, keys at most the query position
  // (the causal mode: queries and keys are the same positions). Each layer's
  // prompt keys and values go straight into the first slots of its caches.
  for (int l = 0; l < layerCount; ++l)
    x = promptLayer(talker, x, l, keyCache[std::size_t(l)], valueCache[std::size_t(l)]);

  // The hidden state at the last prompt position.
  const int width = talker.hidden();
  Array hidden = rms_norm(reshape(slice(x, {0, promptLength - 1, 0}, {1, promptLength, width}), {1, width}),
                          talker.norm, talker.cfg.eps);

  // Constants of the call.
  const Array seedArray(std::vector<uint32_t>{uint32_t(uint64_t(seed) & 0xFFFFFFFFu)}, {1});
  const Array alignKeyHeads(std::vector<int32_t>{alignHeads[0] / queriesPerKeyHead, alignHeads[1] / queriesPerKeyHead},
                            {2});
  const Array alignQueryHeads(std::vector<int32_t>{alignHeads[0], alignHeads[1]}, {2});
  const array::ArrayFunction& predictorStep = predictorFn(sampling.subTemperature, sampling.subTopK);
  // Marked in place as codes are drawn.
  Array seen = Array::empty({1, cfg.talkerVocab}, bool_);
  std::fill_n(seen.data<bool>(), seen.size(), false);
  const int rowLength = promptLength - 10;

  // The talker step as one pool job when its layers allow (quantised, joined
  // products): every layer and the final norm, planned at the first frame,
  // when the input's type is known, and kept with the caches.
  const bool planned = layerStepsApply(talker);

  const Array suppressed = contiguous(suppress), endCode = contiguous(eosCol);
  std::vector<const Emb*> frameTables = {&codecEmb};
  for (int g = 1; g < groups; ++g) frameTables.push_back(&predEmb[std::size_t(g - 1)]);

  std::vector<float> headLogits;
  // Whether the last talker step ran the codec head for this frame, and drew there.
  bool headInPlan = false;

  // A frame's alignment row from the two heads' queries [1, 2, 1, D] and keys
  // [1, 2, window, D] of the alignment layer; `mask` [1, 1, 1, window] marks the
  // slots filled so far.
  const auto alignmentRow = [&talker = talker, promptLength, rowLength](const Array& headQueries, const Array& headKeys,
                                                                        const Array& mask) {
    Array scores = matmul(astype(headQueries, float32), swapaxes(astype(headKeys, float32), -1, -2)) * talker.scale;
    scores = where(mask, scores, Array(kNegInf));
    Array probabilities = softmax(scores, -1);
    // The text ids' columns: prompt positions 9 .. promptLength - 2.
    Array text = mean(reshape(slice(probabilities, {0, 0, 0, 9}, {1, 2, 1, promptLength - 1}), {2, rowLength}), 0);
    Array total = sum(text);
    // Every weight can underflow to 0; a zero row then says "no evidence"
    // where 0/0 would hand NaN to the aligner.
    if (total.item<float>() > 0.0f) return (text / total).to_vector<float>();
    return std::vector<float>(std::size_t(rowLength), 0.0f);
  };
  // Rows formed on the side lane, by frame; the drain waits for them also when
  // generation throws, before the rows and the caches go.
  std::vector<std::vector<float>> laneRows(static_cast<std::size_t>(frameCount));
  // Frames whose rows are not yet handed to the lane, with the two heads' queries.
  struct PendingRow {
    int frame = 0, position = 0, window = 0;
    Array queries;  // [1, 2, 1, headDim]
  };
  std::vector<PendingRow> alignPending;
  constexpr int alignFramesPerHandOff = 8;
  // The lane reads the keys from the cache itself: slots 0 .. position stay as
  // they are until this call returns (the runs to come write later slots only,
  // and the lane is drained before the next call's prefill), and the lane's copy
  // holds the cache alive.
  const auto submitAlignment = [&] {
    if (alignPending.empty()) return;
    side_lane_submit([&alignmentRow, &laneRows, rows = std::move(alignPending),
                      keys = keyCache[std::size_t(alignLayer)], kvHeads, cacheCapacity, queriesPerKeyHead, headDim] {
      for (const PendingRow& row : rows) {
        const Array headKeys = headRows(keys, kvHeads, cacheCapacity,
                                        {alignHeads[0] / queriesPerKeyHead, alignHeads[1] / queriesPerKeyHead},
                                        row.position + 1, row.window, headDim);
        laneRows[std::size_t(row.frame)] =
            alignmentRow(row.queries, headKeys, filledSlotMask(row.position, row.window));
      }
    });
    alignPending.clear();
  };
  SideLaneDrain drain;

  Generated out;
  for (int i = 0; i < frameCount; ++i) {
    const int position = promptLength + i;
    const Array frame(std::vector<int32_t>{i}, {1});

    // Group-0 logits through the repetition penalty, the early-end block and the
    // suppressed codes; temperature and top-k are the draw's. All in place on the
    // row: as array steps they cost more than the head's product. When the last
    // talker step ended with the codec head, its threads have drawn already.
    const NoiseKey key{seedArray.item<std::uint32_t>(), std::uint32_t(i), 0};
    const std::optional<uint32_t> drawnInHead = headInPlan ? codecHeadDraw_->draw.finish() : std::nullopt;
    const uint32_t drawn = drawnInHead ? *drawnInHead : [&] {
      const std::span<float> headRow =
          logitsAsFloats(headInPlan ? stepPlan_->plan.array(codecHeadDraw_->logits) : codecHead(hidden), headLogits);
      if (headInPlan && !codecHeadDraw_->bias.empty())
        addBias(headRow, codecHeadDraw_->bias.data(), codecHeadDraw_->biasSumRounds);
      if (headRow.size() != seen.size() || headRow.size() != suppressed.size() || headRow.size() != endCode.size())
        throw TalkerError("talker: the codec head's width is not the talker vocabulary");
      if (sampling.repetitionPenalty != 1.0f)
        applyRepetitionPenalty(headRow, seen.data<bool>(), sampling.repetitionPenalty);
      if (i < sampling.minNewFrames) blockCodes(headRow, endCode.data<bool>());
      blockCodes(headRow, suppressed.data<bool>());
      // The seeded draw; its noise is made for the candidates the top-k keeps.
      return drawCode(headRow, sampling.temperature, sampling.topK, key);
    }();
    headInPlan = false;
    // The end code ends generation and its frame is dropped.
    const Array code0(std::vector<uint32_t>{drawn}, {1});
    if (int64_t(drawn) == int64_t(eos)) break;

    // The other groups from the code predictor.
    const std::vector<Array> predictorInputs = {hidden, code0, seedArray, frame};
    Array codes = predictorStep(predictorInputs)[0];
    seen.data<bool>()[drawn] = true;

    // The next input: every group's embedding plus the text pad embedding.
    const std::vector<uint32_t> drawnCodes = codes.to_vector<uint32_t>();
    // Summed straight into the plan's input once the plan is made for rows of its type.
    Array planInput =
        planned && stepPlan_ && stepPlanInput_ == bfloat16 ? stepPlan_->plan.array(stepPlan_->input) : Array();
    const bool inputWritten = planInput.valid() && sumOfEmbeddingRowsInto(frameTables, drawnCodes, padEmbed, planInput);
    const Array next = inputWritten ? planInput : sumOfEmbeddingRows(frameTables, drawnCodes, padEmbed);

    // The attention window grows in steps of 64 slots.
    const int window = std::min(64 * (position / 64 + 1), capacity);
    cacheWritten_ = std::max(cacheWritten_, position + 1);

    // The talker step; the alignment layer also yields the alignment row.
    std::vector<float> row(std::size_t(rowLength), 0.0f);
    bool rowOnLane = false;
    KeyValueProvider writeSlot = [&](int l, const Array& k, const Array& v) {
      slice_update_in_place(keyCache[l], k, {0, 0, position, 0}, {1, kvHeads, position + 1, headDim});
      slice_update_in_place(valueCache[l], v, {0, 0, position, 0}, {1, kvHeads, position + 1, headDim});
      return std::pair<Array, Array>(slice(keyCache[l], {0, 0, 0, 0}, {1, kvHeads, window, headDim}),
                                     slice(valueCache[l], {0, 0, 0, 0}, {1, kvHeads, window, headDim}));
    };
    if (planned) {
      if (!stepPlan_ || stepPlanInput_ != next.dtype()) {
        stepPlan_.reset();
        stepPlan_ = planStackSteps(talker, next.dtype(), keyCache, valueCache);
        stepPlanInput_ = next.dtype();
        planCodecHead(suppressed, endCode);
      }
      StackSteps* stepPlan = &*stepPlan_;
      if (codecHeadDraw_) {
        // The next frame's draw, as the top of the loop would make it.
        CodecHeadDraw& upcoming = *codecHeadDraw_;
        upcoming.seen = seen.data<bool>();
        upcoming.penalty = sampling.repetitionPenalty;
        upcoming.endBlocked = i + 1 < sampling.minNewFrames ? endCode.data<bool>() : nullptr;
        upcoming.suppressed = suppressed.data<bool>();
        upcoming.draw.start(std::size_t(cfg.talkerVocab), sampling.temperature, sampling.topK,
                            NoiseKey{key.seed, std::uint32_t(i + 1), 0}, nullptr);
        headInPlan = true;
      }
      if (!inputWritten) stepPlan->plan.write(stepPlan->input, next);
#ifdef QUILLEN_STEP_PROBE
      array::probe_job_kind(array::ProbeJobKind::talker);
#endif
      stepPlan->plan.run({position, position, window, position + 1});
#ifdef QUILLEN_STEP_PROBE
      array::probe_job_kind(array::ProbeJobKind::other);
#endif
      if (layerCount > alignLayer) {
        // The two heads' queries are copied now, before the next run writes
        // them; their rows are formed on the side lane meanwhile, a few frames
        // at a time, as waking the lane costs this thread more than the copies.
        const StepPlan::Buffer queries = stepPlan->layers[std::size_t(alignLayer)].attention.queries;
        alignPending.push_back(
            {i, position, window,
             headRows(stepPlan->plan.array(queries), heads, 1, {alignHeads[0], alignHeads[1]}, 1, 1, headDim)});
        // The frame limit's last frames go one by one, so that the rows left
        // for the lane when the loop ends are one frame's, not a handful.
        if (int(alignPending.size()) >= alignFramesPerHandOff || i + alignFramesPerHandOff >= frameCount)
          submitAlignment();
        rowOnLane = true;
      }
      // A view of the plan's buffer: the next frame's head and predictor read it
      // before the next run writes it again.
      hidden = reshape(stepPlan->plan.array(stepPlan->hidden), {1, width});
    } else {
      Array step = next;
      const Array stepPosition(std::vector<int32_t>{position}, {1});
      const Array stepMask = filledSlotMask(position, window);
      AttentionProbe alignmentProbe = [&](const Array& queries, const Array& keys) {
        row = alignmentRow(take(queries, alignQueryHeads, 1), take(keys, alignKeyHeads, 1), stepMask);
      };
      for (int l = 0; l < layerCount; ++l) {
        step = transformerLayer(talker, step, l, stepPosition, writeSlot, AttentionMask::of(stepMask),
                                l == alignLayer ? alignmentProbe : AttentionProbe{});
      }
      hidden = rms_norm(reshape(step, {1, width}), talker.norm, talker.cfg.eps);
    }

    // Keep the frame: each code's low 16 bits.
    std::vector<int16_t> kept(drawnCodes.size());
    for (std::size_t g = 0; g < drawnCodes.size(); ++g) kept[g] = int16_t(uint16_t(drawnCodes[g] & 0xFFFFu));
    out.codes.push_back(std::move(kept));
    out.attention.push_back(rowOnLane ? std::vector<float>() : std::move(row));
    if (frameKept) frameKept(out.codes);
  }
  submitAlignment();
  side_lane_wait();
  for (std::size_t f = 0; f < out.attention.size(); ++f) {
    if (!laneRows[f].empty()) out.attention[f] = std::move(laneRows[f]);
  }
  return out;
}

}  // namespace quillen
