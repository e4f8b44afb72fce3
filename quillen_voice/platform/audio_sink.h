// The audio output of the playback channels: a device that pulls 24 kHz mono
// float samples from a render function until it is stopped.
//
//   std::unique_ptr<AudioSink> sink = makeSoundServerSink();
//   sink->start([&](float* buffer, std::size_t count) { mix(buffer, count); },
//               [&](const std::string& reason) { note(reason); });  // throws AudioSinkError
//   ...
//   sink->stop();
//
// The render function runs on the sink's own audio thread and must fill all
// `count` samples. `start` and `stop` are called from one thread at a time, never
// from inside the render function, and never while the caller holds a lock the
// render function takes (both wait for the audio thread).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillen::voice::platform {

inline constexpr int playbackSampleRate = 24000;

// The output could not be opened; what() is a readable reason.
class AudioSinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using RenderFunction = std::function<void(float* buffer, std::size_t count)>;
// Called at most once, on the audio thread, when a started output is lost (the
// server went away); the sink must still be stopped, from another thread.
using LostFunction = std::function<void(const std::string& reason)>;

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Opens the output and begins pulling samples; throws AudioSinkError.
  virtual void start(RenderFunction render, LostFunction lost) = 0;
  // Stops pulling and closes the output; after it returns `render` is never called.
  virtual void stop() = 0;
};

using AudioSinkFactory = std::function<std::unique_ptr<AudioSink>()>;

// The user's sound server (PulseAudio, or PipeWire through its Pulse protocol),
// about 75 ms of buffering; never spawns a server that isn't running.
std::unique_ptr<AudioSink> makeSoundServerSink();

}  // namespace quillen::voice::platform
