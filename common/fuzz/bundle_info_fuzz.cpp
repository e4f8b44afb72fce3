// Info.json reader: any bytes give an object and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/bundle_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json info = quillen::common::parseBundleInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info.is_object()) std::abort();
  // Readers take text keys with value(); a key of another type must not throw.
  (void)info.value("CFBundleShortVersionString", nlohmann::json())
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
