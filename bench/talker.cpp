// Talker benchmark: frame generation from a production-sized test voice, and its
// two halves timed apart, each against what this machine allows, measured in the
// same run:
//   - the talker step (group-0 head, every talker layer at the frame's position,
//     final norm) reads its weights once, so its floor is their bytes at the
//     streaming bandwidth;
//   - the predictor pass (every code-predictor pass of a frame) reads a stack that
//     is partly in the caches by its second pass, so it gets a rate, not a floor;
//   - the pool's own counters give the share of its workers' awake time spent
//     idle in the frame loop;
//   - the prefill of the 48-token prompt is what one frame's generation takes
//     beyond a frame.
//
//   build/bench/talker [--threads N] [--quick] [--bits 4|8] [--voice FOLDER]
//
// Without --voice, a bench-size voice (never ending) is written once into
// bench-voices/ beside the build's tools folder and reused. --quick runs a few
// frames of a tiny voice: a smoke test of the program, not a measurement.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bandwidth.h"
#include "bench/bench_options.h"
#include "engine/array/all.h"
#include "engine/model/config.h"
#include "engine/model/prompt.h"
#include "engine/model/talker.h"
#include "engine/model/transformer_layer.h"

namespace {

namespace fs = std::filesystem;
using quillen::array::Array;
using quillen::array::PoolTimes;
using Clock = std::chrono::steady_clock;

constexpr const char* usageText =
    "usage: talker [--threads N] [--quick] [--bits 4|8] [--voice FOLDER]\n"
    "  Times frame generation on a bench-size test voice, the talker step and the code-predictor\n"
    "  pass apart, against the streaming bandwidth measured in the same run; prints the pool's idle\n"
    "  share in the frame loop and the prefill time of a 48-token prompt.\n"
    "  --threads N     threads of the array layer (default 8)\n"
    "  --quick         a few frames of a tiny voice (smoke test, not a measurement)\n"
    "  --bits 4|8      weight width of the generated voice (default 8)\n"
    "  --voice FOLDER  use this voice folder (its stored width wins over --bits)\n";

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

fs::path executableFolder() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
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

// 48 token ids: the chat frame around 40 text tokens.
quillen::Prompt benchPrompt(const quillen::Config& cfg, std::vector<int32_t>& ids) {
  const int start = cfg.tokens.at("im_start"), end = cfg.tokens.at("im_end");
  ids = {start, 10, 11};
  for (int i = 0; i < 40; ++i) ids.push_back(100 + (i * 37) % 3000);
  for (int id : {end, 11, start, 10, 11}) ids.push_back(id);
  const std::string voice = cfg.voices.count(cfg.defaultVoice) ? cfg.defaultVoice : cfg.voiceNames.front();
  return quillen::Prompt(cfg, std::span<const int32_t>(ids), cfg.voices.at(voice), cfg.languages.begin()->second.id);
}

// The talker step of one frame as Talker::generate runs it, on key/value caches of
// its own: every layer at position p (writing cache slot p, attending over a
// window that grows in steps of 64 slots), the final norm and the group-0 logits
// of the next frame. As in generate, the layers run as one planned pool job when
// the stack's layers allow, with the group-0 head as the plan's last step where
// its matrix is one quantised product; else layer by layer, and the head as a job
// of its own before the predictor pass. The group-0 draw, the embeddings of the
// drawn codes and the alignment row are left out: they read next to no weights.
class TalkerStep {
 public:
  TalkerStep(const quillen::Talker& model, int promptPositions, int frames) : model_(model) {
    const quillen::StackConfig& c = model.talker.cfg;
    capacity_ = (promptPositions + frames + 1 + 63) / 64 * 64;
    for (std::size_t l = 0; l < model.talker.layers.size(); ++l) {
      keys_.push_back(quillen::array::zeros({1, c.kvHeads, capacity_, c.headDim}, quillen::array::bfloat16));
      values_.push_back(quillen::array::zeros({1, c.kvHeads, capacity_, c.headDim}, quillen::array::bfloat16));
    }
    const Array code(std::vector<int32_t>{0}, {1, 1});
    input_ = reshape(model.codecEmb(code) + model.padEmbed, {1, 1, model.talker.hidden()});
    if (quillen::layerStepsApply(model.talker)) {
      plan_.emplace(quillen::planStackSteps(model.talker, input_.dtype(), keys_, values_));
      const quillen::Op& head = model.codecHead;
      if (head.mats.size() == 1 && head.mats[0].quantized && head.inputs() == model.talker.hidden())
        headLogits_ = plan_->plan.product(plan_->hidden, quillen::planWeights(head));
    }
  }

  bool planned() const { return plan_.has_value(); }
  bool headPlanned() const { return headLogits_.has_value(); }

  // Group-0 logits [1, vocabulary] of `hidden` [1, width]; with the head in the
  // plan, what the last layers() made (the bias left out, as the draw adds it).
  Array head(const Array& hidden) const {
    if (headLogits_) return plan_->plan.array(*headLogits_);
    Array logits = astype(model_.codecHead(hidden), quillen::array::float32);
    quillen::array::eval(logits);
    return logits;
  }

  // Every layer at position p, then the final norm: the next hidden state.
  Array layers(int p) {
    using namespace quillen::array;
    const quillen::StackConfig& c = model_.talker.cfg;
    const int K = c.kvHeads, D = c.headDim;
    const int window = std::min(64 * (p / 64 + 1), capacity_);
    if (plan_) {
      plan_->plan.write(plan_->input, input_);
      plan_->plan.run({p, p, window, p + 1});
      return copy(reshape(plan_->plan.array(plan_->hidden), {1, model_.talker.hidden()}));
    }
    const Array mask = reshape(arange(window, int32) <= p, {1, 1, 1, window});
    const quillen::KeyValueProvider writeSlot = [&](int l, const Array& k, const Array& v) {
      slice_update_in_place(keys_[l], k, {0, 0, p, 0}, {1, K, p + 1, D});
      slice_update_in_place(values_[l], v, {0, 0, p, 0}, {1, K, p + 1, D});
      return std::pair<Array, Array>(slice(keys_[l], {0, 0, 0, 0}, {1, K, window, D}),
                                     slice(values_[l], {0, 0, 0, 0}, {1, K, window, D}));
    };
    const Array position(std::vector<int32_t>{p}, {1});
    Array x = input_;
    for (int l = 0; l < int(model_.talker.layers.size()); ++l)
      x = quillen::transformerLayer(model_.talker, x, l, position, writeSlot, quillen::AttentionMask::of(mask));
    Array next = rms_norm(reshape(x, {1, model_.talker.hidden()}), model_.talker.norm, c.eps);
    eval(next);
    return next;
  }

  // Weight bytes one step reads.
  std::size_t bytes() const { return model_.talker.bytes() + model_.codecHead.bytes(); }

 private:
  const quillen::Talker& model_;
  int capacity_ = 0;
  std::vector<Array> keys_, values_;
  Array input_;
  std::optional<quillen::StackSteps> plan_;
  std::optional<quillen::array::StepPlan::Buffer> headLogits_;  // the head's output, when planned
};

#ifdef QUILLEN_STEP_PROBE
// The talker step's planned steps, per kind and shape, summed over the frames: how
// long each takes, how far a product's weights stream from the bandwidth, and how
// long a thread waits in it beyond its own chunks (the step's end, mostly).
struct StepProbeTotals {
  std::vector<quillen::array::StepProbeLine> lines;  // sums of the per-run means
  std::vector<std::vector<double>> walls, waits;     // per line, each run's mean
  int runs = 0;

  void add(const std::vector<quillen::array::StepProbeLine>& run) {
    ++runs;
    for (const auto& line : run) {
      auto same = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.step == line.step; });
      if (same == lines.end()) {
        lines.push_back(line);
        walls.push_back({line.wall_ticks});
        waits.push_back({line.wait_ticks});
        continue;
      }
      walls[std::size_t(same - lines.begin())].push_back(line.wall_ticks);
      waits[std::size_t(same - lines.begin())].push_back(line.wait_ticks);
      same->steps += line.steps;
      using Line = quillen::array::StepProbeLine;
      for (double Line::*sum :
           {&Line::wall_ticks, &Line::work_ticks, &Line::wait_ticks, &Line::max_work_ticks, &Line::prepare_ticks,
            &Line::chunks, &Line::first_ticks, &Line::first_rows, &Line::first_start_ticks, &Line::taken_ticks,
            &Line::taken_rows, &Line::start_spread_ticks, &Line::last_end_late_ticks, &Line::leave_lag_ticks})
        (*same).*sum += line.*sum;
    }
  }

  // A product's chunks, per thread: the first (the front half of its own run),
  // the rest of its own run, and what it took from the others' runs, each with its
  // read speed times the threads against the bandwidth (1: its share of the whole).
  void printChunks(const quillen::array::StepProbeLine& line, double us, double bandwidth) const {
    const double threads = double(quillen::array::thread_count()), perRun = 1.0 / double(std::max(runs, 1));
    const double bytesPerRow = double(line.weight_bytes) / double(line.rows);
    const double rows = double(line.rows) / threads, firstRows = line.first_rows * perRun;
    const double takenRows = line.taken_rows * perRun, restRows = rows - firstRows - takenRows;
    // The input is prepared in the first chunk: left out of its reading time.
    const double firstUs = (line.first_ticks - line.prepare_ticks) * us, takenUs = line.taken_ticks * us;
    const double restUs = (line.work_ticks - line.first_ticks - line.taken_ticks) * us;
    const auto share = [&](double chunkRows, double chunkUs) {
      return chunkUs > 0 ? chunkRows * bytesPerRow * threads / (chunkUs * 1e-6) / bandwidth : 0.0;
    };
    std::printf(
        "probe %s chunks: %.2f per thread; first %.0f rows from %.2f us in, %.2f us, %.2f of a share; rest of its "
        "own %.0f rows, %.2f us, %.2f; taken from others %.0f rows, %.2f us, %.2f\n",
        line.step.c_str(), line.chunks * perRun, firstRows, line.first_start_ticks * us, firstUs,
        share(firstRows, firstUs), restRows, restUs, share(restRows, restUs), takenRows, takenUs,
        share(takenRows, takenUs));
  }

  // `floorUs`: the whole step's weight bytes at the bandwidth.
  void print(double secondsPerTick, double bandwidth, double floorUs) const {
    const double us = secondsPerTick * 1e6 / double(std::max(runs, 1));
    double productWork = 0, productWall = 0, otherWall = 0;  // us per talker step
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& line = lines[i];
      const double perRun = double(line.steps) / double(std::max(runs, 1));
      if (line.weight_bytes > 0) {
        productWork += perRun * line.work_ticks * us;
        productWall += perRun * line.wall_ticks * us;
      } else {
        otherWall += perRun * line.wall_ticks * us;
      }
      std::printf(
          "probe %s: %.0f per step, wall %.2f us, work %.2f us (slowest thread %.2f, preparing the input %.2f), wait "
          "%.2f us",
          line.step.c_str(), perRun, line.wall_ticks * us, line.work_ticks * us, line.max_work_ticks * us,
          line.prepare_ticks * us, line.wait_ticks * us);
      if (line.weight_bytes > 0)
        std::printf(", %.1f GB/s = %.2f of bandwidth", double(line.weight_bytes) / (line.wall_ticks * us * 1e-6) / 1e9,
                    double(line.weight_bytes) / (line.wall_ticks * us * 1e-6) / bandwidth);
      std::printf(" (median run: wall %.2f us, wait %.2f us)\n", median(walls[i]) * us * runs,
                  median(waits[i]) * us * runs);
      if (line.weight_bytes > 0 && line.rows > 0) printChunks(line, us, bandwidth);
      std::printf(
          "probe %s ends: the threads start within %.2f us; the last chunk ends %.2f us after the mean thread's "
          "last, and the threads leave %.2f us after it\n",
          line.step.c_str(), line.start_spread_ticks * us, line.last_end_late_ticks * us, line.leave_lag_ticks * us);
    }
    // The products' mean thread's own work alone, against the floor: what the step
    // would take if every end, attention and norm cost nothing.
    std::printf(
        "probe step: products' work %.0f us = %.2f of the floor (%.0f us), with their ends %.0f us = %.2f; other "
        "steps %.0f us\n",
        productWork, productWork / floorUs, floorUs, productWall, productWall / floorUs, otherWall);
  }
};
#endif

#ifdef QUILLEN_STEP_PROBE
// The workers' time of one frame by the kind of job around it, summed over the
// workers: many frames' less one frame's, over the frames between.
using quillen::array::PoolProbe;
PoolProbe probeMinus(const PoolProbe& later, const PoolProbe& earlier) {
  PoolProbe d;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) d.between[a][b] = later.between[a][b] - earlier.between[a][b];
    d.in_job[a] = later.in_job[a] - earlier.in_job[a];
    d.in_serial[a] = later.in_serial[a] - earlier.in_serial[a];
    d.busy[a] = later.busy[a] - earlier.busy[a];
  }
  return d;
}
void printPoolProbe(const std::vector<PoolProbe>& many, const std::vector<PoolProbe>& one, int frames) {
  const double us = quillen::array::pool_times().seconds_per_tick * 1e6;
  const char* names[3] = {"other", "talker", "predictor"};
  // Medians over the rounds of each figure, in us per frame.
  const auto perFrame = [&](auto field) {
    std::vector<double> values;
    for (std::size_t r = 0; r < many.size(); ++r)
      values.push_back((double(field(many[r])) - double(field(one[r]))) * us / double(frames - 1));
    return median(values);
  };
  for (int a = 0; a < 3; ++a)
    std::printf("probe frame %s jobs: busy %.0f us, spinning at step ends %.0f us, at serial sections %.0f us\n",
                names[a], perFrame([&](const PoolProbe& p) { return p.busy[a]; }),
                perFrame([&](const PoolProbe& p) { return p.in_job[a] - p.in_serial[a]; }),
                perFrame([&](const PoolProbe& p) { return p.in_serial[a]; }));
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      std::printf("probe frame spinning between a %s job and a %s job: %.0f us\n", names[a], names[b],
                  perFrame([&](const PoolProbe& p) { return p.between[a][b]; }));
}
#endif

struct Round {
  double frame = 0;                           // s per frame of generate, beyond the first
  double prefill = 0;                         // s of a one-frame generate beyond a frame
  double step = 0, pass = 0;                  // s per talker step, per predictor pass (means over the frames)
  double bandwidth = 0;                       // bytes/s, median of this round's readings
  double busy = 0, spinning = 0, asleep = 0;  // worker seconds in the frame loop
};

}  // namespace

int main(int argc, char** argv) {
  const quillen::bench::BenchOptions options =
      quillen::bench::parseBenchOptions(argc, argv, "talker", usageText, "--voice", true);
  const bool quick = options.quick;
  quillen::array::set_thread_count(options.threads);

  try {
    const fs::path voices = executableFolder().parent_path() / "bench-voices";
    const std::string bits = std::to_string(options.bits);
    const std::string name = (quick ? "talker-tiny" : "talker-bench") + (options.bits == 8 ? "" : "-" + bits + "bit");
    const fs::path folder = !options.folder.empty()
                                ? options.folder
                                : ensureVoice(voices / name, std::string(quick ? "--size tiny" : "--size bench") +
                                                                 " --bits " + bits + " --end-bias -10000");
    quillen::Config cfg(folder);
    const auto loadStart = Clock::now();
    quillen::Talker model(cfg, options.bits, std::nullopt);
    const double loadSeconds = seconds(loadStart);

    std::vector<int32_t> ids;
    const quillen::Prompt prompt = benchPrompt(cfg, ids);
    const int frames = quick ? 40 : 48;
    const int rounds = quick ? 3 : 5;
    const int readings = quick ? 3 : 5;
    const quillen::Sampling s = cfg.sampling;
    model.generate(prompt, 0, 4, s);  // warm the buffer cache and the predictor function
    quillen::bench::ReadBuffer stream(quick ? (std::size_t(64) << 20) : (std::size_t(1) << 30));

    TalkerStep talkerStep(model, int(prompt.size()), frames);
    const quillen::array::ArrayFunction& predictor = model.predictorFn(s.subTemperature, s.subTopK);
    const Array seed(std::vector<uint32_t>{7}, {1});
    const Array code0(std::vector<uint32_t>{1}, {1});
    const std::size_t stepBytes = talkerStep.bytes();
    const std::size_t predictorBytes = model.bytesPerFrame() - stepBytes;
    Array hidden = quillen::array::zeros({1, model.talker.hidden()}, quillen::array::bfloat16);

    std::vector<Round> results;
#ifdef QUILLEN_STEP_PROBE
    StepProbeTotals probe;
    std::vector<PoolProbe> probeMany, probeOne;
#endif
    for (int r = 0; r < rounds; ++r) {
      Round round;
      std::vector<double> bandwidths;
      for (int i = 0; i < readings; ++i) bandwidths.push_back(stream.pass() * 1e9);
      round.bandwidth = median(bandwidths);

      // Generation of many frames less that of one (prefill plus a frame): the
      // frame loop alone, in time and in the pool's worker time.
#ifdef QUILLEN_STEP_PROBE
      PoolProbe probeBefore = quillen::array::pool_probe();
#endif
      PoolTimes before = quillen::array::pool_times();
      auto start = Clock::now();
      model.generate(prompt, r, 1, s);
      const double one = seconds(start);
      const PoolTimes oneTimes = quillen::array::pool_times() - before;
#ifdef QUILLEN_STEP_PROBE
      probeOne.push_back(probeMinus(quillen::array::pool_probe(), probeBefore));
      probeBefore = quillen::array::pool_probe();
#endif
      before = quillen::array::pool_times();
      start = Clock::now();
      const auto out = model.generate(prompt, r, frames, s);
      const double many = seconds(start);
      const PoolTimes manyTimes = quillen::array::pool_times() - before;
#ifdef QUILLEN_STEP_PROBE
      probeMany.push_back(probeMinus(quillen::array::pool_probe(), probeBefore));
#endif
      if (int(out.codes.size()) != frames) {
        std::fprintf(stderr, "talker bench: generation ended after %zu of %d frames\n", out.codes.size(), frames);
        return 1;
      }
      round.frame = (many - one) / double(frames - 1);
      round.prefill = one - round.frame;
      round.busy = std::max(0.0, manyTimes.busy_seconds() - oneTimes.busy_seconds());
      round.spinning = std::max(0.0, manyTimes.spinning_seconds() - oneTimes.spinning_seconds());
      round.asleep = std::max(0.0, manyTimes.asleep_seconds() - oneTimes.asleep_seconds());

      // The halves apart, in the order a frame runs them (head, predictor,
      // layers; a planned head is the end of the layers' run), so each finds
      // the caches, and the products' read-ahead, as the one before it leaves them.
      double stepTotal = 0, passTotal = 0;
      for (int i = 0; i < frames; ++i) {
        start = Clock::now();
        talkerStep.head(hidden);
        stepTotal += seconds(start);
        const Array frame(std::vector<int32_t>{i}, {1});
        start = Clock::now();
        const Array codes = predictor({hidden, code0, seed, frame})[0];
        quillen::array::eval(codes);
        passTotal += seconds(start);
#ifdef QUILLEN_STEP_PROBE
        quillen::array::step_probe_reset();  // the predictor's steps are not the talker's
#endif
        start = Clock::now();
        hidden = talkerStep.layers(int(prompt.size()) + i);
        stepTotal += seconds(start);
#ifdef QUILLEN_STEP_PROBE
        probe.add(quillen::array::step_probe_lines());
#endif
      }
      round.step = stepTotal / frames;
      round.pass = passTotal / frames;
      results.push_back(round);
    }

    auto medianOf = [&](auto field) {
      std::vector<double> values;
      for (const Round& round : results) values.push_back(field(round));
      return median(values);
    };
    const double frame = medianOf([](const Round& x) { return x.frame; });
    const double step = medianOf([](const Round& x) { return x.step; });
    const double pass = medianOf([](const Round& x) { return x.pass; });
    const double bandwidth = medianOf([](const Round& x) { return x.bandwidth; });
    const double prefill = medianOf([](const Round& x) { return x.prefill; });
    // Ratios within each round, against that round's bandwidth.
    const double stepRatio = medianOf([&](const Round& x) { return x.step / (double(stepBytes) / x.bandwidth); });
    const double idleShare =
        medianOf([](const Round& x) { return x.busy + x.spinning > 0 ? x.spinning / (x.busy + x.spinning) : 0.0; });
    const double asleepShare = medianOf([](const Round& x) {
      const double all = x.busy + x.spinning + x.asleep;
      return all > 0 ? x.asleep / all : 0.0;
    });
    const double frameTarget = model.bits() == 4 ? 11 : 15;

    std::printf("threads: %d\n", quillen::array::thread_count());
    std::printf("weight_bits: %d\n", model.bits());
    std::printf("load_time: %.2f s\n", loadSeconds);
    std::printf("prompt_tokens: %zu\n", ids.size());
    std::printf("streaming_bandwidth: %.2f GB/s\n", bandwidth / 1e9);
    std::printf("bandwidth_readings: %d\n", rounds * readings);
    std::printf("talker_step_planned: %s\n", talkerStep.planned() ? "yes" : "no");
    std::printf("talker_step_head_planned: %s\n", talkerStep.headPlanned() ? "yes" : "no");
    std::printf("talker_step_weight_bytes: %.1f MB\n", double(stepBytes) / 1e6);
    std::printf("talker_step_floor_ms: %.2f ms\n", double(stepBytes) / bandwidth * 1e3);
    std::printf("talker_step_ms: %.2f ms\n", step * 1e3);
    std::printf("predictor_weight_bytes_per_frame: %.1f MB\n", double(predictorBytes) / 1e6);
    std::printf("predictor_pass_ms: %.2f ms\n", pass * 1e3);
    std::printf("predictor_gb_per_s: %.2f GB/s\n", double(predictorBytes) / pass / 1e9);
    // What the frame spends beyond the two halves timed apart: sampling, embeddings,
    // the alignment row, and whatever generate does that the halves do not.
    std::printf("frame_other_ms: %.2f ms\n", (frame - step - pass) * 1e3);
    std::printf("faster_than_real_time: %.2f x\n", (1.0 / cfg.frameRate) / frame);
    std::printf("pool_asleep_share: %.3f\n", asleepShare);
    std::printf("frame_time_ms: %.2f ms (target <= %.0f ms)\n", frame * 1e3, frameTarget);
    std::printf("talker_step_ratio_to_bandwidth: %.2f (target <= 1.25)\n", stepRatio);
    std::printf("idle_share: %.3f (target <= 0.10)\n", idleShare);
#ifdef QUILLEN_STEP_PROBE
    probe.print(quillen::array::pool_times().seconds_per_tick, bandwidth, double(stepBytes) / bandwidth * 1e6);
    printPoolProbe(probeMany, probeOne, frames);
#endif
    std::printf("prefill_48_ms: %.1f ms (target <= 40 ms)\n", prefill * 1e3);
    const bool met = frame * 1e3 <= frameTarget && stepRatio <= 1.25 && idleShare <= 0.10 && prefill <= 0.040;
    std::printf("verdict: %s\n", quick ? "none (quick run)" : met ? "pass" : "fail");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "talker bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
