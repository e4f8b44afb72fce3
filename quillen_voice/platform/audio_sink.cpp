// The sound server sink over the PulseAudio asynchronous API, whose event loop
// thread calls the render function from its write callback.
#include "quillen_voice/platform/audio_sink.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <string>

namespace quillen::voice::platform {
namespace {

// At 24000 mono float samples a second, 75 ms is 1800 samples or 7200 bytes.
constexpr pa_usec_t targetLatencyMicroseconds = 75000;
// One deadline for the whole of start: the waits for the context and for the stream share it.
constexpr pa_usec_t connectTimeoutMicroseconds = 5000000;

// Owns one connection at a time. The caller's thread builds and tears it down under the event
// loop's lock, while the loop thread runs the callbacks with that lock held. A null loop_ means
// nothing is open.
class SoundServerSink final : public AudioSink {
 public:
  ~SoundServerSink() override { close(); }

  void start(RenderFunction render, LostFunction lost) override {
    close();
    // Stored before the loop thread exists, so the callbacks can read them without further care.
    render_ = std::move(render);
    lost_ = std::move(lost);
    timedOut_ = false;
    running_ = false;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw AudioSinkError("can't make the sound server's event loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillen voice");
    if (!context_) fail("can't make a sound server context");
    pa_context_set_state_callback(context_, signalLoop, this);
    // Reports only immediate failures; later ones arrive as a context state and are found in the
    // loop below.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail(contextError());

    // Held until the end of start except inside the waits, so a state change can't slip in between
    // reading the state and waiting for the signal.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) failLocked("can't start the sound server's event loop");
    // A server that accepts but never answers must not hold a say request forever.
    timer_ = pa_context_rttime_new(context_, pa_rtclock_now() + connectTimeoutMicroseconds, timeUp, this);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) failLocked(contextError());
      if (timedOut_) failLocked("the sound server did not answer");
      // Gives the lock up while it sleeps, which lets the loop thread run the callbacks that
      // signal it. A wake-up doesn't say what happened, so state and deadline are looked at again.
      pa_threaded_mainloop_wait(loop_);
    }

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(playbackSampleRate), 1};
    stream_ = pa_stream_new(context_, "Speech", &spec, nullptr);
    if (!stream_) failLocked(contextError());
    pa_stream_set_state_callback(stream_, signalStream, this);
    // Set before connecting, so the render function may already be called before start returns.
    pa_stream_set_write_callback(stream_, write, this);
    pa_buffer_attr buffering;
    // The largest uint32_t value leaves a field to the server's choice; only tlength is asked for.
    buffering.maxlength = static_cast<uint32_t>(-1);
    buffering.tlength = static_cast<uint32_t>(pa_usec_to_bytes(targetLatencyMicroseconds, &spec));
    buffering.prebuf = static_cast<uint32_t>(-1);
    buffering.minreq = static_cast<uint32_t>(-1);
    buffering.fragsize = static_cast<uint32_t>(-1);
    // With the adjust-latency flag, tlength counts as the latency of the whole path, the device's
    // buffer included, not just of this stream's.
    if (pa_stream_connect_playback(stream_, nullptr, &buffering, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
      failLocked(contextError());
    }
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) failLocked(contextError());
      if (timedOut_) failLocked("the sound server did not open a stream");
      pa_threaded_mainloop_wait(loop_);
    }
    freeTimer();
    // Until here lose() does nothing, so a failure while opening reaches the caller as an
    // exception and not through lost_ as well.
    running_ = true;
    pa_threaded_mainloop_unlock(loop_);
  }

  void stop() override { close(); }

 private:
  static void signalLoop(pa_context* context, void* self) {
    auto* sink = static_cast<SoundServerSink*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) sink->lose();
    pa_threaded_mainloop_signal(sink->loop_, 0);
  }
  static void signalStream(pa_stream* stream, void* self) {
    auto* sink = static_cast<SoundServerSink*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) sink->lose();
    pa_threaded_mainloop_signal(sink->loop_, 0);
  }

  // After a successful start only; `close` clears the callbacks before it disconnects.
  void lose() {
    if (!running_) return;
    // Cleared before the call, so context and stream failing together report one loss.
    running_ = false;
    if (lost_) lost_(contextError());
  }
  static void timeUp(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* sink = static_cast<SoundServerSink*>(self);
    sink->timedOut_ = true;
    pa_threaded_mainloop_signal(sink->loop_, 0);
  }

  // Fills whatever the server asks for; runs on the event loop thread.
  static void write(pa_stream* stream, size_t bytes, void* self) {
    auto* sink = static_cast<SoundServerSink*>(self);
    // The server may hand out less room than asked for, hence the loop. With 10 bytes wanted and
    // granted, 2 samples take 8 bytes, and the 2 left over end it.
    while (bytes >= sizeof(float)) {
      void* data = nullptr;
      size_t size = bytes;
      if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
      size_t count = size / sizeof(float);
      if (count == 0) {
        // A begun write must be either written or cancelled.
        pa_stream_cancel_write(stream);
        return;
      }
      sink->render_(static_cast<float*>(data), count);
      if (pa_stream_write(stream, data, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // The min keeps the unsigned count from wrapping when the buffer is larger than what was
      // still wanted.
      bytes -= std::min(bytes, count * sizeof(float));
    }
  }

  std::string contextError() const {
    return std::string("sound server: ") + pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN);
  }

  // For failures while the lock is not held. Callers build the message first, so contextError()
  // still reads the context that close() then frees.
  [[noreturn]] void fail(const std::string& message) {
    close();
    throw AudioSinkError(message);
  }

  [[noreturn]] void failLocked(const std::string& message) {
    // close() takes the lock itself and stops the loop, which must not be done with the lock held.
    pa_threaded_mainloop_unlock(loop_);
    fail(message);
  }

  void freeTimer() {
    if (timer_) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    timer_ = nullptr;
  }

  // Tears down whatever `start` built, in reverse; safe at any stage.
  void close() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    freeTimer();
    if (stream_) {
      // running_ may still be true here, so a state callback left in place would report our own
      // disconnect as a loss.
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    // Joins the loop thread, so the lock has to be free by now; afterwards no callback can run.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  RenderFunction render_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* timer_ = nullptr;
  LostFunction lost_;
  bool timedOut_ = false;  // this and running_: under the event loop's lock
  bool running_ = false;
};

}  // namespace

// Nothing is opened until start.
std::unique_ptr<AudioSink> makeSoundServerSink() { return std::make_unique<SoundServerSink>(); }

}  // namespace quillen::voice::platform
