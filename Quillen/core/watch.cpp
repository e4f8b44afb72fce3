#include "Quillen/core/watch.h"

namespace quillen::app {

void startWatch(MainQueue& queue, TimerId& timerField, std::chrono::milliseconds interval,
                std::chrono::milliseconds length, std::weak_ptr<bool> alive, std::function<void()> tick) {
  queue.cancel(timerField);
  timerField = 0;
  const auto deadline = queue.wallNow() + length;
  auto timer = std::make_shared<TimerId>(0);
  // The queue outlives the watch's owner, so an orphaned tick can still end itself.
  *timer = queue.repeat(interval, [&queue, &timerField, alive, deadline, timer, tick = std::move(tick)] {
    if (!alive.expired() && queue.wallNow() < deadline) {
      tick();
      return;
    }
    queue.cancel(*timer);
    if (!alive.expired() && timerField == *timer) timerField = 0;
  });
  timerField = *timer;
}

}  // namespace quillen::app
