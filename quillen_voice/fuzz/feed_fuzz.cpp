// Reading the update feed over arbitrary bytes: the texts it keeps must stay valid
// UTF-8 (they go into JSON) and come from inside the feed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillen_voice/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quillen::voice;
  std::string_view feed(reinterpret_cast<const char*>(data), size);
  if (auto release = newestRelease(feed)) {
    // Each invalid byte grows to at most three bytes of U+FFFD.
    if (release->build.size() > 3 * size || release->version.size() > 3 * size) __builtin_trap();
    json notice = {{"build", release->build}, {"version", release->version}};
    (void)notice.dump();  // throws on invalid UTF-8
    (void)isNewer(release->build, release->version);
  }
  return 0;
}
