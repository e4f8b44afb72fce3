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
// verdict last.
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/array/array.h"
#include "engine/array/cpu.h"
#include "engine/array/nn.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"
#include "bench/bandwidth.h"

namespace {

using namespace quillen::array;
using Clock = std::chrono::steady_clock;

struct Options {
  int threads = 8;
  bool quick = false;
};

[[noreturn]] void usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "usage: array [--threads N] [--quick]\n"
               "  --threads N  threads of the array pool (default 8)\n"
               "  --quick      a short run (fewer rounds, smaller buffers)\n");
  std::exit(status);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--threads" && i + 1 < argc) {
      const char* text = argv[++i];
      const char* end = text + std::strlen(text);
      auto [ptr, error] = std::from_chars(text, end, options.threads);
      if (error != std::errc() || ptr != end || options.threads < 1 || options.threads > 256) {
        std::fprintf(stderr, "array: --threads needs a whole number from 1 to 256, not \"%s\"\n", text);
        std::exit(2);
      }
    } else if (arg == "--help" || arg == "-h") {
      usage(0);
    } else {
      std::fprintf(stderr, "array: unknown option \"%s\"\n", arg.c_str());
      usage(2);
    }
  }
  return options;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
    auto [wq, scales, biases] = bits == 16 ? std::tuple<Array, Array, Array>{dense, Array(), Array()}
                                           : quantize(dense, 64, bits);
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
    std::vector<float> input(static_cast<std::size_t>(inputs));
    for (float& v : input) v = normal(generator);
    x_ = Array(input, {1, inputs}, bfloat16);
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

 private:
  int bits_;
  std::vector<QuantizedMatrix> set_;
  std::size_t bytes_ = 0;
  Array x_;
};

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

// ---- determinism -------------------------------------------------------------------------

bool same_bits(const Array& a, const Array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() &&
         std::memcmp(a.raw_data(), b.raw_data(), a.nbytes()) == 0;
}

std::vector<Array> determinism_outputs() {
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto random = [&](Shape shape, Dtype dtype) {
    std::vector<float> v(shape_size(shape));
    for (float& f : v) f = uniform(generator);
    return Array(v, shape, dtype);
  };
  const Array w = random({1024, 3072}, bfloat16);
  auto [q8, s8, b8] = quantize(w, 64, 8);
  auto [q4, s4, b4] = quantize(w, 64, 4);
  const Array x1 = random({1, 3072}, float32);
  const Array x40 = random({40, 3072}, float32);
  std::vector<Array> out;
  out.push_back(quantized_matmul(x1, q8, s8, b8, true, 64, 8));
  out.push_back(quantized_matmul(x1, q4, s4, b4, true, 64, 4));
  out.push_back(quantized_matmul(x40, q8, s8, b8, true, 64, 8));
  out.push_back(linear(x1, w));
  out.push_back(linear(x40, w));
  const Array q = random({1, 16, 50, 128}, bfloat16);
  const Array k = random({1, 8, 50, 128}, bfloat16);
  out.push_back(scaled_dot_product_attention(q, k, k, 0.088f, "causal"));
  out.push_back(conv1d(random({1, 600, 64}, float32), random({64, 7, 64}, float32), 1, 3, 1, 1));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const int rounds = options.quick ? 3 : 11;
  // Each set of matrices is several times the last-level cache (tens of MiB), so every
  // pass streams from memory, in --quick runs too.
  const std::size_t cold_bytes = std::size_t(128) << 20;
  set_thread_count(options.threads);
  std::printf("threads: %d\n", thread_count());
  std::printf("avx2_kernels: %s\n", use_avx2() ? "yes" : "no");

  // Bandwidth and products are measured in alternation, round by round, so both see
  // the same machine; each ratio is taken within its round.
  quillen::bench::ReadBuffer buffer(std::size_t(options.quick ? 256 : 512) << 20);
  struct Config { int bits, outputs, inputs; };
  const Config configs[] = {{8, 1024, 3072}, {8, 3072, 1024}, {4, 1024, 3072},
                            {4, 3072, 1024}, {16, 1024, 3072}, {16, 3072, 1024}};
  std::vector<ColdMatrices> matrices;
  for (const Config& c : configs) matrices.emplace_back(c.outputs, c.inputs, c.bits, cold_bytes);
  std::vector<double> bandwidths;
  std::vector<std::vector<double>> rates(std::size(configs)), ratios(std::size(configs));
  for (int round = 0; round < rounds + 1; ++round) {
    const double bandwidth = buffer.pass();
    for (std::size_t c = 0; c < std::size(configs); ++c) {
      const double rate = matrices[c].pass();
      if (round == 0) continue;  // warm-up
      rates[c].push_back(rate);
      ratios[c].push_back(rate / bandwidth);
    }
    if (round > 0) bandwidths.push_back(bandwidth);
  }
  print("read_bandwidth", median(bandwidths), "GB/s");
  double worst_8bit = 1e30, worst_4bit = 1e30;
  for (std::size_t c = 0; c < std::size(configs); ++c) {
    const std::string type = configs[c].bits == 16 ? "bf16" : std::to_string(configs[c].bits) + "bit";
    const std::string name =
        "gemv_" + type + "_" + std::to_string(configs[c].outputs) + "x" + std::to_string(configs[c].inputs);
    const double ratio = median(ratios[c]);
    print(name.c_str(), median(rates[c]), "GB/s");
    print((name + "_ratio_to_bandwidth").c_str(), ratio, "");
    if (configs[c].bits == 16) continue;
    double& worst = configs[c].bits == 8 ? worst_8bit : worst_4bit;
    worst = std::min(worst, ratio);
  }
  matrices.clear();

  print("sgemm_512x1024x1024", measure_sgemm(512, 1024, 1024, rounds), "GFLOP/s", 1);

  set_thread_count(1);
  const std::vector<Array> single = determinism_outputs();
  set_thread_count(options.threads);
  const std::vector<Array> multi = determinism_outputs();
  bool identical = single.size() == multi.size();
  for (std::size_t i = 0; identical && i < single.size(); ++i) identical = same_bits(single[i], multi[i]);
  std::printf("results_identical_1_and_%d_threads: %s\n", options.threads, identical ? "yes" : "no");

  print("ratio_4bit_gemv_to_bandwidth", worst_4bit, "(no target)");
  std::printf("ratio_8bit_gemv_to_bandwidth: %.2f (target >= 0.8)\n", worst_8bit);
  return identical ? 0 : 1;
}
