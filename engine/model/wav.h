// WAV encoding of the engine's samples, and the cutting of a text into the
// sentences that playback speaks one after another.
//
//   std::vector<uint8_t> body = wavData(samples, tts.cfg.sampleRate);
//   for (const std::string& sentence : readingSentences(text)) ...
//
// Both are pure functions; any thread may call them (readingSentences runs on
// the playback threads).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillen {

// Bytes of the 44-byte header of every file wavData writes; readers skip them.
inline constexpr size_t wavHeaderSize = 44;

// A complete WAV file: the 44-byte RIFF header (PCM, one channel, 16 bits,
// `sampleRate` Hz, no other chunks) then the samples as signed 16-bit little
// endian. A sample below 1 becomes max(x, -1) * 32767, truncated; 1 or more and
// NaN become 32767, so -32768 never occurs.
// Throws std::invalid_argument for a sample rate of 0 or less and
// std::length_error for more samples than the 32-bit size fields can count.
std::vector<uint8_t> wavData(std::span<const float> samples, int sampleRate);

// The sentences of a UTF-8 text, line by line: lines are cut at every line
// break (LF, VT, FF, CR, NEL, U+2028, U+2029; CR LF is one break), empty lines
// are dropped, and each remaining line is cut with `sentences`. Empty for an
// empty text or one of line breaks only.
std::vector<std::string> readingSentences(std::string_view text);

}  // namespace quillen
