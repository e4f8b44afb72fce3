// The real quillen-voice, socket-activated on a private port with no voice
// installed: access rules, preflight, unknown routes and methods, health.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

using nlohmann::json;
using testing::HttpReply;
using testing::ServiceProcess;
using testing::TempFolder;

// One service process and one home folder serve the whole suite, so what a test changes, such as
// the saved pronunciation list, is still there for the tests that run after it.
class AccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the service is started with its path; the teardown goes in
    // the opposite order.
    home_ = new TempFolder();
    service_ = new ServiceProcess(home_->path(), {});
  }
  static void TearDownTestSuite() {
    delete service_;
    delete home_;
  }
  static std::string port() { return std::to_string(service_->port()); }
  // Sends just the headers it is given, so a case can leave out or spoil the ones that the access
  // rules look at. Each header in the string must bring its own line ending, as the blank line
  // that ends the request is added here.
  static HttpReply get(const std::string& path, const std::string& headers) {
    return service_->send("GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
  }

  static TempFolder* home_;
  static ServiceProcess* service_;
};

TempFolder* AccessTest::home_ = nullptr;
ServiceProcess* AccessTest::service_ = nullptr;

TEST_F(AccessTest, HostAndHeaderRules) {
  struct Case {
    std::string headers;
    int status;
    std::string error;  // empty for served
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port() + "\r\nX-Quillen: 1\r\n", 200, ""},
      {"Host: localhost:" + port() + "\r\nX-Quillen: 1\r\n", 200, ""},
      {"HOST: LOCALHOST:" + port() + "\r\nx-quillen:   1  \r\n", 200, ""},
      {"Host: 127.0.0.1\r\nX-Quillen: 1\r\n", 403, "bad host"},
      {"Host: 127.0.0.1:1\r\nX-Quillen: 1\r\n", 403, "bad host"},
      {"Host: example.com:" + port() + "\r\nX-Quillen: 1\r\n", 403, "bad host"},
      {"X-Quillen: 1\r\n", 403, "bad host"},
      {"Host: evil\r\n", 403, "bad host"},  // the Host check comes first
      {"Host: 127.0.0.1:" + port() + "\r\n", 403, "missing X-Quillen header"},
      {"Host: 127.0.0.1:" + port() + "\r\nX-Quillen: 2\r\n", 403, "missing X-Quillen header"},
      {"Host: 127.0.0.1:" + port() + "\r\nX-Quillen: 2\r\nX-Quillen: 1\r\n", 403, "missing X-Quillen header"},
      {"Host: 127.0.0.1:" + port() + "\r\nX-Quillen: 1\r\nX-Quillen: 2\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpReply reply = get("/health", c.headers);
    EXPECT_EQ(reply.status, c.status);
    // A served case has the health reply as its body, which HealthWithNoVoiceInstalled compares in
    // full.
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(reply.body), json({{"error", c.error}}));
    }
  }
}

TEST_F(AccessTest, HealthWithNoVoiceInstalled) {
  HttpReply reply = service_->call("GET", "/health");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  // The whole object is compared, so a key added to the health reply or dropped from it fails here
  // too. The voice names are listed even though no voice is installed.
  json expected = {{"ok", false},          {"ready", false},
                   {"error", nullptr},     {"voices", {"aliya", "jon", "nina", "maya", "omar"}},
                   {"languages", nullptr}, {"setup", "missing"},
                   {"progress", nullptr},  {"download", nullptr},
                   {"update", nullptr}};
  EXPECT_EQ(json::parse(reply.body), expected);
}

TEST_F(AccessTest, ReplyLayout) {
  HttpReply reply = service_->call("GET", "/nowhere");
  EXPECT_EQ(reply.statusLine, "HTTP/1.0 404 Not Found");
  // Stops the test on another count, because the lines below index the headers up to 4.
  ASSERT_EQ(reply.headers.size(), 5u);
  const char* order[] = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"};
  // The order of the headers is part of the check, not just their presence.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(reply.headers[i].first, order[i]);
  EXPECT_EQ(reply.headers[0].second, "Quillen/0.1");
  EXPECT_EQ(reply.headers[4].second, "no-store");
  EXPECT_EQ(json::parse(reply.body), json({{"error", "not found"}}));
}

TEST_F(AccessTest, UnknownPathsAre404) {
  // Paths are matched exactly: a query, a trailing slash or a capital letter makes a known path
  // unknown.
  for (std::string path : {"/health?x=1", "/health/", "/Health", "/pronunciations?x", "/"}) {
    EXPECT_EQ(service_->call("GET", path).status, 404) << path;
  }
  // A known path asked for with a method it doesn't serve is also 404, not 405.
  EXPECT_EQ(service_->call("POST", "/health").status, 404);
  EXPECT_EQ(service_->call("PUT", "/speak").status, 404);
}

TEST_F(AccessTest, OtherMethodsAre501WithAnEmptyBody) {
  // Method names are case-sensitive, so "get" is as unknown as "PATCH". The requests carry neither
  // Host nor X-Quillen and still get 501 rather than 403, so the method is judged before the
  // access rules.
  for (std::string method : {"DELETE", "get", "PATCH"}) {
    HttpReply reply = service_->send(method + " /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 501 Not Implemented") << method;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    EXPECT_EQ(reply.header("Content-Length"), "0");
    EXPECT_EQ(reply.body, "");
  }
}

TEST_F(AccessTest, PreflightForExtensionOriginsOnly) {
  // The request has no Host and no X-Quillen header, so a preflight is granted on its Origin
  // alone.
  HttpReply granted = service_->send("OPTIONS /speak HTTP/1.0\r\nOrigin: chrome-extension://abcdef\r\n\r\n");
  EXPECT_EQ(granted.statusLine, "HTTP/1.0 204 No Content");
  // The list is compared in order and in full. The date is copied from the reply, which checks its
  // place among the headers but not its value.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Server", "Quillen/0.1"},
      {"Date", granted.header("Date")},
      {"Access-Control-Allow-Origin", "chrome-extension://abcdef"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT"},
      {"Access-Control-Allow-Headers", "Content-Type, X-Quillen"},
      {"Access-Control-Allow-Private-Network", "true"},
      {"Access-Control-Max-Age", "600"},
      {"Vary", "Origin"},
      {"Content-Length", "0"}};
  EXPECT_EQ(granted.headers, expected);
  EXPECT_EQ(granted.body, "");

  // Refused are a missing Origin, a web page's origin, and a value that begins like an extension's
  // but is followed by a bare line feed and more text.
  for (const std::string& headers : {std::string(""), std::string("Origin: https://example.com\r\n"),
                                     std::string("Origin: chrome-extension://a\nX: y\r\n")}) {
    HttpReply refused = service_->send("OPTIONS /speak HTTP/1.0\r\n" + headers + "\r\n");
    EXPECT_EQ(refused.status, 403) << headers;
    // Three headers with Content-Length as the last leave no room for both the usual Server and
    // Date and an access grant.
    ASSERT_EQ(refused.headers.size(), 3u);
    EXPECT_EQ(refused.headers[2], std::make_pair(std::string("Content-Length"), std::string("0")));
    EXPECT_EQ(refused.body, "");
  }
}

TEST_F(AccessTest, ExtensionOriginGetsCorsHeadersOnReplies) {
  // The preflight test uses the chrome-extension scheme; this one covers moz-extension, and an
  // ordinary reply in place of a preflight.
  HttpReply fromExtension = service_->call("GET", "/health", "", "Origin: moz-extension://x-y\r\n");
  EXPECT_EQ(fromExtension.header("Access-Control-Allow-Origin"), "moz-extension://x-y");
  EXPECT_EQ(fromExtension.header("Vary"), "Origin");
  HttpReply fromPage = service_->call("GET", "/health", "", "Origin: https://example.com\r\n");
  EXPECT_FALSE(fromPage.hasHeader("Access-Control-Allow-Origin"));
  EXPECT_FALSE(fromPage.hasHeader("Vary"));
}

TEST_F(AccessTest, PlaybackRoutesRefuseAnyOrigin) {
  // The empty string sends an Origin header without a value, which is refused as well: the
  // presence of the header decides, not what it says.
  for (std::string origin : {"chrome-extension://abc", "https://example.com", ""}) {
    std::string header = "Origin: " + origin + "\r\n";
    // The body is one that "/stop" accepts when no Origin is sent, so there the 403 can't come
    // from a bad body.
    for (auto [method, path] : {std::pair{"GET", "/say/status?id=1"}, {"POST", "/say"}, {"POST", "/stop"}}) {
      HttpReply reply = service_->call(method, path, "{\"all\":true}", header);
      EXPECT_EQ(reply.status, 403) << method << " " << path << " " << origin;
      EXPECT_EQ(json::parse(reply.body), json({{"error", "local programs only (no Origin)"}}));
    }
  }
  // POST /speak from an extension is served (here: no voice yet).
  HttpReply speak = service_->call("POST", "/speak", "{\"text\":\"hi\"}", "Origin: chrome-extension://abc\r\n");
  // The 503 shows that the request got past the origin check and failed later, for want of a
  // voice.
  EXPECT_EQ(speak.status, 503);
  // Error replies carry the header too; without it the browser would hide the reply from the
  // extension's script.
  EXPECT_EQ(speak.header("Access-Control-Allow-Origin"), "chrome-extension://abc");
}

TEST_F(AccessTest, StatusStopAndRetryWithNothingPlaying) {
  // An id that the service doesn't know is answered with the state "unknown" and the id echoed,
  // not with an error. Without an id the reply covers the channels, here none.
  HttpReply status = service_->call("GET", "/say/status?id=abc");
  EXPECT_EQ(json::parse(status.body), json({{"id", "abc"}, {"state", "unknown"}, {"error", nullptr}}));
  EXPECT_EQ(json::parse(service_->call("GET", "/say/status").body), json({{"channels", json::object()}}));

  // A stop must say what to stop. An absent body and an "all" that is false both name nothing and
  // are refused, while a valid target with nothing playing succeeds with a count of 0.
  EXPECT_EQ(service_->call("POST", "/stop").status, 400);
  EXPECT_EQ(json::parse(service_->call("POST", "/stop", "{\"all\":false}").body),
            json({{"error", "send {channel}, {id} or {all: true}"}}));
  EXPECT_EQ(json::parse(service_->call("POST", "/stop", "{\"all\":true}").body), json({{"stopped", 0}}));
  EXPECT_EQ(json::parse(service_->call("POST", "/stop", "{\"channel\":\"x\"}").body), json({{"stopped", 0}}));

  // A retry is accepted with no voice installed, and the reply gives the state after it, still
  // "missing".
  HttpReply retry = service_->call("POST", "/setup/retry");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(json::parse(retry.body), json({{"setup", "missing"}}));
}

// Deeply nested JSON would overflow a connection thread's stack while the value
// is copied or printed; it is refused like any body that is not JSON.
TEST_F(AccessTest, DeeplyNestedBodyIsRefusedAndTheServiceLives) {
  // Opening and closing brackets together make 198,000 bytes. The nesting is tried as a field's
  // value, as the whole body and inside the pronunciation entries, and the health request at the
  // end shows that the process survived all three.
  const std::size_t levels = 99000;
  std::string nested = std::string(levels, '[') + std::string(levels, ']');
  HttpReply speak = service_->call("POST", "/speak", "{\"text\":" + nested + "}");
  EXPECT_EQ(speak.status, 400);
  EXPECT_EQ(json::parse(speak.body), json({{"error", "send JSON: {text, voice}"}}));
  EXPECT_EQ(service_->call("POST", "/stop", nested).status, 400);
  EXPECT_EQ(service_->call("PUT", "/pronunciations", "{\"entries\":" + nested + "}").status, 400);
  EXPECT_EQ(service_->call("GET", "/health").status, 200);
}

TEST_F(AccessTest, UnreadableRequestsGetNoReply) {
  // An empty result means that the connection closed without a single byte of reply, not even an
  // error status.
  EXPECT_EQ(service_->request("GARBAGE\r\n\r\n"), "");
  EXPECT_EQ(service_->request("GET /health HTTP/1.0\r\nHost: x\r\n"), "");  // closed before the blank line
  EXPECT_EQ(service_->request(""), "");
}

TEST_F(AccessTest, LogsToHelperLogUnderSocketActivation) {
  // Waiting for the start line first ensures that the log has content before it is read below.
  EXPECT_TRUE(service_->waitForLog("started by systemd on http://127.0.0.1:" + port() + "\n", 5));
  std::string log = service_->helperLog();
  // A log begins with a time laid out like 12:34:56 and a space, nine characters in all. The size
  // is asserted first so that the indexes stay in range.
  ASSERT_GE(log.size(), 9u);
  EXPECT_EQ(log[2], ':');
  EXPECT_EQ(log[5], ':');
  EXPECT_EQ(log[8], ' ');
  struct stat info {};
  ASSERT_EQ(::stat((home_->path() / "logs/helper.log").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner writes, everyone
  // reads.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(AccessTest, ContainerIsCreatedPrivateAndTheFirstSaveSucceeds) {
  // The folder that holds the list must exist before the file can be written, so this checks the
  // creation of the one and the writing of the other.
  HttpReply saved = service_->call("PUT", "/pronunciations", R"({"entries":[{"written":"Quillen","say":"quill en"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Both sides are parsed, so key order and spacing don't matter. The reply adds the limit on the
  // number of entries to what was sent.
  EXPECT_EQ(json::parse(saved.body), json::parse(R"({"entries":[{"written":"Quillen","say":"quill en"}],"max":500})"));
  struct stat info {};
  ASSERT_EQ(::stat((home_->path() / "data/Quillen").c_str(), &info), 0);
  // The folder is open to its owner alone, unlike the log file, which others may read.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(home_->path() / "data/Quillen/user-pronunciations.json"));
  EXPECT_EQ(json::parse(service_->call("GET", "/pronunciations").body), json::parse(saved.body));
}

// Without socket activation the service binds the port itself.
TEST(OwnListener, BindsTheConfiguredPortAndRefusesOneOutOfRange) {
  TempFolder home;
  // Opening a listener finds a free port; it is closed again so that the service can bind that
  // port itself.
  auto [probe, port] = testing::loopbackListener();
  ::close(probe);
  ServiceProcess service(home.path(), {{"QUILLEN_PORT", std::to_string(port)}}, false);
  ASSERT_TRUE(service.waitForLog("Quillen voice on http://127.0.0.1:" + std::to_string(port) + "\n", 5, false))
      << service.standardError();
  EXPECT_EQ(service.call("GET", "/health").status, 200);
  // Started this way, the service makes no log file.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "logs/helper.log"));

  // The range must be checked before the number is narrowed to 16 bits: 70000 would become 4464
  // and 65536 would become 0, and binding port 0 means any free port.
  for (std::string bad : {"70000", "0", "-1", "65536"}) {
    TempFolder other;
    ServiceProcess refused(other.path(), {{"QUILLEN_PORT", bad}}, false);
    EXPECT_EQ(refused.waitForExit(5), 1) << bad;
    EXPECT_NE(refused.standardError().find("can't listen on 127.0.0.1:" + bad + ": "), std::string::npos)
        << refused.standardError();
  }
}

TEST(OwnListener, BusyPortIsAFailedListen) {
  TempFolder home;
  // The holder stays open until the service has exited, which keeps the port busy for the whole
  // attempt.
  auto [holder, port] = testing::loopbackListener();
  ServiceProcess service(home.path(), {{"QUILLEN_PORT", std::to_string(port)}}, false);
  EXPECT_EQ(service.waitForExit(5), 1);
  EXPECT_NE(
      service.standardError().find("can't listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
      std::string::npos)
      << service.standardError();
  ::close(holder);
}

}  // namespace
}  // namespace quillen::voice

namespace quillen::voice {
namespace {

// Running out of descriptors is passing trouble: the service logs it, waits and
// serves again once clients let go, instead of exiting.
TEST(AcceptLoop, OutOfDescriptorsIsRetriedNotFatal) {
  TempFolder home;
  // The last argument limits the service to 24 open descriptors, few enough for the 40 clients
  // below to use up.
  ServiceProcess service(home.path(), {}, true, 24);
  ASSERT_EQ(service.call("GET", "/health").status, 200);

  std::vector<int> idle;  // connected clients that send nothing: each holds a descriptor
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(service.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting works even when the service can't accept, because the kernel completes the
    // handshake and queues the connection.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(service.waitForLog("accept failed: Too many open files", 10)) << service.helperLog();
  // Closing the clients lets the service release their descriptors, without which the last request
  // couldn't be accepted.
  for (int fd : idle) ::close(fd);

  // A result of -1 means that the process was still running when the wait ended.
  EXPECT_EQ(service.waitForExit(0.2), -1);
  EXPECT_EQ(service.call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace quillen::voice

namespace quillen::voice {
namespace {

// The service takes the socket named "Listeners", or the only one when the
// sockets carry no names; a socket under another name is not its listener.
TEST(SocketActivation, TakesTheListenersSocketOnly) {
  for (std::string names : {"Listeners", ""}) {
    TempFolder home;
    // An empty value stands for sockets passed without names.
    ServiceProcess service(home.path(), {{"LISTEN_FDNAMES", names}});
    EXPECT_EQ(service.call("GET", "/health").status, 200) << names;
  }
  TempFolder home;
  // The socket passed under the other name isn't used, and the service exits with status 1 and the
  // same message as for a failed bind.
  ServiceProcess service(home.path(), {{"LISTEN_FDNAMES", "Other"}});
  EXPECT_EQ(service.waitForExit(5), 1);
  EXPECT_NE(service.standardError().find("can't listen on 127.0.0.1:" + std::to_string(service.port())),
            std::string::npos)
      << service.standardError();
}

}  // namespace
}  // namespace quillen::voice
