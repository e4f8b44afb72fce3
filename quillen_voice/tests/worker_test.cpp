// The engine thread: first in first out, errors back to the caller, its stack.
#include "quillen_voice/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <vector>

namespace quillen::voice {
namespace {

TEST(Worker, RunsJobsInOrderOneAtATime) {
  Worker worker;
  std::vector<int> order;  // touched only on the engine thread
  for (int i = 0; i < 100; ++i) worker.submit([&order, i] { order.push_back(i); });
  std::vector<int> seen = worker.run([&order] { return order; });
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

struct JobFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(Worker, RunRethrowsTheBodysOwnError) {
  Worker worker;
  EXPECT_THROW(worker.run([]() -> int { throw JobFailure("broken"); }), JobFailure);
  EXPECT_EQ(worker.run([] { return 7; }), 7);  // still serving
}

TEST(Worker, HasAnEightMebibyteStack) {
  Worker worker;
  std::size_t stack = worker.run([] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
  });
  EXPECT_GE(stack, Worker::stackBytes);
}

}  // namespace
}  // namespace quillen::voice
