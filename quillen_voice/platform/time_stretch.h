// Speed change with the pitch kept, over Sonic. A pure function; any thread.
#pragma once

#include <span>
#include <vector>

namespace quillen::voice::platform {

// The samples played `rate` times as fast at the same pitch. Returned unchanged when
// |rate - 1| < 0.001 or there are no samples; otherwise exactly round(N / rate)
// samples for N input samples, with onsets where they were, divided by the rate.
// 0.3 s of silence is fed after the samples so that the end is not cut short.
// Throws std::runtime_error "can't set up the speed change" for a sample rate or
// rate the stretcher can't take.
std::vector<float> timeStretch(std::span<const float> samples, int sampleRate, double rate);

}  // namespace quillen::voice::platform
