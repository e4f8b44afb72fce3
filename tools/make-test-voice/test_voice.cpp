/*
 * Creates the voice folder and fills it; the talker half goes first because writeTokenizer reads
 * its config.json.
 */
#include <filesystem>

#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

void writeTestVoice(const TestVoiceOptions& options) {
  std::filesystem::create_directories(options.folder);
  writeTalkerHalf(options);
  writeCodecHalf(options);
  writeTokenizer(options);
  writeLexiconFiles(options);
}

}  // namespace quillen::testvoice
