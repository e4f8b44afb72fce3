// Element-wise operations against naive double-precision references, over
// tables of shapes (with broadcasting and strided views) and dtypes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "engine/array/tests/array_test_support.h"

namespace quillen::array {
namespace {

using testing::expect_close;
using testing::random_array;
using testing::rounding_tolerance;
using testing::values_of;

// Values of a broadcast to `shape`, row-major.
std::vector<double> broadcast_values(const Array& a, const Shape& shape) { return values_of(broadcast_to(a, shape)); }

// Rounds a double as an element of dtype would hold it.
double round_to(double v, Dtype dtype) {
  // Half types go from double to float32 and then to 16 bits, the same route as a kernel that
  // computes in float32 and rounds its result on storing. Other dtypes, such as int32, pass
  // through unchanged.
  switch (dtype) {
    case Dtype::float32:
      return double(float(v));
    case Dtype::float16:
      return double(half_to_float(float_to_half(float(v))));
    case Dtype::bfloat16:
      return double(bfloat16_to_float(float_to_bfloat16(float(v))));
    default:
      return v;
  }
}

// Two operand shapes that broadcast together, for example {3, 1, 5} with {4, 5} to {3, 4, 5}.
struct ShapePair {
  Shape a, b;
};

const ShapePair kShapes[] = {
    {{7}, {7}},
    {{3, 1, 5}, {4, 5}},
    {{2, 3, 4}, {}},
    {{1}, {6, 1}},
    {{64, 130}, {130}},      // several blocks, spread over the pool
    {{300, 257}, {300, 1}},  // broadcast along the inner axis
    {{0, 3}, {3}},           // empty
};

// One operator with its double-precision counterpart. `positive_b` draws the second operand from
// 0.5 upwards; power sets it too, which keeps its exponents between 0.5 and 3.
struct BinaryCase {
  const char* name;
  std::function<Array(const Array&, const Array&)> op;
  std::function<double(double, double)> reference;
  bool positive_b;  // keep the divisor away from zero
};

const BinaryCase kFloatBinary[] = {
    {"add", [](const Array& a, const Array& b) { return a + b; }, [](double a, double b) { return a + b; }, false},
    {"subtract", [](const Array& a, const Array& b) { return a - b; }, [](double a, double b) { return a - b; }, false},
    {"multiply", [](const Array& a, const Array& b) { return a * b; }, [](double a, double b) { return a * b; }, false},
    {"divide", [](const Array& a, const Array& b) { return a / b; }, [](double a, double b) { return a / b; }, true},
    {"maximum", [](const Array& a, const Array& b) { return maximum(a, b); },
     [](double a, double b) { return std::max(a, b); }, false},
    {"minimum", [](const Array& a, const Array& b) { return minimum(a, b); },
     [](double a, double b) { return std::min(a, b); }, false},
    {"power", [](const Array& a, const Array& b) { return power(a, b); },
     [](double a, double b) { return std::pow(a, b); }, true},
};

// Seven operators over seven shape pairs and five dtype pairs make 245 combinations. The dtype and
// shape are asserted before the values, because the value check indexes by the expected shape.
TEST(Elementwise, FloatArithmeticMatchesTheReferenceOverShapesAndDtypes) {
  const Dtype dtypes[][2] = {
      {float32, float32}, {bfloat16, bfloat16}, {float16, float16}, {bfloat16, float32}, {int32, float16}};
  std::uint32_t seed = 1;
  for (const auto& op : kFloatBinary) {
    for (const auto& shapes : kShapes) {
      for (const auto& types : dtypes) {
        // Power also needs a positive base, since a negative base with a fractional exponent is
        // NaN. With bases up to 4 and exponents up to 3 the results stay near 64 at most, far from
        // overflow in any of these types.
        const bool pow = std::string(op.name) == "power";
        // The seed advances for each operand, so `a` and `b` hold unrelated values and every
        // combination gets new data.
        Array a = random_array(shapes.a, types[0], seed++, pow ? 0.5 : -4.0, 4.0);
        Array b = random_array(shapes.b, types[1], seed++, op.positive_b ? 0.5 : -4.0, op.positive_b ? 3.0 : 4.0);
        Array out = op.op(a, b);
        const Dtype expected_dtype =
            std::string(op.name) == "divide" && !is_floating_point(promote_types(types[0], types[1]))
                ? float32
                : promote_types(types[0], types[1]);
        ASSERT_EQ(out.dtype(), expected_dtype) << op.name;
        const Shape shape = broadcast_shapes(shapes.a, shapes.b);
        ASSERT_EQ(out.shape(), shape) << op.name;
        // The inputs are read back from the arrays, after they were rounded to their own dtype, so
        // that rounding does not count as an error of the operator. Broadcasting both to the
        // result shape lets one index i address matching elements.
        std::vector<double> x = broadcast_values(a, shape), y = broadcast_values(b, shape), expected(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) expected[i] = round_to(op.reference(x[i], y[i]), out.dtype());
        // Computed in float32 and rounded once: at most one rounding of the
        // output type plus float32 error.
        expect_close(values_of(out), expected, rounding_tolerance(out.dtype()) + 4e-6,
                     std::string(op.name) + " " + shape_string(shapes.a) + " " + dtype_name(types[0]) + " with " +
                         shape_string(shapes.b) + " " + dtype_name(types[1]));
      }
    }
  }
}

// A random strided view of a fresh array: each axis sliced with a random
// start and step.
Array random_view(std::mt19937& generator, const Shape& shape, Dtype dtype) {
  // The base array is sized so that the slice yields exactly `shape`. For d = 3, step = 2 and
  // offset = 1, stop is 1 + 2 * 2 + 1 = 6 and the slice takes elements 1, 3 and 5 of a base with 6
  // or 7 elements.
  Shape full_shape, start, stop, steps;
  for (int d : shape) {
    const int step = int(generator() % 3) + 1;
    const int offset = int(generator() % 2);
    // The last term adds an unused element at the end half of the time, so a view may stop short
    // of its base's end.
    full_shape.push_back(offset + (d - 1) * step + 1 + int(generator() % 2));
    start.push_back(offset);
    // The stop is exclusive: one past the last element taken, not a whole step past it.
    stop.push_back(offset + (d - 1) * step + 1);
    steps.push_back(step);
  }
  Array base = random_array(full_shape, dtype, std::uint32_t(generator()));
  Array view = slice(base, start, stop, steps);
  EXPECT_EQ(view.shape(), shape);
  return view;
}

// The generator's seed is fixed, and shapes, dtypes, strides and values all come from it. Adding
// or removing a draw changes all the trials after it.
TEST(Elementwise, RandomBroadcastsOverRandomViewsMatchTheReference) {
  std::mt19937 generator(2024);
  for (int trial = 0; trial < 300; ++trial) {
    const int ndim = int(generator() % 4) + 1;
    Shape out_shape;
    for (int d = 0; d < ndim; ++d) out_shape.push_back(int(generator() % 5) + 1);
    // Each operand drops some leading axes and stretches some others.
    auto operand_shape = [&] {
      // `drop` is at most ndim - 1, so an operand keeps at least one axis. From an output shape
      // {4, 3, 5}, drop = 1 leaves {3, 5}, which the loop below may turn into {1, 5}.
      const int drop = int(generator() % std::uint32_t(ndim));
      Shape shape(out_shape.begin() + drop, out_shape.end());
      // About one axis in three shrinks to 1. Each axis is therefore either the full length or 1,
      // which makes any two operands compatible.
      for (int& d : shape)
        if (generator() % 3 == 0) d = 1;
      return shape;
    };
    const Dtype dtypes[] = {float32, bfloat16, int32};
    const Dtype dtype = dtypes[generator() % 3];
    Array a = generator() % 2 ? random_view(generator, operand_shape(), dtype)
                              : random_array(operand_shape(), dtype, generator());
    Array b = generator() % 2 ? random_view(generator, operand_shape(), dtype)
                              : random_array(operand_shape(), dtype, generator());
    // The result shape is computed again from the operands, because it can be smaller than
    // `out_shape` when both operands dropped or shrank the same axis.
    Shape shape = broadcast_shapes(a.shape(), b.shape());
    Array out = a * b - b;
    ASSERT_EQ(out.shape(), shape);
    std::vector<double> x = broadcast_values(a, shape), y = broadcast_values(b, shape), expected(x.size());
    // The array expression stores a * b before subtracting, so the reference also rounds twice,
    // and the tolerance below allows for two roundings. For int32 round_to does nothing.
    for (std::size_t i = 0; i < x.size(); ++i) expected[i] = round_to(round_to(x[i] * y[i], dtype) - y[i], dtype);
    expect_close(values_of(out), expected, rounding_tolerance(dtype) * 2 + 1e-6,
                 "trial " + std::to_string(trial) + ": " + shape_string(a.shape()) + " * " + shape_string(b.shape()));
    // HasFailure also sees the non-fatal failures of expect_close, so the test ends after the
    // first bad trial.
    if (HasFailure()) return;
  }
}

// The last elements of `a` and `b` are both NaN: every ordered comparison and == give 0 there, and
// only != gives 1. The bool results are read as ints to compare them with plain lists.
TEST(Elementwise, ComparisonsAndLogicGiveBool) {
  Array a(std::vector<float>{1, 2, 3, NAN}, {4});
  Array b(std::vector<float>{3, 2, 1, NAN}, {4});
  EXPECT_EQ((a < b).to_vector<int>(), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ((a <= b).to_vector<int>(), (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ((a == b).to_vector<int>(), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_EQ((a != b).to_vector<int>(), (std::vector<int>{1, 0, 1, 1}));
  EXPECT_EQ((a > 1.5f).to_vector<int>(), (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ((a >= 2).dtype(), bool_);
  // `p` and `q` together cover the four combinations of true and false.
  Array p(std::vector<bool>{true, true, false, false}, {4});
  Array q(std::vector<bool>{true, false, true, false}, {4});
  EXPECT_EQ((p && q).to_vector<int>(), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ((p || q).to_vector<int>(), (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ((!p).to_vector<int>(), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(logical_and(a, Array(1.0f)).to_vector<int>(), (std::vector<int>{1, 1, 1, 1}));  // NaN is true
  // Integers compare as integers, also beyond float's 24 bits.
  Array big(std::vector<std::uint32_t>{16777217u, 4294967295u}, {2});
  // 16777217 is 2^24 + 1, which float32 would round to 16777216. A comparison done in float32
  // would therefore give 1 for the first pair instead of 0.
  EXPECT_EQ((big == Array(std::vector<std::uint32_t>{16777216u, 4294967295u}, {2})).to_vector<int>(),
            (std::vector<int>{0, 1}));
  EXPECT_EQ(maximum(a, b).to_vector<float>()[0], 3.0f);
  EXPECT_TRUE(std::isnan(maximum(a, b).to_vector<float>()[3]));
}

TEST(Elementwise, IntegerArithmeticWrapsModulo2To32) {
  Array u(std::vector<std::uint32_t>{0xFFFFFFFFu, 0x80000000u, 3u}, {3});
  EXPECT_EQ((u + 1u).to_vector<std::uint32_t>(), (std::vector<std::uint32_t>{0u, 0x80000001u, 4u}));
  // The multiplier is odd, so 0x80000000 times it keeps just the top bit modulo 2^32 and comes out
  // unchanged.
  EXPECT_EQ((u * 0x9E3779B1u).to_vector<std::uint32_t>(),
            (std::vector<std::uint32_t>{0xFFFFFFFFu * 0x9E3779B1u, 0x80000000u, 3u * 0x9E3779B1u}));
  EXPECT_EQ((u - 4u).to_vector<std::uint32_t>()[2], 0xFFFFFFFFu);
  EXPECT_EQ((u + (-1)).dtype(), uint32);  // weak integer scalar keeps uint32
  // The scalar -1 becomes 0xFFFFFFFF, and 3 + 0xFFFFFFFF wraps to 2, the same bits as a signed
  // subtraction.
  EXPECT_EQ((u + (-1)).to_vector<std::uint32_t>()[2], 2u);
  Array s(std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max(), -7, 7}, {3});
  // Reading the int32 result as int64 shows the stored value with its sign: the maximum plus one
  // is the minimum. On the next line, twice the maximum is 2^32 - 2, which wraps to -2.
  EXPECT_EQ((s + 1).to_vector<std::int64_t>()[0], std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ((s * 2).to_vector<std::int64_t>()[0], -2);
  // Division rounds towards minus infinity, so -7 / 2 is -4, where C++ integer division gives -3.
  // The remainder takes the divisor's sign to match: -7 = 3 * -3 + 2.
  EXPECT_EQ(floor_divide(s, Array(2)).to_vector<int>(), (std::vector<int>{1073741823, -4, 3}));
  EXPECT_EQ(remainder(s, Array(3)).to_vector<int>(), (std::vector<int>{1, 2, 1}));
  // Integer division by zero has a defined result of 0 here, while a plain C++ division would be
  // undefined and traps on x86.
  EXPECT_EQ(floor_divide(s, Array(0)).to_vector<int>(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(power(Array(3), Array(4)).item<int>(), 81);
  EXPECT_EQ(divide(Array(7), Array(2)).dtype(), float32);
  EXPECT_FLOAT_EQ(divide(Array(7), Array(2)).item<float>(), 3.5f);
  EXPECT_EQ((s + 1.5f).dtype(), float32);   // a float scalar lifts integers to float32
  EXPECT_THROW(s + Array(1u), ArrayError);  // int32 with uint32 needs an explicit conversion
}

TEST(Elementwise, ShiftsAreLogicalForUnsignedAndCountsPast31GiveZero) {
  // Bit 31 is set, so a shift that copied the sign would give 0xC0000000 for a count of 1 instead
  // of 0x40000000.
  Array u(std::vector<std::uint32_t>{0x80000001u, 0x80000001u, 0x80000001u, 1u}, {4});
  // Counts of 32 and more are undefined for a C++ shift, and x86 scalar shifts use just the low
  // five bits, turning 40 into 8. The kernels have to give 0 for them explicitly.
  Array counts(std::vector<std::uint32_t>{1, 31, 32, 40}, {4});
  EXPECT_EQ((u >> counts).to_vector<std::uint32_t>(), (std::vector<std::uint32_t>{0x40000000u, 1u, 0u, 0u}));
  EXPECT_EQ((u << counts).to_vector<std::uint32_t>(), (std::vector<std::uint32_t>{2u, 0x80000000u, 0u, 0u}));
  Array s(std::vector<std::int32_t>{-8, -8, 8}, {3});
  // Signed right shifts copy the sign bit: -8 >> 1 is -4, and a count of 40 leaves nothing but
  // sign bits, which is -1.
  EXPECT_EQ(right_shift(s, Array(std::vector<std::int32_t>{1, 40, 2}, {3})).to_vector<int>(),
            (std::vector<int>{-4, -1, 2}));
  EXPECT_EQ((u ^ 0xFFFFFFFFu).to_vector<std::uint32_t>()[0], 0x7FFFFFFEu);
  EXPECT_EQ((u & 1u).to_vector<std::uint32_t>()[0], 1u);
  EXPECT_EQ((u | 2u).to_vector<std::uint32_t>()[3], 3u);
  // Shifts and bitwise operations refuse floating-point operands instead of converting them.
  EXPECT_THROW(Array(1.0f) << Array(1.0f), ArrayError);
  EXPECT_THROW(bitwise_xor(Array(1.0f), Array(2.0f)), ArrayError);
}

// The 32-bit integer finaliser the sampler builds from these operations.
Array finalise(Array h) {
  // The steps rely on two properties tested above: right shifts of uint32 bring in zeros, and
  // products wrap modulo 2^32. Zero stays zero through every step, which is the first known value
  // checked below.
  h = h ^ (h >> 16u);
  h = h * 0x85EBCA6Bu;
  h = h ^ (h >> 13u);
  h = h * 0xC2B2AE35u;
  return h ^ (h >> 16u);
}

TEST(Elementwise, HashFinaliserBuiltFromArrayOpsGivesKnownValues) {
  Array h(std::vector<std::uint32_t>{0u, 1u, 0x6A09E667u}, {3});
  Array out = finalise(h);
  EXPECT_EQ(out.dtype(), uint32);
  EXPECT_EQ(out.to_vector<std::uint32_t>(), (std::vector<std::uint32_t>{0u, 0x514E28B7u, 0x09F45F69u}));
}

// One function with its double-precision counterpart and the input range [low, high] it is sampled
// from. A function may appear twice with different ranges, to put more samples where another range
// would leave few.
struct UnaryCase {
  const char* name;
  std::function<Array(const Array&)> op;
  std::function<double(double)> reference;
  double low, high;
  double tolerance;  // relative to max(1, |expected|), float32 output
};

// "exp_tails" crosses both ends of float32: above about 88.72 the result is infinity, and below
// about -103.97 it rounds to 0. "abs" and "negative" have tolerance 0 because they change nothing
// but the sign bit.
const UnaryCase kMath[] = {
    {"exp", [](const Array& a) { return exp(a); }, [](double x) { return std::exp(x); }, -80, 80, 4e-7},
    {"exp_tails", [](const Array& a) { return exp(a); }, [](double x) { return std::exp(x); }, -110, 89, 4e-7},
    {"log", [](const Array& a) { return log(a); }, [](double x) { return std::log(x); }, 1e-30, 1e6, 4e-7},
    {"log_small", [](const Array& a) { return log(a); }, [](double x) { return std::log(x); }, 1e-6, 2.0, 4e-7},
    {"sin", [](const Array& a) { return sin(a); }, [](double x) { return std::sin(x); }, -100, 100, 4e-7},
    {"sin_far", [](const Array& a) { return sin(a); }, [](double x) { return std::sin(x); }, -2e4, 2e4, 1e-6},
    {"cos", [](const Array& a) { return cos(a); }, [](double x) { return std::cos(x); }, -100, 100, 4e-7},
    {"tanh", [](const Array& a) { return tanh(a); }, [](double x) { return std::tanh(x); }, -10, 10, 4e-7},
    {"tanh_small", [](const Array& a) { return tanh(a); }, [](double x) { return std::tanh(x); }, -0.7, 0.7, 4e-7},
    {"erf", [](const Array& a) { return erf(a); }, [](double x) { return std::erf(x); }, -5, 5, 4e-7},
    {"sigmoid", [](const Array& a) { return sigmoid(a); }, [](double x) { return 1 / (1 + std::exp(-x)); }, -30, 30,
     4e-7},
    {"sqrt", [](const Array& a) { return sqrt(a); }, [](double x) { return std::sqrt(x); }, 0, 1e4, 2e-7},
    {"rsqrt", [](const Array& a) { return rsqrt(a); }, [](double x) { return 1 / std::sqrt(x); }, 1e-3, 1e4, 2e-7},
    {"square", [](const Array& a) { return square(a); }, [](double x) { return x * x; }, -100, 100, 2e-7},
    {"abs", [](const Array& a) { return abs(a); }, [](double x) { return std::fabs(x); }, -100, 100, 0},
    {"negative", [](const Array& a) { return -a; }, [](double x) { return -x; }, -100, 100, 0},
};

TEST(Elementwise, VectorMathMatchesTheLibraryInBothKernelFamilies) {
  std::uint32_t seed = 100;
  // Both families face the same tolerances against the library, but not each other: the seed keeps
  // advancing, so the two passes see different inputs.
  for (bool portable : {false, true}) {
    force_portable_kernels(portable);
    for (const auto& c : kMath) {
      // 1001 is 125 * 8 + 1, so a loop over eight floats at a time leaves a remainder that its
      // tail code must handle.
      Array x = random_array({3, 1001}, float32, seed++, c.low, c.high);
      std::vector<double> in = values_of(x), expected(in.size());
      // Rounding the reference to float32 gives it the output type's limits: exp(89) is finite as
      // a double but infinite here.
      for (std::size_t i = 0; i < in.size(); ++i) expected[i] = double(float(c.reference(in[i])));
      // Relative accuracy for the functions whose results are small.
      Array out = c.op(x);
      std::vector<double> actual = values_of(out);
      for (std::size_t i = 0; i < in.size(); ++i) {
        // Infinities are compared for equality, since inf - inf is NaN and would fail the
        // tolerance check below even when both sides agree.
        if (std::isinf(expected[i])) {
          ASSERT_EQ(actual[i], expected[i]) << c.name << " at x = " << in[i];
          continue;
        }
        // Near a zero crossing of sine or cosine a tiny absolute error is a huge relative one, so
        // their scale is at least 1. The "sin" prefix also matches "sin_far". The others are
        // judged relative to the result down to 1e-30; there 4e-7 * 1e-30 = 4e-37 still exceeds
        // the smallest normal float32, so a result flushed to zero passes.
        const double scale =
            std::max(std::fabs(expected[i]),
                     std::string(c.name).rfind("sin", 0) == 0 || std::string(c.name) == "cos" ? 1.0 : 1e-30);
        // 1e-45 is less than the smallest step between float32 values, so with tolerance 0 the
        // check still demands equality.
        ASSERT_LE(std::fabs(actual[i] - expected[i]), c.tolerance * scale + 1e-45)
            << c.name << (portable ? " portable" : " avx2") << " at x = " << in[i] << ": got " << actual[i]
            << ", expected " << expected[i];
      }
    }
  }
  // The choice of kernels outlasts the test, so it is put back for the tests that follow.
  force_portable_kernels(false);
}

TEST(Elementwise, MathSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  // The checks below go by position in this list: 0 is +0, 2 and 3 the infinities, 4 NaN, 5 a
  // negative number, 6 a subnormal, 7 just below the overflow of exp, and 8 just below its
  // underflow.
  Array x(std::vector<float>{0.0f, -0.0f, inf, -inf, NAN, -1.0f, 1e-40f, 88.7f, -104.0f}, {9});
  for (bool portable : {false, true}) {
    force_portable_kernels(portable);
    std::vector<float> e = exp(x).to_vector<float>();
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_EQ(e[2], inf);
    EXPECT_EQ(e[3], 0.0f);
    EXPECT_TRUE(std::isnan(e[4]));
    // exp(88.7) is about 3.33e38, still finite, so a kernel that clamps its input too early fails
    // here. exp(-104) is less than half the smallest subnormal and rounds to 0.
    EXPECT_GT(e[7], 3e38f);
    EXPECT_EQ(e[8], 0.0f);
    std::vector<float> l = log(x).to_vector<float>();
    EXPECT_EQ(l[0], -inf);
    EXPECT_EQ(l[2], inf);
    EXPECT_TRUE(std::isnan(l[3]));
    EXPECT_TRUE(std::isnan(l[5]));
    // A subnormal has no implicit leading bit, so a logarithm that reads the exponent field
    // directly needs to rescale such input first. The right answer is about -92.1.
    EXPECT_NEAR(l[6], std::log(1e-40), 1e-4);  // subnormal input
    std::vector<float> t = tanh(x).to_vector<float>();
    EXPECT_EQ(t[2], 1.0f);
    EXPECT_EQ(t[3], -1.0f);
    std::vector<float> s = sigmoid(x).to_vector<float>();
    EXPECT_EQ(s[2], 1.0f);
    EXPECT_EQ(s[3], 0.0f);
    std::vector<float> f = erf(x).to_vector<float>();
    EXPECT_EQ(f[2], 1.0f);
    EXPECT_EQ(f[3], -1.0f);
    EXPECT_TRUE(std::isnan(sin(x).to_vector<float>()[2]));
  }
  force_portable_kernels(false);
}

TEST(Elementwise, MathOnHalfTypesRoundsOnceAndIntegersGoToFloat32) {
  Array x = random_array({4, 37}, bfloat16, 5, -3, 3);
  Array y = exp(x);
  EXPECT_EQ(y.dtype(), bfloat16);
  std::vector<double> in = values_of(x), expected(in.size());
  // The reference is rounded to bfloat16 once, from the exact result. A kernel that also rounded
  // intermediate steps to bfloat16 could drift past the tolerance.
  for (std::size_t i = 0; i < in.size(); ++i) expected[i] = round_to(std::exp(in[i]), bfloat16);
  expect_close(values_of(y), expected, rounding_tolerance(bfloat16), "exp bf16");
  EXPECT_EQ(sin(Array(std::vector<std::int32_t>{0, 1}, {2})).dtype(), float32);
  EXPECT_EQ(abs(Array(std::vector<std::int32_t>{-3}, {1})).item<int>(), 3);
  EXPECT_EQ(floor(Array(std::vector<float>{-1.5f, 2.5f}, {2})).to_vector<float>(), (std::vector<float>{-2.0f, 2.0f}));
  // Ties go to the even neighbour: 0.5 gives 0 and 2.5 gives 2, where std::round would give 1 and
  // 3.
  EXPECT_EQ(round(Array(std::vector<float>{0.5f, 1.5f, 2.5f}, {3})).to_vector<float>(),
            (std::vector<float>{0.0f, 2.0f, 2.0f}));
  EXPECT_EQ(isnan(Array(std::vector<float>{NAN, 1.0f}, {2})).to_vector<int>(), (std::vector<int>{1, 0}));
}

TEST(Elementwise, WeakScalarsKeepTheArrayType) {
  // A plain C++ number takes on the array's type, even a double, so bfloat16 data stays bfloat16.
  // It moves the result to another type only when the array's kind cannot hold it, as with bool +
  // 1 below.
  Array x = ones({3}, bfloat16);
  EXPECT_EQ((x * 0.5f).dtype(), bfloat16);
  EXPECT_EQ((0.5 + x).dtype(), bfloat16);
  EXPECT_EQ((x / 3).dtype(), bfloat16);
  EXPECT_EQ((ones({2}, float16) - 1.0).dtype(), float16);
  EXPECT_EQ((Array(std::vector<bool>{true}, {1}) + 1).dtype(), int32);
  EXPECT_EQ((x * Array(0.5f)).dtype(), float32);  // an Array scalar is strongly typed
}

TEST(Elementwise, WhereAndClipBroadcast) {
  Array condition(std::vector<bool>{true, false, true}, {3});
  // `x` holds 0 to 5 in two rows, and the condition of length 3 applies to both: the middle
  // column, 1 and 4, is replaced by -1.
  Array x = reshape(arange(0.0, 6.0, 1.0), {2, 3});
  Array out = where(condition, x, Array(-1.0f));
  EXPECT_EQ(out.shape(), (Shape{2, 3}));
  EXPECT_EQ(out.to_vector<float>(), (std::vector<float>{0, -1, 2, 3, -1, 5}));
  Array mixed = where(condition, ones({3}, bfloat16), zeros({3}, int32));
  EXPECT_EQ(mixed.dtype(), bfloat16);
  // A float condition counts as true wherever it is not zero, so 2.0 picks the first value.
  EXPECT_EQ(where(Array(std::vector<float>{0.0f, 2.0f}, {2}), Array(1), Array(2)).to_vector<int>(),
            (std::vector<int>{2, 1}));
  Array clipped = clip(Array(std::vector<float>{-2, 0.5f, 3}, {3}), Array(-1.0f), Array(1.0f));
  EXPECT_EQ(clipped.to_vector<float>(), (std::vector<float>{-1, 0.5f, 1}));
  // A default-constructed Array stands for a missing bound: -2 stays as it is because there is no
  // lower limit.
  EXPECT_EQ(clip(Array(std::vector<float>{-2, 3}, {2}), Array(), Array(1.0f)).to_vector<float>(),
            (std::vector<float>{-2, 1}));
  EXPECT_THROW(where(condition, ones({4}), ones({3})), ArrayError);
}

TEST(Elementwise, StridedViewsAndBroadcastMismatches) {
  Array base = reshape(arange(0.0, 24.0, 1.0), {4, 6});
  // The base holds 6 * row + column, so the view reads 7, 9, 11 and 19, 21, 23.
  Array view = slice(base, {1, 1}, {4, 6}, {2, 2});  // rows 1, 3; columns 1, 3, 5
  ASSERT_FALSE(view.is_contiguous());
  EXPECT_EQ((view + 100.0f).to_vector<float>(), (std::vector<float>{107, 109, 111, 119, 121, 123}));
  // Broadcasting {3, 1} to {3, 4} repeats each value four times, so the sum is 4 * (0 + 1 + 2) =
  // 12.
  Array transposed_view = broadcast_to(reshape(arange(0.0, 3.0, 1.0), {3, 1}), {3, 4});
  EXPECT_EQ(sum(transposed_view * 1.0f).item<float>(), 12.0f);
  EXPECT_THROW(ones({2, 3}) + ones({3, 2}), ArrayError);
  // EXPECT_THROW cannot look at the message, so the exception is caught by hand to check that it
  // names an operand's shape. FAIL catches the case where nothing is thrown.
  try {
    (void)(ones({2, 3}) + ones({4}));
    FAIL();
  } catch (const ArrayError& error) {
    EXPECT_NE(std::string(error.what()).find("[2, 3]"), std::string::npos) << error.what();
  }
}

TEST(Elementwise, AstypeConvertsStridedViews) {
  Array base = reshape(arange(0.0, 12.0, 1.0), {3, 4});
  Array column = slice(base, {0, 1}, {3, 2});
  EXPECT_EQ(astype(column, int32).to_vector<int>(), (std::vector<int>{1, 5, 9}));
  EXPECT_EQ(astype(base, float32).buffer(), base.buffer());  // same dtype: no copy
  // Conversion to bool tests for nonzero. Going through an integer first would turn 0.25 into 0
  // and lose it.
  EXPECT_EQ(astype(Array(std::vector<float>{-1.0f, 0.0f, 0.25f}, {3}), bool_).to_vector<int>(),
            (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(astype(Array(std::vector<std::int32_t>{-1}, {1}), uint32).item<std::uint32_t>(), 0xFFFFFFFFu);
}

TEST(Elementwise, AvxAndPortableKernelsAgreeBitForBitOnExactOperations) {
  Array a = random_array({3, 1001}, float32, 21), b = random_array({1001}, float32, 22);
  // `j` lies between 1 and 31, which makes it usable both as a nonzero divisor and as a shift
  // count.
  Array i = random_array({3, 1001}, int32, 23, -1000, 1000), j = random_array({1001}, int32, 24, 1, 31);
  Array u = astype(i, uint32), h = astype(a, bfloat16);
  // Each of these is an integer operation, a comparison or selection, or arithmetic that IEEE 754
  // rounds in just one way. That is why equal bits can be asked for, unlike exp or sin, whose
  // approximations may differ between families.
  const std::function<Array()> cases[] = {
      [&] { return a + b; },
      [&] { return a * b; },
      [&] { return a / b; },
      [&] { return maximum(a, b); },
      [&] { return a < b; },
      [&] { return where(a > b, a, b); },
      [&] { return i * j; },
      [&] { return floor_divide(i, j); },
      [&] { return remainder(i, j); },
      [&] { return u >> astype(j, uint32); },
      [&] { return (u ^ 0x9E3779B1u) * 0x85EBCA77u; },
      [&] { return h * astype(b, bfloat16) - 1.0f; },
      [&] { return -h; },
      [&] { return square(i); },
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    // The portable result is computed first and the switch is turned off before the second run, so
    // each pass, and the test itself, ends with the default kernels.
    force_portable_kernels(true);
    Array portable = cases[c]();
    force_portable_kernels(false);
    EXPECT_TRUE(testing::identical(portable, cases[c]())) << "case " << c;
  }
}

TEST(Elementwise, ResultsAreIdenticalForOneAndEightThreads) {
  // Neither 513 nor 1027 is a multiple of eight, so splitting over eight threads gives uneven
  // shares and leftover elements.
  Array a = random_array({513, 1027}, bfloat16, 11);
  Array b = random_array({1027}, float32, 12);
  testing::expect_same_for_thread_counts([&] { return a * b + 1.0f; }, "multiply-add");
  testing::expect_same_for_thread_counts([&] { return exp(a); }, "exp");
  testing::expect_same_for_thread_counts([&] { return sigmoid(b) * a; }, "sigmoid");
}

}  // namespace
}  // namespace quillen::array
