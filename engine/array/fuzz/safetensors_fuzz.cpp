// libFuzzer target for the safetensors reader: any bytes must either load
// into arrays that lie wholly inside the input, or be refused with
// SafetensorsError. AddressSanitizer catches every out-of-bounds read.
#include <cstddef>
#include <cstdint>

#include "engine/array/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto [arrays, metadata] = quillen::array::load_safetensors_from_bytes({data, size}, "fuzz input");
    std::uint8_t checksum = 0;
    for (const auto& [name, array] : arrays) {
      const auto* bytes = static_cast<const std::uint8_t*>(array.raw_data());
      for (std::size_t i = 0; i < array.nbytes(); ++i) checksum ^= bytes[i];
    }
    for (const auto& [key, value] : metadata) checksum ^= std::uint8_t(key.size() + value.size());
    volatile std::uint8_t sink = checksum;
    (void)sink;
  } catch (const quillen::array::SafetensorsError&) {}
  return 0;
}
