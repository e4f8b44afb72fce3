// Weight containers of the talker and the code predictor: a flat map of named
// tensors read from a safetensors file becomes typed values that apply them.
//
//   TensorMap tensors = ...;                                // name -> array, from the file
//   Op q(tensors, "talker.0.q", 8);                         // dense matrices quantised to 8 bits
//   Array y = q(x);                                         // x · Wᵀ (+ b)
//   Emb text(tensors, "text_emb");
//   Array rows = text(ids);                                 // one row per id, bounds-checked
//   Stack talker(tensors, "talker", cfg.talker, 8);
//   TensorMap back = talker.arrays("talker");               // the same names, for writing
//
// Naming scheme under a prefix p ("+" is concatenation):
//   Op     p.W (one matrix) or p.V then p.U (low-rank pair); optional bias p.b
//   Matrix at base m: dense m, or stored quantised m.q + m.scales (+ optional m.biases)
//   Emb    p.W (full table) or p.A (one row per id) with p.B (projection)
//   Stack  p.norm; per layer l = p.<i>: l.ln1 l.ln2 l.qn l.kn and the Ops l.q l.k l.v l.o l.gate l.up l.down
//
// Matrices are stored [outputs, inputs] and applied transposed. Every value is
// immutable once built; copies share their arrays. The arrays come from the map
// as they are, except matrices quantised at load and the q/k/v and gate/up
// matrices a Stack joins into one product (see Stack::Layer).
//
// Threads: building reads the map only; applying is const and may run from any
// thread. Errors: a missing tensor, or one whose shape or element type does not
// fit, throws WeightsError naming it and what it should be; a Stack checks every
// tensor of its layers against its configuration while it is built.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/array/array.h"
#include "engine/model/config.h"

namespace quillen {

using array::Array;

// Tensor name -> array, as read from (or written to) a safetensors file.
using TensorMap = std::map<std::string, Array>;

// A weights file that does not hold what the model needs: a missing tensor, a
// tensor whose shape or element type does not fit the configuration or the
// tensors it works with, a quantised matrix whose sizes cannot give a group size
// the product can use, an embedding without a usable table, a negative layer
// count or heads that do not split.
class WeightsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One weight matrix [outputs, inputs], dense or in the affine quantised format
// (packed uint32 words, one scale and optional bias per group of input columns).
struct Matrix {
  bool quantized = false;
  Array W;                      // dense: [outputs, inputs]
  Array wq;                     // quantised: [outputs, inputs * bits / 32] uint32
  Array scales;                 // quantised: [outputs, inputs / groupSize]
  std::optional<Array> biases;  // quantised: like scales, absent when stored without
  int groupSize = 0;
  int bits = 0;
  bool stored = false;  // quantised: read as m.q and m.scales, not quantised at load

  // Reads the matrix at base m. `bits` is the width a stored-quantised matrix
  // was written with; a dense one is quantised to `denseBits` (default: bits)
  // when that is 15 or less and its input width allows a group size.
  static Matrix load(const TensorMap& tensors, const std::string& base, int bits, std::optional<int> denseBits = {});

  // x · matrixᵀ over the last axis of x.
  Array apply(const Array& x) const;

  int outputs() const;
  int inputs() const;
  // Bytes one application reads from memory (packed words, scales, biases or W).
  std::size_t bytes() const;
  // Throws WeightsError naming the tensor and the shape it needs unless this is
  // an [outputs, inputs] matrix (read at base m).
  void requireShape(const std::string& base, int outputs, int inputs) const;

  // The tensors of this matrix under base m: m -> W, or m.q, m.scales (, m.biases).
  TensorMap arrays(const std::string& base) const;
};

// A linear operation: one full matrix, or a low-rank pair (V applied first,
// then U), with an optional bias added after the last matrix.
struct Op {
  std::vector<Matrix> mats;
  std::optional<Array> b;

  Op() = default;
  // Builds the Op at prefix p; dense matrices are quantised when bits <= 15
  // (to denseBits instead, when given: 16 keeps them dense whatever `bits` is).
  Op(const TensorMap& tensors, const std::string& prefix, int bits, std::optional<int> denseBits = {});

  Array operator()(const Array& x) const;
  // residual + (*this)(x), bit for bit; one stored matrix without a bias adds the
  // residual as its outputs are written.
  Array added(const Array& residual, const Array& x) const;
  // silu_multiply(outputs [0, width), outputs [width, 2 width)) of (*this)(x): a
  // joined gate and up projection and its activation, bit for bit; one stored
  // matrix without a bias forms it as its outputs are written.
  Array gated(const Array& x, int width) const;
  // (*this)(rms_norm(x, normWeight, eps)) and gated(rms_norm(x, normWeight, eps),
  // width), bit for bit; one stored matrix without a bias norms a prompt's rows
  // as it prepares them for the product.
  Array ofNormed(const Array& x, const Array& normWeight, float eps) const;
  Array gatedOfNormed(const Array& x, const Array& normWeight, float eps, int width) const;

  int outputs() const;
  int inputs() const;
  std::size_t bytes() const;  // weight bytes one application reads
  // Throws WeightsError naming the tensor unless the Op (read at prefix p) maps
  // `inputs` values to `outputs`, with a floating bias of [outputs] if any.
  void requireShape(const std::string& prefix, int outputs, int inputs) const;

  TensorMap arrays(const std::string& prefix) const;
};

// An embedding table: the full table W (one row per id), or A (one row per id)
// projected by B. Ids outside the table throw; nothing is read out of bounds.
struct Emb {
  std::optional<Array> W, A, B;

  Emb() = default;
  // Reads p.W, p.A, p.B where present. Throws WeightsError when neither W nor
  // both A and B exist, since such a table cannot be applied.
  Emb(const TensorMap& tensors, const std::string& prefix);

  // Rows for an integer array of ids: shape ids.shape + [width].
  Array operator()(const Array& ids) const;

  int rows() const;   // number of ids the table holds
  int width() const;  // width of one returned row
  // Throws WeightsError naming the tensor unless the table (read at prefix p)
  // returns rows of `width` values.
  void requireWidth(const std::string& prefix, int width) const;

  TensorMap arrays(const std::string& prefix) const;
};

// tables[0](ids[0]) + tables[1](ids[1]) + ... + last, added left to right and
// rounded after every addition as that array expression rounds it: shape
// [1, 1, width]. Tables of bfloat16 rows with a bfloat16 `last` ([width]) are
// summed in place on the calling thread, a frame's few rows costing less that way
// than an array step per addition; any other form goes through the expression.
// Ids outside a table throw as the table does.
Array sumOfEmbeddingRows(const std::vector<const Emb*>& tables, const std::vector<std::uint32_t>& ids,
                         const Array& last);

// The same sum written into `out`, a contiguous bfloat16 array of the tables'
// width (such as a step plan's input buffer), instead of a new array. False,
// with nothing written, for a form sumOfEmbeddingRows does not sum in place or
// an `out` of another type or size.
bool sumOfEmbeddingRowsInto(const std::vector<const Emb*>& tables, const std::vector<std::uint32_t>& ids,
                            const Array& last, Array& out);

// The parameters of one transformer stack (its layer pass is transformer_layer.h).
struct Stack {
  struct Layer {
    Array ln1, ln2, qn, kn;  // pre-norm weights [hidden], query/key norm weights [headDim]
    Op q, k, v, o, gate, up, down;
    // q, k, v (and gate, up) joined by rows when their matrices share one
    // format, so a single product streams them all; q, k, v (gate, up) then
    // hold views of the joined rows, so nothing is stored twice.
    std::optional<Op> qkv, gateUp;
  };

  StackConfig cfg;
  std::vector<Layer> layers;  // cfg.layers entries
  Array norm;                 // final norm weight [hidden]
  float scale = 0;            // attention scale, headDim^-0.5 in single precision

  Stack() = default;
  Stack(const TensorMap& tensors, const std::string& prefix, const StackConfig& cfg, int bits);

  int hidden() const;         // width of the stack's activations
  std::size_t bytes() const;  // weight bytes one pass over every layer reads

  TensorMap arrays(const std::string& prefix) const;
};

// Adds every entry of `more` to `into` (names are unique by construction).
void mergeInto(TensorMap& into, TensorMap more);

}  // namespace quillen
