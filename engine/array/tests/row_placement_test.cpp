// A product's row does not depend on where it lands: computed alone, it has the
// same bits as inside the whole matrix, and the whole matrix has the same bits on
// 1, 3 and 8 threads. The pool hands each thread a run of rows whose bounds follow
// the thread count (and, through work stealing, the timing), and the kernels pair
// rows up inside a run; a row whose sum came out differently in one slot of a pair
// once flipped a drawn code. The matrices here are large enough to be split.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/array/nn.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"
#include "engine/array/tests/kernel_reference.h"

namespace quillen::array {
namespace {

using testing::for_each_kernel_set;
using testing::random_array;

// Runs of 16 rows at 8 bits and 32 at 4 bits for the 1024 inputs, and a row count
// that is no multiple of 8, so a run can end in a partial block of lanes. The
// compiler treats each input width's loops differently: both are tried.
constexpr int kInputWidths[] = {1024, 2048};
constexpr int kOutputs = 586;

Array rows_of(const Array& a, int begin, int end) {
  Shape start(a.shape().size(), 0), stop = a.shape();
  start[0] = begin;
  stop[0] = end;
  return contiguous(slice(a, start, stop));
}

Array column_of(const Array& a, int n) {
  Shape start(a.shape().size(), 0), stop = a.shape();
  start.back() = n;
  stop.back() = n + 1;
  return contiguous(slice(a, start, stop));
}

bool same_bits(const Array& a, const Array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() && std::memcmp(a.raw_data(), b.raw_data(), a.nbytes()) == 0;
}

// One product: `whole` over every output row, `alone(n)` over output row n only
// (its result has one output column).
struct Product {
  std::string name;
  std::function<Array()> whole;
  std::function<Array(int)> alone;
};

void expect_rows_independent_of_placement(const Product& product) {
  SCOPED_TRACE(product.name);
  set_thread_count(1);
  const Array reference = product.whole();
  for (const int threads : {3, 8}) {
    set_thread_count(threads);
    EXPECT_TRUE(same_bits(reference, product.whole())) << "1 and " << threads << " threads differ";
  }
  set_thread_count(8);
  int differing = 0, first = -1;
  for (int n = 0; n < reference.shape(-1); ++n) {
    if (!same_bits(column_of(reference, n), product.alone(n))) {
      if (first < 0) first = n;
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << differing << " rows computed alone differ from the whole product, the first is row "
                          << first;
}

struct Quantised {
  Array wq, scales, biases;
  int group, bits;
};

Quantised quantised(const Array& w, int group, int bits) {
  auto [wq, scales, biases] = quantize(w, group, bits);
  return {wq, scales, biases, group, bits};
}

std::vector<Product> quantised_products(const Quantised& q, const Array& x, const Array& addend,
                                        const Quantised& joined) {
  const std::string label = std::to_string(q.bits) + " bits, group " + std::to_string(q.group) + ", " +
                            dtype_name(x.dtype()) + " input [" + std::to_string(x.shape(0)) + " x " +
                            std::to_string(x.shape(1)) + "]";
  const int F = joined.wq.shape(0) / 2;
  return {
      {"quantized_matmul, " + label,
       [&] { return quantized_matmul(x, q.wq, q.scales, q.biases, true, q.group, q.bits); },
       [&](int n) {
         return quantized_matmul(x, rows_of(q.wq, n, n + 1), rows_of(q.scales, n, n + 1), rows_of(q.biases, n, n + 1),
                                 true, q.group, q.bits);
       }},
      {"quantized_matmul without biases, " + label,
       [&] { return quantized_matmul(x, q.wq, q.scales, std::nullopt, true, q.group, q.bits); },
       [&](int n) {
         return quantized_matmul(x, rows_of(q.wq, n, n + 1), rows_of(q.scales, n, n + 1), std::nullopt, true, q.group,
                                 q.bits);
       }},
      {"quantized_matmul_add, " + label,
       [&] { return quantized_matmul_add(addend, x, q.wq, q.scales, q.biases, true, q.group, q.bits); },
       [&](int n) {
         return quantized_matmul_add(column_of(addend, n), x, rows_of(q.wq, n, n + 1), rows_of(q.scales, n, n + 1),
                                     rows_of(q.biases, n, n + 1), true, q.group, q.bits);
       }},
      {"quantized_matmul_silu, " + label,
       [&] {
         return quantized_matmul_silu(x, joined.wq, joined.scales, joined.biases, true, joined.group, joined.bits);
       },
       [&, F](int n) {
         // Gate row n and up row F + n: the two rows one output is made of.
         const auto pair = [&](const Array& a) {
           return concatenate({rows_of(a, n, n + 1), rows_of(a, F + n, F + n + 1)}, 0);
         };
         return quantized_matmul_silu(x, pair(joined.wq), pair(joined.scales), pair(joined.biases), true, joined.group,
                                      joined.bits);
       }},
  };
}

class RowPlacement : public ::testing::Test {
 protected:
  void TearDown() override { set_thread_count(saved_); }
  int saved_ = thread_count();
};

TEST_F(RowPlacement, QuantisedRowsAloneEqualTheirRowsInTheWholeProduct) {
  for (const int inputs : kInputWidths) {
    const Array w = random_array({kOutputs, inputs}, bfloat16, 1);
    const Array w_joined = random_array({2 * kOutputs, inputs}, bfloat16, 2);
    for (const auto& [group, bits] : {std::pair{64, 8}, std::pair{64, 4}, std::pair{32, 8}, std::pair{32, 4}}) {
      const Quantised q = quantised(w, group, bits);
      const Quantised joined = quantised(w_joined, group, bits);
      for (const Dtype x_type : {bfloat16, float32}) {
        for (const int rows : {1, 3}) {
          const Array x = random_array({rows, inputs}, x_type, 3);
          const Array addend = random_array({rows, kOutputs}, x_type, 4);
          for_each_kernel_set([&] {
            for (const Product& product : quantised_products(q, x, addend, joined))
              expect_rows_independent_of_placement(product);
          });
        }
      }
    }
  }
}

TEST_F(RowPlacement, DenseRowsAloneEqualTheirRowsInTheWholeProduct) {
  const int inputs = kInputWidths[0];
  for (const Dtype w_type : {bfloat16, float32}) {
    const Array w = random_array({kOutputs, inputs}, w_type, 5);      // [outputs, inputs]
    const Array plain = random_array({inputs, kOutputs}, w_type, 6);  // [inputs, outputs]
    for (const Dtype x_type : {bfloat16, float32}) {
      for (const int rows : {1, 3}) {
        const Array x = random_array({rows, inputs}, x_type, 7);
        const std::string label = std::string("weights ") + dtype_name(w_type) + ", " + dtype_name(x_type) +
                                  " input [" + std::to_string(rows) + " rows]";
        const std::vector<Product> products = {
            {"linear, " + label, [&] { return linear(x, w); }, [&](int n) { return linear(x, rows_of(w, n, n + 1)); }},
            {"matmul, " + label, [&] { return matmul(x, plain); },
             [&](int n) { return matmul(x, column_of(plain, n)); }},
        };
        for_each_kernel_set([&] {
          for (const Product& product : products) expect_rows_independent_of_placement(product);
        });
      }
    }
  }
}

}  // namespace
}  // namespace quillen::array
