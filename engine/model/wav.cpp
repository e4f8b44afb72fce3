/*
 * Turns float samples into the bytes of a WAV file, and a text into the sentences to be spoken.
 * For audio, the sizes are checked first, then a buffer of the final length is made, the header
 * fields go in at fixed offsets and the samples follow in order. For text, the UTF-8 input is
 * decoded once, scanned for line breaks, and each line found is cut into sentences and encoded
 * back. The two paths share no state.
 */
#include "engine/model/wav.h"

#include "engine/frontend/sentences.h"
#include "engine/frontend/unicode_text.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quillen {

namespace {

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool isLineBreak(char16_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

int16_t pcm16(float x) {
  // Every comparison with NaN is false, so the negated test catches it before the cast, which is
  // undefined for NaN. For example, 0.5 gives 16383.5 and is cut to 16383.
  if (!(x < 1.0f)) return 32767;  // also NaN
  return static_cast<int16_t>(std::max(x, -1.0f) * 32767.0f);
}

}  // namespace

std::vector<uint8_t> wavData(std::span<const float> samples, int sampleRate) {
  if (sampleRate <= 0) throw std::invalid_argument("WAV sample rate must be positive");
  constexpr uint64_t largestCount = (UINT64_C(0xFFFFFFFF) - 36) / 2;  // so that 36 + 2n fits 32 bits
  if (samples.size() > largestCount) throw std::length_error("too many samples for one WAV file");
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);

  std::vector<uint8_t> out(wavHeaderSize + dataBytes);
  uint8_t* h = out.data();
  std::memcpy(h, "RIFF", 4);
  // This size leaves out the 8 bytes before and including itself: 44 - 8 = 36, plus the samples.
  put32(h + 4, 36 + dataBytes);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, 1);  // integer PCM
  put16(h + 22, 1);  // one channel
  put32(h + 24, static_cast<uint32_t>(sampleRate));
  // Bytes per second: 24000 Hz gives 48000. Doubling even the largest int still fits 32 unsigned
  // bits.
  put32(h + 28, static_cast<uint32_t>(sampleRate) * 2);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, dataBytes);
  uint8_t* at = h + wavHeaderSize;
  for (float x : samples) {
    put16(at, static_cast<uint16_t>(pcm16(x)));
    at += 2;
  }
  return out;
}

std::vector<std::string> readingSentences(std::string_view text) {
  const icu::UnicodeString whole = fromUtf8(text);
  std::vector<std::string> result;
  int32_t lineStart = 0;
  // The index runs one past the last character, so a final line without a break is emitted too.
  for (int32_t i = 0; i <= whole.length(); ++i) {
    if (i < whole.length() && !isLineBreak(whole[i])) continue;
    if (i > lineStart)  // empty lines are dropped
      for (const icu::UnicodeString& sentence : sentences(icu::UnicodeString(whole, lineStart, i - lineStart)))
        result.push_back(toUtf8(sentence));
    if (i + 1 < whole.length() && whole[i] == u'\r' && whole[i + 1] == u'\n') ++i;  // CR LF: one break
    lineStart = i + 1;
  }
  return result;
}

}  // namespace quillen
