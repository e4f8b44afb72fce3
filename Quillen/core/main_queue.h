// The app's main queue: tasks and timers that run one at a time on the main thread.
// In the app it is a GLib main context; tests drive a fake clock instead.
//
//   GLibMainQueue queue;                       // on the main thread
//   auto timer = queue.repeat(1s, [&] { poll(); });
//   queue.post([] { ... });                    // from any thread
//   queue.runUntil(finished);                  // headless: until the flag turns true
//
//   FakeMainQueue fake;                        // in tests
//   fake.advance(3s);                          // fires every timer due by then, in order
//
// Ownership: the queue owns its pending tasks; a cancelled or fired one-shot timer is
// dropped. Threads: `post` from any thread; everything else on the main thread only.
// Nothing here throws except std::bad_alloc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace quillen::app {

using TimerId = std::uint64_t;  // 0 is never a timer

class MainQueue {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  virtual ~MainQueue() = default;

  // Runs `task` on the main thread soon, after the tasks posted before it. Any thread.
  virtual void post(Task task) = 0;

  // Runs `task` once after `delay` (monotonic clock). Main thread.
  virtual TimerId after(std::chrono::milliseconds delay, Task task) = 0;

  // Runs `task` every `interval`, first after one interval. Main thread.
  virtual TimerId repeat(std::chrono::milliseconds interval, Task task) = 0;

  // Stops a timer; an unknown or finished id is ignored. Main thread; also from
  // inside the timer's own task.
  virtual void cancel(TimerId timer) = 0;

  // The monotonic clock the timers run on.
  virtual Clock::time_point now() const = 0;

  // Wall-clock time, for deadlines the user reads as clock times.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

// The real queue on the thread-default GLib main context of the thread that made it
// (the GTK main loop's context in the windowed app).
class GLibMainQueue final : public MainQueue {
 public:
  GLibMainQueue();
  ~GLibMainQueue() override;
  GLibMainQueue(const GLibMainQueue&) = delete;
  GLibMainQueue& operator=(const GLibMainQueue&) = delete;

  void post(Task task) override;
  TimerId after(std::chrono::milliseconds delay, Task task) override;
  TimerId repeat(std::chrono::milliseconds interval, Task task) override;
  void cancel(TimerId timer) override;
  Clock::time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;

  // Runs the context until `finished` is true; for headless runs (GTK runs its own loop).
  void runUntil(const bool& finished);

 private:
  struct Timer;
  static int fire(void* timer);  // GSourceFunc
  void* context_;                // GMainContext*
  TimerId nextId_ = 1;
  std::map<TimerId, Timer*> timers_;
};

// A queue on a fake clock: nothing happens until the test says so.
class FakeMainQueue final : public MainQueue {
 public:
  void post(Task task) override;
  TimerId after(std::chrono::milliseconds delay, Task task) override;
  TimerId repeat(std::chrono::milliseconds interval, Task task) override;
  void cancel(TimerId timer) override;
  Clock::time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wallNow() const override { return wallStart_ + (now_ - Clock::time_point()); }

  // Runs the posted tasks, including those they post, until none is left.
  void runPosted();

  // Moves the clock forward by `duration`, running posted tasks and every timer that
  // comes due on the way, in time order.
  void advance(std::chrono::milliseconds duration);

  // Waits (really) until a task has been posted from another thread, up to `limit`;
  // answers whether one is pending. For answers of a real worker thread.
  bool waitForPosted(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::size_t activeTimers() const { return timers_.size(); }

 private:
  struct Timer {
    Clock::time_point due;
    std::chrono::milliseconds interval;  // zero for a one-shot timer
    Task task;
  };
  Clock::time_point now_{};
  std::chrono::system_clock::time_point wallStart_ = std::chrono::system_clock::from_time_t(1'800'000'000);
  TimerId nextId_ = 1;
  std::map<TimerId, Timer> timers_;
  std::mutex postedLock_;
  std::condition_variable postedSignal_;
  std::vector<Task> posted_;
};

}  // namespace quillen::app
