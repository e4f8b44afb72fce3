// Test support: a test voice (random weights in the real formats) written straight
// into a folder by the code of tools/make-test-voice, without starting the tool.
//
//   TempFolder home;
//   makeTestVoice(home.path() / "voice", 4);  // generation ends at frame 4
//
// Any thread may call, one folder per call. Throws std::runtime_error when a file
// can't be written.
#pragma once

#include <filesystem>
#include <optional>

#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testing {

using TestVoiceOptions = testvoice::TestVoiceOptions;
using testvoice::VoiceSize;

// Writes the tiny voice of seed 0 into `folder` (created when missing); with
// `endAtFrame`, generation draws the end code at that frame.
inline void makeTestVoice(const std::filesystem::path& folder, std::optional<int> endAtFrame = std::nullopt) {
  TestVoiceOptions options;
  options.folder = folder;
  options.endAtFrame = endAtFrame;
  testvoice::writeTestVoice(options);
}

// Writes the voice that `options` describe, into `options.folder`.
inline void makeTestVoice(const TestVoiceOptions& options) { testvoice::writeTestVoice(options); }

}  // namespace quillen::testing
