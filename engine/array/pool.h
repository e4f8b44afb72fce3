// The array layer's one thread pool.
//
//   // rows of the output, at least 16 rows per task
//   parallel_for(rows, 16, [&](std::int64_t begin, std::int64_t end) {
//     for (std::int64_t r = begin; r < end; ++r) out_row(r);
//   });
//
// Determinism rule: split work by OUTPUT elements (rows, columns, blocks of
// outputs) only, never inside a reduction. Each output is then computed by the
// same instruction sequence whatever the thread count, so results are
// bit-identical for 1 and N threads. The chunk boundaries depend only on
// `count` and `grain`, never on the thread count.
//
// Threads: `parallel_for` may be called from any thread. The calling thread
// takes part in the work. A call made from inside a running body, or while
// another thread's call is using the pool, runs inline on the caller (same
// results, no deadlock). Workers spin briefly after a job, then sleep on a
// condition variable, so an idle pool costs nothing.
//
// OpenBLAS: the pool's start-up sets OpenBLAS to one thread, so cblas calls
// made inside a body never start OpenBLAS's own pool. Call
// `blas_single_threaded()` before any direct cblas use outside a body.
//
// Errors: an exception thrown by a body is caught, the remaining chunks are
// skipped, and the first exception is rethrown on the calling thread.
//
// Side lane: a second stream of work beside the caller's, such as decoding audio
// while the next frames are generated.
//
//   side_lane_submit([&] { decoder.decodeChunk(stream, rows); });  // returns at once
//   ...                                                           // parallel_for as usual
//   side_lane_wait();                                             // rethrows a task's error
//
// Tasks run one at a time, in the order given, on a thread of the array layer.
// Their parallel_for calls go to the lane's own workers, never to the pool, so
// each set of workers has one caller and neither waits for the other. The lane's
// threads are started at its first use and kept for the life of the process, as
// the pool's are; its workers spin briefly after a job, then sleep. OpenBLAS is
// never to be called from the pool and the lane at once: a caller whose own work
// includes large products waits for the lane first.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace quillen::array {

// Number of threads a parallel_for uses, counting the caller. Default: the
// QUILLEN_THREADS environment variable when set to a positive integer (read
// once, at the first use of the pool), else the physical cores this process
// may run on (its CPU affinity, one thread per core), capped at 16.
int thread_count();

// Sets the thread count (clamped to 1..256). Waits for a running
// parallel_for to finish; the workers are restarted with the new count.
// Throws std::logic_error when called from inside a parallel_for body.
void set_thread_count(int threads);

// Makes OpenBLAS single-threaded (idempotent; done by the pool at start-up).
void blas_single_threaded();

// Queues a task on the side lane and returns. Tasks run in submission order,
// each alone. After a task throws, the tasks queued behind it are dropped until
// side_lane_wait reports the error. Any thread may submit; tasks may not submit
// or wait (std::logic_error).
void side_lane_submit(std::function<void()> task);

// Waits until every task submitted so far has run, then rethrows the first
// exception one of them threw since the last wait. Throws std::logic_error when
// called from a side-lane task.
void side_lane_wait();

// Waits for the side lane when it goes out of scope, so no task outlives what it
// reads or writes, also when the code that submitted it throws. An error a task
// threw is dropped there: it is already on its way out, or nobody waits for it.
struct SideLaneDrain {
  SideLaneDrain() = default;
  SideLaneDrain(const SideLaneDrain&) = delete;
  SideLaneDrain& operator=(const SideLaneDrain&) = delete;
  ~SideLaneDrain() {
    try {
      side_lane_wait();
    } catch (...) {}
  }
};

// Threads of the side lane, counting the thread that runs the tasks: by default
// default_side_lane_threads(thread_count(), the usable physical cores);
// set_side_lane_thread_count(0) returns to that default. A change applies from
// the next task that finds the lane idle. Values are clamped to 0..256.
int side_lane_thread_count();
void set_side_lane_thread_count(int threads);

// The side lane's size when none is set: the cores a pool of `pool_threads` leaves
// free of `cores`, so that a smaller pool's spare cores decode beside it, but at
// least half the pool (at least 1) and at most as many threads as the pool has.
int default_side_lane_threads(int pool_threads, int cores);

// Memory the pool's workers read into their caches once they have done their part
// of a job, until the next job comes: the data the next job is expected to read.
// Worker i of n threads reads, of every span, the bytes of blocks
// [blocks * i / n, blocks * (i + 1) / n) — the blocks an affine job over `blocks`
// blocks gives it first — in order, and never past `bytes`. A span may count its
// own blocks, and read only the first `read_per_block` bytes of each (the rows
// in use of a key/value head's cache). Only prefetches: no result depends on
// it, and memory that is gone by then is harmless.
struct ReadAhead {
  struct Span {
    const void* data = nullptr;
    std::int64_t bytes = 0;  // of the whole span
    std::int64_t bytes_per_block = 0;
    std::int64_t blocks = 0;          // 0: the ReadAhead's
    std::int64_t read_per_block = 0;  // 0: all of each block
  };
  Span spans[6];
  std::int64_t blocks = 0;
  // Read whole by every thread of a region, into its nearest cache, as a
  // for_rows it waited for ends (and only there): what every thread of the next
  // step reads first, such as a product's input row, which the other cores have
  // just written, and its norm's weights.
  struct Row {
    const void* data = nullptr;
    std::int64_t bytes = 0;
  };
  Row every_thread[2];
};

namespace detail {
using RangeFunction = void (*)(void* context, std::int64_t begin, std::int64_t end);
void parallel_for_impl(std::int64_t count, std::int64_t grain, RangeFunction function, void* context);
void parallel_for_affine_impl(std::int64_t count, std::int64_t min_grain, RangeFunction function, void* context,
                              const ReadAhead* read_ahead);

// Tests: `hook(index)` runs first thing on every worker the pool starts from now
// on (index 1..n-1), before the worker looks for a job, so a test can hold
// workers back until a job is published. nullptr removes it.
using WorkerStartHook = void (*)(int index);
void set_worker_start_hook(WorkerStartHook hook);
}  // namespace detail

// Runs body(begin, end) over [0, count) in chunks of `grain` items (the last
// chunk may be shorter), spread over the pool. grain < 1 counts as 1. With one
// chunk, or one thread, the body runs inline. Returns when every chunk is done.
template <typename Body>
void parallel_for(std::int64_t count, std::int64_t grain, Body&& body) {
  using BodyType = std::remove_reference_t<Body>;
  detail::parallel_for_impl(
      count, grain,
      [](void* context, std::int64_t begin, std::int64_t end) { (*static_cast<BodyType*>(context))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Like parallel_for, for bodies whose results do not depend on the split at all
// (each output computed alone, as matrix-vector rows are) over data that is read
// again soon, as a layer's weights are: thread i of the pool (the caller counts as
// 0) owns the i-th of thread_count() equal runs of whole min_grains and works
// through it from the front, so the same items go to the same core every call and
// stay in its caches. A thread done with its own run takes single min_grains from
// the ends of the others'. Chunks are whole min_grains but for the one at `count`.
// With one thread, or inline, body(0, count) runs once. `read_ahead`, when given,
// is what the workers read while they wait for the next job (see ReadAhead); it is
// copied before the call returns.
template <typename Body>
void parallel_for_affine(std::int64_t count, std::int64_t min_grain, Body&& body,
                         const ReadAhead* read_ahead = nullptr) {
  using BodyType = std::remove_reference_t<Body>;
  detail::parallel_for_affine_impl(
      count, min_grain,
      [](void* context, std::int64_t begin, std::int64_t end) { (*static_cast<BodyType*>(context))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)), read_ahead);
}

// A job in which every thread of the pool runs the same body at once, moving from
// step to step without handing each step to the pool anew: a for_rows returns
// once all its rows are done, so the next step reads them.
//
//   parallel_region([&](ParallelRegion& region) {
//     region.for_rows(outputs, 16, [&](std::int64_t begin, std::int64_t end) { first(begin, end); });
//     // every row of `first` is written here, on every thread
//     region.for_rows(outputs, 16, [&](std::int64_t begin, std::int64_t end) { second(begin, end); });
//   });
//
// Any thread may call it. The caller is thread 0. A worker that joins only after the caller has finished
// the body skips it, so work belongs in for_rows (which any thread may take) or
// behind a barrier (which waits for every thread). The region runs inline (one
// thread, barriers free) where parallel_for would: one thread, a call from
// inside a body, or a pool in use by another caller. A body that throws stops
// the region: waits on the other threads then throw an internal exception that
// ends their bodies (bodies must let it pass), and the first error is rethrown on
// the caller. Time a worker waits in a region counts as spinning in pool_times().
class ParallelRegion {
 public:
  // This thread's index, 0 (the caller) .. threads() - 1.
  int thread() const { return thread_; }
  int threads() const { return threads_; }

  // Returns once every thread of the region has reached it. Spins (yielding now
  // and then); no system call in the usual case. A thread that waits reads its
  // part of `read_ahead` (see ReadAhead), when given, into its caches meanwhile.
  void barrier(const ReadAhead* read_ahead = nullptr);

  // body(begin, end) over [0, count), split by rows as parallel_for_affine splits
  // them (each thread's run first, then single min_grains taken from the others),
  // so the same rows go to the same threads every call. Every thread must make
  // the same for_rows calls in the same order, with the same count and
  // min_grain; each runs its chunks with its own body. Returns once every row is
  // done, reading its part of `read_ahead` meanwhile and its every_thread rows
  // as it leaves. A thread that comes late finds its run taken by the others and
  // skips what ended without it, so a descheduled thread delays nobody; code
  // between two for_rows may therefore run on a thread after the others have
  // moved on.
  template <typename Body>
  void for_rows(std::int64_t count, std::int64_t min_grain, Body&& body, const ReadAhead* read_ahead = nullptr) {
    using BodyType = std::remove_reference_t<Body>;
    for_rows_impl(
        count, min_grain,
        [](void* context, std::int64_t begin, std::int64_t end) { (*static_cast<BodyType*>(context))(begin, end); },
        const_cast<void*>(static_cast<const void*>(&body)), read_ahead);
  }

  // body() on the caller (thread 0) alone, once every row of the for_rows before
  // it is done, while the other threads wait for it before going on: serial
  // work between steps, such as making the next step's input from what the step
  // before wrote. Waiting, they read their part of `read_ahead`, and its
  // every_thread rows as they leave. Unlike a barrier it waits for no thread but
  // the caller, so a late thread delays nobody. Every thread must make the same
  // serial calls, in the same order among its for_rows. What body throws ends the
  // region as a step's error does.
  template <typename Body>
  void serial(Body&& body, const ReadAhead* read_ahead = nullptr) {
    if (thread_ == 0) body();
    serial_done(read_ahead);
  }

  // For the pool: a region of `threads` threads sharing `shared` (null inline).
  ParallelRegion(void* shared, int thread, int threads) : shared_(shared), thread_(thread), threads_(threads) {}

 private:
  void for_rows_impl(std::int64_t count, std::int64_t min_grain, void (*function)(void*, std::int64_t, std::int64_t),
                     void* context, const ReadAhead* read_ahead);
  void serial_done(const ReadAhead* read_ahead);
  void* shared_;
  int thread_;
  int threads_;
  std::int64_t serials_ = 0;        // serial calls so far
  std::int64_t steps_ = -1;         // for_rows calls so far, less one
  std::int64_t blocks_before_ = 0;  // of those calls, summed
};

namespace detail {
using RegionFunction = void (*)(void* context, ParallelRegion& region);
void parallel_region_impl(RegionFunction function, void* context, const ReadAhead* read_ahead);
}  // namespace detail

// Runs body(region) on every thread of the pool at once (see ParallelRegion) and
// returns when all are done. `read_ahead`, when given, is what the workers read
// once they leave the region, as after parallel_for_affine.
template <typename Body>
void parallel_region(Body&& body, const ReadAhead* read_ahead = nullptr) {
  using BodyType = std::remove_reference_t<Body>;
  detail::parallel_region_impl(
      [](void* context, ParallelRegion& region) { (*static_cast<BodyType*>(context))(region); },
      const_cast<void*>(static_cast<const void*>(&body)), read_ahead);
}

// Where the pool's workers spent their time, summed over every worker the pool has
// run since it was made (the threads that call parallel_for are not counted):
//   busy      inside a job: running its chunks
//   spinning  awake between jobs, looking for the next one (and reading ahead)
//   asleep    waiting on the condition variable after spinning
// Each worker keeps its own running totals on a cache line of its own and adds an
// interval when it ends (a wait when the next job or wake-up comes, a job when it
// leaves it), so a reading lags by at most each worker's current interval. These
// are wall-clock intervals, not CPU time: a worker the system has descheduled
// counts in the state it was in. The counting changes no result, and nothing is
// shared until someone reads.
//
//   const PoolTimes before = pool_times();
//   run_the_frame_loop();
//   const PoolTimes during = pool_times() - before;
//   std::printf("idle_share: %.3f\n", during.idle_share());
//
// Totals are in ticks of the CPU's time-stamp counter and only grow, across
// set_thread_count too. Any thread may call pool_times().
struct PoolTimes {
  std::uint64_t busy_ticks = 0;
  std::uint64_t spinning_ticks = 0;
  std::uint64_t asleep_ticks = 0;
  double seconds_per_tick = 0;  // the counter's rate, measured since the pool was made

  double busy_seconds() const { return double(busy_ticks) * seconds_per_tick; }
  double spinning_seconds() const { return double(spinning_ticks) * seconds_per_tick; }
  double asleep_seconds() const { return double(asleep_ticks) * seconds_per_tick; }
  // Spinning over spinning plus busy: the share of the workers' awake time spent
  // idle. 0 when they were neither.
  double idle_share() const {
    const std::uint64_t awake = busy_ticks + spinning_ticks;
    return awake ? double(spinning_ticks) / double(awake) : 0.0;
  }
};
PoolTimes pool_times();
// The ticks between two readings, at the later reading's rate.
PoolTimes operator-(const PoolTimes& later, const PoolTimes& earlier);

#ifdef QUILLEN_STEP_PROBE
// Measuring builds only: the workers' time of pool_times() by the kind of job it
// is near. The jobs any caller publishes from now on are of `kind`.
enum class ProbeJobKind { other, talker, predictor };
void probe_job_kind(ProbeJobKind kind);
struct PoolProbe {
  std::uint64_t between[3][3] = {};  // spinning between jobs: [kind of the job before][kind of the one after]
  std::uint64_t in_job[3] = {};      // spinning inside regions: at a step's end, a barrier, a serial section
  std::uint64_t in_serial[3] = {};   // of which at serial sections
  std::uint64_t busy[3] = {};        // busy (in jobs, beyond those waits)
};
PoolProbe pool_probe();  // the shared pool's, summed over its workers since it was made
#endif

// A grain that gives each chunk about `target_work` units of work when one item
// costs `work_per_item` units (both > 0); at least 1. Helps pick grains so that
// small arrays stay on one thread.
std::int64_t grain_for(std::int64_t work_per_item, std::int64_t target_work = 1 << 15);

}  // namespace quillen::array
