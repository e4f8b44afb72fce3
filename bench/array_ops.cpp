// Benchmark of the array layer's element-wise and whole-array operations:
// streaming element-wise work against this machine's copy bandwidth measured
// in the same run, and the per-call cost of the small operations decoding
// makes every frame (softmax, arg-max, top-k over a 3072-wide row, embedding
// gathers, one-slot cache updates).
//
//   bench/array_ops [--threads N] [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_options.h"
#include "engine/array/all.h"

using namespace quillen::array;

namespace {

double seconds_of(const std::function<void()>& work) {
  // steady_clock is monotonic, so a change of the system time cannot distort an interval. The call
  // through std::function falls inside the measured time.
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median over rounds of the time of one call (each round runs `calls` calls).
double median_seconds(const std::function<void()>& work, int rounds, int calls) {
  work();  // warm caches and the buffer cache
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    // Timing the whole batch and dividing by its size keeps clock overhead and resolution from
    // swamping operations that last microseconds.
    times.push_back(seconds_of([&] {
                      for (int c = 0; c < calls; ++c) work();
                    }) /
                    calls);
  }
  std::sort(times.begin(), times.end());
  // The round counts used here are odd, so this is the true middle: index 1 of 3 or index 4 of 9.
  // An empty list would be read out of bounds, so rounds must be at least 1.
  return times[times.size() / 2];
}

void line(const char* name, double value, const char* unit) { std::printf("%s: %.3f %s\n", name, value, unit); }

// Dtype and shape are compared first because memcmp takes its length from x alone. The comparison
// is of bits, not values: 0.0 and -0.0 differ, while identical NaN patterns match.
bool same_bits(const Array& a, const Array& b) {
  Array x = contiguous(a), y = contiguous(b);
  return x.dtype() == y.dtype() && x.shape() == y.shape() && std::memcmp(x.raw_data(), y.raw_data(), x.nbytes()) == 0;
}

Array random_values(const Shape& shape, Dtype dtype, std::uint32_t seed) {
  std::vector<float> values(shape_size(shape));
  std::uint32_t state = seed;
  for (float& v : values) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same sequence on every
    // run.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly and map to [-4, 4): 0 gives -4, and 8388608 gives 0.5 *
    // 8 - 4 = 0.
    v = float(state >> 8) / 16777216.0f * 8.0f - 4.0f;
  }
  return Array(values, shape, dtype);
}

}  // namespace

int main(int argc, char** argv) {
  const quillen::bench::BenchOptions options = quillen::bench::parseBenchOptions(
      argc, argv, "array_ops",
      "usage: array_ops [--threads N] [--quick]\n"
      "Element-wise throughput against copy bandwidth, and per-call cost of small operations.\n");
  const int threads = options.threads;
  const bool quick = options.quick;
  set_thread_count(threads);
  const int rounds = quick ? 3 : 9;
  const int elements = quick ? (4 << 20) : (16 << 20);  // well beyond L3 when not quick
  std::printf("threads: %d\n", thread_count());

  // Reference: a streaming copy on all threads, bytes read plus written.
  std::vector<float> source(static_cast<std::size_t>(elements), 1.0f), target(static_cast<std::size_t>(elements));
  const double copy = median_seconds(
      [&] {
        parallel_for(elements, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
          std::memcpy(target.data() + begin, source.data() + begin, std::size_t(end - begin) * 4);
        });
      },
      rounds, 1);
  // Each float counts 4 bytes read and 4 written. With 4194304 elements and a 2 ms copy, that is
  // 33554432 bytes / 0.002 s, about 16.8 GB/s.
  const double bandwidth = 2.0 * 4 * elements / copy / 1e9;
  line("copy_bandwidth", bandwidth, "GB/s");

  Array a32 = random_values({elements}, float32, 1), b32 = random_values({elements}, float32, 2);
  Array a16 = astype(a32, bfloat16), b16 = astype(b32, bfloat16);
  struct Stream {
    const char* name;
    std::function<Array()> op;
    // Bytes read plus written by one call, counted as for the copy so that the two rates can be
    // divided. Adding float32 moves 4 + 4 + 4 = 12 per element; converting to bfloat16 moves 4 + 2
    // = 6.
    double bytes;
  };
  const Stream streams[] = {
      {"add_f32", [&] { return a32 + b32; }, 12.0 * elements},
      {"multiply_bf16", [&] { return a16 * b16; }, 6.0 * elements},
      {"scale_bf16", [&] { return a16 * 0.5f; }, 4.0 * elements},
      {"astype_f32_to_bf16", [&] { return astype(a32, bfloat16); }, 6.0 * elements},
      {"exp_f32", [&] { return exp(a32); }, 8.0 * elements},
      {"sigmoid_bf16", [&] { return sigmoid(a16); }, 4.0 * elements},
  };
  // Starts far above any realistic ratio so that the first measurement replaces it.
  double worst_ratio = 1e9;
  bool equal = true;
  for (const auto& s : streams) {
    const double t = median_seconds([&] { (void)s.op(); }, rounds, 1);
    const double rate = s.bytes / t / 1e9;
    line((std::string(s.name) + "_throughput").c_str(), rate, "GB/s");
    const double ratio = rate / bandwidth;
    line((std::string(s.name) + "_ratio_to_copy").c_str(), ratio, "");
    worst_ratio = std::min(worst_ratio, ratio);
    set_thread_count(1);
    Array one = s.op();
    // The count must be restored before the second run, or both results would come from one thread
    // and the next stream would be timed on one.
    set_thread_count(threads);
    equal = equal && same_bits(one, s.op());
  }

  // Small operations of one decoding frame.
  const int calls = quick ? 200 : 2000;
  Array logits = random_values({1, 3072}, float32, 3);
  Array table = random_values({3072, 1024}, bfloat16, 4);
  Array id(std::vector<std::int32_t>{1234}, {1});
  Array ids = astype(arange(0.0, 200.0, 1.0), int32);
  Array cache = zeros({1, 8, 4096, 128}, bfloat16);
  Array key = random_values({1, 8, 1, 128}, float32, 5);
  Array row = random_values({1, 1024}, bfloat16, 6), weight = random_values({1024}, bfloat16, 7);
  // Captured by reference, so the position carries over from call to call, including the warm-up
  // and all rounds.
  int slot = 0;
  struct Small {
    const char* name;
    std::function<void()> op;
  };
  const Small smalls[] = {
      {"multiply_1x1024_bf16", [&] { (void)(row * weight); }},
      {"softmax_1x3072", [&] { (void)softmax(logits, -1); }},
      {"argmax_1x3072", [&] { (void)argmax(logits, -1); }},
      {"topk50_1x3072", [&] { (void)topk(logits, 50, -1); }},
      {"take_1_row_of_3072x1024_bf16", [&] { (void)take(table, id, 0); }},
      {"take_200_rows_of_3072x1024_bf16", [&] { (void)take(table, ids, 0); }},
      {"slice_update_1_slot_bf16_cache",
       [&] {
         slice_update_in_place(cache, key, {0, 0, slot, 0}, {1, 8, slot + 1, 128});
         // Wrapping keeps the end bound slot + 1 within the 4096 positions: after 4095 comes 0. A
         // full run makes 1 + 9 * 2000 = 18001 calls, so it does wrap.
         slot = (slot + 1) % 4096;
       }},
  };
  for (const auto& s : smalls) {
    line((std::string(s.name) + "_per_call").c_str(), median_seconds(s.op, rounds, calls) * 1e6, "us");
  }
  set_thread_count(1);
  // top-k runs on the 3072-row table here, not on the single row timed above, which gives the
  // threads many rows to divide.
  Array p1 = softmax(logits, -1), k1 = topk(table, 50, -1);
  set_thread_count(threads);
  equal = equal && same_bits(p1, softmax(logits, -1)) && same_bits(k1, topk(table, 50, -1));

  std::printf("one_and_n_threads_equal: %s\n", equal ? "yes" : "no");
  std::printf("worst_elementwise_ratio_to_copy: %.3f (target >= 0.5)\n", worst_ratio);
  // The exit status reflects bit equality alone; a ratio below the printed target does not fail
  // the run.
  return equal ? 0 : 1;
}
