// End-to-end engine benchmark: synthesises a paragraph on a production-sized
// test voice (8-bit talker, end code never drawn so the length is fixed) and
// reports the real-time factor (median of rounds that alternate with the same
// work decoded after generation), the cost per frame of generation and codec,
// and the codec's arithmetic rate against the sgemm peak measured in the same run.
//
//   build/bench/engine [--threads N] [--quick] [--voice FOLDER]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_options.h"
#include "engine/array/all.h"
#include "engine/model/aligner.h"
#include "engine/model/codec.h"
#include "engine/model/codec_layout.h"
#include "engine/model/orvel_tts.h"
#include "testing/temp_folder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Two sentences, two utterances of about 290 and 150 frames, so that one locked run
// of the benchmark (warm-up, the halves apart, three rounds of two calls) stays
// within a few minutes.
const char* paragraph =
    "The lighthouse keeper climbed the narrow stairs every evening, carrying a lamp and a small notebook. "
    "He wrote down the colour of the sky.";
const char* quickText = "Hello there.";

// The array layer's float32 matmul on large square matrices: the sgemm rate
// the codec's products can reach on this machine and thread count.
double sgemmPeakGflops(bool quick) {
  using namespace quillen::array;
  const int n = quick ? 1024 : 2048;
  const Array a = full({n, n}, 0.5, float32), b = full({n, n}, 0.25, float32);
  eval(matmul(a, b));  // warm-up: pool, buffers, OpenBLAS
  std::vector<double> rates;
  for (int r = 0; r < (quick ? 2 : 5); ++r) {
    const auto start = Clock::now();
    eval(matmul(a, b));
    rates.push_back(2.0 * n * n * static_cast<double>(n) / seconds(start) / 1e9);
  }
  return median(rates);
}

// Writes a bench-sized test voice with the sibling make-test-voice program.
void makeBenchVoice(const std::filesystem::path& folder) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path tool = self.parent_path().parent_path() / "tools" / "make-test-voice";
  std::vector<std::string> args = {tool.string(), folder.string(), "--seed", "7",          "--size",
                                   "bench",       "--bits",        "8",      "--end-bias", "-1e9"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run " + tool.string() + " (build the make-test-voice target)");
  int status = 0;
  if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(tool.string() + " failed");
}

constexpr const char* usageText =
    "usage: engine [--threads N] [--quick] [--voice FOLDER]\n"
    "  Synthesises two sentences on a bench-sized test voice (8-bit talker, fixed length) and prints\n"
    "  the real-time factor of whole calls (the codec beside generation) against the same work\n"
    "  decoded after generation, in alternating rounds; ms per frame of generation and codec; and\n"
    "  the codec's GFLOP/s against the sgemm peak measured in the same run.\n"
    "  --threads N     threads of the array layer (default 8)\n"
    "  --quick         one short sentence, one round, no warm-up (smoke test)\n"
    "  --voice FOLDER  use this bench voice folder instead of writing a temporary one (writing one\n"
    "                  takes about half a minute; make it outside the benchmark lock)\n";

}  // namespace

int main(int argc, char** argv) {
  quillen::prepareEngineEnvironment();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  const quillen::bench::BenchOptions options =
      quillen::bench::parseBenchOptions(argc, argv, "engine", usageText, "--voice");
  const int threads = options.threads;
  const bool quick = options.quick;
  std::optional<std::filesystem::path> voice;
  if (!options.folder.empty()) voice = options.folder;

  std::optional<quillen::testing::TempFolder> temporary;
  try {
    quillen::array::set_thread_count(threads);
    if (!voice) {
      temporary.emplace("quillen-bench-voice");
      std::fprintf(stderr, "writing the bench voice to %s\n", temporary->path().c_str());
      makeBenchVoice(temporary->path());
      voice = temporary->path();
    }
    auto loadStart = Clock::now();
    quillen::OrvelTTS tts(*voice, 8);
    std::printf("load: %.2f s\n", seconds(loadStart));
    std::printf("threads: %d\n", quillen::array::thread_count());
    std::printf("bits: %d\n", tts.bits());
    const quillen::CodecDecoder decoder(tts.cfg);  // a second copy, for its widths and to time it alone
    // The files are mapped or read by now; the temporary copy can go.
    temporary.reset();
    if (!quick) tts.synthesize("Ready.", "jon", 0, 0.3, std::nullopt);  // warm-up, as the service does

    const char* text = quick ? quickText : paragraph;

    std::fprintf(stderr, "generating and decoding apart...\n");
    // The two halves of a synthesis, timed apart (the run-on trim and the
    // word timing around them cost next to nothing).
    auto start = Clock::now();
    const std::vector<quillen::Utterance> utterances = tts.generate(text, "jon", 0, std::nullopt);
    const double generation = seconds(start);
    size_t frames = 0;
    double flops = 0;
    for (const auto& u : utterances) {
      frames += u.codes.size();
      flops += quillen::decodeFlops(decoder, u.codes.size());
    }
    start = Clock::now();
    for (const auto& u : utterances) decoder.decode(u.codes);
    const double codec = seconds(start);
    const double codecGflops = flops / codec / 1e9;
    const double peak = sgemmPeakGflops(quick);  // right after the codec, under the same load

    std::printf("frames: %zu\n", frames);
    std::printf("generation_ms_per_frame: %.2f ms\n", generation * 1e3 / static_cast<double>(frames));
    std::printf("codec_ms_per_frame: %.2f ms\n", codec * 1e3 / static_cast<double>(frames));
    std::printf("codec_gflops: %.1f GFLOP/s\n", codecGflops);
    std::printf("sgemm_peak_gflops: %.1f GFLOP/s\n", peak);

    // The whole call, as the service makes it (the codec beside generation),
    // alternating with the same work done in turn (generate, then decode), so
    // both see the same load.
    std::fprintf(stderr, "whole calls, alternating with decoding afterwards...\n");
    std::vector<double> overlapped, afterwards;
    double audioSeconds = 0;
    for (int round = 0; round < (quick ? 1 : 3); ++round) {
      start = Clock::now();
      const quillen::SpeechWithWords speech = tts.synthesizeWithWords(text, "jon", 0, 0.3, std::nullopt);
      overlapped.push_back(seconds(start));
      audioSeconds = static_cast<double>(speech.samples.size()) / tts.cfg.sampleRate;
      start = Clock::now();
      for (const auto& u : tts.generate(text, "jon", 0, std::nullopt)) tts.decode(u);
      afterwards.push_back(seconds(start));
    }
    const double ratio = codecGflops / peak;
    const double factor = median(overlapped) / audioSeconds;
    const double factorAfterwards = median(afterwards) / audioSeconds;
    std::printf("audio: %.2f s\n", audioSeconds);
    std::printf("side_lane_threads: %d\n", quillen::array::side_lane_thread_count());
    std::printf("codec_ratio_to_sgemm_peak: %.2f (target >= 0.60)\n", ratio);
    std::printf("real_time_factor_decoding_afterwards: %.3f\n", factorAfterwards);
    std::printf("overlap_ratio_to_decoding_afterwards: %.2f\n", factor / factorAfterwards);
    std::printf("real_time_factor: %.3f (target <= 0.25)\n", factor);
    std::printf("verdict: %s\n", factor <= 0.25 && ratio >= 0.6 ? "pass" : "fail");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine: %s\n", e.what());
    return 1;
  }
  return 0;
}
