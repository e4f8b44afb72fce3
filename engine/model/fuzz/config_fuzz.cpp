// config.json loader: any bytes either load into a complete Config or are refused
// with ConfigError or a JSON error; never a crash.
#include "engine/model/config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    quillen::Config cfg = quillen::Config::fromJson(text, "/model");
    // A loaded configuration is whole: the checked sizes hold.
    if (cfg.talker.layers < 1 || cfg.numGroups < 1 || cfg.sampleRate < 1 || cfg.voiceNames.size() != cfg.voices.size())
      std::abort();
  } catch (const quillen::ConfigError&) {
  } catch (const nlohmann::json::exception&) {}
  return 0;
}
