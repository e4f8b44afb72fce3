/*
 * Implements the main queue twice: over a GLib main context, and over a clock that tests move by
 * hand. In the first, posted tasks and timers are sources on one context and run when it is
 * iterated. In the second, tasks run only inside runPosted and advance. Both keep live timers in
 * timers_, so erasing an id there is what ends a timer.
 */
#include "Quillen/core/main_queue.h"

#include <glib.h>

#include <algorithm>

namespace quillen::app {

// ---- GLib ----

struct GLibMainQueue::Timer {
  GLibMainQueue* queue;
  TimerId id;
  bool repeating;
  Task task;
  // A reference of our own, beside the context's, released in cancel or the destructor.
  GSource* source;
};

namespace {

gboolean runPostedTask(gpointer data) {
  auto* task = static_cast<MainQueue::Task*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

// GLib calls this when it drops the source, so a task that never got to run is freed as well.
void deletePostedTask(gpointer data) { delete static_cast<MainQueue::Task*>(data); }

}  // namespace

GLibMainQueue::GLibMainQueue() {
  GMainContext* context = g_main_context_get_thread_default();
  if (context == nullptr) context = g_main_context_default();
  context_ = g_main_context_ref(context);
}

GLibMainQueue::~GLibMainQueue() {
  for (auto& [id, timer] : timers_) {
    g_source_destroy(timer->source);
    g_source_unref(timer->source);
    delete timer;
  }
  g_main_context_unref(static_cast<GMainContext*>(context_));
}

void GLibMainQueue::post(Task task) {
  // g_main_context_invoke_full would run at once when called on the main thread;
  // posting keeps "later, in order" on every thread.
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority than timeouts; at equal priority, timers can't starve
  // posted tasks.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runPostedTask, new Task(std::move(task)), deletePostedTask);
  g_source_attach(source, static_cast<GMainContext*>(context_));
  g_source_unref(source);
}

int GLibMainQueue::fire(void* data) {
  auto* timer = static_cast<Timer*>(data);
  GLibMainQueue* queue = timer->queue;
  TimerId id = timer->id;
  bool repeating = timer->repeating;
  Task task = timer->task;  // a copy: the task may cancel its own timer
  // A one-shot timer leaves timers_ before its task runs, so its id is already finished inside the
  // task. Only the copies above are used from here on.
  if (!repeating) queue->cancel(id);
  task();
  if (!repeating) return G_SOURCE_REMOVE;
  // A missing id means the task cancelled its own timer.
  return queue->timers_.count(id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

TimerId GLibMainQueue::after(std::chrono::milliseconds delay, Task task) {
  TimerId id = nextId_++;
  auto* timer = new Timer{this, id, false, std::move(task), nullptr};
  // A negative delay would wrap in the unsigned cast: -1 would become 4294967295 ms, about 49
  // days.
  timer->source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, delay.count())));
  g_source_set_callback(timer->source, reinterpret_cast<GSourceFunc>(&GLibMainQueue::fire), timer, nullptr);
  g_source_attach(timer->source, static_cast<GMainContext*>(context_));
  timers_[id] = timer;
  return id;
}

TimerId GLibMainQueue::repeat(std::chrono::milliseconds interval, Task task) {
  TimerId id = after(interval, std::move(task));
  // Setting this after attaching works because the timer can't fire until control returns to the
  // main loop.
  timers_[id]->repeating = true;
  return id;
}

void GLibMainQueue::cancel(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  Timer* timer = found->second;
  timers_.erase(found);
  g_source_destroy(timer->source);
  g_source_unref(timer->source);
  // The source may be mid-dispatch (a task cancelling its own timer): free later.
  post([timer] { delete timer; });
}

MainQueue::Clock::time_point GLibMainQueue::now() const { return Clock::now(); }

std::chrono::system_clock::time_point GLibMainQueue::wallNow() const { return std::chrono::system_clock::now(); }

// Each iteration blocks until a source is ready, so the flag is best changed by a task on this
// queue; a bare write from elsewhere wakes nothing.
void GLibMainQueue::runUntil(const bool& finished) {
  auto* context = static_cast<GMainContext*>(context_);
  while (!finished) g_main_context_iteration(context, TRUE);
}

// ---- Fake ----

void FakeMainQueue::post(Task task) {
  {
    std::lock_guard hold(postedLock_);
    posted_.push_back(std::move(task));
  }
  postedSignal_.notify_all();
}

TimerId FakeMainQueue::after(std::chrono::milliseconds delay, Task task) {
  TimerId id = nextId_++;
  timers_[id] = Timer{now_ + delay, std::chrono::milliseconds(0), std::move(task)};
  return id;
}

TimerId FakeMainQueue::repeat(std::chrono::milliseconds interval, Task task) {
  TimerId id = nextId_++;
  timers_[id] = Timer{now_ + interval, interval, std::move(task)};
  return id;
}

void FakeMainQueue::cancel(TimerId id) { timers_.erase(id); }

// Tasks run outside the lock, so they may post more; those land in the next batch, which keeps the
// order.
void FakeMainQueue::runPosted() {
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard hold(postedLock_);
      batch.swap(posted_);
    }
    if (batch.empty()) return;
    for (auto& task : batch) task();
  }
}

void FakeMainQueue::advance(std::chrono::milliseconds duration) {
  const Clock::time_point end = now_ + duration;
  runPosted();
  for (;;) {
    // The earliest due timer (ties: the older one first).
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The map is walked by rising id, and the strict comparison keeps the first of equal due
      // times.
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    now_ = next->second.due;
    // Copied because the entry may be erased below, or by the task cancelling itself.
    Task task = next->second.task;
    if (next->second.interval.count() > 0) {
      // Counted from the due time: a 1 s timer set at 0 and advanced by 3 s fires at 1, 2 and 3,
      // then waits for 4. Rescheduling before the task runs lets the task cancel it.
      next->second.due += next->second.interval;
    } else {
      timers_.erase(next);
    }
    task();
    // Posted work runs at this timer's time, so timers it starts count from there and may still
    // fire within this advance.
    runPosted();
  }
  now_ = end;
  runPosted();
}

bool FakeMainQueue::waitForPosted(std::chrono::milliseconds limit) {
  std::unique_lock hold(postedLock_);
  // The predicate covers tasks posted before the wait and spurious wakeups. Nothing is run here;
  // that takes runPosted or advance.
  return postedSignal_.wait_for(hold, limit, [&] { return !posted_.empty(); });
}

}  // namespace quillen::app
