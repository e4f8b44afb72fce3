/*
 * Carries out one blocking HTTP exchange with a service on the loopback address and gives back
 * status and body, or nothing on failure. The constructor fixes the address; each request then
 * checks the URL, builds its own handle, headers and payload, and releases them before returning,
 * so calls share only the unchanging base_. objectOf and textAt read a reply body without throwing
 * on malformed JSON or a missing key.
 */
#include "voxsay/client.h"

#include <curl/curl.h>

#include <cmath>

#include "common/curl.h"

namespace quillen::voxsay {
namespace {

// A reply larger than this is no reply of ours (a /speak chunk is a few megabytes).
constexpr std::size_t maxReplyBytes = std::size_t{512} << 20;

}  // namespace

std::string portFromEnvironment(const std::map<std::string, std::string>& environment) {
  auto found = environment.find("QUILLEN_PORT");
  // A variable that is set but empty gives an empty port, which request then refuses.
  return found == environment.end() ? "47213" : found->second;
}

ServiceClient::ServiceClient(std::string port) : base_("http://127.0.0.1:" + port) { common::initialiseCurl(); }

std::optional<Reply> ServiceClient::request(const std::string& method, const std::string& path,
                                            const std::optional<nlohmann::json>& body, double timeoutSeconds) const {
  // curl would read an empty or odd port as "use the default"; the service is only ever on the one given.
  std::string url = base_ + path;
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  char* portText = nullptr;
  bool validUrl = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_PORT, &portText, 0) == CURLUE_OK;
  if (portText) curl_free(portText);
  curl_url_cleanup(parsed);
  if (!validUrl) return std::nullopt;

  CURL* handle = curl_easy_init();
  if (!handle) return std::nullopt;
  std::string payload;
  curl_slist* headers = curl_slist_append(nullptr, "X-Quillen: 1");
  // A header name without a value removes that header; curl could otherwise send "Expect:
  // 100-continue" with a larger body and wait for the answer.
  headers = curl_slist_append(headers, "Expect:");
  if (body) {
    try {
      // Invalid UTF-8 becomes U+FFFD here instead of throwing.
      payload = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      headers = curl_slist_append(headers, "Content-Type: application/json");
    } catch (const nlohmann::json::exception&) {
      payload.clear();  // an object that cannot be written goes without a body
    }
  }
  common::BoundedBody received(maxReplyBytes);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "GET") curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  if (body && !payload.empty()) {
    // curl keeps this pointer without copying, so payload must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  // These two settings override proxy variables such as http_proxy.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  // 15 seconds gives 15000; NaN, infinity, zero and negative values give 0, which curl takes as no
  // limit.
  long timeoutMs = std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? std::lround(timeoutSeconds * 1000) : 0;
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
  common::collectBodyInto(handle, received);

  std::optional<Reply> result;
  if (curl_easy_perform(handle) == CURLE_OK && !received.tooLarge) {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // Error statuses such as 404 also count as replies; the caller judges the code.
    if (code > 0) result = Reply{code, std::move(received.bytes)};
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return result;
}

nlohmann::json objectOf(const std::string& data) {
  nlohmann::json parsed = nlohmann::json::parse(data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace quillen::voxsay
