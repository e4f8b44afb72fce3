// Test support: a test voice (random weights in the real formats) written straight
// into a folder by the code of tools/make-test-voice, without starting the tool.
//
//   TempFolder home;
//   makeTestVoice(home.path() / "voice", {.endAtFrame = 4});
//
// Any thread may call, one folder per call. Throws std::runtime_error when a file
// can't be written.
#pragma once

#include <filesystem>

#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testing {

using TestVoiceOptions = testvoice::TestVoiceOptions;
using testvoice::VoiceSize;

// Writes the voice that `options` describe (tiny, seed 0 by default) into `folder`,
// which is created when missing; `options.folder` is ignored.
inline void makeTestVoice(const std::filesystem::path& folder, TestVoiceOptions options = {}) {
  options.folder = folder;
  testvoice::writeTestVoice(options);
}

}  // namespace quillen::testing
