/*
 * Checks two main queues: a fake one whose clock moves only when the test advances it, and one
 * that runs on a GLib loop. Both are held to the same rules: callbacks run in order, and a
 * repeating timer may cancel itself from its own callback.
 */
#include "Quillen/core/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace quillen::app {
namespace {

using namespace std::chrono_literals;

TEST(FakeMainQueueTest, TimersFireInTimeOrderAndARepeatingOneCanCancelItself) {
  FakeMainQueue queue;
  std::vector<std::string> fired;
  TimerId repeating = 0;
  int ticks = 0;
  // The callback reads the id by reference, as it is assigned only after repeat() returns. Ticks
  // fall at 1, 2 and 3 s and the single shot at 1.5 s, so it lands between the first two.
  repeating = queue.repeat(1s, [&] {
    fired.push_back("tick " + std::to_string(++ticks));
    if (ticks == 3) queue.cancel(repeating);
  });
  queue.after(1500ms, [&] { fired.push_back("once"); });
  TimerId cancelled = queue.after(500ms, [&] { fired.push_back("never"); });
  queue.cancel(cancelled);
  queue.advance(10s);
  EXPECT_EQ(fired, (std::vector<std::string>{"tick 1", "once", "tick 2", "tick 3"}));
  EXPECT_EQ(queue.activeTimers(), 0u);
  EXPECT_EQ(queue.now() - MainQueue::Clock::time_point(), 10s);
}

TEST(GLibMainQueueTest, PostedTasksAndTimersRunOnTheLoopsThread) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    // The inner block destroys the queue before its context is popped and released.
    GLibMainQueue queue;
    std::vector<std::string> order;
    bool finished = false;
    std::thread worker([&] { queue.post([&] { order.push_back("from a worker"); }); });
    // Joining first fixes the order: the worker's task is queued before "posted".
    worker.join();
    int ticks = 0;
    TimerId repeating = 0;
    repeating = queue.repeat(5ms, [&] {
      if (++ticks == 3) {
        queue.cancel(repeating);
        order.push_back("three ticks");
        queue.after(5ms, [&] {
          order.push_back("after");
          finished = true;
        });
      }
    });
    queue.post([&] { order.push_back("posted"); });
    queue.runUntil(finished);
    EXPECT_EQ(order, (std::vector<std::string>{"from a worker", "posted", "three ticks", "after"}));
    EXPECT_EQ(ticks, 3);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace quillen::app
