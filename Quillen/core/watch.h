// A watch: a repeating timer that runs a check until a wall-clock deadline, as the
// Safari and browser watches do after the user was sent to a settings page.
//
//   startWatch(queue, controller.safariTimer, 2s, 600s, alive_, [this] { refresh(); });
//
// Main thread only. `timerField` must outlive the owner of `alive` (it is only touched
// while `alive` holds); the queue outlives both. Nothing throws except std::bad_alloc.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Quillen/core/main_queue.h"

namespace quillen::app {

// Cancels the watch in `timerField`, then runs `tick` every `interval` until `length`
// has passed (wall clock) or `alive` has expired; the new watch's id goes into
// `timerField`, which goes back to 0 when the watch ends by itself.
void startWatch(MainQueue& queue, TimerId& timerField, std::chrono::milliseconds interval,
                std::chrono::milliseconds length, std::weak_ptr<bool> alive, std::function<void()> tick);

}  // namespace quillen::app
