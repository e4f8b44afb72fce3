// Raw-pointer compute kernels behind the public ops of engine/array/nn.h.
//
// Everything here works on contiguous row-major buffers and computes in float32.
// A kernel that produces rows takes a [row_begin, row_end) range, so the caller can
// split work between threads by output rows; the value of every output element never
// depends on that split, which keeps results bit-identical for any thread count.
//
// A kernel with a vector form has two bodies: an AVX2/FMA/F16C one (files *_avx2.cpp)
// and a generic scalar twin (bodies.h). dispatch.cpp, and nothing else, chooses
// between them, the AVX2 body while cpu.h's use_native_kernels() allows it. The two may sum
// in a different order (so round differently); each is deterministic. The fixed-point
// quantised rows have a third body, AVX-512 VNNI, while use_avx512_kernels() allows
// it (quantized_avx512.cpp for a few input rows, quantized_many_avx512.cpp for
// more), with the AVX2 body's results bit for bit. sgemm_block,
// quantize_rows, layer_norm_row and rope_angles have one portable body. Nothing
// here throws or keeps state between calls; any thread may call any entry point.
//
//   kernels::dense_transposed_rows(x, 1, K, w, Real::bfloat16, out, N, 0, N);
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillen::array::kernels {

// Storage type of a floating-point operand (weights, scales, caches).
enum class Real : uint8_t { float32, float16, bfloat16 };

inline std::size_t real_size(Real type) { return type == Real::float32 ? 4 : 2; }

// dst[i] = src[i] converted to float32, for i < count.
void to_float(const void* src, Real type, float* dst, int64_t count);
// dst[i] = src[i] rounded once to `type`, for i < count.
void from_float(const float* src, Real type, void* dst, int64_t count);

// ---- dense products --------------------------------------------------------------

// out[m*ldo + n] = sum_k x[m*K + k] * w[n*K + k]   for m < M, n in [n_begin, n_end).
// w is [N, K] in `w_type`. Meant for small M (decoding); the sum over k runs in a fixed
// order per element.
void dense_transposed_rows(const float* x, int64_t M, int64_t K, const void* w, Real w_type, float* out, int64_t ldo,
                           int64_t n_begin, int64_t n_end);

// out[m*ldo + n] = sum_k x[m*K + k] * w[k*N + n]   for m < M, n in [n_begin, n_end).
// w is [K, N] in `w_type`. Small-M product with a weight stored [inputs, outputs].
void dense_rows(const float* x, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, float* out, int64_t ldo,
                int64_t n_begin, int64_t n_end);

// Large-M block through OpenBLAS sgemm (single-threaded; the caller parallelises).
// transposed: out[:, n_begin:n_end] = x · w[n_begin:n_end, :]ᵀ  with w [N, K];
// otherwise   out[:, n_begin:n_end] = x · w[:, n_begin:n_end]    with w [K, N].
// Non-float32 weights are converted into `scratch` (K * (n_end - n_begin) floats).
// beta = 0 overwrites out, beta = 1 adds to it.
void sgemm_block(const float* x, int64_t M, int64_t K, const void* w, Real w_type, int64_t N, bool transposed,
                 float* out, int64_t ldo, int64_t n_begin, int64_t n_end, float beta, float* scratch);

// ---- affine quantisation -----------------------------------------------------------

// Packed words per row of `columns` values of `bits` bits (columns * bits must be a
// multiple of 32).
inline int64_t packed_words(int64_t columns, int bits) { return columns * bits / 32; }

// Quantise rows [row_begin, row_end) of w [rows, columns] (float32) per group of
// `group_size` columns. Writes packed words (row stride packed_words(columns, bits)),
// and float32 scales and biases (row stride columns / group_size).
void quantize_rows(const float* w, int64_t columns, int group_size, int bits, uint32_t* wq, float* scales,
                   float* biases, int64_t row_begin, int64_t row_end);

// Value `index` of a packed row (low bits first, little-endian words).
inline uint32_t unpack_value(const uint32_t* row, int64_t index, int bits) {
  const int64_t bit = index * bits;
  const int64_t word = bit >> 5;
  const int shift = static_cast<int>(bit & 31);
  uint64_t both = row[word] >> shift;
  if (shift + bits > 32) both |= static_cast<uint64_t>(row[word + 1]) << (32 - shift);
  return static_cast<uint32_t>(both) & ((1u << bits) - 1u);
}

// w[r, c] = scale * q + bias for rows [row_begin, row_end), written as float32 into
// out (row stride columns). scales/biases are [rows, columns / group_size] in
// `scale_type`; biases may be null (treated as zero).
void dequantize_rows(const uint32_t* wq, const void* scales, const void* biases, Real scale_type, int64_t columns,
                     int group_size, int bits, float* out, int64_t row_begin, int64_t row_end);
// Prepared activations for the quantised matrix-vector kernels: per input row, the
// values (reordered for the body that will run) and the sum of every group.
struct QuantizedInput {
  const float* x = nullptr;           // [M, K] float32 as the caller gave it
  const float* x_packed = nullptr;    // [M, K] reordered to the kernel's unpack order, or x
  const float* group_sums = nullptr;  // [M, K / group_size]
  // Half-precision inputs only (see prepare_fixed_input), else null: x rounded to
  // 16-bit fixed point per group, in the order (at 4 bits, split into high and low
  // bytes) the fixed-point AVX2 kernels unpack, and the value of one fixed-point step
  // of every group.
  const int16_t* x_fixed = nullptr;    // [M, K]
  const float* fixed_steps = nullptr;  // [M, K / group_size]
  // x_fixed in the AVX-512 row body's paired order (pair_fixed_input), or null: the
  // body then pairs it on every call.
  const int16_t* x_paired = nullptr;  // [M, K]
  int64_t M = 0;
  int64_t K = 0;
  int group_size = 64;
  int bits = 8;
  // Prepared for the AVX2 body, which quantized_rows then runs; else the generic one.
  bool native = false;

  // The view of input rows [first, first + count): every field is kept per row.
  QuantizedInput rows(int64_t first, int64_t count) const {
    QuantizedInput part = *this;
    const int64_t groups = K / group_size;
    part.M = count;
    if (x) part.x = x + first * K;
    if (x_packed) part.x_packed = x_packed + first * K;
    if (group_sums) part.group_sums = group_sums + first * groups;
    if (x_fixed) part.x_fixed = x_fixed + first * K;
    if (x_paired) part.x_paired = x_paired + first * K;
    if (fixed_steps) part.fixed_steps = fixed_steps + first * groups;
    return part;
  }
};

// Number of floats prepare_quantized_input needs in `storage`.
int64_t quantized_input_storage(int64_t M, int64_t K, int group_size);
// Fills `storage` and returns the view, ordered for the body this CPU runs at
// these bits and K (the AVX2 one takes bits 8, or 4 with K a multiple of 64).
QuantizedInput prepare_quantized_input(const float* x, int64_t M, int64_t K, int group_size, int bits, float* storage);

// True when a product from x of `x_type` at these bits and K can take the fixed-point
// input of prepare_fixed_input: the AVX2 body runs here and x is half-precision.
bool fixed_input_applies(Real x_type, int64_t K, int bits);

// Prepares `in` for the AVX2 kernels' fixed-point form, when fixed_input_applies:
// each group of x is scaled so its largest magnitude becomes 32767 and rounded, an
// error of at most 2^-16 of that magnitude, far below the rounding a bfloat16 or
// float16 input has already had. The kernels then multiply in integers, exactly,
// about 1.5 times as fast. Fills `fixed` (M * K values), `steps` and the group sums
// `sums` (M * K / group_size each) from x [M, K] of `x_type`, read as it is (the
// float32 values of a half-precision input are exact, so nothing is converted
// first). Returns false when the form does not apply or x holds a value that is not
// finite: prepare_quantized_input then, whose kernels carry it through.
bool prepare_fixed_input(QuantizedInput& in, const void* x, Real x_type, int64_t M, int64_t K, int group_size, int bits,
                         int16_t* fixed, float* steps, float* sums);

// When quantized_rows will run `in` (prepared by prepare_fixed_input) through the
// AVX-512 row body, writes its fixed-point input in that body's order into `paired`
// (in.M * in.K values, on a 64-byte boundary, or the body's loads straddle lines)
// and points in.x_paired there: a caller that runs many chunks of rows from one
// input then orders it once, not in every chunk. Else leaves `in` as it is. The
// results are the same either way.
void pair_fixed_input(QuantizedInput& in, int16_t* paired);

// out[m*ldo + n] = sum over groups g of
//   scale[n,g] * sum_{k in g} q[n,k] * x[m,k]  +  bias[n,g] * sum_{k in g} x[m,k]
// for n in [n_begin, n_end). wq is [N, packed_words(K, bits)]. Runs the body `in`
// was prepared for. Each input row's result is the same bits whatever in.M is (the
// AVX2 body at 8 bits shares each weight unit's widening among four or more
// fixed-point rows).
void quantized_rows(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                    Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end);
// Weight rows of one tile of the many-row body: callers that split a product of many
// input rows into chunks of outputs keep them whole multiples of it, so no chunk ends
// in a narrower, slower tile.
constexpr int64_t kManyRowsTileWeights = 6;
// Input rows each quantized_rows call of a product of many rows (in.M) should take,
// for the body this CPU runs: the tiled body keeps a tile's weight rows in the
// first cache while every input row passes, so it takes them all at once; the
// AVX2 body keeps about 16 KiB of input there instead (a multiple of four rows).
int64_t quantized_rows_per_call(const QuantizedInput& in);

// ---- vector primitives (used by the fused kernels) ------------------------------------

// sum_i a[i] * b[i], with b in `b_type`; fixed summation order for a given n.
float dot(const float* a, const void* b, Real b_type, int64_t n);
// y[i] += alpha * x[i], with x in `x_type`.
void axpy(float alpha, const void* x, Real x_type, float* y, int64_t n);

// ---- fused row operations ------------------------------------------------------------

// y = x / sqrt(mean(x^2) + eps) * weight (weight may be null = ones), one row of n values.
void rms_norm_row(const float* x, const float* weight, float eps, int64_t n, float* y);
// y = (x - mean) / sqrt(var + eps) * weight + bias (either may be null).
void layer_norm_row(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y);
// cosines[i] and sines[i] of position * inv_freq[i], for i < half: the angles of one
// position, shared by every head.
void rope_angles(const float* inv_freq, int64_t half, float position, float* cosines, float* sines);
// Rotary embedding of one vector of `size` values by the angles of its position
// (rope_angles, dims / 2 of each): the first `dims` are rotated, the rest copied.
// Non-traditional pairs (i, i + dims/2); traditional pairs (2i, 2i + 1).
void rope_row(const float* x, int64_t size, int64_t dims, bool traditional, const float* cosines, const float* sines,
              float* y);

// Attention of one query row over `keys` rows: scores = scale * q·k_j (masked entries
// get -inf, additive entries are added), float32 softmax, out = sum_j p_j v_j.
// Keys are rows of `head_dim` values, values (and out) rows of `value_dim` values,
// both in `kv_type`, row j at base + j*stride (stride in elements). allow[j] (may be
// null = all) says which keys are visible; add[j] (may be null) is added to the score.
// `scratch` holds `keys` floats.
void attention_row(const float* q, int64_t head_dim, int64_t value_dim, const void* k, const void* v, Real kv_type,
                   int64_t key_stride, int64_t value_stride, int64_t keys, float scale, const bool* allow,
                   const float* add, float* scratch, float* out);
// attention_row for `queries` query rows that share their keys and values (the
// query heads of one key/value head): row r's query at q + r * head_dim, its
// result at out + r * value_dim, each bit for bit what attention_row gives it
// alone, with each key and value row read once for two queries at a time.
// `scratch` holds queries * keys floats.
void attention_rows_shared(const float* q, int64_t queries, int64_t head_dim, int64_t value_dim, const void* k,
                           const void* v, Real kv_type, int64_t key_stride, int64_t value_stride, int64_t keys,
                           float scale, const bool* allow, const float* add, float* scratch, float* out);

// ---- float32 math -------------------------------------------------------------------

// out[i] = f(in[i]) for i < n (in == out allowed). The AVX2 bodies are within a few
// ulps of the C library that the generic ones call, and a value's result never
// depends on where it lies in the array.
void exp_f32(const float* in, float* out, int64_t n);
void log_f32(const float* in, float* out, int64_t n);
void sin_f32(const float* in, float* out, int64_t n);
void cos_f32(const float* in, float* out, int64_t n);
void tanh_f32(const float* in, float* out, int64_t n);
void erf_f32(const float* in, float* out, int64_t n);
void sigmoid_f32(const float* in, float* out, int64_t n);

// ---- element-wise blocks ---------------------------------------------------------------

// The type an element-wise operation computes in. Inputs are converted into it in
// blocks; results are converted from it into the output dtype.
enum class Compute : uint8_t { f32, i32, u32, truth };

// A block kernel: `inputs[i]` points at `n` packed values of input i's compute
// type; writes `n` values of the output compute type.
using BlockKernel = void (*)(const void* const* inputs, void* out, int64_t n);

// Element-wise operations with a block kernel (elementwise_blocks.inc).
enum class KernelOp : uint8_t {
  add,
  subtract,
  multiply,
  divide,
  floor_divide,
  remainder,
  power,
  maximum,
  minimum,
  equal,
  not_equal,
  less,
  less_equal,
  greater,
  greater_equal,
  logical_and,
  logical_or,
  bitwise_and,
  bitwise_or,
  bitwise_xor,
  left_shift,
  right_shift,
  negative,
  absolute,
  square,
  reciprocal,
  sqrt,
  rsqrt,
  floor,
  ceil,
  round,
  isnan,
  isinf,
  logical_not,
  select,  // inputs: truth condition, x, y
};

// The block kernel of `op` over operands of compute type `compute`, or null when the
// pair does not exist.
BlockKernel block_kernel(KernelOp op, Compute compute);

// ---- build check ------------------------------------------------------------------

// a * b + c, and its eight-lane twin, compiled as every AVX2 body is (the native
// build): rounded twice, since the build must not fuse a multiply and an add that
// the source writes apart (an implicit fusion in one place and not another made a
// row's value depend on where it landed). Need AVX2; no generic twin.
float native_multiply_then_add(float a, float b, float c);
void native_multiply_then_add8(const float* a, const float* b, const float* c, float* out);

}  // namespace quillen::array::kernels
