// Fused operations (norms, rotary embedding, attention, convolution, activations)
// against double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>
#include <limits>

#include "engine/array/nn.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using testing::for_each_kernel_set;
using testing::random_array;
using testing::random_values;
using testing::relative_error;
using testing::tolerance_for;
using testing::values_of;

// ---- norms ---------------------------------------------------------------------------

std::vector<double> reference_rms_norm(const std::vector<double>& x, const std::vector<double>* w, int D, double eps) {
  // A null `w` means a weight of 1. `eps` is added to the mean square inside the root, so a row of
  // zeros divides by sqrt(eps) instead of by zero.
  std::vector<double> y(x.size());
  for (std::size_t r = 0; r < x.size() / D; ++r) {
    double sum = 0;
    for (int i = 0; i < D; ++i) sum += x[r * D + i] * x[r * D + i];
    const double inverse = 1.0 / std::sqrt(sum / D + eps);
    for (int i = 0; i < D; ++i) y[r * D + i] = x[r * D + i] * inverse * (w ? (*w)[i] : 1.0);
  }
  return y;
}

std::vector<double> reference_layer_norm(const std::vector<double>& x, const std::vector<double>* w,
                                         const std::vector<double>* b, int D, double eps) {
  // The variance divides by D, not D - 1. The weight applies to the normalised value and the bias
  // is added after it; either pointer may be null on its own.
  std::vector<double> y(x.size());
  for (std::size_t r = 0; r < x.size() / D; ++r) {
    double mean = 0, variance = 0;
    for (int i = 0; i < D; ++i) mean += x[r * D + i];
    mean /= D;
    for (int i = 0; i < D; ++i) variance += (x[r * D + i] - mean) * (x[r * D + i] - mean);
    const double inverse = 1.0 / std::sqrt(variance / D + eps);
    for (int i = 0; i < D; ++i)
      y[r * D + i] = (x[r * D + i] - mean) * inverse * (w ? (*w)[i] : 1.0) + (b ? (*b)[i] : 0.0);
  }
  return y;
}

// Input and weight types are separate because the result takes the promoted type of the two. Both
// norm tests walk the same table.
struct NormCase {
  Shape shape;
  Dtype x_type, w_type;
  bool with_weight;
};

// Widths 7 and 33 are not multiples of eight, so they reach the tail of a vector loop, while 128
// and 1024 fill it exactly.
const NormCase kNormCases[] = {
    {{1, 1, 1024}, bfloat16, bfloat16, true},    {{2, 5, 7}, float32, float32, true},
    {{3, 128}, float16, float32, true},          {{4, 33}, float32, float32, false},
    {{1, 16, 9, 128}, bfloat16, bfloat16, true},
};

TEST(RmsNorm, MatchesReference) {
  for (const NormCase& c : kNormCases) {
    SCOPED_TRACE(shape_string(c.shape) + " " + dtype_name(c.x_type));
    const int D = c.shape.back();
    const Array x = random_array(c.shape, c.x_type, 1, 3.0f);
    const Array w = random_array({D}, c.w_type, 2);
    const std::vector<double> wv = values_of(w);
    // The reference is computed once from the stored input, outside the loop over kernel sets, so
    // each set is held to the same numbers.
    const std::vector<double> want = reference_rms_norm(values_of(x), c.with_weight ? &wv : nullptr, D, 1e-6);
    for_each_kernel_set([&] {
      const Array out = rms_norm(x, c.with_weight ? std::optional<Array>(w) : std::nullopt, 1e-6f);
      EXPECT_EQ(out.shape(), c.shape);
      // Without a weight the result keeps the input's type. The float16 input with a float32
      // weight gives float32, and the check below then holds it to the float32 tolerance, so the
      // kernel may not round to float16 on the way.
      EXPECT_EQ(out.dtype(), c.with_weight ? promote_types(c.x_type, c.w_type) : c.x_type);
      EXPECT_LT(relative_error(values_of(out), want), tolerance_for(out.dtype()));
    });
  }
}

TEST(LayerNorm, MatchesReference) {
  for (const NormCase& c : kNormCases) {
    SCOPED_TRACE(shape_string(c.shape) + " " + dtype_name(c.x_type));
    const int D = c.shape.back();
    const Array x = random_array(c.shape, c.x_type, 3, 3.0f);
    const Array w = random_array({D}, c.w_type, 4);
    const Array b = random_array({D}, c.w_type, 5);
    const std::vector<double> wv = values_of(w), bv = values_of(b);
    const auto weight = c.with_weight ? std::optional<Array>(w) : std::nullopt;
    // The bias goes along with the weight: a case has both or neither, and the reference below
    // gets its null pointers by the same rule.
    const Array out = layer_norm(x, weight, weight ? std::optional<Array>(b) : std::nullopt, 1e-6f);
    const std::vector<double> want =
        reference_layer_norm(values_of(x), c.with_weight ? &wv : nullptr, c.with_weight ? &bv : nullptr, D, 1e-6);
    EXPECT_LT(relative_error(values_of(out), want), tolerance_for(out.dtype()));
  }
}

TEST(Norms, RejectWeightsOfTheWrongLength) {
  // The rows are 8 wide, so a weight of 7, or a bias of 9 with a good weight, must be refused
  // before the kernel reads past an end or leaves features out.
  EXPECT_THROW(rms_norm(zeros({2, 8}), zeros({7}), 1e-6f), ArrayError);
  EXPECT_THROW(layer_norm(zeros({2, 8}), zeros({8}), zeros({9}), 1e-6f), ArrayError);
  // Integer input is refused even without a weight; it is not lifted to float32 as the
  // element-wise functions do.
  EXPECT_THROW(rms_norm(zeros({2, 8}, int32), std::nullopt, 1e-6f), ArrayError);
}

// ---- rotary embedding ---------------------------------------------------------------------

std::vector<double> reference_rope(const std::vector<double>& x, int T, int D, int dims, bool traditional, double base,
                                   double scale, int offset) {
  // Starting from a copy of `x` leaves the features from `dims` onwards as they were, since the
  // loop writes just the rotated ones.
  std::vector<double> y = x;
  const int half = dims / 2;
  for (std::size_t row = 0; row < x.size() / D; ++row) {
    // Rows are numbered across all leading axes, so row % T is the position within a sequence.
    // With offset 3, T = 5 and scale 0.5, row 7 sits at (3 + 2) * 0.5 = 2.5.
    const double position = (offset + double(row % T)) * scale;
    for (int i = 0; i < half; ++i) {
      const double theta = position * std::pow(base, -2.0 * i / dims);
      // The traditional layout rotates neighbours, the other one pairs the first half with the
      // second. With dims = 8 and i = 1 that is features 2 and 3, or 1 and 5.
      const int a = traditional ? 2 * i : i;
      const int b = traditional ? 2 * i + 1 : i + half;
      // Both inputs are read from `x` rather than from `y`, so the second output does not see the
      // first one's result.
      const double x1 = x[row * D + a], x2 = x[row * D + b];
      y[row * D + a] = x1 * std::cos(theta) - x2 * std::sin(theta);
      y[row * D + b] = x1 * std::sin(theta) + x2 * std::cos(theta);
    }
  }
  return y;
}

// `dims` may be smaller than D, in which case the remaining features are not rotated. `offset` is
// the position of the first row.
struct RopeCase {
  Shape shape;  // [..., T, D]
  int dims;
  bool traditional;
  float base, scale;
  int offset;
  Dtype dtype;
};

// The 128-wide case has a single row at offset 517, as in step-by-step decoding; the 12-wide one
// rotates 8 of its features and scales its positions by 0.5.
const RopeCase kRopeCases[] = {
    {{1, 4, 6, 16}, 16, false, 10000.0f, 1.0f, 0, float32},
    {{1, 2, 1, 128}, 128, false, 1000000.0f, 1.0f, 517, bfloat16},
    {{2, 3, 5, 12}, 8, false, 500.0f, 0.5f, 3, float32},
    {{1, 3, 4, 8}, 8, true, 10000.0f, 1.0f, 2, float16},
};

TEST(Rope, MatchesReference) {
  for (const RopeCase& c : kRopeCases) {
    SCOPED_TRACE(shape_string(c.shape) + " dims " + std::to_string(c.dims) + (c.traditional ? " traditional" : ""));
    const int T = c.shape[c.shape.size() - 2];
    const int D = c.shape.back();
    const Array x = random_array(c.shape, c.dtype, 7);
    const std::vector<double> want =
        reference_rope(values_of(x), T, D, c.dims, c.traditional, c.base, c.scale, c.offset);
    for_each_kernel_set([&] {
      const Array out = rope(x, c.dims, c.traditional, c.base, c.scale, c.offset);
      EXPECT_EQ(out.dtype(), c.dtype);
      // Angles reach 500+ radians at large offsets: float32 angle rounding dominates.
      EXPECT_LT(relative_error(values_of(out), want), std::max(tolerance_for(c.dtype), 2e-4));
      // The offset can also be given as a one-element array. It must lead to exactly the same
      // values, so this is an equality check without tolerance.
      const Array same = rope(x, c.dims, c.traditional, c.base, c.scale, Array(std::vector<int32_t>{c.offset}, {1}));
      EXPECT_EQ(values_of(same), values_of(out));
    });
  }
}

// Decoding reuses the angles of the previous call; any change of position, length,
// scale, base or width must give fresh ones.
TEST(Rope, KeptAnglesFollowEveryChangeOfTheCall) {
  struct Call {
    int T, dims, offset;
    float base, scale;
  };
  // The order is part of the test, since each call differs from the one before it: first the
  // length, then the offset, the length, the scale, the base and the width change one at a time,
  // and the last call goes back to earlier settings. Angles kept under an incomplete key would
  // show up as an error in the next call.
  const Call calls[] = {{3, 16, 5, 10000.0f, 1.0f}, {1, 16, 5, 10000.0f, 1.0f}, {1, 16, 6, 10000.0f, 1.0f},
                        {4, 16, 6, 10000.0f, 1.0f}, {4, 16, 6, 10000.0f, 0.5f}, {4, 16, 6, 500.0f, 0.5f},
                        {4, 8, 6, 500.0f, 0.5f},    {2, 16, 6, 10000.0f, 1.0f}};
  for (const Call& c : calls) {
    SCOPED_TRACE(::testing::Message() << "T " << c.T << " dims " << c.dims << " offset " << c.offset << " base "
                                      << c.base << " scale " << c.scale);
    const Array x = random_array({1, 2, c.T, 16}, float32, 9);
    const std::vector<double> want = reference_rope(values_of(x), c.T, 16, c.dims, false, c.base, c.scale, c.offset);
    EXPECT_LT(relative_error(values_of(rope(x, c.dims, false, c.base, c.scale, c.offset)), want), 2e-5);
  }
}

TEST(Rope, LeavesFeaturesPastDimsUnchanged) {
  const Array x = random_array({1, 1, 3, 12}, float32, 8);
  // Features 8 to 11 must come back exactly. Turning them by an angle of zero through rounding
  // arithmetic is not needed, so there is no tolerance.
  const std::vector<double> in = values_of(x), out = values_of(rope(x, 8, false, 10000.0f, 1.0f, 5));
  for (int row = 0; row < 3; ++row)
    for (int i = 8; i < 12; ++i) EXPECT_EQ(out[row * 12 + i], in[row * 12 + i]);
}

// The fused form stores exactly what rope(rms_norm(x)) stores, rounding of the
// norm included, for either offset form, strided input and every weight type.
TEST(RmsNormRope, EqualsTheNormThenTheRotationBitForBit) {
  // `strided` asks for an input whose rows are not in memory order, and the weight type may differ
  // from the input type, which changes the type of the result.
  struct Case {
    Shape shape;
    int dims;
    bool traditional;
    int offset;
    Dtype x_type, w_type;
    bool strided;
  };
  const Case cases[] = {
      {{1, 16, 1, 128}, 128, false, 517, bfloat16, bfloat16, false},
      {{1, 8, 3, 64}, 64, false, 2, bfloat16, float32, true},
      {{2, 3, 5, 12}, 8, false, 0, float32, float32, false},
      {{1, 3, 4, 8}, 8, true, 9, float16, bfloat16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_string(c.shape) + " " + dtype_name(c.x_type) + " weight " + dtype_name(c.w_type));
    Array x = random_array(c.shape, c.x_type, 21, 3.0f);
    if (c.strided) x = swapaxes(contiguous(swapaxes(x, 1, 2)), 1, 2);  // heads-first view of [B, T, H, D]
    const Array w = random_array({c.shape.back()}, c.w_type, 22);
    for_each_kernel_set([&] {
      // The two calls store the normed rows in the result type before they are rotated. For
      // bfloat16 that is a rounding which the fused kernel has to repeat, or the last bits would
      // differ.
      const Array want = rope(rms_norm(x, w, 1e-6f), c.dims, c.traditional, 1000000.0f, 1.0f, c.offset);
      const Array got = rms_norm_rope(x, w, 1e-6f, c.dims, c.traditional, 1000000.0f, 1.0f, c.offset);
      EXPECT_EQ(got.dtype(), want.dtype());
      EXPECT_EQ(got.shape(), want.shape());
      EXPECT_EQ(values_of(got), values_of(want));
      const Array offset(std::vector<int32_t>{c.offset}, {1});
      EXPECT_EQ(values_of(rms_norm_rope(x, w, 1e-6f, c.dims, c.traditional, 1000000.0f, 1.0f, offset)),
                values_of(want));
    });
  }
  // A weight of 6 for rows of 8 is refused, and so are odd rotation dims, 7 on the next line: the
  // fused form keeps the checks of both operations.
  EXPECT_THROW(rms_norm_rope(zeros({1, 2, 8}), zeros({6}), 1e-6f, 8, false, 10000.0f, 1.0f, 0), ArrayError);
  EXPECT_THROW(rms_norm_rope(zeros({1, 2, 8}), zeros({8}), 1e-6f, 7, false, 10000.0f, 1.0f, 0), ArrayError);
}

// Row-wise operations read the rows of a view where they lie; every row must come
// out as from the view's packed copy, whichever task of however many threads takes it.
TEST(RowWiseOps, ReadAViewInPlaceAsItsPackedCopy) {
  // Views of [2, 48, 16, 130]: 768 rows or more, split over tasks.
  const Array base = random_array({2, 48, 16, 130}, bfloat16, 41, 3.0f);
  // Strides count elements, outermost axis first. The views below reuse or rearrange them over the
  // same buffer.
  const Strides strides = {48 * 16 * 130, 16 * 130, 130, 1};
  struct Case {
    const char* name;
    Array view;
  };
  // "heads first" swaps the two middle axes and drops the last 2 of 130 features. "every other
  // position" starts one position in (16 * 130) and doubles that stride, taking positions 1, 3 and
  // so on up to 47. "inner slice" starts at feature 2, so its rows begin in the middle of the
  // stored ones.
  const Case cases[] = {
      {"heads first", Array(base.buffer(), {2, 16, 48, 128}, {48 * 16 * 130, 130, 16 * 130, 1}, 0, bfloat16)},
      {"every other position",
       Array(base.buffer(), {2, 24, 16, 130}, {48 * 16 * 130, 2 * 16 * 130, 130, 1}, 16 * 130, bfloat16)},
      {"inner slice", Array(base.buffer(), {2, 48, 16, 128}, strides, 2, bfloat16)},
  };
  const int threads_before = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Were a view contiguous, its packed copy would have the same layout and the comparison would
    // prove nothing about strides.
    ASSERT_FALSE(c.view.is_contiguous());
    const Array packed_copy = contiguous(c.view);
    const Array w = random_array({c.view.shape(-1)}, bfloat16, 42);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      set_thread_count(threads);
      EXPECT_EQ(values_of(rms_norm(c.view, w, 1e-6f)), values_of(rms_norm(packed_copy, w, 1e-6f)));
      // The rotation covers 128 features. In the 130-wide view the last two are normed but not
      // rotated.
      EXPECT_EQ(values_of(rms_norm_rope(c.view, w, 1e-6f, 128, false, 1000000.0f, 1.0f, 7)),
                values_of(rms_norm_rope(packed_copy, w, 1e-6f, 128, false, 1000000.0f, 1.0f, 7)));
    }
  }
  set_thread_count(threads_before);
}

// The paired form gives each array what its own call gives, whichever task of
// however many threads takes a row, with the queries' rows and the keys' rows
// meeting inside one task.
TEST(RmsNormRopePair, GivesEachArrayWhatItsOwnCallGives) {
  // Both arrays come out of one joint array, so their rows lie interleaved in one buffer. `heads`
  // is where the first array ends and the second begins.
  struct Case {
    const char* name;
    Shape joined;  // [B, T, heads + kvHeads, D], split after `heads`
    int heads, dims, offset;
    Dtype x_type, w_type;
    bool weights;
  };
  const Case cases[] = {
      {"a prompt layer", {1, 51, 24, 128}, 16, 128, 0, bfloat16, bfloat16, true},
      {"a decoding step", {1, 1, 24, 128}, 16, 128, 613, bfloat16, bfloat16, true},
      {"two batches, float32, partial rotation", {2, 9, 5, 16}, 3, 8, 4, float32, bfloat16, true},
      {"no weights", {1, 7, 6, 32}, 2, 32, 1, float16, float32, false},
  };
  const int threads_before = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array joined = random_array(c.joined, c.x_type, 51, 3.0f);
    const int B = c.joined[0], T = c.joined[1], H = c.joined[2], D = c.joined[3];
    // The slices have shape [B, T, heads, D] and the swap makes them heads first, so both
    // arguments are strided views. With 24 joint heads split after 16, `a` has 16 heads and `b`
    // has 8.
    const Array a = swapaxes(slice(joined, {0, 0, 0, 0}, {B, T, c.heads, D}), 1, 2);
    const Array b = swapaxes(slice(joined, {0, 0, c.heads, 0}, {B, T, H, D}), 1, 2);
    const std::optional<Array> a_weight = c.weights ? std::optional(random_array({D}, c.w_type, 52)) : std::nullopt;
    const std::optional<Array> b_weight = c.weights ? std::optional(random_array({D}, c.w_type, 53)) : std::nullopt;
    // The expected arrays are computed before the thread count is touched, so the loop below
    // checks the pairing and the independence from threads together.
    const Array want_a = rms_norm_rope(a, a_weight, 1e-6f, c.dims, false, 1000000.0f, 1.0f, c.offset);
    const Array want_b = rms_norm_rope(b, b_weight, 1e-6f, c.dims, false, 1000000.0f, 1.0f, c.offset);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      set_thread_count(threads);
      const auto [got_a, got_b] =
          rms_norm_rope_pair(a, a_weight, b, b_weight, 1e-6f, c.dims, false, 1000000.0f, 1.0f, c.offset);
      EXPECT_EQ(got_a.dtype(), want_a.dtype());
      EXPECT_EQ(got_a.shape(), want_a.shape());
      EXPECT_EQ(got_b.shape(), want_b.shape());
      EXPECT_EQ(values_of(got_a), values_of(want_a));
      EXPECT_EQ(values_of(got_b), values_of(want_b));
    }
  }
  set_thread_count(threads_before);
  // Both arrays share one set of positions, so lengths of 2 and 3 are refused.
  EXPECT_THROW(rms_norm_rope_pair(zeros({1, 2, 8}), std::nullopt, zeros({1, 3, 8}), std::nullopt, 1e-6f, 8, false,
                                  10000.0f, 1.0f, 0),
               ArrayError);
}

TEST(Rope, RejectsOddOrOversizedDims) {
  // The rotation works on pairs, so 7 cannot be split; 10 exceeds the 8 features there are; and an
  // array with one axis has no axis of positions.
  EXPECT_THROW(rope(zeros({1, 2, 8}), 7, false, 10000.0f, 1.0f, 0), ArrayError);
  EXPECT_THROW(rope(zeros({1, 2, 8}), 10, false, 10000.0f, 1.0f, 0), ArrayError);
  EXPECT_THROW(rope(zeros({8}), 8, false, 10000.0f, 1.0f, 0), ArrayError);
}

// ---- attention -----------------------------------------------------------------------------

// visible(b, h, i, j) and additive(b, h, i, j) describe the mask.
template <typename Visible, typename Additive>
std::vector<double> reference_attention(const std::vector<double>& q, const std::vector<double>& k,
                                        const std::vector<double>& v, int B, int H, int Hk, int Tq, int Tk, int D,
                                        double scale, Visible visible, Additive additive, int Dv = 0) {
  // Zero means that values are as wide as keys. `Dv` affects just the output and value indexing,
  // while scores are summed over D.
  if (Dv == 0) Dv = D;  // width of the value rows
  std::vector<double> out(static_cast<std::size_t>(B * H * Tq * Dv), 0.0);
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < H; ++h) {
      // Consecutive query heads share a key head. With H = 6 and Hk = 3 the group size is 2, so
      // heads 0 and 1 read key head 0, heads 2 and 3 read 1, and heads 4 and 5 read 2.
      const int kh = h / (H / Hk);
      for (int i = 0; i < Tq; ++i) {
        std::vector<double> p(Tk, 0.0);
        // The largest visible score is subtracted from all scores before the exponential. The
        // ratios stay the same, the largest term becomes exp(0) = 1, and nothing can overflow.
        double top = -std::numeric_limits<double>::infinity();
        for (int j = 0; j < Tk; ++j) {
          if (!visible(b, h, i, j)) {
            p[j] = -std::numeric_limits<double>::infinity();
            continue;
          }
          double s = 0;
          for (int d = 0; d < D; ++d) s += q[((b * H + h) * Tq + i) * D + d] * k[((b * Hk + kh) * Tk + j) * D + d];
          p[j] = s * scale + additive(b, h, i, j);
          top = std::max(top, p[j]);
        }
        // No key was visible, so the row keeps the zeros it was created with. Going on would
        // divide 0 by 0.
        if (top == -std::numeric_limits<double>::infinity()) continue;
        double total = 0;
        // Each score is replaced by its unnormalised weight while the sum is formed, and hidden
        // keys, marked by -infinity, become 0. After this loop p[j] / total is the softmax weight.
        for (double& e : p) total += (e = std::isinf(e) ? 0.0 : std::exp(e - top));
        for (int j = 0; j < Tk; ++j)
          for (int d = 0; d < Dv; ++d)
            out[((b * H + h) * Tq + i) * Dv + d] += p[j] / total * v[((b * Hk + kh) * Tk + j) * Dv + d];
      }
    }
  return out;
}

// H must be a multiple of Hk. The query type is separate from the type shared by keys and values.
struct AttentionCase {
  int B, H, Hk, Tq, Tk, D;
  Dtype q_type, kv_type;
};

// The first case is one query against 70 keys, the shape of a decoding step; others are square
// prompts or prompts that follow cached keys, with one to four query heads per key head.
const AttentionCase kAttentionCases[] = {
    {1, 8, 2, 1, 70, 64, bfloat16, bfloat16}, {1, 4, 4, 9, 9, 16, float32, float32},
    {2, 6, 3, 5, 12, 8, float16, float16},    {1, 16, 8, 37, 37, 128, bfloat16, bfloat16},
    {1, 2, 1, 3, 20, 24, float32, bfloat16},
};

TEST(ScaledDotProductAttention, CausalMatchesReference) {
  for (const AttentionCase& c : kAttentionCases) {
    SCOPED_TRACE(::testing::Message() << "H " << c.H << " Hk " << c.Hk << " Tq " << c.Tq << " Tk " << c.Tk);
    const Array q = random_array({c.B, c.H, c.Tq, c.D}, c.q_type, 10);
    const Array k = random_array({c.B, c.Hk, c.Tk, c.D}, c.kv_type, 11);
    const Array v = random_array({c.B, c.Hk, c.Tk, c.D}, c.kv_type, 12);
    const float scale = 1.0f / std::sqrt(float(c.D));
    // The queries line up with the last keys. With 5 queries and 12 keys the shift is 7: query 0
    // sees keys 0 to 7, and query 4 sees all twelve.
    const int shift = c.Tk - c.Tq;
    const std::vector<double> want = reference_attention(
        values_of(q), values_of(k), values_of(v), c.B, c.H, c.Hk, c.Tq, c.Tk, c.D, scale,
        [&](int, int, int i, int j) { return j <= i + shift; }, [](int, int, int, int) { return 0.0; });
    for_each_kernel_set([&] {
      const Array out = scaled_dot_product_attention(q, k, v, scale, "causal");
      EXPECT_EQ(out.shape(), (Shape{c.B, c.H, c.Tq, c.D}));
      EXPECT_EQ(out.dtype(), promote_types(c.q_type, c.kv_type));
      // The tolerance follows the query type, which in the mixed case is float32 although keys and
      // values are bfloat16: their stored values are read back for the reference, so their own
      // rounding is not an error.
      EXPECT_LT(relative_error(values_of(out), want), tolerance_for(c.q_type));
    });
  }
}

// The causal mode reads no mask, so it must hide exactly the keys a bool mask of
// "key at most the query's position" hides, to the bit: over a whole prompt
// (heads split over threads), a prompt after cached keys, and more queries than
// keys (rows that see nothing).
TEST(ScaledDotProductAttention, CausalModeEqualsItsBoolMaskBitForBit) {
  struct Case {
    int H, Hk, Tq, Tk, D;
    Dtype type;
  };
  // In the last case Tk - Tq is -4, so queries 0 to 3 see no key at all and query 4 sees just key
  // 0.
  const Case cases[] = {{16, 8, 51, 51, 128, bfloat16}, {4, 2, 20, 37, 16, float32}, {2, 1, 70, 66, 8, float16}};
  const int threads_before = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "H " << c.H << " Tq " << c.Tq << " Tk " << c.Tk);
    const Array q = random_array({1, c.H, c.Tq, c.D}, c.type, 60, 3.0f);
    const Array k = random_array({1, c.Hk, c.Tk, c.D}, c.type, 61, 3.0f);
    const Array v = random_array({1, c.Hk, c.Tk, c.D}, c.type, 62);
    // The mask spells out the causal rule by position. For 20 queries and 37 keys, query 0 may see
    // keys 0 to 17, and each later query one more.
    std::vector<bool> allow(std::size_t(c.Tq) * std::size_t(c.Tk));
    for (int i = 0; i < c.Tq; ++i)
      for (int j = 0; j < c.Tk; ++j) allow[std::size_t(i) * std::size_t(c.Tk) + std::size_t(j)] = j <= i + c.Tk - c.Tq;
    const Array mask(allow, {1, 1, c.Tq, c.Tk});
    const float scale = 1.0f / std::sqrt(float(c.D));
    for (int threads : {1, 8}) {
      set_thread_count(threads);
      // The empty mode string leaves the hiding to the mask alone, so the two calls agree just
      // when both modes hide the same keys and add up in the same order.
      EXPECT_EQ(values_of(scaled_dot_product_attention(q, k, v, scale, "causal")),
                values_of(scaled_dot_product_attention(q, k, v, scale, "", mask)));
    }
  }
  set_thread_count(threads_before);
}

TEST(ScaledDotProductAttention, ValueRowsNarrowerOrWiderThanKeyRows) {
  struct Case {
    int Tq, D, Dv;
  };
  const Case cases[] = {{1, 16, 8}, {1, 8, 24}, {3, 16, 40}, {20, 16, 8}, {20, 8, 24}};  // decode and prefill paths
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Tq " << c.Tq << " D " << c.D << " Dv " << c.Dv);
    const int Tk = 20;
    const Array q = random_array({1, 4, c.Tq, c.D}, float32, 20);
    const Array k = random_array({1, 2, Tk, c.D}, float32, 21);
    const Array v = random_array({1, 2, Tk, c.Dv}, float32, 22);
    // The reference multiplies by the double 0.3 and the kernel by 0.3f. They differ by about 4e-8
    // relative to the value, far below the tolerance of 2e-5.
    const std::vector<double> want = reference_attention(
        values_of(q), values_of(k), values_of(v), 1, 4, 2, c.Tq, Tk, c.D, 0.3,
        [&](int, int, int i, int j) { return j <= i + Tk - c.Tq; }, [](int, int, int, int) { return 0.0; }, c.Dv);
    for_each_kernel_set([&] {
      const Array out = scaled_dot_product_attention(q, k, v, 0.3f, "causal");
      // The output takes its width from the values, not from the queries. This is an ASSERT
      // because comparing values of differently sized results would mean nothing.
      ASSERT_EQ(out.shape(), (Shape{1, 4, c.Tq, c.Dv}));
      EXPECT_LT(relative_error(values_of(out), want), 2e-5);
    });
  }
}

// Three queries take the one-row path, twenty the blocked prefill path; some rows of
// the bool mask hide every key.
TEST(ScaledDotProductAttention, BoolAndAdditiveMasksBroadcast) {
  for (const int Tq : {3, 20}) {
    SCOPED_TRACE(::testing::Message() << Tq << " queries");
    const int H = 4, Hk = 2, Tk = 7, D = 16;
    const Array q = random_array({1, H, Tq, D}, float32, 20);
    const Array k = random_array({1, Hk, Tk, D}, float32, 21);
    const Array v = random_array({1, Hk, Tk, D}, float32, 22);
    std::vector<bool> allow(Tq * Tk);
    // The first condition hides every fifth entry of the flattened mask, 1, 6, 11 and so on; the
    // second hides all of row 1, the entries 7 to 13.
    for (int i = 0; i < Tq * Tk; ++i) allow[i] = (i * 7 + 3) % 5 != 0 && i / Tk != 1;
    const Array bool_mask(allow, {Tq, Tk});  // broadcasts over batch and heads
    const std::vector<float> bias = random_values(Tk, 23, 2.0f);
    // One bias per key, the same for each head and query. It is added to the scaled score before
    // the softmax, so unlike a bool mask it shifts weights without removing a key.
    const Array additive(bias, {1, 1, 1, Tk});
    const std::vector<double> want_bool = reference_attention(
        values_of(q), values_of(k), values_of(v), 1, H, Hk, Tq, Tk, D, 0.25,
        [&](int, int, int i, int j) { return bool(allow[i * Tk + j]); }, [](int, int, int, int) { return 0.0; });
    EXPECT_LT(relative_error(values_of(scaled_dot_product_attention(q, k, v, 0.25f, "", bool_mask)), want_bool), 2e-5);
    const std::vector<double> want_add = reference_attention(
        values_of(q), values_of(k), values_of(v), 1, H, Hk, Tq, Tk, D, 0.25, [](int, int, int, int) { return true; },
        [&](int, int, int, int j) { return double(bias[j]); });
    EXPECT_LT(relative_error(values_of(scaled_dot_product_attention(q, k, v, 0.25f, "", additive)), want_add), 2e-5);
  }
}

TEST(ScaledDotProductAttention, ReadsKeysAndValuesFromASliceOfABfloat16Cache) {
  // Cache [1, Hk, C, D] with only the first W slots visible to the step, as a view.
  const int H = 8, Hk = 4, C = 128, W = 64, D = 32;
  const Array cache_k = random_array({1, Hk, C, D}, bfloat16, 30);
  const Array cache_v = random_array({1, Hk, C, D}, bfloat16, 31);
  // The strides describe the whole cache. Moving to the next head skips C * D = 4096 elements,
  // though the view shows W * D = 2048 of them; a kernel assuming packed heads would read the
  // hidden slots.
  const Strides strides = {int64_t(Hk) * C * D, int64_t(C) * D, D, 1};
  const Array k(cache_k.buffer(), {1, Hk, W, D}, strides, 0, bfloat16);
  const Array v(cache_v.buffer(), {1, Hk, W, D}, strides, 0, bfloat16);
  const Array q = random_array({1, H, 1, D}, bfloat16, 32);
  // With W = 64, keys 0 to 40 are visible and the 23 slots after them lie in the view but must not
  // affect the result.
  const int position = 40;  // slots after it are hidden by the step mask
  std::vector<bool> allow(W);
  for (int j = 0; j < W; ++j) allow[j] = j <= position;
  const Array step_mask(allow, {1, 1, 1, W});
  // Packing goes through float32 and back to bfloat16. That is exact, because float32 holds every
  // bfloat16 value, so both forms contain the same numbers.
  const Array packed_k(k.to_vector<float>(), {1, Hk, W, D}, bfloat16);
  const Array packed_v(v.to_vector<float>(), {1, Hk, W, D}, bfloat16);
  const float scale = 1.0f / std::sqrt(float(D));
  const std::vector<double> want = reference_attention(
      values_of(q), values_of(packed_k), values_of(packed_v), 1, H, Hk, 1, W, D, scale,
      [&](int, int, int, int j) { return j <= position; }, [](int, int, int, int) { return 0.0; });
  const Array from_view = scaled_dot_product_attention(q, k, v, scale, "", step_mask);
  EXPECT_LT(relative_error(values_of(from_view), want), tolerance_for(bfloat16));
  // Beyond being close to the reference, the view and the packed copy must agree exactly: the
  // memory layout may not change the arithmetic.
  EXPECT_EQ(values_of(from_view), values_of(scaled_dot_product_attention(q, packed_k, packed_v, scale, "", step_mask)));
}

TEST(ScaledDotProductAttention, QueryThatSeesNoKeyGivesZerosNotNaN) {
  const Array q = random_array({1, 1, 2, 8}, float32, 40);
  const Array k = random_array({1, 1, 3, 8}, float32, 41);
  // Query 0 sees nothing, while query 1 sees keys 0 and 2. The first eight outputs belong to query
  // 0, the next eight to query 1.
  const Array mask(std::vector<bool>{false, false, false, true, false, true}, {2, 3});
  const std::vector<double> out = values_of(scaled_dot_product_attention(q, k, k, 1.0f, "", mask));
  for (int d = 0; d < 8; ++d) EXPECT_EQ(out[d], 0.0);
  for (int d = 8; d < 16; ++d) EXPECT_FALSE(std::isnan(out[d]));
}

TEST(ScaledDotProductAttention, RejectsHeadsThatDoNotGroup) {
  // Six query heads cannot be shared evenly among four key heads.
  EXPECT_THROW(scaled_dot_product_attention(zeros({1, 6, 1, 8}), zeros({1, 4, 3, 8}), zeros({1, 4, 3, 8}), 1.0f),
               ArrayError);
  // Here the queries are 8 wide and the keys 4, so no dot product is possible. The last call below
  // checks that an unknown mode string is refused and not taken as "no mask".
  EXPECT_THROW(scaled_dot_product_attention(zeros({1, 2, 1, 8}), zeros({1, 2, 3, 4}), zeros({1, 2, 3, 4}), 1.0f),
               ArrayError);
  EXPECT_THROW(
      scaled_dot_product_attention(zeros({1, 2, 1, 8}), zeros({1, 2, 3, 8}), zeros({1, 2, 3, 8}), 1.0f, "sideways"),
      ArrayError);
}

// The fused prompt attention against the calls it stands for, to the bit: the
// result and both whole caches (slots past the prompt keep what they held).
// Shapes with every key/value head a task of its own, several query blocks,
// a cache exactly the prompt's size, three query heads per key head, and
// prompts short enough for the one-row path; 1, 3 and 8 threads.
std::vector<std::uint8_t> bytes_of(const Array& a) {
  // Views are packed first, since their raw bytes would include the elements between the rows.
  // Comparing bytes rather than values also tells -0 from +0.
  const Array packed = contiguous(a);
  const auto* data = static_cast<const std::uint8_t*>(packed.raw_data());
  return std::vector<std::uint8_t>(data, data + packed.nbytes());
}

TEST(PromptAttention, GivesTheBitsOfTheNormRotationCacheWritesAndCausalAttention) {
  // `T` is the prompt length and `capacity` the number of cache slots per head, at least T.
  // `weight_type` matters only when `weights` is set.
  struct Case {
    int H, Hk, T, D, capacity;
    Dtype type, weight_type;
    bool weights;
  };
  const Case cases[] = {
      {16, 8, 51, 128, 128, bfloat16, bfloat16, true},  // the talker's prompt
      {16, 8, 16, 128, 64, bfloat16, bfloat16, true},   // the fewest rows the blocks take
      {4, 2, 70, 64, 80, bfloat16, bfloat16, true},     // two query blocks
      {6, 2, 130, 32, 130, bfloat16, bfloat16, true},   // three blocks, three queries per key head, a full cache
      {8, 8, 15, 16, 32, bfloat16, bfloat16, true},     // one row at a time
      {4, 4, 40, 16, 48, float32, float32, false},      // float32 throughout, no weights
      {2, 1, 20, 8, 24, float16, float16, true},
  };
  const int threads_before = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.H << "/" << c.Hk << " heads of " << c.D << ", " << c.T << " positions in "
                                      << c.capacity << " slots, " << dtype_name(c.type));
    // Queries, keys and values lie side by side on the heads axis: H query heads, then Hk for keys
    // and Hk for values. The first case has 16 + 8 + 8 = 32 heads. The three slices are strided
    // views with positions before heads.
    const Array joined = random_array({1, c.T, c.H + 2 * c.Hk, c.D}, c.type, 70, 3.0f);
    const Array q = slice(joined, {0, 0, 0, 0}, {1, c.T, c.H, c.D});
    const Array k = slice(joined, {0, 0, c.H, 0}, {1, c.T, c.H + c.Hk, c.D});
    const Array v = slice(joined, {0, 0, c.H + c.Hk, 0}, {1, c.T, c.H + 2 * c.Hk, c.D});
    // One is added to the random values before the conversion to the weight type, which centres
    // the weights on 1 instead of 0.
    const std::optional<Array> q_weight =
        c.weights ? std::optional<Array>(astype(random_array({c.D}, float32, 71, 0.5f) + Array(1.0f), c.weight_type))
                  : std::nullopt;
    const std::optional<Array> k_weight =
        c.weights ? std::optional<Array>(astype(random_array({c.D}, float32, 72, 0.5f) + Array(1.0f), c.weight_type))
                  : std::nullopt;
    // The caches start with random content rather than zeros, so a write beyond the prompt's
    // slots, or a read from them, shows up in the comparison.
    const Array old_keys = random_array({1, c.Hk, c.capacity, c.D}, c.type, 73);
    const Array old_values = random_array({1, c.Hk, c.capacity, c.D}, c.type, 74);
    const float eps = 1e-6f, base = 1000000.0f, scale = 1.0f / std::sqrt(float(c.D));
    // The part of the cache that the prompt fills. Because every start index is 0, the same list
    // serves as the shape and as the exclusive stop.
    const Shape slots = {1, c.Hk, c.T, c.D};
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      set_thread_count(threads);
      for_each_kernel_set([&] {
        // The caches are written in place, so each side works on copies of its own and each thread
        // count and kernel set starts from the same content.
        Array want_keys = copy(old_keys), want_values = copy(old_values);
        // The order matters: keys are normed and rotated from position 0, then stored, and
        // attention reads them back from the cache. The results therefore include any effect of
        // storing them in the cache's type.
        auto [queries, keys] = rms_norm_rope_pair(transpose(q, {0, 2, 1, 3}), q_weight, transpose(k, {0, 2, 1, 3}),
                                                  k_weight, eps, c.D, false, base, 1.0f, 0);
        slice_update_in_place(want_keys, keys, {0, 0, 0, 0}, slots);
        slice_update_in_place(want_values, transpose(v, {0, 2, 1, 3}), {0, 0, 0, 0}, slots);
        const Array want = scaled_dot_product_attention(queries, slice(want_keys, {0, 0, 0, 0}, slots),
                                                        slice(want_values, {0, 0, 0, 0}, slots), scale, "causal");
        Array got_keys = copy(old_keys), got_values = copy(old_values);
        // The second run starts from caches that already hold this prompt. It must overwrite the
        // slots with the same bytes and return the same result, so nothing may depend on what the
        // slots held before.
        for (int run = 0; run < 2; ++run) {
          const Array got = prompt_attention(q, q_weight, k, k_weight, v, eps, base, scale, got_keys, got_values);
          ASSERT_EQ(got.shape(), want.shape());
          ASSERT_EQ(got.dtype(), want.dtype());
          EXPECT_EQ(bytes_of(got), bytes_of(want)) << "run " << run;
          // The whole cache is compared, not just the first T slots, which also proves that the
          // slots after the prompt kept their old bytes.
          EXPECT_EQ(bytes_of(got_keys), bytes_of(want_keys)) << "run " << run;
          EXPECT_EQ(bytes_of(got_values), bytes_of(want_values)) << "run " << run;
        }
      });
    }
  }
  set_thread_count(threads_before);
}

TEST(PromptAttention, RefusesCachesThatDoNotFit) {
  // Eight joint heads are divided into four for queries, two for keys and two for values, over 20
  // positions.
  const Array qkv = zeros({1, 20, 8, 16}, bfloat16);
  const Array q = slice(qkv, {0, 0, 0, 0}, {1, 20, 4, 16}), k = slice(qkv, {0, 0, 4, 0}, {1, 20, 6, 16});
  const Array v = slice(qkv, {0, 0, 6, 0}, {1, 20, 8, 16});
  const Array weight = ones({16}, bfloat16);
  // The caches are taken by value so that temporaries can be passed in below and still be named
  // arrays for the call to write to.
  const auto attend = [&](Array keys, Array values, const Array& key_weight) {
    return prompt_attention(q, weight, k, key_weight, v, 1e-6f, 10000.0f, 0.25f, keys, values);
  };
  // A cache with exactly as many slots as positions is accepted. It is the base line for the
  // refusals below, each of which changes one property.
  EXPECT_NO_THROW(attend(zeros({1, 2, 20, 16}, bfloat16), zeros({1, 2, 20, 16}, bfloat16), weight));
  // In turn: 19 slots for 20 positions, four cache heads for two key heads, and float32 caches for
  // bfloat16 keys.
  EXPECT_THROW(attend(zeros({1, 2, 19, 16}, bfloat16), zeros({1, 2, 19, 16}, bfloat16), weight), ArrayError);
  EXPECT_THROW(attend(zeros({1, 4, 20, 16}, bfloat16), zeros({1, 4, 20, 16}, bfloat16), weight), ArrayError);
  EXPECT_THROW(attend(zeros({1, 2, 20, 16}, float32), zeros({1, 2, 20, 16}, float32), weight), ArrayError);
  // Keys normed with a float32 weight are float32, not the caches' bfloat16.
  EXPECT_THROW(attend(zeros({1, 2, 20, 16}, bfloat16), zeros({1, 2, 20, 16}, bfloat16), ones({16}, float32)),
               ArrayError);
}

// ---- convolution -----------------------------------------------------------------------------

std::vector<double> reference_conv1d(const std::vector<double>& x, const std::vector<double>& w, int N, int L, int C_in,
                                     int C_out, int K, int stride, int padding, int dilation, int groups, int L_out) {
  // Channels are divided evenly among the groups. The weights are stored as [C_out, K, C_in /
  // groups], so an output channel has weights just for the inputs of its own group.
  const int cg = C_in / groups, og = C_out / groups;
  std::vector<double> y(static_cast<std::size_t>(N * L_out * C_out), 0.0);
  for (int n = 0; n < N; ++n)
    for (int t = 0; t < L_out; ++t)
      for (int o = 0; o < C_out; ++o) {
        const int g = o / og;
        double sum = 0;
        for (int k = 0; k < K; ++k) {
          // The input position read by tap k. With padding 9 and dilation 9, the taps of output 0
          // fall on -9, 0 and 9; positions outside the input count as zero and are skipped.
          const int p = t * stride - padding + k * dilation;
          if (p < 0 || p >= L) continue;
          for (int c = 0; c < cg; ++c) sum += x[(n * L + p) * C_in + g * cg + c] * w[(o * K + k) * cg + c];
        }
        y[(n * L_out + t) * C_out + o] = sum;
      }
  return y;
}

// Both channel counts must be divisible by `groups`, and the dilated kernel must fit into the
// padded input.
struct ConvCase {
  int N, L, C_in, C_out, K, stride, padding, dilation, groups;
  Dtype x_type, w_type;
};

// Short outputs take the whole-input product (past 8 positions in narrow column
// tiles, here 19 with half weights), long ones (>= 256 positions) the per-tile path,
// including a short last tile.
const ConvCase kConvCases[] = {
    {1, 40, 8, 300, 3, 1, 0, 1, 1, bfloat16, bfloat16}, {1, 12, 8, 6, 7, 1, 0, 1, 1, float32, float32},
    {1, 20, 6, 4, 3, 2, 1, 1, 1, float32, float32},     {2, 30, 8, 8, 3, 1, 9, 9, 1, float32, float32},
    {1, 17, 12, 6, 5, 1, 2, 2, 3, float32, float32},    {1, 9, 4, 4, 1, 1, 0, 1, 4, bfloat16, bfloat16},
    {1, 300, 16, 24, 7, 1, 3, 1, 1, float32, float32},  {1, 600, 8, 8, 3, 2, 1, 3, 2, float32, bfloat16},
    {1, 265, 4, 5, 7, 1, 0, 1, 1, float16, float32},
};

TEST(Conv1d, MatchesReferenceOverStridePaddingDilationAndGroups) {
  for (const ConvCase& c : kConvCases) {
    SCOPED_TRACE(::testing::Message() << "L " << c.L << " C " << c.C_in << "->" << c.C_out << " K " << c.K << " stride "
                                      << c.stride << " padding " << c.padding << " dilation " << c.dilation
                                      << " groups " << c.groups);
    const Array x = random_array({c.N, c.L, c.C_in}, c.x_type, 50);
    const Array w = random_array({c.C_out, c.K, c.C_in / c.groups}, c.w_type, 51);
    // The kernel spans dilation * (K - 1) + 1 positions, and the division rounds down. For L =
    // 600, K = 3, stride 2, padding 1 and dilation 3 that is (600 + 2 - 6 - 1) / 2 + 1 = 298.
    const int L_out = (c.L + 2 * c.padding - c.dilation * (c.K - 1) - 1) / c.stride + 1;
    const std::vector<double> want = reference_conv1d(values_of(x), values_of(w), c.N, c.L, c.C_in, c.C_out, c.K,
                                                      c.stride, c.padding, c.dilation, c.groups, L_out);
    for_each_kernel_set([&] {
      const Array out = conv1d(x, w, c.stride, c.padding, c.dilation, c.groups);
      ASSERT_EQ(out.shape(), (Shape{c.N, L_out, c.C_out}));
      EXPECT_EQ(out.dtype(), promote_types(c.x_type, c.w_type));
      EXPECT_LT(relative_error(values_of(out), want), tolerance_for(out.dtype()));
    });
  }
}

TEST(Conv1d, RejectsChannelsThatDoNotFitTheGroups) {
  EXPECT_THROW(conv1d(zeros({1, 8, 6}), zeros({4, 3, 4}), 1, 0, 1, 1), ArrayError);
  EXPECT_THROW(conv1d(zeros({1, 8, 6}), zeros({4, 3, 3}), 1, 0, 1, 4), ArrayError);
  EXPECT_THROW(conv1d(zeros({1, 2, 4}), zeros({4, 5, 4}), 1, 0, 1, 1), ArrayError);  // kernel longer than input
  EXPECT_THROW(conv1d(zeros({1, 8, 4}), zeros({4, 3, 4}), 0, 0, 1, 1), ArrayError);
}

TEST(Conv1dTaps, MatchesReferenceForWeightsStoredPerTap) {
  // These weights are stored as [K, C_in, C_out], with the tap first, unlike the [C_out, K, C_in /
  // groups] of conv1d. There is no padding, stride or grouping.
  struct Case {
    int N, L, C_in, C_out, K, dilation;
    Dtype x_type, w_type;
    bool with_bias;
  };
  const Case cases[] = {
      {1, 13, 8, 6, 7, 1, bfloat16, bfloat16, true},     {1, 80, 16, 300, 7, 9, bfloat16, bfloat16, true},
      {2, 300, 8, 5, 3, 3, float32, float16, false},     {1, 1, 4, 4, 1, 1, float32, float32, true},
      {1, 190, 200, 24, 7, 3, bfloat16, bfloat16, true},  // two row tiles share the converted weights
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "L " << c.L << " C " << c.C_in << "->" << c.C_out << " K " << c.K
                                      << " dilation " << c.dilation);
    const Array x = random_array({c.N, c.L, c.C_in}, c.x_type, 70);
    const Array w = random_array({c.K, c.C_in, c.C_out}, c.w_type, 71);
    const Array b = random_array({c.C_out}, c.w_type, 72);
    // Without padding the output loses (K - 1) * dilation rows: 80 rows with 7 taps 9 apart leave
    // 80 - 54 = 26.
    const int T = c.L - (c.K - 1) * c.dilation;
    const std::vector<double> xv = values_of(x), wv = values_of(w), bv = values_of(b);
    std::vector<double> want(static_cast<std::size_t>(c.N * T * c.C_out));
    for (int n = 0; n < c.N; ++n)
      for (int t = 0; t < T; ++t)
        for (int o = 0; o < c.C_out; ++o) {
          // The bias is one value per output channel and starts the sum; without one the sum
          // starts at 0.
          double sum = c.with_bias ? bv[o] : 0.0;
          for (int k = 0; k < c.K; ++k)
            for (int i = 0; i < c.C_in; ++i)
              sum += xv[(n * c.L + t + k * c.dilation) * c.C_in + i] * wv[(k * c.C_in + i) * c.C_out + o];
          want[(n * T + t) * c.C_out + o] = sum;
        }
    const Array out = conv1d_taps(x, w, c.with_bias ? std::optional<Array>(b) : std::nullopt, c.dilation);
    ASSERT_EQ(out.shape(), (Shape{c.N, T, c.C_out}));
    EXPECT_LT(relative_error(values_of(out), want), tolerance_for(out.dtype()));
  }
  // Each tap has weights for 7 input channels while the input has 8.
  EXPECT_THROW(conv1d_taps(zeros({1, 4, 8}), zeros({3, 7, 2}), std::nullopt, 1), ArrayError);
  EXPECT_THROW(conv1d_taps(zeros({1, 4, 8}), zeros({3, 8, 2}), std::nullopt, 3), ArrayError);  // taps reach 7 rows
}

// ---- activations ---------------------------------------------------------------------------

TEST(Activations, SnakeUsesItsParametersAsStored) {
  const int C = 37;
  const Array x = random_array({1, 50, C}, bfloat16, 80, 4.0f);
  const Array a = random_array({C}, float32, 81, 2.0f);
  const Array ib = random_array({C}, float32, 82, 2.0f);
  // The third argument multiplies the squared sine directly. A caller whose parameters are stored
  // as logarithms or reciprocals must convert them first.
  const std::vector<double> xv = values_of(x), av = values_of(a), bv = values_of(ib);
  std::vector<double> want(xv.size());
  for (std::size_t i = 0; i < xv.size(); ++i) {
    // Channels are the last axis, so i % C picks the parameters that belong to element i.
    const double s = std::sin(av[i % C] * xv[i]);
    want[i] = xv[i] + bv[i % C] * s * s;
  }
  const Array out = snake(x, a, ib);
  // The float32 parameters do not lift the result; it keeps the type of `x`. A parameter list
  // shorter than the channels is refused at the end.
  EXPECT_EQ(out.dtype(), bfloat16);
  EXPECT_LT(relative_error(values_of(out), want), tolerance_for(bfloat16));
  EXPECT_THROW(snake(x, zeros({C - 1}), ib), ArrayError);
}

// Besides the random inputs there is one fixed point for GELU. Its expected value uses erfc,
// because 1 + erf(-z) equals erfc(z) without the loss of digits from adding numbers of opposite
// sign; at -1.5 it is about -0.1002. The limit of 1e-6 there is far tighter than the gap to the
// tanh form.
TEST(Activations, GeluIsExactAndSiluMatchesReference) {
  for (Dtype dtype : {float32, bfloat16, float16}) {
    SCOPED_TRACE(dtype_name(dtype));
    const Array x = random_array({3, 1000}, dtype, 60, 6.0f);
    const std::vector<double> xv = values_of(x);
    std::vector<double> want_gelu(xv.size()), want_silu(xv.size());
    for (std::size_t i = 0; i < xv.size(); ++i) {
      want_gelu[i] = 0.5 * xv[i] * (1.0 + std::erf(xv[i] / std::sqrt(2.0)));
      want_silu[i] = xv[i] / (1.0 + std::exp(-xv[i]));
    }
    const Array g = gelu(x), s = silu(x);
    EXPECT_EQ(g.dtype(), dtype);
    EXPECT_LT(relative_error(values_of(g), want_gelu), tolerance_for(dtype));
    EXPECT_LT(relative_error(values_of(s), want_silu), tolerance_for(dtype));
  }
  // GELU by erf, not the tanh approximation: they differ by ~1.6e-4 at x = -1.5.
  EXPECT_NEAR(gelu(Array(std::vector<float>{-1.5f}, {1})).item<float>(), -0.5 * 1.5 * std::erfc(1.5 / std::sqrt(2.0)),
              1e-6);
}

}  // namespace
}  // namespace quillen::array
