// Codec decoder throughput on the benchmark voice, against the sgemm peak of
// the same machine measured in the same run.
//
//   build/bench/codec [--threads N] [--quick] [--model FOLDER]
//
// Without --model, a benchmark-size voice is generated first with the
// make-test-voice program that sits beside this one (build/tools/). Prints one
// "name: value unit" line per figure (medians over the rounds), the verdict last.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_options.h"
#include "engine/array/all.h"
#include "engine/model/codec.h"
#include "engine/model/codec_layout.h"
#include "engine/model/config.h"
#include "testing/temp_folder.h"

extern char** environ;

namespace {

using namespace quillen;
using namespace quillen::array;
using Clock = std::chrono::steady_clock;

constexpr const char* usageText =
    "usage: codec [--threads N] [--quick] [--model FOLDER]\n"
    "  --threads N     threads of the array layer's pool (default 8)\n"
    "  --quick         a short run, for smoke tests\n"
    "  --model FOLDER  a model folder to decode with (default: a generated benchmark voice)\n";

std::string number(double value, int decimals) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buffer, end) : "nan";
}

void line(const std::string& name, double value, int decimals, const std::string& unit) {
  std::printf("%s: %s%s%s\n", name.c_str(), number(value, decimals).c_str(), unit.empty() ? "" : " ", unit.c_str());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs make-test-voice (argv, no shell) to write a benchmark voice into `folder`.
void generateVoice(const std::filesystem::path& folder) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string tool = (self.parent_path().parent_path() / "tools" / "make-test-voice").string();
  const std::string target = folder.string();
  std::vector<char*> args{const_cast<char*>(tool.c_str()), const_cast<char*>(target.c_str()),
                          const_cast<char*>("--size"), const_cast<char*>("bench"), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + tool + " (build the make-test-voice target, or pass --model)");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(tool + " failed");
}

// One timed float32 matmul of two n x n matrices, through the array layer's sgemm path.
struct SgemmProbe {
  int n;
  Array a, b;
  explicit SgemmProbe(int size) : n(size), a(full({size, size}, 0.5, float32)), b(full({size, size}, 0.25, float32)) {
    eval(matmul(a, b));  // warm-up: pool, buffers, OpenBLAS
  }
  double gflops() const {
    auto start = Clock::now();
    Array c = matmul(a, b);
    eval(c);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return 2.0 * n * n * double(n) / seconds / 1e9;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bench::BenchOptions options = bench::parseBenchOptions(argc, argv, "codec", usageText, "--model");
  try {
    set_thread_count(options.threads);
    std::filesystem::path folder = options.folder;
    std::optional<quillen::testing::TempFolder> generated;  // removed when the run ends, also on failure
    if (folder.empty()) {
      folder = generated.emplace("codec-bench").path();
      std::fprintf(stderr, "writing a benchmark voice into %s\n", folder.c_str());
      generateVoice(folder);
    }
    const Config cfg(folder);
    const CodecDecoder decoder(cfg);
    generated.reset();

    const int frames = options.quick ? 12 : 48;
    const int rounds = options.quick ? 1 : 5;
    std::vector<std::vector<std::int16_t>> codes(frames, std::vector<std::int16_t>(decoder.numGroups()));
    for (int f = 0; f < frames; ++f)
      for (int g = 0; g < decoder.numGroups(); ++g)
        codes[f][g] = std::int16_t((f * 131 + g * 17) % std::max(1, cfg.codec.codebookSize));

    decoder.decode(std::vector<std::vector<std::int16_t>>(codes.begin(), codes.begin() + 1));  // warm-up
    const SgemmProbe probe(options.quick ? 1024 : 2048);
    // Decoding and the sgemm reference alternate, so both see the same machine load.
    std::vector<double> times, peaks;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      std::vector<float> samples = decoder.decode(codes);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (samples.size() != std::size_t(frames) * decoder.samplesPerFrame())
        throw std::runtime_error("wrong sample count");
      for (int k = 0; k < 3; ++k) peaks.push_back(probe.gflops());
      std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    }
    const double seconds = median(times);
    const double flops = decodeFlops(decoder, std::size_t(frames));
    const double gflops = flops / seconds / 1e9;
    const double peak = median(peaks);
    const double frameSeconds = 1.0 / cfg.frameRate;

    line("threads", options.threads, 0, "");
    line("frames", frames, 0, "");
    line("samples_per_frame", decoder.samplesPerFrame(), 0, "");
    line("codec_gflop_per_frame", flops / frames / 1e9, 3, "GFLOP");
    line("codec_ms_per_frame", seconds / frames * 1e3, 2, "ms");
    line("codec_real_time_factor", seconds / frames / frameSeconds, 3, "");
    line("codec_gflops", gflops, 1, "GFLOP/s");
    line("sgemm_peak_gflops", peak, 1, "GFLOP/s");
    line("ratio_to_sgemm_peak", gflops / peak, 2, "(target >= 0.60)");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "codec: %s\n", e.what());
    return 1;
  }
}
