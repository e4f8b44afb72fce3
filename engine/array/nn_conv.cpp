// Array-level wrappers of the convolution and activation kernels the codec runs on.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/array/internal/elementwise.h"
#include "engine/array/internal/nn_internal.h"
#include "engine/array/kernels/snake.h"
#include "engine/array/nn.h"
#include "engine/array/nn_conv.h"

namespace quillen::array {

using namespace nn_internal;

// Turns the convolution into matrix products: each output position becomes one row of K * C_group
// gathered inputs (unfold), and that row times the group's weight rows gives C_out_group outputs.
// Everything accumulates in a float32 result, and from_floats converts it once at the end to the
// promoted type. Long outputs are split over time, short ones over output channels.
Array conv1d(const Array& input, const Array& weight, int stride, int padding, int dilation, int groups) {
  const char* op = "conv1d";
  require_floating(input, op, "input");
  if (input.ndim() != 3 || weight.ndim() != 3)
    fail(op, "input must be [N, L, C_in] and weight [C_out, K, C_in / groups], not " + shape_string(input.shape()) +
                 " and " + shape_string(weight.shape()));
  if (stride < 1 || dilation < 1 || padding < 0 || groups < 1)
    fail(op, "stride and dilation must be positive, padding not negative and groups positive");
  const int64_t N = input.shape(0), L = input.shape(1), C_in = input.shape(2);
  const int64_t C_out = weight.shape(0), K = weight.shape(1), C_group = weight.shape(2);
  if (C_in % groups != 0 || C_out % groups != 0 || C_group != C_in / groups)
    fail(op, "channels of input " + shape_string(input.shape()) + " and weight " + shape_string(weight.shape()) +
                 " do not fit " + std::to_string(groups) + " groups");
  // Input positions covered by one dilated kernel: K = 3 with dilation 2 spans 5. With L = 10,
  // padding 1 and stride 1 the padded length is 12, so L_out = 12 - 5 + 1 = 8.
  const int64_t span = int64_t(dilation) * (K - 1) + 1;
  const int64_t padded = L + 2 * int64_t(padding);
  // K is tested here because K = 0 would make the span 1 - dilation, which the length test alone
  // would let through.
  if (K < 1 || padded < span)
    fail(op, "input of length " + std::to_string(L) + " is shorter than the kernel span " + std::to_string(span));
  const int64_t L_out = (padded - span) / stride + 1;
  const Dtype dtype = promote_types(input.dtype(), weight.dtype());
  // The weight pointers below step by C_out_group * columns elements per group, which holds only
  // for packed rows.
  const Array w = packed(weight);
  const Real w_type = real_of(w.dtype(), op, "weight");
  const std::vector<float> x = floats_of(input);
  const int64_t C_out_group = C_out / groups;
  const int64_t columns = K * C_group;
  std::vector<float> result(static_cast<std::size_t>(N * L_out * C_out));
  const auto* w_bytes = static_cast<const char*>(w.raw_data());

  // Rows of the unfolded input: row t holds the K taps of output position t.
  auto unfold = [&](int64_t n, int64_t g, int64_t t0, int64_t t1, float* cols) {
    // Rows are written relative to t0, so the caller passes a pointer to where row t0 belongs: a
    // tile's own buffer, or an offset into the shared one.
    for (int64_t t = t0; t < t1; ++t) {
      float* row = cols + (t - t0) * columns;
      for (int64_t tap = 0; tap < K; ++tap) {
        // Index into the unpadded input. With padding 1, stride 1 and dilation 1, output 0 reads
        // positions -1, 0, 1, ...; the -1 falls in the padding and becomes zeros.
        const int64_t position = t * stride - padding + tap * dilation;
        float* dst = row + tap * C_group;
        // Padding has to be written out as zeros, since the destination may be thread scratch that
        // nothing here clears beforehand.
        if (position < 0 || position >= L) {
          std::fill(dst, dst + C_group, 0.0f);
        } else {
          // The channels of a group lie side by side within a position, so one run of C_group
          // values starting at g * C_group is the whole tap.
          const float* src = x.data() + (n * L + position) * C_in + g * C_group;
          std::copy(src, src + C_group, dst);
        }
      }
    }
  };
  // Tiling over time needs at least two full tiles: L_out = 256 takes the first path, 255 the
  // second.
  const int64_t time_tile = 128;
  if (L_out >= 2 * time_tile) {
    // Long inputs: independent time tiles, each unfolded and multiplied on one thread.
    const int64_t tiles = (L_out + time_tile - 1) / time_tile;
    parallel_for(N * groups * tiles, 1, [&](int64_t begin, int64_t end) {
      for (int64_t job = begin; job < end; ++job) {
        // The tile index varies fastest, then the group, then the batch entry. With 3 tiles and 2
        // groups, job 7 is tile 1 of group 0 in batch entry 1.
        const int64_t tile = job % tiles;
        const int64_t g = (job / tiles) % groups;
        const int64_t n = job / (tiles * groups);
        const int64_t t0 = tile * time_tile;
        const int64_t t1 = std::min(L_out, t0 + time_tile);
        float* cols = thread_scratch(kScratchInput, static_cast<std::size_t>((t1 - t0) * columns));
        unfold(n, g, t0, t1, cols);
        // Weights are stored by output channel, so a group's block is C_out_group consecutive rows
        // of K * C_group values. That is why the products take the weight as transposed.
        const char* wg = w_bytes + g * C_out_group * columns * int64_t(w.itemsize());
        // The kernel needs room to convert weights only when they are not float32 already; the
        // slot differs from the one holding cols, which is in use at the same time.
        float* scratch = w_type == Real::float32
                             ? nullptr
                             : thread_scratch(kScratchWeights, static_cast<std::size_t>(C_out_group * columns));
        // Groups interleave within an output row, hence the row step of C_out rather than
        // C_out_group. No two jobs share an output element, so the tiles need no locking.
        float* out = result.data() + (n * L_out + t0) * C_out + g * C_out_group;
        // The last tile can be very short: L_out = 257 leaves it a single row. Such tiles go to
        // the small-row kernel instead of sgemm.
        if (t1 - t0 <= kSmallRows)
          kernels::dense_transposed_rows(cols, t1 - t0, columns, wg, w_type, out, C_out, 0, C_out_group);
        else
          kernels::sgemm_block(cols, t1 - t0, columns, wg, w_type, C_out_group, true, out, C_out, 0, C_out_group, 0.0f,
                               scratch);
      }
    });
  } else {
    // Short inputs: the unfolded rows are shared by column tiles narrow enough that a
    // few dozen rows still give the pool about 24 of them.
    std::vector<float> cols(static_cast<std::size_t>(L_out * columns));
    // One 24th of the channels, rounded up to a multiple of 16 and held within 16 to 128. 768
    // channels give width 32 and 24 blocks; 100 give 5, rounded up to 16, and 7 blocks; 4096 give
    // 176, cut to 128, and 32 blocks.
    const int64_t width = std::clamp<int64_t>(((C_out_group + 23) / 24 + 15) / 16 * 16, 16, 128);
    const int64_t col_blocks = (C_out_group + width - 1) / width;
    for (int64_t n = 0; n < N; ++n)
      for (int64_t g = 0; g < groups; ++g) {
        // The unfolding must be complete before any product starts, because every column tile
        // reads all rows of cols. The buffer is refilled for each batch entry and group, so those
        // two loops stay sequential.
        parallel_for(L_out, grain_for(columns),
                     [&](int64_t begin, int64_t end) { unfold(n, g, begin, end, cols.data() + begin * columns); });
        const char* wg = w_bytes + g * C_out_group * columns * int64_t(w.itemsize());
        float* out = result.data() + n * L_out * C_out + g * C_out_group;
        if (L_out <= kSmallRows) {
          Epilogue e;
          e.out = out;
          e.ldo = C_out;
          product(cols.data(), Real::float32, L_out, columns, wg, w_type, C_out_group, true, e);
          continue;
        }
        parallel_for(col_blocks, 1, [&](int64_t begin, int64_t end) {
          for (int64_t block = begin; block < end; ++block) {
            // The kernel takes the column range as absolute indices within the group, so out and
            // wg stay at the group's start and only n0 and n1 change between tiles.
            const int64_t n0 = block * width, n1 = std::min(C_out_group, n0 + width);
            float* scratch = w_type == Real::float32
                                 ? nullptr
                                 : thread_scratch(kScratchWeights, static_cast<std::size_t>((n1 - n0) * columns));
            kernels::sgemm_block(cols.data(), L_out, columns, wg, w_type, C_out_group, true, out, C_out, n0, n1, 0.0f,
                                 scratch);
          }
        });
      }
  }
  return from_floats(result.data(), {int(N), int(L_out), int(C_out)}, dtype);
}

namespace {

// function(in, out, n) over float32 blocks of x, result in x's dtype.
template <typename Function>
Array elementwise(const Array& x, const char* op, Function&& function) {
  // Works in chunks so that a conversion to float32, the function and the conversion back run over
  // the same small buffers. The function may be called from several threads at once and must not
  // keep state between chunks.
  require_floating(x, op, "x");
  const Array xp = packed(x);
  Array out = Array::empty(x.shape(), x.dtype());
  const int64_t count = static_cast<int64_t>(x.size());
  const auto* in_bytes = static_cast<const char*>(xp.raw_data());
  auto* out_bytes = static_cast<char*>(out.raw_data());
  const std::size_t size = xp.itemsize();
  const int64_t chunk = 4096;
  // The last chunk may be partial: 10000 elements make 3 chunks, the last of 1808. An empty array
  // makes no chunks at all.
  parallel_for((count + chunk - 1) / chunk, 1, [&](int64_t begin, int64_t end) {
    // Input and result use separate scratch slots, so a function may still read its input after it
    // has begun writing its output, as gelu and silu do.
    float* in = thread_scratch(kScratchInput, chunk);
    float* result = thread_scratch(kScratchOutput, chunk);
    for (int64_t c = begin; c < end; ++c) {
      const int64_t first = c * chunk;
      const int64_t n = std::min(chunk, count - first);
      detail::convert(in_bytes + first * int64_t(size), xp.dtype(), in, float32, std::size_t(n));
      function(in, result, n);
      detail::convert(result, float32, out_bytes + first * int64_t(size), x.dtype(), std::size_t(n));
    }
  });
  return out;
}

}  // namespace

// The exact form through the error function, 0.5 * x * (1 + erf(x / sqrt(2))), not the tanh
// approximation. For x = 1, erf(0.7071) is about 0.6827 and the result about 0.8413.
Array gelu(const Array& x) {
  return elementwise(x, "gelu", [](const float* in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[i] * 0.70710677f;
    // Runs in place over the scaled values; the unscaled input is still intact in `in` for the
    // final product.
    kernels::erf_f32(out, out, n);
    for (int64_t i = 0; i < n; ++i) out[i] = 0.5f * in[i] * (1.0f + out[i]);
  });
}

// x * sigmoid(x): the sigmoid is written to the output first and then multiplied by the untouched
// input. For x = 2 that is about 0.8808 * 2 = 1.7616.
Array silu(const Array& x) {
  return elementwise(x, "silu", [](const float* in, float* out, int64_t n) {
    kernels::sigmoid_f32(in, out, n);
    for (int64_t i = 0; i < n; ++i) out[i] *= in[i];
  });
}

// Applies the activation over the last dimension, with one a and one ib per channel expanded to
// float32 vectors. All leading dimensions are flattened into rows, and each thread handles whole
// rows, reading and writing x's own type directly.
Array snake(const Array& x, const Array& a, const Array& ib) {
  require_floating(x, "snake", "x");
  if (x.ndim() < 1) fail("snake", "x must have at least one dimension");
  const int64_t C = x.shape(-1);
  const std::vector<float> alpha = parameter(a, C, "snake", "a");
  const std::vector<float> gain = parameter(ib, C, "snake", "ib");
  const Array xp = packed(x);
  Array out = Array::empty(x.shape(), x.dtype());
  // Must come before the row count below, which divides by C: a last dimension of zero makes the
  // output empty and leaves here.
  if (out.size() == 0) return out;
  const Real type = real_of(x.dtype(), "snake", "x");
  const int64_t rows = static_cast<int64_t>(x.size()) / C;
  const int64_t row_bytes = C * int64_t(xp.itemsize());
  const auto* in = static_cast<const char*>(xp.raw_data());
  auto* result = static_cast<char*>(out.raw_data());
  parallel_for(rows, grain_for(C * 8), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r)
      kernels::snake_row(in + r * row_bytes, type, alpha.data(), gain.data(), result + r * row_bytes, type, C);
  });
  return out;
}

namespace {

// Tiles of the product: output rows by output channels, chosen from the shapes alone,
// so each output's arithmetic never depends on the thread count.
struct TapsTiles {
  int64_t rows, columns;
};
constexpr TapsTiles kTapsTiles{128, 128};

// 128 x 128 tiles, or 96 rows when that leaves fewer than 24 tiles (three rounds of the
// default eight threads): T = 384, C_out = 768 then gives 24 tiles instead of 18, whose
// last round would keep six threads idle.
TapsTiles taps_tiles(int64_t T, int64_t C_out) {
  // Only the row height is ever changed, and the count below covers one batch entry, so the tiling
  // does not depend on N.
  TapsTiles tiles = kTapsTiles;
  const int64_t col_blocks = (C_out + tiles.columns - 1) / tiles.columns;
  // Up to 96 rows fit one tile at either height, so shrinking would gain nothing. T = 1000 with
  // C_out = 768 already has 8 * 6 = 48 tiles and keeps 128 rows.
  if (T > 96 && (T + tiles.rows - 1) / tiles.rows * col_blocks < 24) tiles.rows = 96;
  return tiles;
}

}  // namespace

// Convolves history followed by x along time, without padding: output t sums, over the taps k,
// joined row t + k * dilation times the weight slice w[k]. The joined input is never built as a
// whole; each tile gathers just the rows it reads. Residual and activation are applied to each
// finished tile row, so y, the activated result or both come out of one pass.
ConvTapsResult conv1d_taps_fused(const Array& history, const Array& x, const Array& w, const std::optional<Array>& bias,
                                 int dilation, const ConvTapsExtras& extras) {
  const char* op = "conv1d_taps";
  require_floating(x, op, "x");
  if (x.ndim() != 3 || w.ndim() != 3 || w.shape(1) != x.shape(2))
    fail(op, "x must be [N, L, C_in] and w [K, C_in, C_out], not " + shape_string(x.shape()) + " and " +
                 shape_string(w.shape()));
  // A valid history of zero elements is allowed. Its shape is still checked, but its type plays no
  // part in the result type and none of its data is read.
  const bool has_history = history.valid() && history.size() > 0;
  if (history.valid() && (history.ndim() != 3 || history.shape(0) != x.shape(0) || history.shape(2) != x.shape(2)))
    fail(op, "history " + shape_string(history.shape()) + " does not fit x " + shape_string(x.shape()));
  if (has_history) require_floating(history, op, "history");
  if (dilation < 1) fail(op, "dilation must be positive, not " + std::to_string(dilation));
  const int64_t N = x.shape(0), L = x.shape(1), C_in = x.shape(2);
  const int64_t H = history.valid() ? history.shape(1) : 0;
  const int64_t K = w.shape(0), C_out = w.shape(2);
  const int64_t span = (K - 1) * dilation;
  if (K < 1 || H + L < span)
    fail(op,
         "input of length " + std::to_string(H + L) + " is shorter than the kernel span " + std::to_string(span + 1));
  // For K = 7 and dilation 3 the span is 18, so a history of 18 rows makes the output exactly as
  // long as x. An input of exactly span rows passes the check and gives T = 0, an empty result.
  const int64_t T = H + L - span;
  const bool activate = extras.snake_a || extras.snake_ib;
  if (activate && !(extras.snake_a && extras.snake_ib)) fail(op, "snake needs both a and ib");
  // At least one of y and the activated result has to be produced; with neither there would be
  // nowhere to write.
  if (!extras.keep_y && !activate) fail(op, "a result that is not kept needs its activation");
  if (extras.residual_bias && !extras.residual) fail(op, "a residual bias needs a residual");

  const std::vector<float> b = parameter(bias, C_out, op, "bias");
  Dtype dtype = promote_types(x.dtype(), w.dtype());
  if (has_history) dtype = promote_types(dtype, history.dtype());
  if (bias) dtype = promote_types(dtype, bias->dtype());
  Array residual;
  Dtype residual_type = float32;
  std::vector<float> residual_bias;
  if (extras.residual) {
    require_floating(*extras.residual, op, "residual");
    if (extras.residual->shape() != Shape{int(N), int(T), int(C_out)})
      fail(op, "residual " + shape_string(extras.residual->shape()) + " does not fit the result [" + std::to_string(N) +
                   ", " + std::to_string(T) + ", " + std::to_string(C_out) + "]");
    residual = packed(*extras.residual);
    residual_type = residual.dtype();
    if (extras.residual_bias) {
      residual_bias = parameter(extras.residual_bias, C_out, op, "residual bias");
      // The type of the residual together with its bias. It is kept apart from residual.dtype(),
      // which still says how the stored values are to be read; both go to finish_row.
      residual_type = promote_types(residual_type, extras.residual_bias->dtype());
    }
    dtype = promote_types(dtype, residual_type);
  }
  // The activation parameters are used as float32 and, unlike the bias and the residual, do not
  // widen the result type.
  std::vector<float> snake_a, snake_ib;
  if (activate) {
    snake_a = parameter(extras.snake_a, C_out, op, "snake a");
    snake_ib = parameter(extras.snake_ib, C_out, op, "snake ib");
  }

  const Array xp = packed(x);
  const Array hp = has_history ? packed(history) : Array();
  const Array wp = packed(w);
  const Real x_type = real_of(xp.dtype(), op, "x");
  // Without a history the type is only a placeholder, since no history rows are then converted.
  const Real h_type = has_history ? real_of(hp.dtype(), op, "history") : Real::float32;
  const Real w_real = real_of(wp.dtype(), op, "w");
  const Real out_real = real_of(dtype, op, "result");
  const Real residual_real = extras.residual ? real_of(residual.dtype(), op, "residual") : Real::float32;
  const Real residual_round = real_of(residual_type, op, "residual");

  ConvTapsResult result;
  const Shape out_shape{int(N), int(T), int(C_out)};
  if (extras.keep_y) result.y = Array::empty(out_shape, dtype);
  if (activate) result.activated = Array::empty(out_shape, dtype);
  // Requested results already exist with their shape and type at this point, so an empty call
  // still returns proper empty arrays.
  if (N * T * C_out == 0) return result;

  const auto* x_bytes = static_cast<const char*>(xp.raw_data());
  const auto* h_bytes = has_history ? static_cast<const char*>(hp.raw_data()) : nullptr;
  const auto* r_bytes = extras.residual ? static_cast<const char*>(residual.raw_data()) : nullptr;
  auto* y_bytes = extras.keep_y ? static_cast<char*>(result.y.raw_data()) : nullptr;
  auto* a_bytes = activate ? static_cast<char*>(result.activated.raw_data()) : nullptr;
  const int64_t x_size = int64_t(real_size(x_type)), h_size = int64_t(real_size(h_type));
  const int64_t r_size = int64_t(real_size(residual_real)), out_size = int64_t(real_size(out_real));

  const TapsTiles tiles = taps_tiles(T, C_out);
  const int64_t row_blocks = (T + tiles.rows - 1) / tiles.rows;
  const int64_t col_blocks = (C_out + tiles.columns - 1) / tiles.columns;
  // Half weights that several row tiles share are converted to float32 once per call
  // (into a cached buffer); with one row tile each tile converts its own columns.
  Array w_shared = wp;
  Real w_type = w_real;
  if (w_type != Real::float32 && N * row_blocks > 1) {
    w_shared = Array::empty(wp.shape(), float32);
    const auto* half = static_cast<const char*>(wp.raw_data());
    float* converted = w_shared.data<float>();
    // Split by weight rows of C_out values, K * C_in of them. Setting w_type to float32 afterwards
    // is what makes the tiles skip their own conversion.
    parallel_for(K * C_in, grain_for(C_out), [&](int64_t begin, int64_t end) {
      kernels::to_float(half + begin * C_out * int64_t(wp.itemsize()), w_type, converted + begin * C_out,
                        (end - begin) * C_out);
    });
    w_type = Real::float32;
  }
  const auto* w_bytes = static_cast<const char*>(w_shared.raw_data());
  const int64_t w_size = int64_t(w_shared.itemsize());

  // Each tile accumulates all taps in float32 before its single rounding; the
  // residual and the activation are finished row by row while the tile is hot.
  parallel_for(N * row_blocks * col_blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t job = begin; job < end; ++job) {
      // Column tiles vary fastest, then row tiles, then batch entries. For T = 384 and C_out = 768
      // (4 by 6 tiles of 96 x 128), job 8 has t0 = 96 and c0 = 256.
      const int64_t n = job / (row_blocks * col_blocks);
      const int64_t t0 = ((job / col_blocks) % row_blocks) * tiles.rows;
      const int64_t c0 = (job % col_blocks) * tiles.columns;
      const int64_t rows = std::min(tiles.rows, T - t0);
      const int64_t width = std::min(tiles.columns, C_out - c0);
      const int64_t window = rows + span;  // input rows this tile reads, from t0 on
      float* xf = thread_scratch(kScratchInput, static_cast<std::size_t>(window * C_in));
      // How many of the window's rows still lie in the history; the rest come from x. With H = 18,
      // span 18 and 96-row tiles, the first tile reads 18 history rows and then 96 from the start
      // of x, while the tile at t0 = 96 reads none and starts at x row 96 - 18 = 78.
      const int64_t from_history = std::clamp<int64_t>(H - t0, 0, window);
      if (from_history > 0) kernels::to_float(h_bytes + (n * H + t0) * C_in * h_size, h_type, xf, from_history * C_in);
      if (window > from_history)
        kernels::to_float(x_bytes + (n * L + t0 + from_history - H) * C_in * x_size, x_type, xf + from_history * C_in,
                          (window - from_history) * C_in);
      float* tile = thread_scratch(kScratchOutput, static_cast<std::size_t>(rows * width));
      // The sums start from the bias, or the first tap overwrites the tile.
      if (bias)
        for (int64_t r = 0; r < rows; ++r) std::copy(b.begin() + c0, b.begin() + c0 + width, tile + r * width);
      else if (C_in == 0)
        std::fill(tile, tile + rows * width, 0.0f);  // no taps to overwrite it
      float* scratch =
          w_type == Real::float32 ? nullptr : thread_scratch(kScratchWeights, static_cast<std::size_t>(C_in * width));
      // Tap k reads the same window shifted down by k * dilation rows. The factor 0 lets the first
      // tap overwrite the uncleared scratch; with a bias, or from the second tap on, it is 1 and
      // adds. The kernel indexes output columns absolutely, so tile - c0 makes column c0 land on
      // the tile's first element. Taps run in order on one thread, which fixes the order of
      // summation.
      for (int64_t k = 0; k < K; ++k)
        kernels::sgemm_block(xf + k * dilation * C_in, rows, C_in, w_bytes + k * C_in * C_out * w_size, w_type, C_out,
                             false, tile - c0, width, c0, c0 + width, bias || k > 0 ? 1.0f : 0.0f, scratch);

      kernels::RowFinish finish;
      finish.residual_type = residual_real;
      // Per-channel parameters are offset to the tile's first column, because finish_row sees only
      // `width` channels; null stands for a part that was not asked for.
      finish.residual_bias = residual_bias.empty() ? nullptr : residual_bias.data() + c0;
      finish.residual_round = residual_round;
      finish.out_type = out_real;
      finish.snake_a = activate ? snake_a.data() + c0 : nullptr;
      finish.snake_ib = activate ? snake_ib.data() + c0 : nullptr;
      for (int64_t r = 0; r < rows; ++r) {
        // The residual, y and the activated result are all packed [N, T, C_out], so one element
        // index serves all three, scaled by the residual's element size or the output's.
        const int64_t at = (n * T + t0 + r) * C_out + c0;  // element index in the results
        finish.residual = r_bytes ? r_bytes + at * r_size : nullptr;
        finish.out = y_bytes ? y_bytes + at * out_size : nullptr;
        finish.activated = a_bytes ? a_bytes + at * out_size : nullptr;
        kernels::finish_row(finish, tile + r * width, width);
      }
    }
  });
  return result;
}

// The plain convolution: an invalid history counts as length zero, so the output is shorter than x
// by (K - 1) * dilation. It relies on default extras keeping y, since the fused call rejects a
// request with neither y nor an activation.
Array conv1d_taps(const Array& x, const Array& w, const std::optional<Array>& bias, int dilation) {
  return conv1d_taps_fused(Array(), x, w, bias, dilation, ConvTapsExtras{}).y;
}

}  // namespace quillen::array
