// The app's HTTP client: requests run on a worker thread over libcurl, and each
// answer is handed to the main queue.
//
//   CurlHttpClient http(queue);
//   http.send({.url = "http://127.0.0.1:47213/health", .headers = {{"X-Quillen", "1"}}},
//             [](const HttpResponse& response) { ... });  // runs on the main queue
//
// Every request gets a fresh handle: no cookies, no cache, no connection kept from
// another request; loopback never goes through a proxy (NOPROXY "*" for loopback
// URLs, and no proxy for anything here). Bodies are bounded by `maxBodyBytes`.
// Threads: `send` on the main thread. The client must outlive the queue's pending
// answers; destroying it cancels the transfers in flight, whose answers never come.
// Nothing throws except std::bad_alloc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Quillen/core/main_queue.h"

namespace quillen::app {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;     // name, value
  std::string body;                                             // sent for POST (may be empty)
  std::chrono::milliseconds timeout = std::chrono::seconds(5);  // the whole exchange
  bool followRedirects = false;                                 // up to 10, over http and https only
};

struct HttpResponse {
  long status = 0;    // 0: no HTTP response arrived (see `error`)
  std::string body;   // empty unless a response arrived
  std::string error;  // the transport failure's text; empty when a response arrived
  std::string url;    // the URL that answered, after any redirects; empty unless a response arrived
};

class HttpClient {
 public:
  using Completion = std::function<void(const HttpResponse&)>;
  virtual ~HttpClient() = default;

  // Starts `request`; `done` runs later on the main queue with the outcome, exactly
  // once (unless the client is destroyed first). Main thread.
  virtual void send(HttpRequest request, Completion done) = 0;
};

class CurlHttpClient final : public HttpClient {
 public:
  static constexpr std::size_t maxBodyBytes = 4 << 20;

  explicit CurlHttpClient(MainQueue& queue);  // the queue outlives the client
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  void send(HttpRequest request, Completion done) override;

 private:
  struct Pending {
    HttpRequest request;
    Completion done;
  };
  void work();  // the worker: one curl multi handle for every transfer

  MainQueue& queue_;
  std::mutex lock_;
  std::deque<Pending> incoming_;
  bool stopping_ = false;
  void* multi_ = nullptr;  // CURLM*, touched by the worker (and curl_multi_wakeup)
  std::thread worker_;
};

}  // namespace quillen::app
