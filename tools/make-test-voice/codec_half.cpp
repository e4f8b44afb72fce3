#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

void writeCodecHalf(const TestVoiceOptions&) {}

}  // namespace quillen::testvoice
