// Benchmark of the array layer's bandwidth-bound kernels.
//
// Decoding streams every weight once per step, so the quantised (and dense bfloat16)
// matrix-vector products are measured against this machine's own streaming read bandwidth,
// measured in the same run on the same threads. The matrices are cold: the set
// cycled through is several times larger than the last-level cache.
//
//   build/bench/array [--threads N] [--quick]
//
// Prints one "name: value unit" line per figure (medians over rounds) and the
// verdict last. Where AVX-512 bodies run, each quantised product is also measured
// on the AVX2 bodies in the same rounds ("_avx2" lines), and its bytes are read with
// no arithmetic in the same split ("_plain_read" lines): the product's ratio to that
// read shows what the row body loses, apart from what the split itself costs. The
// same bytes are also read in the row body's own access pattern and in others, with
// no arithmetic ("_row_body_read" and the like, against the plain read). Passes
// one after another see the host's bandwidth drift, so the product is also
// interleaved, copy by copy, with the plain read ("_interleaved_to_plain_read") and
// with the row body alone, on an input prepared once ("_row_body_alone_to_plain_read":
// what the op around the body costs), and with itself reading every copy's scales
// and biases from the first copy, which stay in the caches
// ("_factors_warm_to_product", beside "_factor_bytes_share": a gain no larger than
// 1 / (1 - share) means the factors cost only their bytes).
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/array/array.h"
#include "engine/array/cpu.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/nn.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"
#include "bench/bandwidth.h"
#include "bench/bench_options.h"

namespace {

using namespace quillen::array;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

void print(const char* name, double value, const char* unit, int decimals = 2) {
  std::printf("%s: %.*f%s%s\n", name, decimals, value, unit[0] ? " " : "", unit);
}

// ---- quantised matrix-vector products ----------------------------------------------------

// bits 16: a dense bfloat16 matrix in wq (x · wᵀ through linear), no scales or biases.
struct QuantizedMatrix {
  Array wq, scales, biases;
  std::size_t bytes() const { return wq.nbytes() + (scales.valid() ? scales.nbytes() + biases.nbytes() : 0); }
};

// How a read with no arithmetic walks a chunk of weight rows, beside the plain read
// ("_plain_read" lines), to tell what the row body's access pattern costs apart from
// its arithmetic. `streams` rows are read side by side: parts of the chunk, as the
// row body takes them, or adjacent rows. Each row is read in 64-byte loads, and each
// block of eight groups of 64 weights is preceded by the block's scales and biases of
// each row. The weights are prefetched `prefetch_ahead` bytes plus `prefetch_rows`
// rows ahead in each row; the factors a line per row as many rows ahead, as the row
// body fetches them, and with `factors_first` the chunk's first ones before its loop.
struct ReadPattern {
  const char* name;
  int streams;
  bool adjacent;
  int64_t prefetch_ahead;
  int64_t prefetch_rows;
  bool factors_first;
};

const ReadPattern kReadPatterns[] = {
    {"row_body_read", 4, false, 2048, 0, false},
    {"row_body_read_factors_first", 4, false, 2048, 0, true},
    {"adjacent_rows_read", 4, true, 2048, 4, true},
    {"one_row_read", 1, false, 4096, 0, true},
};

// Bytes of each factor stream a factors-first pattern fetches before its loop.
constexpr int64_t kFactorsFirst = 8192;

// The rows n[0 .. count) of one matrix read side by side as `pattern` walks them,
// folded into `sum`.
__attribute__((target("avx512f"), always_inline)) inline __m512i read_rows_in_pattern(
    __m512i sum, const ReadPattern& pattern, const int64_t* n, int count, bool prefetch_factors,
    const uint8_t* words, const uint8_t* scales, const uint8_t* biases, int64_t word_row, int64_t factor_row,
    int64_t block_bytes, int64_t rows_ahead) {
  const int64_t block_factor_bytes = 16;  // eight bfloat16 factors
  const uint8_t* row[8];
  for (int s = 0; s < count; ++s) {
    row[s] = words + n[s] * word_row;
    if (prefetch_factors) {
      __builtin_prefetch(scales + (n[s] + rows_ahead) * factor_row, 0, 3);
      __builtin_prefetch(biases + (n[s] + rows_ahead) * factor_row, 0, 3);
    }
  }
  const int64_t ahead = pattern.prefetch_ahead + pattern.prefetch_rows * word_row;
  for (int64_t block = 0; block < word_row; block += block_bytes) {
    for (int s = 0; s < count; ++s) {
      const int64_t at = n[s] * factor_row + block / block_bytes * block_factor_bytes;
      sum = _mm512_xor_si512(sum, _mm512_maskz_loadu_epi64(0x3, scales + at));
      sum = _mm512_xor_si512(sum, _mm512_maskz_loadu_epi64(0x3, biases + at));
    }
    for (int64_t k = block; k < std::min(word_row, block + block_bytes); k += 64)
      for (int s = 0; s < count; ++s) {
        __builtin_prefetch(row[s] + k + ahead, 0, 3);
        sum = _mm512_xor_si512(sum, _mm512_loadu_si512(row[s] + k));
      }
  }
  return sum;
}

// The rows [begin, end) of one matrix read as `pattern` walks them; returns the
// loads folded together, so none is dropped.
__attribute__((target("avx512f"))) uint64_t read_in_pattern(const ReadPattern& pattern, const uint8_t* words,
                                                            const uint8_t* scales, const uint8_t* biases,
                                                            int64_t word_row, int64_t factor_row, int64_t block_bytes,
                                                            int64_t begin, int64_t end) {
  const int streams = pattern.streams;
  const int64_t part = (end - begin) / streams;
  const int64_t rows_ahead = std::max<int64_t>(1, pattern.prefetch_ahead / word_row);
  if (pattern.factors_first) {
    const int64_t bytes = std::min(part * factor_row, kFactorsFirst / streams);
    for (int s = 0; s < streams && part > 0; ++s) {
      const int64_t from = (pattern.adjacent ? begin : begin + s * part) * factor_row / 64 * 64;
      const int64_t to = from + (pattern.adjacent ? streams * bytes : bytes) + 64;
      for (int64_t at = from; at < to; at += 64) {
        __builtin_prefetch(scales + at, 0, 3);
        __builtin_prefetch(biases + at, 0, 3);
      }
      if (pattern.adjacent) break;
    }
  }
  __m512i sum = _mm512_setzero_si512();
  int64_t n[8];
  for (int64_t i = 0; i < part; ++i) {
    for (int s = 0; s < streams; ++s) n[s] = pattern.adjacent ? begin + i * streams + s : begin + s * part + i;
    const bool prefetch_factors = pattern.adjacent || i + rows_ahead < part;
    sum = read_rows_in_pattern(sum, pattern, n, streams, prefetch_factors, words, scales, biases, word_row,
                               factor_row, block_bytes, pattern.adjacent ? rows_ahead + streams : rows_ahead);
  }
  for (int64_t row = begin + streams * part; row < end; ++row)
    sum = read_rows_in_pattern(sum, pattern, &row, 1, false, words, scales, biases, word_row, factor_row, block_bytes,
                               rows_ahead);
  uint64_t lanes[8];
  _mm512_storeu_si512(lanes, sum);
  return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ lanes[4] ^ lanes[5] ^ lanes[6] ^ lanes[7];
}

// Distinct copies of one quantised matrix, together larger than the last-level cache,
// multiplied by one input vector in turn (M = 1, as in decoding). The copies lie side
// by side in one large array of each kind, as a model's weights lie in the memory its
// file is loaded into.
class ColdMatrices {
 public:
  ColdMatrices(int outputs, int inputs, int bits, std::size_t cold_bytes) : bits_(bits) {
    std::vector<float> values(static_cast<std::size_t>(outputs) * inputs);
    std::mt19937 generator(bits * 7919 + outputs);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    for (float& v : values) v = normal(generator);
    const Array dense(values, {outputs, inputs}, bfloat16);
    auto [wq, scales, biases] =
        bits == 16 ? std::tuple<Array, Array, Array>{dense, Array(), Array()} : quantize(dense, 64, bits);
    const QuantizedMatrix one{wq, scales, biases};
    const int copies = int((cold_bytes + one.bytes() - 1) / one.bytes());
    const auto side_by_side = [&](const Array& a) {
      Array all = Array::empty({copies, a.shape(0), a.shape(1)}, a.dtype());
      for (int c = 0; c < copies; ++c)
        std::memcpy(static_cast<char*>(all.raw_data()) + std::size_t(c) * a.nbytes(), a.raw_data(), a.nbytes());
      return all;
    };
    const auto copy_of = [](const Array& all, int c) {
      return reshape(slice(all, {c, 0, 0}, {c + 1, all.shape(1), all.shape(2)}), {all.shape(1), all.shape(2)});
    };
    const Array all_wq = side_by_side(wq);
    const Array all_scales = bits == 16 ? Array() : side_by_side(scales);
    const Array all_biases = bits == 16 ? Array() : side_by_side(biases);
    for (int c = 0; c < copies; ++c) {
      if (bits == 16)
        set_.push_back({copy_of(all_wq, c), Array(), Array()});
      else
        set_.push_back({copy_of(all_wq, c), copy_of(all_scales, c), copy_of(all_biases, c)});
      bytes_ += set_.back().bytes();
    }
    // Every copy's weights with the first copy's scales and biases: the copies are
    // equal, so the results are too, and those factors stay in the caches.
    if (bits != 16)
      for (const QuantizedMatrix& m : set_) warm_factors_.push_back({m.wq, set_.front().scales, set_.front().biases});
    kinds_.resize(set_.size());
    std::vector<float> input(static_cast<std::size_t>(inputs));
    for (float& v : input) v = normal(generator);
    x_ = Array(input, {1, inputs}, bfloat16);
    if (bits != 16) {
      const int64_t groups = inputs / 64;
      fixed_.resize(std::size_t(inputs));
      steps_.resize(std::size_t(groups));
      input_storage_.resize(std::size_t(kernels::quantized_input_storage(1, inputs, 64)));
      // x is bfloat16, as the model's activations are, so the product takes the
      // fixed-point form where this CPU's bodies have one, and the float form else.
      if (!kernels::prepare_fixed_input(body_input_, x_.raw_data(), kernels::Real::bfloat16, 1, inputs, 64, bits,
                                        fixed_.data(), steps_.data(), input_storage_.data())) {
        body_values_ = input;
        body_input_ = kernels::prepare_quantized_input(body_values_.data(), 1, inputs, 64, bits, input_storage_.data());
      }
      body_out_.resize(std::size_t(outputs));
    }
  }

  // GB/s of the same bytes read in one pass with no arithmetic, each product's
  // rows split over the pool as the M = 1 product splits them: what a row body
  // could reach at best on this access pattern.
  double read_pass() { return split_pass(plain_read); }

  // GB/s of the same bytes read as `pattern` walks them, in the product's split.
  double pattern_pass(const ReadPattern& pattern) {
    const int64_t block_bytes = 8 * 64 * bits_ / 8;  // eight groups of 64 weights
    return split_pass([&](const RowBytes& m, int64_t begin, int64_t end) {
      return read_in_pattern(pattern, m.words, m.scales, m.biases, m.word_row, m.factor_row, block_bytes, begin, end);
    });
  }

  // GB/s of weights (packed words, scales and biases) streamed in one pass.
  double pass() {
    const auto start = Clock::now();
    for (const QuantizedMatrix& m : set_) {
      Array y = bits_ == 16 ? linear(x_, m.wq) : quantized_matmul(x_, m.wq, m.scales, m.biases, true, 64, bits_);
      (void)y;
    }
    return double(bytes_) / seconds_since(start) / 1e9;
  }

  // What an interleaved pass gives each copy.
  enum Kind { product, product_factors_warm, read, row_body, kinds };

  // Passes in which each copy goes to one of: the product, the product with its
  // factors warm in the caches (warm_factors_), the plain read of its bytes in the
  // product's split, and the row body alone (the kernel on an input prepared once,
  // with no op around it). Copy by copy, so a drift of the host's bandwidth reaches
  // all alike (passes one after another differ by up to a tenth on this host). The
  // kinds are shuffled within each run of `kinds` copies, and the first pass is not
  // timed: from the second on, every product is followed by the one it followed
  // before, so what it reads ahead for the next one is right, as in a model. Adds
  // each kind's seconds and copies.
  void interleaved_passes(std::mt19937& random, int timed, std::array<double, kinds>& seconds,
                          std::array<int, kinds>& counts) {
    std::array<int, kinds> order = {product, product_factors_warm, read, row_body};
    for (std::size_t c = 0; c < set_.size(); ++c) {
      if (c % kinds == 0) std::shuffle(order.begin(), order.end(), random);
      kinds_[c] = order[c % kinds];
    }
    for (int pass = 0; pass <= timed; ++pass) {
      for (std::size_t c = 0; c < set_.size(); ++c) {
        const int kind = kinds_[c];
        const auto start = Clock::now();
        if (kind == read) {
          split_read(set_[c], plain_read);
        } else if (kind == row_body) {
          body_pass(set_[c]);
        } else {
          const QuantizedMatrix& m = kind == product ? set_[c] : warm_factors_[c];
          Array y = quantized_matmul(x_, m.wq, m.scales, m.biases, true, 64, bits_);
          (void)y;
        }
        if (pass == 0) continue;
        seconds[std::size_t(kind)] += seconds_since(start);
        ++counts[std::size_t(kind)];
      }
    }
  }

  // The share of each product's bytes that are scales and biases.
  double factor_share() const {
    const QuantizedMatrix& m = set_.front();
    return double(m.scales.nbytes() + m.biases.nbytes()) / double(m.bytes());
  }

 private:
  // One matrix's bytes, row by row.
  struct RowBytes {
    const uint8_t *words, *scales, *biases;
    int64_t word_row, factor_row;  // bytes per row
  };

  // GB/s of one pass of read(matrix, begin, end) over every matrix's rows, split
  // over the pool as the M = 1 product splits them.
  template <typename Read>
  double split_pass(Read read) {
    const auto start = Clock::now();
    for (const QuantizedMatrix& m : set_) split_read(m, read);
    return double(bytes_) / seconds_since(start) / 1e9;
  }

  template <typename Read>
  static void split_read(const QuantizedMatrix& m, Read& read) {
    const int64_t outputs = m.wq.shape(0);
    const RowBytes bytes{static_cast<const uint8_t*>(m.wq.raw_data()), static_cast<const uint8_t*>(m.scales.raw_data()),
                         static_cast<const uint8_t*>(m.biases.raw_data()), int64_t(m.wq.nbytes()) / outputs,
                         int64_t(m.scales.nbytes()) / outputs};
    parallel_for_affine(outputs, min_rows(m), [&](int64_t begin, int64_t end) {
      volatile uint64_t sink = read(bytes, begin, end);
      (void)sink;
    });
  }

  // The M = 1 product's smallest chunk: 16 rows, or 16 KiB of weights.
  static int64_t min_rows(const QuantizedMatrix& m) {
    return std::max<int64_t>(16, (1 << 14) / (int64_t(m.wq.nbytes()) / m.wq.shape(0)));
  }

  // The row body over one matrix's rows, split as the product splits them (the
  // scales are bfloat16, as quantize makes them from the bfloat16 matrix).
  void body_pass(const QuantizedMatrix& m) {
    const int64_t outputs = m.wq.shape(0);
    const auto* words = static_cast<const uint32_t*>(m.wq.raw_data());
    parallel_for_affine(outputs, min_rows(m), [&](int64_t begin, int64_t end) {
      kernels::quantized_rows(body_input_, words, m.scales.raw_data(), m.biases.raw_data(), kernels::Real::bfloat16,
                              body_out_.data(), outputs, begin, end);
    });
  }

  static uint64_t plain_read(const RowBytes& m, int64_t begin, int64_t end) {
    const auto read = cpu_features().avx2 ? quillen::bench::read_vectors : quillen::bench::read_portable;
    const auto rows = std::size_t(end - begin), word_row = std::size_t(m.word_row),
               factor_row = std::size_t(m.factor_row);
    return read(m.words + std::size_t(begin) * word_row, rows * word_row) ^
           read(m.scales + std::size_t(begin) * factor_row, rows * factor_row) ^
           read(m.biases + std::size_t(begin) * factor_row, rows * factor_row);
  }

  int bits_;
  std::vector<QuantizedMatrix> set_, warm_factors_;
  std::vector<int> kinds_;  // of each copy, in interleaved_passes
  std::size_t bytes_ = 0;
  Array x_;
  kernels::QuantizedInput body_input_;
  std::vector<int16_t> fixed_;
  std::vector<float> steps_, input_storage_, body_values_, body_out_;
};

// ---- the row kernels' own speed ----------------------------------------------------------

// GB/s of weights one thread reads from its second-level cache through the M = 1
// product at `bits` (a 512 x 1024 matrix, warm): the kernel's speed when memory is
// not what limits it. On N threads each core must read bandwidth / N; a kernel
// slower than that is bound by its instructions.
double measure_in_cache(int bits, int rounds) {
  const int outputs = 512, inputs = 1024;
  std::vector<float> values(static_cast<std::size_t>(outputs) * inputs);
  std::mt19937 generator(bits);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  for (float& v : values) v = normal(generator);
  auto [wq, scales, biases] = quantize(Array(values, {outputs, inputs}, bfloat16), 64, bits);
  std::vector<float> input(static_cast<std::size_t>(inputs));
  for (float& v : input) v = normal(generator);
  const Array x(input, {1, inputs}, bfloat16);
  const double bytes = double(wq.nbytes() + scales.nbytes() + biases.nbytes());
  const int calls = 200;
  std::vector<double> rates;
  for (int round = 0; round < rounds + 1; ++round) {
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) (void)quantized_matmul(x, wq, scales, biases, true, 64, bits);
    const double elapsed = seconds_since(start);
    if (round > 0) rates.push_back(bytes * calls / elapsed / 1e9);
  }
  return median(rates);
}

// ---- sgemm -------------------------------------------------------------------------------

double measure_sgemm(int M, int K, int N, int rounds) {
  std::vector<float> a(static_cast<std::size_t>(M) * K), b(static_cast<std::size_t>(N) * K);
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (float& v : a) v = uniform(generator);
  for (float& v : b) v = uniform(generator);
  const Array x(a, {M, K});
  const Array w(b, {N, K});
  std::vector<double> rates;
  for (int round = 0; round < rounds + 1; ++round) {
    const auto start = Clock::now();
    Array y = linear(x, w);
    const double elapsed = seconds_since(start);
    (void)y;
    if (round > 0) rates.push_back(2.0 * M * K * N / elapsed / 1e9);
  }
  return median(rates);
}

// ---- prompt products ---------------------------------------------------------------------

// A prompt's 48 bfloat16 rows times one quantised matrix of the bench voice's shapes,
// warm in the caches (a prefill is bound by arithmetic, not by the weights' bytes).
struct PromptProduct {
  int bits, outputs, inputs;
  Array x, wq, scales, biases;

  PromptProduct(int bits, int outputs, int inputs) : bits(bits), outputs(outputs), inputs(inputs) {
    std::mt19937 generator(bits * 31 + outputs + inputs);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<float> values(static_cast<std::size_t>(outputs) * inputs);
    for (float& v : values) v = normal(generator);
    std::tie(wq, scales, biases) = quantize(Array(values, {outputs, inputs}, bfloat16), 64, bits);
    std::vector<float> input(static_cast<std::size_t>(kPromptRows) * inputs);
    for (float& v : input) v = normal(generator);
    x = Array(input, {kPromptRows, inputs}, bfloat16);
  }

  // Giga floating-point operations (two per multiply-add) per second of one product.
  double rate() const {
    const auto start = Clock::now();
    Array y = quantized_matmul(x, wq, scales, biases, true, 64, bits);
    (void)y;
    return 2.0 * kPromptRows * double(outputs) * inputs / seconds_since(start) / 1e9;
  }

  static constexpr int kPromptRows = 48;
};

// Each product's rate with the kernels this CPU runs and, where it has AVX-512
// bodies, with the AVX2 ones in the same round, printed against the sgemm rate of
// the same run.
void measure_prompt_products(int rounds, double sgemm_rate) {
  std::vector<PromptProduct> products;
  for (const int bits : {8, 4})
    for (const auto& [outputs, inputs] : {std::pair{4096, 1024}, {6144, 1024}, {1024, 2048}, {1024, 3072}})
      products.emplace_back(bits, outputs, inputs);
  const bool avx512 = use_avx512_kernels();
  std::vector<std::vector<double>> detected(products.size()), avx2(products.size()), speedups(products.size());
  for (int round = 0; round < rounds + 1; ++round) {
    for (std::size_t p = 0; p < products.size(); ++p) {
      force_avx2_kernels(true);
      const double avx2_rate = products[p].rate();
      force_avx2_kernels(false);
      const double rate = products[p].rate();
      if (round == 0) continue;  // warm-up
      detected[p].push_back(rate);
      avx2[p].push_back(avx2_rate);
      speedups[p].push_back(rate / avx2_rate);
    }
  }
  for (std::size_t p = 0; p < products.size(); ++p) {
    const PromptProduct& product = products[p];
    const std::string name = "prompt_" + std::to_string(product.bits) + "bit_" + std::to_string(product.outputs) + "x" +
                             std::to_string(product.inputs) + "_m48";
    print(name.c_str(), median(detected[p]), "GFLOP/s", 1);
    print((name + "_ratio_to_sgemm").c_str(), median(detected[p]) / sgemm_rate, "");
    if (!avx512) continue;
    print((name + "_avx2").c_str(), median(avx2[p]), "GFLOP/s", 1);
    print((name + "_speed_over_avx2").c_str(), median(speedups[p]), "");
  }
}

// ---- determinism -------------------------------------------------------------------------

// One product whose result must not depend on the thread count.
struct IdentityCase {
  std::string name;
  std::function<Array()> run;  // the same inputs on every call
};

std::vector<IdentityCase> identity_cases() {
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto random = [&](Shape shape, Dtype dtype, float scale = 1.0f) {
    std::vector<float> v(shape_size(shape));
    for (float& f : v) f = scale * uniform(generator);
    return Array(v, shape, dtype);
  };
  std::vector<IdentityCase> cases;

  // What the model feeds its products: bfloat16 activations (one row while decoding,
  // two in a frame's first predictor pass, 48 in a prompt) into the fixed-point paths, through the
  // bench voice's own shapes, each split across the threads by rows of outputs.
  enum class Kind { plain, residual, gated };
  struct Layer {
    const char* name;
    int outputs, inputs;
    Kind kind;
  };
  const Layer layers[] = {{"qkv", 4096, 1024, Kind::plain},
                          {"o_residual", 1024, 2048, Kind::residual},
                          {"gate_up_silu", 6144, 1024, Kind::gated},
                          {"down_residual", 1024, 3072, Kind::residual},
                          {"codec_head", 3072, 1024, Kind::plain},
                          {"head_uneven", 2051, 1024, Kind::plain},
                          {"gate_up_silu_uneven", 2 * 1373, 2048, Kind::gated}};
  for (const Layer& layer : layers) {
    const Array w = random({layer.outputs, layer.inputs}, bfloat16, 0.05f);
    for (const int bits : {8, 4}) {
      auto [q, scales, biases] = quantize(w, 64, bits);
      for (const int rows : {1, 2, 48}) {
        const Array x = random({rows, layer.inputs}, bfloat16);
        const std::string name = std::string(layer.name) + "_" + std::to_string(layer.outputs) + "x" +
                                 std::to_string(layer.inputs) + "_" + std::to_string(bits) + "bit_bf16_m" +
                                 std::to_string(rows);
        switch (layer.kind) {
          case Kind::plain:
            cases.push_back({name, [=] { return quantized_matmul(x, q, scales, biases, true, 64, bits); }});
            break;
          case Kind::residual: {
            const Array residual = random({rows, layer.outputs}, bfloat16);
            cases.push_back(
                {name, [=] { return quantized_matmul_add(residual, x, q, scales, biases, true, 64, bits); }});
            break;
          }
          case Kind::gated:
            cases.push_back({name, [=] { return quantized_matmul_silu(x, q, scales, biases, true, 64, bits); }});
            break;
        }
      }
    }
  }

  // Float32 inputs, dense products, attention and convolution.
  const Array w = random({1024, 3072}, bfloat16);
  auto [q8, s8, b8] = quantize(w, 64, 8);
  auto [q4, s4, b4] = quantize(w, 64, 4);
  const Array x1 = random({1, 3072}, float32);
  const Array x40 = random({40, 3072}, float32);
  cases.push_back({"quantized_8bit_f32_m1", [=] { return quantized_matmul(x1, q8, s8, b8, true, 64, 8); }});
  cases.push_back({"quantized_4bit_f32_m1", [=] { return quantized_matmul(x1, q4, s4, b4, true, 64, 4); }});
  cases.push_back({"quantized_8bit_f32_m40", [=] { return quantized_matmul(x40, q8, s8, b8, true, 64, 8); }});
  cases.push_back({"linear_bf16_m1", [=] { return linear(x1, w); }});
  cases.push_back({"linear_bf16_m40", [=] { return linear(x40, w); }});
  const Array q = random({1, 16, 50, 128}, bfloat16);
  const Array k = random({1, 8, 50, 128}, bfloat16);
  cases.push_back({"attention_causal", [=] { return scaled_dot_product_attention(q, k, k, 0.088f, "causal"); }});
  const Array signal = random({1, 600, 64}, float32), kernel = random({64, 7, 64}, float32);
  cases.push_back({"conv1d", [=] { return conv1d(signal, kernel, 1, 3, 1, 1); }});
  return cases;
}

// Output columns (rows of the weight matrix) of b whose bits differ from a's in any
// row of the input; every column when the shapes or types differ.
std::vector<int64_t> differing_outputs(const Array& a, const Array& b) {
  const int64_t columns = a.ndim() > 0 ? a.shape(-1) : 1;
  std::vector<int64_t> differing;
  if (a.shape() != b.shape() || a.dtype() != b.dtype()) {
    for (int64_t n = 0; n < columns; ++n) differing.push_back(n);
    return differing;
  }
  const std::size_t item = a.itemsize();
  const int64_t rows = columns ? int64_t(a.size()) / columns : 0;
  const char* x = static_cast<const char*>(a.raw_data());
  const char* y = static_cast<const char*>(b.raw_data());
  for (int64_t n = 0; n < columns; ++n) {
    for (int64_t m = 0; m < rows; ++m) {
      const std::size_t at = std::size_t(m * columns + n) * item;
      if (std::memcmp(x + at, y + at, item) != 0) {
        differing.push_back(n);
        break;
      }
    }
  }
  return differing;
}

// Runs every case on one thread and on each of `thread_counts` (several calls each,
// so the rows land on threads in more than one way), and prints one line per case
// and thread count whose rows differ from the one-thread result. True when none do.
bool results_identical(const std::vector<int>& thread_counts, int calls) {
  const std::vector<IdentityCase> cases = identity_cases();
  set_thread_count(1);
  std::vector<Array> reference;
  for (const IdentityCase& c : cases) reference.push_back(c.run());
  bool identical = true;
  for (const int threads : thread_counts) {
    set_thread_count(threads);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<int64_t> worst;
      for (int call = 0; call < calls; ++call) {
        const std::vector<int64_t> differing = differing_outputs(reference[i], cases[i].run());
        if (differing.size() > worst.size()) worst = differing;
      }
      if (worst.empty()) continue;
      identical = false;
      const int64_t outputs = reference[i].ndim() > 0 ? reference[i].shape(-1) : 1;
      std::printf("rows_differing_%s_%d_threads: %zu (of %lld, first %lld)\n", cases[i].name.c_str(), threads,
                  worst.size(), static_cast<long long>(outputs), static_cast<long long>(worst.front()));
    }
  }
  return identical;
}

}  // namespace

int main(int argc, char** argv) {
  const quillen::bench::BenchOptions options =
      quillen::bench::parseBenchOptions(argc, argv, "array",
                                        "usage: array [--threads N] [--quick]\n"
                                        "  --threads N  threads of the array pool (default 8)\n"
                                        "  --quick      a short run (fewer rounds, smaller buffers)\n");
  const int rounds = options.quick ? 3 : 11;
  // Each set of matrices is several times the last-level cache (tens of MiB), so every
  // pass streams from memory, in --quick runs too.
  const std::size_t cold_bytes = std::size_t(128) << 20;
  set_thread_count(options.threads);
  std::printf("threads: %d\n", thread_count());
  std::printf("avx2_kernels: %s\n", use_native_kernels() ? "yes" : "no");

  // Bandwidth and products are measured in alternation, round by round, so both see
  // the same machine; each ratio is taken within its round.
  quillen::bench::ReadBuffer buffer(std::size_t(options.quick ? 256 : 512) << 20);
  struct Config {
    int bits, outputs, inputs;
  };
  // The decode products of the bench voice's talker and predictor (both 1024 wide:
  // q/k/v 4096 x 1024, o 1024 x 2048, gate and up 6144 x 1024, down 1024 x 3072,
  // codec head 3072 x 1024), M = 1, at both widths; and dense bfloat16.
  const Config configs[] = {{8, 1024, 3072}, {8, 3072, 1024}, {8, 4096, 1024},  {8, 1024, 2048},
                            {8, 6144, 1024}, {4, 1024, 3072}, {4, 3072, 1024},  {4, 4096, 1024},
                            {4, 1024, 2048}, {4, 6144, 1024}, {16, 1024, 3072}, {16, 3072, 1024}};
  // Where the CPU has AVX-512 bodies, each quantised product also runs on the AVX2
  // ones in the same round, so the two are compared on the same machine state.
  const bool compare_avx2 = use_avx512_kernels();
  std::printf("avx512_kernels: %s\n", compare_avx2 ? "yes" : "no");
  std::vector<ColdMatrices> matrices;
  for (const Config& c : configs) matrices.emplace_back(c.outputs, c.inputs, c.bits, cold_bytes);
  std::vector<double> bandwidths;
  const std::size_t count = std::size(configs);
  std::vector<std::vector<double>> rates(count), ratios(count), avx2_rates(count), avx2_ratios(count), speedups(count);
  std::vector<std::vector<double>> read_ratios(count), to_read(count), interleaved_to_read(count),
      body_to_read(count), warm_to_product(count);
  std::mt19937 order_random(1);
  std::vector<std::vector<std::vector<double>>> pattern_to_read(
      count, std::vector<std::vector<double>>(std::size(kReadPatterns)));
  for (int round = 0; round < rounds + 1; ++round) {
    const double bandwidth = buffer.pass();
    for (std::size_t c = 0; c < count; ++c) {
      const bool both = compare_avx2 && configs[c].bits != 16;
      double avx2_rate = 0.0;
      if (both) {
        force_avx2_kernels(true);
        avx2_rate = matrices[c].pass();
        force_avx2_kernels(false);
      }
      const double rate = matrices[c].pass();
      const double read_rate = configs[c].bits != 16 ? matrices[c].read_pass() : 0.0;
      double pattern_rates[std::size(kReadPatterns)] = {};
      if (compare_avx2 && configs[c].bits != 16)
        for (std::size_t p = 0; p < std::size(kReadPatterns); ++p)
          pattern_rates[p] = matrices[c].pattern_pass(kReadPatterns[p]);
      std::array<double, ColdMatrices::kinds> seconds = {};
      std::array<int, ColdMatrices::kinds> copies = {};
      if (configs[c].bits != 16) matrices[c].interleaved_passes(order_random, 3, seconds, copies);
      if (round == 0) continue;  // warm-up
      if (configs[c].bits != 16) {
        double each[ColdMatrices::kinds];
        for (int k = 0; k < ColdMatrices::kinds; ++k) each[k] = seconds[k] / copies[k];
        interleaved_to_read[c].push_back(each[ColdMatrices::read] / each[ColdMatrices::product]);
        body_to_read[c].push_back(each[ColdMatrices::read] / each[ColdMatrices::row_body]);
        warm_to_product[c].push_back(each[ColdMatrices::product] / each[ColdMatrices::product_factors_warm]);
      }
      if (compare_avx2 && configs[c].bits != 16)
        for (std::size_t p = 0; p < std::size(kReadPatterns); ++p)
          pattern_to_read[c][p].push_back(pattern_rates[p] / read_rate);
      rates[c].push_back(rate);
      ratios[c].push_back(rate / bandwidth);
      if (configs[c].bits != 16) {
        read_ratios[c].push_back(read_rate / bandwidth);
        to_read[c].push_back(rate / read_rate);
      }
      if (both) {
        avx2_rates[c].push_back(avx2_rate);
        avx2_ratios[c].push_back(avx2_rate / bandwidth);
        speedups[c].push_back(rate / avx2_rate);
      }
    }
    if (round > 0) bandwidths.push_back(bandwidth);
  }
  print("read_bandwidth", median(bandwidths), "GB/s");
  double worst_8bit = 1e30, worst_4bit = 1e30;
  for (std::size_t c = 0; c < count; ++c) {
    const std::string type = configs[c].bits == 16 ? "bf16" : std::to_string(configs[c].bits) + "bit";
    const std::string name =
        "gemv_" + type + "_" + std::to_string(configs[c].outputs) + "x" + std::to_string(configs[c].inputs);
    const double ratio = median(ratios[c]);
    print(name.c_str(), median(rates[c]), "GB/s");
    print((name + "_ratio_to_bandwidth").c_str(), ratio, "");
    if (!read_ratios[c].empty()) {
      print((name + "_plain_read_ratio_to_bandwidth").c_str(), median(read_ratios[c]), "");
      print((name + "_to_plain_read").c_str(), median(to_read[c]), "");
      print((name + "_interleaved_to_plain_read").c_str(), median(interleaved_to_read[c]), "");
      print((name + "_row_body_alone_to_plain_read").c_str(), median(body_to_read[c]), "");
      print((name + "_factors_warm_to_product").c_str(), median(warm_to_product[c]), "");
      print((name + "_factor_bytes_share").c_str(), matrices[c].factor_share(), "", 3);
      for (std::size_t p = 0; p < std::size(kReadPatterns); ++p)
        if (!pattern_to_read[c][p].empty())
          print((name + "_" + kReadPatterns[p].name + "_to_plain_read").c_str(), median(pattern_to_read[c][p]), "");
    }
    if (!avx2_rates[c].empty()) {
      print((name + "_avx2").c_str(), median(avx2_rates[c]), "GB/s");
      print((name + "_avx2_ratio_to_bandwidth").c_str(), median(avx2_ratios[c]), "");
      print((name + "_speed_over_avx2").c_str(), median(speedups[c]), "");
    }
    if (configs[c].bits == 16) continue;
    double& worst = configs[c].bits == 8 ? worst_8bit : worst_4bit;
    worst = std::min(worst, ratio);
  }
  matrices.clear();

  // One thread, weights in its own cache, against each core's share of the
  // bandwidth on the benchmark's threads.
  const double share = median(bandwidths) / options.threads;
  set_thread_count(1);
  print("bandwidth_share_per_thread", share, "GB/s");
  for (const int bits : {8, 4}) {
    const std::string name = "gemv_" + std::to_string(bits) + "bit_in_cache_one_thread";
    std::vector<std::pair<std::string, bool>> bodies = {{"", false}};
    if (compare_avx2) bodies.push_back({"_avx2", true});
    for (const auto& [suffix, avx2] : bodies) {
      force_avx2_kernels(avx2);
      const double rate = measure_in_cache(bits, rounds);
      print((name + suffix).c_str(), rate, "GB/s");
      print((name + suffix + "_to_bandwidth_share").c_str(), rate / share, "");
    }
    force_avx2_kernels(false);
  }
  set_thread_count(options.threads);

  const double sgemm_rate = measure_sgemm(512, 1024, 1024, rounds);
  print("sgemm_512x1024x1024", sgemm_rate, "GFLOP/s", 1);
  measure_prompt_products(rounds, sgemm_rate);

  // Three threads too: a count that divides no matrix's rows evenly.
  std::vector<int> thread_counts = {options.threads};
  if (options.threads != 3) thread_counts.insert(thread_counts.begin(), 3);
  const bool identical = results_identical(thread_counts, options.quick ? 2 : 5);
  set_thread_count(options.threads);
  std::string counts = "1";
  for (const int threads : thread_counts) counts += "_and_" + std::to_string(threads);
  std::printf("results_identical_%s_threads: %s\n", counts.c_str(), identical ? "yes" : "no");

  print("ratio_4bit_gemv_to_bandwidth", worst_4bit, "(no target)");
  std::printf("ratio_8bit_gemv_to_bandwidth: %.2f (target >= 0.8)\n", worst_8bit);
  return identical ? 0 : 1;
}
