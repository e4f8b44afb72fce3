// Talker benchmark: frame generation (talker step plus every code-predictor
// pass) from a production-sized test voice at 8 bits, against the floor set by
// reading the frame's weight bytes at this machine's streaming bandwidth,
// measured in the same run.
//
//   build/bench/talker [--threads N] [--quick] [--voice FOLDER]
//
// Without --voice, a bench-size voice (8 bits, never ending) is written once
// into bench-voices/ beside the build's tools folder and reused. --quick runs a
// few frames of a tiny voice: a smoke test of the program, not a measurement.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/array/all.h"
#include "engine/model/config.h"
#include "engine/model/prompt.h"
#include "engine/model/talker.h"
#include "bench/bandwidth.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

fs::path executableFolder() {
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return fs::current_path();
    return fs::path(std::string(buffer.data(), std::size_t(n))).parent_path();
}

fs::path ensureVoice(const fs::path& folder, const std::string& options) {
    if (fs::exists(folder / "model.safetensors") && fs::exists(folder / "config.json")) return folder;
    const fs::path tool = executableFolder().parent_path() / "tools" / "make-test-voice";
    std::fprintf(stderr, "talker bench: writing test voice %s (%s)\n", folder.c_str(), options.c_str());
    const std::string command = "'" + tool.string() + "' '" + folder.string() + "' " + options;
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "talker bench: %s failed\n", command.c_str());
        std::exit(1);
    }
    return folder;
}

quillen::Prompt benchPrompt(const quillen::Config& cfg, int textTokens) {
    const int start = cfg.tokens.at("im_start"), end = cfg.tokens.at("im_end");
    std::vector<int32_t> ids = {start, 10, 11};
    for (int i = 0; i < textTokens; ++i) ids.push_back(100 + (i * 37) % 3000);
    for (int id : {end, 11, start, 10, 11}) ids.push_back(id);
    const std::string voice = cfg.voices.count(cfg.defaultVoice) ? cfg.defaultVoice : cfg.voiceNames.front();
    return quillen::Prompt(cfg, std::span<const int32_t>(ids), cfg.voices.at(voice), cfg.languages.begin()->second.id);
}

void usage() {
    std::fputs("usage: talker [--threads N] [--quick] [--voice FOLDER]\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    bool quick = false;
    std::optional<fs::path> voiceFolder;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--threads" && i + 1 < argc) {
            std::string_view value = argv[++i];
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
            if (error != std::errc() || end != value.data() + value.size() || threads < 1) {
                usage();
                return 2;
            }
        } else if (arg == "--voice" && i + 1 < argc) {
            voiceFolder = fs::path(argv[++i]);
        } else if (arg == "--help") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    quillen::array::set_thread_count(threads);

    try {
        const fs::path voices = executableFolder().parent_path() / "bench-voices";
        const fs::path folder = voiceFolder ? *voiceFolder
                                : quick     ? ensureVoice(voices / "talker-tiny", "--size tiny --bits 8 --end-bias -10000")
                                            : ensureVoice(voices / "talker-bench", "--size bench --bits 8 --end-bias -10000");
        quillen::Config cfg(folder);
        auto loadStart = Clock::now();
        quillen::Talker model(cfg, 8, std::nullopt);
        const double loadSeconds = seconds(loadStart);

        const quillen::Prompt prompt = benchPrompt(cfg, 40);
        const int frames = quick ? 40 : 48;
        const int rounds = quick ? 3 : 5;
        quillen::Sampling s = cfg.sampling;
        model.generate(prompt, 0, 4, s);  // warm the buffer cache and the predictor function
        quillen::bench::ReadBuffer stream(quick ? (std::size_t(64) << 20) : (std::size_t(1) << 30));
        std::vector<double> bandwidths;

        // Frame time: generation of many frames less that of one (prefill plus a
        // frame), medians over the rounds.
        std::vector<double> oneFrame, manyFrames;
        for (int round = 0; round < rounds; ++round) {
            auto start = Clock::now();
            model.generate(prompt, round, 1, s);
            oneFrame.push_back(seconds(start));
            start = Clock::now();
            const auto out = model.generate(prompt, round, frames, s);
            manyFrames.push_back(seconds(start));
            if (int(out.codes.size()) != frames) {
                std::fprintf(stderr, "talker bench: generation ended after %zu of %d frames\n", out.codes.size(), frames);
                return 1;
            }
            // Between the rounds, so both figures see the same machine.
            bandwidths.push_back(stream.pass() * 1e9);
        }
        const double frameSeconds = (median(manyFrames) - median(oneFrame)) / double(frames - 1);
        const double bytes = double(model.bytesPerFrame());
        const double bandwidth = median(bandwidths);
        const double floorSeconds = bytes / bandwidth;
        const double realTime = (1.0 / cfg.frameRate) / frameSeconds;

        std::printf("threads: %d\n", threads);
        std::printf("weight_bits: %d\n", model.bits());
        std::printf("load_time: %.2f s\n", loadSeconds);
        std::printf("frame_time: %.2f ms\n", frameSeconds * 1e3);
        std::printf("weight_bytes_per_frame: %.1f MB\n", bytes / 1e6);
        std::printf("streaming_bandwidth: %.2f GB/s\n", bandwidth / 1e9);
        std::printf("bandwidth_floor_frame_time: %.2f ms\n", floorSeconds * 1e3);
        std::printf("faster_than_real_time: %.2f x\n", realTime);
        std::printf("ratio_to_bandwidth_floor: %.2f (target <= 1.2)%s\n", frameSeconds / floorSeconds,
                    quick ? " [quick run: tiny voice, not a measurement]" : "");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "talker bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
