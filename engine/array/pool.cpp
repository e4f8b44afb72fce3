// The layer's thread pool. A job lives on the caller's stack; workers find it
// through `current_job`. Its chunks are split into one run per thread, which that
// thread works through from the front while idle threads take from the backs.
// Nothing is counted on a line every thread writes: a cross-core round trip
// costs about 100 ns here, and a handful of contended counters per job made an
// empty job cost microseconds. Instead each worker says, on a line of its own,
// which job it entered and which it let go of; once every chunk is taken the
// caller closes the job and waits only for the workers inside it.
#include "engine/array/pool.h"

#include <immintrin.h>
#include <sched.h>
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int threads);

namespace quillen::array {
namespace {

constexpr auto kSpinTime = std::chrono::microseconds(200);

// One thread's run of a job, in blocks: [front, back) packed in one word, so the
// owner (taking from the front) and thieves (from the back) agree by CAS.
// In a region, each thread also counts the blocks it has run, on a line of its
// own: one writer each, so finishing a block takes no locked write to a line
// the others are reading.
struct alignas(64) OwnedRange {
  std::atomic<std::uint64_t> span{0};
  alignas(64) std::atomic<std::int64_t> blocks_done{0};  // regions only: by this thread, every step so far
};

// A worker's side of the handshake with the caller of a job (see the top).
struct alignas(64) WorkerSlot {
  std::atomic<std::uint64_t> entered{0};   // sequence number of the last job it entered
  std::atomic<std::uint64_t> finished{0};  // ... and of the last one it let go of
};

// A worker's totals for pool_times(), in time-stamp-counter ticks (a few ns to
// read, against about 50 for the steady clock). Only its worker writes them.
struct alignas(64) WorkerTimes {
  std::atomic<std::uint64_t> busy{0};
  std::atomic<std::uint64_t> spinning{0};
  std::atomic<std::uint64_t> asleep{0};
#ifdef QUILLEN_STEP_PROBE
  // By kind of job (ProbeJobKind): spinning between jobs [before][after], waiting
  // inside regions, and busy beyond those waits.
  std::atomic<std::uint64_t> between[3][3] = {};
  std::atomic<std::uint64_t> in_job[3] = {};
  std::atomic<std::uint64_t> in_serial[3] = {};  // of in_job: at serial sections
  std::atomic<std::uint64_t> busy_in[3] = {};
#endif
};

#ifdef QUILLEN_STEP_PROBE
std::atomic<int> probe_kind{0};  // of the jobs published from now on
#endif

std::uint64_t ticks() { return __rdtsc(); }

// Single writer, so a plain load and store; a tick count that went back (a move to
// a core whose counter lags) adds nothing.
void add_ticks(std::atomic<std::uint64_t>& total, std::uint64_t from, std::uint64_t to) {
  if (to > from) total.store(total.load(std::memory_order_relaxed) + (to - from), std::memory_order_relaxed);
}

struct RegionShared;

struct Job {
  detail::RangeFunction function = nullptr;
  void* context = nullptr;
  std::int64_t count = 0;
  std::int64_t grain = 1;
  bool affine = false;           // a run of blocks is one call; else every block (chunk) is
  OwnedRange* ranges = nullptr;  // one per thread, in blocks of `grain` items
  int range_count = 0;
  const ReadAhead* read_ahead = nullptr;
  RegionShared* region = nullptr;  // a parallel_region: every thread runs its body
#ifdef QUILLEN_STEP_PROBE
  int probe_kind = 0;
#endif
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;

  void fail(std::exception_ptr thrown) {
    std::lock_guard lock(error_mutex);
    if (!error) error = std::move(thrown);
    failed.store(true, std::memory_order_relaxed);
  }
};

// What the threads of a parallel_region share. The barrier is one counter and
// one generation word, each on a line of its own: the last thread to arrive
// resets the counter, then moves the generation on, which releases the others.
//
// A for_rows waits for rows, not threads. Every thread counts the blocks of its
// for_rows calls so far, which are the same on every thread, and a step is over
// once the blocks the threads have run reach the sum through it: no
// thread sets a step up for the others, so a step's start costs no hand-off,
// and a thread the system has descheduled holds nobody up: the first thread to
// look at a run of an earlier step (its owner or another) fills it for the
// current one, the others take its blocks, and the late thread skips the steps
// that ended without it. Each run is tagged with its step, so a thread that
// looked at a run of an earlier step can never take a block of a later one.
struct RegionShared {
  detail::RegionFunction function = nullptr;
  void* context = nullptr;
  int threads = 1;
  OwnedRange* ranges = nullptr;  // one per thread, reused by every for_rows
  Job* job = nullptr;            // its failed flag stops the region
  alignas(64) std::atomic<int> arrived{0};
  alignas(64) std::atomic<std::uint32_t> generation{0};
  alignas(64) std::atomic<std::int64_t> serials_done{0};  // serial calls the caller has finished
};

// A tagged run of blocks: front and back in 20 bits each, the step's low 24 bits
// (a region would need 2^24 steps for a stale tag to match).
constexpr std::int64_t kMaxStepBlocks = (std::int64_t(1) << 20) - 1;
constexpr std::uint64_t kSpanMask = 0xFFFFF;
std::uint64_t tagged_span(std::uint64_t front, std::uint64_t back, std::int64_t step) {
  return front | (back << 20) | (std::uint64_t(step & 0xFFFFFF) << 40);
}
// Whether a run tagged `tag` is of a step before `step` (else of it or a later one).
bool tag_is_earlier(std::uint64_t tag, std::int64_t step) {
  const std::uint64_t behind = (std::uint64_t(step) - tag) & 0xFFFFFF;
  return behind != 0 && behind < (std::uint64_t(1) << 23);
}

// Thrown by a barrier once another thread of the region has failed, to end this
// thread's body; the region's first real error is what reaches the caller.
struct RegionAbandoned {};

// Ticks this worker waited at region barriers during its current job, which
// pool_times() counts as spinning rather than busy.
thread_local std::uint64_t region_wait_ticks = 0;
#ifdef QUILLEN_STEP_PROBE
thread_local std::uint64_t region_serial_ticks = 0;  // of those, at serial sections
#endif

// Spins for a condition that other threads make true within microseconds,
// yielding now and then in case one of them is waiting for a CPU.
template <typename Done>
void spin_until(Done&& done) {
  for (int spins = 1; !done(); ++spins) {
    _mm_pause();
    if (spins % 1024 == 0) std::this_thread::yield();
  }
}

thread_local bool inside_pool_body = false;
thread_local int pool_thread_index = 0;  // workers 1..n-1; any calling thread is 0

std::atomic<detail::WorkerStartHook> worker_start_hook{nullptr};

// A worker's part of a ReadAhead, read a little at a time between looks for the
// next job.
class PendingReads {
 public:
  void take(const ReadAhead& read, int index, int threads) {
    count_ = 0;
    for (const ReadAhead::Span& span : read.spans) {
      if (!span.data || span.bytes <= 0) continue;
      const std::int64_t blocks = span.blocks > 0 ? span.blocks : read.blocks;
      const std::int64_t first = blocks * index / threads, last = blocks * (index + 1) / threads;
      const char* data = static_cast<const char*>(span.data);
      if (span.read_per_block <= 0 || span.read_per_block >= span.bytes_per_block) {
        add(data, first * span.bytes_per_block, std::min(span.bytes, last * span.bytes_per_block));
        continue;
      }
      for (std::int64_t block = first; block < last; ++block) {
        const std::int64_t begin = block * span.bytes_per_block;
        add(data, begin, std::min(span.bytes, begin + span.read_per_block));
      }
    }
    current_ = 0;
  }
  bool empty() const { return current_ >= count_; }
  // Prefetches up to `lines` more cache lines, run by run (weights first, as the
  // product reads them together).
  void read_some(int lines) {
    for (; lines > 0 && current_ < count_; --lines) {
      Run& run = runs_[current_];
      _mm_prefetch(run.next, _MM_HINT_T1);
      run.next += 64;
      if (run.next >= run.end) ++current_;
    }
  }

 private:
  // Bytes [begin, end) of data, while there is room (the rest is not read ahead).
  void add(const char* data, std::int64_t begin, std::int64_t end) {
    if (begin < end && count_ < kRuns) runs_[count_++] = {data + begin, data + end};
  }

  struct Run {
    const char* next = nullptr;
    const char* end = nullptr;
  };
  static constexpr int kRuns = 16;
  Run runs_[kRuns];
  int count_ = 0;
  int current_ = 0;
};

void run_blocks(Job& job, std::int64_t first_block, std::int64_t blocks) {
  if (job.failed.load(std::memory_order_relaxed)) return;
  try {
    if (job.affine) {
      job.function(job.context, first_block * job.grain, std::min(job.count, (first_block + blocks) * job.grain));
    } else {
      for (std::int64_t block = first_block; block < first_block + blocks; ++block)
        job.function(job.context, block * job.grain, std::min(job.count, (block + 1) * job.grain));
    }
  } catch (...) {
    job.fail(std::current_exception());
  }
}

// The thread's own run first, from its front: half of what is left at a time for
// affine jobs (long chunks stream best), one chunk at a time otherwise; then single
// blocks from the backs of the others' runs. Returns when no block is left to take.
void run_chunks(Job& job) {
  const int n = job.range_count;
  const int self = pool_thread_index % n;
  OwnedRange& own = job.ranges[self];
  std::uint64_t span = own.span.load(std::memory_order_relaxed);
  while (true) {
    const std::uint32_t front = std::uint32_t(span), back = std::uint32_t(span >> 32);
    if (front >= back) break;
    const std::uint32_t take = job.affine ? std::max<std::uint32_t>(1, (back - front) / 2) : 1;
    const std::uint64_t next = (std::uint64_t(back) << 32) | (front + take);
    if (!own.span.compare_exchange_weak(span, next, std::memory_order_relaxed)) continue;
    run_blocks(job, front, take);
    span = own.span.load(std::memory_order_relaxed);
  }
  for (int k = 1; k < n; ++k) {
    OwnedRange& other = job.ranges[(self + k) % n];
    span = other.span.load(std::memory_order_relaxed);
    while (true) {
      const std::uint32_t front = std::uint32_t(span), back = std::uint32_t(span >> 32);
      if (front >= back) break;
      const std::uint64_t next = (std::uint64_t(back - 1) << 32) | front;
      if (!other.span.compare_exchange_weak(span, next, std::memory_order_relaxed)) continue;
      run_blocks(job, back - 1, 1);
      span = other.span.load(std::memory_order_relaxed);
    }
  }
}

// This thread's part of a region. A worker that comes once the caller is done
// and has closed the job skips it: nothing is left for it.
void run_region(Job& job) {
  RegionShared& shared = *job.region;
  ParallelRegion region(&shared, pool_thread_index, shared.threads);
  try {
    shared.function(shared.context, region);
  } catch (const RegionAbandoned&) {
  } catch (...) {
    job.fail(std::current_exception());
  }
}

// Cores this process may run on, counting each physical core once: decoding
// is bound by memory bandwidth, and a second hardware thread on a busy core
// adds no bandwidth while its spinning slows its sibling. 0 when unknown.
int usable_physical_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  std::set<std::pair<long, long>> cores;  // (package, core)
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const std::string folder = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    long package = -1, core = -1;
    std::ifstream(folder + "physical_package_id") >> package;
    std::ifstream(folder + "core_id") >> core;
    if (package < 0 || core < 0) return CPU_COUNT(&allowed);  // no topology: count what we may use
    cores.emplace(package, core);
  }
  return int(cores.size());
}

int default_thread_count() {
  if (const char* text = std::getenv("QUILLEN_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return int(std::min<long>(value, 256));
  }
  int threads = usable_physical_cores();
  if (threads <= 0) threads = int(std::thread::hardware_concurrency());
  return std::clamp(threads, 1, 16);
}

class Pool {
 public:
  Pool() : Pool(default_thread_count()) {}

  explicit Pool(int threads) {
    blas_single_threaded();
    start(std::clamp(threads, 1, 256));
  }

  ~Pool() { stop(); }

  int threads() const { return threads_.load(std::memory_order_relaxed); }

#ifdef QUILLEN_STEP_PROBE
  PoolProbe probe() const {
    PoolProbe sum;
    for (const WorkerTimes& worker : times_)
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) sum.between[a][b] += worker.between[a][b].load(std::memory_order_relaxed);
        sum.in_job[a] += worker.in_job[a].load(std::memory_order_relaxed);
        sum.in_serial[a] += worker.in_serial[a].load(std::memory_order_relaxed);
        sum.busy[a] += worker.busy_in[a].load(std::memory_order_relaxed);
      }
    return sum;
  }
#endif
  PoolTimes times() const {
    std::uint64_t busy = 0, spinning = 0, asleep = 0;
    for (const WorkerTimes& worker : times_) {
      busy += worker.busy.load(std::memory_order_relaxed);
      spinning += worker.spinning.load(std::memory_order_relaxed);
      asleep += worker.asleep.load(std::memory_order_relaxed);
    }
    // The counter's rate since the pool was made: the two clocks are read a few ns
    // apart, so the rate is good to a few parts in a million once a millisecond is past.
    const std::uint64_t now_ticks = ticks();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at_).count();
    const double seconds_per_tick = now_ticks > made_at_ticks_ ? elapsed / double(now_ticks - made_at_ticks_) : 0.0;
    return {busy, spinning, asleep, seconds_per_tick};
  }

  void resize(int threads) {
    threads = std::clamp(threads, 1, 256);
    std::lock_guard submit(submit_mutex_);
    if (threads == threads_.load()) return;
    stop();
    start(threads);
  }

  void run(std::int64_t count, std::int64_t grain, detail::RangeFunction function, void* context) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t chunks = (count + grain - 1) / grain;
    if (chunks == 1 || threads_ == 1 || inside_pool_body || chunks > std::numeric_limits<std::uint32_t>::max()) {
      run_inline(count, grain, function, context);
      return;
    }
    std::unique_lock submit(submit_mutex_, std::try_to_lock);
    if (!submit.owns_lock()) {  // another thread is using the pool
      run_inline(count, grain, function, context);
      return;
    }
    run_job(count, grain, chunks, false, function, context);
  }

  // Thread i owns the i-th of `threads` equal runs of whole min_grains, so a
  // matrix read again soon is read by the same cores, from their own caches.
  void run_affine(std::int64_t count, std::int64_t min_grain, detail::RangeFunction function, void* context,
                  const ReadAhead* read_ahead) {
    if (count <= 0) return;
    min_grain = std::max<std::int64_t>(min_grain, 1);
    const std::int64_t blocks = (count + min_grain - 1) / min_grain;
    if (blocks <= 1 || threads_ == 1 || inside_pool_body || blocks > std::numeric_limits<std::uint32_t>::max()) {
      run_inline(count, count, function, context);
      return;
    }
    std::unique_lock submit(submit_mutex_, std::try_to_lock);
    if (!submit.owns_lock()) {
      run_inline(count, count, function, context);
      return;
    }
    run_job(count, min_grain, blocks, true, function, context, read_ahead);
  }

  void run_region_job(detail::RegionFunction function, void* context, const ReadAhead* read_ahead) {
    if (threads_ == 1 || inside_pool_body) {
      run_region_inline(function, context);
      return;
    }
    std::unique_lock submit(submit_mutex_, std::try_to_lock);
    if (!submit.owns_lock()) {
      run_region_inline(function, context);
      return;
    }
    RegionShared shared;
    shared.function = function;
    shared.context = context;
    run_job(0, 1, 0, false, nullptr, nullptr, read_ahead, &shared);
  }

 private:
  // Publishes a job to the workers, takes part in it and returns once every worker
  // that entered it has let go of it. Caller holds submit_mutex_.
  // A region's threads start with every run empty (blocks 0).
  void run_job(std::int64_t count, std::int64_t grain, std::int64_t blocks, bool affine, detail::RangeFunction function,
               void* context, const ReadAhead* read_ahead = nullptr, RegionShared* region = nullptr) {
    const int threads = threads_.load(std::memory_order_relaxed);
    for (int t = 0; t < threads; ++t) {
      const std::uint64_t front = std::uint64_t(blocks * t / threads), back = std::uint64_t(blocks * (t + 1) / threads);
      // A region's runs are of no step yet: its first for_rows fills them.
      ranges_[std::size_t(t)].span.store(region ? tagged_span(0, 0, -1) : (back << 32) | front,
                                         std::memory_order_relaxed);
      ranges_[std::size_t(t)].blocks_done.store(0, std::memory_order_relaxed);
    }
    Job job;
    job.function = function;
    job.context = context;
    job.count = count;
    job.grain = grain;
    job.affine = affine;
    job.ranges = ranges_.data();
    job.range_count = threads;
    job.read_ahead = read_ahead;
    job.region = region;
#ifdef QUILLEN_STEP_PROBE
    job.probe_kind = probe_kind.load(std::memory_order_relaxed);
#endif
    if (region) {
      region->threads = threads;
      region->ranges = ranges_.data();
      region->job = &job;
    }
    const std::uint64_t sequence = ++last_sequence_;
    current_job_.store(&job, std::memory_order_relaxed);
    // seq_cst: ordered before the load of sleepers_, which a worker going to sleep
    // increments before it looks at the sequence again.
    sequence_.store(sequence, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lock(sleep_mutex_); }
      wake_.notify_all();
    }
    inside_pool_body = true;
    if (region) {
      run_region(job);
    } else {
      run_chunks(job);
    }
    inside_pool_body = false;
    // Every block is taken. A worker that enters from now on sees the job closed and
    // leaves it alone (each side stores, then loads the other's word, both seq_cst,
    // so at least one sees the other); one already inside is waited for.
    closed_.store(sequence, std::memory_order_seq_cst);
    for (int t = 1; t < threads; ++t) {
      const WorkerSlot& slot = slots_[std::size_t(t)];
      spin_until([&] {
        return slot.entered.load(std::memory_order_seq_cst) != sequence ||
               slot.finished.load(std::memory_order_acquire) == sequence;
      });
    }
    if (job.error) std::rethrow_exception(job.error);
  }

  static void run_region_inline(detail::RegionFunction function, void* context) {
    const bool was_inside = inside_pool_body;
    inside_pool_body = true;
    ParallelRegion region(nullptr, 0, 1);
    try {
      function(context, region);
    } catch (...) {
      inside_pool_body = was_inside;
      throw;
    }
    inside_pool_body = was_inside;
  }

  static void run_inline(std::int64_t count, std::int64_t grain, detail::RangeFunction function, void* context) {
    const bool was_inside = inside_pool_body;
    inside_pool_body = true;
    try {
      for (std::int64_t begin = 0; begin < count; begin += grain) {
        function(context, begin, std::min(count, begin + grain));
      }
    } catch (...) {
      inside_pool_body = was_inside;
      throw;
    }
    inside_pool_body = was_inside;
  }

  void start(int threads) {
    threads_.store(threads);
    stopping_.store(false);
    ranges_ = std::vector<OwnedRange>(std::size_t(threads));
    slots_ = std::vector<WorkerSlot>(std::size_t(threads));
    for (WorkerSlot& slot : slots_) slot.entered = slot.finished = last_sequence_;
    // Every job after this one is new to the workers, however late they first
    // run: one that read the sequence for itself could take a job published
    // before it got there as already seen, and leave all of it to the caller.
    const std::uint64_t started_at = last_sequence_;
    const detail::WorkerStartHook hook = worker_start_hook.load();
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i, started_at, hook] { work(i, started_at, hook); });
  }

  void stop() {
    {
      std::lock_guard lock(sleep_mutex_);
      stopping_.store(true);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }

  void work(int index, std::uint64_t started_at, detail::WorkerStartHook hook) {
    inside_pool_body = true;
    pool_thread_index = index;
    if (hook) hook(index);
    WorkerSlot& slot = slots_[std::size_t(index)];
    std::uint64_t seen = started_at;
    PendingReads reads;
    WorkerTimes& times = times_[std::size_t(index)];
    std::uint64_t waiting_since = ticks();
#ifdef QUILLEN_STEP_PROBE
    int kind_before = 0;
#endif
    while (true) {
      // Spin briefly: the next operation usually follows within microseconds.
      const auto spin_until = std::chrono::steady_clock::now() + kSpinTime;
      int spins = 0;
      while (sequence_.load(std::memory_order_acquire) == seen && !stopping_.load(std::memory_order_relaxed)) {
        if (!reads.empty()) {
          // A few lines at a time, so a new job is seen within a fraction of a microsecond.
          reads.read_some(16);
          continue;
        }
        _mm_pause();
        if (++spins % 64 != 0) continue;
        // Now and then let other work run on an oversubscribed machine (returns
        // at once otherwise); rarely, since each yield is a system call.
        if (spins % 1024 == 0) std::this_thread::yield();
        if (std::chrono::steady_clock::now() > spin_until) {
          const std::uint64_t asleep_since = ticks();
          add_ticks(times.spinning, waiting_since, asleep_since);
          std::unique_lock lock(sleep_mutex_);
          sleepers_.fetch_add(1);
          wake_.wait(lock, [&] { return sequence_.load() != seen || stopping_.load(); });
          sleepers_.fetch_sub(1);
          waiting_since = ticks();
          add_ticks(times.asleep, asleep_since, waiting_since);
          break;
        }
      }
      if (stopping_.load()) return;
      const std::uint64_t job_since = ticks();
      add_ticks(times.spinning, waiting_since, job_since);
      seen = sequence_.load(std::memory_order_acquire);
      slot.entered.store(seen, std::memory_order_seq_cst);
      // A job that is closed may already be gone, and a later one is not this
      // worker's to enter until it has seen that one's sequence number.
      region_wait_ticks = 0;
#ifdef QUILLEN_STEP_PROBE
      region_serial_ticks = 0;
      int kind = -1;
#endif
      if (closed_.load(std::memory_order_seq_cst) < seen) {
        Job& job = *current_job_.load(std::memory_order_relaxed);
#ifdef QUILLEN_STEP_PROBE
        kind = job.probe_kind;
        add_ticks(times.between[kind_before][kind], waiting_since, job_since);
        kind_before = kind;
#endif
        if (job.region) {
          run_region(job);
        } else {
          run_chunks(job);
        }
        if (job.read_ahead) {
          reads.take(*job.read_ahead, index, job.range_count);
        } else {
          reads = PendingReads();
        }
      }
      slot.finished.store(seen, std::memory_order_release);
      waiting_since = ticks();  // after the release: the caller waits for none of this
      add_ticks(times.busy, job_since + region_wait_ticks, waiting_since);
      add_ticks(times.spinning, 0, region_wait_ticks);
#ifdef QUILLEN_STEP_PROBE
      if (kind >= 0) {
        add_ticks(times.in_job[kind], 0, region_wait_ticks);
        add_ticks(times.in_serial[kind], 0, region_serial_ticks);
        add_ticks(times.busy_in[kind], job_since + region_wait_ticks, waiting_since);
      }
#endif
    }
  }

  std::atomic<int> threads_{1};
  std::vector<std::thread> workers_;
  std::mutex submit_mutex_;
  std::uint64_t last_sequence_ = 0;  // submit_mutex_ held
  std::vector<OwnedRange> ranges_;   // of the running job; submit_mutex_ held
  std::vector<WorkerSlot> slots_;    // [0] unused: the caller needs no handshake
  // Written once a job by its caller, read by every worker.
  alignas(64) std::atomic<Job*> current_job_{nullptr};
  std::atomic<std::uint64_t> sequence_{0};
  alignas(64) std::atomic<std::uint64_t> closed_{0};
  alignas(64) std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  // One per possible worker, never moved, so totals outlive a restart.
  std::array<WorkerTimes, 256> times_;
  const std::uint64_t made_at_ticks_ = ticks();
  const std::chrono::steady_clock::time_point made_at_ = std::chrono::steady_clock::now();
};

Pool& shared_pool() {
  // Never destroyed: joining threads during static destruction can deadlock
  // with other static objects' destructors.
  static Pool* instance = new Pool;
  return *instance;
}

// The side lane's workers, on the thread that runs its tasks; null elsewhere.
thread_local Pool* lane_pool = nullptr;
thread_local bool on_side_lane = false;

Pool& pool() { return lane_pool ? *lane_pool : shared_pool(); }

std::atomic<int> lane_thread_setting{0};  // 0: default_side_lane_threads

int lane_threads_wanted() {
  const int setting = lane_thread_setting.load(std::memory_order_relaxed);
  if (setting > 0) return setting;
  static const int cores = usable_physical_cores();  // read from sysfs once, not per task
  return default_side_lane_threads(shared_pool().threads(), cores);
}

// One thread that runs queued tasks in order, each with the lane's own pool as
// its parallel_for target. The pool is remade between tasks when the wanted
// size changes, which is safe because only the task thread calls it.
class SideLane {
 public:
  void submit(std::function<void()> task) {
    if (on_side_lane) throw std::logic_error("side_lane_submit: called from a side-lane task");
    std::lock_guard lock(mutex_);
    if (!runner_.joinable()) runner_ = std::thread([this] { serve(); });
    tasks_.push_back(std::move(task));
    ++submitted_;
    work_.notify_one();
  }

  void wait() {
    if (on_side_lane) throw std::logic_error("side_lane_wait: called from a side-lane task");
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return finished_ == submitted_; });
    if (error_) {
      std::exception_ptr error = std::exchange(error_, nullptr);
      std::rethrow_exception(error);
    }
  }

 private:
  void serve() {
    on_side_lane = true;
    std::unique_ptr<Pool> workers;
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return !tasks_.empty(); });
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      const bool dropped = error_ != nullptr;  // it builds on the work that failed
      lock.unlock();
      if (!dropped) {
        try {
          const int wanted = lane_threads_wanted();
          if (!workers || workers->threads() != wanted) {
            lane_pool = nullptr;
            workers.reset();
            workers = std::make_unique<Pool>(wanted);
          }
          lane_pool = workers.get();
          task();
        } catch (...) {
          std::lock_guard error_lock(mutex_);
          if (!error_) error_ = std::current_exception();
        }
      }
      task = nullptr;  // its captures go before the waiter is told
      lock.lock();
      ++finished_;
      if (finished_ == submitted_) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, idle_;
  std::deque<std::function<void()>> tasks_;     // mutex_ held
  std::uint64_t submitted_ = 0, finished_ = 0;  // mutex_ held
  std::exception_ptr error_;                    // mutex_ held
  std::thread runner_;
};

SideLane& side_lane() {
  static SideLane* instance = new SideLane;  // never destroyed, as the pool
  return *instance;
}

}  // namespace

int thread_count() { return pool().threads(); }

void set_thread_count(int threads) {
  // The pool would wait for the very body that asks it to restart.
  if (inside_pool_body) throw std::logic_error("set_thread_count: called from inside a parallel_for body");
  shared_pool().resize(threads);
}

void side_lane_submit(std::function<void()> task) { side_lane().submit(std::move(task)); }

void side_lane_wait() { side_lane().wait(); }

int side_lane_thread_count() { return lane_threads_wanted(); }

int default_side_lane_threads(int pool_threads, int cores) {
  const int least = std::max(1, pool_threads / 2);
  return std::clamp(cores - pool_threads, least, std::max(least, pool_threads));
}

void set_side_lane_thread_count(int threads) {
  lane_thread_setting.store(std::clamp(threads, 0, 256), std::memory_order_relaxed);
}

PoolTimes pool_times() { return pool().times(); }

#ifdef QUILLEN_STEP_PROBE
void probe_job_kind(ProbeJobKind kind) { probe_kind.store(int(kind), std::memory_order_relaxed); }
PoolProbe pool_probe() { return shared_pool().probe(); }
#endif

PoolTimes operator-(const PoolTimes& later, const PoolTimes& earlier) {
  return {later.busy_ticks - earlier.busy_ticks, later.spinning_ticks - earlier.spinning_ticks,
          later.asleep_ticks - earlier.asleep_ticks, later.seconds_per_tick};
}

void blas_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

std::int64_t grain_for(std::int64_t work_per_item, std::int64_t target_work) {
  work_per_item = std::max<std::int64_t>(work_per_item, 1);
  return std::max<std::int64_t>(1, target_work / work_per_item);
}

namespace {

// Spins until `released()` or the region has failed, reading this thread's part
// of `read_ahead` meanwhile; the time counts as waiting in the region.
template <typename Released>
void wait_in_region(const RegionShared& shared, const ReadAhead* read_ahead, int thread, int threads,
                    Released&& released) {
  const std::uint64_t since = ticks();
  PendingReads reads;
  if (read_ahead) reads.take(*read_ahead, thread, threads);
  spin_until([&] {
    if (released() || shared.job->failed.load(std::memory_order_relaxed)) return true;
    // A few lines at a time, so the release is seen within a fraction of a microsecond.
    reads.read_some(16);
    return false;
  });
  const std::uint64_t now = ticks();
  if (now > since) region_wait_ticks += now - since;
}

}  // namespace

void ParallelRegion::barrier(const ReadAhead* read_ahead) {
  if (!shared_) return;
  RegionShared& shared = *static_cast<RegionShared*>(shared_);
  const std::uint32_t generation = shared.generation.load(std::memory_order_acquire);
  if (shared.arrived.fetch_add(1, std::memory_order_acq_rel) == threads_ - 1) {
    shared.arrived.store(0, std::memory_order_relaxed);
    shared.generation.store(generation + 1, std::memory_order_release);
  } else {
    wait_in_region(shared, read_ahead, thread_, threads_,
                   [&] { return shared.generation.load(std::memory_order_acquire) != generation; });
  }
  if (shared.job->failed.load(std::memory_order_relaxed)) throw RegionAbandoned{};
}

namespace {

// Asks for every line of the rows every thread reads next at once, so that the
// first reads of the next step find them on their way instead of missing one
// after another.
void read_every_thread_rows(const ReadAhead* read_ahead) {
  if (!read_ahead) return;
  for (const ReadAhead::Row& row : read_ahead->every_thread) {
    const char* data = static_cast<const char*>(row.data);
    for (std::int64_t at = 0; data && at < row.bytes; at += 64) _mm_prefetch(data + at, _MM_HINT_T0);
  }
}

}  // namespace

void ParallelRegion::serial_done(const ReadAhead* read_ahead) {
  if (!shared_) return;
  RegionShared& shared = *static_cast<RegionShared*>(shared_);
  const std::int64_t serial = ++serials_;
  if (thread_ == 0) {
    shared.serials_done.store(serial, std::memory_order_release);
    return;
  }
  if (shared.serials_done.load(std::memory_order_acquire) < serial) {
#ifdef QUILLEN_STEP_PROBE
    const std::uint64_t waited = region_wait_ticks;
#endif
    wait_in_region(shared, read_ahead, thread_, threads_,
                   [&] { return shared.serials_done.load(std::memory_order_acquire) >= serial; });
#ifdef QUILLEN_STEP_PROBE
    region_serial_ticks += region_wait_ticks - waited;
#endif
    if (shared.job->failed.load(std::memory_order_relaxed)) throw RegionAbandoned{};
  }
  read_every_thread_rows(read_ahead);
}

void ParallelRegion::for_rows_impl(std::int64_t count, std::int64_t min_grain,
                                   void (*function)(void*, std::int64_t, std::int64_t), void* context,
                                   const ReadAhead* read_ahead) {
  min_grain = std::max<std::int64_t>(min_grain, 1);
  if (!shared_) {
    if (count > 0) function(context, 0, count);
    return;
  }
  RegionShared& shared = *static_cast<RegionShared*>(shared_);
  const std::int64_t step = ++steps_;
  std::int64_t blocks = count > 0 ? (count + min_grain - 1) / min_grain : 0;
  if (blocks > kMaxStepBlocks) {  // whole min_grains still, just more of them per block
    min_grain *= (blocks + kMaxStepBlocks - 1) / kMaxStepBlocks;
    blocks = (count + min_grain - 1) / min_grain;
  }
  // Every block of the steps before is done once this thread is here, so the
  // count lies between the two sums until this step is over.
  const std::int64_t blocks_through = blocks_before_ + blocks;
  blocks_before_ = blocks_through;
  // Each count only grows, so a sum of readings taken one after another never
  // exceeds what was done by the time of the last of them.
  const auto over = [&] {
    std::int64_t done = 0;
    for (int t = 0; t < threads_; ++t) done += shared.ranges[t].blocks_done.load(std::memory_order_acquire);
    return done >= blocks_through;
  };
  // It ended without this thread (or has no blocks).
  if (over()) return read_every_thread_rows(read_ahead);

  // Runs blocks [front, front + taken) and counts them.
  std::atomic<std::int64_t>& done_here = shared.ranges[thread_].blocks_done;
  const auto run = [&](std::uint64_t front, std::uint64_t taken) {
    function(context, std::int64_t(front) * min_grain, std::min(count, std::int64_t(front + taken) * min_grain));
    done_here.store(done_here.load(std::memory_order_relaxed) + std::int64_t(taken), std::memory_order_release);
  };
  const std::uint64_t tag = std::uint64_t(step & 0xFFFFFF);
  // Thread t's run of this step, filling it first when it is still of an earlier
  // one (whose blocks are all taken); false once it is empty or of a later step.
  // A run of no blocks is left as it is: filling it would cost a locked write
  // to another core's line for nothing.
  const auto current = [&](int t, std::uint64_t& span, std::uint64_t& front, std::uint64_t& back) {
    OwnedRange& range = shared.ranges[t];
    const std::uint64_t first = std::uint64_t(blocks * t / threads_), last = std::uint64_t(blocks * (t + 1) / threads_);
    if (first == last) return false;
    while (tag_is_earlier(span >> 40, step)) {
      const std::uint64_t full = tagged_span(first, last, step);
      if (range.span.compare_exchange_weak(span, full, std::memory_order_relaxed)) span = full;
    }
    front = span & kSpanMask;
    back = (span >> 20) & kSpanMask;
    return (span >> 40) == tag && front < back;
  };
  // This thread's own run from its front, half of what is left at a time; then
  // single blocks from the backs of the others'.
  OwnedRange& own = shared.ranges[thread_];
  std::uint64_t span = own.span.load(std::memory_order_relaxed), front = 0, back = 0;
  while (current(thread_, span, front, back)) {
    const std::uint64_t taken = std::max<std::uint64_t>(1, (back - front) / 2);
    if (!own.span.compare_exchange_weak(span, tagged_span(front + taken, back, step), std::memory_order_relaxed))
      continue;
    run(front, taken);
    span = own.span.load(std::memory_order_relaxed);
  }
  for (int k = 1; k < threads_; ++k) {
    const int t = (thread_ + k) % threads_;
    OwnedRange& other = shared.ranges[t];
    span = other.span.load(std::memory_order_relaxed);
    while (current(t, span, front, back)) {
      if (!other.span.compare_exchange_weak(span, tagged_span(front, back - 1, step), std::memory_order_relaxed))
        continue;
      run(back - 1, 1);
      span = other.span.load(std::memory_order_relaxed);
    }
  }
  if (over()) return read_every_thread_rows(read_ahead);
  wait_in_region(shared, read_ahead, thread_, threads_, over);
  if (shared.job->failed.load(std::memory_order_relaxed)) throw RegionAbandoned{};
  read_every_thread_rows(read_ahead);
}

namespace detail {
void set_worker_start_hook(WorkerStartHook hook) { worker_start_hook.store(hook); }

void parallel_for_impl(std::int64_t count, std::int64_t grain, RangeFunction function, void* context) {
  pool().run(count, grain, function, context);
}

void parallel_for_affine_impl(std::int64_t count, std::int64_t min_grain, RangeFunction function, void* context,
                              const ReadAhead* read_ahead) {
  pool().run_affine(count, min_grain, function, context, read_ahead);
}

void parallel_region_impl(RegionFunction function, void* context, const ReadAhead* read_ahead) {
  pool().run_region_job(function, context, read_ahead);
}
}  // namespace detail

}  // namespace quillen::array
