// Each codec layer against a plain-loop reference over the whole sequence (no
// caches), fed to the layer in uneven chunks with its cache carried along.
#include "engine/model/codec_layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <vector>

#include "engine/array/all.h"
#include "engine/model/tests/codec_fixture.h"

namespace quillen {
namespace {

using namespace quillen::array;
using codectest::Random;
using codectest::randomArray;

using Matrix = std::vector<std::vector<double>>;  // [rows][columns]

// Converting to float32 first lets the same helper read bfloat16 and float16 arrays, whose values
// float32 holds exactly.
std::vector<float> values(const Array& a) { return astype(a, float32).to_vector<float>(); }

// A [1, T, C] activation as rows.
Matrix rowsOf(const Array& a) {
  const int t = a.shape(1), c = a.shape(2);
  std::vector<float> v = values(a);
  Matrix m(t, std::vector<double>(c));
  for (int i = 0; i < t; ++i)
    for (int j = 0; j < c; ++j) m[i][j] = v[std::size_t(i) * c + j];
  return m;
}

// A leading axis of 1 gives the tensor the [1, T, C] form that rowsOf expects.
Matrix matrixOf(const Array& a) {  // a 2-d tensor
  return rowsOf(reshape(a, {1, a.shape(0), a.shape(1)}));
}

std::vector<double> vectorOf(const Array& a) {
  std::vector<float> v = values(a);
  return {v.begin(), v.end()};
}

// x · w + b (b may be empty).
Matrix affine(const Matrix& x, const Matrix& w, const std::vector<double>& b = {}) {
  // `w` is indexed [input][output], so the output width comes from its first row and `w` must have
  // at least one row.
  Matrix y(x.size(), std::vector<double>(w[0].size()));
  for (std::size_t t = 0; t < x.size(); ++t)
    for (std::size_t o = 0; o < w[0].size(); ++o) {
      double s = b.empty() ? 0.0 : b[o];
      for (std::size_t i = 0; i < w.size(); ++i) s += x[t][i] * w[i][o];
      y[t][o] = s;
    }
  return y;
}

// Computes x + ib * sin²(a * x) per channel. `ib` multiplies as stored, with no division: a = 1,
// ib = 0.5 and x = π/2 add exactly 0.5.
Matrix snakeReference(const Matrix& x, const std::vector<double>& a, const std::vector<double>& ib) {
  Matrix y = x;
  for (auto& row : y)
    for (std::size_t c = 0; c < row.size(); ++c) {
      const double s = std::sin(a[c] * row[c]);
      row[c] += ib[c] * s * s;
    }
  return y;
}

// Causal convolution with zero history; tap k of output o from input i read by layout.
Matrix convReference(const Matrix& x, const Array& w, const std::vector<double>& b, int dilation) {
  CodecConvDims d = codecConvDims("w", w);
  std::vector<float> wv = values(w);
  // The weight layout depends on the dtype: float32 is stored as [out][kernel][in], the other
  // types as [kernel][in][out]. For float32 with kernel 7 and 3 inputs, tap 2 of output 3 from
  // input 1 is element (3 * 7 + 2) * 3 + 1 = 70.
  auto weight = [&](int k, int i, int o) {
    if (w.dtype() == float32) return double(wv[(std::size_t(o) * d.kernel + k) * d.in + i]);
    return double(wv[(std::size_t(k) * d.in + i) * d.out + o]);
  };
  const int history = (d.kernel - 1) * dilation;
  Matrix y(x.size(), std::vector<double>(d.out));
  for (int t = 0; t < int(x.size()); ++t)
    for (int o = 0; o < d.out; ++o) {
      double s = b.empty() ? 0.0 : b[o];
      for (int k = 0; k < d.kernel; ++k) {
        // The last tap reads frame t itself and earlier taps step back by the dilation. Kernel 3
        // with dilation 9 at t = 10 reads frames -8, 1 and 10.
        const int source = t - history + k * dilation;
        // Skipping a frame before the start equals reading a zero, which is what the layer's
        // zero-filled first cache supplies.
        if (source < 0) continue;
        for (int i = 0; i < d.in; ++i) s += x[source][i] * weight(k, i, o);
      }
      y[t][o] = s;
    }
  return y;
}

// Scales each row by the inverse of its root mean square, without subtracting a mean; eps is added
// inside the root, so a row of zeros stays zero.
Matrix rmsNormReference(const Matrix& x, const std::vector<double>& w, double eps) {
  Matrix y = x;
  for (auto& row : y) {
    double ms = 0;
    for (double v : row) ms += v * v;
    const double r = 1.0 / std::sqrt(ms / row.size() + eps);
    for (std::size_t c = 0; c < row.size(); ++c) row[c] *= r * w[c];
  }
  return y;
}

// Normalises over the channels of one frame, dividing the variance by the full channel count and
// adding eps inside the root. No statistics cross frames, so this step needs no cache when
// streamed.
Matrix layerNormReference(const Matrix& x, const std::vector<double>& w, const std::vector<double>& b, double eps) {
  Matrix y = x;
  for (auto& row : y) {
    const double mean = std::accumulate(row.begin(), row.end(), 0.0) / row.size();
    double var = 0;
    for (double v : row) var += (v - mean) * (v - mean);
    var /= row.size();
    for (std::size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean) / std::sqrt(var + eps) * w[c] + b[c];
  }
  return y;
}

// Flattens the rows into a [1, T, C] array. The width is read from the first row, so the matrix
// must not be empty, and a narrower dtype rounds the values here.
Array activation(const Matrix& m, Dtype dtype = float32) {
  std::vector<float> v;
  for (const auto& row : m) v.insert(v.end(), row.begin(), row.end());
  return Array(v, {1, int(m.size()), int(m[0].size())}, dtype);
}

// The tolerance is absolute near zero and grows with the expected value: 1e-5 at an expected 3
// allows 4e-5. A failed ASSERT leaves only this helper, and the calling test goes on.
void expectNear(const Matrix& expected, const Array& actual, double tolerance, const std::string& what) {
  Matrix got = rowsOf(actual);
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t t = 0; t < got.size(); ++t) {
    ASSERT_EQ(got[t].size(), expected[t].size()) << what;
    for (std::size_t c = 0; c < got[t].size(); ++c)
      ASSERT_NEAR(got[t][c], expected[t][c], tolerance * (1.0 + std::abs(expected[t][c])))
          << what << " at row " << t << ", channel " << c;
  }
}

Matrix randomRows(Random& random, int t, int c, double scale = 1.0) {
  Matrix m(t, std::vector<double>(c));
  for (auto& row : m)
    for (double& v : row) v = scale * random.normal();
  return m;
}

// The range is half open, so `end - begin` rows are copied.
Matrix rowRange(const Matrix& m, int begin, int end) { return Matrix(m.begin() + begin, m.begin() + end); }

// Streams `x` through `step` in chunks of the given sizes and joins the outputs.
template <typename Step>
Array streamed(const Matrix& x, const std::vector<int>& chunks, Dtype dtype, Step&& step) {
  std::vector<Array> outputs;
  int start = 0;
  for (int n : chunks) {
    // The step receives the chunk, the number of rows already fed and the chunk's length. Calls
    // run in sequence order, which lets a lambda carry its cache from one chunk to the next; rows
    // beyond the sum of the chunk sizes would not be fed.
    outputs.push_back(step(activation(rowRange(x, start, start + n), dtype), start, n));
    start += n;
  }
  return concatenate(outputs, 1);
}

// ---------------------------------------------------------------------------

TEST(CodecSnake, MatchesTheFormulaWithParametersAsStored) {
  Random random{1};
  Matrix x = randomRows(random, 5, 6, 2.0);
  Array a = randomArray(random, {6}, 0.5, float32, 1.0);
  Array ib = randomArray(random, {6}, 0.5, float32, 0.5);
  expectNear(snakeReference(x, vectorOf(a), vectorOf(ib)), codec::snake(activation(x), a, ib), 1e-6, "float32");

  // The parameters stay float32 while the activation is bfloat16, and the result must keep the
  // activation's type. The reference starts from the rounded input, so rounding `x` does not count
  // as an error of the layer.
  Array y = codec::snake(activation(x, bfloat16), a, ib);
  EXPECT_EQ(y.dtype(), bfloat16);
  expectNear(snakeReference(rowsOf(activation(x, bfloat16)), vectorOf(a), vectorOf(ib)), y, 1e-2, "bfloat16");
}

// This is the pairing transformerReference writes out by hand: an element of the first half takes
// the negated partner from the second half, and the second half takes the first unchanged.
TEST(CodecRotateHalf, MovesTheNegatedSecondHalfFirst) {
  Array r = codec::rotateHalf(Array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4}));
  EXPECT_EQ(values(r), (std::vector<float>{-3, -4, 1, 2}));
}

// The dtype selects the weight layout as well as the precision, and the sum of `chunks` is the
// sequence length.
struct ConvCase {
  Dtype dtype;
  int kernel, dilation, in, out;
  std::vector<int> chunks;
};
// googletest prints a failing case through this operator; the chunk sizes are left out.
std::ostream& operator<<(std::ostream& out, const ConvCase& k) {
  return out << dtype_name(k.dtype) << " kernel " << k.kernel << " dilation " << k.dilation << " " << k.in << "->"
             << k.out;
}

class CodecCausalConv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(CodecCausalConv, StreamedMatchesTheReference) {
  const ConvCase& k = GetParam();
  Random random{42};
  const int total = std::accumulate(k.chunks.begin(), k.chunks.end(), 0);
  Matrix x = randomRows(random, total, k.in);
  // codecConvShape picks the shape for the dtype, and convReference reads the weights back by the
  // same distinction.
  Array w = randomArray(random, codecConvShape(k.dtype, k.kernel, k.in, k.out), 0.3, k.dtype);
  Array b = randomArray(random, {k.out}, 0.1, k.dtype);
  // bfloat16 keeps only 8 significant bits, a relative rounding error of up to about 0.004 per
  // value, so the narrow types need a far wider tolerance.
  const double tolerance = k.dtype == float32 ? 1e-5 : 3e-2;
  Matrix input = rowsOf(activation(x, k.dtype));  // the values the layer sees

  // The cache holds the (kernel - 1) * dilation frames before the chunk, 54 for kernel 7 with
  // dilation 9 and none for kernel 1. Zeros stand for the silence before the sequence.
  Array cache = zeros({1, (k.kernel - 1) * k.dilation, k.in}, k.dtype);
  Array y = streamed(x, k.chunks, k.dtype, [&](const Array& chunk, int, int) {
    codec::ConvResult r = codec::causalConv(chunk, w, b, cache, k.dilation);
    EXPECT_EQ(r.y.dtype(), k.dtype);
    // The cache length must not depend on the chunk: after a single new frame it still has to hold
    // older frames from the previous cache.
    EXPECT_EQ(r.cache.shape(), cache.shape());
    cache = r.cache;
    return r.y;
  });
  expectNear(convReference(input, w, vectorOf(b), k.dilation), y, tolerance, "convolution");
  // After the last chunk the cache must equal the newest input frames. That is checked only if the
  // sequence fills it: kernel 7 with dilation 3 needs 18 frames, so the case with 12 frames skips
  // this.
  if (k.kernel > 1 && total >= cache.shape(1))
    expectNear(rowRange(input, total - cache.shape(1), total), cache, 1e-6, "cache");
}

// Chunks both shorter and longer than the cache matter, because the new cache is then either a mix
// of old and new frames or taken from the chunk alone. With kernel 3 and dilation 9 the cache is
// 18 frames, against chunks of 4, 20 and 1.
INSTANTIATE_TEST_SUITE_P(Layouts, CodecCausalConv,
                         ::testing::Values(ConvCase{float32, 7, 1, 3, 4, {5, 1, 6}},
                                           ConvCase{float32, 3, 9, 2, 5, {4, 20, 1}},
                                           ConvCase{bfloat16, 7, 3, 4, 3, {2, 9, 1}},
                                           ConvCase{bfloat16, 5, 1, 6, 6, {12}}, ConvCase{float16, 2, 1, 3, 2, {3, 3}},
                                           ConvCase{float32, 1, 1, 3, 2, {2, 3}},  // no cache at all
                                           ConvCase{bfloat16, 1, 1, 3, 2, {2, 3}},
                                           ConvCase{bfloat16, 7, 9, 5, 4, {700, 3, 300}}));  // long chunks

TEST(CodecAux, MaskShowsTheWindowAndNothingBeforeTheStart) {
  // A head of 4 dimensions has two frequencies, and the second is 10000^(-2/4) = 0.01.
  std::vector<float> inv = codec::rotaryInverseFrequencies(4, 10000.0f);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_FLOAT_EQ(inv[1], 1.0f / std::pow(10000.0f, 0.5f));

  struct Case {
    int window, start, n;
    std::vector<bool> expected;  // rows of (window - 1 + n)
  };
  // Column k stands for position start - (window - 1) + k. With window 3 and start 5 the columns
  // are positions 3 to 6: query 5 sees 3 to 5, and query 6 sees 4 to 6.
  const std::vector<Case> cases = {
      // First chunk: the cached columns stand before the utterance and stay hidden.
      {3,
       0,
       3,
       {false, false, true, false, false,  //
        false, false, true, true, false,   //
        false, false, true, true, true}},
      // Later chunk: column 0 is position 3, so query 5 no longer sees it.
      {3,
       5,
       2,
       {true, true, true, false,  //
        false, true, true, true}},
      {1, 7, 2, {true, false, false, true}},  // window 1: each query sees only itself
  };
  for (const Case& c : cases) {
    CodecDecoder::Aux aux = codec::rotaryAndMask(inv, c.window, c.start, c.n);
    EXPECT_EQ(aux.mask.shape(), (Shape{c.n, c.window - 1 + c.n}));
    EXPECT_EQ(aux.mask.to_vector<bool>(), c.expected) << "window " << c.window << ", start " << c.start;
    std::vector<float> cosines = values(aux.cos), sines = values(aux.sin);
    for (int r = 0; r < c.n; ++r)
      for (int j = 0; j < 4; ++j) {
        // The product is formed in float and only then widened, so the expected angle carries
        // float rounding. Both frequencies appear twice, in columns j and j + 2, matching the
        // halves that rotateHalf swaps.
        const double angle = double(inv[j % 2] * float(c.start + r));
        EXPECT_FLOAT_EQ(cosines[r * 4 + j], float(std::cos(angle)));
        EXPECT_FLOAT_EQ(sines[r * 4 + j], float(std::sin(angle)));
      }
  }
}

// The transformer over whole sequences with explicit windowed attention.
Matrix transformerReference(const CodecTensors& p, const CodecConfig& c, int layers, const Matrix& x) {
  auto vec = [&](const std::string& n) { return vectorOf(p.at(n)); };
  auto mat = [&](const std::string& n) { return matrixOf(p.at(n)); };
  const int n = int(x.size()), hd = c.headDim, heads = c.heads, half = hd / 2;
  std::vector<float> inv = codec::rotaryInverseFrequencies(hd, c.ropeTheta);
  Matrix h = affine(x, mat("head.tr.in_w"), vec("head.tr.in_b"));
  for (int l = 0; l < layers; ++l) {
    const std::string pre = "head.tr.layers." + std::to_string(l) + ".";
    Matrix qkv = affine(rmsNormReference(h, vec(pre + "ln1"), c.eps), mat(pre + "wqkv"));
    // One projection row holds queries, keys and values in turn, each split by head. With 2 heads
    // of 8, dimension 3 of the key (which = 1) in head 1 is column (1 * 2 + 1) * 8 + 3 = 27.
    auto part = [&](int which, int t, int head, int d) { return qkv[t][(which * heads + head) * hd + d]; };
    // Rotates by the absolute position t, pairing dimension d with the one half a head away.
    // Queries and keys go through this; the values further down are read unrotated.
    auto rotated = [&](int which, int t, int head, int d) {
      const double angle = double(inv[d % half] * float(t));
      const double other = d < half ? -part(which, t, head, d + half) : part(which, t, head, d - half);
      return part(which, t, head, d) * std::cos(angle) + other * std::sin(angle);
    };
    Matrix attended(n, std::vector<double>(heads * hd));
    for (int t = 0; t < n; ++t)
      for (int head = 0; head < heads; ++head) {
        // The window includes the query itself: with a window of 4, frame 5 attends to frames 2 to
        // 5, and frame 1 only to 0 and 1.
        const int first = std::max(0, t - c.slidingWindow + 1);
        std::vector<double> scores;
        for (int s = first; s <= t; ++s) {
          double dot = 0;
          for (int d = 0; d < hd; ++d) dot += rotated(0, t, head, d) * rotated(1, s, head, d);
          scores.push_back(dot / std::sqrt(double(hd)));
        }
        // Subtracting the largest score makes every exponent at most 0, so exp cannot overflow;
        // the shift cancels in the division by `total`.
        const double top = *std::max_element(scores.begin(), scores.end());
        double total = 0;
        // Each score is replaced by its exponential while the sum builds up, so the loop below
        // finds unnormalised weights in `scores`.
        for (double& s : scores) total += (s = std::exp(s - top));
        for (int d = 0; d < hd; ++d) {
          double v = 0;
          for (int s = first; s <= t; ++s) v += scores[s - first] / total * part(2, s, head, d);
          attended[t][head * hd + d] = v;
        }
      }
    Matrix o = affine(attended, mat(pre + "wo"));
    std::vector<double> ls1 = vec(pre + "ls1"), ls2 = vec(pre + "ls2");
    for (int t = 0; t < n; ++t)
      for (std::size_t j = 0; j < h[t].size(); ++j) h[t][j] += ls1[j] * o[t][j];
    // The second norm reads `h` after the attention branch was added, so the two residual branches
    // run one after the other, not in parallel.
    Matrix gu = affine(rmsNormReference(h, vec(pre + "ln2"), c.eps), mat(pre + "wgu"));
    Matrix act(n, std::vector<double>(c.intermediate));
    for (int t = 0; t < n; ++t)
      for (int j = 0; j < c.intermediate; ++j) {
        const double g = gu[t][j];
        // The first half of the projection is the gate, passed through g * sigmoid(g), and
        // multiplies the second half. A gate of 2 becomes 2 / (1 + e^-2), about 1.76.
        act[t][j] = g / (1.0 + std::exp(-g)) * gu[t][c.intermediate + j];
      }
    Matrix down = affine(act, mat(pre + "wd"));
    for (int t = 0; t < n; ++t)
      for (std::size_t j = 0; j < h[t].size(); ++j) h[t][j] += ls2[j] * down[t][j];
  }
  return affine(rmsNormReference(h, vec("head.tr.norm"), c.eps), mat("head.tr.out_w"), vec("head.tr.out_b"));
}

// The parameter is the sliding window, which replaces the 4 of the tiny config.
class CodecTransformer : public ::testing::TestWithParam<int> {};

TEST_P(CodecTransformer, StreamedMatchesWindowedAttentionOverTheWholeSequence) {
  CodecConfig c = codectest::tinyCodecConfig();
  c.slidingWindow = GetParam();
  CodecWidths w = codectest::tinyCodecWidths(float32, float32);
  CodecTensors p = codectest::randomCodecTensors(w, c, 7);
  for (int l = 0; l < w.transformerLayers; ++l)  // a strong residual branch, so attention errors show
    for (const char* scale : {".ls1", ".ls2"}) p["head.tr.layers." + std::to_string(l) + scale] = ones({w.transformer});
  Random random{3};
  Matrix x = randomRows(random, 11, w.preConvOut);

  std::vector<float> inv = codec::rotaryInverseFrequencies(c.headDim, c.ropeTheta);
  // Each layer caches window - 1 earlier frames of keys and values. A window of 1 makes that axis
  // zero long, so the layer has to cope with empty caches.
  std::vector<Array> keys(w.transformerLayers, zeros({1, c.heads, c.slidingWindow - 1, c.headDim}));
  std::vector<Array> vals = keys;
  Array y = streamed(x, {5, 1, 4, 1}, float32, [&](const Array& chunk, int start, int n) {
    // `start` keeps the rotation angles and the mask tied to positions in the whole sequence; with
    // 0 for each chunk, later chunks would hide their cached frames.
    CodecDecoder::Aux aux = codec::rotaryAndMask(inv, c.slidingWindow, start, n);
    codec::TransformerResult r =
        codec::transformer(p, c, w.transformerLayers, chunk, aux.cos, aux.sin, aux.mask, keys, vals);
    // The returned caches must replace the old ones before the next chunk, or its queries would
    // attend to stale frames.
    keys = r.keys;
    vals = r.values;
    return r.x;
  });
  expectNear(transformerReference(p, c, w.transformerLayers, x), y, 1e-4, "transformer");
}

TEST(CodecTransformerFirstChunk, CachedKeysBeforeTheStartAreHidden) {
  const CodecConfig c = codectest::tinyCodecConfig();
  CodecWidths w = codectest::tinyCodecWidths(float32, float32);
  CodecTensors p = codectest::randomCodecTensors(w, c, 8);
  Random random{4};
  Array x = activation(randomRows(random, 3, w.preConvOut));
  // With start 0 and window 4 the mask has 3 cached columns and 3 for the chunk, and the cached
  // ones must be hidden from all three queries.
  CodecDecoder::Aux aux =
      codec::rotaryAndMask(codec::rotaryInverseFrequencies(c.headDim, c.ropeTheta), c.slidingWindow, 0, 3);
  const Shape cacheShape{1, c.heads, c.slidingWindow - 1, c.headDim};
  // Two runs differ only in the cache contents, zeros against noise of deviation 5, so a visible
  // cached column would shift the output.
  std::vector<Array> zero(w.transformerLayers, zeros(cacheShape)), noise;
  for (int l = 0; l < w.transformerLayers; ++l) noise.push_back(randomArray(random, cacheShape, 5.0));
  Array clean = codec::transformer(p, c, w.transformerLayers, x, aux.cos, aux.sin, aux.mask, zero, zero).x;
  Array noisy = codec::transformer(p, c, w.transformerLayers, x, aux.cos, aux.sin, aux.mask, noise, noise).x;
  // The comparison is exact: a hidden column must contribute nothing at all, not merely a small
  // amount.
  EXPECT_EQ(values(clean), values(noisy));
}

// Window 1 (no caches), a window shorter than a chunk, and one longer than the sequence.
INSTANTIATE_TEST_SUITE_P(Windows, CodecTransformer, ::testing::Values(1, 3, 16));

Matrix upsampleReference(const CodecTensors& p, int j, const Matrix& x) {
  const std::string s = "head.up." + std::to_string(j) + ".";
  auto vec = [&](const std::string& n) { return vectorOf(p.at(s + n)); };
  const int c = int(x[0].size());
  // The projection doubles the channels, and each wide row is then cut in two: its first c values
  // become the earlier output frame and the rest the later one.
  Matrix wide = affine(x, matrixOf(p.at(s + "tw")), vec("tb"));
  Matrix g;
  for (const auto& row : wide) {
    g.emplace_back(row.begin(), row.begin() + c);
    g.emplace_back(row.begin() + c, row.end());
  }
  Matrix taps = matrixOf(p.at(s + "dw_w"));
  std::vector<double> dwb = vec("dw_b");
  Matrix dw(g.size(), std::vector<double>(c));
  // Each channel is filtered by its own seven taps, with no mixing between channels. Tap 6 reads
  // frame t, and frames before the start count as zero: at t = 2 only taps 4 to 6 contribute.
  for (int t = 0; t < int(g.size()); ++t)
    for (int ch = 0; ch < c; ++ch) {
      double v = dwb[ch];
      for (int i = 0; i < 7; ++i)
        if (t - 6 + i >= 0) v += g[t - 6 + i][ch] * taps[i][ch];
      dw[t][ch] = v;
    }
  Matrix f = affine(layerNormReference(dw, vec("ln_w"), vec("ln_b"), 1e-6), matrixOf(p.at(s + "w1")), vec("b1"));
  // This is the exact GELU, written with erf rather than the tanh approximation, which would
  // differ from it by more than the test's tolerance.
  for (auto& row : f)
    for (double& v : row) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
  Matrix out = affine(f, matrixOf(p.at(s + "w2")), vec("b2"));
  std::vector<double> gamma = vec("gamma");
  // The result is the doubled signal plus the branch scaled by `gamma`, so the residual path
  // starts after the doubling and not at the stage input.
  for (std::size_t t = 0; t < g.size(); ++t)
    for (int ch = 0; ch < c; ++ch) out[t][ch] = g[t][ch] + gamma[ch] * out[t][ch];
  return out;
}

TEST(CodecUpsample, StreamedStageMatchesTheReference) {
  const CodecConfig c = codectest::tinyCodecConfig();
  CodecWidths w = codectest::tinyCodecWidths(float32, float32);
  CodecTensors p = codectest::randomCodecTensors(w, c, 11);
  // Random scales sit near 0.1 and would shrink an error in the branch; ones let it through at
  // full size.
  p["head.up.1.gamma"] = ones({w.headOut});
  Random random{5};
  Matrix x = randomRows(random, 9, w.headOut);
  // Seven taps need six earlier frames, counted after the doubling. The first chunk of one input
  // frame yields just two, so the cache must then still hold four of its zeros.
  Array cache = zeros({1, 6, w.headOut});
  Array y = streamed(x, {1, 5, 3}, float32, [&](const Array& chunk, int, int) {
    codec::StageResult r = codec::upsample(p, 1, chunk, cache);
    cache = r.cache;
    return r.x;
  });
  expectNear(upsampleReference(p, 1, x), y, 1e-4, "upsampling stage");
}

Matrix blockReference(const CodecTensors& p, int m, int rate, const Matrix& x) {
  const std::string k = "body.blocks." + std::to_string(m) + ".";
  auto vec = [&](const std::string& n) { return vectorOf(p.at(k + n)); };
  Matrix a = snakeReference(x, vec("snake.a"), vec("snake.ib"));
  // Holds the activated input delayed by one frame, with zeros in front, as the block's
  // zero-filled one-frame cache provides when streaming starts.
  Matrix prev(a.size(), std::vector<double>(a[0].size(), 0.0));
  for (std::size_t t = 1; t < a.size(); ++t) prev[t] = a[t - 1];
  // The transposed convolution is split into two matrices, one for the current frame and one for
  // the previous. The bias goes into the first product only, so it is added once.
  Matrix wa = affine(a, matrixOf(p.at(k + "tw_a")), vec("tb")), wb = affine(prev, matrixOf(p.at(k + "tw_b")));
  const int out = int(wa[0].size()) / rate;
  Matrix u;
  // Each input frame holds `rate` output frames side by side. At rate 8 with 8 output channels,
  // the 64 columns become 8 rows of 8.
  for (std::size_t t = 0; t < a.size(); ++t)
    for (int s = 0; s < rate; ++s) {
      std::vector<double> row(out);
      for (int o = 0; o < out; ++o) row[o] = wa[t][s * out + o] + wb[t][s * out + o];
      u.push_back(row);
    }
  const int dilations[3] = {1, 3, 9};
  for (int r = 0; r < 3; ++r) {
    const std::string unit = "res." + std::to_string(r) + ".";
    Matrix s1 = snakeReference(u, vec(unit + "s1.a"), vec(unit + "s1.ib"));
    // The tensor is passed as stored, because convReference takes the weight layout from its
    // dtype.
    Matrix conv = convReference(s1, p.at(k + unit + "c1.w"), vec(unit + "c1.b"), dilations[r]);
    Matrix s2 = snakeReference(conv, vec(unit + "s2.a"), vec(unit + "s2.ib"));
    Matrix branch = affine(s2, matrixOf(p.at(k + unit + "w2")), vec(unit + "b2"));
    // The whole branch is computed before `u` changes, and the next unit then reads the sum.
    for (std::size_t t = 0; t < u.size(); ++t)
      for (int o = 0; o < out; ++o) u[t][o] += branch[t][o];
  }
  return u;
}

// `block` is an index into the blocks of tinyCodecWidths, and `dtype` applies to the body only;
// the head stays float32.
struct BlockCase {
  Dtype dtype;
  int block;
  std::vector<int> chunks;
};
std::ostream& operator<<(std::ostream& out, const BlockCase& b) {
  return out << dtype_name(b.dtype) << " block " << b.block;
}

class CodecBlock : public ::testing::TestWithParam<BlockCase> {};

// The block takes its input activated and returns its output activated by the
// snake that follows it (the next block's input snake, or the final one).
TEST_P(CodecBlock, StreamedBlockMatchesTheReference) {
  const BlockCase& bc = GetParam();
  const CodecConfig c = codectest::tinyCodecConfig();
  CodecWidths w = codectest::tinyCodecWidths(float32, bc.dtype);
  CodecTensors p = codectest::randomCodecTensors(w, c, 13);
  const CodecBlockWidths& b = w.blocks[bc.block];
  Random random{17};
  const int total = std::accumulate(bc.chunks.begin(), bc.chunks.end(), 0);
  Matrix x = randomRows(random, total, b.in);
  const std::string prefix = "body.blocks." + std::to_string(bc.block) + ".";
  const codec::Snake input = codec::snakeOf(p, prefix + "snake.");
  // The last block, number 3 here, is followed by the final snake instead of another block's input
  // snake.
  const codec::Snake next = bc.block + 1 < int(w.blocks.size())
                                ? codec::snakeOf(p, "body.blocks." + std::to_string(bc.block + 1) + ".snake.")
                                : codec::snakeOf(p, "body.snake_out.");

  // The taps depend only on the weights, so one set made before streaming serves each chunk.
  const Array taps = codec::transposedConvolutionTaps(p, bc.block);
  Array cache = zeros({1, 1, b.in}, bc.dtype);
  std::vector<Array> units;
  const int dilations[3] = {1, 3, 9};
  // Each unit has its own history at the block's output rate: kernel 7 gives 6, 18 and 54 frames
  // for the three dilations, while the kernel of 3 in block 1 needs only 6.
  for (int r = 0; r < 3; ++r) units.push_back(zeros({1, (b.unitKernels[r] - 1) * dilations[r], b.out}, bc.dtype));
  Array y = streamed(x, bc.chunks, bc.dtype, [&](const Array& chunk, int, int) {
    // The chunk is activated here because the block expects that, whereas blockReference applies
    // the input snake itself and so gets the raw input.
    codec::BlockResult r =
        codec::block(p, bc.block, b.rate, taps, codec::snake(chunk, input.a, input.ib), cache, units, next);
    cache = r.cache;
    units = r.unitCaches;
    return r.activated;
  });
  // The reference stops before the following snake, so that is applied here to match the activated
  // output of the block.
  const Matrix expected = snakeReference(blockReference(p, bc.block, b.rate, rowsOf(activation(x, bc.dtype))),
                                         vectorOf(next.a), vectorOf(next.ib));
  expectNear(expected, y, bc.dtype == float32 ? 1e-4 : 6e-2, "body block");
}

// Single-frame chunks use the cached frame as the only delayed frame; chunks
// longer than a unit's cache take the cache from the chunk alone.
INSTANTIATE_TEST_SUITE_P(Blocks, CodecBlock,
                         ::testing::Values(BlockCase{float32, 0, {3, 1, 1, 2}}, BlockCase{float32, 1, {1, 4}},
                                           BlockCase{bfloat16, 2, {2, 1, 3}}, BlockCase{bfloat16, 1, {1, 20, 2}},
                                           BlockCase{bfloat16, 3, {4, 30}}));

TEST(CodecOutputConv, StreamedOutputMatchesTheReferenceAndIsClipped) {
  const CodecConfig c = codectest::tinyCodecConfig();
  CodecWidths w = codectest::tinyCodecWidths(float32, float32);
  CodecTensors p = codectest::randomCodecTensors(w, c, 19);
  Random random{23};
  // These weights are larger than the fixture's, so that some samples pass ±1 and the clipping is
  // exercised.
  p["body.conv_out.w"] = randomArray(random, {4, 7}, 0.4);
  Matrix x = randomRows(random, 30, 4, 1.5);

  Matrix y = snakeReference(x, vectorOf(p.at("body.snake_out.a")), vectorOf(p.at("body.snake_out.ib")));
  // Maps the 4 channels of each frame to 7 columns, one per tap. An output sample then sums a
  // diagonal: sample 10 is the bias plus taps[4][0], taps[5][1] and so on up to taps[10][6].
  Matrix taps = affine(y, matrixOf(p.at("body.conv_out.w")));
  const double bias = values(p.at("body.conv_out.b"))[0];
  Matrix expected(x.size(), std::vector<double>(1));
  int clipped = 0;
  for (int t = 0; t < int(x.size()); ++t) {
    double s = bias;
    for (int k = 0; k < 7; ++k)
      if (t + k - 6 >= 0) s += taps[t + k - 6][k];
    clipped += std::abs(s) > 1.0;
    expected[t][0] = std::clamp(s, -1.0, 1.0);
  }
  ASSERT_GT(clipped, 0) << "the case should reach the clipping";

  // The cache is 7 wide, like the per-tap products above and unlike the 4 input channels; six rows
  // cover the frames that the older taps reach back to.
  Array cache = zeros({1, 6, 7});
  const codec::Snake final = codec::snakeOf(p, "body.snake_out.");
  Array audio = streamed(x, {7, 1, 22}, float32, [&](const Array& chunk, int, int) {
    codec::OutputResult r = codec::outputConv(p, codec::snake(chunk, final.a, final.ib), cache);
    EXPECT_EQ(r.audio.dtype(), float32);
    cache = r.cache;
    // The trailing axis of 1 lets the chunks join along time and be compared as a single channel.
    return reshape(r.audio, {1, r.audio.shape(1), 1});
  });
  expectNear(expected, audio, 1e-5, "output");
}

// The whole decoder, chunked, against the layer references composed over the
// whole sequence: guards the wiring of the step (group offsets, which projection
// takes which embedding, the order of the parts, each block's rate).
TEST(CodecStep, ChunkedDecodingMatchesTheComposedReferences) {
  const CodecConfig c = codectest::tinyCodecConfig();
  const CodecWidths w = codectest::tinyCodecWidths(float32, float32);
  CodecTensors p = codectest::randomCodecTensors(w, c, 29);
  const int frames = 14;
  const auto codes = codectest::randomCodes(frames, w.groups, c.codebookSize, 31);

  // The first group has a table of its own, while the tables of the remaining groups are stacked
  // in `rest`.
  Matrix first = matrixOf(p.at("head.cb_first")), rest = matrixOf(p.at("head.cb_rest"));
  Matrix e0, er;
  for (const auto& row : codes) {
    e0.push_back(first[row[0]]);
    std::vector<double> sum(w.embed, 0.0);
    // Group g starts at row (g - 1) * codebookSize of the stacked tables: code 5 in group 2 is row
    // 16 + 5 = 21. The embeddings of these groups are summed before their shared projection.
    for (int g = 1; g < w.groups; ++g)
      for (int e = 0; e < w.embed; ++e) sum[e] += rest[(g - 1) * c.codebookSize + row[g]][e];
    er.push_back(sum);
  }
  Matrix x = affine(e0, matrixOf(p.at("head.proj_first")));
  Matrix fromRest = affine(er, matrixOf(p.at("head.proj_rest")));
  for (int t = 0; t < frames; ++t)
    for (int d = 0; d < w.model; ++d) x[t][d] += fromRest[t][d];
  x = convReference(x, p.at("head.pre_conv.w"), vectorOf(p.at("head.pre_conv.b")), 1);
  x = transformerReference(p, c, w.transformerLayers, x);
  for (int j = 0; j < int(w.stageHidden.size()); ++j) x = upsampleReference(p, j, x);
  x = convReference(x, p.at("head.conv0.w"), vectorOf(p.at("head.conv0.b")), 1);
  for (int m = 0; m < int(w.blocks.size()); ++m) x = blockReference(p, m, c.upsampleRates[m], x);
  Matrix y = snakeReference(x, vectorOf(p.at("body.snake_out.a")), vectorOf(p.at("body.snake_out.ib")));
  Matrix taps = affine(y, matrixOf(p.at("body.conv_out.w")));
  const double bias = values(p.at("body.conv_out.b"))[0];

  // The 14 frames must decode to 14 * 1920 = 26880 samples, the row count the references reach
  // through two doublings and the four block rates.
  const std::vector<float> samples = CodecDecoder(p, c).decode(codes);
  ASSERT_EQ(samples.size(), taps.size());
  std::size_t unclipped = 0;
  for (int t = 0; t < int(taps.size()); ++t) {
    double s = bias;
    for (int k = 0; k < 7; ++k)
      if (t + k - 6 >= 0) s += taps[t + k - 6][k];
    // A clipped sample matches however far the sum overshoots, so it checks little; the count
    // makes sure over three quarters of the samples, more than 20160, are compared by their real
    // value.
    unclipped += std::abs(s) < 1.0;
    ASSERT_NEAR(samples[t], std::clamp(s, -1.0, 1.0), 1e-4) << "sample " << t;
  }
  EXPECT_GT(unclipped, samples.size() * 3 / 4);  // a signal, not a wall of clipping
}

}  // namespace
}  // namespace quillen
