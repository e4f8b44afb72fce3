/*
 * Checks silu_multiply against a plain double-precision loop. Operands are seeded random arrays,
 * and the reference reads them back after their rounding to the stored type, so rounding of the
 * inputs does not count as kernel error. The main test repeats each case under the available
 * kernel sets; the others cover operands that are views and operands that must be refused.
 */
#include "engine/array/gated.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/array/all.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using testing::for_each_kernel_set;
using testing::random_array;
using testing::relative_error;
using testing::tolerance_for;
using testing::values_of;

// Computes gate * sigmoid(gate) * up per element: gate 1 and up 2 give 1 / (1 + 0.3679) * 2, about
// 1.462. `up` must be at least as long as `gate`, whose size sets the loop.
std::vector<double> reference_silu_multiply(const std::vector<double>& gate, const std::vector<double>& up) {
  std::vector<double> out(gate.size());
  for (std::size_t i = 0; i < gate.size(); ++i) out[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
  return out;
}

struct GatedCase {
  Shape shape;
  Dtype gate_type, up_type;
};

// One decoding row of the bench width, a prefill block spanning several tasks, a
// width with a vector tail, and mixed types.
const GatedCase kGatedCases[] = {
    {{1, 1, 3072}, bfloat16, bfloat16},
    {{1, 51, 3072}, bfloat16, bfloat16},
    {{3, 13}, float32, float32},
    {{2, 5, 40}, float16, float32},
};

TEST(SiluMultiply, MatchesReference) {
  for (const GatedCase& c : kGatedCases) {
    SCOPED_TRACE(shape_string(c.shape) + " " + dtype_name(c.gate_type) + " x " + dtype_name(c.up_type));
    const Array gate = random_array(c.shape, c.gate_type, 31);
    const Array up = random_array(c.shape, c.up_type, 32);
    const std::vector<double> want = reference_silu_multiply(values_of(gate), values_of(up));
    for_each_kernel_set([&] {
      const Array out = silu_multiply(gate, up);
      EXPECT_EQ(out.shape(), c.shape);
      EXPECT_EQ(out.dtype(), promote_types(c.gate_type, c.up_type));
      EXPECT_LT(relative_error(values_of(out), want), tolerance_for(out.dtype()));
    });
  }
}

// The layer hands in the two halves of one joined product: views into one buffer.
TEST(SiluMultiply, ReadsHalvesOfOneJoinedArray) {
  const Array joined = random_array({1, 3, 64}, float32, 33);
  // Each half is 32 wide but its rows lie 64 elements apart: row 1 of `gate` starts at element 64
  // of the buffer, and element 32 already belongs to `up`.
  const Array gate = slice(joined, {0, 0, 0}, {1, 3, 32});
  const Array up = slice(joined, {0, 0, 32}, {1, 3, 64});
  const std::vector<double> want = reference_silu_multiply(values_of(gate), values_of(up));
  EXPECT_LT(relative_error(values_of(silu_multiply(gate, up)), want), tolerance_for(float32));
}

TEST(SiluMultiply, RejectsMismatchedOrIntegerOperands) {
  EXPECT_THROW(silu_multiply(zeros({2, 4}), zeros({2, 5})), ArrayError);
  // The shapes agree here, so only the int32 gate can cause the error.
  EXPECT_THROW(silu_multiply(zeros({2, 4}, int32), zeros({2, 4})), ArrayError);
}

}  // namespace
}  // namespace quillen::array
