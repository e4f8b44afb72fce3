// Dense products (matmul, addmm, linear) against a double-precision reference.
#include <gtest/gtest.h>

#include "engine/array/nn.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using testing::for_each_kernel_set;
using testing::random_array;
using testing::random_values;
using testing::reference_matmul;
using testing::relative_error;
using testing::tolerance_for;
using testing::transposed;
using testing::values_of;

// One product of an [M, K] left operand and a right operand with K inputs and N outputs. Matmul
// stores the right one as [K, N], Linear as [N, K]. With K = 0 every sum is empty, so the
// reference is all zeros and relative_error divides by its floor of 1e-6: the output must then be
// zero to within about 2e-11.
struct ProductCase {
  int M, K, N;
  Dtype x_type, w_type;
};

// Small M takes our kernels (with every tail: K and N not multiples of the vector
// width; for x·M only M = 1), larger M the sgemm tiles (N across several column
// tiles, M across row tiles).
const ProductCase kProductCases[] = {
    {1, 1, 1, float32, float32},      {1, 17, 7, float32, float32},     {1, 64, 33, float32, bfloat16},
    {1, 1000, 130, float32, float16}, {3, 129, 45, bfloat16, bfloat16}, {8, 40, 67, float16, float16},
    {9, 70, 300, float32, float32},   {40, 33, 129, float32, bfloat16}, {300, 65, 260, float32, float16},
    {520, 24, 5, bfloat16, float32},  {2, 0, 3, float32, float32},
};

TEST(Matmul, MatchesReferenceOverShapesAndTypes) {
  for (const ProductCase& c : kProductCases) {
    SCOPED_TRACE(::testing::Message() << c.M << "x" << c.K << "x" << c.N << " " << dtype_name(c.x_type) << " "
                                      << dtype_name(c.w_type));
    const Array a = random_array({c.M, c.K}, c.x_type, 11);
    const Array b = random_array({c.K, c.N}, c.w_type, 12);
    // The reference does not depend on the kernels, so it is computed once and each kernel set is
    // held to the same numbers.
    const std::vector<double> want = reference_matmul(values_of(a), values_of(b), c.M, c.K, c.N);
    for_each_kernel_set([&] {
      const Array out = matmul(a, b);
      EXPECT_EQ(out.shape(), (Shape{c.M, c.N}));
      EXPECT_EQ(out.dtype(), promote_types(c.x_type, c.w_type));
      EXPECT_LT(relative_error(values_of(out), want), tolerance_for(out.dtype()));
    });
  }
}

// linear multiplies by the transpose of its weight. The extra leading 1 in x checks that a batch
// dimension is carried into the result.
TEST(Linear, MatchesReferenceForWeightsStoredOutputsByInputs) {
  for (const ProductCase& c : kProductCases) {
    SCOPED_TRACE(::testing::Message() << c.M << "x" << c.K << "x" << c.N << " " << dtype_name(c.x_type) << " "
                                      << dtype_name(c.w_type));
    const Array x = random_array({1, c.M, c.K}, c.x_type, 21);
    const Array w = random_array({c.N, c.K}, c.w_type, 22);
    // reference_matmul wants its second factor as [K, N], so the [N, K] weight is turned first.
    const std::vector<double> want = reference_matmul(values_of(x), transposed(values_of(w), c.N, c.K), c.M, c.K, c.N);
    for_each_kernel_set([&] {
      const Array out = linear(x, w);
      EXPECT_EQ(out.shape(), (Shape{1, c.M, c.N}));
      EXPECT_LT(relative_error(values_of(out), want), tolerance_for(out.dtype()));
    });
  }
}

TEST(Linear, ReadsAStridedWeightView) {
  const Array full = random_array({10, 48}, bfloat16, 31);
  // Element [i, j] of the view is buffer element 104 + 48 * i + j. The last one, [6, 31], is 104 +
  // 288 + 31 = 423, which is row 8, column 39 of `full`. Code that took the rows as packed would
  // step by 32 and read the wrong weights from the second row on.
  const Array w(full.buffer(), {7, 32}, {48, 1}, 2 * 48 + 8, bfloat16);  // rows 2..8, columns 8..39
  const Array x = random_array({2, 32}, float32, 32);
  const std::vector<double> want = reference_matmul(values_of(x), transposed(values_of(w), 7, 32), 2, 32, 7);
  EXPECT_LT(relative_error(values_of(linear(x, w)), want), 1e-6);
}

// Batch dimensions [2, 1] and [3] broadcast to [2, 3]: each matrix of `a` meets each matrix of
// `b`.
TEST(Matmul, BroadcastsBatchDimensions) {
  const Array a = random_array({2, 1, 3, 4}, float32, 41);
  const Array b = random_array({3, 4, 5}, float32, 42);
  const Array out = matmul(a, b);
  // A wrong shape must stop the test here, because the slices of `ov` below rely on 6 matrices of
  // 15 values.
  ASSERT_EQ(out.shape(), (Shape{2, 3, 3, 5}));
  const std::vector<double> av = values_of(a), bv = values_of(b), ov = values_of(out);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      // Matrices hold 12 values in `a`, 20 in `b` and 15 in the result. Batch (1, 2) takes `a`
      // from 12, `b` from 40 and the result from (1 * 3 + 2) * 15 = 75 up to its end at 90.
      const std::vector<double> ai(av.begin() + i * 12, av.begin() + (i + 1) * 12);
      const std::vector<double> bj(bv.begin() + j * 20, bv.begin() + (j + 1) * 20);
      const std::vector<double> want = reference_matmul(ai, bj, 3, 4, 5);
      const std::vector<double> got(ov.begin() + (i * 3 + j) * 15, ov.begin() + (i * 3 + j + 1) * 15);
      EXPECT_LT(relative_error(got, want), 1e-6) << "batch " << i << "," << j;
    }
}

// A vector on the left acts as a 1 x 4 row, on the right as a 4 x 1 column, and the added
// dimension is dropped from the result. With vectors on both sides nothing remains, hence 0
// dimensions.
TEST(Matmul, TreatsOneDimensionalOperandsAsRowAndColumn) {
  const Array v = random_array({4}, float32, 51);
  const Array m = random_array({4, 3}, float32, 52);
  const Array row = matmul(v, m);
  EXPECT_EQ(row.shape(), (Shape{3}));
  EXPECT_LT(relative_error(values_of(row), reference_matmul(values_of(v), values_of(m), 1, 4, 3)), 1e-6);
  const Array column = matmul(Array(random_values(12, 53), {3, 4}), v);
  EXPECT_EQ(column.shape(), (Shape{3}));
  const Array dot = matmul(v, v);
  EXPECT_EQ(dot.ndim(), 0);
}

TEST(Addmm, AddsTheBroadcastAddendWithBothFactors) {
  // c as a per-column bias, a per-row column, and a full matrix; small and large M.
  for (int M : {2, 40, 300})
    for (const Shape& c_shape : {Shape{6}, Shape{1, M, 1}, Shape{M, 6}}) {
      SCOPED_TRACE(::testing::Message() << "M " << M << " c " << shape_string(c_shape));
      const Array c = random_array(c_shape, bfloat16, 61);
      const Array a = random_array({1, M, 5}, bfloat16, 62);
      const Array b = random_array({5, 6}, bfloat16, 63);
      // 0.5 scales the product and 2.0 the addend. The factors differ, so swapping or dropping one
      // would change the result.
      const Array out = addmm(c, a, b, 0.5f, 2.0f);
      EXPECT_EQ(out.dtype(), bfloat16);
      ASSERT_EQ(out.shape(), (Shape{1, M, 6}));
      std::vector<double> want = reference_matmul(values_of(a), values_of(b), M, 5, 6);
      const std::vector<double> cv = values_of(c);
      for (int m = 0; m < M; ++m)
        for (int n = 0; n < 6; ++n) {
          // Picks the addend by the shape of c. For m = 1, n = 4 the bias gives cv[4], the column
          // cv[1] and the full matrix cv[1 * 6 + 4] = cv[10].
          const double addend = c_shape.size() == 1 ? cv[n] : c_shape.back() == 1 ? cv[m] : cv[m * 6 + n];
          want[m * 6 + n] = 2.0 * addend + 0.5 * want[m * 6 + n];
        }
      EXPECT_LT(relative_error(values_of(out), want), tolerance_for(bfloat16));
    }
}

// Each call breaks one rule: inner sizes 3 and 4, batches 2 and 3 that do not broadcast, an
// integer operand, 3 inputs against a weight with 5, a one-dimensional weight, and an addend of 7
// for rows of 5.
TEST(Matmul, RejectsShapesAndTypesThatDoNotFit) {
  EXPECT_THROW(matmul(zeros({2, 3}), zeros({4, 5})), ArrayError);
  EXPECT_THROW(matmul(zeros({2, 2, 3}), zeros({3, 3, 5})), ArrayError);
  EXPECT_THROW(matmul(zeros({2, 3}, int32), zeros({3, 5})), ArrayError);
  EXPECT_THROW(linear(zeros({2, 3}), zeros({4, 5})), ArrayError);
  EXPECT_THROW(linear(zeros({2, 3}), zeros({3})), ArrayError);
  EXPECT_THROW(addmm(zeros({7}), zeros({2, 3}), zeros({3, 5})), ArrayError);
}

}  // namespace
}  // namespace quillen::array
