/*
 * Changes the speed of mono audio by pushing it through a Sonic stream in chunks. Each write is
 * followed by a drain that collects whatever is ready, then a flush and a last drain fetch the
 * rest, and the result is cut to the wanted length.
 */
#include "quillen_voice/platform/time_stretch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <stdexcept>

extern "C" {
#include <sonic.h>
}

namespace quillen::voice::platform {

namespace {

struct StreamCloser {
  void operator()(sonicStream stream) const { sonicDestroyStream(stream); }
};

constexpr std::size_t chunkFrames = 4096;

}  // namespace

std::vector<float> timeStretch(std::span<const float> samples, int sampleRate, double rate) {
  if (std::fabs(rate - 1) < 0.001 || samples.empty()) return std::vector<float>(samples.begin(), samples.end());
  // Writing the test as !(rate > 0) also refuses NaN, which would pass rate <= 0.
  if (sampleRate <= 0 || !(rate > 0) || !std::isfinite(rate) ||
      samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) {
    throw std::runtime_error("can't set up the speed change");
  }

  const std::size_t unpadded = samples.size();
  // At 24000 Hz this adds 7200 zeros. For 48000 samples at rate 2, 55200 go in and at most 24000
  // are returned.
  const std::size_t padded = unpadded + static_cast<std::size_t>(sampleRate * 0.3);
  const std::size_t wanted = static_cast<std::size_t>(std::llround(static_cast<double>(unpadded) / rate));

  std::unique_ptr<std::remove_pointer_t<sonicStream>, StreamCloser> stream(sonicCreateStream(sampleRate, 1));
  if (!stream) throw std::runtime_error("can't set up the speed change");
  sonicSetSpeed(stream.get(), static_cast<float>(rate));
  sonicSetPitch(stream.get(), 1.0f);
  sonicSetRate(stream.get(), 1.0f);

  std::vector<float> output;
  output.reserve(wanted + chunkFrames);
  std::vector<float> chunk(chunkFrames);
  // Reads into the same chunk that feeds the stream, so it may only run after that chunk has been
  // written.
  auto drain = [&] {
    for (;;) {
      int got = sonicReadFloatFromStream(stream.get(), chunk.data(), static_cast<int>(chunk.size()));
      if (got <= 0) break;
      output.insert(output.end(), chunk.begin(), chunk.begin() + got);
    }
  };
  for (std::size_t at = 0; at < padded; at += chunkFrames) {
    std::size_t count = std::min(chunkFrames, padded - at);
    for (std::size_t i = 0; i < count; ++i) chunk[i] = at + i < unpadded ? samples[at + i] : 0.0f;
    if (!sonicWriteFloatToStream(stream.get(), chunk.data(), static_cast<int>(count))) {
      throw std::runtime_error("can't set up the speed change");
    }
    drain();
  }
  // Sonic holds back input until it has enough to work on; flushing releases it for the last
  // drain.
  sonicFlushStream(stream.get());
  drain();

  if (output.size() > wanted) output.resize(wanted);
  return output;
}

}  // namespace quillen::voice::platform
