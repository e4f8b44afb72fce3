// Matrix products: matmul, addmm and linear, and the tiled product behind them
// (our small-M kernels for decoding, sgemm blocks for larger M).
#include "engine/array/nn.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/array/internal/nn_internal.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/pool.h"

namespace quillen::array {

namespace nn_internal {

void product(const void* x, Real x_type, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, bool transposed,
             const Epilogue& epilogue) {
  if (M == 0 || N == 0) return;
  const auto* x_bytes = static_cast<const char*>(x);
  const std::size_t x_size = kernels::real_size(x_type);
  if (M <= (transposed ? kSmallRows : kSmallPlainRows)) {
    const std::uint64_t call = next_product_call();
    // With so few rows there is little to split by row, so this path splits the columns. The grain
    // is rounded down to a multiple of the quantum but never below it: with a quantum of 32, a
    // grain of 100 becomes 96 and one of 20 becomes 32.
    const int64_t quantum = transposed ? 4 : 32;
    int64_t grain = grain_for(std::max<int64_t>(1, K * M), 1 << 16);
    grain = std::max<int64_t>(quantum, grain / quantum * quantum);
    parallel_for(N, grain, [&](int64_t begin, int64_t end) {
      // The split is by column, and a column of the result depends on all of x, so each task needs
      // the full M·K values.
      const float* xf = thread_input(call, x, x_type, M * K).values.data();
      const int64_t width = end - begin;
      // The tile holds just this task's columns, while the kernels are given begin and end as
      // columns of the whole result. Passing tile - begin makes column begin land on tile[0]; the
      // row stride is width, not N.
      float* tile = thread_scratch(kScratchOutput, static_cast<std::size_t>(M * width));
      // With K == 0 every sum is empty and so zero. The tile still goes through the epilogue,
      // because an addend must reach the result even then.
      if (K == 0)
        std::fill(tile, tile + M * width, 0.0f);
      else if (transposed)
        kernels::dense_transposed_rows(xf, M, K, w, w_type, tile - begin, width, begin, end);
      else
        kernels::dense_rows(xf, M, K, w, w_type, N, tile - begin, width, begin, end);
      epilogue.write(tile, width, 0, M, begin, width);
    });
    return;
  }
  // At least ~16 tiles when the shape allows, so short products still fill the pool;
  // the tiling depends on the shape alone.
  const int64_t row_tile = 128;
  // Example: M = 300 and N = 1000 give 3 row blocks, 188 wanted columns, a column tile of 192
  // after rounding up to a multiple of 64, and 6 column blocks, so 18 tiles. The clamp keeps the
  // column tile between 64 and 256.
  const int64_t row_blocks = (M + row_tile - 1) / row_tile;
  const int64_t wanted_columns = (N * row_blocks + 15) / 16;
  const int64_t col_tile = std::clamp<int64_t>((wanted_columns + 63) / 64 * 64, 64, 256);
  const int64_t col_blocks = (N + col_tile - 1) / col_tile;
  parallel_for(row_blocks * col_blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      // Tiles are numbered along the columns first. With 6 column blocks of 192, tile 7 is row
      // block 1 and column block 1, so it starts at row 128 and column 192. The last tile in
      // either direction may be smaller.
      const int64_t m0 = (t / col_blocks) * row_tile;
      const int64_t n0 = (t % col_blocks) * col_tile;
      const int64_t rows = std::min(row_tile, M - m0);
      const int64_t width = std::min(col_tile, N - n0);
      const float* xf = nullptr;
      if (x_type == Real::float32) {
        xf = reinterpret_cast<const float*>(x_bytes) + m0 * K;
      } else {
        // Just this tile's rows are converted, so xf starts at row m0 in both branches. The input,
        // output and weight scratch are in use at the same time and must stay in different slots.
        float* converted = thread_scratch(kScratchInput, static_cast<std::size_t>(rows * K));
        kernels::to_float(x_bytes + m0 * K * int64_t(x_size), x_type, converted, rows * K);
        xf = converted;
      }
      float* tile = thread_scratch(kScratchOutput, static_cast<std::size_t>(rows * width));
      // float32 weights need no conversion room, so scratch is null for them. The lower bound of 1
      // keeps the request above zero when K is 0.
      float* scratch = w_type == Real::float32
                           ? nullptr
                           : thread_scratch(kScratchWeights, static_cast<std::size_t>(std::max<int64_t>(1, K * width)));
      if (K == 0)
        std::fill(tile, tile + rows * width, 0.0f);
      else
        kernels::sgemm_block(xf, rows, K, w, w_type, N, transposed, tile - n0, width, n0, n0 + width, 0.0f, scratch);
      epilogue.write(tile, width, m0, rows, n0, width);
    }
  });
}

}  // namespace nn_internal

using namespace nn_internal;

namespace {

// Shape of a matmul operand as [batch..., rows, cols], with 1-d handled as MLX does.
struct MatmulOperands {
  Shape batch;  // broadcast batch shape
  // For a 1-d operand M or N is 1 here, although out_shape has no axis for it.
  int64_t M = 0, K = 0, N = 0;
  Shape out_shape;
};

// Pads 1-d operands to matrices, checks that they fit and derives the result shape. For a [5, 2,
// 3] and b [3], b is treated as [3, 1], so M = 2, K = 3, N = 1 and the result is [5, 2]. Two 1-d
// operands give a result with no dimensions.
MatmulOperands matmul_shapes(const Shape& a, const Shape& b, const char* op) {
  if (a.empty() || b.empty()) fail(op, "operands must have at least one dimension");
  Shape as = a.size() == 1 ? Shape{1, a[0]} : a;
  Shape bs = b.size() == 1 ? Shape{b[0], 1} : b;
  MatmulOperands s;
  s.M = as[as.size() - 2];
  s.K = as.back();
  s.N = bs.back();
  if (bs[bs.size() - 2] != s.K) fail(op, "inner dimensions differ: " + shape_string(a) + " and " + shape_string(b));
  const Shape batch_a(as.begin(), as.end() - 2);
  const Shape batch_b(bs.begin(), bs.end() - 2);
  const std::optional<Shape> batch = broadcast_shape(batch_a, batch_b);
  if (!batch) fail(op, "batch dimensions do not broadcast: " + shape_string(a) + " and " + shape_string(b));
  s.batch = *batch;
  s.out_shape = s.batch;
  if (a.size() > 1) s.out_shape.push_back(static_cast<int>(s.M));
  if (b.size() > 1) s.out_shape.push_back(static_cast<int>(s.N));
  return s;
}

// Element offset of batch index `flat` (over the broadcast batch shape) in an operand
// with its own batch shape `own` (right-aligned, size-1 dimensions broadcast) and
// `matrix` elements per batch entry.
int64_t batch_offset(int64_t flat, const Shape& batch, const Shape& own, int64_t matrix) {
  // Peels indices off flat from the last axis on, with stride growing by the operand's own sizes
  // alone. For batch [2, 3], flat 4 is index (1, 1): an operand with batch shape [3] or [2, 1]
  // then starts at 1 · matrix. Leading axes the operand lacks add nothing.
  int64_t offset = 0;
  int64_t stride = matrix;
  for (int axis = static_cast<int>(batch.size()) - 1, own_axis = static_cast<int>(own.size()) - 1; axis >= 0;
       --axis, --own_axis) {
    const int64_t index = flat % batch[axis];
    flat /= batch[axis];
    if (own_axis >= 0) {
      if (own[own_axis] != 1) offset += index * stride;
      stride *= own[own_axis];
    }
  }
  return offset;
}

// matmul(a, b) into `out` (packed, out_shape order), optionally adding beta · c.
Array matmul_with(const Array& a, const Array& b, const Array* c, float alpha, float beta, Dtype dtype,
                  const char* op) {
  const MatmulOperands s = matmul_shapes(a.shape(), b.shape(), op);
  // x and w own the storage behind the raw pointers taken below, so they must live until the last
  // product has returned.
  const Array x = packed(a);
  const Array w = packed(b);
  const Real x_type = real_of(x.dtype(), op, "a");
  const Real w_type = real_of(w.dtype(), op, "b");
  Array out = Array::empty(s.out_shape, dtype);
  // Tests the result's size, not K: with K == 0 and a nonempty result the work goes on and yields
  // zeros plus beta · c.
  if (out.size() == 0) return out;
  // c stretched to the full result, read through its (possibly zero) strides.
  std::optional<Array> addend;
  if (c) {
    addend = broadcast_view(*c, s.out_shape);
    if (!addend)
      fail(op, "c of shape " + shape_string(c->shape()) + " does not broadcast to " + shape_string(s.out_shape));
  }
  const Shape as = a.ndim() == 1 ? Shape{1, a.shape(0)} : a.shape();
  const Shape bs = b.ndim() == 1 ? Shape{b.shape(0), 1} : b.shape();
  const Shape batch_a(as.begin(), as.end() - 2);
  const Shape batch_b(bs.begin(), bs.end() - 2);
  int64_t batches = 1;
  for (int d : s.batch) batches *= d;
  const auto* x_bytes = static_cast<const char*>(x.raw_data());
  const auto* w_bytes = static_cast<const char*>(w.raw_data());
  auto* out_bytes = static_cast<char*>(out.raw_data());
  // Batches run one after another; the parallel work is inside product. Each result matrix is
  // contiguous, M·N elements after the previous one.
  for (int64_t i = 0; i < batches; ++i) {
    const int64_t a_offset = batch_offset(i, s.batch, batch_a, s.M * s.K);
    const int64_t b_offset = batch_offset(i, s.batch, batch_b, s.K * s.N);
    Epilogue e;
    e.out = out_bytes + i * s.M * s.N * int64_t(out.itemsize());
    e.out_type = dtype;
    e.ldo = s.N;
    e.alpha = alpha;
    if (addend) {
      // The result's element (i, m, n) in flat order; c's strides of the last two axes.
      const Strides& st = addend->strides();
      const int rank = static_cast<int>(s.out_shape.size());
      int64_t base = 0, flat = i;
      const int batch_axes = static_cast<int>(s.batch.size());
      // Splits i into batch indices, last axis first, to find where c's matrix for this batch
      // starts. Strides count elements, so base is scaled by the item size only when the pointer
      // is formed.
      for (int axis = batch_axes - 1; axis >= 0; --axis) {
        base += (flat % s.batch[axis]) * st[axis];
        flat /= s.batch[axis];
      }
      // A 1-d operand drops its axis from the result; the strides follow the result.
      const bool has_rows = a.ndim() > 1, has_columns = b.ndim() > 1;
      // For c of shape [4] stretched to [2, 3, 4] the row stride is 0 and the column stride 1, so
      // the same four values are added to every row. When b is 1-d the last result axis is the
      // rows, hence rank - 1 for c_row.
      e.c_row = has_rows ? st[rank - (has_columns ? 2 : 1)] : 0;
      e.c_column = has_columns ? st[rank - 1] : 0;
      e.c = static_cast<const char*>(addend->raw_data()) + base * int64_t(addend->itemsize());
      e.c_type = addend->dtype();
      e.beta = beta;
    }
    product(x_bytes + a_offset * int64_t(x.itemsize()), x_type, s.M, s.K, w_bytes + b_offset * int64_t(w.itemsize()),
            w_type, s.N, false, e);
  }
  return out;
}

}  // namespace

// ---- matrix products ------------------------------------------------------------

Array matmul(const Array& a, const Array& b) {
  require_floating(a, "matmul", "a");
  require_floating(b, "matmul", "b");
  return matmul_with(a, b, nullptr, 1.0f, 0.0f, promote_types(a.dtype(), b.dtype()), "matmul");
}

Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  require_floating(a, "addmm", "a");
  require_floating(b, "addmm", "b");
  // c counts towards the result type but need not be floating itself; the check is on the promoted
  // type.
  const Dtype dtype = promote_types(promote_types(a.dtype(), b.dtype()), c.dtype());
  if (!is_floating_point(dtype)) fail("addmm", "c must be a numeric array");
  return matmul_with(a, b, &c, alpha, beta, dtype, "addmm");
}

Array linear(const Array& x, const Array& w) {
  require_floating(x, "linear", "x");
  if (w.ndim() != 2) fail("linear", "weight must be 2-d [outputs, inputs], not " + shape_string(w.shape()));
  if (x.ndim() < 1 || x.shape(-1) != w.shape(1))
    fail("linear", "input " + shape_string(x.shape()) + " does not fit weight " + shape_string(w.shape()));
  const Array wp = packed(w);
  const Array xp = packed(x);
  const Real w_type = real_of(wp.dtype(), "linear", "weight");
  const Real x_type = real_of(xp.dtype(), "linear", "x");
  // The leading axes of x are treated as one run of rows: x [2, 5, 3] with w [7, 3] gives M = 10,
  // K = 3, N = 7 and a result of [2, 5, 7]. This works because x is packed and the result is laid
  // out in the same order.
  const int64_t M = leading_rows(x.shape());
  const int64_t K = w.shape(1);
  const int64_t N = w.shape(0);
  Shape out_shape = x.shape();
  out_shape.back() = static_cast<int>(N);
  Array out = Array::empty(out_shape, promote_types(x.dtype(), w.dtype()));
  if (out.size() == 0) return out;
  Epilogue e;
  e.out = out.raw_data();
  e.out_type = out.dtype();
  e.ldo = N;
  product(xp.raw_data(), x_type, M, K, wp.raw_data(), w_type, N, true, e);
  return out;
}

}  // namespace quillen::array
