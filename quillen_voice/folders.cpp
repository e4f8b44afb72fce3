/*
 * Works out the voice paths from the environment, falling back to the platform's container folder;
 * voiceFolder builds on voiceRoot.
 */
#include "quillen_voice/folders.h"

#include "quillen_voice/platform/paths.h"

namespace quillen::voice {

namespace fs = std::filesystem;

std::optional<fs::path> voiceRoot() {
  if (auto root = platform::environmentValue("QUILLEN_VOICE_ROOT")) return fs::path(*root);
  if (auto container = platform::containerFolder()) return *container / "Voice";
  return std::nullopt;
}

std::optional<fs::path> voiceFolder() {
  fs::path folder;
  if (auto voice = platform::environmentValue("QUILLEN_VOICE")) {
    folder = *voice;
  } else if (auto root = voiceRoot()) {
    folder = *root / "voice";
  } else {
    return std::nullopt;
  }
  std::error_code error;
  // A QUILLEN_VOICE folder without this file gives none, with no fallback to the root. The
  // error_code form reports failures without throwing.
  if (!fs::exists(folder / "config.json", error)) return std::nullopt;
  return folder;
}

}  // namespace quillen::voice
