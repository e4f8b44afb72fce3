// The HTTP client against a fake service and against the real staged service.
#include <gtest/gtest.h>

#include "quillen_voice/tests/service_harness.h"
#include "voxsay/client.h"
#include "voxsay/tests/fake_service.h"

namespace quillen::voxsay {
namespace {

using testing::CannedReply;
using testing::FakeService;
using testing::SeenRequest;

// The default applies only when the variable is absent. An empty or wrong value is kept as it is
// and leads to no reply later on, instead of quietly reaching the default port.
TEST(ServiceClient, PortComesFromTheEnvironmentAsIs) {
  EXPECT_EQ(portFromEnvironment({}), "47213");
  EXPECT_EQ(portFromEnvironment({{"QUILLEN_PORT", "4800"}}), "4800");
  EXPECT_EQ(portFromEnvironment({{"QUILLEN_PORT", ""}}), "");
  EXPECT_EQ(ServiceClient("47213").base(), "http://127.0.0.1:47213");
}

// The body is compared byte for byte, so the JSON must have no blanks. The GET has no body and so
// must not announce a content type, but it still needs the X-Quillen header.
TEST(ServiceClient, SendsTheServiceHeadersAndCompactJson) {
  FakeService service([](const SeenRequest&) { return CannedReply{200, "{\"ok\":true}"}; });
  ServiceClient client(std::to_string(service.port()));

  auto reply = client.request("POST", "/stop", nlohmann::json{{"all", true}}, 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 200);
  EXPECT_EQ(reply->data, "{\"ok\":true}");
  ASSERT_TRUE(client.request("GET", "/say/status?id=abc", std::nullopt, 5));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/stop");
  EXPECT_EQ(requests[0].body, "{\"all\":true}");
  // The line end in front makes sure that a header name is matched at the start of its line.
  EXPECT_NE(requests[0].head.find("\r\nX-Quillen: 1"), std::string::npos);
  EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json"), std::string::npos);
  EXPECT_NE(requests[0].head.find("\r\nHost: 127.0.0.1:" + std::to_string(service.port())), std::string::npos);
  // With an Expect header a client waits for an interim answer before it sends the body, and the
  // fake service sends none.
  EXPECT_EQ(requests[0].head.find("Expect:"), std::string::npos);

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/say/status?id=abc");
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_NE(requests[1].head.find("\r\nX-Quillen: 1"), std::string::npos);
  EXPECT_EQ(requests[1].head.find("Content-Type"), std::string::npos);
}

// An HTTP error is an answer with its code and body. Only a failed exchange gives no reply, and
// callers rely on that difference.
TEST(ServiceClient, AnErrorStatusIsStillAReply) {
  FakeService service([](const SeenRequest&) { return CannedReply{404, ""}; });
  auto reply = ServiceClient(std::to_string(service.port())).request("GET", "/nowhere", std::nullopt, 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 404);
  EXPECT_TRUE(reply->data.empty());
}

TEST(ServiceClient, NoServiceOrNoValidPortGivesNoReply) {
  int free = 0;
  {
    // The temporary service lives until the end of this statement: it binds a free port, the
    // number is read, and then the listener is closed. The port is therefore one where nothing
    // listens any more.
    free = FakeService([](const SeenRequest&) { return CannedReply{}; }).port();
  }
  EXPECT_FALSE(ServiceClient(std::to_string(free)).request("GET", "/health", std::nullopt, 5));
  // The port becomes part of the address, so it must be a number as a whole: "80/evil" would
  // otherwise change the path. 99999 is above the highest port, 65535.
  for (const char* port : {"abc", "", "99999", "80/evil"}) {
    EXPECT_FALSE(ServiceClient(port).request("GET", "/health", std::nullopt, 5)) << port;
  }
}

TEST(ServiceClient, InvalidUtf8InABodyIsReplacedNotDropped) {
  FakeService service([](const SeenRequest&) { return CannedReply{200, "{}"}; });
  // By default nlohmann's dump throws on invalid UTF-8, so the client has to ask for replacement.
  // The literal is split because "\xffb" would be read as one longer escape.
  ServiceClient(std::to_string(service.port()))
      .request("POST", "/say",
               nlohmann::json{{"text",
                               "a\xff"
                               "b"}},
               5);
  ASSERT_EQ(service.requests().size(), 1u);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(service.requests()[0].body,
            "{\"text\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(ServiceClient, TalksToTheRealService) {
  voice::testing::TempFolder home;
  voice::testing::ServiceProcess service(home.path(), {});
  ServiceClient client(std::to_string(service.port()));
  std::optional<Reply> health;
  // The process needs time before it listens, so up to 100 tries are made with 50 ms between them,
  // about five seconds of pauses at most.
  for (int i = 0; i < 100 && !health; ++i) {
    health = client.request("GET", "/health", std::nullopt, 5);
    if (!health) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->code, 200);
  EXPECT_TRUE(objectOf(health->data).contains("setup")) << health->data;
  // The service's access rules pass: a refusal would be 403.
  auto stop = client.request("POST", "/stop", nlohmann::json{{"all", true}}, 5);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, 200) << stop->data;
}

// Callers can look up a field without checking the body first: broken JSON and arrays read as an
// object without fields, and a value that isn't a string, such as 3, reads as missing.
TEST(ReplyBodies, AnythingButAnObjectReadsAsEmpty) {
  EXPECT_TRUE(objectOf("not json").empty());
  EXPECT_TRUE(objectOf("[1,2]").empty());
  EXPECT_EQ(textAt(objectOf("{\"error\":\"x\"}"), "error"), "x");
  EXPECT_EQ(textAt(objectOf("{\"error\":3}"), "error"), std::nullopt);
}

}  // namespace
}  // namespace quillen::voxsay
