// Test harness: one request's bytes through the real request reader and a
// Service's router, and the reply's bytes as the connection would write them.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "quillen_voice/http.h"
#include "quillen_voice/service.h"
#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice::testing {

// The reply to `bytes` (a client that sent them and half-closed); status 0 and
// no bytes when the service would close without a reply.
inline HttpReply serveRequest(Service& service, const std::string& bytes) {
  std::size_t at = 0;
  auto request = readRequest([&](char* buffer, std::size_t capacity) -> long {
    std::size_t count = std::min(capacity, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, count);
    at += count;
    return static_cast<long>(count);
  });
  if (!request) return {};
  std::optional<Response> response = service.respond(*request);
  if (!response) return {};
  return parseReply(formatHead(response->status, response->headers, 0) + response->body);
}

}  // namespace quillen::voice::testing
