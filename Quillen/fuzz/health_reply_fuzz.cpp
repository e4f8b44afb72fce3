// The health reply as the set-up watcher reads it (whatever answers on the port), and
// the page's messages: any bytes map to a status and a page script, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Quillen/core/view_controller.h"
#include "Quillen/core/voice_installer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::optional<nlohmann::json> reply;
  nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) reply = parsed;
  quillen::app::VoiceStatus status = quillen::app::VoiceInstaller::statusFrom(reply);
  std::string script = quillen::app::pageFunctionScript("voice", status.json());
  if (script.rfind("voice({", 0) != 0) std::abort();
  quillen::app::parsePageMessage(nlohmann::json(bytes));
  return 0;
}
