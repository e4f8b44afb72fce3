// The engine thread: one thread with an 8 MiB stack that runs jobs one at a time,
// first in first out. Every use of the speech engine is a job here.
//
//   Worker worker;
//   worker.submit([] { ... });                       // queue and return
//   int n = worker.run([] { return 42; });           // queue and wait; rethrows
//
// submit and run may be called from any thread except the engine thread itself (run
// would wait for itself). Destruction runs the jobs still queued, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <pthread.h>
#include <type_traits>

namespace quillen::voice {

class Worker {
 public:
  static constexpr std::size_t stackBytes = 8388608;

  // Starts the thread; throws std::system_error when it can't be created.
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void submit(std::function<void()> job);

  // Jobs queued and not yet started (lets tests line jobs up in a known order).
  std::size_t queuedJobs();

  // Runs `body` on the engine thread and waits for it; returns its value or throws its error.
  template <class Body>
  auto run(Body body) -> std::invoke_result_t<Body> {
    using Result = std::invoke_result_t<Body>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(body));
    std::future<Result> result = task->get_future();
    submit([task] { (*task)(); });
    return result.get();
  }

 private:
  static void* threadMain(void* self);
  void loop();

  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  pthread_t thread_{};
};

}  // namespace quillen::voice
