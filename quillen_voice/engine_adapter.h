// The speech engine the service runs: the model engine behind the SpeechEngine calls.
#pragma once

#include "quillen_voice/speech_engine.h"

namespace quillen::voice {

// Makes the real engine from a model folder (called on the engine thread only).
EngineFactory makeEngineFactory();

}  // namespace quillen::voice
