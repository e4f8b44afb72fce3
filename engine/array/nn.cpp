// Array-level wrappers of the kernels in kernels/: shape checks, type handling and
// the split of work over the pool.
#include "engine/array/nn.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "engine/array/gated.h"
#include "engine/array/internal/detail.h"
#include "engine/array/internal/elementwise.h"
#include "engine/array/internal/nn_internal.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"

namespace quillen::array {

namespace nn_internal {

// Multiplies M packed rows of K values by w and hands finished tiles to the epilogue, which stores
// them in the output. With transposed set, w is laid out [N, K], otherwise [K, N]. A product of
// few rows is split along the N outputs alone; a larger one is cut into a grid of tiles. Tasks
// write disjoint parts of the output, so they need no locking.
void product(const void* x, Real x_type, int64_t M, int64_t K, const void* w, Real w_type, int64_t N,
             bool transposed, const Epilogue& epilogue) {
  // K == 0 does not leave here: an empty inner dimension still has M · N results, each an empty
  // sum, and they must go through the epilogue so that an added c reaches the output.
  if (M == 0 || N == 0) return;
  const auto* x_bytes = static_cast<const char*>(x);
  const std::size_t x_size = kernels::real_size(x_type);
  if (M <= (transposed ? kSmallRows : kSmallPlainRows)) {
    const std::uint64_t call = next_product_call();
    const int64_t quantum = transposed ? 4 : 32;
    // The grain is rounded down to a multiple of the quantum but kept at one quantum or more, so
    // chunk borders fall on multiples of 4 or 32 outputs. For plain weights a grain of 100 becomes
    // 96 and one of 20 becomes 32.
    int64_t grain = grain_for(std::max<int64_t>(1, K * M), 1 << 16);
    grain = std::max<int64_t>(quantum, grain / quantum * quantum);
    parallel_for(N, grain, [&](int64_t begin, int64_t end) {
      const float* xf = thread_input(call, x, x_type, M * K).values.data();
      const int64_t width = end - begin;
      float* tile = thread_scratch(kScratchOutput, static_cast<std::size_t>(M * width));
      // The kernels index columns by their absolute number, hence tile - begin: with begin 64 and
      // width 32, element (1, 70) lands at tile[32 + 70 - 64] = tile[38]. With K == 0 there is
      // nothing to read, so the zeros are written here.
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
  // Worked through for M = 300, N = 1000: 3 row blocks, 188 wanted columns, rounded up to 192 and
  // within the clamp, so 6 column blocks and 18 tiles. The lower bound of 64 columns wins on small
  // shapes: M = 128, N = 256 gives just 4 tiles.
  const int64_t row_blocks = (M + row_tile - 1) / row_tile;
  const int64_t wanted_columns = (N * row_blocks + 15) / 16;
  const int64_t col_tile = std::clamp<int64_t>((wanted_columns + 63) / 64 * 64, 64, 256);
  const int64_t col_blocks = (N + col_tile - 1) / col_tile;
  parallel_for(row_blocks * col_blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      // Tiles are numbered along the columns first. With 6 column blocks of 192, tile 7 starts at
      // row 128, column 192. The last tile in each direction may be short, which the two min calls
      // below allow for.
      const int64_t m0 = (t / col_blocks) * row_tile;
      const int64_t n0 = (t % col_blocks) * col_tile;
      const int64_t rows = std::min(row_tile, M - m0);
      const int64_t width = std::min(col_tile, N - n0);
      // Float32 input is read in place. Other types are widened for this tile's rows alone, so
      // scratch stays at 128 · K floats at most, at the price of converting the same rows again
      // for each column block.
      const float* xf = nullptr;
      if (x_type == Real::float32) {
        xf = reinterpret_cast<const float*>(x_bytes) + m0 * K;
      } else {
        float* converted = thread_scratch(kScratchInput, static_cast<std::size_t>(rows * K));
        kernels::to_float(x_bytes + m0 * K * int64_t(x_size), x_type, converted, rows * K);
        xf = converted;
      }
      float* tile = thread_scratch(kScratchOutput, static_cast<std::size_t>(rows * width));
      // Room for the kernel to widen this tile's K · width weights to float32; float32 weights
      // need none and pass null. The max keeps the request above zero when K is 0.
      float* scratch = w_type == Real::float32
                           ? nullptr
                           : thread_scratch(kScratchWeights, static_cast<std::size_t>(std::max<int64_t>(1, K * width)));
      // As in the short path, the tile pointer is moved back by n0 because the kernel is given the
      // absolute column range [n0, n0 + width).
      if (K == 0)
        std::fill(tile, tile + rows * width, 0.0f);
      else
        kernels::sgemm_block(xf, rows, K, w, w_type, N, transposed, tile - n0, width, n0, n0 + width, 0.0f,
                             scratch);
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
  // Rows of a, the shared inner size and columns of b. A 1-d a counts as one row (M = 1) and a 1-d
  // b as one column (N = 1).
  int64_t M = 0, K = 0, N = 0;
  // The batch shape followed by M and N, leaving out the axis that a 1-d operand was given just
  // for the product.
  Shape out_shape;
};

// Derives sizes and result shape without touching data. For a [5, 1, 2, 3] and b [4, 3, 7] the
// batch is [5, 4], M = 2, K = 3, N = 7 and the result [5, 4, 2, 7]. With b [3] instead, N is 1,
// the batch is [5, 1] and the result [5, 1, 2].
MatmulOperands matmul_shapes(const Shape& a, const Shape& b, const char* op) {
  if (a.empty() || b.empty()) fail(op, "operands must have at least one dimension");
  Shape as = a.size() == 1 ? Shape{1, a[0]} : a;
  Shape bs = b.size() == 1 ? Shape{b[0], 1} : b;
  MatmulOperands s;
  s.M = as[as.size() - 2];
  s.K = as.back();
  s.N = bs.back();
  if (bs[bs.size() - 2] != s.K)
    fail(op, "inner dimensions differ: " + shape_string(a) + " and " + shape_string(b));
  // Everything before the last two axes is batch. Both operands have at least two axes by now, so
  // end() - 2 is valid, and a plain matrix gives an empty batch shape.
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
  // Peels the index off from the last axis while building the operand's packed stride. With batch
  // [5, 4] and flat 6, the indices are 2 and then 1: an operand of batch [4] and 21 elements per
  // matrix gives 2 · 21 = 42, one of batch [5, 1] and 6 per matrix gives 1 · 6 = 6.
  int64_t offset = 0;
  int64_t stride = matrix;
  for (int axis = static_cast<int>(batch.size()) - 1, own_axis = static_cast<int>(own.size()) - 1;
       axis >= 0; --axis, --own_axis) {
    const int64_t index = flat % batch[axis];
    flat /= batch[axis];
    // Once the operand has run out of axes, the remaining batch axes add nothing, so its matrices
    // repeat over them. A size-1 axis likewise adds no offset and leaves the stride as it was.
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
  // Both operands are packed first because batch_offset and product assume dense row-major
  // storage. The batch entries then run one after another, and the parallel work lies inside each
  // product call.
  const MatmulOperands s = matmul_shapes(a.shape(), b.shape(), op);
  const Array x = packed(a);
  const Array w = packed(b);
  const Real x_type = real_of(x.dtype(), op, "a");
  const Real w_type = real_of(w.dtype(), op, "b");
  Array out = Array::empty(s.out_shape, dtype);
  // A result with no elements ends here. A result that does have elements goes on even when K is
  // 0, and product fills it from empty sums.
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
  // Starts at 1 so that operands without batch axes still get their one product.
  int64_t batches = 1;
  for (int d : s.batch) batches *= d;
  const auto* x_bytes = static_cast<const char*>(x.raw_data());
  const auto* w_bytes = static_cast<const char*>(w.raw_data());
  auto* out_bytes = static_cast<char*>(out.raw_data());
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
      // Finds the element of c where batch entry i begins, by the same peeling as batch_offset but
      // through the strides of the stretched view. For batch [5, 4] and i = 6 it is 2 · st[1] + 1
      // · st[0]; a stretched axis has stride 0 and repeats its value.
      int64_t base = 0, flat = i;
      const int batch_axes = static_cast<int>(s.batch.size());
      for (int axis = batch_axes - 1; axis >= 0; --axis) {
        base += (flat % s.batch[axis]) * st[axis];
        flat /= s.batch[axis];
      }
      // A 1-d operand drops its axis from the result; the strides follow the result.
      const bool has_rows = a.ndim() > 1, has_columns = b.ndim() > 1;
      // With both operands 2-d or more, the row stride is the second to last and the column stride
      // the last. If b is 1-d, the result ends with the row axis, so the last stride is the row's
      // and the column stride is 0, which is enough for the single column. If a is 1-d, the row
      // stride is 0.
      e.c_row = has_rows ? st[rank - (has_columns ? 2 : 1)] : 0;
      e.c_column = has_columns ? st[rank - 1] : 0;
      // Strides count elements, so the offset is scaled by the item size of c before it is added
      // to a byte pointer.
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

// Forms alpha · (a @ b) + beta · c. Only a and b must be floating themselves; c takes part in the
// promotion, and the check is made on the promoted type, which is also the type of the result.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  require_floating(a, "addmm", "a");
  require_floating(b, "addmm", "b");
  const Dtype dtype = promote_types(promote_types(a.dtype(), b.dtype()), c.dtype());
  if (!is_floating_point(dtype)) fail("addmm", "c must be a numeric array");
  return matmul_with(a, b, &c, alpha, beta, dtype, "addmm");
}

// Multiplies the last axis of x by a weight stored [outputs, inputs], hence the transposed
// product. Leading axes are flattened to rows: x [2, 10, 512] with w [1000, 512] runs as M = 20, K
// = 512, N = 1000 and returns [2, 10, 1000].
Array linear(const Array& x, const Array& w) {
  require_floating(x, "linear", "x");
  if (w.ndim() != 2) fail("linear", "weight must be 2-d [outputs, inputs], not " + shape_string(w.shape()));
  if (x.ndim() < 1 || x.shape(-1) != w.shape(1))
    fail("linear", "input " + shape_string(x.shape()) + " does not fit weight " + shape_string(w.shape()));
  const Array wp = packed(w);
  const Array xp = packed(x);
  const Real w_type = real_of(wp.dtype(), "linear", "weight");
  const Real x_type = real_of(xp.dtype(), "linear", "x");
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

// ---- affine quantisation ----------------------------------------------------------

namespace {

// Shared by quantize and the readers of packed matrices, so both accept the same formats. Any
// group allowed here fills whole 32-bit words: 32 values of 3 bits take 96 bits, three words.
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
    // For products A, B, A, B the first A and the first B return null. The first B records itself
    // as following A, so the second A already gets the layout of B. A later, different successor
    // overwrites the entry.
    if (previous_) following_[previous_] = layout;
    previous_ = weights;
    // The clear comes before the lookup, so it cannot invalidate the pointer about to be returned.
    // That pointer leads into the map; adding entries does not move it, but a clear in a later
    // call ends its life.
    if (following_.size() > 4096) following_.clear();  // matrices of models long gone
    auto found = following_.find(weights);
    return found == following_.end() ? nullptr : &found->second;
  }

 private:
  // Keyed by the address of a matrix's packed weights; the value describes the matrix that came
  // next.
  std::unordered_map<const void*, ReadAhead> following_;
  // Null until this thread's first product, which therefore records nothing as its predecessor.
  const void* previous_ = nullptr;
};

// Checks wq/scales/biases of a quantised matrix and returns K (values per row).
int64_t quantized_columns(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                          int group_size, int bits, const char* op) {
  check_quantization(group_size, bits, op);
  if (wq.dtype() != uint32) fail(op, std::string("packed weights must be uint32, not ") + dtype_name(wq.dtype()));
  if (wq.ndim() < 1) fail(op, "packed weights must have at least one dimension");
  // The number of values is recovered from the words: 48 words at 3 bits hold 48 · 32 / 3 = 512.
  // When the division leaves a remainder, the rounded result cannot be a multiple of the group
  // size, so the test below rejects it: 10 words at 3 bits give 106.
  const int64_t K = int64_t(wq.shape(-1)) * 32 / bits;
  Shape expected = wq.shape();
  // One scale per group, with the leading axes of the weights: 512 values in groups of 64 need a
  // last axis of 8.
  expected.back() = static_cast<int>(K / group_size);
  if (K % group_size != 0 || scales.shape() != expected)
    fail(op, "scales of shape " + shape_string(scales.shape()) + " do not fit packed weights " +
                 shape_string(wq.shape()) + " at " + std::to_string(bits) + " bits, group size " +
                 std::to_string(group_size));
  // Called for its type check alone; the callers ask for the value again once they have packed the
  // scales.
  real_of(scales.dtype(), op, "scales");
  // The kernels receive a single type for scales and biases together, so a bias array of another
  // dtype could not be read.
  if (biases) {
    if (biases->shape() != scales.shape() || biases->dtype() != scales.dtype())
      fail(op, "biases must match the scales in shape and dtype");
  }
  return K;
}

}  // namespace

// Packs each row of w into words of `bits` bits per value, with one scale and one bias per group.
// For 512 columns at 4 bits and group size 64, a row becomes 64 words, 8 scales and 8 biases.
// Scales and biases are computed as float32 and returned in the dtype of w.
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
  // An empty result passes a null pointer instead of asking the array for its data.
  uint32_t* words = wq.size() ? wq.data<uint32_t>() : nullptr;
  // Rows are quantised independently and each task fills just its own rows of the three outputs,
  // so the split does not change the result.
  parallel_for(rows, grain_for(K * 4), [&](int64_t begin, int64_t end) {
    kernels::quantize_rows(values.data(), K, group_size, bits, words, scales.data(), biases.data(),
                           begin, end);
  });
  return {wq, from_floats(scales.data(), scale_shape, w.dtype()),
          from_floats(biases.data(), scale_shape, w.dtype())};
}

// Expands packed weights to float32 and then converts them to the dtype of the scales. The inputs
// are packed first because the kernel takes bare pointers and finds a row from its number.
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
    kernels::dequantize_rows(words.data<uint32_t>(), s.raw_data(), b.raw_data(), scale_type, K,
                             group_size, bits, values.data(), begin, end);
  });
  return from_floats(values.data(), out_shape, scales.dtype());
}

namespace {

// quantized_matmul, plus `addend` when given (of the product's shape: see
// quantized_matmul_add); or, when `gated`, the gated activation of its two halves
// (see quantized_matmul_silu).
Array quantized_product(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                        bool transpose, int group_size, int bits, const Array* addend, bool gated, const char* op) {
  // Runs all checks, then picks one of two ways by the number of input rows M. Up to kSmallRows,
  // the packed weights are multiplied directly, and an addend or gate is applied as outputs are
  // written. Above that, blocks of weights are expanded to float32 for sgemm, and an addend or
  // gate becomes a separate step after a plain recursive call.
  if (!transpose) fail(op, "only transpose = true (weights stored [outputs, inputs]) is supported");
  require_floating(x, op, "x");
  if (w.ndim() != 2) fail(op, "packed weights must be 2-d, not " + shape_string(w.shape()));
  const int64_t K = quantized_columns(w, scales, biases, group_size, bits, op);
  if (x.ndim() < 1 || x.shape(-1) != K)
    fail(op, "input " + shape_string(x.shape()) + " does not fit a quantised matrix of " +
                 std::to_string(K) + " inputs");
  const int64_t N = w.shape(0);
  const int64_t M = leading_rows(x.shape());
  if (gated && N % 2 != 0) fail(op, "a gated product needs an even number of outputs, not " + std::to_string(N));
  Shape out_shape = x.shape();
  out_shape.back() = static_cast<int>(N);
  const Dtype product_type = promote_types(x.dtype(), scales.dtype());
  if (gated && M > kSmallRows) {
    // Many rows: the product whole, then the activation of its halves.
    const Array joined = quantized_product(x, w, scales, biases, transpose, group_size, bits, nullptr, false, op);
    // Splits the last axis in the middle. With N = 8, the gate is [0, 4) and the factor it
    // multiplies is [4, 8), the same halves that the short path reads as weight rows n and F + n.
    Shape start(out_shape.size(), 0), middle = out_shape, stop = out_shape;
    middle.back() = static_cast<int>(N / 2);
    start.back() = static_cast<int>(N / 2);
    Shape zero(out_shape.size(), 0);
    return silu_multiply(slice(joined, zero, middle), slice(joined, start, stop));
  }
  // A gated call returns half as many outputs as the matrix has rows: N = 8 gives F = 4. From here
  // on the output shape, the chunks and the row stride are in terms of F, while N stays the height
  // of the matrix.
  const int64_t F = gated ? N / 2 : N;  // outputs of the call
  if (gated) out_shape.back() = static_cast<int>(F);
  if (addend) {
    require_floating(*addend, op, "addend");
    if (addend->shape() != out_shape)
      fail(op, "addend " + shape_string(addend->shape()) + " does not have the product's shape " +
                   shape_string(out_shape));
  }
  const Dtype dtype = addend ? promote_types(product_type, addend->dtype()) : product_type;
  // The sum is formed as outputs are written, from the product rounded to its type;
  // where that rounding would not fit the output row on its way, the two steps run
  // apart, with the same result.
  if (addend && (M > kSmallRows || size_of(product_type) > size_of(dtype)))
    return *addend + quantized_product(x, w, scales, biases, transpose, group_size, bits, nullptr, false, op);
  // These arrays must live until the parallel loops end, since the tasks read them through raw
  // pointers.
  const Array addend_values = addend ? packed(*addend) : Array();
  const Array words = packed(w);
  const Array s = packed(scales);
  const Array b = biases ? packed(*biases) : Array();
  const void* bias_data = biases ? b.raw_data() : nullptr;
  const Real scale_type = real_of(s.dtype(), op, "scales");
  const Array xp = packed(x);
  const Real x_type = real_of(xp.dtype(), op, "x");

  Array out = Array::empty(out_shape, dtype);
  if (M > 0 && N > 0) {
    const uint32_t* wq = words.data<uint32_t>();
    const void* scale_data = s.raw_data();
    if (M <= kSmallRows) {
      const std::uint64_t call = next_product_call();
      // Rows come out the same in any split, so each thread keeps the same rows every
      // call: a matrix read again soon (a code predictor's, many times a frame) then
      // comes from that core's caches, not from memory. Chunks are at least 16 rows
      // and 16 KiB of weights, which also keeps small matrices on fewer threads.
      const int64_t row_bytes = std::max<int64_t>(1, K * M * bits / 8);
      // The number of rows that reaches 16 KiB, but at least 16. For K = 1024, M = 1 and 4 bits, a
      // row is 512 bytes and the chunk 32 rows; at K = 4096 and 8 bits the quotient is 4, so 16
      // rows are used.
      const int64_t min_rows = std::max<int64_t>(16, (1 << 14) / row_bytes);
      Epilogue epilogue{out.raw_data(), dtype, F};
      // The addend is packed and has the product's shape, so its row stride is F and its column
      // stride 1. Rounding to the product type before adding gives what a separate product
      // followed by an addition would give; a float32 product needs no such step.
      if (addend) {
        epilogue.c = static_cast<const char*>(addend_values.raw_data());
        epilogue.c_type = addend_values.dtype();
        epilogue.c_row = F;
        epilogue.c_column = 1;
        epilogue.beta = 1.0f;
        if (product_type != float32) epilogue.rounded_to = product_type;
      }
      ReadAhead layout;
      // Blocks are counted rounding up, so a short last one is included: 100 outputs in chunks of
      // 32 make 4. The count and the bytes per block must follow the min_rows given to
      // parallel_for_affine below, or threads would read ahead rows that are not theirs.
      layout.blocks = (F + min_rows - 1) / min_rows;
      const int64_t weight_row = kernels::packed_words(K, bits) * 4;
      const int64_t factor_row = (K / group_size) * int64_t(kernels::real_size(scale_type));
      // A gated call's thread reads the same rows of both halves.
      for (int64_t half = 0; half < (gated ? 2 : 1); ++half) {
        // Each half fills three spans in the order weights, scales, biases, given as start, total
        // bytes and bytes per block. With F = 100 and 512-byte weight rows, the second half starts
        // 51200 bytes in. Without biases the third span keeps its default.
        const int64_t first = half * F;
        layout.spans[3 * half] = {reinterpret_cast<const char*>(wq) + first * weight_row, F * weight_row,
                                  min_rows * weight_row};
        layout.spans[3 * half + 1] = {static_cast<const char*>(scale_data) + first * factor_row, F * factor_row,
                                      min_rows * factor_row};
        if (bias_data)
          layout.spans[3 * half + 2] = {static_cast<const char*>(bias_data) + first * factor_row, F * factor_row,
                                        min_rows * factor_row};
      }
      // One history per calling thread, so callers running different models do not mix their
      // sequences. The lookup stores this call's layout and yields the next matrix's, which goes
      // to the pool as the last argument of the loop.
      thread_local NextProducts next_products;
      const ReadAhead* read_ahead = next_products.next(wq, layout);
      // Rows [from, to) of the product into tile[m * width + n - from].
      const auto rows_into = [&](const ThreadInput& input, float* tile, int64_t width, int64_t from, int64_t to) {
        kernels::quantized_rows(input.quantized, wq, scale_data, bias_data, scale_type, tile - from, width, from, to);
      };
      parallel_for_affine(F, min_rows, [&](int64_t begin, int64_t end) {
        // The input is prepared once per thread and call: the first chunk finds another call
        // number in its slot and does the work, and further chunks of the same call on that thread
        // reuse it. Using one number for two different inputs would make the second read the first
        // one's data.
        ThreadInput& input = thread_input_slot(call);
        if (input.prepared_call != call) {
          input.prepared_call = call;
          input.prepared.resize(static_cast<std::size_t>(kernels::quantized_input_storage(M, K, group_size)));
          bool prepared = false;
          if (kernels::fixed_input_applies(x_type, K, bits)) {
            // Half-precision inputs lose nothing that matters in 16-bit fixed point,
            // made straight from the input as it is stored.
            input.fixed.resize(static_cast<std::size_t>(M * K));
            // One step per group of each input row: M = 2, K = 1024 and group size 64 need 32.
            input.fixed_steps.resize(static_cast<std::size_t>(M * (K / group_size)));
            prepared = kernels::prepare_fixed_input(input.quantized, xp.raw_data(), x_type, M, K, group_size, bits,
                                                    input.fixed.data(), input.fixed_steps.data(),
                                                    input.prepared.data());
          }
          // Reached both when fixed point does not apply and when prepare_fixed_input declines by
          // returning false. The input is then widened to float32 and prepared from that, into the
          // same storage.
          if (!prepared)
            input.quantized = kernels::prepare_quantized_input(input_values(input, xp.raw_data(), x_type, M * K), M,
                                                               K, group_size, bits, input.prepared.data());
        }
        const int64_t width = end - begin;
        if (!gated) {
          float* tile = thread_scratch(kScratchOutput, static_cast<std::size_t>(M * width));
          rows_into(input, tile, width, begin, end);
          epilogue.write(tile, width, 0, M, begin, width);
          return;
        }
        // Gate and up rows of the same outputs, each rounded to the product's type as
        // if stored, then SiLU(gate) * up as silu_multiply forms it.
        const std::size_t size = static_cast<std::size_t>(M * width);
        // Gate and up are needed at the same time, so they share one request as two halves. The
        // activation and the stored copy use other slots for the same reason: asking for this slot
        // again could hand back the same memory.
        float* gate = thread_scratch(kScratchOutput, 2 * size);
        float* up = gate + size;
        float* activation = thread_scratch(kScratchWeights, size);
        // One float of room per value, enough for any of the types the product can have here, as
        // none is wider than float32.
        char* stored = reinterpret_cast<char*>(thread_scratch(kScratchRow, size));
        rows_into(input, gate, width, begin, end);
        // The second factor comes from the matching rows of the lower half: with F = 4 and chunk
        // [2, 4), the gate reads rows 2 and 3 and this call rows 6 and 7. rows_into subtracts its
        // own start, so both buffers begin at column 0.
        rows_into(input, up, width, F + begin, F + end);
        // Converting to the product type and back drops the bits that a stored product would have
        // lost. Without it, short and long inputs would round differently.
        for (float* values : {gate, up}) {
          detail::convert(values, float32, stored, product_type, size);
          detail::convert(stored, product_type, values, float32, size);
        }
        kernels::sigmoid_f32(gate, activation, int64_t(size));
        // SiLU(g) is g · sigmoid(g). The factors are multiplied from left to right, gate and
        // sigmoid first, because another order could round differently.
        for (std::size_t i = 0; i < size; ++i) activation[i] = gate[i] * activation[i] * up[i];
        const std::size_t out_size = size_of(dtype);
        // Each row is copied on its own because the chunk is a band of columns: row m starts at
        // element m · F + begin of the output, while the buffer holds rows of just `width` values.
        for (int64_t m = 0; m < M; ++m)
          detail::convert(activation + m * width, float32,
                          static_cast<char*>(out.raw_data()) + (m * F + begin) * int64_t(out_size), dtype,
                          static_cast<std::size_t>(width));
      }, read_ahead);
    } else {
      // One block of weight rows at a time, expanded into per-thread scratch only.
      const std::vector<float> xf = floats_of(xp);
      // The input is widened once by the caller and read by all tasks; the epilogue is constant
      // and shared in the same way.
      const Epilogue epilogue{out.raw_data(), dtype, N};
      const int64_t tile = 64;
      // Blocks of 64 weight rows keep the expanded copy small: for K = 1024 it takes 256 KiB per
      // thread, whatever the size of the matrix. N = 100 gives one block of 64 and one of 36.
      parallel_for((N + tile - 1) / tile, 1, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
          const int64_t n0 = t * tile;
          const int64_t rows = std::min(tile, N - n0);
          float* block = thread_scratch(kScratchRow, static_cast<std::size_t>(rows * K));
          const int64_t words_per_row = kernels::packed_words(K, bits);
          const int64_t groups = K / group_size;
          const std::size_t scale_size = kernels::real_size(scale_type);
          // The three pointers are advanced to row n0, so the kernel counts rows from 0 and fills
          // the block from its start. The step is words_per_row for the weights and groups ·
          // scale_size bytes for scales and biases.
          kernels::dequantize_rows(
              wq + n0 * words_per_row, static_cast<const char*>(scale_data) + n0 * groups * scale_size,
              bias_data ? static_cast<const char*>(bias_data) + n0 * groups * scale_size : nullptr,
              scale_type, K, group_size, bits, block, 0, rows);
          float* result = thread_scratch(kScratchOutput, static_cast<std::size_t>(M * rows));
          kernels::sgemm_block(xf.data(), M, K, block, Real::float32, rows, true, result, rows, 0, rows, 0.0f,
                               nullptr);
          epilogue.write(result, rows, 0, M, n0, rows);
        }
      });
    }
  }
  return out;
}

}  // namespace

Array quantized_matmul(const Array& x, const Array& w, const Array& scales,
                       const std::optional<Array>& biases, bool transpose, int group_size, int bits) {
  return quantized_product(x, w, scales, biases, transpose, group_size, bits, nullptr, false, "quantized_matmul");
}

// The addend must have exactly the product's shape; it is not broadcast. The result equals adding
// it to quantized_matmul of the same arguments, in the type promoted from both.
Array quantized_matmul_add(const Array& addend, const Array& x, const Array& w, const Array& scales,
                           const std::optional<Array>& biases, bool transpose, int group_size, int bits) {
  return quantized_product(x, w, scales, biases, transpose, group_size, bits, &addend, false,
                           "quantized_matmul_add");
}

// The first half of the matrix's outputs is the gate g, the second half u, and the result SiLU(g)
// · u has half as many outputs as the matrix. An odd number of outputs is refused.
Array quantized_matmul_silu(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                            bool transpose, int group_size, int bits) {
  return quantized_product(x, w, scales, biases, transpose, group_size, bits, nullptr, true,
                           "quantized_matmul_silu");
}

// ---- fused operations ---------------------------------------------------------------

namespace {

// Checks an RMS norm's weight against x ([D] for x's last axis D, floating) and
// returns the result type.
Dtype norm_type(const Array& x, const std::optional<Array>& weight, const char* op) {
  // Without a weight the result keeps the type of x. With one, the type is promoted from both, so
  // a float32 weight on half-precision input gives float32.
  if (!weight) return x.dtype();
  const int64_t D = x.shape(-1);
  if (weight->ndim() != 1 || weight->shape(0) != D)
    fail(op, "weight of shape " + shape_string(weight->shape()) + " does not fit the last axis of size " +
                 std::to_string(D));
  require_floating(*weight, op, "weight");
  return promote_types(x.dtype(), weight->dtype());
}

}  // namespace

Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps) {
  const char* op = "rms_norm";
  require_floating(x, op, "x");
  if (x.ndim() < 1) fail(op, "x must have at least one dimension");
  const int64_t D = x.shape(-1);
  const Dtype dtype = norm_type(x, weight, op);
  // Decoding norms one or a few rows hundreds of times a frame: no heap temporaries,
  // and each task converts the (packed) weight into its own scratch.
  const Array wp = weight ? packed(*weight) : Array();
  // Setup and row function both call this and must name the same slot and size: the setup converts
  // the weight into that scratch, and the row function, on the same thread, reads it there.
  // Without a weight it yields null, which the kernel receives as it is.
  const auto weight_row = [&] { return weight ? thread_scratch(kScratchWeights, static_cast<std::size_t>(D)) : nullptr; };
  return map_rows(
      x, dtype, [&](const float* in, float* out, int64_t) { kernels::rms_norm_row(in, weight_row(), eps, D, out); },
      [&] {
        if (weight) detail::convert(wp.raw_data(), wp.dtype(), weight_row(), float32, static_cast<std::size_t>(D));
      });
}

// Weight and bias are optional independently of each other, and each one present takes part in the
// result type. Unlike in rms_norm, they are converted once by the caller and shared by the tasks.
Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias,
                 float eps) {
  require_floating(x, "layer_norm", "x");
  if (x.ndim() < 1) fail("layer_norm", "x must have at least one dimension");
  const int64_t D = x.shape(-1);
  const std::vector<float> w = parameter(weight, D, "layer_norm", "weight");
  const std::vector<float> b = parameter(bias, D, "layer_norm", "bias");
  Dtype dtype = x.dtype();
  if (weight) dtype = promote_types(dtype, weight->dtype());
  if (bias) dtype = promote_types(dtype, bias->dtype());
  // Tells the kernel by a null pointer that a parameter is absent.
  const float* wp = weight ? w.data() : nullptr;
  const float* bp = bias ? b.data() : nullptr;
  return map_rows(x, dtype, [&](const float* in, float* out, int64_t) {
    kernels::layer_norm_row(in, wp, bp, eps, D, out);
  });
}

namespace {

// The second to last axis holds the positions, hence at least two axes. dims counts rotated
// values, which go in pairs of one cosine and one sine, so it must be even; it may be smaller than
// the last axis.
void check_rope(const Array& x, int dims, const char* op) {
  require_floating(x, op, "x");
  if (x.ndim() < 2) fail(op, "x must be at least 2-d [..., T, D], not " + shape_string(x.shape()));
  const int64_t D = x.shape(-1);
  if (dims <= 0 || dims % 2 != 0 || dims > D)
    fail(op, "dims must be even and within the last axis (" + std::to_string(D) + "), not " +
                 std::to_string(dims));
}

// Cosines, then sines, of positions offset .. offset + T - 1 (dims / 2 of each per
// position). Decoding rotates queries and keys of one position in every layer: the
// angles of the last call are kept (per calling thread) and reused while nothing
// changed. Valid until the calling thread's next call.
const float* rope_angles(int dims, float base, float scale, int64_t offset, int64_t T) {
  struct Angles {
    // Zero marks an empty cache: check_rope refuses dims below 1, so the first call on a thread
    // cannot match it.
    int dims = 0;
    float base = 0.0f;
    float scale = 0.0f;
    int64_t offset = 0;
    // How many positions, counted from `offset`, the stored values cover.
    int64_t positions = 0;
    std::vector<float> inv_freq;
    std::vector<float> values;  // per position: cosines, then sines
  };
  thread_local Angles cached;
  const int64_t half = dims / 2;
  // Frequencies depend on dims and base alone, so a new offset keeps them. Written as !(a == b),
  // the test is also true for NaN, which is then recomputed instead of matched.
  if (cached.dims != dims || !(cached.base == base)) {
    cached.inv_freq.resize(static_cast<std::size_t>(half));
    // The frequencies are base^(-i / half). For dims = 8 and base = 10000 they are 1, 0.1, 0.01
    // and 0.001.
    for (int64_t i = 0; i < half; ++i)
      cached.inv_freq[i] = static_cast<float>(std::pow(double(base), -double(i) / double(half)));
    cached.dims = dims;
    cached.base = base;
    // Marks the stored angles as stale, so that the test below rebuilds them even when scale and
    // offset are unchanged.
    cached.positions = 0;
  }
  // A longer earlier run serves a shorter one from the same offset, since its first T positions
  // are the same: 10 cached positions answer a request for 4. A different offset rebuilds the
  // table even if the ranges overlap.
  if (!(cached.scale == scale) || cached.offset != offset || cached.positions < T) {
    cached.values.resize(static_cast<std::size_t>(T * 2 * half));
    const float* inv_freq = cached.inv_freq.data();  // the caller's: workers have their own `cached`
    float* values = cached.values.data();
    parallel_for(T, grain_for(half * 64), [&](int64_t begin, int64_t end) {
      // Position t takes 2 · half values. With half = 4, position 2 has its cosines at 16 to 19
      // and its sines at 20 to 23.
      for (int64_t t = begin; t < end; ++t)
        kernels::rope_angles(inv_freq, half, static_cast<float>(offset + t) * scale, values + t * 2 * half,
                             values + t * 2 * half + half);
    });
    // The keys are recorded after the table is filled, so they describe what it holds.
    cached.scale = scale;
    cached.offset = offset;
    cached.positions = T;
  }
  return cached.values.data();
}

// Lets callers pass the offset as an array. Both array overloads go through here and then run the
// integer version.
int offset_value(const Array& offset, const char* op) {
  if (offset.size() != 1 || !is_integral(offset.dtype()))
    fail(op, "offset must be a one-element integer array, not " + shape_string(offset.shape()) + " " +
                 dtype_name(offset.dtype()));
  return offset.item<int>();
}

}  // namespace

// Rotates each row by the angles of its position. The table is fetched on the calling thread
// before the rows are spread, and workers read it through the captured pointer while the caller
// waits for them.
Array rope(const Array& x, int dims, bool traditional, float base, float scale, int offset) {
  check_rope(x, dims, "rope");
  const int64_t D = x.shape(-1);
  const int64_t T = x.shape(-2);
  const int64_t half = dims / 2;
  const float* angles = rope_angles(dims, base, scale, offset, T);
  return map_rows(x, x.dtype(), [&](const float* in, float* out, int64_t row) {
    // Rows are numbered through all leading axes, with the position running fastest. For x [1, 8,
    // 10, 64], row 23 is head 2 at position 3, so it uses the fourth set of angles.
    const float* cosines = angles + (row % T) * 2 * half;
    kernels::rope_row(in, D, dims, traditional, cosines, cosines + half, out);
  });
}

Array rope(const Array& x, int dims, bool traditional, float base, float scale, const Array& offset) {
  return rope(x, dims, traditional, base, scale, offset_value(offset, "rope"));
}

// Does rms_norm and rope in one pass over the rows, with the values that the two calls in turn
// would give. The normed row stays in per-thread scratch, so no intermediate array is made.
Array rms_norm_rope(const Array& x, const std::optional<Array>& weight, float eps, int dims, bool traditional,
                    float base, float scale, int offset) {
  const char* op = "rms_norm_rope";
  check_rope(x, dims, op);
  const int64_t D = x.shape(-1);
  const int64_t T = x.shape(-2);
  const Dtype dtype = norm_type(x, weight, op);
  const int64_t half = dims / 2;
  const float* angles = rope_angles(dims, base, scale, offset, T);
  const Array wp = weight ? packed(*weight) : Array();
  const auto weight_row = [&] { return weight ? thread_scratch(kScratchWeights, static_cast<std::size_t>(D)) : nullptr; };
  return map_rows(
      x, dtype,
      [&](const float* in, float* out, int64_t row) {
        float* normed = thread_scratch(kScratchRow, static_cast<std::size_t>(D));
        kernels::rms_norm_row(in, weight_row(), eps, D, normed);
        // The output row serves as temporary store for the narrower type; its contents are free to
        // use because rope_row overwrites them below.
        if (dtype != float32) {
          // What rms_norm would have stored, as rope would have read it back.
          detail::convert(normed, float32, out, dtype, static_cast<std::size_t>(D));
          detail::convert(out, dtype, normed, float32, static_cast<std::size_t>(D));
        }
        const float* cosines = angles + (row % T) * 2 * half;
        kernels::rope_row(normed, D, dims, traditional, cosines, cosines + half, out);
      },
      [&] {
        if (weight) detail::convert(wp.raw_data(), wp.dtype(), weight_row(), float32, static_cast<std::size_t>(D));
      });
}

Array rms_norm_rope(const Array& x, const std::optional<Array>& weight, float eps, int dims, bool traditional,
                    float base, float scale, const Array& offset) {
  return rms_norm_rope(x, weight, eps, dims, traditional, base, scale, offset_value(offset, "rms_norm_rope"));
}

Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode, const std::optional<Array>& mask) {
  // Checks shapes and brings keys and values to one type, then picks one of two ways by the number
  // of queries. Below 16, each query row runs through attention_row on keys and values read in
  // place. From 16 on, blocks of 64 queries are multiplied against a float32 copy of the whole
  // head.
  const char* op = "scaled_dot_product_attention";
  require_floating(q, op, "queries");
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    fail(op, "queries, keys and values must be 4-d [B, heads, T, D]: " + shape_string(q.shape()) + ", " +
                 shape_string(k.shape()) + ", " + shape_string(v.shape()));
  const int64_t B = q.shape(0), H = q.shape(1), Tq = q.shape(2), D = q.shape(3);
  const int64_t Hk = k.shape(1), Tk = k.shape(2), Dv = v.shape(3);
  if (k.shape(0) != B || v.shape(0) != B || v.shape(1) != Hk || v.shape(2) != Tk || k.shape(3) != D)
    fail(op, "keys " + shape_string(k.shape()) + " and values " + shape_string(v.shape()) +
                 " do not fit queries " + shape_string(q.shape()));
  // Several query heads may share one key/value head, so H must be a multiple of Hk. Testing Hk
  // for zero first keeps the remainder from dividing by it.
  if (Hk == 0 || H % Hk != 0)
    fail(op, std::to_string(H) + " query heads cannot share " + std::to_string(Hk) + " key/value heads");
  const bool causal = mask_mode == "causal";
  if (!causal && !mask_mode.empty()) fail(op, "mask mode must be \"causal\" or empty, not \"" + mask_mode + "\"");
  if (causal && mask) fail(op, "give either the causal mode or a mask array, not both");

  // Keys and values are read in place when their rows are packed (a slice of a cache).
  const Array keys = k.strides()[3] == 1 ? k : contiguous(k);
  // Just the last axis has to be dense. The other strides may be those of a larger cache, which is
  // why offsets below come from the strides and not from the shape.
  const Array values = v.strides()[3] == 1 ? v : contiguous(v);
  const Real key_type = real_of(keys.dtype(), op, "keys");
  const Real value_type = real_of(values.dtype(), op, "values");
  // Both caches share one type in practice; mixed types are unified to float32.
  Array kk = keys, vv = values;
  // The row kernel takes a single type for keys and values, so when they differ both are copied to
  // float32. The strides are read from kk and vv further down, after this, because the copies have
  // strides of their own.
  if (key_type != value_type) {
    kk = Array::empty(keys.shape(), float32);
    detail::pack_into(keys, kk.raw_data(), float32);
    vv = Array::empty(values.shape(), float32);
    detail::pack_into(values, vv.raw_data(), float32);
  }
  const Real kv_type = real_of(kk.dtype(), op, "keys");
  const std::size_t kv_size = kernels::real_size(kv_type);

  Array mask_view;
  bool mask_is_bool = false;
  if (mask) {
    // The mask is viewed at the full shape without copying; stretched axes get stride 0, so one
    // stored row can serve many heads or queries.
    const std::optional<Array> view = broadcast_view(*mask, {int(B), int(H), int(Tq), int(Tk)});
    if (!view)
      fail(op, "mask of shape " + shape_string(mask->shape()) + " does not broadcast to " +
                   shape_string({int(B), int(H), int(Tq), int(Tk)}));
    mask_view = *view;
    mask_is_bool = mask->dtype() == bool_;
    if (!mask_is_bool && !is_floating_point(mask->dtype()))
      fail(op, std::string("mask must be bool or floating, not ") + dtype_name(mask->dtype()));
  }

  // The mask has no part in the result type.
  const Dtype out_dtype = promote_types(promote_types(q.dtype(), k.dtype()), v.dtype());
  // Query heads per key/value head: with H = 32 and Hk = 8 it is 4, so query heads 4 to 7 all read
  // key/value head 1.
  const int64_t group = H / Hk;
  const auto* key_base = static_cast<const char*>(kk.raw_data());
  const auto* value_base = static_cast<const char*>(vv.raw_data());
  const Strides& ks = kk.strides();
  const Strides& vs = vv.strides();
  // Visibility (or additive bias) of every key for query i of head h in batch b.
  auto mask_row = [&](int64_t b, int64_t h, int64_t i, bool* allow, float* additive, const bool*& allow_row,
                      const float*& add_row) {
    // At most one of the two pointers is set; both stay null when there is no mask, and the
    // readers then skip that step. The rows are written to the caller's buffers, so they last
    // until the next query overwrites them.
    allow_row = nullptr;
    add_row = nullptr;
    if (causal) {
      // The queries are taken as the last Tq of the Tk positions. With Tk = 10 and Tq = 4, query 0
      // sees keys 0 to 6 and query 3 sees keys 0 to 9.
      const int64_t last = i + Tk - Tq;
      for (int64_t j = 0; j < Tk; ++j) allow[j] = j <= last;
      allow_row = allow;
    } else if (mask) {
      const Strides& ms = mask_view.strides();
      const auto* m_bytes = static_cast<const char*>(mask_view.raw_data());
      const int64_t base = b * ms[0] + h * ms[1] + i * ms[2];
      const std::size_t m_size = mask_view.itemsize();
      if (mask_is_bool) {
        for (int64_t j = 0; j < Tk; ++j) allow[j] = m_bytes[(base + j * ms[3]) * int64_t(m_size)] != 0;
        allow_row = allow;
      } else {
        for (int64_t j = 0; j < Tk; ++j)
          additive[j] = detail::load_float(m_bytes + (base + j * ms[3]) * int64_t(m_size), mask_view.dtype());
        add_row = additive;
      }
    }
  };
  constexpr int64_t kQueryBlock = 64;
  if (Tq < 16) {
    // Decoding: one query row at a time, keys read in place from the cache. Each task
    // converts its own query rows and writes its result rows straight into the output,
    // so nothing passes through the caller and nothing is allocated but the result.
    const Array qp = packed(q);
    const auto* q_bytes = static_cast<const char*>(qp.raw_data());
    const std::size_t q_size = qp.itemsize();
    Array out = Array::empty({int(B), int(H), int(Tq), int(Dv)}, out_dtype);
    if (out.size() == 0) return out;
    auto* out_bytes = static_cast<char*>(out.raw_data());
    const std::size_t out_size = out.itemsize();
    // Spread once a head has more than a couple of keys, in at most about eight
    // tasks: a task of one short row costs less than handing it out.
    const int64_t rows = B * H * Tq;
    // The second bound limits the number of tasks: 32 rows give (32 + 7) / 8 = 4 rows per task, so
    // eight tasks at most. The first makes tasks larger still when the rows are cheap.
    const int64_t grain = std::max<int64_t>(grain_for(Tk * (D + Dv), 1 << 12), (rows + 7) / 8);
    parallel_for(rows, grain, [&](int64_t begin, int64_t end) {
      // The four buffers are in use together, so each takes a different slot. Query and result
      // share one, with the result starting after the D query values.
      float* scores = thread_scratch(kScratchRow, static_cast<std::size_t>(Tk));
      float* additive = thread_scratch(kScratchInput, static_cast<std::size_t>(Tk));
      bool* allow = reinterpret_cast<bool*>(thread_scratch(kScratchWeights, static_cast<std::size_t>(Tk)));
      float* query = thread_scratch(kScratchOutput, static_cast<std::size_t>(D + Dv));
      float* result = query + D;
      for (int64_t row = begin; row < end; ++row) {
        // Undoes the row numbering, in which the query runs fastest, then the head, then the
        // batch. With H = 8 and Tq = 2, row 19 is query 1 of head 1 in batch 1.
        const int64_t i = row % Tq;
        const int64_t h = (row / Tq) % H;
        const int64_t b = row / (Tq * H);
        const int64_t kv_head = h / group;
        const bool* allow_row = nullptr;
        const float* add_row = nullptr;
        mask_row(b, h, i, allow, additive, allow_row, add_row);
        const char* krow = key_base + (b * ks[0] + kv_head * ks[1]) * int64_t(kv_size);
        const char* vrow = value_base + (b * vs[0] + kv_head * vs[1]) * int64_t(kv_size);
        detail::convert(q_bytes + row * D * int64_t(q_size), qp.dtype(), query, float32, static_cast<std::size_t>(D));
        // ks[2] and vs[2] are the distances in elements from one key or value to the next, which
        // lets the kernel walk a cache slice without a copy.
        kernels::attention_row(query, D, Dv, krow, vrow, kv_type, ks[2], vs[2], Tk, scale, allow_row, add_row, scores,
                               result);
        detail::convert(result, float32, out_bytes + row * Dv * int64_t(out_size), out_dtype,
                        static_cast<std::size_t>(Dv));
      }
    });
    return out;
  }
  const std::vector<float> qf = floats_of(q);
  std::vector<float> result(static_cast<std::size_t>(B * H * Tq * Dv));
  {
    // Prefill: blocks of queries against the whole head, both products through sgemm.
    const int64_t blocks = (Tq + kQueryBlock - 1) / kQueryBlock;
    parallel_for(B * H * blocks, 1, [&](int64_t begin, int64_t end) {
      // Keys and values of the head lie in one request, the values after the Tk · D key floats.
      // Jobs of the same head on different threads each make their own copy.
      float* keys_f = thread_scratch(kScratchWeights, static_cast<std::size_t>(Tk * (D + Dv)));
      float* values_f = keys_f + Tk * D;
      float* scores = thread_scratch(kScratchOutput, static_cast<std::size_t>(kQueryBlock * Tk));
      float* additive = thread_scratch(kScratchInput, static_cast<std::size_t>(Tk));
      std::vector<uint8_t> allow_bytes(static_cast<std::size_t>(Tk));
      bool* allow = reinterpret_cast<bool*>(allow_bytes.data());
      for (int64_t job = begin; job < end; ++job) {
        const int64_t i0 = (job % blocks) * kQueryBlock;
        const int64_t h = (job / blocks) % H;
        const int64_t b = job / (blocks * H);
        const int64_t rows = std::min(kQueryBlock, Tq - i0);
        const int64_t kv_head = h / group;
        const char* krow = key_base + (b * ks[0] + kv_head * ks[1]) * int64_t(kv_size);
        const char* vrow = value_base + (b * vs[0] + kv_head * vs[1]) * int64_t(kv_size);
        for (int64_t j = 0; j < Tk; ++j) {
          kernels::to_float(krow + j * ks[2] * int64_t(kv_size), kv_type, keys_f + j * D, D);
          kernels::to_float(vrow + j * vs[2] * int64_t(kv_size), kv_type, values_f + j * Dv, Dv);
        }
        // Index of the block's first query among all B · H · Tq rows, used for both queries and
        // results. For b = 0, h = 2, Tq = 100 and i0 = 64 it is 264.
        const int64_t first = (b * H + h) * Tq + i0;
        // The keys are stored [Tk, D], so they enter as a transposed second operand, giving one
        // row of Tk scores per query.
        kernels::sgemm_block(qf.data() + first * D, rows, D, keys_f, Real::float32, Tk, true, scores, Tk, 0, Tk,
                             0.0f, nullptr);
        for (int64_t r = 0; r < rows; ++r) {
          const bool* allow_row = nullptr;
          const float* add_row = nullptr;
          mask_row(b, h, i0 + r, allow, additive, allow_row, add_row);
          float* row_scores = scores + r * Tk;
          // Softmax over the visible keys. The largest score is subtracted first, so the exponents
          // are at most 0 and cannot overflow: scores 1000 and 999 become 0 and -1, then 1 and
          // 0.368, and after division 0.731 and 0.269.
          float top = -std::numeric_limits<float>::infinity();
          for (int64_t j = 0; j < Tk; ++j) {
            float v = row_scores[j] * scale;
            if (add_row) v += add_row[j];
            // Hidden keys are set to minus infinity after scaling and adding, so that exp turns
            // them into a weight of 0.
            if (allow_row && !allow_row[j]) v = -std::numeric_limits<float>::infinity();
            row_scores[j] = v;
            top = std::max(top, v);
          }
          // Without this case the subtraction below would be minus infinity less itself, which is
          // NaN. The zero weights still go through the second product and give a zero result row.
          if (top == -std::numeric_limits<float>::infinity()) {  // sees no key: zeros
            std::fill(row_scores, row_scores + Tk, 0.0f);
            continue;
          }
          for (int64_t j = 0; j < Tk; ++j) row_scores[j] -= top;
          kernels::exp_f32(row_scores, row_scores, Tk);
          float total = 0.0f;
          for (int64_t j = 0; j < Tk; ++j) total += row_scores[j];
          // The total is not zero here, because the top score contributes exp(0) = 1.
          const float inverse = 1.0f / total;
          for (int64_t j = 0; j < Tk; ++j) row_scores[j] *= inverse;
        }
        // Weights [rows, Tk] times values [Tk, Dv], not transposed this time. The product lands
        // directly in the job's own rows of the result, so jobs do not overlap.
        kernels::sgemm_block(scores, rows, Tk, values_f, Real::float32, Dv, false, result.data() + first * Dv, Dv, 0,
                             Dv, 0.0f, nullptr);
      }
    });
  }
  return from_floats(result.data(), {int(B), int(H), int(Tq), int(Dv)}, out_dtype);
}

}  // namespace quillen::array
