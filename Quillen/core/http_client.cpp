/*
 * Runs HTTP transfers on one worker thread over a single libcurl multi handle. send queues a
 * request under the lock and wakes the worker, which turns it into a Transfer, drives it beside
 * the others and posts the response to the main queue, where the completion runs. The lock guards
 * incoming_ and stopping_, while the running transfers belong to the worker alone.
 */
#include "Quillen/core/http_client.h"

#include <curl/curl.h>

#include <map>

#include "common/curl.h"

namespace quillen::app {

namespace {

// Owns what libcurl points into during a transfer, such as the request body and the error buffer.
// It must keep its address until the handle is cleaned up, so work holds it through a unique_ptr.
struct Transfer {
  HttpRequest request;
  HttpClient::Completion done;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  common::BoundedBody body{CurlHttpClient::maxBodyBytes};
  char errorText[CURL_ERROR_SIZE] = {};
};

void configure(Transfer& transfer) {
  CURL* handle = transfer.handle;
  const HttpRequest& request = transfer.request;
  for (const auto& [name, value] : request.headers) {
    transfer.headers = curl_slist_append(transfer.headers, (name + ": " + value).c_str());
  }
  // A POST must not wait for a "100 Continue" the service never sends.
  transfer.headers = curl_slist_append(transfer.headers, "Expect:");
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.headers);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // The asterisk matches every host, so proxies set in the environment are bypassed too.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  // Stops libcurl from using signals for timeouts, which don't suit a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Handles in one multi share its connection pool, so a new handle alone could still reuse a
  // connection. This option refuses an existing one, and the next closes ours after use.
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.errorText);
  common::collectBodyInto(handle, transfer.body);
  curl_easy_setopt(handle, CURLOPT_PRIVATE, &transfer);
  if (request.followRedirects) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // With an explicit size the body may hold zero bytes; otherwise libcurl would measure it with
    // strlen.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

}  // namespace

CurlHttpClient::CurlHttpClient(MainQueue& queue) : queue_(queue) {
  common::initialiseCurl();
  multi_ = curl_multi_init();
  // Started last, because work reads multi_ as soon as it runs.
  worker_ = std::thread([this] { work(); });
}

CurlHttpClient::~CurlHttpClient() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  // Without the wakeup the worker could sleep in its poll for up to a second before seeing
  // stopping_.
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  worker_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void CurlHttpClient::send(HttpRequest request, Completion done) {
  {
    std::lock_guard hold(lock_);
    incoming_.push_back(Pending{std::move(request), std::move(done)});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlHttpClient::work() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::map<CURL*, std::unique_ptr<Transfer>> running;
  for (;;) {
    std::deque<Pending> starting;
    {
      std::lock_guard hold(lock_);
      if (stopping_) break;
      // Swapping keeps the lock brief, so send never waits for network work.
      starting.swap(incoming_);
    }
    for (Pending& pending : starting) {
      auto transfer = std::make_unique<Transfer>();
      transfer->request = std::move(pending.request);
      transfer->done = std::move(pending.done);
      transfer->handle = curl_easy_init();
      if (transfer->handle == nullptr) {
        HttpResponse failed;
        failed.error = "the network library could not start";
        queue_.post([done = std::move(transfer->done), failed] { done(failed); });
        continue;
      }
      configure(*transfer);
      curl_multi_add_handle(multi, transfer->handle);
      CURL* handle = transfer->handle;
      running[handle] = std::move(transfer);
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      auto found = running.find(handle);
      if (found == running.end()) continue;
      Transfer& transfer = *found->second;
      HttpResponse response;
      if (message->data.result == CURLE_OK) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        const char* answered = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &answered) == CURLE_OK && answered) {
          response.url = answered;
        }
        response.body = std::move(transfer.body.bytes);
      } else if (transfer.body.tooLarge) {
        // tooLarge is tested before curl's own error text, so the message names the limit: 4 << 20
        // = 4194304 bytes.
        response.error = "the answer is larger than " + std::to_string(maxBodyBytes) + " bytes";
      } else {
        response.error = transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(message->data.result);
      }
      // The response is complete before the handle is removed, since libcurl's message does not
      // outlive that removal. The header list and the Transfer go last, after the handle that
      // refers to them.
      queue_.post([done = std::move(transfer.done), response = std::move(response)] { done(response); });
      curl_multi_remove_handle(multi, handle);
      curl_easy_cleanup(handle);
      curl_slist_free_all(transfer.headers);
      running.erase(found);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Transfers still running at shutdown are released without calling their completions.
  for (auto& [handle, transfer] : running) {
    curl_multi_remove_handle(multi, handle);
    curl_easy_cleanup(handle);
    curl_slist_free_all(transfer->headers);
  }
}

}  // namespace quillen::app
