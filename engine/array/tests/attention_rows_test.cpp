// Query heads that share a key/value head read its rows together; each must still
// get, bit for bit, what the one-row kernel gives it alone, on both bodies: over
// head widths with and without a vector tail, strided rows, masks that hide some,
// all or all but one key, additive masks, and a scale large enough that one
// head's weight underflows to zero where the other's does not.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/array/cpu.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using kernels::Real;
using testing::random_values;

// Which keys the boolean mask leaves visible. The value none passes a null mask instead of one
// that is all true, so the kernels' unmasked path is exercised too.
enum class Mask { none, every_third_hidden, all_hidden, only_last_visible };

// Strides count elements from one key or value row to the next and must be at least the width read
// from the row. With head_dim 24 and key_stride 32, eight elements are skipped after each key.
struct Case {
  int queries, head_dim, value_dim, keys, key_stride, value_stride;
  Mask mask;
  bool added;
  float scale;
};

// The same element format under its kernel name and its array name. The two must agree, because
// the kernels receive raw pointers and know the format only from real.
struct Storage {
  Real real;
  Dtype dtype;
};

class AttentionRowsShared : public ::testing::TestWithParam<bool> {  // true: the portable bodies
 protected:
  void SetUp() override {
    // Skipping keeps the native instance from passing on the portable bodies and appearing to have
    // covered the vector ones.
    if (!GetParam() && !use_native_kernels()) GTEST_SKIP() << "no vector bodies on this machine";
    force_portable_kernels(GetParam());
  }
  // The switch is global, so it must not stay set for tests that follow.
  void TearDown() override { force_portable_kernels(false); }
};

// Computes each query separately with attention_row, then all of them in one attention_rows_shared
// call on the same inputs, and compares the outputs. The one-row kernel is the only reference, so
// this shows that the two agree, not that either is accurate.
TEST_P(AttentionRowsShared, GiveEachQueryTheBitsOfItsOwnRow) {
  const Case cases[] = {
      {2, 128, 128, 72, 128, 128, Mask::none, false, 0.088f},
      {2, 128, 128, 1, 128, 128, Mask::none, false, 0.088f},
      {3, 128, 128, 17, 128, 128, Mask::every_third_hidden, false, 0.088f},
      {4, 24, 20, 33, 32, 28, Mask::none, true, 0.5f},
      {2, 13, 9, 40, 13, 9, Mask::only_last_visible, true, 1.0f},
      {2, 64, 64, 50, 64, 64, Mask::all_hidden, false, 1.0f},
      {2, 64, 64, 200, 72, 64, Mask::none, false, 40.0f},
      {1, 128, 128, 9, 128, 128, Mask::none, true, 0.088f},
      {5, 8, 16, 257, 8, 16, Mask::every_third_hidden, true, 3.0f},
  };
  const Storage storages[] = {{Real::float32, float32}, {Real::bfloat16, bfloat16}, {Real::float16, float16}};
  for (const Storage& storage : storages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "queries " << c.queries << ", head " << c.head_dim << ", value "
                                      << c.value_dim << ", keys " << c.keys << ", storage " << int(storage.real));
      const std::vector<float> q = random_values(std::size_t(c.queries * c.head_dim), 11);
      const Array keys(random_values(std::size_t(c.keys * c.key_stride), 12), {c.keys, c.key_stride}, storage.dtype);
      const Array values(random_values(std::size_t(c.keys * c.value_stride), 13), {c.keys, c.value_stride},
                         storage.dtype);
      const std::vector<float> add = random_values(std::size_t(c.keys), 14, 2.0f);
      // A vector of bool packs its elements and has no bool array to point to, so the flags live
      // in a vector of char.
      std::vector<char> allow_bytes(std::size_t(c.keys));
      bool* allow = reinterpret_cast<bool*>(allow_bytes.data());
      for (int j = 0; j < c.keys; ++j) {
        // Every third key is hidden starting from index 1: of 17 keys, 1, 4, 7, 10, 13 and 16 are
        // hidden and 11 stay visible.
        allow[j] = c.mask == Mask::none                 ? true
                   : c.mask == Mask::every_third_hidden ? j % 3 != 1
                   : c.mask == Mask::all_hidden         ? false
                                                        : j == c.keys - 1;
      }
      const bool* mask = c.mask == Mask::none ? nullptr : allow;
      const float* added = c.added ? add.data() : nullptr;

      // One row needs a scratch float per key, and the rows run one after another, so they can
      // share it.
      std::vector<float> alone(std::size_t(c.queries * c.value_dim)), scratch(std::size_t(c.keys));
      for (int r = 0; r < c.queries; ++r)
        kernels::attention_row(q.data() + r * c.head_dim, c.head_dim, c.value_dim, keys.raw_data(), values.raw_data(),
                               storage.real, c.key_stride, c.value_stride, c.keys, c.scale, mask, added,
                               scratch.data(), alone.data() + r * c.value_dim);
      // Filling with -1 keeps an element the kernel fails to write from passing as a zero result.
      // The scratch here holds keys floats for every query, as the rows are in progress together.
      std::vector<float> together(alone.size(), -1.0f), shared_scratch(std::size_t(c.queries * c.keys));
      kernels::attention_rows_shared(q.data(), c.queries, c.head_dim, c.value_dim, keys.raw_data(), values.raw_data(),
                                     storage.real, c.key_stride, c.value_stride, c.keys, c.scale, mask, added,
                                     shared_scratch.data(), together.data());
      // Compares bytes, so even a zero of the other sign counts as a difference.
      EXPECT_EQ(std::memcmp(alone.data(), together.data(), alone.size() * sizeof(float)), 0);
    }
  }
}

// Runs the whole case table once per body; the parameter false becomes the test name suffix Native
// and true becomes Portable.
INSTANTIATE_TEST_SUITE_P(Bodies, AttentionRowsShared, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Portable" : "Native"; });

}  // namespace
}  // namespace quillen::array
