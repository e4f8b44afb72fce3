// The thread pool: every chunk runs exactly once, chunk boundaries do not
// depend on the thread count, errors reach the caller, nested and concurrent
// calls run inline instead of deadlocking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/array/pool.h"

namespace quillen::array {
namespace {

class Pool : public ::testing::Test {
 protected:
  void TearDown() override { set_thread_count(saved_); }
  int saved_ = thread_count();
};

std::set<std::pair<std::int64_t, std::int64_t>> chunks_of(std::int64_t count, std::int64_t grain) {
  std::mutex mutex;
  std::set<std::pair<std::int64_t, std::int64_t>> chunks;
  parallel_for(count, grain, [&](std::int64_t begin, std::int64_t end) {
    std::lock_guard lock(mutex);
    chunks.emplace(begin, end);
  });
  return chunks;
}

TEST_F(Pool, EveryItemRunsOnceInChunksThatIgnoreTheThreadCount) {
  struct Case {
    std::int64_t count, grain;
  };
  for (const auto& c : {Case{0, 4}, Case{1, 4}, Case{10, 3}, Case{1000, 1}, Case{100000, 977}, Case{5, 0}}) {
    set_thread_count(1);
    const auto one = chunks_of(c.count, c.grain);
    set_thread_count(8);
    const auto eight = chunks_of(c.count, c.grain);
    EXPECT_EQ(one, eight) << c.count << "/" << c.grain;
    std::vector<int> hits(static_cast<std::size_t>(c.count), 0);
    for (const auto& [begin, end] : eight)
      for (std::int64_t i = begin; i < end; ++i) ++hits[std::size_t(i)];
    for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[std::size_t(i)], 1) << i;
  }
}

// The affine split: every item once, chunks in whole min_grains (but the one
// ending at count), and one call on one thread.
TEST_F(Pool, AffineChunksCoverEveryItemOnceInWholeMinGrains) {
  struct Case {
    std::int64_t count, min_grain;
  };
  for (const auto& c :
       {Case{0, 4}, Case{3, 4}, Case{6144, 4}, Case{1000, 7}, Case{100000, 64}, Case{17, 0}, Case{5, 1}}) {
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << c.count << "/" << c.min_grain << " on " << threads << " threads");
      set_thread_count(threads);
      std::mutex mutex;
      std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
      parallel_for_affine(c.count, c.min_grain, [&](std::int64_t begin, std::int64_t end) {
        std::lock_guard lock(mutex);
        chunks.emplace_back(begin, end);
      });
      std::sort(chunks.begin(), chunks.end());
      std::int64_t next = 0;
      const std::int64_t grain = std::max<std::int64_t>(c.min_grain, 1);
      for (const auto& [begin, end] : chunks) {
        ASSERT_EQ(begin, next);
        ASSERT_LT(begin, end);
        EXPECT_EQ(begin % grain, 0);
        if (end != c.count) {
          EXPECT_EQ(end % grain, 0) << begin;
        }
        next = end;
      }
      EXPECT_EQ(next, c.count);
      if (threads == 1) {
        EXPECT_LE(chunks.size(), 1u);
      }
    }
  }
}

// A worker that is late (here: every chunk of the caller's run is slow) has
// its items taken by the others, so the call still covers everything once.
// The others always take part; the caller may not, when it loses its core right
// after publishing the job and one worker takes every run, its own included.
TEST_F(Pool, AffineRunsOfASlowThreadAreTakenByTheOthers) {
  set_thread_count(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<int> hits(4000, 0);
  std::int64_t items_of_others = 0;
  parallel_for_affine(4000, 10, [&](std::int64_t begin, std::int64_t end) {
    const bool by_caller = std::this_thread::get_id() == caller;
    if (by_caller) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mutex);
    if (!by_caller) items_of_others += end - begin;
    for (std::int64_t i = begin; i < end; ++i) ++hits[std::size_t(i)];
  });
  for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << i;
  EXPECT_GT(items_of_others, 0);
}

// Workers that first run after the first job of a start (or resize) is published
// still take part in it. Here every new worker is held at its start until the
// caller is inside the job, and the caller's chunk then waits for a worker to run
// one: a worker that took that job as already seen would leave it to the caller.
std::atomic<bool> workers_released{false};

TEST_F(Pool, FirstJobAfterAStartIsSharedWithWorkersThatStartLate) {
  detail::set_worker_start_hook([](int) {
    while (!workers_released.load()) std::this_thread::yield();
  });
  for (const int threads : {4, 2, 8}) {
    SCOPED_TRACE(::testing::Message() << "started with " << threads << " threads");
    set_thread_count(1);  // ends the workers of the last round, all released, so the next line starts new ones
    workers_released = false;
    set_thread_count(threads);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> worker_ran{false};
    bool waited_in_vain = false;
    // One chunk per thread: the caller's is chunk 0, which waits.
    parallel_for(threads, 1, [&](std::int64_t begin, std::int64_t) {
      if (std::this_thread::get_id() != caller) {
        worker_ran = true;
        return;
      }
      if (begin != 0) return;
      workers_released = true;
      // Only a guard against hanging when the fault is back; a worker normally
      // runs a chunk within microseconds.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!worker_ran.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      waited_in_vain = !worker_ran.load();
    });
    EXPECT_FALSE(waited_in_vain) << "no worker took part in the first job";
  }
  detail::set_worker_start_hook(nullptr);
  workers_released = true;
}

// What the workers read ahead is only prefetched: memory that is already gone,
// spans past the end of a block count, or none at all change nothing.
TEST_F(Pool, ReadAheadOfMemoryThatIsGoneIsHarmless) {
  set_thread_count(8);
  std::vector<char>* freed = new std::vector<char>(1 << 20);
  ReadAhead ahead;
  ahead.spans[0] = {freed->data(), 1 << 20, 4096};
  ahead.spans[1] = {reinterpret_cast<const void*>(std::uintptr_t(0x10)), 1 << 20, 64};  // never mapped
  ahead.blocks = 1000;
  delete freed;
  for (int round = 0; round < 50; ++round) {
    std::atomic<std::int64_t> total{0};
    parallel_for_affine(
        10000, 16, [&](std::int64_t begin, std::int64_t end) { total += end - begin; }, &ahead);
    ASSERT_EQ(total.load(), 10000);
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // the workers read while they wait
  }
}

TEST_F(Pool, AffineCallsPassTheFirstErrorOn) {
  set_thread_count(8);
  EXPECT_THROW(parallel_for_affine(10000, 16,
                                   [](std::int64_t begin, std::int64_t) {
                                     if (begin > 0) throw std::runtime_error("chunk failed");
                                   }),
               std::runtime_error);
  std::atomic<std::int64_t> total{0};
  parallel_for_affine(10000, 16, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
  EXPECT_EQ(total.load(), 10000);
}

TEST_F(Pool, WorkIsSharedBetweenThreads) {
  set_thread_count(4);
  EXPECT_EQ(thread_count(), 4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int round = 0; round < 50 && threads.size() < 2; ++round) {
    parallel_for(64, 1, [&](std::int64_t, std::int64_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  EXPECT_GE(threads.size(), 2u);
}

TEST_F(Pool, TheFirstErrorReachesTheCaller) {
  set_thread_count(8);
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(1000, 1,
                            [&](std::int64_t begin, std::int64_t) {
                              ++ran;
                              if (begin == 17) throw std::runtime_error("chunk 17 failed");
                            }),
               std::runtime_error);
  // The pool still works afterwards.
  std::atomic<std::int64_t> total{0};
  parallel_for(100, 7, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
  EXPECT_EQ(total.load(), 100);
}

TEST_F(Pool, NestedAndConcurrentCallsRunInline) {
  set_thread_count(8);
  std::atomic<std::int64_t> inner_items{0};
  parallel_for(16, 1, [&](std::int64_t, std::int64_t) {
    parallel_for(100, 10, [&](std::int64_t begin, std::int64_t end) { inner_items += end - begin; });
  });
  EXPECT_EQ(inner_items.load(), 1600);

  std::atomic<std::int64_t> items{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        parallel_for(64, 4, [&](std::int64_t begin, std::int64_t end) { items += end - begin; });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(items.load(), 4 * 200 * 64);
}

TEST_F(Pool, ThreadCountIsClampedAndGrainsAreSane) {
  set_thread_count(0);
  EXPECT_EQ(thread_count(), 1);
  set_thread_count(3);
  EXPECT_EQ(thread_count(), 3);
  EXPECT_EQ(grain_for(0), 1 << 15);
  EXPECT_EQ(grain_for(1 << 20), 1);
  EXPECT_EQ(grain_for(100, 1000), 10);
}

TEST_F(Pool, ChangingTheThreadCountFromInsideABodyIsRefusedInsteadOfDeadlocking) {
  set_thread_count(4);
  std::atomic<int> refused{0};
  parallel_for(8, 1, [&](std::int64_t, std::int64_t) {
    try {
      set_thread_count(2);
    } catch (const std::logic_error&) {
      ++refused;
    }
  });
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(thread_count(), 4);
}

class SideLane : public Pool {
 protected:
  void TearDown() override {
    set_side_lane_thread_count(0);
    Pool::TearDown();
  }
};

// The threads that ran chunks of parallel_for jobs, repeated until two took part
// (a call that runs inline never has two) or 10 s have passed.
std::set<std::thread::id> threadsOfRepeatedJobs() {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads.size() < 2 && std::chrono::steady_clock::now() < giveUp) {
    parallel_for(64, 1, [&](std::int64_t, std::int64_t) {
      const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < busyUntil) {}
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  return threads;
}

TEST_F(SideLane, TasksRunInOrderOnWorkersOfTheirOwnWhileThePoolServesTheCaller) {
  set_thread_count(4);
  set_side_lane_thread_count(3);
  // The first task is still running while the caller's pool work runs.
  std::mutex mutex;
  std::condition_variable changed;
  bool callerDone = false;
  std::vector<int> order;
  std::set<std::thread::id> laneThreads, poolThreads;
  int laneCount = 0;
  side_lane_submit([&] {
    laneCount = thread_count();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return callerDone; });
    order.push_back(0);
  });
  for (int task = 1; task <= 3; ++task) {
    side_lane_submit([&, task] {
      std::set<std::thread::id> threads = threadsOfRepeatedJobs();
      std::lock_guard lock(mutex);
      laneThreads.insert(threads.begin(), threads.end());
      order.push_back(task);
    });
  }
  poolThreads = threadsOfRepeatedJobs();
  {
    std::lock_guard lock(mutex);
    callerDone = true;
  }
  changed.notify_all();
  side_lane_wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(laneCount, 3);
  EXPECT_EQ(thread_count(), 4);  // the lane's count never leaks to the caller
  // Neither caller found its workers busy with the other's work and ran inline.
  EXPECT_GE(poolThreads.size(), 2u);
  EXPECT_GE(laneThreads.size(), 2u);
  EXPECT_EQ(laneThreads.count(std::this_thread::get_id()), 0u);
  for (std::thread::id id : laneThreads) EXPECT_EQ(poolThreads.count(id), 0u) << "a thread served both";
}

TEST_F(SideLane, AFailedTaskDropsTheTasksBehindItAndItsErrorReachesTheWaiter) {
  std::vector<int> ran;
  side_lane_submit([&] { ran.push_back(1); });
  side_lane_submit([] { throw std::runtime_error("chunk failed"); });
  side_lane_submit([&] { ran.push_back(3); });
  side_lane_submit([] { throw std::logic_error("second error"); });
  try {
    side_lane_wait();
    ADD_FAILURE() << "the error was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk failed");
  }
  EXPECT_EQ(ran, std::vector<int>{1});
  // Reported once; the lane works again afterwards.
  side_lane_wait();
  side_lane_submit([&] { ran.push_back(5); });
  side_lane_wait();
  EXPECT_EQ(ran, (std::vector<int>{1, 5}));
}

TEST_F(SideLane, TasksMayNeitherSubmitNorWait) {
  int refused = 0;
  side_lane_submit([&] {
    try {
      side_lane_submit([] {});
    } catch (const std::logic_error&) {
      ++refused;
    }
    try {
      side_lane_wait();
    } catch (const std::logic_error&) {
      ++refused;
    }
  });
  side_lane_wait();
  EXPECT_EQ(refused, 2);
}

TEST(SideLaneDefault, TakesTheCoresThePoolLeavesFreeWithinHalfAndAllOfThePool) {
  struct Case {
    int pool, cores, lane;
  };
  const Case cases[] = {
      {8, 15, 7},   // the spare cores
      {8, 8, 4},    // none spare: half the pool, as sharing cores always did
      {15, 15, 7},  // the default pool of every core
      {8, 40, 8},   // never more than the pool itself
      {2, 15, 2}, {1, 1, 1}, {1, 15, 1}, {0, 4, 1}, {16, 15, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(default_side_lane_threads(c.pool, c.cores), c.lane) << c.pool << " threads on " << c.cores << " cores";
}

TEST_F(SideLane, ItsDefaultSizeFollowsThePool) {
  set_side_lane_thread_count(0);
  set_thread_count(8);
  EXPECT_GE(side_lane_thread_count(), 4);
  EXPECT_LE(side_lane_thread_count(), 8);
  set_thread_count(1);
  EXPECT_EQ(side_lane_thread_count(), 1);
  set_side_lane_thread_count(5);
  int seen = 0;
  side_lane_submit([&] { seen = thread_count(); });
  side_lane_wait();
  EXPECT_EQ(seen, 5);
}

}  // namespace
}  // namespace quillen::array
