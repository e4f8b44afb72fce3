/*
 * Exercises how named tensors become operators, embeddings and transformer stacks, and what those
 * compute. Small deterministic tensors go into a TensorMap, an Op, Emb or Stack is built from it
 * under a name prefix, and its result is compared with the plain array expression or with a second
 * route to the same answer. Several tests also write the tensors back through arrays() and load
 * them again, so the stored form and the loaded form must agree. Broken inputs have to end in
 * WeightsError at load, or ArrayError for an id beyond a table.
 */
#include "engine/model/weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/array/all.h"
#include "engine/model/transformer_layer.h"

namespace quillen {
namespace {

using namespace quillen::array;

// A deterministic bf16 matrix with values spread over [-1, 1].
Array matrix(int rows, int columns, int salt = 0) {
  std::vector<float> values(std::size_t(rows) * std::size_t(columns));
  // The salt shifts the phase of the sine, so matrices of the same shape differ and a mix-up
  // between them changes the result.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(float(i * 7 + salt * 13) * 0.37f);
  return Array(values, {rows, columns}, bfloat16);
}

// Values stay within 0.1 of the centre, so with the default of 1 a norm weight is never near zero.
Array vector1(int n, float centre = 1.0f) {
  std::vector<float> values(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values[std::size_t(i)] = centre + 0.1f * std::cos(float(i));
  return Array(values, {n}, bfloat16);
}

// Both sides are widened to float32 before subtracting, so the difference itself is not rounded to
// bfloat16. A result of 0 means equal values.
float maxAbsDifference(const Array& a, const Array& b) {
  return max(abs(astype(a, float32) - astype(b, float32))).item<float>();
}

// Both forms sit under one prefix. Had the pair been chosen, mats would hold two matrices instead
// of one. Rows are outputs and columns are inputs, hence 8 and 64.
TEST(Op, FullMatrixWinsOverLowRankPair) {
  TensorMap tensors{{"p.W", matrix(8, 64)}, {"p.V", matrix(4, 64)}, {"p.U", matrix(8, 4)}};
  Op op(tensors, "p", 16);
  ASSERT_EQ(op.mats.size(), 1u);
  EXPECT_EQ(op.inputs(), 64);
  EXPECT_EQ(op.outputs(), 8);
}

// At 8 bits four columns share a 32-bit word, so 1024 columns pack into 256 words, and groups of
// 64 need 16 scales. Loading has to go backwards: 256 * 32 / 8 = 1024 columns, over 16 scales,
// gives 64. Without stored biases only the words and scales are written back.
TEST(Op, StoredQuantisedWithoutBiasesDerivesGroupSize) {
  auto [wq, scales, biases] = quantize(matrix(4, 1024), 64, 8);
  ASSERT_EQ(wq.shape(1), 256);
  ASSERT_EQ(scales.shape(1), 16);
  TensorMap tensors{{"p.W.q", wq}, {"p.W.scales", scales}};
  Op op(tensors, "p", 8);
  ASSERT_EQ(op.mats.size(), 1u);
  const Matrix& m = op.mats[0];
  EXPECT_TRUE(m.quantized);
  EXPECT_EQ(m.groupSize, 64);
  EXPECT_EQ(m.bits, 8);
  EXPECT_FALSE(m.biases.has_value());
  EXPECT_EQ(op.arrays("p").size(), 2u);
}

// Groups of 64 are preferred, then 32, and a width that neither divides stays dense: 128 gives 64,
// 96 gives 32, 100 gives none. At 16 bits the matrix stays dense whatever its width, with group
// size 0.
TEST(Op, GroupSizeFromInputWidth) {
  struct Case {
    int columns, bits;
    bool quantized;
    int groupSize;
  };
  const Case cases[] = {
      {128, 8, true, 64},  {96, 8, true, 32}, {100, 8, false, 0},
      {128, 16, false, 0}, {96, 4, true, 32}, {64, 4, true, 64},
  };
  for (const Case& c : cases) {
    TensorMap tensors{{"p.W", matrix(4, c.columns)}};
    Op op(tensors, "p", c.bits);
    SCOPED_TRACE(std::to_string(c.columns) + " columns at " + std::to_string(c.bits) + " bits");
    EXPECT_EQ(op.mats[0].quantized, c.quantized);
    EXPECT_EQ(op.mats[0].groupSize, c.groupSize);
    // Quantising at load produces biases, unlike a stored form, which may come without them.
    if (c.quantized) {
      EXPECT_TRUE(op.mats[0].biases.has_value());
    }
  }
}

// The weight is stored as [outputs, inputs], so x [2, 64] against w [6, 64] gives [2, 6]. The bias
// is added after the product, and both results must match exactly.
TEST(Op, AppliesTransposedWithOptionalBias) {
  Array w = matrix(6, 64);
  Array bias = vector1(6, 0.5f);
  Array x = matrix(2, 64, 3);
  Op plain(TensorMap{{"p.W", w}}, "p", 16);
  EXPECT_EQ(maxAbsDifference(plain(x), linear(x, w)), 0.0f);
  Op biased(TensorMap{{"p.W", w}, {"p.b", bias}}, "p", 16);
  EXPECT_EQ(maxAbsDifference(biased(x), linear(x, w) + bias), 0.0f);
}

// V takes the 64 inputs down to 4 and U brings those 4 up to 8. The order is fixed by the shapes,
// and mats holds both.
TEST(Op, LowRankPairAppliesVThenU) {
  Array v = matrix(4, 64, 1), u = matrix(8, 4, 2);
  Array x = matrix(1, 64, 5);
  Op op(TensorMap{{"p.V", v}, {"p.U", u}}, "p", 16);
  ASSERT_EQ(op.mats.size(), 2u);
  EXPECT_EQ(maxAbsDifference(op(x), linear(linear(x, v), u)), 0.0f);
}

// The inner width is 64 so that U, whose columns are that width, can be grouped and quantised as
// well as V. The expected names are sorted, so the map has to be walked in name order.
TEST(Op, LowRankQuantisedAtLoadWritesSixTensors) {
  Op op(TensorMap{{"p.V", matrix(64, 64, 1)}, {"p.U", matrix(8, 64, 2)}}, "p", 8);
  TensorMap out = op.arrays("p");
  std::vector<std::string> names;
  for (const auto& [name, a] : out) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"p.U.biases", "p.U.q", "p.U.scales", "p.V.biases", "p.V.q", "p.V.scales"}));
}

// The first Op quantises a dense matrix at load, and the second reads the words, scales and biases
// it wrote. Since 96 is not a multiple of 64, the group size of 32 has to be recovered from the
// shapes. The bias travels along, so a lost bias would show in the outputs.
TEST(Op, WrittenQuantisedFormLoadsBackIdentically) {
  Op first(TensorMap{{"p.W", matrix(16, 96)}, {"p.b", vector1(16)}}, "p", 4);
  Op second(first.arrays("p"), "p", 4);
  ASSERT_TRUE(second.mats[0].quantized);
  EXPECT_EQ(second.mats[0].groupSize, 32);
  Array x = matrix(1, 96, 9);
  EXPECT_EQ(maxAbsDifference(first(x), second(x)), 0.0f);
}

TEST(Op, QuantisedAtEightBitsStaysCloseToDense) {
  Array w = matrix(32, 256);
  Array x = matrix(1, 256, 4);
  Op dense(TensorMap{{"p.W", w}}, "p", 16);
  Op quantized(TensorMap{{"p.W", w}}, "p", 8);
  Array reference = dense(x);
  float scale = max(abs(astype(reference, float32))).item<float>();
  // The bound is relative, 2 percent of the largest dense output, because the error of a quantised
  // product grows with the size of its values.
  EXPECT_LT(maxAbsDifference(dense(x), quantized(x)), 0.02f * scale);
}

TEST(Op, DenseWidthOverrideKeepsStoredQuantisedWidth) {
  // Reading a stored-quantised matrix at any width but its own would misread
  // the packed words; only dense matrices follow the override.
  auto [wq, scales, biases] = quantize(matrix(8, 128), 64, 8);
  TensorMap tensors{{"q.W.q", wq}, {"q.W.scales", scales}, {"q.W.biases", biases}, {"d.W", matrix(8, 128)}};
  Op stored(tensors, "q", 8, 16);
  EXPECT_TRUE(stored.mats[0].quantized);
  EXPECT_EQ(stored.mats[0].bits, 8);
  EXPECT_EQ(stored.mats[0].groupSize, 64);
  // The last argument is the width for dense matrices. Here 16 takes the place of 8, so a matrix
  // whose 128 columns could be quantised stays dense.
  Op dense(tensors, "d", 8, 16);
  EXPECT_FALSE(dense.mats[0].quantized);
}

TEST(Op, RejectsWhatCannotBeRead) {
  // The packed words are [4, 32] and the scales [4, 2]. Read at 5 bits, a row of 32 * 32 = 1024
  // bits is no whole number of columns, which is why that width is refused further down.
  auto [wq, scales, biases] = quantize(matrix(4, 128), 64, 8);
  // Packed words without scales are no quantised matrix, so the dense one is required.
  EXPECT_THROW(Op(TensorMap{{"p.W.q", wq}}, "p", 8), WeightsError);
  EXPECT_THROW(Op(TensorMap{}, "p", 8), WeightsError);
  // A width of 0 gives no group size.
  EXPECT_THROW(Op(TensorMap{{"p.W.q", wq}, {"p.W.scales", scales}}, "p", 0), WeightsError);
  // Nor do scales without columns (the group size would divide by zero).
  EXPECT_THROW(Op(TensorMap{{"p.W.q", wq}, {"p.W.scales", zeros({4, 0}, bfloat16)}}, "p", 8), WeightsError);
  // Scales that do not match the packed width.
  EXPECT_THROW(Op(TensorMap{{"p.W.q", wq}, {"p.W.scales", scales}}, "p", 5), WeightsError);
  // Words or weights of the wrong element type.
  EXPECT_THROW(Op(TensorMap{{"p.W.q", astype(wq, int32)}, {"p.W.scales", scales}}, "p", 8), WeightsError);
  EXPECT_THROW(Op(TensorMap{{"p.W", astype(matrix(4, 64), int32)}}, "p", 16), WeightsError);
  // A pair missing its second matrix.
  EXPECT_THROW(Op(TensorMap{{"p.V", matrix(4, 64)}}, "p", 16), WeightsError);
}

// The ids are out of order and include both the first and the last row, so the rows must come back
// in the order asked for.
TEST(Emb, FullTableAndLowRankPair) {
  Array table = matrix(10, 6);
  Emb full(TensorMap{{"e.W", table}}, "e");
  Array ids(std::vector<int32_t>{3, 0, 9}, {3});
  Array rows = full(ids);
  ASSERT_EQ(rows.shape(), (Shape{3, 6}));
  EXPECT_EQ(maxAbsDifference(rows, take(table, ids, 0)), 0.0f);

  // A holds one short row per id and B widens it: the chosen rows of A [3, 4] times B [4, 6] give
  // [3, 6]. Rows are therefore counted on A and the width on B.
  Array a = matrix(10, 4, 1), b = matrix(4, 6, 2);
  Emb pair(TensorMap{{"e.A", a}, {"e.B", b}}, "e");
  EXPECT_EQ(pair.rows(), 10);
  EXPECT_EQ(pair.width(), 6);
  EXPECT_EQ(maxAbsDifference(pair(ids), matmul(take(a, ids, 0), b)), 0.0f);
}

// The in-place sum against the array expression it stands in for, bit for bit:
// sixteen bfloat16 tables with values over a wide range (so the roundings after
// each addition matter), widths off the vector lengths, and the forms that take
// the expression instead (a float32 table, a low-rank pair, a float32 last row).
TEST(SumOfEmbeddingRows, GivesTheBitsOfTheArrayExpression) {
  // The power of two runs from -8 to 8, so neighbouring values can differ in size by a factor of
  // up to 65536 before the sine is counted.
  const auto wide = [](int rows, int columns, int salt, Dtype type) {
    std::vector<float> values(std::size_t(rows) * std::size_t(columns));
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = std::sin(float(i * 7 + std::size_t(salt) * 13) * 0.37f) * std::exp2(float((i * 5 + salt) % 17) - 8);
    return Array(values, {rows, columns}, type);
  };
  // Comparing bits rather than floats tells 0 from -0 and lets equal NaNs match. Widening bfloat16
  // to float32 is exact, so no difference is hidden.
  const auto bitsOf = [](const Array& a) {
    const std::vector<float> values = astype(a, float32).to_vector<float>();
    std::vector<std::uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
    return bits;
  };
  struct Case {
    const char* name;
    int width;
    Dtype tableType, lastType;
    bool lowRank;
  };
  for (const Case& c :
       {Case{"bfloat16, 1024 wide", 1024, bfloat16, bfloat16, false},
        Case{"bfloat16, 13 wide", 13, bfloat16, bfloat16, false}, Case{"float32 tables", 24, float32, bfloat16, false},
        Case{"float32 last row", 24, bfloat16, float32, false},
        Case{"low-rank pair first", 24, bfloat16, bfloat16, true}}) {
    std::vector<Emb> tables;
    std::vector<std::uint32_t> ids;
    for (int t = 0; t < 16; ++t) {
      if (t == 0 && c.lowRank)
        tables.emplace_back(TensorMap{{"e.A", wide(40, 4, t, bfloat16)}, {"e.B", wide(4, c.width, t + 50, bfloat16)}},
                            "e");
      else
        tables.emplace_back(TensorMap{{"e.W", wide(40, c.width, t, c.tableType)}}, "e");
      // The ids run 3, 14, 25, 36, 7 and so on. As 11 and 40 share no factor, the sixteen tables
      // are each read at a different row.
      ids.push_back(std::uint32_t((t * 11 + 3) % 40));
    }
    const Array last = reshape(wide(1, c.width, 99, c.lastType), {c.width});
    Array expected;
    std::vector<const Emb*> pointers;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const Array row = tables[t](Array(std::vector<std::uint32_t>{ids[t]}, {1, 1}));
      // Rounded addition depends on its order, so the reference adds the tables from first to last
      // and the extra row at the end. The summing function has to keep that order to match bit for
      // bit.
      expected = t == 0 ? row : expected + row;
      // Addresses are taken only once the vector is complete, since growing it could move the
      // tables and leave the pointers dangling.
      pointers.push_back(&tables[t]);
    }
    expected = reshape(expected + last, {1, 1, c.width});
    const Array got = sumOfEmbeddingRows(pointers, ids, last);
    EXPECT_EQ(got.shape(), expected.shape()) << c.name;
    EXPECT_EQ(got.dtype(), expected.dtype()) << c.name;
    EXPECT_EQ(bitsOf(got), bitsOf(expected)) << c.name;
    // Into a buffer of its own (a plan's input row): the same bits where the
    // sum is formed in place, nothing written where it is not.
    Array into = full({c.width}, 7.0, bfloat16);
    // One odd type or one low-rank table is enough to rule out the in-place sum.
    const bool inPlace = c.tableType == bfloat16 && c.lastType == bfloat16 && !c.lowRank;
    EXPECT_EQ(sumOfEmbeddingRowsInto(pointers, ids, last, into), inPlace) << c.name;
    // The fill value of 7 acts as a marker: after a refusal the buffer must still hold it
    // everywhere.
    EXPECT_EQ(bitsOf(into), bitsOf(inPlace ? reshape(expected, {c.width}) : full({c.width}, 7.0, bfloat16))) << c.name;
    // A destination one element too long, or of type float32, is refused even where the tables
    // themselves would allow the in-place sum.
    for (Array other : {full({c.width + 1}, 7.0, bfloat16), full({c.width}, 7.0, float32)})
      EXPECT_FALSE(sumOfEmbeddingRowsInto(pointers, ids, last, other)) << c.name;
  }
}

// Id 10 is one past the end of a table with 10 rows. The second call gives two ids for one table,
// a mismatch of the arguments, and so raises the other error type.
TEST(SumOfEmbeddingRows, RefusesAnIdOutsideATable) {
  Emb table(TensorMap{{"e.W", matrix(10, 6)}}, "e");
  const Array last = reshape(matrix(1, 6), {6});
  EXPECT_THROW(sumOfEmbeddingRows({&table, &table}, {1, 10}, last), ArrayError);
  EXPECT_THROW(sumOfEmbeddingRows({&table}, {1, 2}, last), WeightsError);
}

TEST(Emb, RejectsMissingTablesAndOutOfRangeIds) {
  EXPECT_THROW(Emb(TensorMap{}, "e"), WeightsError);
  // A alone is half of a low-rank pair and cannot stand in for a full table.
  EXPECT_THROW(Emb(TensorMap{{"e.A", matrix(4, 4)}}, "e"), WeightsError);
  Emb full(TensorMap{{"e.W", matrix(10, 6)}}, "e");
  EXPECT_THROW(full(Array(std::vector<int32_t>{10}, {1})), ArrayError);
}

// Queries have heads * headDim rows, but keys and values only kvHeads * headDim, as several query
// heads share one key/value head. Within a layer each matrix has its own salt, so swapped
// projections would show. All layers hold the same values.
TensorMap stackTensors(const std::string& p, int layers, int width, int heads, int kvHeads, int headDim, int hidden) {
  TensorMap t{{p + ".norm", vector1(width)}};
  for (int i = 0; i < layers; ++i) {
    std::string l = p + "." + std::to_string(i);
    t[l + ".ln1"] = vector1(width);
    t[l + ".ln2"] = vector1(width);
    // The query and key norms work on one head at a time, so their length is headDim and not the
    // layer's width.
    t[l + ".qn"] = vector1(headDim);
    t[l + ".kn"] = vector1(headDim);
    t[l + ".q.W"] = matrix(heads * headDim, width, 1);
    t[l + ".k.W"] = matrix(kvHeads * headDim, width, 2);
    t[l + ".v.W"] = matrix(kvHeads * headDim, width, 3);
    t[l + ".o.W"] = matrix(width, heads * headDim, 4);
    t[l + ".gate.W"] = matrix(hidden, width, 5);
    t[l + ".up.W"] = matrix(hidden, width, 6);
    t[l + ".down.W"] = matrix(width, hidden, 7);
  }
  return t;
}

TEST(Stack, NoLayersNeedsOnlyTheNorm) {
  StackConfig cfg{0, 2, 1, 128, 1e-6f, 10000.0f};
  Stack stack(TensorMap{{"s.norm", vector1(8)}}, "s", cfg, 8);
  EXPECT_TRUE(stack.layers.empty());
  // The attention scale is one over the square root of the head width, here 128, and is set even
  // when there are no layers.
  EXPECT_EQ(stack.scale, std::pow(128.0f, -0.5f));
  EXPECT_EQ(stack.arrays("s").size(), 1u);
  // A negative layer count has to be refused rather than treated as an empty stack.
  StackConfig negative{-1, 2, 1, 8, 1e-6f, 10000.0f};
  EXPECT_THROW(Stack(TensorMap{{"s.norm", vector1(8)}}, "s", negative, 8), WeightsError);
}

TEST(Stack, MissingLayerTensorIsRejected) {
  StackConfig cfg{2, 2, 1, 16, 1e-6f, 10000.0f};
  TensorMap tensors = stackTensors("s", 2, 32, 2, 1, 16, 64);
  // The gap is in the second layer, so a check that stopped after the first would miss it.
  tensors.erase("s.1.kn");
  EXPECT_THROW(Stack(tensors, "s", cfg, 16), WeightsError);
}

// A low-rank pair is checked link by link: V takes the layer's width, U gives the
// heads' width, and U takes what V gives.
TEST(Stack, LowRankPairThatDoesNotChainIsNamed) {
  StackConfig cfg{1, 4, 2, 16, 1e-6f, 10000.0f};
  TensorMap tensors = stackTensors("s", 1, 64, 4, 2, 16, 128);
  tensors.erase("s.0.k.W");
  tensors["s.0.k.V"] = matrix(8, 64, 1);
  // U has the right 32 rows, 2 key/value heads of 16, but takes 6 values where V gives 8. Only the
  // link between the two is wrong, and the expected shape in the message draws its 8 from V.
  tensors["s.0.k.U"] = matrix(32, 6, 2);
  try {
    Stack stack(tensors, "s", cfg, 16);
    // Reaching the next line means nothing was thrown, so the test has to fail there explicitly.
    // The try block is used because the message is compared too.
    ADD_FAILURE() << "loaded";
  } catch (const WeightsError& error) {
    EXPECT_STREQ(error.what(), "weights: tensor \"s.0.k.U\" has shape [32, 6], expected [32, 8]");
  }
}

// The layer pass over a whole sequence equals the same layer run one position
// at a time over a growing cache: causal attention, rotary offsets and the
// grouped heads line up.
TEST(Stack, LayerOverSequenceMatchesStepwiseCache) {
  StackConfig cfg{1, 4, 2, 16, 1e-6f, 10000.0f};
  Stack stack(stackTensors("s", 1, 32, 4, 2, 16, 64), "s", cfg, 16);
  // bfloat16 values near 1 lie 1/128 apart, far coarser than the tolerance of 1e-4 used below, so
  // the input is widened to float32.
  Array x = astype(matrix(3, 32, 11), float32);
  x = reshape(x, {1, 3, 32});
  KeyValueProvider same = [](int, const Array& k, const Array& v) { return std::pair<Array, Array>(k, v); };
  Array whole = transformerLayer(stack, x, 0, 0, same, AttentionMask::causal());

  Array keys, values;
  // Axis 2 is positions. The first call finds no valid arrays and starts the cache, and later
  // calls append one position and return everything so far. The lambda captures keys and values by
  // reference, so they must outlive it.
  KeyValueProvider grow = [&](int, const Array& k, const Array& v) {
    keys = keys.valid() ? concatenate({keys, k}, 2) : k;
    values = values.valid() ? concatenate({values, v}, 2) : v;
    return std::pair<Array, Array>(keys, values);
  };
  for (int t = 0; t < 3; ++t) {
    // No mask is needed, since the cache holds nothing later than position t. The offset t gives
    // the single row the rotation it had in the full pass: at t = 2 one query attends over three
    // keys.
    Array step = transformerLayer(stack, slice(x, {0, t, 0}, {1, t + 1, 32}), 0, t, grow, AttentionMask::none());
    EXPECT_LT(maxAbsDifference(step, slice(whole, {0, t, 0}, {1, t + 1, 32})), 1e-4f) << "position " << t;
  }
}

// q, k, v and gate, up are joined for one product each; the layer must give
// exactly what the separate matrices give, and write the separate tensors back.
TEST(Stack, JoinedProjectionsChangeNothing) {
  StackConfig cfg{1, 4, 2, 16, 1e-6f, 10000.0f};
  for (int bits : {8, 16}) {
    Stack joined(stackTensors("s", 1, 64, 4, 2, 16, 128), "s", cfg, bits);
    ASSERT_TRUE(joined.layers[0].qkv.has_value()) << bits;
    ASSERT_TRUE(joined.layers[0].gateUp.has_value()) << bits;
    // Clearing the joined matrices in a copy sends the layer down its branch with separate
    // products, while q, k, v, gate and up stay as loaded.
    Stack separate = joined;
    separate.layers[0].qkv.reset();
    separate.layers[0].gateUp.reset();
    // Writing and reloading must end in the same result, which shows that the joined rows are
    // split back correctly.
    Stack reread(joined.arrays("s"), "s", cfg, bits);

    Array x = reshape(matrix(3, 64, 5), {1, 3, 64});
    KeyValueProvider same = [](int, const Array& k, const Array& v) { return std::pair<Array, Array>(k, v); };
    Array expected = transformerLayer(separate, x, 0, 0, same, AttentionMask::causal());
    EXPECT_EQ(maxAbsDifference(transformerLayer(joined, x, 0, 0, same, AttentionMask::causal()), expected), 0.0f)
        << bits;
    EXPECT_EQ(maxAbsDifference(transformerLayer(reread, x, 0, 0, same, AttentionMask::causal()), expected), 0.0f)
        << bits;
    EXPECT_EQ(joined.arrays("s").count("s.0.k.W" + std::string(bits == 8 ? ".q" : "")), 1u);
    // The joined product has 64 + 32 + 32 = 128 rows for q, k and v. The written v must have only
    // its own 32, which is 2 heads of 16.
    EXPECT_EQ(joined.arrays("s").at("s.0.v.W" + std::string(bits == 8 ? ".q" : "")).shape(0), 32);
  }
  // A low-rank k cannot join the others; the layer still runs.
  TensorMap mixed = stackTensors("s", 1, 64, 4, 2, 16, 128);
  mixed.erase("s.0.k.W");
  mixed["s.0.k.V"] = matrix(8, 64, 1);
  // This pair does chain, 64 to 8 to 32, so it loads. Joining gate and up is decided apart from q,
  // k and v, and still happens.
  mixed["s.0.k.U"] = matrix(32, 8, 2);
  Stack lowRank(mixed, "s", cfg, 16);
  EXPECT_FALSE(lowRank.layers[0].qkv.has_value());
  EXPECT_TRUE(lowRank.layers[0].gateUp.has_value());
}

}  // namespace
}  // namespace quillen
