// parallel_region: every thread runs the body, barriers separate its steps,
// for_rows covers every row once, errors reach the caller without leaving a
// thread stuck at a barrier, and nested or concurrent regions run inline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/array/pool.h"

namespace quillen::array {
namespace {

// A region of 1000 rows runs each row once: the pool is usable.
void expectARegionCoversEveryRow() {
  std::atomic<std::int64_t> total{0};
  parallel_region([&](ParallelRegion& region) {
    region.for_rows(1000, 8, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
  });
  EXPECT_EQ(total.load(), 1000);
}

class PoolRegion : public ::testing::Test {
 protected:
  void TearDown() override { set_thread_count(saved_); }
  int saved_ = thread_count();
};

TEST_F(PoolRegion, EveryThreadRunsTheBodyAndSeesTheOthersWorkAfterABarrier) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    std::vector<std::atomic<int>> marks(static_cast<std::size_t>(threads));
    std::atomic<int> bodies{0}, missing{0}, wrong_count{0};
    for (int round = 0; round < 50; ++round) {
      for (auto& mark : marks) mark.store(0, std::memory_order_relaxed);
      parallel_region([&](ParallelRegion& region) {
        ++bodies;
        if (region.threads() != threads) ++wrong_count;
        for (int step = 1; step <= 20; ++step) {
          marks[std::size_t(region.thread())].store(step, std::memory_order_relaxed);
          region.barrier();
          for (const auto& mark : marks)
            if (mark.load(std::memory_order_relaxed) < step) ++missing;
          region.barrier();
        }
      });
    }
    EXPECT_EQ(bodies.load(), 50 * threads);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(wrong_count.load(), 0);
  }
}

// Each step reads the previous step's rows in another order, so a row read
// before its writer is done would show.
TEST_F(PoolRegion, ForRowsCoversEveryRowOnceAndEndsAtABarrier) {
  struct Case {
    std::int64_t count, min_grain;
  };
  for (const auto& c : {Case{0, 4}, Case{3, 4}, Case{1000, 7}, Case{6144, 16}, Case{17, 0}, Case{100000, 64},
                        Case{(1 << 21) + 5, 1}}) {  // more blocks than a run can count: coarser blocks
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << c.count << "/" << c.min_grain << " on " << threads << " threads");
      set_thread_count(threads);
      std::vector<std::int64_t> first(std::size_t(c.count), -1), second(std::size_t(c.count), -1);
      std::vector<std::atomic<int>> hits(std::size_t(c.count));
      std::atomic<int> misplaced{0};
      const std::int64_t grain = std::max<std::int64_t>(c.min_grain, 1);
      parallel_region([&](ParallelRegion& region) {
        region.for_rows(c.count, c.min_grain, [&](std::int64_t begin, std::int64_t end) {
          if (begin % grain != 0 || (end != c.count && end % grain != 0)) ++misplaced;
          for (std::int64_t i = begin; i < end; ++i) {
            first[std::size_t(i)] = 3 * i;
            ++hits[std::size_t(i)];
          }
        });
        region.for_rows(c.count, c.min_grain, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t i = begin; i < end; ++i) second[std::size_t(i)] = first[std::size_t(c.count - 1 - i)] + 1;
        });
      });
      EXPECT_EQ(misplaced.load(), 0);
      for (std::int64_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(hits[std::size_t(i)].load(), 1) << i;
        ASSERT_EQ(second[std::size_t(i)], 3 * (c.count - 1 - i) + 1) << i;
      }
    }
  }
}

// Steps of fewer blocks than threads leave some threads' runs of an earlier step;
// the steps after them must still give every row to exactly one thread, and each
// step must see all of the step before.
TEST_F(PoolRegion, StepsOfFewBlocksAmongLargeOnesLoseNoRowAndRunNoneTwice) {
  const std::int64_t counts[] = {1, 5, 3000, 0, 17, 2, 640, 1};
  constexpr int kSteps = 400;
  for (const int threads : {3, 8}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    set_thread_count(threads);
    std::vector<std::int64_t> value(3000, 0);
    std::atomic<int> twice{0}, stale{0};
    parallel_region([&](ParallelRegion& region) {
      for (int step = 1; step <= kSteps; ++step) {
        const std::int64_t count = counts[step % std::size(counts)];
        region.for_rows(count, 1, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t i = begin; i < end; ++i) {
            // Every row below `count` was last written by an earlier step.
            if (value[std::size_t(i)] >= step) ++twice;
            if (i < counts[(step - 1) % std::size(counts)] && value[std::size_t(i)] != step - 1) ++stale;
            value[std::size_t(i)] = step;
          }
        });
      }
    });
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(stale.load(), 0);
  }
}

TEST_F(PoolRegion, TheFirstErrorReachesTheCallerAndNoThreadStaysAtABarrier) {
  for (const int threads : {1, 3, 8}) {
    for (int failing = 0; failing < threads; ++failing) {
      SCOPED_TRACE(::testing::Message() << "thread " << failing << " of " << threads);
      set_thread_count(threads);
      EXPECT_THROW(parallel_region([&](ParallelRegion& region) {
                     region.barrier();
                     if (region.thread() == failing) throw std::runtime_error("step failed");
                     for (int step = 0; step < 10; ++step) region.barrier();
                   }),
                   std::runtime_error);
      // A failure inside rows, with the others still taking rows.
      EXPECT_THROW(parallel_region([&](ParallelRegion& region) {
                     region.for_rows(4096, 16, [&](std::int64_t begin, std::int64_t end) {
                       if (begin <= 16 * failing && 16 * failing < end) throw std::runtime_error("row failed");
                     });
                     region.barrier();
                   }),
                   std::runtime_error);
      expectARegionCoversEveryRow();  // the pool still works afterwards
    }
  }
}

TEST_F(PoolRegion, NestedAndConcurrentRegionsRunInline) {
  set_thread_count(8);
  std::atomic<int> inner_threads{0}, inner_rows{0};
  parallel_for(16, 1, [&](std::int64_t, std::int64_t) {
    parallel_region([&](ParallelRegion& region) {
      inner_threads += region.threads();
      region.barrier();
      region.for_rows(100, 10, [&](std::int64_t begin, std::int64_t end) { inner_rows += int(end - begin); });
    });
  });
  EXPECT_EQ(inner_threads.load(), 16);
  EXPECT_EQ(inner_rows.load(), 1600);

  std::atomic<std::int64_t> nested_items{0};
  parallel_region([&](ParallelRegion& region) {
    region.barrier();  // every thread takes part
    parallel_for(64, 4, [&](std::int64_t begin, std::int64_t end) { nested_items += end - begin; });
  });
  EXPECT_EQ(nested_items.load(), 8 * 64);

  std::atomic<std::int64_t> items{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        parallel_region([&](ParallelRegion& region) {
          region.for_rows(64, 4, [&](std::int64_t begin, std::int64_t end) { items += end - begin; });
          region.barrier();
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(items.load(), 4 * 100 * 64);
}

// The rows every thread reads as a step ends are only prefetched: memory that is
// gone, or was never mapped, changes nothing.
TEST_F(PoolRegion, RowsReadAtAStepsEndThatAreGoneAreHarmless) {
  set_thread_count(8);
  std::vector<char>* freed = new std::vector<char>(1 << 16);
  ReadAhead ahead;
  ahead.every_thread[0] = {freed->data(), 1 << 16};
  ahead.every_thread[1] = {reinterpret_cast<const void*>(std::uintptr_t(0x10)), 1 << 16};  // never mapped
  delete freed;
  std::vector<std::int64_t> rows(4096, 0);
  parallel_region([&](ParallelRegion& region) {
    for (int step = 1; step <= 50; ++step) {
      region.for_rows(
          4096, 16,
          [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) rows[std::size_t(i)] += step;
          },
          &ahead);
    }
  });
  for (std::int64_t i = 0; i < 4096; ++i) ASSERT_EQ(rows[std::size_t(i)], 50 * 51 / 2) << i;
}

std::atomic<bool> held_worker_released{true};

// A worker the system has not run yet (here: held back as it starts) holds no
// step up: the others take its rows, and it skips the steps that ended without
// it once it comes.
// A serial section sees every row of the step before it, and every row of the
// step after it sees what the section wrote, over many sections in one region.
TEST_F(PoolRegion, ASerialSectionRunsOnTheCallerBetweenTheStepsAroundIt) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    const std::int64_t count = 4096;
    std::vector<std::int64_t> rows(count, 0);
    std::int64_t factor = 1, sum = 0;
    std::atomic<int> sections_on_others{0};
    parallel_region([&](ParallelRegion& region) {
      for (int step = 0; step < 20; ++step) {
        region.for_rows(count, 16, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t i = begin; i < end; ++i) rows[std::size_t(i)] = rows[std::size_t(i)] * factor + i;
        });
        region.serial([&] {
          if (region.thread() != 0) ++sections_on_others;
          sum = std::accumulate(rows.begin(), rows.end(), std::int64_t(0)) % 1000;
          factor = sum % 7 + 1;
        });
      }
    });
    // The same arithmetic on one thread.
    std::vector<std::int64_t> expected(count, 0);
    std::int64_t expected_factor = 1;
    for (int step = 0; step < 20; ++step) {
      for (std::int64_t i = 0; i < count; ++i)
        expected[std::size_t(i)] = expected[std::size_t(i)] * expected_factor + i;
      expected_factor = std::accumulate(expected.begin(), expected.end(), std::int64_t(0)) % 1000 % 7 + 1;
    }
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(factor, expected_factor);
    EXPECT_EQ(sections_on_others.load(), 0);
  }
}

TEST_F(PoolRegion, AnErrorInASerialSectionReachesTheCallerAndTheOthersLeave) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    set_thread_count(threads);
    std::atomic<int> rows_after{0};
    EXPECT_THROW(parallel_region([&](ParallelRegion& region) {
                   region.for_rows(4096, 16, [](std::int64_t, std::int64_t) {});
                   region.serial([] { throw std::runtime_error("section failed"); });
                   region.for_rows(4096, 16,
                                   [&](std::int64_t begin, std::int64_t end) { rows_after += int(end - begin); });
                 }),
                 std::runtime_error);
    EXPECT_EQ(rows_after.load(), 0);
    expectARegionCoversEveryRow();
  }
}

TEST_F(PoolRegion, ALateWorkerHoldsNoStepUp) {
  set_thread_count(1);
  held_worker_released = false;
  detail::set_worker_start_hook([](int index) {
    if (index == 1)
      while (!held_worker_released.load()) std::this_thread::yield();
  });
  set_thread_count(4);
  std::vector<std::int64_t> rows(4096, 0);
  parallel_region([&](ParallelRegion& region) {
    for (int step = 1; step <= 50; ++step) {
      region.for_rows(4096, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) rows[std::size_t(i)] += i * step;
      });
    }
  });
  held_worker_released = true;  // the caller got here without worker 1
  detail::set_worker_start_hook(nullptr);
  for (std::int64_t i = 0; i < 4096; ++i) ASSERT_EQ(rows[std::size_t(i)], i * (50 * 51 / 2)) << i;
  expectARegionCoversEveryRow();
}

// Workers held at a barrier by a slow caller are idle, and pool_times says so.
TEST_F(PoolRegion, WaitingAtABarrierCountsAsSpinning) {
  set_thread_count(4);
  const PoolTimes before = pool_times();
  std::atomic<int> entered{0};
  parallel_region([&](ParallelRegion& region) {
    ++entered;
    if (region.thread() == 0) {
      while (entered.load() < region.threads()) std::this_thread::yield();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < until) {}
    }
    region.barrier();
  });
  const PoolTimes during = pool_times() - before;
  EXPECT_GT(during.spinning_ticks, during.busy_ticks);
}

}  // namespace
}  // namespace quillen::array
