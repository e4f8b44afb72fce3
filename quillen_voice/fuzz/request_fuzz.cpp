// Request reading over arbitrary bytes, cut into reads at points the input picks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "quillen_voice/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quillen::voice;
  // The first byte picks the largest chunk a read returns, so head and body
  // boundaries land everywhere.
  std::size_t chunk = size ? 1 + data[0] * 64 : 1;
  std::string bytes(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
  std::size_t at = 0;
  ReadFunction read = [&](char* buffer, std::size_t capacity) -> long {
    if (at >= bytes.size()) return 0;
    std::size_t count = std::min({capacity, chunk, bytes.size() - at});
    std::memcpy(buffer, bytes.data() + at, count);
    at += count;
    return static_cast<long>(count);
  };
  if (auto request = readRequest(read)) {
    if (request->body.size() > maxBodyBytes) __builtin_trap();
    auto [path, items] = splitQuery(request->path);
    if (path.size() > request->path.size()) __builtin_trap();
    if (extensionOrigin(*request)) {
      for (unsigned char c : request->header("origin")) {
        if (c < 0x20) __builtin_trap();  // never echoed into a reply head
      }
    }
    if (auto body = parseJson(request->body)) pyStr(*body);
  }
  return 0;
}
