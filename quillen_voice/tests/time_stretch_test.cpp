// The speed change on synthetic signals: length, identity, pitch and onsets.
#include "quillen_voice/platform/time_stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quillen::voice::platform {
namespace {

// Turns seconds into sample counts throughout these tests: 0.5 s is 12000 samples.
constexpr int sampleRate = 24000;

// The sine starts at phase zero, so the first sample is 0 and the signal rises from there.
std::vector<float> tone(double hertz, double seconds, double amplitude = 0.5) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * sampleRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hertz * i / sampleRate));
  }
  return samples;
}

// Frequency from the rising zero crossings of a window.
double frequency(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  std::size_t first = 0;
  std::size_t last = 0;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // One crossing spans no period and would divide by zero below. The 0 returned is far from any
  // expected pitch, so the caller's check fails.
  if (crossings < 2) return 0;
  // N crossings enclose N - 1 periods. Crossings at 100, 220 and 340 give 2 * 24000 / 240 = 200
  // Hz.
  return (crossings - 1) * static_cast<double>(sampleRate) / static_cast<double>(last - first);
}

// First sample at or after `from` whose magnitude reaches `threshold`.
std::size_t onset(const std::vector<float>& samples, std::size_t from, float threshold = 0.1f) {
  for (std::size_t i = from; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= threshold) return i;
  }
  // The length stands for "nothing found".
  return samples.size();
}

TEST(TimeStretch, OutputHasExactlyRoundedLength) {
  for (double rate : {0.5, 0.75, 1.01, 1.25, 1.5, 2.0}) {
    for (std::size_t count : {1u, 100u, 12345u, 24000u}) {
      std::vector<float> input = tone(200, 1.0);
      // Cuts the one-second tone down to the wanted count; 24000 leaves it whole.
      input.resize(count);
      std::vector<float> output = timeStretch(input, sampleRate, rate);
      // Halves round away from zero: one sample at rate 2.0 gives 0.5 and so still one sample, and
      // 12345 at 1.25 gives 9876.
      EXPECT_EQ(output.size(), static_cast<std::size_t>(std::llround(count / rate))) << rate << " " << count;
    }
  }
}

TEST(TimeStretch, RatesWithinAThousandthOfOneAreIdentity) {
  std::vector<float> input = tone(300, 0.2);
  // The samples must be equal exactly, not just nearly, so these rates have to leave the signal
  // untouched.
  for (double rate : {1.0, 1.0005, 0.9995}) EXPECT_EQ(timeStretch(input, sampleRate, rate), input) << rate;
  EXPECT_TRUE(timeStretch({}, sampleRate, 2.0).empty());
}

TEST(TimeStretch, PitchIsKept) {
  std::vector<float> input = tone(220, 1.0);
  for (double rate : {0.5, 2.0}) {
    std::vector<float> output = timeStretch(input, sampleRate, rate);
    // Only the middle half is measured, which keeps the edges out. Plain resampling would give 110
    // Hz at rate 0.5 and 440 Hz at 2.0, far outside the 4.4 Hz allowed.
    double measured = frequency(output, output.size() / 4, output.size() * 3 / 4);
    EXPECT_NEAR(measured, 220, 220 * 0.02) << rate;
  }
}

TEST(TimeStretch, OnsetsMoveWithTheRate) {
  // Silence with two tone bursts starting at 0.5 s and 1.0 s.
  std::vector<float> input(static_cast<std::size_t>(1.5 * sampleRate), 0.0f);
  std::vector<float> burst = tone(250, 0.2);
  for (std::size_t start : {std::size_t(sampleRate / 2), std::size_t(sampleRate)}) {
    std::copy(burst.begin(), burst.end(), input.begin() + static_cast<long>(start));
  }
  for (double rate : {0.5, 2.0}) {
    std::vector<float> output = timeStretch(input, sampleRate, rate);
    // 12 ms, or 288 samples, in output time whatever the rate.
    const double tolerance = 0.012 * sampleRate;
    std::size_t first = onset(output, 0);
    EXPECT_NEAR(static_cast<double>(first), 0.5 * sampleRate / rate, tolerance) << rate;
    // The search starts at 0.8 s of input time, between the end of the first burst at 0.7 s and
    // the second at 1.0 s. At rate 2.0 that is sample 9600, with the second onset due at 12000.
    std::size_t second = onset(output, static_cast<std::size_t>((0.5 + 0.3) * sampleRate / rate));
    EXPECT_NEAR(static_cast<double>(second), 1.0 * sampleRate / rate, tolerance) << rate;
  }
}

TEST(TimeStretch, RefusesWhatItCantTake) {
  std::vector<float> input(100, 0.1f);
  EXPECT_THROW(timeStretch(input, 0, 2.0), std::runtime_error);
  EXPECT_THROW(timeStretch(input, sampleRate, 0.0), std::runtime_error);
  // NaN needs its own case because comparisons such as rate <= 0 are false for it.
  EXPECT_THROW(timeStretch(input, sampleRate, std::nan("")), std::runtime_error);
}

}  // namespace
}  // namespace quillen::voice::platform
