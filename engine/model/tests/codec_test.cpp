// The codec decoder as the engine uses it: chunked decoding, causality, codes
// outside their tables, loading and refusing misfitting weight files.
#include "engine/model/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/array/all.h"
#include "engine/model/tests/codec_fixture.h"
#include "testing/temp_folder.h"

namespace quillen {
namespace {

using namespace quillen::array;
using Codes = std::vector<std::vector<std::int16_t>>;

CodecDecoder tinyDecoder(Dtype headType, Dtype bodyType, int groups = 3, std::uint64_t seed = 1) {
  const CodecConfig c = codectest::tinyCodecConfig();
  return CodecDecoder(codectest::randomCodecTensors(codectest::tinyCodecWidths(headType, bodyType, groups), c, seed),
                      c);
}

// All frames in one step, without chunks.
std::vector<float> decodeInOneStep(const CodecDecoder& decoder, const Codes& codes) {
  // The group count comes from the first row, so codes must hold at least one frame and all its
  // rows must be equally long.
  const int frames = int(codes.size()), groups = int(codes[0].size());
  std::vector<std::int32_t> flat;
  // Rows are laid end to end, so code g of frame f lands at f * groups + g. With 3 groups, code 1
  // of frame 2 is element 7.
  for (const auto& row : codes) flat.insert(flat.end(), row.begin(), row.end());
  return decoder.decodeStep(Array(flat, {1, frames, groups}), decoder.aux(0, frames), decoder.initialState())
      .audio.to_vector<float>();
}

// RMS of the difference over the first `count` samples, relative to the RMS of b.
double relativeDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t count) {
  // Neither sum is divided by count, as that would cancel in the ratio. For a = {3, 4.5} and b =
  // {3, 4} the difference is 0.25 and the signal 25, so the result is sqrt(0.01) = 0.1. Both
  // vectors must hold at least count samples.
  double difference = 0, signal = 0;
  for (std::size_t i = 0; i < count; ++i) {
    difference += double(a[i] - b[i]) * double(a[i] - b[i]);
    signal += double(b[i]) * double(b[i]);
  }
  // The floor keeps a silent b from dividing by zero: two silent signals give 0, while an audible
  // difference against silence gives a huge value and fails the tolerance.
  return std::sqrt(difference / std::max(signal, 1e-30));
}

struct Types {
  Dtype head, body;
  double tolerance;  // relative RMS difference
};
// GoogleTest prints the parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Types& t) {
  return out << "head " << dtype_name(t.head) << ", body " << dtype_name(t.body);
}

class CodecDecoding : public ::testing::TestWithParam<Types> {};

// A chunk holds at most 12 frames, so 25 frames decode as 12, 12 and 1. That crosses two chunk
// borders and ends with the shortest possible chunk, so state lost between chunks shows up as a
// difference from the single step.
TEST_P(CodecDecoding, ChunkedDecodingEqualsOneStep) {
  const Types t = GetParam();
  CodecDecoder decoder = tinyDecoder(t.head, t.body);
  const Codes codes = codectest::randomCodes(25, 3, 16, 5);
  std::vector<float> chunked = decoder.decode(codes);
  std::vector<float> whole = decodeInOneStep(decoder, codes);
  ASSERT_EQ(chunked.size(), 25u * 1920u);
  ASSERT_EQ(whole.size(), chunked.size());
  EXPECT_LE(relativeDifference(chunked, whole, whole.size()), t.tolerance);
}

TEST_P(CodecDecoding, DecodingIsCausal) {
  const Types t = GetParam();
  CodecDecoder decoder = tinyDecoder(t.head, t.body);
  const Codes codes = codectest::randomCodes(25, 3, 16, 6);
  const std::vector<float> all = decoder.decode(codes);
  // 12 frames are one chunk in both calls: the samples agree exactly.
  const std::vector<float> first12 = decoder.decode(Codes(codes.begin(), codes.begin() + 12));
  ASSERT_EQ(first12.size(), 12u * 1920u);
  EXPECT_TRUE(std::equal(first12.begin(), first12.end(), all.begin()));
  // 13 frames end in a chunk of 1 where the whole has one of 12.
  const std::vector<float> first13 = decoder.decode(Codes(codes.begin(), codes.begin() + 13));
  ASSERT_EQ(first13.size(), 13u * 1920u);
  // The count stops at 13 * 1920 = 24960 samples, the part both vectors have. Equality is not
  // exact here because the last frame is computed in a chunk of another size and may round
  // differently.
  EXPECT_LE(relativeDifference(first13, all, first13.size()), t.tolerance);
}

TEST_P(CodecDecoding, SamplesAreAudibleAndWithinRange) {
  const Types t = GetParam();
  CodecDecoder decoder = tinyDecoder(t.head, t.body);
  const std::vector<float> samples = decoder.decode(codectest::randomCodes(4, 3, 16, 7));
  ASSERT_EQ(samples.size(), 4u * decoder.samplesPerFrame());
  std::size_t inside = 0, silent = 0;
  for (float s : samples) {
    // Written as two comparisons that must hold, so a NaN, for which both are false, fails as
    // well.
    ASSERT_TRUE(s >= -1.0f && s <= 1.0f) << s;
    inside += std::abs(s) < 1.0f;
    silent += s == 0.0f;
  }
  // Random weights must give a signal the tests can compare, not clipping or silence.
  EXPECT_GT(inside, samples.size() * 9 / 10);
  EXPECT_LT(silent, samples.size() / 10);
}

// bfloat16 keeps 8 significant bits, about 0.4 % per rounding, so a decoder with a bfloat16 part
// is compared at 5e-3, and one in float32 throughout at 1e-5.
INSTANTIATE_TEST_SUITE_P(ElementTypes, CodecDecoding,
                         ::testing::Values(Types{float32, float32, 1e-5}, Types{float32, bfloat16, 5e-3},
                                           Types{bfloat16, bfloat16, 5e-3}));

TEST(CodecDecoder, CodesOutsideTheirTableDecodeAsZero) {
  CodecDecoder decoder = tinyDecoder(float32, float32);
  Codes zeros(3, std::vector<std::int16_t>(3, 0));
  // The tables have 16 rows, so valid codes are 0 to 15. The cases take the nearest misses, -1 and
  // 16, and the ends of int16, spread over all three groups. Each must act as code 0, down to the
  // last bit of the samples.
  Codes outside = {{-1, 16, 0}, {32767, -32768, 17}, {0, 0, -5}};
  EXPECT_EQ(decoder.decode(outside), decoder.decode(zeros));
  // The step itself guards its tables too (a negative int32 would otherwise count from the end).
  EXPECT_EQ(decodeInOneStep(decoder, outside), decodeInOneStep(decoder, zeros));
  // The last valid row of each table is read, so the comparison above means something.
  Codes last(3, std::vector<std::int16_t>(3, 15));
  EXPECT_NE(decoder.decode(last), decoder.decode(zeros));
}

TEST(CodecDecoder, NoFramesGiveNoSamples) { EXPECT_TRUE(tinyDecoder(float32, bfloat16).decode({}).empty()); }

TEST(CodecDecoder, EachCallStartsFromTheZeroState) {
  CodecDecoder decoder = tinyDecoder(float32, bfloat16);
  const Codes a = codectest::randomCodes(14, 3, 16, 8), b = codectest::randomCodes(9, 3, 16, 9);
  const std::vector<float> first = decoder.decode(a);
  // Another input in between, its samples discarded: if decode kept state in the decoder, the
  // second run of a would start from what b left behind.
  decoder.decode(b);
  EXPECT_EQ(decoder.decode(a), first);
}

TEST(CodecDecoder, SamplesDoNotDependOnTheThreadCount) {
  CodecDecoder decoder = tinyDecoder(float32, bfloat16);
  const Codes codes = codectest::randomCodes(14, 3, 16, 13);
  // The thread count outlives the test, so it is saved here and put back at the end. The checks in
  // between are EXPECT, which do not return on a mismatch and so do not skip that last step.
  const int threads = thread_count();
  set_thread_count(1);
  const std::vector<float> single = decoder.decode(codes);
  for (int n : {3, 8}) {
    set_thread_count(n);
    EXPECT_EQ(decoder.decode(codes), single) << n << " threads";
  }
  set_thread_count(threads);
}

// Channels eight times the tiny decoder's, so a chunk's products are split
// across threads.
CodecDecoder wideDecoder() {
  const CodecConfig c = codectest::tinyCodecConfig();
  CodecWidths w = codectest::tinyCodecWidths(float32, bfloat16);
  // Widths that meet have to grow together, because the decoder refuses tensors that do not fit
  // their neighbours. The config is left as it is.
  w.embed *= 8;
  w.model *= 8;
  w.preConvOut *= 8;
  w.transformer *= 8;
  w.headOut *= 8;
  for (int& hidden : w.stageHidden) hidden *= 8;
  w.conv0Out *= 8;
  for (CodecBlockWidths& block : w.blocks) {
    block.in *= 8;
    block.out *= 8;
  }
  return CodecDecoder(codectest::randomCodecTensors(w, c, 5), c);
}

// Chunks handed to the side lane as frames "arrive" while this thread keeps the
// pool busy, as generation does, give decode's samples bit for bit.
TEST(CodecDecoder, ChunksDecodedOnTheSideLaneBesideOtherWorkEqualDecodingAfterwards) {
  struct Case {
    const char* name;
    CodecDecoder decoder;
    int frames;
  };
  Case cases[] = {{"tiny", tinyDecoder(float32, bfloat16), 31}, {"wide", wideDecoder(), 26}};
  const int threads = thread_count();
  for (Case& c : cases) {
    const Codes codes = codectest::randomCodes(c.frames, 3, 16, 21);
    for (int n : {1, 3, 8}) {
      set_thread_count(n);
      const std::vector<float> afterwards = c.decoder.decode(codes);
      CodecDecoder::Stream stream = c.decoder.startStream();
      const Array busy = full({256, 256}, 0.5f, float32);
      for (int start = 0; start < c.frames; start += CodecDecoder::chunkFrames) {
        const int end = std::min(c.frames, start + CodecDecoder::chunkFrames);
        Codes rows(codes.begin() + start, codes.begin() + end);
        // The job owns its rows, because the loop's copy may be gone before the lane gets to it.
        // The stream and the decoder are captured by reference and must outlive the wait below.
        // The chunks share one stream, so the result depends on the lane running them one at a
        // time, in the order submitted.
        side_lane_submit([&, rows = std::move(rows)] { c.decoder.decodeChunk(stream, rows); });
        eval(matmul(busy, busy));
      }
      // Until this returns a job may still be adding to the stream, so the wait comes before the
      // checks and before stream goes out of scope.
      side_lane_wait();
      EXPECT_EQ(stream.frames, c.frames) << c.name;
      EXPECT_EQ(stream.samples, afterwards) << c.name << ", " << n << " threads";
    }
  }
  set_thread_count(threads);
}

TEST(CodecDecoder, AChunkThatDoesNotFitLeavesTheStreamAsItWas) {
  const CodecDecoder decoder = tinyDecoder(float32, bfloat16);
  CodecDecoder::Stream stream = decoder.startStream();
  decoder.decodeChunk(stream, codectest::randomCodes(12, 3, 16, 4));
  const std::vector<float> samples = stream.samples;
  // Rows of 2 codes are refused in a stream that began with rows of 3, although decode itself
  // takes fewer groups than there are tables.
  EXPECT_THROW(decoder.decodeChunk(stream, codectest::randomCodes(2, 2, 16, 4)), CodecError);
  EXPECT_THROW(decoder.decodeChunk(stream, {}), std::invalid_argument);
  // 13 is one frame more than a chunk holds. A wrong number of frames gives std::invalid_argument,
  // a wrong row length CodecError.
  EXPECT_THROW(decoder.decodeChunk(stream, codectest::randomCodes(13, 3, 16, 4)), std::invalid_argument);
  EXPECT_EQ(stream.frames, 12);
  EXPECT_EQ(stream.samples, samples);
}

TEST(CodecDecoder, FewerGroupsThanTablesUseTheFirstTables) {
  // One code per frame reads only the first table: the same decoder without the
  // other tables decodes it identically, and reports a single group.
  const CodecConfig c = codectest::tinyCodecConfig();
  CodecDecoder decoder = tinyDecoder(float32, float32, 3);
  CodecTensors onlyFirst = decoder.tensors();
  // Zero rows but the same column count, so the width still fits the first table and one group is
  // left. The tensors are a copy, and the first decoder keeps its three tables.
  onlyFirst["head.cb_rest"] = zeros({0, onlyFirst.at("head.cb_first").shape(1)});
  CodecDecoder single(onlyFirst, c);
  EXPECT_EQ(single.numGroups(), 1);
  const Codes codes = codectest::randomCodes(5, 1, 16, 10);
  const std::vector<float> samples = decoder.decode(codes);
  EXPECT_EQ(samples.size(), 5u * 1920u);
  EXPECT_EQ(single.decode(codes), samples);
  EXPECT_THROW(single.decode({{1, 2}}), CodecError);
}

TEST(CodecDecoder, MisfittingCodeRowsAreRefused) {
  CodecDecoder decoder = tinyDecoder(float32, float32, 3);
  EXPECT_THROW(decoder.decode({{1, 2, 3}, {1, 2}}), CodecError);
  EXPECT_THROW(decoder.decode({{1, 2, 3, 4}}), CodecError);  // more groups than tables
  EXPECT_THROW(decoder.decode({{}}), CodecError);
}

// A decoder without transformer layers, head stages or body blocks.
CodecDecoder decoderWithoutLayers() {
  const CodecConfig c = codectest::tinyCodecConfig();
  CodecWidths w = codectest::tinyCodecWidths(float32, bfloat16);
  w.transformerLayers = 0;
  w.stageHidden.clear();
  w.blocks.clear();
  return CodecDecoder(codectest::randomCodecTensors(w, c, 2), c);
}

TEST(CodecDecoder, PartsWithoutLayersAreSkipped) {
  // No transformer layers, head stages or body blocks: one sample per frame.
  CodecDecoder decoder = decoderWithoutLayers();
  EXPECT_EQ(decoder.samplesPerFrame(), 1);
  const CodecState state = decoder.initialState();
  EXPECT_TRUE(state.keys.empty() && state.values.empty() && state.stages.empty() && state.blocks.empty() &&
              state.units.empty());
  const Codes codes = codectest::randomCodes(13, 3, 16, 11);
  EXPECT_EQ(decoder.decode(codes).size(), 13u);
  EXPECT_LE(relativeDifference(decoder.decode(codes), decodeInOneStep(decoder, codes), 13), 5e-3);
}

// A state made for other layers is refused, never read past its lists.
TEST(CodecDecoder, StateOfAnotherDecoderIsRefused) {
  CodecDecoder bare = decoderWithoutLayers();
  CodecDecoder full = tinyDecoder(float32, bfloat16);
  const Array codes(std::vector<std::int32_t>{1, 2, 3}, {1, 1, 3});
  EXPECT_THROW(full.decodeStep(codes, full.aux(0, 1), bare.initialState()), ArrayError);
  EXPECT_THROW(bare.decodeStep(codes, bare.aux(0, 1), full.initialState()), ArrayError);
  // The outer lists keep their length and one inner list is short by one, so a check of the outer
  // sizes alone would let this through.
  CodecState missingUnit = full.initialState();
  missingUnit.units.back().pop_back();
  EXPECT_THROW(full.decodeStep(codes, full.aux(0, 1), missingUnit), ArrayError);
  // The same call with the decoder's own state passes, which ties the errors above to the state
  // and not to the codes or aux.
  EXPECT_NO_THROW(full.decodeStep(codes, full.aux(0, 1), full.initialState()));
}

TEST(CodecDecoder, LoadsCodecWeightsFromTheModelFolder) {
  quillen::testing::TempFolder folder;
  Config cfg;
  cfg.path = folder.path();
  cfg.codec = codectest::tinyCodecConfig();
  const CodecTensors tensors =
      codectest::randomCodecTensors(codectest::tinyCodecWidths(float32, bfloat16), cfg.codec, 4);
  // The braces matter: CodecDecoder(cfg) as a statement would declare a new variable named cfg
  // instead of building a decoder from this one.
  EXPECT_THROW(CodecDecoder{cfg}, SafetensorsError);  // no file yet: the loader's error, unchanged

  save_safetensors((folder.path() / "codec.safetensors").string(), tensors);
  CodecDecoder loaded(cfg);
  const Codes codes = codectest::randomCodes(3, 3, 16, 12);
  EXPECT_EQ(loaded.decode(codes), CodecDecoder(tensors, cfg.codec).decode(codes));
}

struct Misfit {
  std::string what;  // expected in the message
  std::function<void(CodecTensors&, CodecConfig&)> spoil;
};

TEST(CodecDecoder, MisfittingWeightFilesAreRefused) {
  const std::vector<Misfit> cases = {
      {"missing tensor head.tr.layers.1.wqkv", [](CodecTensors& p, CodecConfig&) { p.erase("head.tr.layers.1.wqkv"); }},
      {"body.blocks.2.res.1.c1.w has shape",
       [](CodecTensors& p, CodecConfig&) {
         p["body.blocks.2.res.1.c1.w"] = zeros({7, 4, 3}, bfloat16);
       }},
      // A float32 convolution weight is read as [Cout, K, Cin]: the other layout does not fit.
      {"head.pre_conv.w has shape",
       [](CodecTensors& p, CodecConfig&) {
         p["head.pre_conv.w"] = zeros({3, 12, 16}, float32);
       }},
      {"head.tr.layers.0.wqkv", [](CodecTensors&, CodecConfig& c) { c.heads = 3; }},
      {"head_dim", [](CodecTensors&, CodecConfig& c) { c.headDim = 7; }},
      {"sliding_window", [](CodecTensors&, CodecConfig& c) { c.slidingWindow = 1 << 30; }},
      {"sliding_window", [](CodecTensors&, CodecConfig& c) { c.slidingWindow = 0; }},
      {"upsample_rates has 3 entries",
       [](CodecTensors&, CodecConfig& c) {
         c.upsampleRates = {8, 5, 4};
       }},
      {"upsample rate 3 of block 0", [](CodecTensors&, CodecConfig& c) { c.upsampleRates[0] = 3; }},
      {"upsample rate 0 of block 1", [](CodecTensors&, CodecConfig& c) { c.upsampleRates[1] = 0; }},
      {"head.cb_first has 16 rows", [](CodecTensors&, CodecConfig& c) { c.codebookSize = 15; }},
      {"element type int32", [](CodecTensors& p, CodecConfig&) { p["head.tr.norm"] = zeros({16}, int32); }},
      {"body.blocks.1.tw_a has 8 rows",
       [](CodecTensors& p, CodecConfig&) {
         // Block 0 stays consistent in itself: at rate 8 its three tensors agree on 8 * 6 = 48,
         // which is 6 channels out. The fault is at the joint, where block 1 has 8 rows for its
         // input and would receive 6 channels.
         p["body.blocks.0.tw_a"] = zeros({16, 8 * 6}, bfloat16);
         p["body.blocks.0.tw_b"] = zeros({16, 8 * 6}, bfloat16);
         p["body.blocks.0.tb"] = zeros({8 * 6}, bfloat16);
       }},
  };
  for (const Misfit& m : cases) {
    CodecConfig c = codectest::tinyCodecConfig();
    CodecTensors p = codectest::randomCodecTensors(codectest::tinyCodecWidths(float32, bfloat16), c, 3);
    m.spoil(p, c);
    try {
      CodecDecoder decoder(p, c);
      // Records a failure and goes on, so one accepted file does not hide the other cases. An
      // exception of another type is not caught below and fails the whole test.
      ADD_FAILURE() << "accepted a file with: " << m.what;
    } catch (const CodecError& e) {
      EXPECT_NE(std::string(e.what()).find(m.what), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quillen
