// Affine quantisation and quantised products: quantize, dequantize, and
// quantized_matmul with its fused forms (added to an addend, gated).
#include "engine/array/nn.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/array/gated.h"
#include "engine/array/internal/detail.h"
#include "engine/array/internal/nn_internal.h"
#include "engine/array/internal/quantized.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"

namespace quillen::array {

using namespace nn_internal;

// ---- affine quantisation ----------------------------------------------------------

namespace {

void check_quantization(int group_size, int bits, const char* op) {
  if (group_size != 32 && group_size != 64 && group_size != 128)
    fail(op, "group size must be 32, 64 or 128, not " + std::to_string(group_size));
  if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
    fail(op, "bits must be 2, 3, 4, 5, 6 or 8, not " + std::to_string(bits));
}

// The matrix-vector product that followed each matrix the last time it was used
// on this thread. A model runs its products in the same order every step, so
// while the caller works between two products, the workers read the next one's
// weights (their own rows of it) into their caches instead of waiting.
class NextProducts {
 public:
  // Records `layout` as following the previous product and returns what followed
  // this one last time (null if nothing is known).
  const ReadAhead* next(const void* weights, const ReadAhead& layout) {
    if (previous_) following_[previous_] = layout;
    previous_ = weights;
    if (following_.size() > 4096) following_.clear();  // matrices of models long gone
    auto found = following_.find(weights);
    return found == following_.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_map<const void*, ReadAhead> following_;
  const void* previous_ = nullptr;
};

// Checks wq/scales/biases of a quantised matrix and returns K (values per row).
int64_t quantized_columns(const Array& wq, const Array& scales, const std::optional<Array>& biases, int group_size,
                          int bits, const char* op) {
  check_quantization(group_size, bits, op);
  if (wq.dtype() != uint32) fail(op, std::string("packed weights must be uint32, not ") + dtype_name(wq.dtype()));
  if (wq.ndim() < 1) fail(op, "packed weights must have at least one dimension");
  const int64_t K = int64_t(wq.shape(-1)) * 32 / bits;
  Shape expected = wq.shape();
  expected.back() = static_cast<int>(K / group_size);
  if (K % group_size != 0 || scales.shape() != expected)
    fail(op, "scales of shape " + shape_string(scales.shape()) + " do not fit packed weights " +
                 shape_string(wq.shape()) + " at " + std::to_string(bits) + " bits, group size " +
                 std::to_string(group_size));
  real_of(scales.dtype(), op, "scales");
  if (biases) {
    if (biases->shape() != scales.shape() || biases->dtype() != scales.dtype())
      fail(op, "biases must match the scales in shape and dtype");
  }
  return K;
}

}  // namespace

std::tuple<Array, Array, Array> quantize(const Array& w, int group_size, int bits) {
  check_quantization(group_size, bits, "quantize");
  require_floating(w, "quantize", "w");
  if (w.ndim() < 1 || w.shape(-1) % group_size != 0)
    fail("quantize", "last dimension of " + shape_string(w.shape()) + " is not a multiple of the group size " +
                         std::to_string(group_size));
  const int64_t rows = leading_rows(w.shape());
  const int64_t K = w.shape(-1);
  const int64_t groups = K / group_size;
  const std::vector<float> values = floats_of(w);
  Shape packed_shape = w.shape();
  packed_shape.back() = static_cast<int>(kernels::packed_words(K, bits));
  Shape scale_shape = w.shape();
  scale_shape.back() = static_cast<int>(groups);
  Array wq = Array::empty(packed_shape, uint32);
  std::vector<float> scales(static_cast<std::size_t>(rows * groups));
  std::vector<float> biases(scales.size());
  uint32_t* words = wq.size() ? wq.data<uint32_t>() : nullptr;
  parallel_for(rows, grain_for(K * 4), [&](int64_t begin, int64_t end) {
    kernels::quantize_rows(values.data(), K, group_size, bits, words, scales.data(), biases.data(), begin, end);
  });
  return {wq, from_floats(scales.data(), scale_shape, w.dtype()), from_floats(biases.data(), scale_shape, w.dtype())};
}

Array dequantize(const Array& wq, const Array& scales, const Array& biases, int group_size, int bits) {
  const int64_t K = quantized_columns(wq, scales, biases, group_size, bits, "dequantize");
  const Array words = packed(wq);
  const Array s = packed(scales);
  const Array b = packed(biases);
  const int64_t rows = leading_rows(wq.shape());
  Shape out_shape = wq.shape();
  out_shape.back() = static_cast<int>(K);
  std::vector<float> values(static_cast<std::size_t>(rows * K));
  const Real scale_type = real_of(s.dtype(), "dequantize", "scales");
  parallel_for(rows, grain_for(K * 2), [&](int64_t begin, int64_t end) {
    kernels::dequantize_rows(words.data<uint32_t>(), s.raw_data(), b.raw_data(), scale_type, K, group_size, bits,
                             values.data(), begin, end);
  });
  return from_floats(values.data(), out_shape, scales.dtype());
}

// ---- row-level parts shared with the step plan --------------------------------------

namespace nn_internal {

void PackedQuantized::rows_into(const kernels::QuantizedInput& input, float* tile, int64_t width, int64_t from,
                                int64_t to) const {
  const int64_t M = input.M;
  const int64_t part_rows = M > kSmallRows ? kernels::quantized_rows_per_call(input) : M;
  for (int64_t m = 0, count = 0; m < M; m += count) {
    count = M - m < part_rows + 4 ? M - m : part_rows;
    kernels::quantized_rows(input.rows(m, count), wq, scale_data, bias_data, scale_type, tile + m * width - from, width,
                            from, to);
  }
}

PackedQuantized pack_quantized(const Array& words, const Array& scales, const std::optional<Array>& biases,
                               int group_size, int bits, const char* op) {
  PackedQuantized packed_matrix;
  packed_matrix.words = packed(words);
  packed_matrix.scales = packed(scales);
  if (biases) packed_matrix.biases = packed(*biases);
  packed_matrix.wq = packed_matrix.words.data<uint32_t>();
  packed_matrix.scale_data = packed_matrix.scales.raw_data();
  packed_matrix.bias_data = biases ? packed_matrix.biases.raw_data() : nullptr;
  packed_matrix.scale_type = real_of(packed_matrix.scales.dtype(), op, "scales");
  packed_matrix.group_size = group_size;
  packed_matrix.bits = bits;
  return packed_matrix;
}

int64_t small_product_min_rows(const PackedQuantized& matrix, int64_t M, int64_t K) {
  const int64_t row_bytes = std::max<int64_t>(1, K * M * matrix.bits / 8);
  return std::max<int64_t>(16, (1 << 14) / row_bytes);
}

ReadAhead small_product_read_ahead(const PackedQuantized& matrix, int64_t K, int64_t outputs, bool gated,
                                   int64_t min_rows) {
  ReadAhead layout;
  layout.blocks = (outputs + min_rows - 1) / min_rows;
  const int64_t weight_row = kernels::packed_words(K, matrix.bits) * 4;
  const int64_t factor_row = (K / matrix.group_size) * int64_t(kernels::real_size(matrix.scale_type));
  const int64_t chunk = min_rows;
  // A gated call's thread reads the same rows of both halves.
  for (int64_t half = 0; half < (gated ? 2 : 1); ++half) {
    const int64_t first = half * outputs;
    layout.spans[3 * half] = {reinterpret_cast<const char*>(matrix.wq) + first * weight_row, outputs * weight_row,
                              chunk * weight_row};
    layout.spans[3 * half + 1] = {static_cast<const char*>(matrix.scale_data) + first * factor_row,
                                  outputs * factor_row, chunk * factor_row};
    if (matrix.bias_data)
      layout.spans[3 * half + 2] = {static_cast<const char*>(matrix.bias_data) + first * factor_row,
                                    outputs * factor_row, chunk * factor_row};
  }
  return layout;
}

const kernels::QuantizedInput& thread_quantized_input(std::uint64_t call, const void* x, Real x_type, int64_t M,
                                                      int64_t K, int group_size, int bits) {
  ThreadInput& input = thread_input_slot(call);
  if (input.prepared_call == call) return input.quantized;
  input.prepared_call = call;
  input.prepared.resize(static_cast<std::size_t>(kernels::quantized_input_storage(M, K, group_size)));
  bool prepared = false;
  if (kernels::fixed_input_applies(x_type, K, bits)) {
    // Half-precision inputs lose nothing that matters in 16-bit fixed point,
    // made straight from the input as it is stored.
    input.fixed.resize(static_cast<std::size_t>(M * K));
    input.fixed_steps.resize(static_cast<std::size_t>(M * (K / group_size)));
    prepared = kernels::prepare_fixed_input(input.quantized, x, x_type, M, K, group_size, bits, input.fixed.data(),
                                            input.fixed_steps.data(), input.prepared.data());
    if (prepared) {
      // Ordered once here rather than in each chunk of rows the thread takes; on
      // a line boundary, as the body's 64-byte loads of it are.
      input.paired.resize(static_cast<std::size_t>(M * K) + 32);
      const auto address = reinterpret_cast<std::uintptr_t>(input.paired.data());
      kernels::pair_fixed_input(input.quantized, reinterpret_cast<int16_t*>((address + 63) & ~std::uintptr_t(63)));
    }
  }
  if (!prepared)
    input.quantized = kernels::prepare_quantized_input(input_values(input, x, x_type, M * K), M, K, group_size, bits,
                                                       input.prepared.data());
  return input.quantized;
}

Epilogue plain_epilogue(void* out, Dtype out_type, int64_t outputs) { return Epilogue{out, out_type, outputs}; }

Epilogue added_epilogue(void* out, Dtype out_type, int64_t outputs, const void* addend, Dtype addend_type,
                        Dtype product_type) {
  Epilogue epilogue = plain_epilogue(out, out_type, outputs);
  epilogue.c = static_cast<const char*>(addend);
  epilogue.c_type = addend_type;
  epilogue.c_row = outputs;
  epilogue.c_column = 1;
  epilogue.beta = 1.0f;
  if (product_type != float32) epilogue.rounded_to = product_type;
  return epilogue;
}

// Gated: gate and up rows of the same outputs [begin, end), each rounded to the
// product's type as if stored, then SiLU(gate) * up as silu_multiply forms it.
static void write_gated_rows(const PackedQuantized& matrix, const kernels::QuantizedInput& input, int64_t M,
                             int64_t outputs, Dtype product_type, void* out, Dtype dtype, int64_t begin, int64_t end) {
  const int64_t width = end - begin;
  const std::size_t size = static_cast<std::size_t>(M * width);
  float* gate = thread_scratch(kScratchOutput, 2 * size);
  float* up = gate + size;
  float* activation = thread_scratch(kScratchWeights, size);
  char* stored = reinterpret_cast<char*>(thread_scratch(kScratchRow, size));
  matrix.rows_into(input, gate, width, begin, end);
  matrix.rows_into(input, up, width, outputs + begin, outputs + end);
  for (float* values : {gate, up}) {
    detail::convert(values, float32, stored, product_type, size);
    detail::convert(stored, product_type, values, float32, size);
  }
  kernels::sigmoid_f32(gate, activation, int64_t(size));
  for (std::size_t i = 0; i < size; ++i) activation[i] = gate[i] * activation[i] * up[i];
  const std::size_t out_size = size_of(dtype);
  if (M > 1 && out_size < sizeof(float)) {
    // Many rows convert as one call, then go to their places.
    detail::convert(activation, float32, stored, dtype, size);
    for (int64_t m = 0; m < M; ++m)
      std::memcpy(static_cast<char*>(out) + (m * outputs + begin) * int64_t(out_size),
                  stored + m * width * int64_t(out_size), std::size_t(width) * out_size);
    return;
  }
  for (int64_t m = 0; m < M; ++m)
    detail::convert(activation + m * width, float32,
                    static_cast<char*>(out) + (m * outputs + begin) * int64_t(out_size), dtype,
                    static_cast<std::size_t>(width));
}

void write_rows(const PackedQuantized& matrix, const kernels::QuantizedInput& input, int64_t M, int64_t outputs,
                Dtype product_type, Fusion fusion, const Epilogue& epilogue, void* out, Dtype out_type, int64_t begin,
                int64_t end) {
  if (fusion == Fusion::gated)
    return write_gated_rows(matrix, input, M, outputs, product_type, out, out_type, begin, end);
  const int64_t width = end - begin;
  float* tile = thread_scratch(kScratchOutput, static_cast<std::size_t>(M * width));
  matrix.rows_into(input, tile, width, begin, end);
  epilogue.write(tile, width, 0, M, begin, width);
}

}  // namespace nn_internal

namespace {

// A quantised matrix as the public functions receive it.
struct QuantizedMatrix {
  const Array& words;  // [N, K * bits / 32] uint32
  const Array& scales;
  const std::optional<Array>& biases;
  bool transpose;
  int group_size;
  int bits;
};

// An RMS norm of each row of a product's input, taken before the product.
struct InputNorm {
  const std::optional<Array>& weight;
  float eps;
};

// The checked shapes of x [..., K] times a quantised matrix of N rows.
struct QuantizedOperands {
  int64_t M = 0, K = 0, N = 0;
  Shape out_shape;               // x's shape with N outputs
  Dtype product_type = float32;  // what the plain product is stored as
};

QuantizedOperands check_quantized_operands(const Array& x, const QuantizedMatrix& matrix, Fusion fusion,
                                           const char* op) {
  if (!matrix.transpose) fail(op, "only transpose = true (weights stored [outputs, inputs]) is supported");
  require_floating(x, op, "x");
  const Array& w = matrix.words;
  if (w.ndim() != 2) fail(op, "packed weights must be 2-d, not " + shape_string(w.shape()));
  QuantizedOperands operands;
  operands.K = quantized_columns(w, matrix.scales, matrix.biases, matrix.group_size, matrix.bits, op);
  if (x.ndim() < 1 || x.shape(-1) != operands.K)
    fail(op, "input " + shape_string(x.shape()) + " does not fit a quantised matrix of " + std::to_string(operands.K) +
                 " inputs");
  operands.N = w.shape(0);
  operands.M = leading_rows(x.shape());
  if (fusion == Fusion::gated && operands.N % 2 != 0)
    fail(op, "a gated product needs an even number of outputs, not " + std::to_string(operands.N));
  operands.out_shape = x.shape();
  operands.out_shape.back() = static_cast<int>(operands.N);
  operands.product_type = promote_types(x.dtype(), matrix.scales.dtype());
  return operands;
}

void check_addend(const Array& addend, const Shape& out_shape, const char* op) {
  require_floating(addend, op, "addend");
  if (addend.shape() != out_shape)
    fail(op,
         "addend " + shape_string(addend.shape()) + " does not have the product's shape " + shape_string(out_shape));
}

// ---- small M: matrix-vector kernels --------------------------------------------------

// How the small-M product spreads over the pool: chunks of at least min_rows rows,
// and what the workers read ahead while the caller works before it.
struct SmallProductPlan {
  int64_t min_rows = 16;
  const ReadAhead* read_ahead = nullptr;
};

SmallProductPlan plan_small_product(const PackedQuantized& matrix, int64_t M, int64_t K, int64_t outputs, bool gated) {
  // Rows come out the same in any split, so each thread keeps the same rows every
  // call: a matrix read again soon (a code predictor's, many times a frame) then
  // comes from that core's caches, not from memory. Chunks are at least 16 rows
  // and 16 KiB of weights, which also keeps small matrices on fewer threads.
  SmallProductPlan plan;
  plan.min_rows = small_product_min_rows(matrix, M, K);
  const ReadAhead layout = small_product_read_ahead(matrix, K, outputs, gated, plan.min_rows);
  thread_local NextProducts next_products;
  plan.read_ahead = next_products.next(matrix.wq, layout);
  return plan;
}

// At most kSmallRows rows of x: the matrix-vector kernels, each thread on its own
// rows, with the epilogue of `fusion` (`addend` packed, for Fusion::added).
void small_quantized_product(const Array& xp, const QuantizedOperands& operands, const PackedQuantized& matrix,
                             Fusion fusion, const Array& addend, Array& out, const char* op) {
  const int64_t M = operands.M, K = operands.K;
  const int64_t outputs = fusion == Fusion::gated ? operands.N / 2 : operands.N;
  const Real x_type = real_of(xp.dtype(), op, "x");
  const std::uint64_t call = next_product_call();
  const SmallProductPlan plan = plan_small_product(matrix, M, K, outputs, fusion == Fusion::gated);
  const Epilogue epilogue = fusion == Fusion::added
                                ? added_epilogue(out.raw_data(), out.dtype(), outputs, addend.raw_data(),
                                                 addend.dtype(), operands.product_type)
                                : plain_epilogue(out.raw_data(), out.dtype(), outputs);
  parallel_for_affine(
      outputs, plan.min_rows,
      [&](int64_t begin, int64_t end) {
        const kernels::QuantizedInput& input =
            thread_quantized_input(call, xp.raw_data(), x_type, M, K, matrix.group_size, matrix.bits);
        write_rows(matrix, input, M, outputs, operands.product_type, fusion, epilogue, out.raw_data(), out.dtype(),
                   begin, end);
      },
      plan.read_ahead);
}

// ---- many rows: the same kernels over one shared input ------------------------------

// The prepared input of a product with many rows (a prompt), made once and read by
// every thread. The fixed-point form is prepared in parallel by rows, each row
// alone as a single-row call prepares it; an input the form does not take gets
// the float form.
// The buffers are the calling thread's, kept from call to call: they are written
// whole before they are read, so each call neither allocates nor clears them.
struct SharedInput {
  struct Buffers {
    std::vector<float> storage;  // group sums, and the float form's values
    std::vector<int16_t> fixed;
    std::vector<float> steps;
    std::vector<char> normed;  // the normed rows, when the input is normed first
  };
  Buffers& buffers = calling_thread_buffers();
  std::vector<float>& storage = buffers.storage;
  std::vector<int16_t>& fixed = buffers.fixed;
  std::vector<float>& steps = buffers.steps;
  std::vector<float> values;
  kernels::QuantizedInput view;

  static Buffers& calling_thread_buffers() {
    thread_local Buffers kept;
    return kept;
  }

  // `v` with room for at least `count` elements; never shrinks.
  template <typename T>
  static void make_room(std::vector<T>& v, int64_t count) {
    if (v.size() < static_cast<std::size_t>(count)) v.resize(static_cast<std::size_t>(count));
  }

  // With `norm`, each row is first normed as rms_norm stores it (in x's type), in
  // the same task that prepares it.
  void prepare(const Array& xp, Real x_type, int64_t M, int64_t K, int group_size, int bits,
               const InputNorm* norm = nullptr) {
    make_room(storage, kernels::quantized_input_storage(M, K, group_size));
    const int64_t groups = K / group_size;
    if (kernels::fixed_input_applies(x_type, K, bits)) {
      make_room(fixed, M * K);
      make_room(steps, M * groups);
      std::atomic<bool> prepared{true};
      const std::size_t x_size = kernels::real_size(x_type);
      const auto* bytes = static_cast<const char*>(xp.raw_data());
      std::vector<float> norm_weight;
      if (norm) {
        make_room(buffers.normed, M * K * int64_t(x_size));
        if (norm->weight) norm_weight = floats_of(*norm->weight);
      }
      parallel_for(M, 4, [&](int64_t begin, int64_t end) {
        const char* rows = bytes + begin * K * int64_t(x_size);
        if (norm) {
          char* normed = buffers.normed.data() + begin * K * int64_t(x_size);
          float* in_row = thread_scratch(kScratchInput, static_cast<std::size_t>(K));
          float* out_row = thread_scratch(kScratchOutput, static_cast<std::size_t>(K));
          for (int64_t r = 0; r < end - begin; ++r) {
            detail::convert(rows + r * K * int64_t(x_size), xp.dtype(), in_row, float32, static_cast<std::size_t>(K));
            kernels::rms_norm_row(in_row, norm->weight ? norm_weight.data() : nullptr, norm->eps, K, out_row);
            detail::convert(out_row, float32, normed + r * K * int64_t(x_size), xp.dtype(),
                            static_cast<std::size_t>(K));
          }
          rows = normed;
        }
        kernels::QuantizedInput part;
        if (!kernels::prepare_fixed_input(part, rows, x_type, end - begin, K, group_size, bits,
                                          fixed.data() + begin * K, steps.data() + begin * groups,
                                          storage.data() + begin * groups))
          prepared.store(false, std::memory_order_relaxed);
        else if (begin == 0)
          view = part;
      });
      if (prepared.load()) {
        view.M = M;
        return;
      }
    }
    if (norm) {
      // Every task normed its rows before it tried the fixed-point form.
      values.resize(static_cast<std::size_t>(M * K));
      detail::convert(buffers.normed.data(), xp.dtype(), values.data(), float32, values.size());
    } else {
      values = floats_of(xp);
    }
    view = kernels::prepare_quantized_input(values.data(), M, K, group_size, bits, storage.data());
  }
};

// More than kSmallRows rows of x: the input prepared once for all threads, and
// small chunks of outputs, which balance the threads of a product bound by
// arithmetic; each chunk's results go through the epilogue as one tile.
void many_quantized_product(const Array& xp, const QuantizedOperands& operands, const PackedQuantized& matrix,
                            Fusion fusion, const Array& addend, Array& out, const char* op,
                            const InputNorm* norm = nullptr) {
  const int64_t M = operands.M, K = operands.K;
  const int64_t outputs = fusion == Fusion::gated ? operands.N / 2 : operands.N;
  SharedInput shared;
  shared.prepare(xp, real_of(xp.dtype(), op, "x"), M, K, matrix.group_size, matrix.bits, norm);
  const Epilogue epilogue = fusion == Fusion::added
                                ? added_epilogue(out.raw_data(), out.dtype(), outputs, addend.raw_data(),
                                                 addend.dtype(), operands.product_type)
                                : plain_epilogue(out.raw_data(), out.dtype(), outputs);
  // Whole tiles of the many-row kernels per chunk.
  const int64_t tile = kernels::kManyRowsTileWeights;
  const int64_t grain =
      (std::max<int64_t>(8, (1 << 14) / std::max<int64_t>(1, K * matrix.bits / 8)) + tile - 1) / tile * tile;
  parallel_for(outputs, grain, [&](int64_t begin, int64_t end) {
    if (fusion != Fusion::gated) {
      const int64_t width = end - begin;
      float* products = thread_scratch(kScratchOutput, static_cast<std::size_t>(M * width));
      matrix.rows_into(shared.view, products, width, begin, end);
      if (!epilogue.write_packed(products, M, width, begin))
        epilogue.write(products, width, 0, M, begin, width);
      return;
    }
    write_rows(matrix, shared.view, M, outputs, operands.product_type, fusion, epilogue, out.raw_data(), out.dtype(),
               begin, end);
  });
}

// x times the matrix in the form of `fusion` (`addend` for Fusion::added only).
Array quantized_product(const Array& x, const QuantizedMatrix& matrix, Fusion fusion, const Array* addend,
                        const char* op, const InputNorm* norm = nullptr) {
  QuantizedOperands operands = check_quantized_operands(x, matrix, fusion, op);
  if (norm) {
    // Many rows of x's own type in the fixed-point form take the norm as they are
    // prepared; any other input is normed first, with the same result.
    const Dtype normed_type = norm_type(x, norm->weight, op);
    if (normed_type != x.dtype() || operands.M <= kSmallRows ||
        !kernels::fixed_input_applies(real_of(x.dtype(), op, "x"), operands.K, matrix.bits))
      return quantized_product(rms_norm(x, norm->weight, norm->eps), matrix, fusion, addend, op);
  }
  if (fusion == Fusion::gated) operands.out_shape.back() = static_cast<int>(operands.N / 2);
  Dtype dtype = operands.product_type;
  if (fusion == Fusion::added) {
    check_addend(*addend, operands.out_shape, op);
    dtype = promote_types(operands.product_type, addend->dtype());
    // The sum is formed as outputs are written, from the product rounded to its type;
    // where that rounding would not fit the output row on its way, the two steps run
    // apart, with the same result.
    if (size_of(operands.product_type) > size_of(dtype))
      return *addend + quantized_product(x, matrix, Fusion::plain, nullptr, op);
  }
  const Array addend_values = fusion == Fusion::added ? packed(*addend) : Array();
  const PackedQuantized packed_matrix =
      pack_quantized(matrix.words, matrix.scales, matrix.biases, matrix.group_size, matrix.bits, op);
  const Array xp = packed(x);
  Array out = Array::empty(operands.out_shape, dtype);
  if (operands.M == 0 || operands.N == 0) return out;
  if (operands.M <= kSmallRows)
    small_quantized_product(xp, operands, packed_matrix, fusion, addend_values, out, op);
  else
    many_quantized_product(xp, operands, packed_matrix, fusion, addend_values, out, op, norm);
  return out;
}

}  // namespace

Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                       bool transpose, int group_size, int bits) {
  return quantized_product(x, {w, scales, biases, transpose, group_size, bits}, Fusion::plain, nullptr,
                           "quantized_matmul");
}

Array quantized_matmul_add(const Array& addend, const Array& x, const Array& w, const Array& scales,
                           const std::optional<Array>& biases, bool transpose, int group_size, int bits) {
  return quantized_product(x, {w, scales, biases, transpose, group_size, bits}, Fusion::added, &addend,
                           "quantized_matmul_add");
}

Array quantized_matmul_silu(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                            bool transpose, int group_size, int bits) {
  return quantized_product(x, {w, scales, biases, transpose, group_size, bits}, Fusion::gated, nullptr,
                           "quantized_matmul_silu");
}

Array quantized_matmul_normed(const Array& x, const std::optional<Array>& norm_weight, float eps, const Array& w,
                              const Array& scales, const std::optional<Array>& biases, bool transpose, int group_size,
                              int bits) {
  const InputNorm norm{norm_weight, eps};
  return quantized_product(x, {w, scales, biases, transpose, group_size, bits}, Fusion::plain, nullptr,
                           "quantized_matmul_normed", &norm);
}

Array quantized_matmul_silu_normed(const Array& x, const std::optional<Array>& norm_weight, float eps, const Array& w,
                                   const Array& scales, const std::optional<Array>& biases, bool transpose,
                                   int group_size, int bits) {
  const InputNorm norm{norm_weight, eps};
  return quantized_product(x, {w, scales, biases, transpose, group_size, bits}, Fusion::gated, nullptr,
                           "quantized_matmul_silu_normed", &norm);
}

}  // namespace quillen::array
