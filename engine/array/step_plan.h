// A single position's pass through a fixed list of steps — quantised products
// (plain, added onto a residual, gated), grouped-query attention over a
// key/value cache, RMS norms — made once and run many times as ONE pool job: the
// threads move from step to step at barriers instead of the caller handing each
// operation to the pool with array set-up in between.
//
//   StepPlan plan;
//   StepPlan::Buffer x = plan.buffer(width, bfloat16);
//   StepPlan::Buffer qkv = plan.product(x, qkv_weights, StepPlan::RowNorm{ln1, eps});
//   StepPlan::AttentionOutput heads = plan.attention({qkv, 16, 8, 128, qn, kn, eps, theta, scale, keys, values});
//   StepPlan::Buffer attended = plan.product_added(x, heads.out, o_weights);
//   ...
//   plan.write(x, next);                                // [.., width] of the buffer's dtype
//   plan.run({position, position, window, position + 1});
//   Array hidden = plan.array(last);                    // shares the buffer
//
// Every step computes each output row with the same row functions and kernels
// as the plain operation it stands for (rms_norm, quantized_matmul and its
// _add/_silu forms, rms_norm_rope, scaled_dot_product_attention with the cache
// written as slice_update_in_place writes it), so results are bit for bit those
// of the plain calls, on any thread count. Work is split by output rows (of a
// product) and key/value heads (of attention) only.
//
// Ownership: the plan owns its buffers and holds references to the weights and
// caches it was given (arrays share storage), which must not be resized while it
// lives. Threads: one thread at a time builds or runs a plan; run() uses the
// pool. Errors: array::ArrayError when a step's operands do not fit, at build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/array/array.h"

namespace quillen::array {

class StepPlan {
 public:
  using Buffer = int;  // a row of values the plan owns, by index

  // One quantised matrix [outputs, inputs] in the affine format (transposed use).
  struct QuantizedWeights {
    Array words;  // [outputs, inputs * bits / 32] uint32
    Array scales;
    std::optional<Array> biases;
    int group_size = 64;
    int bits = 8;
  };

  // rms_norm(input, weight, eps) applied to a product's input first. Each thread
  // norms the row for itself, which costs less than a barrier.
  struct RowNorm {
    Array weight;
    float eps = 1e-6f;
  };

  // Grouped-query attention of one position, from a joined q | k | v row.
  struct Attention {
    Buffer joined = -1;  // heads + 2 kv_heads rows of head_dim values
    int heads = 0, kv_heads = 0, head_dim = 0;
    Array query_norm, key_norm;  // [head_dim]: per-head RMS norms before the rotation
    float eps = 1e-6f;
    float rope_base = 10000.0f;
    float scale = 1.0f;
    // [1, kv_heads, capacity, head_dim], packed, one floating type for both; the
    // new key and value are written at the run's slot. When not given, the plan
    // makes its own of `capacity` slots in the keys' type (which the values must
    // then have too).
    Array key_cache, value_cache;
    int capacity = 0;
  };
  struct AttentionOutput {
    Buffer out = -1;               // [heads * head_dim]: each query head's attention
    Buffer queries = -1;           // [heads * head_dim]: the normed, rotated queries
    Array key_cache, value_cache;  // the caches it reads and writes: those given, or the plan's own
  };

  // Where a run's position is: the rotary position, the cache slot written, the
  // keys attended (cache rows [0, keys)) and, when masked, the keys visible
  // (rows [0, visible)); visible < 0 attends every key without a mask.
  struct Position {
    int64_t rotary = 0;
    int64_t slot = 0;
    int64_t keys = 0;
    int64_t visible = -1;
  };

  // A new buffer of `values` elements of a floating `dtype`.
  Buffer buffer(int64_t values, Dtype dtype);
  // out = in · wᵀ, in normed first when `norm` is given.
  Buffer product(Buffer in, const QuantizedWeights& weights, const std::optional<RowNorm>& norm = std::nullopt);
  // out = residual + in · wᵀ, as quantized_matmul_add forms it.
  Buffer product_added(Buffer residual, Buffer in, const QuantizedWeights& weights,
                       const std::optional<RowNorm>& norm = std::nullopt);
  // out = SiLU(gate) * up of the product's halves, as quantized_matmul_silu forms it.
  Buffer product_gated(Buffer in, const QuantizedWeights& weights, const std::optional<RowNorm>& norm = std::nullopt);
  // rms_norm(in, weight, eps).
  Buffer rms_norm(Buffer in, const Array& weight, float eps);
  AttentionOutput attention(const Attention& attention);

  // Work on a product's output rows while they are still in the caches of the
  // thread that wrote them, instead of after the job: called by each thread of a
  // run, once per chunk, with the rows [begin, end) it has just written and its
  // index in the run (0, the caller, .. thread_count() - 1). It runs inside the
  // job: it must not wait on the other threads, and what it throws ends the run
  // as a step's error does. Replaces the step's hook; an empty one removes it.
  // Throws ArrayError when `step` is not a product step.
  using RowsWritten = std::function<void(int thread, int64_t begin, int64_t end)>;
  void after_rows(std::size_t step, RowsWritten hook);

  // Copies `values` (as many elements as the buffer, of its dtype) into it.
  void write(Buffer buffer, const Array& values);
  // The buffer as a 1-d array sharing its storage; valid while the plan lives,
  // its values those of the last run.
  Array array(Buffer buffer) const;
  Dtype dtype(Buffer buffer) const;

  // Every step in order, as one pool job.
  void run(const Position& position);
  // Steps [first, end) in order, as one pool job: a pass in parts, as when two
  // positions take each part in turn (each part's inputs then as the part before
  // left them, for its position).
  void run(const Position& position, std::size_t first, std::size_t end);
  // Steps [first, end) of each range in turn, as one pool job: a pass that leaves
  // steps out, such as the heads of the groups it does not draw. Throws
  // ArrayError when a range lies outside the plan or a step is listed twice.
  struct Range {
    std::size_t first = 0, end = 0;
  };
  void run(const Position& position, std::span<const Range> ranges);
  // Parts in turn, each at its own position, as one pool job: a pass over
  // several positions whose steps alternate, as when steps of their own for each
  // position share the caches, or several passes through the same steps. A step
  // may be listed in several parts at different positions, and runs once for
  // each. Throws ArrayError when a range lies outside the plan, a step is listed
  // twice at the same position, or a part's position does not fit the caches.
  struct Part {
    Position position;
    Range range;
    bool section_after = false;  // the run's section follows this part
  };
  void run(std::span<const Part> parts);
  // The same, with section(p) after each part p marked `section_after`: run by the
  // caller alone, once every thread is done with that part and before any starts
  // the next (which the others read the first weights of meanwhile). For serial
  // work that the next part needs, such as drawing a code from the logits a part
  // made and writing its embedding into the input the next part reads. Array
  // operations it makes run on the caller alone, as inside any pool job. What it
  // throws ends the run as a step's error does, and is rethrown here; a part
  // marked for a section in a run given none is refused (ArrayError).
  using Section = std::function<void(std::size_t part)>;
  void run(std::span<const Part> parts, const Section& section);
  // Steps added so far: where the next one added will be.
  std::size_t step_count() const;

  StepPlan();
  ~StepPlan();
  StepPlan(StepPlan&&) noexcept;
  StepPlan& operator=(StepPlan&&) noexcept;
  StepPlan(const StepPlan&) = delete;
  StepPlan& operator=(const StepPlan&) = delete;

  struct Steps;  // the step records, private to step_plan.cpp

 private:
  std::unique_ptr<Steps> steps_;
};

#ifdef QUILLEN_STEP_PROBE
// Measuring builds only: what every planned step cost, summed over the runs since
// the last reset, per kind and shape of step ("product_gated 1024x3072 normed").
//   work_ticks  per thread: inside its chunks
//   prepare_ticks  per thread: of which preparing a product's input (norm, fixed point)
//   wait_ticks  per thread: in the step but not in a chunk (the end's wait, mostly)
//   wall_ticks  the caller's time from entering the step to leaving it
// and, per thread, of its chunks: how many; its first (ticks, rows, and when it
// started, in ticks into the step); those taken from other threads' runs.
// Ticks of the time-stamp counter (pool_times().seconds_per_tick). Call between runs.
struct StepProbeLine {
  std::string step;
  int64_t steps = 0;         // step runs counted
  int64_t weight_bytes = 0;  // read per step run (products)
  double wall_ticks = 0, work_ticks = 0, wait_ticks = 0, max_work_ticks = 0, prepare_ticks = 0;  // per step run
  int64_t rows = 0;  // of the step, over all threads
  double chunks = 0, first_ticks = 0, first_rows = 0, first_start_ticks = 0, taken_ticks = 0, taken_rows = 0;
  // Per step run: from the first thread's start to the last's; from the mean
  // thread's last chunk end to the last one's; from that to the mean thread's leaving.
  double start_spread_ticks = 0, last_end_late_ticks = 0, leave_lag_ticks = 0;
};
std::vector<StepProbeLine> step_probe_lines();
void step_probe_reset();
#endif

}  // namespace quillen::array
