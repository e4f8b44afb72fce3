#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

void writeLexiconFiles(const TestVoiceOptions&) {}

}  // namespace quillen::testvoice
