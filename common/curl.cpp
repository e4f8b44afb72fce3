#include "common/curl.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <string>

namespace quillen::common {
namespace {

std::size_t appendToBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<BoundedBody*>(user);
  std::size_t length = size * count;
  if (length > body->limit - body->bytes.size()) {
    body->tooLarge = true;
    return 0;
  }
  body->bytes.append(data, length);
  return length;
}

}  // namespace

void collectBodyInto(CURL* handle, BoundedBody& body) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendToBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
}

void initialiseCurl() {
  // curl_global_init is not thread-safe on every build.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isValidURL(std::string_view text) {
  // A scheme, ":" and something after it, with no white space or control characters.
  std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  // Addresses with a host must also parse as such (a bad port, an empty host, …).
  if (text.substr(colon, 3) != "://") return true;
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  std::string copy(text);
  bool valid = curl_url_set(url, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(url);
  return valid;
}

}  // namespace quillen::common
