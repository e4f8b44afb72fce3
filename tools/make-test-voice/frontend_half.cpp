/*
 * Defines writeFrontEndFiles with an empty body, so calling it writes nothing.
 */
#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

void writeFrontEndFiles(const TestVoiceOptions&) {}

}  // namespace quillen::testvoice
