/*
 * Fetches a body from a loopback server through collectBodyInto, once with a limit equal to its
 * length and once with a limit one byte lower, to pin the bound as inclusive.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "common/curl.h"
#include "testing/fake_http_server.h"

namespace quillen::common {
namespace {

struct Fetched {
  CURLcode result;
  BoundedBody body;
};

Fetched fetch(int port, std::size_t limit) {
  initialiseCurl();
  Fetched fetched{CURLE_OK, BoundedBody(limit)};
  CURL* handle = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Turns off proxies for every host, so proxy variables in the environment can't divert the
  // loopback request.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  collectBodyInto(handle, fetched.body);
  fetched.result = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  return fetched;
}

TEST(CurlBodyTest, ABodyUpToTheLimitArrivesWholeAndOneByteMoreEndsTheTransfer) {
  const std::string body(100000, 'b');  // several pieces of libcurl's buffer
  testing::FakeHttpServer server({200}, 0, body);

  Fetched exact = fetch(server.port(), body.size());
  EXPECT_EQ(exact.result, CURLE_OK);
  EXPECT_FALSE(exact.body.tooLarge);
  EXPECT_EQ(exact.body.bytes, body);

  Fetched over = fetch(server.port(), body.size() - 1);
  // libcurl reports this code when the write callback accepts fewer bytes than it was handed.
  EXPECT_EQ(over.result, CURLE_WRITE_ERROR);
  EXPECT_TRUE(over.body.tooLarge);
  // Only an upper bound: how much of the body is kept before the stop is left open.
  EXPECT_LE(over.body.bytes.size(), body.size() - 1);
}

}  // namespace
}  // namespace quillen::common
