#include "quillen_voice/engine_adapter.h"

#include <stdexcept>

namespace quillen::voice {

EngineFactory makeEngineFactory() {
  return [](const std::filesystem::path&, int) -> std::unique_ptr<SpeechEngine> {
    throw std::runtime_error("this build has no speech engine yet");
  };
}

}  // namespace quillen::voice
