// Where the voice lives. Read from the environment at every call, never cached, so
// tests and the installer can move them; any thread may call.
#pragma once

#include <filesystem>
#include <optional>

namespace quillen::voice {

// $QUILLEN_VOICE_ROOT when set and not empty, else <container>/Voice; none without a container.
std::optional<std::filesystem::path> voiceRoot();

// $QUILLEN_VOICE when set and not empty, else <voiceRoot>/voice; returned only when
// it holds "config.json" (a voice counts as installed exactly then).
std::optional<std::filesystem::path> voiceFolder();

}  // namespace quillen::voice
