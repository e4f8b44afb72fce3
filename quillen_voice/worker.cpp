/*
 * Runs queued jobs on a single pthread. submit and the destructor change the shared state under
 * lock_ and then signal; loop waits on that lock, takes the oldest job and runs it.
 */
#include "quillen_voice/worker.h"

#include <cerrno>
#include <system_error>

namespace quillen::voice {

Worker::Worker() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  int error = pthread_create(&thread_, &attributes, &Worker::threadMain, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "can't start the engine thread");
}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  cond_.notify_one();
  pthread_join(thread_, nullptr);
}

void* Worker::threadMain(void* self) {
  static_cast<Worker*>(self)->loop();
  return nullptr;
}

void Worker::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.push_back(std::move(job));
  }
  cond_.notify_one();
}

std::size_t Worker::queuedJobs() {
  std::lock_guard<std::mutex> guard(lock_);
  return jobs_.size();
}

void Worker::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      cond_.wait(guard, [this] { return !jobs_.empty() || stopping_; });
      // Stopping alone doesn't end the loop; the queue must be empty too.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so other threads can queue work meanwhile. Nothing here catches exceptions,
    // so a job passed directly to submit must not throw.
    job();
  }
}

}  // namespace quillen::voice
