#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

void writeTokenizer(const TestVoiceOptions&) {}

}  // namespace quillen::testvoice
