// The pool's own time counters: a worker's time inside a job counts as busy, its
// time between jobs as spinning or asleep, and the totals never go back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "engine/array/pool.h"

namespace quillen::array {
namespace {

using Clock = std::chrono::steady_clock;

class PoolTimesTest : public ::testing::Test {
 protected:
  void TearDown() override { set_thread_count(saved_); }
  int saved_ = thread_count();
};

// Busy-waits on the clock: a sleeping thread is not what is being counted.
void hold_for(Clock::duration span) {
  const Clock::time_point until = Clock::now() + span;
  while (Clock::now() < until) {}
}

// Runs small jobs until every worker has taken part in one. A worker that starts
// after a job was published sits that job out; once it has been inside one, it
// joins every later job.
void until_every_worker_has_run(int threads) {
  std::mutex mutex;
  std::set<std::thread::id> workers;
  const std::thread::id caller = std::this_thread::get_id();
  const Clock::time_point start = Clock::now();
  while (int(workers.size()) < threads - 1) {
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(60)) << "the workers never took part";
    parallel_for(16 * threads, 1, [&](std::int64_t, std::int64_t) {
      hold_for(std::chrono::microseconds(20));
      std::lock_guard lock(mutex);
      if (std::this_thread::get_id() != caller) workers.insert(std::this_thread::get_id());
    });
  }
}

// One chunk per thread; every chunk waits until all have begun, so each of the
// pool's threads runs exactly one. The caller's chunk then runs `all_in` while
// the others wait for it, and every chunk holds its thread for `span`.
template <typename AllIn>
void job_on_every_thread(int threads, Clock::duration span, AllIn all_in) {
  std::atomic<int> arrived{0};
  std::atomic<bool> released{false};
  const std::thread::id caller = std::this_thread::get_id();
  parallel_for(threads, 1, [&](std::int64_t, std::int64_t) {
    arrived.fetch_add(1);
    while (arrived.load() < threads) {}
    if (std::this_thread::get_id() == caller) {
      all_in();
      released.store(true);
    }
    while (!released.load()) {}
    hold_for(span);
  });
}

void job_on_every_thread(int threads, Clock::duration span) {
  job_on_every_thread(threads, span, [] {});
}

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

TEST_F(PoolTimesTest, WorkersCountTheirJobsAsBusyAndTheGapBetweenJobsAsWaiting) {
  constexpr int threads = 4;
  constexpr int workers = threads - 1;
  set_thread_count(threads);
  ASSERT_NO_FATAL_FAILURE(until_every_worker_has_run(threads));

  const auto hold = std::chrono::milliseconds(3);
  const PoolTimes before = pool_times();
  // Read while every worker is still inside the job: from here until the next job,
  // only a worker falling asleep adds to the spinning total.
  std::uint64_t spun = 0;
  job_on_every_thread(threads, hold, [&] { spun = pool_times().spinning_ticks; });
  const Clock::time_point gap_start = Clock::now();
  // Wait for the first worker to fall asleep, however loaded the machine is.
  while (pool_times().spinning_ticks == spun) ASSERT_LT(Clock::now() - gap_start, std::chrono::seconds(60));
  hold_for(std::chrono::milliseconds(2));
  const double gap = seconds(Clock::now() - gap_start);
  // Each worker adds its wait as it enters this job, and is inside it before the
  // job can return.
  job_on_every_thread(threads, {});
  const PoolTimes during = pool_times() - before;

  // Every worker was inside the first job for the whole hold, and outside any job
  // for the whole gap; a little slack for the tick rate's calibration.
  EXPECT_GE(during.busy_seconds(), 0.95 * workers * seconds(hold));
  EXPECT_GE(during.spinning_seconds() + during.asleep_seconds(), 0.95 * workers * gap);
  EXPECT_GT(during.spinning_seconds(), 0.0);
  EXPECT_GT(during.asleep_seconds(), 0.0);
}

TEST_F(PoolTimesTest, TotalsNeverGoBackAcrossAChangeOfThreadCount) {
  set_thread_count(4);
  ASSERT_NO_FATAL_FAILURE(until_every_worker_has_run(4));
  const PoolTimes first = pool_times();
  set_thread_count(2);
  ASSERT_NO_FATAL_FAILURE(until_every_worker_has_run(2));
  const PoolTimes second = pool_times();
  EXPECT_GT(second.busy_ticks, first.busy_ticks);
  EXPECT_GE(second.spinning_ticks, first.spinning_ticks);
  EXPECT_GE(second.asleep_ticks, first.asleep_ticks);
}

TEST_F(PoolTimesTest, OneThreadHasNoWorkersToCount) {
  set_thread_count(1);
  const PoolTimes before = pool_times();
  job_on_every_thread(1, std::chrono::milliseconds(1));
  const PoolTimes during = pool_times() - before;
  EXPECT_EQ(during.busy_ticks, 0u);
  EXPECT_EQ(during.spinning_ticks, 0u);
  EXPECT_EQ(during.asleep_ticks, 0u);
}

}  // namespace
}  // namespace quillen::array
