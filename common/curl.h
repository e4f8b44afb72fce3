// Small libcurl helpers every program that speaks HTTP shares.
// Any thread may call them.
#pragma once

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

}  // namespace quillen::common
