// The row-level parts of the quantised products, shared by quantized_matmul and
// its fused forms (nn_quantized.cpp) and by the single-position step plan
// (step_plan.cpp), so both compute every output row the same way, bit for bit.
// Internal to the array layer. Any thread may call these; the per-thread input
// and scratch they use are the calling thread's own.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/array/array.h"
#include "engine/array/internal/nn_internal.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/pool.h"

namespace quillen::array::nn_internal {

// The three forms of a quantised product.
enum class Fusion {
  plain,  // x · wᵀ
  added,  // addend + x · wᵀ, the addend of the product's shape
  gated,  // silu(gate) * up of the product's two halves [gate | up]
};

// The matrix packed as the kernels read it. Holds its arrays, so the pointers
// stay valid while it lives.
struct PackedQuantized {
  Array words, scales, biases;  // biases empty when absent
  const uint32_t* wq = nullptr;
  const void* scale_data = nullptr;
  const void* bias_data = nullptr;  // null when absent
  Real scale_type = Real::float32;
  int group_size = 64;
  int bits = 8;

  // Rows [from, to) of the product with `input` into tile[m * width + n - from].
  // Each input row is computed alone, so its values do not depend on how many rows
  // come with it. Many rows go in the parts kernels::quantized_rows_per_call gives
  // (the last part taking any short rest), so what the body keeps in the core's
  // first cache stays there.
  void rows_into(const kernels::QuantizedInput& input, float* tile, int64_t width, int64_t from, int64_t to) const;
};

// words [N, K * bits / 32] uint32 with its scales (and biases) packed for the
// kernels; `op` names the caller in errors (scales of a type the kernels lack).
PackedQuantized pack_quantized(const Array& words, const Array& scales, const std::optional<Array>& biases,
                               int group_size, int bits, const char* op);

// The smallest chunk of outputs a matrix-vector product of M <= kSmallRows rows
// hands one thread: at least 16 rows and 16 KiB of weights.
int64_t small_product_min_rows(const PackedQuantized& matrix, int64_t M, int64_t K);

// What the threads of a matrix-vector product over `outputs` rows in chunks of
// min_rows read: for the pool's workers to read ahead before it (ReadAhead).
ReadAhead small_product_read_ahead(const PackedQuantized& matrix, int64_t K, int64_t outputs, bool gated,
                                   int64_t min_rows);

// This thread's input of product `call`, prepared at most once per call: in
// fixed point straight from a half-precision x where the kernels take it, else
// from x converted to float32. Valid until this thread prepares another call.
const kernels::QuantizedInput& thread_quantized_input(std::uint64_t call, const void* x, Real x_type, int64_t M,
                                                      int64_t K, int group_size, int bits);

// Plain: the product rows as they come, into out [M, outputs] of out_type.
Epilogue plain_epilogue(void* out, Dtype out_type, int64_t outputs);

// Added: the addend's rows (packed [M, outputs]) added to the product rounded to
// its type, so the sum is bit for bit that of the product stored, then added.
Epilogue added_epilogue(void* out, Dtype out_type, int64_t outputs, const void* addend, Dtype addend_type,
                        Dtype product_type);

// Outputs [begin, end) of the product of M input rows with `matrix`, through
// `epilogue` or, when gated, as SiLU(gate) * up of their gate rows and their up
// rows `outputs` further on (each rounded to product_type as if stored), into
// out [M, outputs] of out_type.
void write_rows(const PackedQuantized& matrix, const kernels::QuantizedInput& input, int64_t M, int64_t outputs,
                Dtype product_type, Fusion fusion, const Epilogue& epilogue, void* out, Dtype out_type, int64_t begin,
                int64_t end);

}  // namespace quillen::array::nn_internal
