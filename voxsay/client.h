// The voice service's HTTP client: one synchronous request per call over libcurl,
// with a fresh handle each time (nothing kept between requests) and no proxy.
//
//   ServiceClient client(portFromEnvironment(environment));
//   if (auto reply = client.request("GET", "/health", std::nullopt, 15)) use(reply->code, reply->data);
//
// Any thread may call `request`, also two at once (the interrupt watcher does).
// Nothing throws but std::bad_alloc: every transport failure is "no reply".
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillen::voxsay {

struct Reply {
  long code = 0;     // the HTTP status
  std::string data;  // the reply body, empty when it had none
};

// QUILLEN_PORT exactly as set (possibly empty), else "47213".
std::string portFromEnvironment(const std::map<std::string, std::string>& environment);

class ServiceClient {
 public:
  explicit ServiceClient(std::string port);

  // "http://127.0.0.1:" and the port.
  const std::string& base() const { return base_; }

  // Sends `method` `base() + path` with the header X-Quillen: 1 and, with a body,
  // Content-Type: application/json and the compact JSON; waits at most
  // `timeoutSeconds`. None when no HTTP reply came (refused, timed out, no valid URL).
  std::optional<Reply> request(const std::string& method, const std::string& path,
                               const std::optional<nlohmann::json>& body, double timeoutSeconds) const;

 private:
  std::string base_;
};

// Reads a reply body as a JSON object; anything else is an empty object.
nlohmann::json objectOf(const std::string& data);

// The text at `key` of the object, or none when absent or not a text.
std::optional<std::string> textAt(const nlohmann::json& object, const char* key);

}  // namespace quillen::voxsay
