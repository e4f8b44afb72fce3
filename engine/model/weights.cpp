/*
 * Loads named tensors into matrices, linear operations, embedding tables and transformer stacks,
 * checks them, and applies them to arrays. A Stack builds an Op for each projection of a layer,
 * and an Op loads one Matrix or two, which are dense, quantised in the file or quantised while
 * loading. Applying runs the other way: an Op feeds its input through its matrices in order, and
 * takes a fused product instead where its form allows one. Shapes must be checked before the
 * projections of a layer are joined by rows, because joining replaces their arrays with views of a
 * shared one. The arrays methods turn the values back into named tensors.
 */
#include "engine/model/weights.h"

#include <cmath>

#include "engine/array/all.h"
#include "engine/array/gated.h"

namespace quillen {

namespace {

using namespace quillen::array;

bool has(const TensorMap& tensors, const std::string& name) { return tensors.count(name) != 0; }

// The reference points into the map, so it holds only while that entry lives; whoever keeps the
// tensor takes a copy of the Array.
const Array& required(const TensorMap& tensors, const std::string& name) {
  auto found = tensors.find(name);
  if (found == tensors.end()) throw WeightsError("weights: missing tensor \"" + name + "\"");
  return found->second;
}

std::optional<Array> optional(const TensorMap& tensors, const std::string& name) {
  auto found = tensors.find(name);
  if (found == tensors.end()) return std::nullopt;
  return found->second;
}

void requireFloating(const Array& a, const std::string& name) {
  if (!is_floating_point(a.dtype())) {
    throw WeightsError("weights: tensor \"" + name + "\" has element type " + dtype_name(a.dtype()) +
                       ", expected a floating type");
  }
}

void requireTensorShape(const Array& a, const std::string& name, const Shape& expected) {
  if (a.shape() != expected) {
    throw WeightsError("weights: tensor \"" + name + "\" has shape " + shape_string(a.shape()) + ", expected " +
                       shape_string(expected));
  }
}

// A floating vector of `size` values, such as a norm weight.
const Array& requiredVector(const TensorMap& tensors, const std::string& name, int size) {
  const Array& a = required(tensors, name);
  requireFloating(a, name);
  requireTensorShape(a, name, {size});
  return a;
}

// The rank is tested before shape(1) is read, so a vector or scalar is reported by name.
int columns(const Array& a, const std::string& name) {
  if (a.ndim() != 2) {
    throw WeightsError("weights: tensor \"" + name + "\" has shape " + shape_string(a.shape()) + ", expected a matrix");
  }
  return a.shape(1);
}

// Matrices that pass can be stacked along axis 0 and run as one product: they agree on input
// width, element types and, when quantised, on width and group size. The number of outputs is left
// out on purpose, since it may differ between them.
bool sameFormat(const Matrix& a, const Matrix& b) {
  if (a.quantized != b.quantized || a.inputs() != b.inputs()) return false;
  if (!a.quantized) return a.W.dtype() == b.W.dtype();
  return a.bits == b.bits && a.groupSize == b.groupSize && a.scales.dtype() == b.scales.dtype() &&
         a.biases.has_value() == b.biases.has_value() && (!a.biases || a.biases->dtype() == b.biases->dtype());
}

// Rows [begin, end) of a joined [rows, ...] array: a packed view of its buffer.
Array rowsOf(const Array& joined, int begin, int end) {
  // Both corners begin as the full extent, so only the first axis is narrowed. The same code
  // serves matrices and bias vectors.
  Shape start(std::size_t(joined.ndim()), 0), stop = joined.shape();
  start[0] = begin;
  stop[0] = end;
  return slice(joined, start, stop);
}

// Joins single-matrix Ops of one format by output rows; each Op is rebuilt on
// views of the joined arrays. Returns nothing (and changes nothing) otherwise.
std::optional<Op> joinRows(const std::vector<Op*>& ops) {
  // The list must not be empty. Its first Op sets the format that the others are compared with.
  const Op& first = *ops.front();
  // All Ops are tested before any is changed, so a refusal leaves each with its own arrays.
  // Low-rank pairs are refused, and so is a mix of Ops with and without a bias.
  for (const Op* op : ops) {
    if (op->mats.size() != 1 || !sameFormat(op->mats[0], first.mats[0]) || op->b.has_value() != first.b.has_value()) {
      return std::nullopt;
    }
  }
  std::vector<Array> W, wq, scales, biases, b;
  for (const Op* op : ops) {
    const Matrix& m = op->mats[0];
    if (m.quantized) {
      wq.push_back(m.wq);
      scales.push_back(m.scales);
      if (m.biases) biases.push_back(*m.biases);
    } else {
      W.push_back(m.W);
    }
    if (op->b) b.push_back(*op->b);
  }
  Op joined;
  // Starting from a copy of the first matrix carries over the bit width, group size and stored
  // flag, which the joined matrix shares. Only its arrays are replaced below.
  Matrix m = first.mats[0];
  if (m.quantized) {
    m.wq = concatenate(wq, 0);
    m.scales = concatenate(scales, 0);
    if (m.biases) m.biases = concatenate(biases, 0);
  } else {
    m.W = concatenate(W, 0);
  }
  joined.mats = {m};
  if (first.b) joined.b = concatenate(b, 0);

  // First row of the current Op within the joined arrays. Ops of 8, 4 and 4 outputs get rows [0,
  // 8), [8, 12) and [12, 16), in the order they were passed.
  int row = 0;
  for (Op* op : ops) {
    const int rows = op->outputs();
    Matrix& part = op->mats[0];
    if (part.quantized) {
      part.wq = rowsOf(m.wq, row, row + rows);
      part.scales = rowsOf(m.scales, row, row + rows);
      if (part.biases) part.biases = rowsOf(*m.biases, row, row + rows);
    } else {
      part.W = rowsOf(m.W, row, row + rows);
    }
    if (op->b) op->b = rowsOf(*joined.b, row, row + rows);
    row += rows;
  }
  return joined;
}

}  // namespace

// ---------------------------------------------------------------------------
// Matrix

// Stored quantised when both m.q and m.scales exist: the width is the requested
// one and the group size follows from the packed and scale widths. Otherwise m
// is a dense matrix, quantised now when the width is 15 or less and its input
// width is a multiple of 64 (else 32); other widths stay dense.
Matrix Matrix::load(const TensorMap& tensors, const std::string& base, int bits, std::optional<int> denseBits) {
  Matrix m;
  if (has(tensors, base + ".q") && has(tensors, base + ".scales")) {
    m.quantized = true;
    m.wq = tensors.at(base + ".q");
    m.scales = tensors.at(base + ".scales");
    m.biases = optional(tensors, base + ".biases");
    m.bits = bits;
    m.stored = true;
    // The word type is checked ahead of the sizes because the arithmetic below counts 32 bits per
    // packed column.
    if (m.wq.dtype() != uint32 || !is_floating_point(m.scales.dtype())) {
      throw WeightsError("weights: quantised matrix \"" + base + "\" needs uint32 words and floating scales, not " +
                         dtype_name(m.wq.dtype()) + " and " + dtype_name(m.scales.dtype()));
    }
    int packedColumns = columns(m.wq, base + ".q");
    int scaleColumns = columns(m.scales, base + ".scales");
    if (bits <= 0 || scaleColumns == 0) {
      throw WeightsError("weights: quantised matrix \"" + base + "\" with width " + std::to_string(bits) + " and " +
                         std::to_string(scaleColumns) + " scale columns has no group size");
    }
    // The packed bits of a row give its inputs, and the scales divide them into groups. With 256
    // words at 8 bits, 256 * 32 / 8 = 1024 inputs, and 16 scale columns make groups of 64. The
    // product is taken in 64 bits so that wide rows cannot overflow.
    m.groupSize = int((int64_t(packedColumns) * 32 / bits) / scaleColumns);
    int64_t inputs = int64_t(m.groupSize) * scaleColumns;
    // Both divisions above round down, so the sizes are multiplied back to expose a remainder.
    // With 100 words at 3 bits and 16 scale columns, the group size comes out as 66, but 66 * 16 *
    // 3 = 3168 is not 3200 bits, and the matrix is refused.
    bool consistent = m.groupSize > 0 && inputs * bits == int64_t(packedColumns) * 32 &&
                      m.scales.shape(0) == m.wq.shape(0) && (!m.biases || m.biases->shape() == m.scales.shape());
    if (!consistent) {
      throw WeightsError("weights: quantised matrix \"" + base + "\" (" + shape_string(m.wq.shape()) +
                         " words, scales " + shape_string(m.scales.shape()) + ") does not fit width " +
                         std::to_string(bits));
    }
    if (m.biases && m.biases->dtype() != m.scales.dtype()) {
      throw WeightsError("weights: tensor \"" + base + ".biases\" has element type " + dtype_name(m.biases->dtype()) +
                         ", expected " + dtype_name(m.scales.dtype()) + " as its scales");
    }
    // A wrong width can still pass here: the 256 words and 16 scales of an 8-bit matrix, read as 4
    // bits, look like 2048 inputs in groups of 128. requireShape tells the two apart because it is
    // given the true input width.
    const bool usableBits = bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
    const bool usableGroups = m.groupSize == 32 || m.groupSize == 64 || m.groupSize == 128;
    if (!usableBits || !usableGroups) {
      throw WeightsError("weights: quantised matrix \"" + base + "\" has width " + std::to_string(bits) +
                         " and groups of " + std::to_string(m.groupSize) +
                         "; the quantised product takes widths 2, 3, 4, 5, 6 or 8 and groups of 32, 64 or 128");
    }
    return m;
  }
  const Array& W = required(tensors, base);
  int inputs = columns(W, base);
  if (!is_floating_point(W.dtype())) {
    throw WeightsError("weights: matrix \"" + base + "\" has element type " + dtype_name(W.dtype()) +
                       ", expected a floating type");
  }
  // denseBits affects this path only; a matrix stored quantised has returned by now with `bits`.
  // At 8 bits, 1024 inputs get groups of 64, 96 inputs get groups of 32, and 100 inputs leave the
  // matrix dense.
  const int quantizeBits = denseBits.value_or(bits);
  int groupSize = 0;
  if (quantizeBits <= 15) {
    if (inputs % 64 == 0)
      groupSize = 64;
    else if (inputs % 32 == 0)
      groupSize = 32;
  }
  if (groupSize == 0) {
    m.W = W;
    return m;
  }
  auto [wq, scales, biases] = quantize(W, groupSize, quantizeBits);
  m.quantized = true;
  m.wq = wq;
  m.scales = scales;
  m.biases = biases;
  m.groupSize = groupSize;
  m.bits = quantizeBits;
  return m;
}

Array Matrix::apply(const Array& x) const {
  // The words carry no record of their format, so groupSize and bits must be the ones they were
  // packed with. The flag `true` asks for the transposed product, as rows are outputs.
  if (quantized) return quantized_matmul(x, wq, scales, biases, true, groupSize, bits);
  return linear(x, W);
}

int Matrix::outputs() const { return quantized ? wq.shape(0) : W.shape(0); }

// The columns of wq count packed words, not inputs, so the width comes from the scales: groups of
// 64 with 16 scales per row give 1024.
int Matrix::inputs() const { return quantized ? groupSize * scales.shape(1) : W.shape(1); }

std::size_t Matrix::bytes() const {
  if (!quantized) return W.nbytes();
  return wq.nbytes() + scales.nbytes() + (biases ? biases->nbytes() : 0);
}

// A stored-quantised matrix names the tensor that is off; any other (dense, or
// quantised at load from a dense one) names the dense tensor of the file.
void Matrix::requireShape(const std::string& base, int outputs, int inputs) const {
  const Shape expected{outputs, inputs};
  if (!stored) {
    // A matrix quantised at load is compared by its logical shape, rebuilt from words and scales,
    // because the caller knows only the dense tensor that was in the file.
    const Shape have = quantized ? Shape{wq.shape(0), this->inputs()} : W.shape();
    if (have != expected) {
      throw WeightsError("weights: tensor \"" + base + "\" has shape " + shape_string(have) + ", expected " +
                         shape_string(expected));
    }
    return;
  }
  const std::string matrix = " (a " + shape_string(expected) + " matrix at " + std::to_string(bits) +
                             " bits in groups of " + std::to_string(groupSize) + ")";
  // This comes before the divisions below, which would otherwise drop a remainder and report a
  // misleading shape. For example, 100 inputs at 3 bits are 300 bits, which do not fill whole
  // 32-bit words.
  if (int64_t(inputs) * bits % 32 != 0 || inputs % groupSize != 0) {
    throw WeightsError("weights: quantised matrix \"" + base + "\" cannot hold" + matrix +
                       ": its inputs do not fill whole words and groups");
  }
  // For 1024 inputs at 8 bits in groups of 64, a row needs 256 words and 16 scales. Biases need no
  // test here, since load has already matched them to the scales.
  const Shape words{outputs, int(int64_t(inputs) * bits / 32)};
  if (wq.shape() != words) {
    throw WeightsError("weights: tensor \"" + base + ".q\" has shape " + shape_string(wq.shape()) + ", expected " +
                       shape_string(words) + matrix);
  }
  const Shape groups{outputs, inputs / groupSize};
  if (scales.shape() != groups) {
    throw WeightsError("weights: tensor \"" + base + ".scales\" has shape " + shape_string(scales.shape()) +
                       ", expected " + shape_string(groups) + matrix);
  }
}

// A matrix quantised at load is returned in its quantised form, not as the dense tensor it came
// from. The bit width is not among the tensors, so loading them again needs the same value passed
// as `bits`.
TensorMap Matrix::arrays(const std::string& base) const {
  TensorMap out;
  if (!quantized) {
    out[base] = W;
    return out;
  }
  out[base + ".q"] = wq;
  out[base + ".scales"] = scales;
  if (biases) out[base + ".biases"] = *biases;
  return out;
}

// ---------------------------------------------------------------------------
// Op

Op::Op(const TensorMap& tensors, const std::string& prefix, int bits, std::optional<int> denseBits) {
  std::vector<std::string> bases;
  // A full matrix wins when a low-rank pair is present as well. Finding V alone is enough to
  // choose the pair; a missing U is then reported by Matrix::load.
  if (has(tensors, prefix + ".W") || has(tensors, prefix + ".W.q")) {
    bases = {prefix + ".W"};
  } else if (has(tensors, prefix + ".V") || has(tensors, prefix + ".V.q")) {
    bases = {prefix + ".V", prefix + ".U"};
  } else {
    throw WeightsError("weights: missing tensor \"" + prefix + ".W\" (or the pair \"" + prefix + ".V\", \"" + prefix +
                       ".U\")");
  }
  for (const std::string& base : bases) mats.push_back(Matrix::load(tensors, base, bits, denseBits));
  b = optional(tensors, prefix + ".b");
}

namespace {

// Whether `op` is one stored quantised matrix without a bias that takes x's rows:
// the form the fused quantised products take.
bool fusedQuantizedTakes(const Op& op, const Array& x) {
  // Matrices quantised at load qualify as well as those stored that way. The rank is tested before
  // the last axis is read, and an input of the wrong width goes to the general path.
  return op.mats.size() == 1 && op.mats[0].quantized && !op.b && x.ndim() >= 1 && x.shape(-1) == op.mats[0].inputs();
}

}  // namespace

Array Op::operator()(const Array& x) const {
  Array y = x;
  // The order of mats is the order of application, so V narrows the input before U widens it to
  // the outputs. The bias is added once, after the last matrix.
  for (const Matrix& m : mats) y = m.apply(y);
  if (b) y = y + *b;
  return y;
}

Array Op::added(const Array& residual, const Array& x) const {
  if (fusedQuantizedTakes(*this, x)) {
    const Matrix& m = mats[0];
    Shape product = x.shape();
    product.back() = m.outputs();
    // The fused form needs a residual of exactly the product's shape. One that would have to be
    // broadcast goes through the plain addition below.
    if (residual.shape() == product) {
      return quantized_matmul_add(residual, x, m.wq, m.scales, m.biases, true, m.groupSize, m.bits);
    }
  }
  return residual + (*this)(x);
}

Array Op::gated(const Array& x, int width) const {
  if (fusedQuantizedTakes(*this, x) && mats[0].outputs() == 2 * width) {
    const Matrix& m = mats[0];
    return quantized_matmul_silu(x, m.wq, m.scales, m.biases, true, m.groupSize, m.bits);
  }
  // General path: the outputs are formed in full and then split on the last axis. With width 3 and
  // 6 outputs, the halves are [0, 3) and [3, 6). The upper end is clamped so that the slice never
  // reaches past the outputs there are.
  Array joined = (*this)(x);
  Shape start(std::size_t(joined.ndim()), 0), middle = joined.shape(), stop = joined.shape();
  middle.back() = width;
  start.back() = width;
  stop.back() = std::min(stop.back(), 2 * width);
  return silu_multiply(slice(joined, Shape(std::size_t(joined.ndim()), 0), middle), slice(joined, start, stop));
}

Array Op::ofNormed(const Array& x, const Array& normWeight, float eps) const {
  // The test looks at x before the norm, which rescales values and leaves the shape alone. The
  // fused call gets the norm's weight and eps because it must do both steps.
  if (fusedQuantizedTakes(*this, x)) {
    const Matrix& m = mats[0];
    return quantized_matmul_normed(x, normWeight, eps, m.wq, m.scales, m.biases, true, m.groupSize, m.bits);
  }
  return (*this)(rms_norm(x, normWeight, eps));
}

Array Op::gatedOfNormed(const Array& x, const Array& normWeight, float eps, int width) const {
  if (fusedQuantizedTakes(*this, x) && mats[0].outputs() == 2 * width) {
    const Matrix& m = mats[0];
    return quantized_matmul_silu_normed(x, normWeight, eps, m.wq, m.scales, m.biases, true, m.groupSize, m.bits);
  }
  return gated(rms_norm(x, normWeight, eps), width);
}

// The last matrix sets the outputs and the first the inputs, so both calls need an Op with at
// least one matrix.
int Op::outputs() const { return mats.back().outputs(); }

int Op::inputs() const { return mats.front().inputs(); }

std::size_t Op::bytes() const {
  std::size_t total = b ? b->nbytes() : 0;
  for (const Matrix& m : mats) total += m.bytes();
  return total;
}

void Op::requireShape(const std::string& prefix, int outputs, int inputs) const {
  if (mats.size() == 1) {
    mats[0].requireShape(prefix + ".W", outputs, inputs);
  } else {
    // No caller knows the rank, so it is taken from V itself, and the test on U makes the pair
    // agree. A V of [64, 1024] needs a U of [outputs, 64].
    const int rank = mats[0].outputs();
    mats[0].requireShape(prefix + ".V", rank, inputs);
    mats[1].requireShape(prefix + ".U", outputs, rank);
  }
  if (b) {
    requireFloating(*b, prefix + ".b");
    requireTensorShape(*b, prefix + ".b", {outputs});
  }
}

TensorMap Op::arrays(const std::string& prefix) const {
  TensorMap out;
  if (mats.size() == 1) {
    out = mats[0].arrays(prefix + ".W");
  } else {
    out = mats[0].arrays(prefix + ".V");
    mergeInto(out, mats[1].arrays(prefix + ".U"));
  }
  if (b) out[prefix + ".b"] = *b;
  return out;
}

// ---------------------------------------------------------------------------
// Emb

Emb::Emb(const TensorMap& tensors, const std::string& prefix) {
  W = optional(tensors, prefix + ".W");
  A = optional(tensors, prefix + ".A");
  B = optional(tensors, prefix + ".B");
  // W takes precedence in every use of the table, but A and B are kept when present, so that
  // arrays can return them. Their shapes are checked only when there is no W.
  if (!W && !(A && B)) {
    throw WeightsError("weights: embedding \"" + prefix + "\" needs \"" + prefix + ".W\" or both \"" + prefix +
                       ".A\" and \"" + prefix + ".B\"");
  }
  const Array& table = W ? *W : *A;
  if (table.ndim() != 2) {
    throw WeightsError("weights: embedding \"" + prefix + "\" has shape " + shape_string(table.shape()) +
                       ", expected a table");
  }
  if (!W && (B->ndim() != 2 || B->shape(0) != A->shape(1))) {
    throw WeightsError("weights: embedding \"" + prefix + "\": projection " + shape_string(B->shape()) +
                       " does not fit rows " + shape_string(A->shape()));
  }
}

Array Emb::operator()(const Array& ids) const {
  if (W) return take(*W, ids, 0);
  // Rows are picked before the projection, so the cost follows the number of ids and not the size
  // of the table. One id with an A of 64 columns multiplies a single row of 64 by B.
  return matmul(take(*A, ids, 0), *B);
}

namespace {

// The rows of an in-place sum: bfloat16 tables and `last` of one width, every id
// inside its table. Empty when the sum must go through the array expression.
std::vector<const std::uint16_t*> rowsToSum(const std::vector<const Emb*>& tables,
                                            const std::vector<std::uint32_t>& ids, const Array& last) {
  // Both callers read tables[0] after this function returns and rely on this check for a list that
  // is not empty.
  if (tables.empty() || tables.size() != ids.size())
    throw WeightsError("weights: an embedding sum needs one id per table");
  const int width = tables[0]->width();
  // Only the element count of `last` matters here, so [width] and [1, 1, width] both qualify.
  // Contiguity is required because the values are read through a raw pointer.
  if (last.dtype() != bfloat16 || !last.is_contiguous() || last.size() != std::size_t(width)) return {};
  std::vector<const std::uint16_t*> rows;
  rows.reserve(tables.size() + 1);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    // An id outside its table is not an error at this point: the empty result sends
    // sumOfEmbeddingRows to the table's own lookup, which throws. Tables made of A and B also end
    // here, as their rows must be computed first.
    const std::optional<Array>& W = tables[t]->W;
    if (!W || W->dtype() != bfloat16 || !W->is_contiguous() || W->shape(1) != width ||
        ids[t] >= std::uint32_t(W->shape(0)))
      return {};
    // The pointer borrows the table's buffer, so the tables and `last` must stay alive until the
    // sum is done. The offset is computed in size_t, since id times width can exceed an int.
    rows.push_back(reinterpret_cast<const std::uint16_t*>(W->data<bfloat16_t>()) +
                   std::size_t(ids[t]) * std::size_t(width));
  }
  rows.push_back(reinterpret_cast<const std::uint16_t*>(last.data<bfloat16_t>()));
  return rows;
}

// rows[0] + rows[1] + ..., rounded to bfloat16 after every addition, into `rounded`.
void sumRowsInPlace(const std::vector<const std::uint16_t*>& rows, std::size_t width, std::uint16_t* rounded) {
  // The rows are scattered over large tables and often not cached: asking for
  // all their lines first keeps the misses in flight together.
  for (const std::uint16_t* row : rows)
    for (std::size_t offset = 0; offset < width; offset += 32) __builtin_prefetch(row + offset);
  // Scratch buffers are kept per thread, so concurrent sums do not disturb each other and repeated
  // calls can reuse the memory.
  thread_local std::vector<float> sum, addend;
  sum.resize(width);
  addend.resize(width);
  bfloat16_to_float(rows[0], sum.data(), width);
  // Output is written only inside this loop, so at least two rows are needed. rowsToSum ensures
  // that with one or more tables followed by `last`.
  for (std::size_t t = 1; t < rows.size(); ++t) {
    bfloat16_to_float(rows[t], addend.data(), width);
    for (std::size_t j = 0; j < width; ++j) sum[j] += addend[j];
    float_to_bfloat16(sum.data(), rounded, width);
    // The next addition must start from the rounded value to match the array expression. Near 512,
    // bfloat16 moves in steps of 4, so 512 + 1 + 1 + 1 stays at 512, whereas a sum kept in float
    // would reach 515. After the final row there is nothing left to prepare.
    if (t + 1 < rows.size()) bfloat16_to_float(rounded, sum.data(), width);
  }
}

}  // namespace

Array sumOfEmbeddingRows(const std::vector<const Emb*>& tables, const std::vector<std::uint32_t>& ids,
                         const Array& last) {
  const std::vector<const std::uint16_t*> rows = rowsToSum(tables, ids, last);
  const int width = tables[0]->width();
  if (rows.empty()) {
    Array sum;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      // Ids of shape [1, 1] make each row [1, 1, width]. The first row starts the sum, because a
      // default Array holds nothing to add to.
      const Array row = (*tables[t])(Array(std::vector<std::uint32_t>{ids[t]}, {1, 1}));
      sum = t == 0 ? row : sum + row;
    }
    return reshape(sum + last, {1, 1, width});
  }
  Array result = Array::empty({1, 1, width}, bfloat16);
  sumRowsInPlace(rows, std::size_t(width), reinterpret_cast<std::uint16_t*>(result.data<bfloat16_t>()));
  return result;
}

bool sumOfEmbeddingRowsInto(const std::vector<const Emb*>& tables, const std::vector<std::uint32_t>& ids,
                            const Array& last, Array& out) {
  // Mismatched counts or an empty list throw from here instead of returning false. An id out of
  // range gives false, and the caller meets the exception only when it falls back to
  // sumOfEmbeddingRows.
  const std::vector<const std::uint16_t*> rows = rowsToSum(tables, ids, last);
  const std::size_t width = std::size_t(tables[0]->width());
  if (rows.empty() || out.dtype() != bfloat16 || !out.is_contiguous() || out.size() != width) return false;
  // `out` must not share memory with `last` or a table row: it is overwritten after each addition,
  // while later rows are still to be read.
  sumRowsInPlace(rows, width, reinterpret_cast<std::uint16_t*>(out.data<bfloat16_t>()));
  return true;
}

int Emb::rows() const { return W ? W->shape(0) : A->shape(0); }

int Emb::width() const { return W ? W->shape(1) : B->shape(1); }

void Emb::requireWidth(const std::string& prefix, int width) const {
  if (W) {
    requireFloating(*W, prefix + ".W");
    // The table's own row count is passed as the expected one, so only the width can fail. The
    // constructor has already made sure that W has two axes.
    requireTensorShape(*W, prefix + ".W", {W->shape(0), width});
    return;
  }
  requireFloating(*A, prefix + ".A");
  requireFloating(*B, prefix + ".B");
  requireTensorShape(*B, prefix + ".B", {A->shape(1), width});
}

TensorMap Emb::arrays(const std::string& prefix) const {
  TensorMap out;
  if (W) out[prefix + ".W"] = *W;
  if (A) out[prefix + ".A"] = *A;
  if (B) out[prefix + ".B"] = *B;
  return out;
}

// ---------------------------------------------------------------------------
// Stack

Stack::Stack(const TensorMap& tensors, const std::string& prefix, const StackConfig& config, int bits) : cfg(config) {
  // A negative count must stop here, since the cast to size_t for the reserve below would turn it
  // into a huge number.
  if (cfg.layers < 0) {
    throw WeightsError("weights: stack \"" + prefix + "\" has a negative layer count " + std::to_string(cfg.layers));
  }
  // kvHeads is tested before it divides. With 16 query heads over 8 key/value heads, each of the
  // latter serves a group of 2. A stack without layers skips these tests and needs only its norm.
  if (cfg.layers > 0 && (cfg.heads < 1 || cfg.kvHeads < 1 || cfg.heads % cfg.kvHeads != 0)) {
    throw WeightsError("weights: stack \"" + prefix + "\": " + std::to_string(cfg.heads) +
                       " query heads do not form whole groups over " + std::to_string(cfg.kvHeads) +
                       " key/value heads");
  }
  if (cfg.layers > 0 && (cfg.headDim < 2 || cfg.headDim % 2 != 0)) {
    throw WeightsError("weights: stack \"" + prefix + "\": the head size " + std::to_string(cfg.headDim) +
                       " must be even and positive");
  }
  // Every tensor is checked here against the configuration and the stack's
  // width, so a misfit is named at load instead of failing inside a product.
  const Array& normWeight = required(tensors, prefix + ".norm");
  requireFloating(normWeight, prefix + ".norm");
  if (normWeight.ndim() != 1) {
    throw WeightsError("weights: tensor \"" + prefix + ".norm\" has shape " + shape_string(normWeight.shape()) +
                       ", expected a vector of the stack's width");
  }
  // The final norm is read first because its length is the width that every layer tensor is
  // checked against.
  const int width = normWeight.shape(0);
  // With heads of size 128, 16 query heads give 2048 query outputs and 8 key/value heads give 1024
  // each for k and v.
  const int qWidth = cfg.heads * cfg.headDim, kvWidth = cfg.kvHeads * cfg.headDim;
  layers.reserve(std::size_t(cfg.layers));
  for (int i = 0; i < cfg.layers; ++i) {
    std::string l = prefix + "." + std::to_string(i);
    Layer layer;
    layer.ln1 = requiredVector(tensors, l + ".ln1", width);
    layer.ln2 = requiredVector(tensors, l + ".ln2", width);
    layer.qn = requiredVector(tensors, l + ".qn", cfg.headDim);
    layer.kn = requiredVector(tensors, l + ".kn", cfg.headDim);
    layer.q = Op(tensors, l + ".q", bits);
    layer.k = Op(tensors, l + ".k", bits);
    layer.v = Op(tensors, l + ".v", bits);
    layer.o = Op(tensors, l + ".o", bits);
    layer.gate = Op(tensors, l + ".gate", bits);
    layer.up = Op(tensors, l + ".up", bits);
    layer.down = Op(tensors, l + ".down", bits);
    layer.q.requireShape(l + ".q", qWidth, width);
    layer.k.requireShape(l + ".k", kvWidth, width);
    layer.v.requireShape(l + ".v", kvWidth, width);
    layer.o.requireShape(l + ".o", width, qWidth);
    // Taking the size from gate means its own output count cannot fail the next check; up and down
    // are then held to it.
    const int intermediate = layer.gate.outputs();  // no configuration key gives it
    layer.gate.requireShape(l + ".gate", intermediate, width);
    layer.up.requireShape(l + ".up", intermediate, width);
    layer.down.requireShape(l + ".down", width, intermediate);
    // Joining comes after the shape checks, so an error still concerns the tensor as it was
    // loaded. The result stays empty when formats differ, for instance when one projection is a
    // low-rank pair, and the separate Ops remain usable either way.
    layer.qkv = joinRows({&layer.q, &layer.k, &layer.v});
    // Gate rows come first and up rows second, giving the 2 * intermediate outputs in the order
    // that Op::gated splits them.
    layer.gateUp = joinRows({&layer.gate, &layer.up});
    layers.push_back(std::move(layer));
  }
  norm = normWeight;
  // For a head size of 128 this is about 0.0884.
  scale = std::pow(float(cfg.headDim), -0.5f);
}

int Stack::hidden() const { return norm.shape(0); }

std::size_t Stack::bytes() const {
  std::size_t total = norm.nbytes();
  for (const Layer& L : layers) {
    total += L.ln1.nbytes() + L.ln2.nbytes() + L.qn.nbytes() + L.kn.nbytes();
    // The joined qkv and gateUp are left out, because the separate Ops are views of the same rows
    // and would be counted twice.
    for (const Op* op : {&L.q, &L.k, &L.v, &L.o, &L.gate, &L.up, &L.down}) total += op->bytes();
  }
  return total;
}

// Only the separate projections are returned, under the names the constructor reads; a stack built
// from this map joins them again.
TensorMap Stack::arrays(const std::string& prefix) const {
  TensorMap out;
  out[prefix + ".norm"] = norm;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Layer& L = layers[i];
    std::string l = prefix + "." + std::to_string(i);
    out[l + ".ln1"] = L.ln1;
    out[l + ".ln2"] = L.ln2;
    out[l + ".qn"] = L.qn;
    out[l + ".kn"] = L.kn;
    mergeInto(out, L.q.arrays(l + ".q"));
    mergeInto(out, L.k.arrays(l + ".k"));
    mergeInto(out, L.v.arrays(l + ".v"));
    mergeInto(out, L.o.arrays(l + ".o"));
    mergeInto(out, L.gate.arrays(l + ".gate"));
    mergeInto(out, L.up.arrays(l + ".up"));
    mergeInto(out, L.down.arrays(l + ".down"));
  }
  return out;
}

// std::map::merge moves nodes across without copying the arrays. If a name were in both maps, the
// entry in `into` would stay, and the other would vanish with `more`.
void mergeInto(TensorMap& into, TensorMap more) { into.merge(more); }

}  // namespace quillen
