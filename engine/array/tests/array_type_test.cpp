// The Array type: dtypes and their conversions, promotion, construction,
// views and the buffer cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/array/tests/array_test_support.h"

namespace quillen::array {
namespace {

using testing::identical;

// Copies the bytes instead of casting the pointer, which would break C++ aliasing rules. Comparing
// the resulting integers tells -0 from +0 and one NaN from another, which comparing floats cannot
// do.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float from_bits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// One input with the exact bit pattern expected in each 16-bit format. Patterns rather than values
// keep the sign of zero and the choice between two neighbours visible.
struct RoundingCase {
  float input;
  std::uint16_t bfloat16_bits;
  std::uint16_t float16_bits;
};

// Near 1 a bfloat16 step is 2^-7, so 1 + 2^-8 lies midway between 0x3f80 and 0x3f81 and the even
// pattern 0x3f80 wins; 1 + 3 * 2^-8 lies midway between 0x3f81 and 0x3f82 and goes up. A float16
// step there is 2^-10, so the same two inputs are exact, 4 and 12 steps above 0x3c00.
TEST(Dtypes, RoundToNearestEvenAtTheHalfwayPoints) {
  const RoundingCase cases[] = {
      {1.0f, 0x3f80, 0x3c00},
      {1.0f + 0x1p-8f, 0x3f80, 0x3c04},       // bf16 halfway: down to even
      {1.0f + 3 * 0x1p-8f, 0x3f82, 0x3c0c},   // bf16 halfway: up to even
      {1.0f + 0x1p-11f, 0x3f80, 0x3c00},      // f16 halfway: down to even
      {1.0f + 3 * 0x1p-11f, 0x3f80, 0x3c02},  // f16 halfway: up to even
      {-2.5f, 0xc020, 0xc100},
      {65504.0f, 0x4780, 0x7bff},  // largest float16
      {65519.0f, 0x4780, 0x7bff},  // below the f16 overflow threshold
      {65520.0f, 0x4780, 0x7c00},  // rounds to f16 infinity
      {0x1p-24f, 0x3380, 0x0001},  // smallest f16 subnormal
      {0x1p-25f, 0x3300, 0x0000},  // halfway to the smallest subnormal: even is 0
      {3 * 0x1p-25f, 0x33c0, 0x0002},
      {std::numeric_limits<float>::infinity(), 0x7f80, 0x7c00},
      {-0.0f, 0x8000, 0x8000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_bfloat16(c.input), c.bfloat16_bits) << c.input;
    EXPECT_EQ(float_to_half(c.input), c.float16_bits) << c.input;
  }
  // NaN results are tested by class, not by pattern, so a conversion may choose its own payload.
  EXPECT_TRUE(std::isnan(bfloat16_to_float(float_to_bfloat16(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::numeric_limits<float>::quiet_NaN()))));
  // A NaN whose payload sits only in the low bits must not become infinity.
  EXPECT_TRUE(std::isnan(bfloat16_to_float(float_to_bfloat16(from_bits(0x7f800001u)))));
  // Narrowing to float16 drops 13 fraction bits. Here they hold the only set bit, so plain
  // truncation would leave a zero fraction, which encodes infinity.
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(from_bits(0x7f800001u)))));
}

// Runs all 65536 patterns through the array overloads, first with the portable kernels and then
// with those the machine selects. The scalar overload is the reference for widening, and the
// original pattern is the reference for narrowing back.
TEST(Dtypes, EveryFloat16PatternWidensExactlyAndRoundTrips) {
  std::vector<std::uint16_t> patterns(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) patterns[i] = std::uint16_t(i);
  for (bool portable : {true, false}) {
    force_portable_kernels(portable);
    std::vector<float> wide(65536);
    half_to_float(patterns.data(), wide.data(), wide.size());
    std::vector<std::uint16_t> back(65536);
    float_to_half(wide.data(), back.data(), back.size());
    for (std::uint32_t i = 0; i < 65536; ++i) {
      // Compared as bits because a NaN pattern never equals itself as a float. The trip back is
      // checked only for the other patterns, since a NaN's payload need not survive it.
      ASSERT_EQ(bits_of(wide[i]), bits_of(half_to_float(std::uint16_t(i)))) << std::hex << i;
      if (!std::isnan(wide[i])) {
        ASSERT_EQ(back[i], i) << std::hex << i;
      }
    }
  }
  force_portable_kernels(false);
}

// Array overloads may take a vector path, so their results are held against the one-value
// overloads. Besides random patterns, the inputs crowd the places where float16 rounding changes
// character: from 2^-26 up to just above the smallest normal 2^-14, and from 65488 to 65568, on
// both sides of the 65520 overflow threshold.
TEST(Dtypes, BulkConversionsMatchTheScalarOnesBitForBit) {
  std::mt19937 generator(7);
  std::vector<float> values;
  for (int i = 0; i < 20000; ++i) values.push_back(from_bits(generator()));  // every class: NaN, inf, subnormal
  for (float v : {0.0f, -0.0f, 65520.0f, 65519.99f, 0x1p-25f, 0x1p-14f, 1e-40f}) values.push_back(v);
  // Dense sweep over float16's subnormal range and its borders, both signs.
  for (std::uint32_t bits = 0x32800000u; bits < 0x38900000u; bits += 0x61) {
    // The odd stride of 0x61 varies the low bits from step to step, so the discarded bits differ
    // as well as the kept ones.
    values.push_back(from_bits(bits));
    values.push_back(from_bits(bits | 0x80000000u));
  }
  // And around the overflow threshold.
  for (std::uint32_t bits = 0x477fd000u; bits < 0x47801000u; bits += 0x7) values.push_back(from_bits(bits));
  std::vector<std::uint16_t> half_fast(values.size()), brain_fast(values.size());
  float_to_half(values.data(), half_fast.data(), values.size());
  float_to_bfloat16(values.data(), brain_fast.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t half = float_to_half(values[i]);
    const std::uint16_t brain = float_to_bfloat16(values[i]);
    if (std::isnan(values[i])) {
      EXPECT_TRUE(std::isnan(half_to_float(half_fast[i])));
      EXPECT_TRUE(std::isnan(bfloat16_to_float(brain_fast[i])));
    } else {
      ASSERT_EQ(half_fast[i], half) << values[i];
      ASSERT_EQ(brain_fast[i], brain) << values[i];
    }
  }
}

// Float16 and bfloat16 promote to float32 because neither holds the other: one has more fraction
// bits, the other more exponent range. An integer paired with a float takes the float's type,
// whatever its width.
TEST(Dtypes, PromotionFollowsTheLatticeAndRefusesInt64) {
  struct Case {
    Dtype a, b, result;
  };
  const Case cases[] = {
      {bool_, int32, int32},        {bool_, float16, float16},    {int32, float16, float16},
      {uint32, bfloat16, bfloat16}, {float16, bfloat16, float32}, {bfloat16, float32, float32},
      {int32, int32, int32},        {uint32, float32, float32},   {bool_, bool_, bool_},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promote_types(c.a, c.b), c.result) << dtype_name(c.a) << "+" << dtype_name(c.b);
    // Swapping the operands must not change the result type.
    EXPECT_EQ(promote_types(c.b, c.a), c.result);
  }
  // No 32-bit integer type holds both ranges: int32 stops below 2^31 and uint32 has no negatives.
  // The pair is refused rather than widened or wrapped.
  EXPECT_THROW(promote_types(int32, uint32), ArrayError);
}

// The values stored as bfloat16 here are exactly representable in it, so reading them back can
// demand equality without a tolerance.
TEST(ArrayConstruction, HostDataConvertsAndChecksTheCount) {
  Array a(std::vector<float>{1.5f, -2.0f, 3.25f, 4.0f}, {2, 2}, bfloat16);
  EXPECT_EQ(a.dtype(), bfloat16);
  EXPECT_EQ(a.shape(), (Shape{2, 2}));
  EXPECT_EQ(a.to_vector<float>(), (std::vector<float>{1.5f, -2.0f, 3.25f, 4.0f}));
  EXPECT_THROW(Array(std::vector<float>{1, 2, 3}, {2, 2}), ArrayError);
  EXPECT_THROW(Array(std::vector<float>{1, 2}, {2, -1}), ArrayError);

  // Conversion to int32 cuts toward zero (-1.7 gives -1), turns NaN into 0 and clamps 1e20 to the
  // largest int. A bare C++ cast of the last two would be undefined behaviour.
  Array truncated(std::vector<float>{-1.7f, 2.9f, NAN, 1e20f}, {4}, int32);
  EXPECT_EQ(truncated.to_vector<int>(), (std::vector<int>{-1, 2, 0, std::numeric_limits<int>::max()}));

  Array flags(std::vector<bool>{true, false, true}, {3});
  EXPECT_EQ(flags.dtype(), bool_);
  EXPECT_EQ(flags.to_vector<int>(), (std::vector<int>{1, 0, 1}));

  // The value is above the int32 maximum and needs more than 24 significant bits, so passing
  // through int or float on the way would change it.
  EXPECT_EQ(Array(0x9E3779B1u).item<std::uint32_t>(), 0x9E3779B1u);
  EXPECT_EQ(Array(4294967295.0, uint32).item<std::uint32_t>(), 4294967295u);  // exact beyond float's 24 bits
  EXPECT_EQ(Array(-7).dtype(), int32);
  EXPECT_EQ(Array(2.5f).item<float>(), 2.5f);
  // Reading a single item requires an array of one element, and this one has four.
  EXPECT_THROW(a.item<float>(), ArrayError);
  EXPECT_THROW(a.data<float>(), ArrayError);  // wrong element type
  EXPECT_EQ(float(a.data<bfloat16_t>()[2]), 3.25f);
}

// A default-constructed array can be asked whether it is valid, but operations on it throw. The
// add must throw at the call itself, since nothing here evaluates its result.
TEST(ArrayConstruction, NullArrayThrowsOnUse) {
  Array empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_THROW(empty.shape(), ArrayError);
  EXPECT_THROW(add(empty, Array(1.0f)), ArrayError);
  EXPECT_THROW(eval(empty), ArrayError);
}

TEST(ArrayConstruction, FullArangeAndFriends) {
  EXPECT_EQ(zeros({2, 3}, int32).to_vector<int>(), std::vector<int>(6, 0));
  EXPECT_EQ(ones({3}, bfloat16).to_vector<float>(), std::vector<float>(3, 1.0f));
  EXPECT_EQ(full({2}, -0.5, float16).to_vector<float>(), (std::vector<float>{-0.5f, -0.5f}));
  EXPECT_EQ(arange(5).to_vector<int>(), (std::vector<int>{0, 1, 2, 3, 4}));
  // The stop is excluded for negative steps too: 1, 0.75, 0.5 and 0.25 are produced, and 0 is not.
  EXPECT_EQ(arange(1.0, 0.0, -0.25).to_vector<float>(), (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f}));
  EXPECT_EQ(arange(3, uint32).dtype(), uint32);
  // A step leading away from the stop gives an empty array, while a zero step, which would never
  // arrive, is an error.
  EXPECT_EQ(arange(0.0, -1.0, 1.0).size(), 0u);
  EXPECT_THROW(arange(0.0, 1.0, 0.0), ArrayError);
  // A fill array of shape {2} is broadcast across the rows, repeating 1, 2 in each.
  EXPECT_EQ(full({2, 2}, Array(std::vector<float>{1, 2}, {2})).to_vector<float>(), (std::vector<float>{1, 2, 1, 2}));
  Array zero_size = zeros({0, 4});
  EXPECT_EQ(zero_size.size(), 0u);
}

// The base holds elements 0 to 15, and strides and offsets count elements. From offset 10 the
// view's farthest element is 10 + 4 + 1 = 15, the last one; from offset 12 it would be 17. With
// stride -4 and offset 1 the second row would start at -3. The last view gives two strides for one
// dimension.
TEST(ArrayViews, ViewOutsideTheBufferIsRefused) {
  Array base = zeros({4, 4});
  EXPECT_NO_THROW(Array(base.buffer(), {2, 2}, {4, 1}, 10, float32));
  EXPECT_THROW(Array(base.buffer(), {2, 2}, {4, 1}, 12, float32), ArrayError);
  EXPECT_THROW(Array(base.buffer(), {2, 2}, {-4, 1}, 1, float32), ArrayError);
  EXPECT_THROW(Array(base.buffer(), {2}, {1, 1}, 0, float32), ArrayError);
}

TEST(ArrayViews, CopiesShareTheBufferAndContiguousIsFreeForPackedArrays) {
  Array a = arange(0.0, 12.0, 1.0);
  Array b = a;
  EXPECT_EQ(a.buffer(), b.buffer());
  EXPECT_EQ(contiguous(a).buffer(), a.buffer());
  Array c = copy(a);
  EXPECT_NE(c.buffer(), a.buffer());
  EXPECT_TRUE(identical(a, c));
}

TEST(BufferCache, FreedBuffersAreReusedAndTheLimitHolds) {
  // Blocks cached by earlier tests would otherwise count in the sizes below or be handed out in
  // place of the expected one.
  clear_cache();
  const std::size_t previous = set_cache_limit(std::size_t(64) << 20);
  void* first_address = nullptr;
  {
    Array a = Array::empty({1 << 16}, float32);
    // Kept only for comparison and not dereferenced after the array is gone.
    first_address = a.raw_data();
  }
  EXPECT_GE(get_cache_memory(), std::size_t(1 << 18));
  {
    Array b = Array::empty({1 << 16}, float32);
    EXPECT_EQ(b.raw_data(), first_address);  // same size class: the cached block
  }
  // Lowering the limit evicts at once, without waiting for the next free.
  set_cache_limit(0);
  EXPECT_EQ(get_cache_memory(), 0u);
  { Array c = Array::empty({1 << 16}, float32); }
  EXPECT_EQ(get_cache_memory(), 0u);  // limit 0: nothing kept
  // The setter returns the limit it replaces, so this restores the earlier setting and also
  // confirms that 0 was in force.
  EXPECT_EQ(set_cache_limit(previous), 0u);
  // Measured as a baseline because other arrays may be alive; the 2^20 floats below add at least 4
  // MiB to it.
  const std::size_t active = get_active_memory();
  {
    Array d = Array::empty({1 << 20}, float32);
    EXPECT_GE(get_active_memory(), active + (std::size_t(4) << 20));
    EXPECT_GE(get_peak_memory(), get_active_memory());
  }
  EXPECT_EQ(get_active_memory(), active);
}

// With a 4 MiB limit and 3 MiB cached, freeing a 2 MiB block would make 5 MiB, so one 1 MiB block
// has to go. Keeping the old blocks and dropping the new one would leave 3 MiB and fail the check.
TEST(BufferCache, AFullCacheGivesWayToTheNewestBuffers) {
  clear_cache();
  const std::size_t mebibyte = std::size_t(1) << 20;
  const std::size_t previous = set_cache_limit(4 * mebibyte);
  std::vector<void*> old_blocks;
  {
    std::vector<Array> old;
    for (int i = 0; i < 3; ++i) {
      old.push_back(Array::empty({1 << 18}, float32));  // 1 MiB each
      old_blocks.push_back(old.back().raw_data());
    }
  }  // freed in order 0, 1, 2
  EXPECT_EQ(get_cache_memory(), 3 * mebibyte);
  void* newest = nullptr;
  {
    Array fresh = Array::empty({1 << 19}, float32);  // 2 MiB: the oldest 1 MiB block makes room
    newest = fresh.raw_data();
  }
  EXPECT_EQ(get_cache_memory(), 4 * mebibyte);
  // This array and the next stay alive, so their blocks leave the cache: 4 - 2 - 1 = 1 MiB remains
  // at the last check.
  Array again = Array::empty({1 << 19}, float32);
  EXPECT_EQ(again.raw_data(), newest);
  Array small = Array::empty({1 << 18}, float32);
  EXPECT_EQ(small.raw_data(), old_blocks[2]);  // the most recently freed of its size
  EXPECT_EQ(get_cache_memory(), mebibyte);
  set_cache_limit(previous);
}

// The call count proves that the wrapped function runs on both calls, rather than being recorded
// once and replayed.
TEST(Runtime, CompileWrapsTheFunctionAndStreamsAreInert) {
  int calls = 0;
  ArrayFunction doubled = compile([&](const std::vector<Array>& in) {
    ++calls;
    return std::vector<Array>{in[0] * 2.0f};
  });
  EXPECT_EQ(doubled({Array(3.0f)})[0].item<float>(), 6.0f);
  EXPECT_EQ(doubled({Array(4.0f)})[0].item<float>(), 8.0f);
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(compile(ArrayFunction{}), ArrayError);
  Stream cpu = default_stream(Device{Device::cpu});
  StreamContext on_cpu(cpu);
  synchronize(cpu);
  EXPECT_EQ(cpu.device.type, Device::cpu);
  // Two separately created streams must not share an index.
  EXPECT_NE(new_stream().index, new_stream().index);
}

}  // namespace
}  // namespace quillen::array
