// Small libcurl helpers every program that speaks HTTP shares.
// Any thread may call them.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillen::common {

// Hosts that never go through a proxy: the voice service lives on loopback.
inline constexpr const char* loopbackHosts = "localhost,127.0.0.1,::1";

// libcurl's global set-up, once per process; safe to call from any thread, any
// number of times, before the first handle is made.
void initialiseCurl();

// Whether `text` is an absolute URL: a scheme, ":" and more, without white space or
// control characters; one with "://" must also parse with libcurl's URL parser. Pure.
bool isValidURL(std::string_view text);

// A response body kept in memory up to `limit` bytes. The piece that would pass the
// limit is refused, which ends the transfer (libcurl reports CURLE_WRITE_ERROR),
// and `tooLarge` says why. Owned by the caller; one transfer writes it at a time.
struct BoundedBody {
  explicit BoundedBody(std::size_t limit) : limit(limit) {}
  std::size_t limit;
  std::string bytes;
  bool tooLarge = false;
};

// Makes `handle` write its response body into `body`, which must outlive the transfer.
void collectBodyInto(CURL* handle, BoundedBody& body);

}  // namespace quillen::common
