// Reductions, arg-max, top-k, softmax and the shape, slice, join and gather
// operations, against naive references over tables of shapes and dtypes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "engine/array/tests/array_test_support.h"

namespace quillen::array {
namespace {

using testing::expect_close;
using testing::identical;
using testing::random_array;
using testing::rounding_tolerance;
using testing::values_of;

// Naive reduction over one axis of a row-major value list.
std::vector<double> reduce_axis(const std::vector<double>& values, const Shape& shape, int axis,
                                double (*fold)(double, double), double start) {
  // Row-major layout puts element (o, k, i) at (o * n + k) * inner + i. For shape {3, 5, 7} and
  // axis 1, outer is 3 and inner is 7, so (2, 4, 6) is value (2 * 5 + 4) * 7 + 6 = 104. The axis
  // must already be non-negative.
  int outer = 1, inner = 1;
  for (int d = 0; d < axis; ++d) outer *= shape[d];
  for (int d = axis + 1; d < int(shape.size()); ++d) inner *= shape[d];
  const int n = shape[axis];
  // Starting each slot from `start` also fixes the answer for an axis of length 0, where the fold
  // never runs.
  std::vector<double> out(std::size_t(outer * inner), start);
  for (int o = 0; o < outer; ++o)
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < inner; ++i) {
        double& slot = out[std::size_t(o * inner + i)];
        slot = fold(slot, values[std::size_t((o * n + k) * inner + i)]);
      }
  return out;
}

struct ReduceShape {
  // A negative axis counts from the end; the library receives it as written, the reference does
  // not.
  Shape shape;
  int axis;
};

// The reduced axis is first, middle and last in turn, with lengths from 5 to 5000, so both
// adjacent and widely spaced elements get folded.
const ReduceShape kReduceShapes[] = {
    {{17}, 0}, {{4, 9}, 1}, {{4, 9}, 0}, {{3, 5, 7}, 1}, {{2, 3000}, -1}, {{129, 65}, 0}, {{1, 1, 5000}, 2},
};

TEST(Reductions, SumMeanMaxMinMatchTheReference) {
  // Each case takes the next seed, so the data differs between cases but repeats from run to run.
  std::uint32_t seed = 1;
  for (const auto& c : kReduceShapes) {
    for (Dtype dtype : {float32, bfloat16, float16, int32}) {
      Array a = random_array(c.shape, dtype, seed++, -8, 8);
      // reduce_axis indexes the shape directly, so -1 on {2, 3000} has to become 1 first.
      const int axis = c.axis < 0 ? c.axis + int(c.shape.size()) : c.axis;
      const std::vector<double> x = values_of(a);
      const std::string label = shape_string(c.shape) + " axis " + std::to_string(c.axis) + " " + dtype_name(dtype);
      const int n = c.shape[axis];
      // The sum check scales this by 2 * sqrt(n), because rounding error grows with the number of
      // terms: about 8.2 times for n = 17 and 141 times for n = 5000.
      const double tolerance = rounding_tolerance(dtype) + 1e-5;

      Array s = sum(a, c.axis);
      EXPECT_EQ(s.dtype(), dtype) << label;
      std::vector<double> expected = reduce_axis(
          x, c.shape, axis, [](double p, double v) { return p + v; }, 0.0);
      // Float sums accumulate in float32: compare relative to the sum of magnitudes.
      expect_close(values_of(s), expected, tolerance * std::sqrt(double(n)) * 2, "sum " + label);

      Array m = mean(a, c.axis, true);
      // With the axis kept, {3, 5, 7} reduced over axis 1 must come back as {3, 1, 7}.
      Shape kept = c.shape;
      kept[std::size_t(axis)] = 1;
      EXPECT_EQ(m.shape(), kept) << label;
      // An integer mean is rarely whole, so int32 input has to give float32.
      EXPECT_EQ(m.dtype(), is_floating_point(dtype) ? dtype : float32);
      // This turns the expected sums into means in place, so the sum comparison has to come before
      // it.
      for (double& v : expected) v /= n;
      expect_close(values_of(m), expected, tolerance * 2, "mean " + label);

      // Max and min pick an element that is already stored, so nothing is rounded and the
      // tolerance is 0. The infinite start values lose to any finite element.
      expect_close(values_of(max(a, c.axis)),
                   reduce_axis(
                       x, c.shape, axis, [](double p, double v) { return std::max(p, v); }, -INFINITY),
                   0, "max " + label);
      expect_close(values_of(min(a, c.axis)),
                   reduce_axis(
                       x, c.shape, axis, [](double p, double v) { return std::min(p, v); }, INFINITY),
                   0, "min " + label);
    }
  }
}

TEST(Reductions, SeveralAxesAllAxesAndSpecialCases) {
  Array a = reshape(arange(0.0, 24.0, 1.0), {2, 3, 4});
  // Element (i, j, k) is 12i + 4j + k, so summing over i and k gives 32j + 60: 60, 92 and 124.
  EXPECT_EQ(sum(a, std::vector<int>{0, 2}).to_vector<float>(), (std::vector<float>{60, 92, 124}));
  EXPECT_EQ(sum(a).item<float>(), 276.0f);
  EXPECT_EQ(sum(a, true).shape(), (Shape{1, 1, 1}));
  EXPECT_EQ(max(a).item<float>(), 23.0f);
  // Summing bools counts the true ones, which needs an integer result rather than a bool.
  EXPECT_EQ(sum(Array(std::vector<bool>{true, true, false}, {3})).dtype(), int32);
  EXPECT_EQ(sum(Array(std::vector<bool>{true, true, false}, {3})).item<int>(), 2);
  EXPECT_EQ(sum(Array(std::vector<std::uint32_t>{0xFFFFFFFFu, 2u}, {2})).item<std::uint32_t>(), 1u);  // wraps
  // With only negative values, a maximum that wrongly started from 0 would show up here.
  EXPECT_EQ(max(Array(std::vector<std::int32_t>{-5, -2, -9}, {3})).item<int>(), -2);
  // The NaN must survive the larger-looking 3 that follows it.
  EXPECT_TRUE(std::isnan(max(Array(std::vector<float>{1, NAN, 3}, {3})).item<float>()));
  // An empty sum has the identity 0, but an empty maximum has no value to return, so the next line
  // expects a throw.
  EXPECT_EQ(sum(zeros({0, 3}), 0).to_vector<float>(), (std::vector<float>{0, 0, 0}));
  EXPECT_THROW(max(zeros({0, 3}), 0), ArrayError);
  EXPECT_THROW(sum(a, 3), ArrayError);
  EXPECT_EQ(any(Array(std::vector<bool>{false, true}, {2}), {0}).item<bool>(), true);
  EXPECT_EQ(all(Array(std::vector<bool>{false, true}, {2}), {0}).item<bool>(), false);
  EXPECT_EQ(sum(a, std::vector<int>{}).item<float>(), 276.0f);  // an empty list: every axis
  EXPECT_EQ(any(Array(std::vector<bool>{false, false}, {2}), {}).item<bool>(), false);
  // Along axis 0 each column accumulates separately: 1 then 1 + 3 = 4, and 2 then 2 + 4 = 6.
  EXPECT_EQ(cumsum(Array(std::vector<float>{1, 2, 3, 4}, {2, 2}), 0).to_vector<float>(),
            (std::vector<float>{1, 2, 4, 6}));
  EXPECT_EQ(cumsum(Array(std::vector<std::int32_t>{1, 2, 3}, {3}), 0).to_vector<int>(), (std::vector<int>{1, 3, 6}));
}

TEST(ArgReductions, FirstIndexWinsTiesAndNanIsTheLargest) {
  Array ties(std::vector<float>{1, 5, 5, 2, 5}, {5});
  EXPECT_EQ(argmax(ties).item<std::uint32_t>(), 1u);
  EXPECT_EQ(argmax(ties).dtype(), uint32);
  EXPECT_EQ(argmin(Array(std::vector<float>{3, 1, 1}, {3})).item<int>(), 1);
  // No element is greater than -infinity, so a search that starts there and only accepts larger
  // values must still end on a valid index.
  Array all_minus_inf = full({4}, -INFINITY);
  EXPECT_EQ(argmax(all_minus_inf).item<int>(), 0);
  EXPECT_EQ(argmax(Array(std::vector<float>{1, NAN, 7}, {3})).item<int>(), 1);
  Array rows(std::vector<float>{0, 3, 3, 9, 9, 1}, {2, 3});
  // Row {0, 3, 3} ties at 1 and 2, row {9, 9, 1} ties at 0 and 1; the lower index is expected from
  // both.
  EXPECT_EQ(argmax(rows, 1).to_vector<int>(), (std::vector<int>{1, 0}));
  EXPECT_EQ(argmax(rows, 0).to_vector<int>(), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(argmax(rows, 1, true).shape(), (Shape{2, 1}));
  EXPECT_EQ(argmax(Array(std::vector<std::int32_t>{-3, 4, 4}, {3})).item<int>(), 1);
  // A row without elements has no index to return.
  EXPECT_THROW(argmax(zeros({2, 0}), 1), ArrayError);
}

TEST(ArgReductions, ArgmaxAndTopkMatchTheReferenceOnWideRows) {
  std::uint32_t seed = 40;
  for (Dtype dtype : {float32, bfloat16, float16}) {
    // 3073 is one more than 3072, so a row handled in equal blocks that divide 3072 leaves a
    // single element over.
    for (int width : {1, 7, 3072, 3073}) {
      Array logits = random_array({3, width}, dtype, seed++);
      std::vector<double> x = values_of(logits);
      std::vector<std::uint32_t> got = argmax(logits, -1).to_vector<std::uint32_t>();
      for (int r = 0; r < 3; ++r) {
        auto row = x.begin() + r * width;
        // std::max_element returns the first of several equal maxima, which is the same tie rule
        // argmax has to follow.
        EXPECT_EQ(got[std::size_t(r)], std::uint32_t(std::max_element(row, row + width) - row)) << width;
      }
      // The last k asks for the whole row, which makes topk a full descending sort.
      for (int k : {1, std::min(width, 50), width}) {
        Array top = topk(logits, k);
        Array top_index = argtopk(logits, k);
        ASSERT_EQ(top.shape(), (Shape{3, k}));
        EXPECT_EQ(top.dtype(), dtype);
        std::vector<double> values = values_of(top);
        std::vector<std::uint32_t> indices = top_index.to_vector<std::uint32_t>();
        for (int r = 0; r < 3; ++r) {
          std::vector<int> order(static_cast<std::size_t>(width));
          std::iota(order.begin(), order.end(), 0);
          auto row = x.begin() + r * width;
          // The sort must be stable and the comparison strict: equal values then keep ascending
          // indices, so there is exactly one correct order to compare with.
          std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return row[i] > row[j]; });
          for (int j = 0; j < k; ++j) {
            ASSERT_EQ(indices[std::size_t(r * k + j)], std::uint32_t(order[std::size_t(j)]))
                << "row " << r << " rank " << j;
            // Exact equality holds because topk returns stored elements and does no arithmetic on
            // them.
            ASSERT_EQ(values[std::size_t(r * k + j)], row[order[std::size_t(j)]]);
          }
        }
      }
    }
  }
  // k must lie between 1 and the axis length, so both 0 and 6 of 5 are refused.
  EXPECT_THROW(topk(zeros({5}), 0), ArrayError);
  EXPECT_THROW(topk(zeros({5}), 6), ArrayError);
  // Along a leading axis.
  Array columns(std::vector<float>{1, 9, 8, 2, 5, 5}, {3, 2});
  // The columns are {1, 8, 5} and {9, 2, 5}. Their two largest are 8, 5 and 9, 5, which read row
  // by row give 8, 9, 5, 5.
  EXPECT_EQ(topk(columns, 2, 0).to_vector<float>(), (std::vector<float>{8, 9, 5, 5}));
  EXPECT_EQ(min(topk(Array(std::vector<float>{1, 3, 3, 2}, {4}), 1), true).item<float>(), 3.0f);
}

TEST(Softmax, MatchesTheReferenceAndSumsToOne) {
  std::uint32_t seed = 70;
  for (Dtype dtype : {float32, bfloat16, float16}) {
    for (const Shape& shape : {Shape{5}, Shape{3, 3072}, Shape{2, 4, 33}}) {
      Array x = random_array(shape, dtype, seed++, -20, 20);
      Array p = softmax(x, -1);
      EXPECT_EQ(p.dtype(), dtype);
      const int n = shape.back();
      std::vector<double> in = values_of(x), expected(in.size());
      for (std::size_t r = 0; r < in.size() / std::size_t(n); ++r) {
        // Subtracting the peak makes the largest term exp(0) = 1, so the total is at least 1 and
        // cannot overflow. The shift cancels in the quotient.
        double peak = -INFINITY, total = 0;
        for (int i = 0; i < n; ++i) peak = std::max(peak, in[r * std::size_t(n) + std::size_t(i)]);
        for (int i = 0; i < n; ++i) total += std::exp(in[r * std::size_t(n) + std::size_t(i)] - peak);
        for (int i = 0; i < n; ++i)
          expected[r * std::size_t(n) + std::size_t(i)] =
              std::exp(in[r * std::size_t(n) + std::size_t(i)] - peak) / total;
      }
      expect_close(values_of(p), expected, rounding_tolerance(dtype) + 2e-6,
                   std::string("softmax ") + dtype_name(dtype));
    }
  }
  // Over a leading axis and over two axes.
  Array x = random_array({4, 3}, float32, 9);
  Array by_column = softmax(x, 0);
  EXPECT_NEAR(sum(by_column, 0).to_vector<float>()[2], 1.0f, 1e-6);
  // Over two axes all twelve elements share one total, so the whole array sums to 1, not each row.
  EXPECT_NEAR(sum(softmax(x, std::vector<int>{0, 1})).item<float>(), 1.0f, 1e-6);
  Array masked(std::vector<float>{-INFINITY, 0.0f, -INFINITY}, {3});
  // A masked entry must get a weight of exactly 0, and the single finite entry exactly 1, hence no
  // tolerance.
  EXPECT_EQ(softmax(masked).to_vector<float>(), (std::vector<float>{0, 1, 0}));
  EXPECT_NEAR(logsumexp(Array(std::vector<float>{0, 0}, {2}), 0).item<float>(), std::log(2.0f), 1e-6);
  // Subtracting the peak here would give -infinity minus -infinity, which is NaN; the expected
  // answer is log(0) = -infinity.
  EXPECT_EQ(logsumexp(full({3}, -INFINITY), 0).item<float>(), -INFINITY);
}

TEST(Reductions, StridedViewsGiveTheSameResultsAsTheirPackedCopies) {
  Array base = random_array({6, 40, 3100}, float32, 77);
  // The view has shape {3, 13, 3095}: rows 1, 3, 5, then every third index from 3 to 39, then 5 to
  // 3099.
  Array view = slice(base, {1, 3, 5}, {6, 40, 3100}, {2, 3, 1});  // strided on two axes
  ASSERT_FALSE(view.is_contiguous());
  Array packed = copy(view);
  // The comparison allows no tolerance, so the order in which floats are added may not depend on
  // the memory layout.
  EXPECT_TRUE(identical(sum(view, -1), sum(packed, -1)));
  EXPECT_TRUE(identical(max(view, 1), max(packed, 1)));
  EXPECT_TRUE(identical(argmax(view, -1), argmax(packed, -1)));
  EXPECT_TRUE(identical(softmax(view, -1), softmax(packed, -1)));
  EXPECT_TRUE(identical(topk(view, 5, -1), topk(packed, 5, -1)));
  EXPECT_TRUE(identical(take(view, Array(std::vector<std::int32_t>{2, 0}, {2}), 1),
                        take(packed, Array(std::vector<std::int32_t>{2, 0}, {2}), 1)));
  EXPECT_TRUE(identical(transpose(view, {2, 0, 1}), transpose(packed, {2, 0, 1})));
  EXPECT_TRUE(identical(concatenate({view, view}, 1), concatenate({packed, packed}, 1)));
}

TEST(Reductions, ResultsAreIdenticalForOneAndEightThreads) {
  // The inputs are built once, outside the lambdas, so repeated runs of a lambda read the same
  // values.
  Array wide = random_array({64, 3072}, bfloat16, 90);
  Array tall = random_array({4096, 33}, float32, 91);
  // Float addition is not associative, so these sums agree only if terms are grouped the same way
  // whatever the thread count.
  testing::expect_same_for_thread_counts([&] { return sum(wide, -1); }, "sum rows");
  testing::expect_same_for_thread_counts([&] { return sum(tall, 0); }, "sum columns");
  testing::expect_same_for_thread_counts([&] { return softmax(wide, -1); }, "softmax");
  testing::expect_same_for_thread_counts([&] { return argmax(wide, -1); }, "argmax");
  testing::expect_same_for_thread_counts([&] { return topk(wide, 50, -1); }, "topk");
  testing::expect_same_for_thread_counts([&] { return mean(tall, 1); }, "mean");
}

TEST(Shapes, ReshapeTransposeSqueezeExpand) {
  Array a = reshape(arange(0.0, 24.0, 1.0), {2, 3, 4});
  EXPECT_EQ(reshape(a, {4, -1}).shape(), (Shape{4, 6}));
  EXPECT_EQ(reshape(a, {4, -1}).buffer(), a.buffer());  // a view
  // 24 elements do not divide by 5, two unknown lengths have no single answer, and {2, 3} holds
  // only 6 elements.
  EXPECT_THROW(reshape(a, {5, -1}), ArrayError);
  EXPECT_THROW(reshape(a, {-1, -1}), ArrayError);
  EXPECT_THROW(reshape(a, {2, 3}), ArrayError);
  Array t = transpose(a, {2, 0, 1});
  EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
  std::vector<float> x = a.to_vector<float>(), y = t.to_vector<float>();
  // Result axis 0 is source axis 2, so y(i, j, k) equals x(j, k, i). For example y(1, 0, 2) at
  // position 8 is x(0, 2, 1) at position 9.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 3; ++k) ASSERT_EQ(y[std::size_t((i * 2 + j) * 3 + k)], x[std::size_t((j * 3 + k) * 4 + i)]);
  // A transposed view would have strides out of order, so this shows that the elements were moved
  // into packed storage.
  EXPECT_TRUE(t.is_contiguous());
  EXPECT_EQ(transpose(reshape(arange(0.0, 6.0, 1.0), {2, 3})).to_vector<float>(),
            (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // Axis 0 appears twice and axis 2 not at all, so this is no permutation.
  EXPECT_THROW(transpose(a, {0, 0, 1}), ArrayError);
  EXPECT_EQ(swapaxes(a, 0, 2).shape(), (Shape{4, 3, 2}));
  EXPECT_EQ(moveaxis(a, 0, -1).shape(), (Shape{3, 4, 2}));
  // The positions refer to the result: of its five axes, 0 and 3 are the new ones of length 1.
  Array e = expand_dims(a, {0, 3});
  EXPECT_EQ(e.shape(), (Shape{1, 2, 3, 1, 4}));
  EXPECT_EQ(squeeze(e).shape(), (Shape{2, 3, 4}));
  EXPECT_EQ(squeeze(e, 3).shape(), (Shape{1, 2, 3, 4}));
  // Axis 1 has length 2, and removing it would lose elements.
  EXPECT_THROW(squeeze(e, 1), ArrayError);
  EXPECT_EQ(flatten(a).shape(), (Shape{24}));
  // Both ends are included: axes 1 and 2 merge into 3 * 4 = 12.
  EXPECT_EQ(flatten(a, 1, 2).shape(), (Shape{2, 12}));
  // A reshaped strided view is copied, keeping the element order.
  Array column = slice(reshape(arange(0.0, 6.0, 1.0), {3, 2}), {0, 1}, {3, 2});
  EXPECT_EQ(reshape(column, {3}).to_vector<float>(), (std::vector<float>{1, 3, 5}));
}

TEST(Slicing, SliceIsAViewWithNumpyBounds) {
  Array a = reshape(arange(0.0, 20.0, 1.0), {4, 5});
  // Starts are included and stops are not: rows 1 to 2 and columns 1 to 3, so the first element is
  // 5 + 1 = 6.
  Array s = slice(a, {1, 1}, {3, 4});
  EXPECT_EQ(s.buffer(), a.buffer());
  EXPECT_EQ(s.shape(), (Shape{2, 3}));
  EXPECT_EQ(s.to_vector<float>(), (std::vector<float>{6, 7, 8, 11, 12, 13}));
  EXPECT_EQ(slice(a, {-1, 0}, {4, 5}).to_vector<float>(), (std::vector<float>{15, 16, 17, 18, 19}));
  EXPECT_EQ(slice(a, {0, 3}, {1, 100}).to_vector<float>(), (std::vector<float>{3, 4}));  // clamped
  // A start beyond the stop gives an empty array, not an error.
  EXPECT_EQ(slice(a, {3, 0}, {1, 5}).size(), 0u);
  // Steps of 3 and 2 pick rows 0 and 3 and columns 0, 2 and 4.
  EXPECT_EQ(slice(a, {0, 0}, {4, 5}, {3, 2}).to_vector<float>(), (std::vector<float>{0, 2, 4, 15, 17, 19}));
  EXPECT_THROW(slice(a, {0}, {1}), ArrayError);
  EXPECT_THROW(slice(a, {0, 0}, {1, 1}, {1, 0}), ArrayError);
  // A slice of a slice.
  EXPECT_EQ(slice(s, {1, 0}, {2, 2}).to_vector<float>(), (std::vector<float>{11, 12}));
  std::vector<Array> parts = split(a, 5, 1);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[2].to_vector<float>(), (std::vector<float>{2, 7, 12, 17}));
  // A list gives cut positions, not sizes: cutting four rows at 1 and 3 leaves 1, 2 and 1 rows, so
  // the middle part is {2, 5}.
  EXPECT_EQ(split(a, Shape{1, 3}, 0)[1].shape(), (Shape{2, 5}));
  EXPECT_THROW(split(a, 3, 1), ArrayError);
}

TEST(Slicing, SliceUpdateWritesInPlaceOnlyForASoleOwner) {
  // A bfloat16 cache [1, kv, capacity, d] with one new slot written per step.
  const int kv = 2, capacity = 8, d = 4;
  Array cache = zeros({1, kv, capacity, d}, bfloat16);
  const void* storage = cache.raw_data();
  for (int p = 0; p < 3; ++p) {
    Array k = full({1, kv, 1, d}, double(p + 1), float32);
    // The move gives up this variable's hold on the buffer. Without it the cache would have two
    // holders during the call and be copied at each step.
    cache = slice_update(std::move(cache), k, {0, 0, p, 0}, {1, kv, p + 1, d});
    EXPECT_EQ(cache.raw_data(), storage) << "step " << p << " copied the cache";
  }
  // The float32 updates were converted to the dtype of the cache, not the other way round.
  EXPECT_EQ(cache.dtype(), bfloat16);
  std::vector<float> values = cache.to_vector<float>();
  for (int h = 0; h < kv; ++h)
    for (int slot = 0; slot < capacity; ++slot)
      for (int i = 0; i < d; ++i)
        ASSERT_EQ(values[std::size_t(((h * capacity) + slot) * d + i)], slot < 3 ? float(slot + 1) : 0.0f);

  // Someone else holds the buffer: the update goes to a copy.
  Array shared = zeros({4});
  Array other = shared;
  Array updated = slice_update(shared, Array(std::vector<float>{7}, {1}), {1}, {2});
  EXPECT_EQ(other.to_vector<float>(), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(updated.to_vector<float>(), (std::vector<float>{0, 7, 0, 0}));
  Array view = slice(updated, {0}, {2});
  // The single value is spread over indices 0 and 2, turning {0, 7, 0, 0} into {1, 7, 1, 0}, while
  // `view` must still read 0 and 7.
  Array again = slice_update(updated, Array(1.0f), {0}, {4}, {2});  // `view` shares the buffer
  EXPECT_EQ(view.to_vector<float>(), (std::vector<float>{0, 7}));
  EXPECT_EQ(again.to_vector<float>(), (std::vector<float>{1, 7, 1, 0}));

  // In place, visible through every view.
  Array target = zeros({2, 3}, int32);
  Array row = slice(target, {1, 0}, {2, 3});
  // Unlike slice_update, this writes to the shared buffer even though `row` holds it too.
  slice_update_in_place(target, Array(std::vector<std::int32_t>{4, 5, 6}, {3}), {1, 0}, {2, 3});
  EXPECT_EQ(row.to_vector<int>(), (std::vector<int>{4, 5, 6}));
  EXPECT_THROW(slice_update_in_place(target, zeros({2}), {0, 0}, {1, 3}), ArrayError);
  // An update read from the target itself sees the old values.
  Array line = arange(0.0, 4.0, 1.0);
  // Source and destination overlap by two elements. Copying front to back without a buffer would
  // spread the first 0 and give 0, 0, 0, 0.
  slice_update_in_place(line, slice(line, {0}, {3}), {1}, {4});
  EXPECT_EQ(line.to_vector<float>(), (std::vector<float>{0, 0, 1, 2}));
}

TEST(Joining, ConcatenateStackTileRepeat) {
  Array a = reshape(arange(0.0, 6.0, 1.0), {2, 3});
  Array b = reshape(arange(6.0, 8.0, 1.0), {2, 1});
  EXPECT_EQ(concatenate({a, b}, 1).to_vector<float>(), (std::vector<float>{0, 1, 2, 6, 3, 4, 5, 7}));
  EXPECT_EQ(concatenate({a, a}, 0).shape(), (Shape{4, 3}));
  EXPECT_EQ(concatenate({a, astype(a, bfloat16)}, 0).dtype(), float32);
  // The lengths of the axes that are not joined must match, and here the rows have 3 and 1
  // columns.
  EXPECT_THROW(concatenate({a, b}, 0), ArrayError);
  EXPECT_THROW(concatenate({}, 0), ArrayError);
  // Strided inputs.
  Array column = slice(a, {0, 2}, {2, 3});
  EXPECT_EQ(concatenate({column, column}, 1).to_vector<float>(), (std::vector<float>{2, 2, 5, 5}));
  // Stacking adds a new axis at position 1, so each row of `a` is followed by its tenfold copy.
  Array s = stack({a, a * 10.0f}, 1);
  EXPECT_EQ(s.shape(), (Shape{2, 2, 3}));
  EXPECT_EQ(s.to_vector<float>(), (std::vector<float>{0, 1, 2, 0, 10, 20, 3, 4, 5, 30, 40, 50}));
  EXPECT_THROW(stack({a, b}), ArrayError);
  // Tile repeats the array as a whole, 1, 2, 1, 2, while repeat doubles each element in turn, 1,
  // 1, 2, 2.
  EXPECT_EQ(tile(Array(std::vector<float>{1, 2}, {2}), {2}).to_vector<float>(), (std::vector<float>{1, 2, 1, 2}));
  EXPECT_EQ(repeat(Array(std::vector<float>{1, 2}, {2}), 2, 0).to_vector<float>(), (std::vector<float>{1, 1, 2, 2}));
}

TEST(Gather, TakeRowsMatchesTheReferenceAndRefusesBadIndices) {
  for (Dtype dtype : {float32, bfloat16, int32}) {
    Array table = random_array({50, 16}, dtype, 3);
    // The indices include a duplicate, the last row, and -1, which counts from the end and also
    // means row 49.
    Array ids(std::vector<std::int32_t>{3, 0, 49, 3, -1}, {5});
    Array rows = take(table, ids, 0);
    ASSERT_EQ(rows.shape(), (Shape{5, 16}));
    std::vector<double> t = values_of(table), r = values_of(rows);
    const int picked[] = {3, 0, 49, 3, 49};
    for (int j = 0; j < 5; ++j)
      for (int c = 0; c < 16; ++c) ASSERT_EQ(r[std::size_t(j * 16 + c)], t[std::size_t(picked[j] * 16 + c)]);
  }
  Array table = reshape(arange(0.0, 12.0, 1.0), {3, 4});
  // The index shape takes the place of the gathered axis: {1, 2} followed by the remaining {4}.
  EXPECT_EQ(take(table, Array(std::vector<std::uint32_t>{2, 0}, {1, 2}), 0).shape(), (Shape{1, 2, 4}));
  EXPECT_EQ(take(table, Array(std::vector<std::int32_t>{1, 3}, {2}), 1).to_vector<float>(),
            (std::vector<float>{1, 3, 5, 7, 9, 11}));
  // Without an axis the index counts through the flattened table.
  EXPECT_EQ(take(table, Array(std::vector<std::int32_t>{5}, {1})).to_vector<float>(), (std::vector<float>{5}));
  // A strided table (a view).
  Array view = slice(table, {0, 1}, {3, 3});
  EXPECT_EQ(take(view, Array(std::vector<std::int32_t>{2}, {1}), 0).to_vector<float>(), (std::vector<float>{9, 10}));
  // Valid indices for three rows are -3 to 2, so 3 and -4 are the nearest bad ones on either side.
  for (std::int32_t bad : {3, -4, 1000000}) {
    try {
      (void)take(table, Array(std::vector<std::int32_t>{0, bad}, {2}), 0);
      FAIL() << bad;
    } catch (const ArrayError& error) {
      // The message has to name the offending index.
      EXPECT_NE(std::string(error.what()).find(std::to_string(bad)), std::string::npos) << error.what();
    }
  }
  // Read as a signed number this would be -1 and quietly pick the last row; an unsigned index must
  // be refused instead.
  EXPECT_THROW(take(table, Array(std::vector<std::uint32_t>{0xFFFFFFFFu}, {1}), 0), ArrayError);
  EXPECT_THROW(take(table, Array(std::vector<float>{1.0f}, {1}), 0), ArrayError);
}

TEST(Gather, TakeAndPutAlongAxis) {
  Array x(std::vector<float>{10, 20, 30, 40, 50, 60}, {2, 3});
  Array index(std::vector<std::int32_t>{2, 0}, {2, 1});
  // Row 0 takes its column 2, which is 30, and row 1 its column 0, which is 40.
  EXPECT_EQ(take_along_axis(x, index, 1).to_vector<float>(), (std::vector<float>{30, 40}));
  Array seen = zeros({1, 5}, bool_);
  seen = put_along_axis(seen, Array(std::vector<std::uint32_t>{3}, {1, 1}), Array(true), 1);
  EXPECT_EQ(seen.to_vector<int>(), (std::vector<int>{0, 0, 0, 1, 0}));
  EXPECT_THROW(take_along_axis(x, Array(std::vector<std::int32_t>{3}, {1, 1}), 1), ArrayError);
  EXPECT_THROW(put_along_axis(x, Array(std::vector<std::int32_t>{-9}, {1, 1}), Array(0.0f), 1), ArrayError);
}

TEST(Shapes, LargeGathersAndTransposesAreIdenticalForOneAndEightThreads) {
  Array table = random_array({3000, 512}, bfloat16, 8);
  // The conversion drops the fraction, so values drawn between 0 and 2999 remain valid row numbers
  // for 3000 rows.
  Array ids = astype(random_array({700}, float32, 9, 0, 2999), int32);
  testing::expect_same_for_thread_counts([&] { return take(table, ids, 0); }, "take");
  testing::expect_same_for_thread_counts(
      [&] {
        return transpose(reshape(table, {3000, 8, 64}), {1, 0, 2});
      },
      "transpose");
}

}  // namespace
}  // namespace quillen::array
