// Matrix products, affine quantisation and the fused network operations of the
// array layer: the heavy arithmetic of the speech model. Names follow MLX's
// (`matmul`, `addmm`, `quantize`, `quantized_matmul`, `fast::rms_norm`, ...).
//
//   using namespace quillen::array;
//   Array h = rms_norm(x, ln1, 1e-6f);                        // x [1, T, 1024]
//   auto [wq, scales, biases] = quantize(w, 64, 8);           // w [3072, 1024] bf16
//   Array y = quantized_matmul(h, wq, scales, biases, true, 64, 8);   // [1, T, 3072]
//   Array z = linear(h, w);                                   // h · wᵀ, w [outputs, inputs]
//   Array q2 = rope(q, 128, false, 1e6f, 1.0f, offset);       // q [1, H, T, 128]
//   Array a = scaled_dot_product_attention(q2, k, v, 0.0884f, "causal");
//
// Arithmetic: every operation converts its inputs to float32, computes in float32
// and rounds once to the output dtype. Half-precision weights and caches are
// converted on the fly, never expanded into a float32 copy of the whole matrix.
// Quantised matrices are never expanded either.
//
// Threads: work is spread over the layer's pool (pool.h) by output rows or
// columns only, never inside a sum, so results are bit-identical for any thread
// count. Any thread may call these functions; inputs are only read.
//
// Ownership: results are fresh packed arrays. Inputs may be strided views
// (slices of a preallocated cache, broadcasts); they are read in place where the
// kernel allows it, else packed first.
//
// Errors: shapes, dtypes or parameters that do not fit throw ArrayError with a
// message naming the operation and the offending shapes.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "engine/array/array.h"

namespace quillen::array {

// ---- matrix products ------------------------------------------------------------

// MLX's matmul: a [..., M, K] times b [..., K, N] -> [..., M, N]; the leading
// (batch) dimensions broadcast. A 1-d a is a row [1, K] and a 1-d b a column
// [K, 1]; the added axis is removed from the result. Floating types only; the
// result type is promote_types(a, b). Small M runs on our own kernels, large M on
// OpenBLAS sgemm (single-threaded inside the pool).
Array matmul(const Array& a, const Array& b);

// beta · c + alpha · (a · b), with c broadcast to the product's shape (MLX's
// addmm). The result type promotes a, b and c.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);

// x · wᵀ for a weight stored [outputs, inputs]: x [..., inputs] -> [..., outputs].
// w is float32, float16 or bfloat16 (2-d); the result type is promote_types(x, w).
// The product x · transpose(w) without materialising the transpose.
Array linear(const Array& x, const Array& w);

// ---- affine quantisation ----------------------------------------------------------

// Quantises w [..., K] per group of `group_size` consecutive values of the last
// axis (32, 64 or 128; K a multiple of it) to `bits` bits (2, 3, 4, 5, 6 or 8).
// Returns {wq, scales, biases}: wq uint32 [..., K · bits / 32] holding the values
// packed low bits first in little-endian words (3, 5 and 6 bits straddle words);
// scales and biases [..., K / group_size] in w's dtype, with w ≈ scale · q + bias
// and zero exactly representable.
std::tuple<Array, Array, Array> quantize(const Array& w, int group_size = 64, int bits = 4);

// Expands a quantised matrix back to values, in the scales' dtype.
Array dequantize(const Array& wq, const Array& scales, const Array& biases, int group_size = 64, int bits = 4);

// x [..., K] times the quantised matrix w (2-d, [N, K · bits / 32]) transposed:
// result [..., N], type promote_types(x, scales). `biases` may be absent (zero).
// `transpose` must be true (the layout of weights stored [outputs, inputs]).
// The matrix is never expanded: the kernels stream the packed words (fast paths
// for 8 and 4 bits). Each row of x is computed alone, so its result is the same
// bits whatever the number of rows in the call (a prompt's rows are those of its
// positions run one at a time).
Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                       bool transpose = true, int group_size = 64, int bits = 4);

// addend + quantized_matmul(x, w, scales, biases, ...), bit for bit, with the sum
// formed as each output is written (a residual added onto a layer's output
// projection). addend must have the product's shape; result type promotes the
// product's with addend's.
Array quantized_matmul_add(const Array& addend, const Array& x, const Array& w, const Array& scales,
                           const std::optional<Array>& biases, bool transpose = true, int group_size = 64,
                           int bits = 4);

// silu_multiply(first half, second half) of quantized_matmul(x, w, ...)'s outputs,
// bit for bit, formed by the threads that compute them: a feed-forward layer's
// joined gate and up projections and its activation in one call. w has an even
// number of rows; the result has half as many outputs.
Array quantized_matmul_silu(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                            bool transpose = true, int group_size = 64, int bits = 4);

// quantized_matmul(rms_norm(x, norm_weight, eps), w, ...) and
// quantized_matmul_silu(rms_norm(x, norm_weight, eps), w, ...), bit for bit. Over
// a prompt's many rows each row is normed by the task that prepares it for the
// product, so the normed rows make no pass over the pool of their own.
Array quantized_matmul_normed(const Array& x, const std::optional<Array>& norm_weight, float eps, const Array& w,
                              const Array& scales, const std::optional<Array>& biases, bool transpose = true,
                              int group_size = 64, int bits = 4);
Array quantized_matmul_silu_normed(const Array& x, const std::optional<Array>& norm_weight, float eps, const Array& w,
                                   const Array& scales, const std::optional<Array>& biases, bool transpose = true,
                                   int group_size = 64, int bits = 4);

// ---- fused operations ---------------------------------------------------------------

// x / sqrt(mean(x², last axis) + eps) · weight. weight is [D] (D = last axis of x)
// or absent. Result type promote_types(x, weight) (x's type without a weight).
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps);

// (x − mean) / sqrt(variance + eps) · weight + bias over the last axis; weight and
// bias are [D] or absent. Result type promotes x with the present parameters.
Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps);

// Rotary position embedding of x [..., T, D] (at least 2-d): position t of the
// second-to-last axis is offset + t; the first `dims` (even, <= D) features are
// rotated by angle position · scale · base^(−2i/dims), the rest pass through.
// Non-traditional pairs feature i with i + dims/2; traditional pairs 2i with
// 2i + 1. Result in x's type.
Array rope(const Array& x, int dims, bool traditional, float base, float scale, int offset);
// The same with the offset in a one-element integer array.
Array rope(const Array& x, int dims, bool traditional, float base, float scale, const Array& offset);

// rope(rms_norm(x, weight, eps), dims, traditional, base, scale, offset) in one
// pass, with the same result to the bit: the norm is rounded to its type before
// the rotation, as the two calls would store it. Queries and keys are normed and
// rotated in every layer of every decoding step, where each call costs more than
// its arithmetic.
Array rms_norm_rope(const Array& x, const std::optional<Array>& weight, float eps, int dims, bool traditional,
                    float base, float scale, int offset);
// The same with the offset in a one-element integer array.
Array rms_norm_rope(const Array& x, const std::optional<Array>& weight, float eps, int dims, bool traditional,
                    float base, float scale, const Array& offset);

// {rms_norm_rope(a, a_weight, ...), rms_norm_rope(b, b_weight, ...)} to the bit,
// in one pass over the pool: a prompt's queries and keys together cost one
// handing out of work instead of two, in chunks small enough for every thread.
// a and b need the same last axis and the same number of positions (its
// second-to-last axis).
std::pair<Array, Array> rms_norm_rope_pair(const Array& a, const std::optional<Array>& a_weight, const Array& b,
                                           const std::optional<Array>& b_weight, float eps, int dims, bool traditional,
                                           float base, float scale, int offset);

// softmax(scale · q · kᵀ + mask) · v with q [B, H, Tq, D], k [B, Hk, Tk, D] and
// v [B, Hk, Tk, Dv]; H must be a multiple of Hk and query head h uses key/value
// head h / (H / Hk). k and v may be strided views of a larger cache (any dtype
// among float32, float16, bfloat16). mask_mode "causal" lets query i see keys
// j <= i + Tk − Tq; otherwise `mask` (when given) broadcasts to [B, H, Tq, Tk]:
// bool (true = visible) or floating (added to the scores). Scores and softmax
// are float32. A query that sees no key at all gives zeros. Result [B, H, Tq, Dv]
// in the promoted type of q, k and v.
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode = "", const std::optional<Array>& mask = std::nullopt);

// A prompt layer's attention from its projections, with the keys and values
// written into caches on the way; to the bit, result and caches, what
//   auto [queries, keys] = rms_norm_rope_pair(transpose(q, {0, 2, 1, 3}), q_weight,
//       transpose(k, {0, 2, 1, 3}), k_weight, eps, D, false, rope_base, 1.0f, 0);
//   slice_update_in_place(key_cache, keys, {0, 0, 0, 0}, {1, Hk, T, D});
//   slice_update_in_place(value_cache, transpose(v, {0, 2, 1, 3}), {0, 0, 0, 0}, {1, Hk, T, D});
//   scaled_dot_product_attention(queries, key_cache[.., :T, :], value_cache[.., :T, :], scale, "causal");
// gives, as one pool job in two steps where the calls take three: every key
// row normed, rotated and written into its slot with its value row, then each
// query head's rows normed, rotated and attended over its key head's rows. The
// rotated queries and keys never go through memory as arrays of their own.
// q [1, T, H, D], k and v [1, T, Hk, D] (views of one joined product will do);
// q_weight and k_weight [D] or absent; the caches [1, Hk, capacity, D], packed,
// capacity >= T, both of the normed keys' type, which v must have too. Returns
// [1, H, T, D] in the type of the normed queries promoted with the caches'.
// Throws ArrayError for operands that do not fit.
Array prompt_attention(const Array& q, const std::optional<Array>& q_weight, const Array& k,
                       const std::optional<Array>& k_weight, const Array& v, float eps, float rope_base, float scale,
                       Array& key_cache, Array& value_cache);

// 1-d convolution: input [N, L, C_in], weight [C_out, K, C_in / groups] ->
// [N, L_out, C_out] with L_out = (L + 2·padding − dilation·(K − 1) − 1) / stride + 1.
// Zero padding on both sides; C_in and C_out must be multiples of groups. Result
// type promote_types(input, weight).
Array conv1d(const Array& input, const Array& weight, int stride = 1, int padding = 0, int dilation = 1,
             int groups = 1);

// Causal convolution of a half-precision (or float32) weight stored one [C_in, C_out]
// matrix per tap: x [N, L, C_in], w [K, C_in, C_out], bias [C_out] or absent ->
// y [N, L − (K − 1)·dilation, C_out] with y[t] = bias + Σ_k x[t + k·dilation] · w[k].
// All taps accumulate in float32 and round once; the weight is never transposed or
// expanded. Result type promotes x, w and bias.
Array conv1d_taps(const Array& x, const Array& w, const std::optional<Array>& bias, int dilation);

// Snake activation x + ib · sin²(a · x), with a and ib [C] per channel of the last
// axis (used exactly as stored), in float32; x's type.
Array snake(const Array& x, const Array& a, const Array& ib);

// Exact GELU, 0.5 · x · (1 + erf(x / √2)), element-wise in float32; x's type.
Array gelu(const Array& x);
// SiLU, x · sigmoid(x), element-wise in float32; x's type.
Array silu(const Array& x);

}  // namespace quillen::array
