/*
 * Sends requests with CurlHttpClient to a small HTTP server on loopback and checks what reaches
 * the completion: status, body or error text. Each test builds a request and hands it to a helper
 * that makes a queue and a client for that one round trip and runs the queue on the test's own
 * thread. The test then reads the returned response and, where it matters, the request as the
 * server recorded it. Nothing but the server outlives a round trip.
 */
#include "Quillen/core/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "testing/fake_http_server.h"

namespace quillen::app {
namespace {

using namespace std::chrono_literals;

// Sends `request` and waits for its answer on the (fake) main queue.
HttpResponse exchange(HttpRequest request, std::thread::id* answeredOn = nullptr) {
  FakeMainQueue queue;
  CurlHttpClient http(queue);
  std::optional<HttpResponse> answer;
  http.send(std::move(request), [&](const HttpResponse& response) {
    answer = response;
    if (answeredOn) *answeredOn = std::this_thread::get_id();
  });
  // A false from the wait ends the loop with no answer; the check below then reports it, and the
  // caller gets an empty response it can still read.
  while (!answer) {
    if (!queue.waitForPosted(20s)) break;
    queue.runPosted();
  }
  EXPECT_TRUE(answer) << "no answer came";
  return answer.value_or(HttpResponse{});
}

TEST(CurlHttpClientTest, AnswersArriveOnTheMainQueueWithStatusAndBody) {
  testing::FakeHttpServer server({503}, 0, R"({"error": "busy"})");
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/health";
  request.headers = {{"X-Quillen", "1"}};
  std::thread::id answeredOn;
  HttpResponse response = exchange(request, &answeredOn);
  // The completion has to run where the queue is run, here the test's thread, and not on a thread
  // of the client.
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, R"({"error": "busy"})");
  EXPECT_TRUE(response.error.empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].line, "GET /health HTTP/1.1");
  EXPECT_NE(server.requests()[0].head.find("X-Quillen: 1\r\n"), std::string::npos);
  EXPECT_EQ(server.requests()[0].head.find("Cookie"), std::string::npos);
}

TEST(CurlHttpClientTest, APostSendsItsBodyWithoutWaitingForContinue) {
  testing::FakeHttpServer server({200});
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/setup/retry";
  EXPECT_EQ(exchange(request).status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].line, "POST /setup/retry HTTP/1.1");
  // libcurl can add an Expect: 100-continue header to a POST and hold back the body until the
  // server replies; without the header there is no such pause.
  EXPECT_EQ(server.requests()[0].head.find("Expect:"), std::string::npos);
}

TEST(CurlHttpClientTest, ARefusedConnectionIsATransportFailure) {
  int port;
  {
    // The server lives only inside this block, so the request below goes to a port that was just
    // given up.
    testing::FakeHttpServer closed({200});
    port = closed.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  HttpResponse response = exchange(request);
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
}

// The proxy variables of a desktop session must never catch loopback requests.
TEST(CurlHttpClientTest, AConfiguredProxyIsNotUsed) {
  testing::FakeHttpServer server({200});
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  // The variables stay set for the rest of the process, so tests that run later see them too.
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/health";
  EXPECT_EQ(exchange(request).status, 200);
}

TEST(CurlHttpClientTest, AnOversizedBodyIsRefused) {
  // One byte over the limit is the smallest body to be refused, and the response must hold none of
  // it.
  testing::FakeHttpServer server({200}, 0, std::string(CurlHttpClient::maxBodyBytes + 1, 'x'));
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/health";
  HttpResponse response = exchange(request);
  EXPECT_TRUE(response.body.empty());
  EXPECT_NE(response.error.find("larger than"), std::string::npos) << response.error;
}

}  // namespace
}  // namespace quillen::app
