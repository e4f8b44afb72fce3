#include "engine/array/safetensors.h"

namespace quillen::array {

SafetensorsLoad load_safetensors(const std::string& path) { throw SafetensorsError(path + ": safetensors loading is not implemented yet"); }
SafetensorsLoad load_safetensors_from_bytes(std::span<const std::uint8_t>, const std::string& name) {
  throw SafetensorsError(name + ": safetensors loading is not implemented yet");
}
void save_safetensors(const std::string& path, const std::unordered_map<std::string, Array>&,
                      const std::unordered_map<std::string, std::string>&) {
  throw SafetensorsError(path + ": safetensors saving is not implemented yet");
}

}  // namespace quillen::array
