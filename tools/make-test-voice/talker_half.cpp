#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

void writeTalkerHalf(const TestVoiceOptions&) {}

}  // namespace quillen::testvoice
