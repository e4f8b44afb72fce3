/*
 * Writes small synthetic voices to disk, loads them into a talker and compares the codes,
 * alignment rows and loaded tensors with expected values or with a second way of reaching them.
 * The fixture makes voices on demand under a per-process folder and hands out configurations and
 * prompts that the tests edit before building a model. Two plainly written references, one for
 * greedy generation and one for the code predictor, rebuild the results with caches that grow by
 * concatenation, so the in-place caches, masks and shared noise of the real paths have something
 * independent to agree with. Other tests rewrite a weights file with tensors changed or dropped
 * and check what the loader accepts, or which error it raises. The last tests cover the
 * voice-making tool's exit codes and two small parsing and naming helpers.
 */
#include "engine/model/talker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sys/wait.h>
#include <unordered_map>

#include "engine/array/all.h"
#include "engine/model/sampling.h"
#include "engine/model/transformer_layer.h"
// The talker half of make-test-voice, built into this test: the talker needs
// only config.json and model.safetensors, so these tests do not wait on the
// other halves of the folder.
#include "tools/make-test-voice/talker_half.cpp"

namespace quillen {
namespace {

using namespace quillen::array;
namespace fs = std::filesystem;

// Test voices written by make-test-voice (tiny size), one folder per process so
// tests running side by side never share files.
class TalkerTest : public ::testing::Test {
 protected:
  // Shared by the whole suite: voice() puts its folders here, and tests add their edited weights
  // files beside them. A test that reuses a file name must write the file again before loading it.
  static fs::path root;

  static void SetUpTestSuite() {
    root = fs::path(QUILLEN_BINARY_DIR) / "test-voices" / ("talker-" + std::to_string(::getpid()));
    // A process id can come round again, and voice() takes an existing model.safetensors as
    // finished, so a folder left by an earlier process would be used as it stands. It is emptied
    // before the first test for that reason.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  // A voice folder (talker half) made once per process for each set of options.
  static fs::path voice(const std::string& name, const testvoice::TestVoiceOptions& base) {
    // The name alone is the key. The options are not compared with those that made an existing
    // folder, so two different sets of options under one name would both get the voice written
    // first.
    fs::path folder = root / name;
    if (fs::exists(folder / "model.safetensors")) return folder;
    testvoice::TestVoiceOptions options = base;
    // The folder in the caller's options is overwritten, so callers set the seed, width and end
    // settings and leave the place to the name.
    options.folder = folder;
    fs::create_directories(folder);
    testvoice::writeTalkerHalf(options);
    return folder;
  }
  // The two optionals steer how an utterance ends: the frame at which the end code should win, or
  // a fixed bias on its logit. With both empty the voice maker's own defaults apply.
  static testvoice::TestVoiceOptions options(uint64_t seed, std::optional<int> endAtFrame,
                                             std::optional<float> endBias) {
    testvoice::TestVoiceOptions o;
    o.seed = seed;
    o.endAtFrame = endAtFrame;
    o.endCodeBias = endBias;
    return o;
  }
  // The bias of -10000 puts the end code far below the other logits, so the frame limit ends the
  // loop and tests can rely on exact frame counts.
  static fs::path neverEnding() { return voice("never", options(1, std::nullopt, -10000.0f)); }

  // "<|im_start|>assistant\n" + five text tokens + "<|im_end|>\n<|im_start|>assistant\n".
  static Prompt prompt(const Config& cfg, std::vector<int32_t> text = {20, 21, 22, 23, 24}) {
    // With the default text this makes 3 + 5 + 5 = 13 ids. The text is passed on unchecked, which
    // lets a test put an id outside the embedding table and see generation refuse it.
    const int start = cfg.tokens.at("im_start"), end = cfg.tokens.at("im_end");
    std::vector<int32_t> ids = {start, 10, 11};
    ids.insert(ids.end(), text.begin(), text.end());
    for (int id : {end, 11, start, 10, 11}) ids.push_back(id);
    return Prompt(cfg, std::span<const int32_t>(ids), cfg.voices.at("jon"), cfg.languages.at("en").id);
  }

  static Sampling sampling(const Config& cfg) { return cfg.sampling; }
};

fs::path TalkerTest::root;

// The group-0 logits of frame 0, computed from the model's parts as generation does.
Array firstLogits(const Talker& m, const Prompt& p) {
  const int L = int(p.size());
  // The two tracks are summed per position. The mask gains a last axis, from [1, L] to [1, L, 1],
  // so that one value per position scales the whole codec embedding: 0 leaves the text part alone
  // there, 1 adds the codec part.
  Array x = m.fc2(silu(m.fc1(m.textEmb(Array(p.textTrack, {1, L}))))) +
            m.codecEmb(Array(p.codecTrack, {1, L})) * astype(expand_dims(Array(p.codecMask, {1, L}), -1), bfloat16);
  // The whole prompt goes through in one pass from position 0, so the keys and values of that pass
  // are all there is to attend to and no cache is needed.
  KeyValueProvider same = [](int, const Array& k, const Array& v) { return std::pair<Array, Array>(k, v); };
  for (int l = 0; l < int(m.talker.layers.size()); ++l)
    x = transformerLayer(m.talker, x, l, 0, same, AttentionMask::causal());
  const int width = m.talker.hidden();
  // Only the last prompt position predicts frame 0, so the other positions are cut away before the
  // norm and the head.
  Array hidden = rms_norm(reshape(slice(x, {0, L - 1, 0}, {1, L, width}), {1, width}), m.talker.norm, m.talker.cfg.eps);
  return astype(m.codecHead(hidden), float32);
}

// Greedy generation written out plainly: caches that grow by concatenation
// (bf16 copies, as the real caches hold), no window or step mask, each frame
// at sequence position L + i, the group-0 logit rules applied on the host, and
// the alignment row from query heads 6, 7 of layer 6 over text positions 9 .. L-2.
Generated referenceGreedy(const Talker& m, const Prompt& p, int frames, const Sampling& s) {
  const int L = int(p.size()), width = m.talker.hidden(), G = m.cfg.numGroups, V = m.cfg.talkerVocab;
  const int layers = int(m.talker.layers.size());
  Array x = m.fc2(silu(m.fc1(m.textEmb(Array(p.textTrack, {1, L}))))) +
            m.codecEmb(Array(p.codecTrack, {1, L})) * astype(expand_dims(Array(p.codecMask, {1, L}), -1), bfloat16);
  std::vector<Array> keys(layers), values(layers);
  // The prompt pass attends to the keys and values as computed and stores bf16 copies for later.
  // The steps below attend to the stored copies, so the rounding enters only from the first frame
  // on.
  KeyValueProvider keep = [&](int l, const Array& k, const Array& v) {
    keys[l] = astype(k, bfloat16);
    values[l] = astype(v, bfloat16);
    return std::pair<Array, Array>(k, v);
  };
  for (int l = 0; l < layers; ++l) x = transformerLayer(m.talker, x, l, 0, keep, AttentionMask::causal());
  // The hidden state that feeds both the codec head and the predictor is the last position after
  // the final norm, for the prompt pass and for one-frame steps alike.
  auto lastNormed = [&](const Array& out) {
    const int T = out.shape(1);
    return rms_norm(reshape(slice(out, {0, T - 1, 0}, {1, T, width}), {1, width}), m.talker.norm, m.talker.cfg.eps);
  };
  Array hidden = lastNormed(x);
  // The suppressed range is half open: lo is blocked, hi is not. The end code is exempt even if it
  // lies inside.
  const auto [lo, hi] = m.cfg.suppressed;
  std::vector<bool> seen(std::size_t(V), false);
  Generated out;
  const Array seed(std::vector<uint32_t>{0}, {1});
  // Query heads per key/value head. In the tiny voice this is 8 / 4 = 2, so query heads 6 and 7
  // both read key/value head 3.
  const int r = m.talker.cfg.heads / m.talker.cfg.kvHeads;
  for (int i = 0; i < frames; ++i) {
    std::vector<float> logits = astype(m.codecHead(hidden), float32).to_vector<float>();
    int best = 0;
    for (int c = 0; c < V; ++c) {
      float& l = logits[std::size_t(c)];
      // Dividing a positive logit and multiplying a negative one both push it down: with a penalty
      // of 1.5, 3 becomes 2 and -3 becomes -4.5. One operation for both signs would make repeats
      // of negative codes likelier.
      if (seen[std::size_t(c)] && s.repetitionPenalty != 1.0f)
        l = l < 0 ? l * s.repetitionPenalty : l / s.repetitionPenalty;
      // Blocking comes after the penalty, so a blocked code ends at minus infinity whatever was
      // done to it before. The end code is blocked only while i is below minNewFrames.
      if ((c == m.eos && i < s.minNewFrames) || (c >= lo && c < hi && c != m.eos)) l = -INFINITY;
      // The best code so far is at or before c, so its logit has already been through the penalty
      // and the block. The strict comparison leaves a tie with the lower code.
      if (l > logits[std::size_t(best)]) best = c;
    }
    // The end code is not a frame: the loop stops before it is stored, so an end drawn at frame 5
    // leaves five frames, 0 to 4.
    if (best == m.eos) break;
    seen[std::size_t(best)] = true;
    const Array code0(std::vector<uint32_t>{uint32_t(best)}, {1});
    const Array frame(std::vector<int32_t>{i}, {1});
    // Temperature 0 asks the predictor for its greedy draw, in line with the group-0 choice above.
    // Its result holds the given group-0 code first and then one code for each later group.
    std::vector<uint32_t> codes = m.predict(hidden, code0, seed, frame, 0.0f, 0).to_vector<uint32_t>();
    // The next input is the sum of one embedding per group plus the pad embedding. Group 0 has its
    // own table, so group g reads predEmb[g - 1].
    Array y = m.codecEmb(Array(std::vector<uint32_t>{codes[0]}, {1}));
    for (int g = 1; g < G; ++g)
      y = y + m.predEmb[std::size_t(g - 1)](Array(std::vector<uint32_t>{codes[std::size_t(g)]}, {1}));
    Array step = reshape(y + m.padEmbed, {1, 1, width});
    KeyValueProvider grow = [&](int l, const Array& k, const Array& v) {
      // Axis 2 is the sequence. Each step appends one slot and attends to exactly the slots filled
      // so far, which is why the layers below need no mask.
      keys[l] = concatenate({keys[l], astype(k, bfloat16)}, 2);
      values[l] = concatenate({values[l], astype(v, bfloat16)}, 2);
      return std::pair<Array, Array>(keys[l], values[l]);
    };
    // Positions 9 to L - 2 are L - 10 entries: for L = 22 they are 9 to 20, twelve in all. Entry j
    // of the row stands for position 9 + j.
    std::vector<float> row(std::size_t(L - 10), 0.0f);
    // Works out the weights afresh from the queries and keys the layer used. The softmax runs over
    // all attended positions, and only then is the text part picked out, averaged over the two
    // heads and scaled to sum to 1. A softmax over the text alone would weigh the heads
    // differently.
    AttentionProbe probe = [&](const Array& queries, const Array& attended) {
      for (int head : {6, 7}) {
        Array q = astype(slice(queries, {0, head, 0, 0}, {1, head + 1, 1, queries.shape(3)}), float32);
        Array k = astype(slice(attended, {0, head / r, 0, 0}, {1, head / r + 1, attended.shape(2), attended.shape(3)}),
                         float32);
        std::vector<float> weights = softmax(matmul(q, swapaxes(k, -1, -2)) * m.talker.scale, -1).to_vector<float>();
        for (int j = 0; j < L - 10; ++j) row[std::size_t(j)] += weights[std::size_t(9 + j)] / 2;
      }
      float total = 0;
      for (float w : row) total += w;
      for (float& w : row) w /= total;
    };
    for (int l = 0; l < layers; ++l) {
      // The prompt fills positions 0 to L - 1, so frame 0 is fed in at position L. The probe goes
      // to layer 6 alone; the other layers get an empty one.
      step = transformerLayer(m.talker, step, l, L + i, grow, AttentionMask::none(), l == 6 ? probe : AttentionProbe{});
    }
    // This state chooses the codes of the next frame, while the row belongs to the frame just fed
    // in. Codes and rows therefore stay paired by index.
    hidden = lastNormed(step);
    std::vector<int16_t> kept;
    for (uint32_t c : codes) kept.push_back(int16_t(uint16_t(c)));
    out.codes.push_back(std::move(kept));
    out.attention.push_back(std::move(row));
  }
  return out;
}

// A failed ASSERT leaves this helper but not the test that called it, so checks after the call
// still run.
void expectSameTensors(const TensorMap& a, const TensorMap& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, tensor] : a) {
    auto other = b.find(name);
    ASSERT_NE(other, b.end()) << name;
    ASSERT_EQ(tensor.dtype(), other->second.dtype()) << name;
    ASSERT_EQ(tensor.shape(), other->second.shape()) << name;
    // Equal shapes do not mean equal layouts in memory. Both sides are made contiguous first, so
    // that the byte comparison meets the elements in the same order. Comparing bytes is stricter
    // than comparing values: 0 and -0 count as different.
    Array left = contiguous(tensor), right = contiguous(other->second);
    EXPECT_EQ(std::memcmp(left.raw_data(), right.raw_data(), left.nbytes()), 0) << name;
  }
}

// Rewrites a weights file after `change` has edited its tensors, keeping its metadata.
template <typename Change>
void replaceTensors(const fs::path& from, const fs::path& to, Change&& change) {
  auto [arrays, metadata] = load_safetensors(from.string());
  std::unordered_map<std::string, Array> copies;
  for (auto& [name, a] : arrays) copies.emplace(name, copy(a));
  // The callback gets the whole map and may replace, add or remove tensors; whatever it leaves
  // there is saved.
  change(copies);
  save_safetensors(to.string(), copies, metadata);
}

// Rewrites a weights file with some tensors dropped and the given metadata.
void rewrite(const fs::path& from, const fs::path& to, const std::vector<std::string>& drop,
             const std::unordered_map<std::string, std::string>& metadata) {
  // The source file's own metadata is dropped, not merged. A caller that wants the stored width to
  // survive has to pass it again.
  auto [arrays, ignored] = load_safetensors(from.string());
  for (const std::string& name : drop) arrays.erase(name);
  std::unordered_map<std::string, Array> copies;
  for (auto& [name, a] : arrays) copies.emplace(name, copy(a));
  save_safetensors(to.string(), copies, metadata);
}

TEST_F(TalkerTest, LoadsTheTinyVoiceWithItsMasks) {
  Config cfg(neverEnding());
  Talker model(cfg, 16, std::nullopt);
  EXPECT_EQ(model.bits(), 16);
  EXPECT_TRUE(model.predProj.has_value());
  // Group 0 is embedded and drawn by the codec tables, so the predictor has one table and one head
  // for each of the other groups, which makes numGroups - 1.
  EXPECT_EQ(model.predEmb.size(), std::size_t(cfg.numGroups - 1));
  EXPECT_EQ(model.predHead.size(), std::size_t(cfg.numGroups - 1));
  const auto [lo, hi] = cfg.suppressed;
  std::vector<bool> suppress = model.suppress.to_vector<bool>(), eosCol = model.eosCol.to_vector<bool>();
  ASSERT_EQ(int(suppress.size()), cfg.talkerVocab);
  for (int c = 0; c < cfg.talkerVocab; ++c) {
    // The end code stays out of the suppress mask even when it falls inside the range, since it
    // has a column mask of its own and must stay drawable.
    EXPECT_EQ(suppress[std::size_t(c)], c >= lo && c < hi && c != model.eos) << c;
    EXPECT_EQ(eosCol[std::size_t(c)], c == model.eos) << c;
  }
  // Equal bounds make an empty half-open range, and the mask must then hold no true entry at all.
  cfg.suppressed = {5, 5};
  Talker open(cfg, 16, std::nullopt);
  EXPECT_FALSE(any(open.suppress, {}).item<bool>());
}

TEST_F(TalkerTest, SameSeedSameCodesOtherSeedOtherCodes) {
  Config cfg(neverEnding());
  Talker model(cfg, 8, std::nullopt);
  const Prompt p = prompt(cfg);
  Generated first = model.generate(p, 5, 12, cfg.sampling);
  Generated again = model.generate(p, 5, 12, cfg.sampling);
  // The seed is 4294967296 + 5, whose low 32 bits are 5, so this run has to repeat the first one.
  Generated wrapped = model.generate(p, (int64_t(1) << 32) + 5, 12, cfg.sampling);
  Generated other = model.generate(p, 6, 12, cfg.sampling);
  ASSERT_EQ(first.codes.size(), 12u);
  EXPECT_EQ(first.codes, again.codes);
  EXPECT_EQ(first.attention, again.attention);
  EXPECT_EQ(first.codes, wrapped.codes);  // only the low 32 bits of the seed count
  EXPECT_NE(first.codes, other.codes);
}

TEST_F(TalkerTest, ThreadCountDoesNotChangeCodes) {
  Config cfg(neverEnding());
  Talker model(cfg, 8, std::nullopt);
  const Prompt p = prompt(cfg);
  // The thread count belongs to the process, not to the model, so it is saved here and put back
  // for the tests that follow.
  const int before = thread_count();
  set_thread_count(1);
  Generated one = model.generate(p, 3, 10, cfg.sampling);
  set_thread_count(8);
  Generated eight = model.generate(p, 3, 10, cfg.sampling);
  set_thread_count(before);
  EXPECT_EQ(one.codes, eight.codes);
  EXPECT_EQ(one.attention, eight.attention);
}

TEST_F(TalkerTest, FrameLimitWithoutAnEnd) {
  Config cfg(neverEnding());
  // The configuration holds the cap that the requests below run into, and it is set before the
  // model is built from it.
  cfg.maxFrames = 9;
  Talker model(cfg, 16, std::nullopt);
  const Prompt p = prompt(cfg);
  struct Case {
    int64_t maxFrames;
    std::size_t frames;
  };
  // With the cap at 9, a request for 7 gives 7, requests for 0 and -3 are raised to one frame, and
  // 100 is cut to 9. The voice never ends by itself, so the count shows the limit alone.
  for (Case c : {Case{7, 7}, Case{0, 1}, Case{-3, 1}, Case{100, 9}}) {
    Generated out = model.generate(p, 0, c.maxFrames, cfg.sampling);
    EXPECT_EQ(out.codes.size(), c.frames) << "maxFrames " << c.maxFrames;
    EXPECT_EQ(out.attention.size(), c.frames) << "maxFrames " << c.maxFrames;
  }
  // A budget no cache can hold is refused before anything is allocated.
  cfg.maxFrames = std::numeric_limits<int>::max();
  // Both the configured cap and the request have to be huge here: under the earlier cap of 9 the
  // request would be cut down and succeed.
  Talker unbounded(cfg, 16, std::nullopt);
  EXPECT_THROW(unbounded.generate(p, 0, std::numeric_limits<int64_t>::max(), cfg.sampling), TalkerError);
}

TEST_F(TalkerTest, ForcedEndStopsAtTheChosenFrame) {
  // The limit of 40 is well above the chosen end, so a count of 5 can only come from the end code.
  Config atFive(voice("end5", options(2, 5, std::nullopt)));
  Talker five(atFive, 8, std::nullopt);
  Generated out = five.generate(prompt(atFive), 0, 40, atFive.sampling);
  EXPECT_EQ(out.codes.size(), 5u);
  EXPECT_EQ(out.attention.size(), 5u);

  // An end at frame 0 is the empty utterance: neither codes nor rows, and no error.
  Config atZero(voice("end0", options(2, 0, std::nullopt)));
  Talker zero(atZero, 16, std::nullopt);
  Generated none = zero.generate(prompt(atZero), 0, 40, atZero.sampling);
  EXPECT_TRUE(none.codes.empty());
  EXPECT_TRUE(none.attention.empty());

  // The end block holds whatever the end code's logit is.
  Sampling blocked = atZero.sampling;
  // The end code wins from frame 0 on but is blocked for frames 0 to 4. It is drawn at frame 5,
  // which leaves five frames.
  blocked.minNewFrames = 5;
  EXPECT_EQ(zero.generate(prompt(atZero), 0, 40, blocked).codes.size(), 5u);
}

// Frame i sits at position L + i of the caches and the rotary embedding; the
// attention window grows in steps of 64 slots with the unused ones masked; the
// alignment row reads heads 6 and 7 of layer 6 over the text positions. A run
// past two window steps must give what growing caches give.
TEST_F(TalkerTest, FramesAndAlignmentRowsMatchGrowingCaches) {
  Config cfg(neverEnding());
  Talker model(cfg, 16, std::nullopt);
  // Greedy settings take the noise out, which lets the reference choose codes with a plain
  // maximum. The penalty of 1.5 stays on so that the rule for codes already seen is compared too.
  Sampling greedy = cfg.sampling;
  greedy.temperature = 0;
  greedy.subTemperature = 0;
  greedy.repetitionPenalty = 1.5f;
  const Prompt p = prompt(cfg);
  const int frames = 140 - int(p.size());  // positions up to 139: windows of 64, 128 and 192 slots
  Generated out = model.generate(p, 0, frames, greedy);
  ASSERT_EQ(int(out.codes.size()), frames);
  Generated reference = referenceGreedy(model, p, frames, greedy);
  ASSERT_EQ(reference.codes.size(), out.codes.size());
  for (int i = 0; i < frames; ++i) {
    // The codes must match exactly, and the test stops at the first frame that differs: each frame
    // is fed into the next, so later differences would say nothing new.
    ASSERT_EQ(out.codes[std::size_t(i)], reference.codes[std::size_t(i)]) << "frame " << i;
    const std::vector<float>& row = out.attention[std::size_t(i)];
    ASSERT_EQ(row.size(), reference.attention[std::size_t(i)].size());
    for (std::size_t j = 0; j < row.size(); ++j) {
      // The rows get a small tolerance because the reference reaches them through its own sequence
      // of products and sums.
      ASSERT_NEAR(row[j], reference.attention[std::size_t(i)][j], 1e-5f) << "frame " << i << ", text position " << j;
    }
  }
}

// The planned step leaves each frame's alignment row to the side lane, a few
// frames at a time, and the lane reads the keys from the cache while later steps
// write the slots after them: the rows, past two window steps and on any thread
// count, are those of the plain layers bit for bit, whether the frame limit or
// the end code (with rows not yet handed over) ends the loop.
TEST_F(TalkerTest, PlannedAlignmentRowsAreThoseOfThePlainLayers) {
  const int savedThreads = thread_count();
  struct Case {
    fs::path folder;
    int frameLimit;
  };
  const Case cases[] = {
      {neverEnding(), 0},                                   // frames up to position 139: windows of 64, 128, 192
      {voice("end21", options(2, 21, std::nullopt)), 60},  // ends after 21 frames
  };
  for (const Case& c : cases) {
    Config cfg(c.folder);
    const Prompt p = prompt(cfg);
    // A limit of 0 in the table stands for running up to position 139, worked out here because it
    // depends on the prompt's length.
    const int frames = c.frameLimit > 0 ? c.frameLimit : 140 - int(p.size());
    Talker planned(cfg, 8, std::nullopt), plain(cfg, 8, std::nullopt);
    // One layer without its joined gate and up is enough to send the whole stack down the plain
    // path. The two runs need separate models because the reset lasts.
    plain.talker.layers[0].gateUp.reset();
    ASSERT_TRUE(layerStepsApply(planned.talker));
    ASSERT_FALSE(layerStepsApply(plain.talker));
    const Generated want = plain.generate(p, 7, frames, cfg.sampling);
    // In the second case the limit is 60 but the voice ends after 21 frames, so the count proves
    // that the end code stopped the loop.
    ASSERT_EQ(int(want.codes.size()), c.frameLimit > 0 ? 21 : frames);
    for (const int threads : {1, 3, 8}) {
      set_thread_count(threads);
      // The plain result is made once and each thread count is held against it, so the planned
      // runs are also shown equal to one another.
      const Generated got = planned.generate(p, 7, frames, cfg.sampling);
      EXPECT_EQ(got.codes, want.codes) << threads << " threads";
      EXPECT_EQ(got.attention, want.attention) << threads << " threads";
    }
    set_thread_count(savedThreads);
  }
}

// The caches come from the buffer cache, which hands back whatever a freed buffer
// held: NaN in the slots after the prompt must not reach a code or an alignment row.
TEST_F(TalkerTest, CacheSlotsAfterThePromptIgnoreWhatAReusedBufferHeld) {
  Config cfg(neverEnding());
  for (int bits : {8, 16}) {
    Talker model(cfg, bits, std::nullopt);
    const Prompt p = prompt(cfg);
    const int frames = 140 - int(p.size());  // windows of 64, 128 and 192 slots
    // Starts from an empty buffer cache, so the reference run is not handed buffers that earlier
    // tests filled.
    clear_cache();
    Generated clean = model.generate(p, 4, frames, cfg.sampling);
    // The size the model's caches will have, so that the freed buffers fit them. The prompt and
    // frames make 140 slots, one more is 141, and rounding up to steps of 64 gives (141 + 63) / 64
    // * 64 = 192.
    const int capacity = (int(p.size()) + frames + 1 + 63) / 64 * 64;
    // Drops the buffers left from the clean run. Otherwise the new model might be handed those and
    // never meet the NaN.
    clear_cache();
    {  // freed at the block's end, into the buffer cache
      std::vector<Array> poisoned;
      // Keys and values take one array each per layer; two more are made as spares, in case
      // another request of that size takes a buffer first.
      for (std::size_t l = 0; l < 2 * model.talker.layers.size() + 2; ++l) {
        poisoned.push_back(full({1, model.talker.cfg.kvHeads, capacity, model.talker.cfg.headDim},
                                std::numeric_limits<double>::quiet_NaN(), bfloat16));
      }
    }
    // A model of its own: this one keeps its caches, the other makes new ones.
    Talker fresh(cfg, bits, std::nullopt);
    Generated reused = fresh.generate(p, 4, frames, cfg.sampling);
    // NaN compares unequal to everything, itself included, so one that reached an alignment row
    // would fail the comparison below as well.
    EXPECT_EQ(reused.codes, clean.codes) << bits << " bits";
    EXPECT_EQ(reused.attention, clean.attention) << bits << " bits";
  }
}

// A model keeps its caches and its step plan from call to call; whatever earlier
// calls left in them, each call gives what a model fresh from the file gives:
// longer and shorter prompts, other seeds, fewer frames than the caches hold
// and more (new caches), planned (8 bits) and plain (dense) steps.
TEST_F(TalkerTest, KeptCachesAndPlanGiveWhatAFreshModelGives) {
  Config cfg(neverEnding());
  struct Call {
    std::vector<int32_t> text;
    int64_t seed;
    int frames;
  };
  const Call calls[] = {
      {{20, 21, 22, 23, 24}, 1, 20},
      {{30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41}, 2, 70},  // more slots than the first call's caches
      {{25, 26, 27}, 3, 8},                                       // a shorter prompt over longer caches
      {{20, 21, 22, 23, 24}, 1, 20},                              // the first call again
      {{30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41}, 5, 140},
      {{25, 26, 27}, 6, 1},
  };
  for (int bits : {8, 16}) {
    Talker kept(cfg, bits, std::nullopt);
    // Makes sure that the two widths really cover both kinds of step; if the 8-bit model fell back
    // to plain layers, the kept plan would go untested.
    EXPECT_EQ(layerStepsApply(kept.talker), bits == 8);
    // The kept model goes through the table in order, and the order matters: each call is meant to
    // meet the caches left by a longer, shorter or equal one before it.
    for (const Call& call : calls) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, " << call.text.size() << " text tokens, seed " << call.seed
                                        << ", " << call.frames << " frames");
      const Prompt p = prompt(cfg, call.text);
      Talker fresh(cfg, bits, std::nullopt);
      const Generated want = fresh.generate(p, call.seed, call.frames, cfg.sampling);
      const Generated got = kept.generate(p, call.seed, call.frames, cfg.sampling);
      ASSERT_EQ(int(want.codes.size()), call.frames);
      EXPECT_EQ(got.codes, want.codes);
      EXPECT_EQ(got.attention, want.attention);
    }
  }
}

TEST_F(TalkerTest, CodesStayInsideTheirTables) {
  Config cfg(neverEnding());
  Talker model(cfg, 8, std::nullopt);
  Generated out = model.generate(prompt(cfg), 11, 30, cfg.sampling);
  ASSERT_EQ(out.codes.size(), 30u);
  for (const auto& frame : out.codes) {
    ASSERT_EQ(int(frame.size()), cfg.numGroups);
    EXPECT_LT(frame[0], cfg.suppressed.first);  // the suppressed range is never drawn for group 0
    EXPECT_GE(frame[0], 0);
    for (int g = 1; g < cfg.numGroups; ++g) {
      EXPECT_GE(frame[std::size_t(g)], 0);
      // The later groups have smaller tables than group 0: in the tiny voice 64 codes against 128.
      // Each group is checked against the outputs of its own head.
      EXPECT_LT(frame[std::size_t(g)], model.predHead[std::size_t(g - 1)].outputs());
    }
  }
}

TEST_F(TalkerTest, AlignmentRowsCoverTheTextPositions) {
  Config cfg(neverEnding());
  Talker model(cfg, 8, std::nullopt);
  const Prompt p = prompt(cfg, {20, 21, 22});
  Generated out = model.generate(p, 4, 6, cfg.sampling);
  ASSERT_EQ(out.attention.size(), 6u);
  for (const auto& row : out.attention) {
    // The row's length follows the prompt and not the number of frames, so a shorter text gives
    // shorter rows.
    ASSERT_EQ(row.size(), p.size() - 10);
    float total = 0;
    for (float w : row) {
      EXPECT_GE(w, 0.0f);
      total += w;
    }
    EXPECT_NEAR(total, 1.0f, 1e-4f);
  }

  // Six layers are numbered 0 to 5, so there is no layer 6 to read. The rows keep their usual
  // length and hold zeros, and generation still works.
  cfg.talker.layers = 6;
  Talker shallow(cfg, 16, std::nullopt);
  for (const auto& row : shallow.generate(p, 4, 3, cfg.sampling).attention) {
    EXPECT_EQ(row, std::vector<float>(p.size() - 10, 0.0f));
  }
}

// With extreme query/key norms in layer 6 every weight on the text can underflow
// to 0: such a row must come out as zeros, not as 0/0.
TEST_F(TalkerTest, AlignmentRowThatUnderflowsIsZeroNotNaN) {
  const fs::path folder = voice("sharp", options(1, std::nullopt, -10000.0f));
  auto [arrays, metadata] = load_safetensors((folder / "model.safetensors").string());
  std::unordered_map<std::string, Array> sharp;
  for (auto& [name, a] : arrays) sharp.emplace(name, copy(a));
  // Scaling queries and keys by 2000 each multiplies their products by 4,000,000. The softmax then
  // puts all its weight on the best slot, and when that slot is not a text position, the text
  // weights underflow to exactly 0.
  sharp["talker.6.qn"] = astype(sharp["talker.6.qn"] * 2000.0f, bfloat16);
  sharp["talker.6.kn"] = astype(sharp["talker.6.kn"] * 2000.0f, bfloat16);
  const fs::path file = root / "sharp.safetensors";
  save_safetensors(file.string(), sharp, metadata);

  Config cfg(folder);
  // The configuration still comes from the voice folder; the file given here takes the place of
  // the folder's weights.
  Talker model(cfg, 16, file);
  Generated out = model.generate(prompt(cfg), 0, 20, cfg.sampling);
  int zeroRows = 0;
  for (const auto& row : out.attention) {
    float total = 0;
    for (float w : row) {
      ASSERT_FALSE(std::isnan(w));
      total += w;
    }
    // Exactly 0 is the expected mark of an underflowed row. Any other row must be scaled to sum to
    // 1.
    if (total == 0.0f)
      ++zeroRows;
    else
      EXPECT_NEAR(total, 1.0f, 1e-4f);
  }
  // Without this check the test would pass even if no row underflowed, and would then prove
  // nothing about division by zero.
  EXPECT_GT(zeroRows, 0) << "the fixture no longer shows an underflowing row";
}

TEST_F(TalkerTest, EightBitLogitsStayCloseToDense) {
  Config cfg(neverEnding());
  Talker dense(cfg, 16, std::nullopt);
  Talker quantized(cfg, 8, std::nullopt);
  const Prompt p = prompt(cfg);
  Array reference = firstLogits(dense, p);
  Array approximate = firstLogits(quantized, p);
  const float range = max(abs(reference)).item<float>();
  const float error = max(abs(reference - approximate)).item<float>();
  // The bound is relative to the largest logit: if that is 20 in size, no logit may be off by 1 or
  // more.
  EXPECT_LT(error, 0.05f * range) << "range " << range;
}

TEST_F(TalkerTest, ExportedWeightsReloadWithTheirWidth) {
  Config cfg(neverEnding());
  Talker eight(cfg, 8, std::nullopt);
  const fs::path file = root / "exported-8bit.safetensors";
  eight.exportWeights(file);
  // Asks for 16 bits on purpose: the width stored in the exported file has to win, which the next
  // check shows.
  Talker reloaded(cfg, 16, file);
  EXPECT_EQ(reloaded.bits(), 8);
  // The export must lose nothing: the tensors are compared byte for byte, and the codes below then
  // confirm that the reloaded model also runs alike.
  expectSameTensors(eight.allArrays(), reloaded.allArrays());
  const Prompt p = prompt(cfg);
  EXPECT_EQ(eight.generate(p, 9, 8, cfg.sampling).codes, reloaded.generate(p, 9, 8, cfg.sampling).codes);
}

TEST_F(TalkerTest, PadEmbeddingOfADenseFileIgnoresTheWidth) {
  Config cfg(neverEnding());
  Talker dense(cfg, 16, std::nullopt);
  Talker eight(cfg, 8, std::nullopt);
  // A difference of exactly 0 is required. If the pad embedding were computed through the 8-bit
  // projection, rounding would show here.
  EXPECT_EQ(max(abs(astype(dense.padEmbed, float32) - astype(eight.padEmbed, float32))).item<float>(), 0.0f);
}

// A pre-quantised file without "pad_embed" must rebuild the pad embedding from
// its quantised projection read at its own width, not at 16.
TEST_F(TalkerTest, StoredQuantisedFileWithoutPadEmbedKeepsItsWidth) {
  Config cfg(neverEnding());
  Talker eight(cfg, 8, std::nullopt);
  const fs::path exported = root / "pad-8bit.safetensors", stripped = root / "pad-stripped.safetensors";
  eight.exportWeights(exported);
  // The width is given again because the rewrite drops the old metadata, and without it nothing in
  // the file would say how its packed words are to be read.
  rewrite(exported, stripped, {"pad_embed"}, {{"orvel_bits", "8"}});
  Talker rebuilt(cfg, 8, stripped);
  Array difference = abs(astype(rebuilt.padEmbed, float32) - astype(eight.padEmbed, float32));
  const float range = max(abs(astype(eight.padEmbed, float32))).item<float>();
  // The rebuilt embedding comes from quantised weights, so it can only be close to the stored one.
  // Words read at the wrong width would land far outside 5 percent.
  EXPECT_LT(max(difference).item<float>(), 0.05f * range);
}

TEST_F(TalkerTest, StoredPadEmbeddingIsUsedAsItIs) {
  Config cfg(neverEnding());
  const fs::path file = root / "own-pad.safetensors";
  auto [arrays, metadata] = load_safetensors((neverEnding() / "model.safetensors").string());
  std::unordered_map<std::string, Array> tensors;
  for (auto& [name, a] : arrays) tensors.emplace(name, copy(a));
  // The width is read from the final norm, so the test holds for any voice size. The value 0.25 is
  // exact in bfloat16, which allows the check for a difference of 0 at the end.
  const Array own = full({tensors.at("talker.norm").shape(0)}, 0.25, bfloat16);  // one row of the talker width
  tensors["pad_embed"] = own;
  save_safetensors(file.string(), tensors, metadata);
  Talker model(cfg, 8, file);
  ASSERT_EQ(model.padEmbed.shape(), own.shape());
  EXPECT_EQ(max(abs(astype(model.padEmbed, float32) - 0.25f)).item<float>(), 0.0f);
}

// Only names that begin "pred_proj." (with the dot) make a projection.
TEST_F(TalkerTest, PredictorProjectionNeedsTheDottedPrefix) {
  Config cfg(neverEnding());
  const fs::path file = root / "no-pred-proj.safetensors";
  auto [arrays, metadata] = load_safetensors((neverEnding() / "model.safetensors").string());
  std::unordered_map<std::string, Array> tensors;
  for (auto& [name, a] : arrays) {
    // A search that may match only at index 0 is a prefix test. It drops whatever tensors the
    // projection has, whether weight or bias.
    if (name.rfind("pred_proj.", 0) != 0) tensors.emplace(name, copy(a));
  }
  tensors.emplace("pred_projection", zeros({2, 2}, bfloat16));
  tensors.emplace("pred_proj", zeros({2, 2}, bfloat16));
  save_safetensors(file.string(), tensors, metadata);
  // Neither counts as the projection, so the tiny voice's narrower predictor
  // has none to reach it, which the load names.
  try {
    Talker model(cfg, 16, file);
    ADD_FAILURE() << "a predictor narrower than the talker loaded without a projection";
  } catch (const WeightsError& error) {
    EXPECT_NE(std::string(error.what()).find("no \"pred_proj\""), std::string::npos) << error.what();
  }
}

// The file's width is used when its text parses whole as a decimal integer; otherwise the width
// asked for, 16 here, stands. So \"+8\" gives 8, while \"8 \" with its trailing space gives 16.
TEST_F(TalkerTest, StoredWidthWinsWhenItIsADecimalInteger) {
  Config cfg(neverEnding());
  const fs::path dense = neverEnding() / "model.safetensors";
  struct Case {
    const char* metadata;
    int bits;
  };
  const Case cases[] = {{"4", 4}, {"+8", 8}, {"8 ", 16}, {"", 16}, {"eight", 16}};
  for (const Case& c : cases) {
    // The same file is written anew for each case, so it must be rewritten before the model loads
    // it.
    const fs::path file = root / "bits.safetensors";
    rewrite(dense, file, {}, {{"orvel_bits", c.metadata}});
    EXPECT_EQ(Talker(cfg, 16, file).bits(), c.bits) << '"' << c.metadata << '"';
  }
}

TEST_F(TalkerTest, SingleCodeGroupNeedsNoPredictorTables) {
  Config cfg(neverEnding());
  // The weights file still holds the tables of the other groups. With one group configured they
  // are not loaded, and a frame is its group-0 code alone.
  cfg.numGroups = 1;
  Talker model(cfg, 16, std::nullopt);
  EXPECT_TRUE(model.predEmb.empty());
  EXPECT_TRUE(model.predHead.empty());
  for (const auto& frame : model.generate(prompt(cfg), 0, 3, cfg.sampling).codes) EXPECT_EQ(frame.size(), 1u);
}

TEST_F(TalkerTest, PredictorFunctionsAreCachedBySettings) {
  Config cfg(neverEnding());
  Talker model(cfg, 16, std::nullopt);
  EXPECT_TRUE(model.predictors().empty());
  // The address is kept to show that a second request with the same settings returns the same
  // stored function and does not build another.
  const ArrayFunction* first = &model.predictorFn(0.9f, 50);
  EXPECT_EQ(&model.predictorFn(0.9f, 50), first);
  EXPECT_EQ(model.predictors().size(), 1u);
  model.predictorFn(0.9f, 10);
  model.predictorFn(1.0f, 50);
  // The key joins temperature and top-k, so changing either makes a new entry: 0.9/50, 0.9/10 and
  // 1.0/50 are three.
  EXPECT_EQ(model.predictors().size(), 3u);
  EXPECT_EQ(model.predictors().count("0.9/50"), 1u);
  EXPECT_EQ(model.predictors().count("1.0/50"), 1u);
}

TEST_F(TalkerTest, PredictorGivesOneCodePerGroup) {
  Config cfg(neverEnding());
  Talker model(cfg, 16, std::nullopt);
  // The pad embedding serves as a hidden state because it already has the talker's width; the test
  // needs a valid vector, not a meaningful one.
  Array hidden = reshape(astype(model.padEmbed, float32), {1, -1});
  Array code0(std::vector<uint32_t>{7}, {1});
  Array seeds(std::vector<uint32_t>{3}, {1});
  Array frame(std::vector<int32_t>{2}, {1});
  const ArrayFunction& fn = model.predictorFn(0.9f, 0);
  std::vector<uint32_t> codes = fn({hidden, code0, seeds, frame})[0].to_vector<uint32_t>();
  ASSERT_EQ(int(codes.size()), cfg.numGroups);
  // The group-0 code is passed through unchanged as the first of the results, since it was drawn
  // before the predictor runs.
  EXPECT_EQ(codes[0], 7u);
  EXPECT_EQ(fn({hidden, code0, seeds, frame})[0].to_vector<uint32_t>(), codes);
  EXPECT_THROW(fn({hidden, code0, seeds}), TalkerError);
}

// The code predictor written out plainly: caches that grow by concatenation and
// each group's noise made for that draw alone. The predictor keeps its caches in
// place and makes the noise of all groups at once; the codes must not change.
std::vector<uint32_t> referencePredict(const Talker& m, const Array& hidden, const Array& code0, const Array& seeds,
                                       const Array& frame, float temp, int topK) {
  const int G = m.cfg.numGroups, layers = int(m.predictor.layers.size());
  std::vector<Array> keys(static_cast<std::size_t>(layers)), values(static_cast<std::size_t>(layers));
  KeyValueProvider grow = [&](int l, const Array& k, const Array& v) {
    // The first call for a layer finds its array still empty and takes the keys as they are; later
    // calls append along the sequence axis.
    keys[l] = keys[l].valid() ? concatenate({keys[l], k}, 2) : k;
    values[l] = values[l].valid() ? concatenate({values[l], v}, 2) : v;
    return std::pair<Array, Array>(keys[l], values[l]);
  };
  auto lastNormed = [&](const Array& x) {
    const int T = x.shape(1), width = x.shape(2);
    return rms_norm(reshape(slice(x, {0, T - 1, 0}, {1, T, width}), {1, width}), m.predictor.norm, m.predictor.cfg.eps);
  };
  // The predictor starts from two positions: the talker's hidden state at 0 and the embedding of
  // the group-0 code at 1. Both have the talker's width, so the projection, where there is one,
  // comes after the stacking.
  Array x = stack({hidden, m.codecEmb(code0)}, 1);
  if (m.predProj) x = (*m.predProj)(x);
  for (int l = 0; l < layers; ++l) x = transformerLayer(m.predictor, x, l, 0, grow, AttentionMask::causal());
  Array h = lastNormed(x);
  std::vector<uint32_t> codes = {code0.item<uint32_t>()};
  for (int g = 1; g < G; ++g) {
    // The group number goes into the draw together with the seed and frame, so each group gets
    // noise of its own that does not depend on how the draws are batched.
    Array c = sampleCode(astype(m.predHead[std::size_t(g - 1)](h), float32), temp, topK, seeds, frame, g);
    codes.push_back(c.item<uint32_t>());
    // The last group's code feeds no further group, so its embedding and layer pass are left out.
    if (g == G - 1) break;
    Array e = m.predEmb[std::size_t(g - 1)](c);
    if (m.predProj) e = (*m.predProj)(e);
    x = reshape(e, {1, 1, e.shape(-1)});
    // Positions 0 and 1 are taken by the first pass, so the code of group g sits at g + 1: group 1
    // at position 2, group 2 at position 3.
    for (int l = 0; l < layers; ++l) x = transformerLayer(m.predictor, x, l, g + 1, grow, AttentionMask::none());
    h = lastNormed(x);
  }
  return codes;
}

TEST_F(TalkerTest, PredictorMatchesAPlainPassWithGrowingCaches) {
  Config cfg(neverEnding());
  Talker model(cfg, 8, std::nullopt);
  const Array hidden = reshape(model.padEmbed, {1, -1});
  struct Case {
    uint32_t code0, seed;
    int32_t frame;
    float temp;
    int topK;
  };
  const Case cases[] = {{7, 3, 2, 0.9f, 0}, {12, 11, 40, 0.9f, 5}, {1, 0, 0, 0.0f, 0}, {30, 5, 9, 1.3f, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code0 " << c.code0 << " seed " << c.seed << " frame " << c.frame << " temp "
                                      << c.temp << " top-k " << c.topK);
    const Array code0(std::vector<uint32_t>{c.code0}, {1});
    const Array seeds(std::vector<uint32_t>{c.seed}, {1});
    const Array frame(std::vector<int32_t>{c.frame}, {1});
    const std::vector<uint32_t> expected = referencePredict(model, hidden, code0, seeds, frame, c.temp, c.topK);
    EXPECT_EQ(model.predict(hidden, code0, seeds, frame, c.temp, c.topK).to_vector<uint32_t>(), expected);
    // With the frame's noise made ahead, as generation makes it for a block of frames.
    std::vector<int> groups;
    for (int g = 1; g < cfg.numGroups; ++g) groups.push_back(g);
    // Makes noise for three frames starting one before the wanted one: for frame 40 these are 39,
    // 40 and 41. Taking the middle one shows that a frame's noise does not depend on where it lies
    // in its block.
    const Array block = gumbelNoiseOfFrames(model.predictorNoiseWidth(), seeds, c.frame - 1, 3, groups);
    const int rows = cfg.numGroups - 1;
    // The block holds one row per later group, frame after frame. With four groups there are 3
    // rows a frame, so the middle frame is rows 3 to 5.
    const Array frameNoise = slice(block, {rows, 0}, {2 * rows, model.predictorNoiseWidth()});
    EXPECT_EQ(model.predict(hidden, code0, seeds, frame, c.temp, c.topK, frameNoise).to_vector<uint32_t>(), expected);
  }
  // Noise made ahead must have a row per later group and the predictor's noise width; another
  // shape is refused before it can be used for a draw.
  EXPECT_THROW(model.predict(hidden, Array(std::vector<uint32_t>{7}, {1}), Array(std::vector<uint32_t>{3}, {1}),
                             Array(std::vector<int32_t>{2}, {1}), 0.9f, 0, zeros({2, 5}, float32)),
               TalkerError);
}

TEST_F(TalkerTest, IdsOutsideTheTablesAreRefused) {
  Config cfg(neverEnding());
  Talker model(cfg, 16, std::nullopt);
  // The row count is the first id past the end of the table, and -1 the first one below it, so
  // both edges are tried.
  for (int32_t bad : {model.textEmb.rows(), -1}) {
    EXPECT_THROW(model.generate(prompt(cfg, {20, bad, 22}), 0, 3, cfg.sampling), TalkerError) << bad;
  }
  Config badVoice = cfg;
  // Ids that come from the configuration are checked when the model is built, unlike the text ids
  // above, which are known only once a prompt arrives.
  badVoice.voices["jon"] = model.codecEmb.rows();
  EXPECT_THROW(Talker(badVoice, 16, std::nullopt), TalkerError);
  Config badLanguage = cfg;
  badLanguage.languages["en"].id = -2;
  EXPECT_THROW(Talker(badLanguage, 16, std::nullopt), TalkerError);
  Config badToken = cfg;
  badToken.tokens["tts_pad"] = model.textEmb.rows() + 3;
  EXPECT_THROW(Talker(badToken, 16, std::nullopt), TalkerError);
}

TEST_F(TalkerTest, UnusableConfigurationsAndFilesAreRefused) {
  Config cfg(neverEnding());
  // Each case changes one thing in its own copy of a working configuration, so the error can be
  // put down to that change.
  Config noGroups = cfg;
  noGroups.numGroups = 0;
  EXPECT_THROW(Talker(noGroups, 16, std::nullopt), TalkerError);
  Config noEos = cfg;
  noEos.codecIds.erase("eos");
  EXPECT_THROW(Talker(noEos, 16, std::nullopt), TalkerError);
  Config wrongVocab = cfg;
  wrongVocab.talkerVocab += 1;
  EXPECT_THROW(Talker(wrongVocab, 16, std::nullopt), TalkerError);
  Config negativeVocab = cfg;
  negativeVocab.talkerVocab = -1;
  EXPECT_THROW(Talker(negativeVocab, 16, std::nullopt), TalkerError);
  // The text pad token is needed only to compute the pad embedding.
  Config noPad = cfg;
  noPad.tokens.erase("tts_pad");
  EXPECT_THROW(Talker(noPad, 16, std::nullopt), TalkerError);
  const fs::path withPad = root / "with-pad.safetensors";
  // The exported file carries the finished pad embedding, so the load below has nothing left to
  // compute and the absent token does no harm.
  Talker(cfg, 16, std::nullopt).exportWeights(withPad);
  EXPECT_NO_THROW(Talker(noPad, 16, withPad));

  EXPECT_THROW(Talker(cfg, 16, root / "missing.safetensors"), SafetensorsError);
  const fs::path file = root / "incomplete.safetensors";
  rewrite(neverEnding() / "model.safetensors", file, {"talker.3.ln1"}, {});
  EXPECT_THROW(Talker(cfg, 16, file), WeightsError);

  Config fewHeads = cfg;
  // The totals stay the same: 4 heads of 32 make 128, as 8 of 16 do, and 2 key/value heads of 32
  // make 64, as 4 of 16 do. The projections therefore still fit.
  fewHeads.talker.heads = 4;
  fewHeads.talker.kvHeads = 2;
  fewHeads.talker.headDim = 32;
  // The same projections split into fewer, wider heads; only the head norms change.
  const fs::path wideHeads = root / "wide-heads.safetensors";
  replaceTensors(neverEnding() / "model.safetensors", wideHeads, [&](std::unordered_map<std::string, Array>& tensors) {
    for (int l = 0; l < cfg.talker.layers; ++l) {
      for (const char* norm : {".qn", ".kn"}) tensors["talker." + std::to_string(l) + norm] = ones({32}, bfloat16);
    }
  });
  // Loading has to succeed here. Generation is what fails, because the alignment row needs query
  // heads 6 and 7 and this model has heads 0 to 3.
  Talker narrow(fewHeads, 16, wideHeads);
  EXPECT_THROW(narrow.generate(prompt(fewHeads), 0, 2, fewHeads.sampling), TalkerError);
}

// A tensor that does not fit the configuration or the tensors it is wired to is
// refused at load, with its name and the shape or type it needs, and not at the
// first synthesis with a product's message that names no tensor.
TEST_F(TalkerTest, MisshapenOrMistypedTensorsAreNamedAtLoad) {
  struct Case {
    // Tensors are replaced together where one alone would be refused for a different reason, as
    // with the words, scales and biases of a quantised matrix.
    std::vector<std::pair<std::string, Array>> replaced;
    std::string message;
  };
  const auto checkCases = [&](const fs::path& voiceFolder, const std::vector<Case>& cases, std::vector<int> widths) {
    const Config cfg(voiceFolder);
    for (const Case& c : cases) {
      const fs::path file = root / "misfit.safetensors";
      replaceTensors(voiceFolder / "model.safetensors", file, [&](std::unordered_map<std::string, Array>& tensors) {
        for (const auto& [name, a] : c.replaced) {
          // A mistyped name would otherwise be added as a new tensor by the assignment below,
          // leaving the tensor under test unchanged.
          ASSERT_EQ(tensors.count(name), 1u) << name;
          tensors[name] = a;
        }
      });
      for (const int bits : widths) {
        try {
          Talker model(cfg, bits, file);
          ADD_FAILURE() << c.message << ": loaded at width " << bits;
        } catch (const WeightsError& error) {
          // Only part of the message is compared, so a case can leave out the end of a longer one,
          // but the tensor's name and the fault have to be in it.
          EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
              << "at width " << bits << ": " << error.what();
        }
      }
    }
  };
  // Tiny sizes: talker width 64 (8 heads, 4 key/value heads of 16), predictor
  // width 32 (4 heads, 2 of 8, feed-forward 64), text width 96, 128 codes.
  const std::vector<Case> dense = {
      {{{"talker.2.k.W", zeros({64, 63}, bfloat16)}}, "tensor \"talker.2.k.W\" has shape [64, 63], expected [64, 64]"},
      {{{"talker.2.k.W", zeros({64, 96}, bfloat16)}}, "tensor \"talker.2.k.W\" has shape [64, 96], expected [64, 64]"},
      {{{"talker.6.o.W", zeros({64, 120}, bfloat16)}},
       "tensor \"talker.6.o.W\" has shape [64, 120], expected [64, 128]"},
      {{{"talker.0.ln1", zeros({63}, bfloat16)}}, "tensor \"talker.0.ln1\" has shape [63], expected [64]"},
      {{{"talker.1.qn", zeros({16}, int32)}}, "tensor \"talker.1.qn\" has element type int32"},
      {{{"predictor.0.up.W", zeros({60, 32}, bfloat16)}},
       "tensor \"predictor.0.up.W\" has shape [60, 32], expected [64, 32]"},
      {{{"predictor.1.down.W", zeros({32, 60}, bfloat16)}},
       "tensor \"predictor.1.down.W\" has shape [32, 60], expected [32, 64]"},
      {{{"codec_emb.W", zeros({128, 63}, bfloat16)}}, "tensor \"codec_emb.W\" has shape [128, 63], expected [128, 64]"},
      {{{"fc2.W", zeros({64, 90}, bfloat16)}}, "tensor \"fc2.W\" has shape [64, 90], expected [64, 96]"},
      {{{"fc2.b", zeros({63}, bfloat16)}}, "tensor \"fc2.b\" has shape [63], expected [64]"},
      {{{"pred_head.1.W", zeros({64, 31}, bfloat16)}},
       "tensor \"pred_head.1.W\" has shape [64, 31], expected [64, 32]"},
      {{{"pred_proj.W", zeros({32, 63}, bfloat16)}}, "tensor \"pred_proj.W\" has shape [32, 63], expected [32, 64]"},
      {{{"text_emb.W", zeros({4096, 96}, int32)}}, "tensor \"text_emb.W\" has element type int32"},
  };
  checkCases(neverEnding(), dense, {16, 8});  // kept dense, and quantised at load

  testvoice::TestVoiceOptions eight = options(1, std::nullopt, -10000.0f);
  eight.bits = 8;
  // At 8 bits a 32-bit word holds four values, so 64 columns need 16 words a row, and 32 words
  // mean 128 columns. There is one scale per group: 2 scales over 128 columns keep groups of 64, 4
  // over 64 columns make groups of 16, and 3 do not divide 64 at all. Each gets a message of its
  // own.
  const std::vector<Case> stored = {
      {{{"talker.2.k.W.q", zeros({64, 32}, uint32)},
        {"talker.2.k.W.scales", zeros({64, 2}, bfloat16)},
        {"talker.2.k.W.biases", zeros({64, 2}, bfloat16)}},
       "tensor \"talker.2.k.W.q\" has shape [64, 32], expected [64, 16] (a [64, 64] matrix at 8 bits in groups of 64)"},
      {{{"predictor.0.k.W.q", zeros({24, 8}, uint32)},
        {"predictor.0.k.W.scales", zeros({24, 1}, bfloat16)},
        {"predictor.0.k.W.biases", zeros({24, 1}, bfloat16)}},
       "tensor \"predictor.0.k.W.q\" has shape [24, 8], expected [16, 8]"},
      {{{"talker.1.q.W.scales", zeros({128, 4}, bfloat16)}, {"talker.1.q.W.biases", zeros({128, 4}, bfloat16)}},
       "quantised matrix \"talker.1.q.W\" has width 8 and groups of 16"},
      {{{"talker.1.q.W.scales", zeros({128, 3}, bfloat16)}, {"talker.1.q.W.biases", zeros({128, 3}, bfloat16)}},
       "quantised matrix \"talker.1.q.W\" ([128, 16] words, scales [128, 3]) does not fit width 8"},
      {{{"talker.3.v.W.biases", zeros({64, 1}, float32)}},
       "tensor \"talker.3.v.W.biases\" has element type float32, expected bfloat16"},
      {{{"pad_embed", zeros({64}, int32)}}, "tensor \"pad_embed\" has element type int32"},
  };
  checkCases(voice("stored8-never", eight), stored, {8});

  // Heads that the configuration splits differently from the file.
  Config cfg(neverEnding());
  // Three key/value heads cannot share 8 query heads evenly, since 8 / 3 leaves a remainder. This
  // is refused from the configuration's numbers, whereas the wider predictor heads are caught by
  // the size of a stored norm.
  Config oddGroups = cfg;
  oddGroups.talker.kvHeads = 3;
  Config wideHeads = cfg;
  wideHeads.predictor.headDim = 16;
  for (const auto& [changed, message] :
       {std::pair{oddGroups, std::string("8 query heads do not form whole groups over 3")},
        std::pair{wideHeads, std::string("tensor \"predictor.0.qn\" has shape [8], expected [16]")}}) {
    try {
      Talker model(changed, 16, std::nullopt);
      ADD_FAILURE() << message << ": loaded";
    } catch (const WeightsError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

TEST_F(TalkerTest, TinyVoiceMeetsWhatTheServiceNeeds) {
  Config cfg(neverEnding());
  EXPECT_GE(cfg.talker.layers, 7);  // layer 6 gives the alignment rows
  EXPECT_GE(cfg.talker.heads, 8);   // heads 6 and 7
  // Each key/value head has to serve a whole number of query heads, or the grouping used for the
  // alignment heads would not come out even.
  EXPECT_EQ(cfg.talker.heads % cfg.talker.kvHeads, 0);
  EXPECT_EQ(cfg.voiceNames, (std::vector<std::string>{"aliya", "jon", "nina", "maya", "omar"}));
  EXPECT_EQ(cfg.defaultVoice, "jon");
  for (const char* code : {"en", "zh", "ja", "ko", "ru", "hi", "pa", "bn", "ur", "ar"}) {
    EXPECT_EQ(cfg.languages.count(code), 1u) << code;
  }
  EXPECT_EQ(cfg.sampleRate, 24000);
}

TEST_F(TalkerTest, TestVoiceBytesFollowTheSeed) {
  auto bytes = [](const fs::path& file) {
    // Binary mode and unformatted iterators keep every byte, so the comparison covers the file's
    // header as well as its tensors.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string first = bytes(voice("seed7a", options(7, std::nullopt, std::nullopt)) / "model.safetensors");
  // A second name is needed for the same seed. Under the first name voice() would return the
  // existing folder, and the file would be compared with itself.
  const std::string again = bytes(voice("seed7b", options(7, std::nullopt, std::nullopt)) / "model.safetensors");
  const std::string other = bytes(voice("seed8", options(8, std::nullopt, std::nullopt)) / "model.safetensors");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

TEST_F(TalkerTest, TestVoiceStoredQuantised) {
  testvoice::TestVoiceOptions eight = options(1, std::nullopt, std::nullopt);
  eight.bits = 8;
  const fs::path folder = voice("stored8", eight);
  auto [arrays, metadata] = load_safetensors((folder / "model.safetensors").string());
  EXPECT_EQ(metadata.at("orvel_bits"), "8");
  // A matrix stored quantised is replaced by its parts: the packed words are there under the name
  // with \".q\", and the dense tensor is gone.
  EXPECT_EQ(arrays.count("talker.0.q.W.q"), 1u);
  EXPECT_EQ(arrays.count("talker.0.q.W"), 0u);
  EXPECT_EQ(arrays.count("pad_embed"), 1u);
  Config cfg(folder);
  // The request for 16 bits gives way to the width the file states.
  EXPECT_EQ(Talker(cfg, 16, std::nullopt).bits(), 8);
}

TEST(MakeTestVoice, CommandLine) {
  const std::string tool = (fs::path(QUILLEN_BINARY_DIR) / "tools" / "make-test-voice").string();
  auto run = [&](const std::string& arguments) {
    // The quotes keep a build folder with spaces in one piece, and the output is thrown away
    // because only the exit status is checked.
    int status = std::system(("'" + tool + "' " + arguments + " >/dev/null 2>&1").c_str());
    // A tool ended by a signal has no exit status. It gives -1, which no normal exit can, so a
    // crash is not mistaken for a refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("--help"), 0);
  // A missing folder is a usage error and exits with 2, like the bad options below. Asking for
  // help is a success and exits with 0.
  EXPECT_EQ(run(""), 2);
  EXPECT_EQ(run("/nonexistent/x --bits 3"), 2);
  EXPECT_EQ(run("/nonexistent/x --size huge"), 2);
  EXPECT_EQ(run("/nonexistent/x --end-at-frame -1"), 2);
  EXPECT_EQ(run("/nonexistent/x --seed"), 2);
  EXPECT_EQ(run("/nonexistent/x --frobnicate"), 2);
}

TEST(PredictorKey, ShortestFloatThenTopK) {
  EXPECT_EQ(predictorKey(0.9f, 50), "0.9/50");
  // A whole number keeps its \".0\", so the part before the slash still reads as a float. Top-k is
  // written as it is, sign included.
  EXPECT_EQ(predictorKey(1.0f, 0), "1.0/0");
  EXPECT_EQ(predictorKey(0.7f, -3), "0.7/-3");
  EXPECT_EQ(predictorKey(1e-5f, 5), "1e-05/5");
  // These are neighbouring floats, so the text needs enough digits to tell them apart; rounded to
  // fewer, both would share one cached predictor.
  EXPECT_NE(predictorKey(0.9f, 50), predictorKey(0.90000004f, 50));
}

TEST(ParseBits, DecimalIntegersOnly) {
  struct Case {
    const char* text;
    std::optional<int> bits;
  };
  // One leading sign is allowed and must be followed by digits up to the end of the text. Spaces
  // on either side, a second sign or a value too large for int give no result. A negative number
  // does parse, so whether a width is usable is a separate question from whether it is a number.
  const Case cases[] = {{"4", 4},
                        {"+8", 8},
                        {"-3", -3},
                        {"8 ", std::nullopt},
                        {"", std::nullopt},
                        {"eight", std::nullopt},
                        {"+", std::nullopt},
                        {"+-4", std::nullopt},
                        {"99999999999", std::nullopt},
                        {" 8", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parseBits(c.text), c.bits) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quillen
