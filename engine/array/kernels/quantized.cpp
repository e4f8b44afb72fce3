// Affine quantisation: quantise, pack, and the generic bodies of dequantisation and
// of the quantised product.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/array/array.h"
#include "engine/array/kernels/bodies.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/kernels/load_real.h"

namespace quillen::array::kernels {

// Turns rows of floats into packed integer codes with one scale and one bias per group, so that a
// code q reads back as scale * q + bias. Each weight row starts on a fresh 32-bit word, and its
// group g finds its factors at index row * groups + g. For a product, the input is prepared once,
// including its per-group sums, and the row kernel then combines it with the packed weights. Row
// ranges are half-open and no weight row depends on another, so disjoint ranges can be computed
// separately.
void quantize_rows(const float* w, int64_t columns, int group_size, int bits, uint32_t* wq, float* scales,
                   float* biases, int64_t row_begin, int64_t row_end) {
  const int64_t groups = columns / group_size;
  const int64_t words = packed_words(columns, bits);
  const float levels = static_cast<float>((1u << bits) - 1u);
  for (int64_t r = row_begin; r < row_end; ++r) {
    const float* row = w + r * columns;
    uint32_t* packed = wq + r * words;
    uint64_t pending = 0;  // bits not yet written, low bits first
    int pending_bits = 0;
    int64_t word = 0;
    for (int64_t g = 0; g < groups; ++g) {
      const float* values = row + g * group_size;
      float wmax = -std::numeric_limits<float>::infinity();
      float wmin = std::numeric_limits<float>::infinity();
      for (int i = 0; i < group_size; ++i) {
        wmax = std::max(wmax, values[i]);
        wmin = std::min(wmin, values[i]);
      }
      // The floor keeps the divisions below defined when all values in a group are equal.
      float scale = std::max((wmax - wmin) / levels, 1e-7f);
      const bool minimum_is_edge = std::fabs(wmin) > std::fabs(wmax);
      // Codes count away from the edge, the end of the range with the larger magnitude, so a
      // negative scale steps down from the maximum.
      if (!minimum_is_edge) scale = -scale;
      const float edge = minimum_is_edge ? wmin : wmax;
      const float q0 = std::rint(edge / scale);
      float bias = 0.0f;
      // Refitting the scale to a whole q0 puts zero on a code when the range spans it. With 4 bits
      // and a range of -3 to 1, the scale 4/15 gives q0 = -11, the scale becomes 3/11 and the bias
      // -3, so 0 gets code 11. An all-zero group has q0 = 0 and keeps bias 0.
      if (q0 != 0.0f) {
        scale = edge / q0;
        bias = edge;
      }
      scales[r * groups + g] = scale;
      biases[r * groups + g] = bias;
      for (int i = 0; i < group_size; ++i) {
        const float q = std::clamp(std::rint((values[i] - bias) / scale), 0.0f, levels);
        pending |= static_cast<uint64_t>(static_cast<uint32_t>(q)) << pending_bits;
        pending_bits += bits;
        // A code may straddle two words: the low 32 bits are written and the remainder stays in
        // pending for the next word.
        if (pending_bits >= 32) {
          packed[word++] = static_cast<uint32_t>(pending);
          pending >>= 32;
          pending_bits -= 32;
        }
      }
    }
  }
}

void dequantize_rows_generic(const uint32_t* wq, const void* scales, const void* biases, Real scale_type,
                             int64_t columns, int group_size, int bits, float* out, int64_t row_begin,
                             int64_t row_end) {
  const int64_t groups = columns / group_size;
  const int64_t words = packed_words(columns, bits);
  for (int64_t r = row_begin; r < row_end; ++r) {
    const uint32_t* packed = wq + r * words;
    for (int64_t g = 0; g < groups; ++g) {
      const float scale = load_real(scales, scale_type, r * groups + g);
      const float bias = biases ? load_real(biases, scale_type, r * groups + g) : 0.0f;
      for (int i = 0; i < group_size; ++i) {
        const int64_t c = g * group_size + i;
        out[r * columns + c] = std::fma(scale, static_cast<float>(unpack_value(packed, c, bits)), bias);
      }
    }
  }
}

// Room for a reordered copy of x, followed by one sum per input row and group: M = 2, K = 128 and
// groups of 64 need 256 + 4 floats.
int64_t quantized_input_storage(int64_t M, int64_t K, int group_size) { return M * K + M * (K / group_size); }

// The result points into x and storage, so both must outlive it.
QuantizedInput prepare_quantized_input_for(const float* x, int64_t M, int64_t K, int group_size, int bits,
                                           bool for_avx2, float* storage) {
  QuantizedInput in;
  in.native = for_avx2;
  in.x = x;
  in.M = M;
  in.K = K;
  in.group_size = group_size;
  in.bits = bits;
  const int64_t groups = K / group_size;
  float* sums = storage + M * K;
  for (int64_t m = 0; m < M; ++m)
    for (int64_t g = 0; g < groups; ++g) {
      float sum = 0.0f;
      for (int i = 0; i < group_size; ++i) sum += x[m * K + g * group_size + i];
      sums[m * groups + g] = sum;
    }
  in.group_sums = sums;
  if (for_avx2 && bits == 4) {
    // The 4-bit kernel unpacks 64 values at a time as nibble i of eight 32-bit lanes,
    // which holds column 8 * lane + i; reorder x once to match.
    float* reordered = storage;
    // K must be a multiple of 64 here, as whole units are copied. Column 10 is lane 1, nibble 2,
    // so it moves to slot 2 * 8 + 1 = 17.
    for (int64_t m = 0; m < M; ++m)
      for (int64_t u = 0; u < K; u += 64)
        for (int i = 0; i < 8; ++i)
          for (int lane = 0; lane < 8; ++lane) reordered[m * K + u + i * 8 + lane] = x[m * K + u + lane * 8 + i];
    in.x_packed = reordered;
  } else {
    in.x_packed = x;
  }
  return in;
}

namespace {

template <Real T>
void generic_rows(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases, float* out,
                  int64_t ldo, int64_t n_begin, int64_t n_end) {
  const int64_t K = in.K;
  const int gs = in.group_size;
  const int bits = in.bits;
  const int64_t groups = K / gs;
  const int64_t words = packed_words(K, bits);
  // Bounds the group size at 128; the eight-lane loop below also needs a multiple of 8.
  float values[128];
  for (int64_t n = n_begin; n < n_end; ++n) {
    const uint32_t* packed = wq + n * words;
    // Cleared first because each group adds its share to the output.
    for (int64_t m = 0; m < in.M; ++m) out[m * ldo + n] = 0.0f;
    for (int64_t g = 0; g < groups; ++g) {
      // Unpacked once per group, then reused for every input row.
      for (int i = 0; i < gs; ++i) values[i] = static_cast<float>(unpack_value(packed, g * gs + i, bits));
      const float scale = load_real<T>(scales, n * groups + g);
      const float bias = biases ? load_real<T>(biases, n * groups + g) : 0.0f;
      for (int64_t m = 0; m < in.M; ++m) {
        const float* x = in.x + m * K + g * gs;
        float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < gs; i += 8)
          for (int j = 0; j < 8; ++j) lanes[j] += values[i + j] * x[i + j];
        // Float addition is not associative, so changing this order can change the last bits of
        // the result.
        const float dot =
            ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
        // The bias needs only the sum of x: codes 3 and 5, scale 0.5, bias -1 and x = 2, 4 give
        // 0.5 * 26 - 6 = 7, as the decoded weights 0.5 and 1.5 do.
        out[m * ldo + n] += scale * dot + bias * in.group_sums[m * groups + g];
      }
    }
  }
}

}  // namespace

// Picks the factor type once per call, keeping that choice out of the group loop; scales and
// biases share the type.
void quantized_rows_generic(const QuantizedInput& in, const uint32_t* wq, const void* scales, const void* biases,
                            Real scale_type, float* out, int64_t ldo, int64_t n_begin, int64_t n_end) {
  switch (scale_type) {
    case Real::float32:
      return generic_rows<Real::float32>(in, wq, scales, biases, out, ldo, n_begin, n_end);
    case Real::bfloat16:
      return generic_rows<Real::bfloat16>(in, wq, scales, biases, out, ldo, n_begin, n_end);
    case Real::float16:
      return generic_rows<Real::float16>(in, wq, scales, biases, out, ldo, n_begin, n_end);
  }
}

}  // namespace quillen::array::kernels
