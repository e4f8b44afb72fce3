// The update check: reading the feed, the once-a-day rule, the defaults file and the
// health reply's "update" value.
#include "quillen_voice/update_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

using nlohmann::json;
using Time = std::chrono::system_clock::time_point;

// These helpers build feed fragments by plain joining, without escaping, so a case can put broken
// markup or raw bytes inside.
std::string item(const std::string& inside) { return "<item>" + inside + "</item>\n"; }
std::string versionTag(const std::string& text) { return "<quillen:version>" + text + "</quillen:version>"; }
std::string shortTag(const std::string& text) {
  return "<quillen:shortVersionString>" + text + "</quillen:shortVersionString>";
}

TEST(NewestReleaseTest, ReadsTheGreatestBuildOfAFeed) {
  struct Case {
    const char* name;
    std::string feed;
    std::optional<Release> expected;
  };
  // Nothing closes these tags in most cases below, so the reader must manage without a well-formed
  // document.
  const std::string head = "<?xml version=\"1.0\"?><rss><channel><title>Quillen</title>\n";
  // A release needs an item with a complete version tag. Builds compare as numbers, so "112" beats
  // "41" and "9", although "9" would win as text.
  const std::vector<Case> cases = {
      {"numeric, not textual, order",
       head + item(versionTag("41") + shortTag("1.0")) + item(versionTag("112") + shortTag("1.4")) +
           item(versionTag("9") + shortTag("0.9")),
       Release{"112", "1.4"}},
      {"no items", head + versionTag("5") + "</channel></rss>", std::nullopt},
      {"text before the first item is not a release", versionTag("900") + head + item(versionTag("3")),
       Release{"3", "3"}},
      {"an item without a version is ignored", head + item(shortTag("7.0")) + item(versionTag("2") + shortTag("0.2")),
       Release{"2", "0.2"}},
      {"no short version: the build is the version", head + item(versionTag("8")), Release{"8", "8"}},
      {"equal builds: the first wins",
       head + item(versionTag("1.0") + shortTag("first")) + item(versionTag("1") + shortTag("second")),
       Release{"1.0", "first"}},
      {"white space and line breaks are trimmed",
       head + item("<quillen:version>\n  12 \r\n</quillen:version>" + shortTag("\t2.1 ")), Release{"12", "2.1"}},
      {"tags with attributes are not read",
       head + item("<quillen:version kind=\"x\">50</quillen:version>") + item(versionTag("4")), Release{"4", "4"}},
      {"an opening tag without its closing tag", head + item("<quillen:version>60") + item(versionTag("5")),
       Release{"5", "5"}},
      {"a truncated feed", head + "<item><quillen:version>3", std::nullopt},
      {"another namespace's tags are not ours", head + item("<other:version>70</other:version>"), std::nullopt},
      {"entities stay literal text", head + item(versionTag("&big;") + shortTag("&amp;")), Release{"&big;", "&amp;"}},
      {"invalid UTF-8 becomes U+FFFD", head + item(versionTag("9") + shortTag("1.\xff")),
       Release{"9", "1.\xef\xbf\xbd"}},
      {"empty", "", std::nullopt},
  };
  for (const Case& test : cases) {
    auto found = newestRelease(test.feed);
    // Stops the test on a mismatch, so that below the check for a found release both sides hold a
    // value.
    ASSERT_EQ(found.has_value(), test.expected.has_value()) << test.name;
    if (!found) continue;
    EXPECT_EQ(found->build, test.expected->build) << test.name;
    EXPECT_EQ(found->version, test.expected->version) << test.name;
  }
}

TEST(IsNewerTest, ComparesNumberListsPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts compare as numbers, so 1.10 is above 1.9. A missing part counts as 0, which makes 1.2
  // equal to 1.2.0, and so does a part that is not a number: 1.2b reads as 1.0 and is below 1.1.
  const std::vector<Case> cases = {
      {"113", "112", true},    {"112", "112", false},
      {"112", "113", false},   {"10", "9", true},
      {"1.10", "1.9", true},   {"1.2.0", "1.2", false},
      {"1.2", "1.2.0", false}, {"1.2.1", "1.2", true},
      {"1..2", "1.2", false},  {"1.a", "1.0", false},
      {"1.2b", "1.1", false},  {"", "0", false},
      {"1", "", true},         {"+3", "2", true},
      {"-1", "0", false},      {"99999999999999999999", "1", false},  // too large for a number: counts as 0
  };
  for (const Case& test : cases) EXPECT_EQ(isNewer(test.a, test.b), test.newer) << test.a << " vs " << test.b;
}

// A check wired to a fake clock and a fake feed; the fetch can be held open.
struct CheckFixture {
  // The callbacks below capture this fixture's address, so it must not be copied or moved while
  // the check exists.
  explicit CheckFixture(std::optional<std::string> ownBuild = "112") : defaults(std::nullopt) {
    FeedUpdateCheck::Options options;
    options.feedURL = "https://feed.invalid/quillen/appcast.xml";
    options.ownBuild = std::move(ownBuild);
    options.ownVersion = "1.4";
    options.defaults = &defaults;
    options.now = [this] { return now.load(); };
    options.fetch = [this](const std::string& url, const std::string& userAgent) {
      // Counted before the wait on hold, so a fetch that is held open is already included.
      ++fetches;
      // A plain string without a lock, so tests read it only after waitForChecks.
      seenUserAgent = userAgent;
      while (hold) std::this_thread::yield();
      return response;
    };
    options.log = [this](std::string_view message) {
      // The message can come from the checking thread while the test reads the list.
      std::lock_guard guard(logLock);
      logged.emplace_back(message);
    };
    check = std::make_unique<FeedUpdateCheck>(std::move(options));
  }
  // Moves the fake clock without any real waiting. The load and the store are two steps, which is
  // enough as long as only the test thread moves the clock.
  void advance(double seconds) {
    now = now.load() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  }
  // Returns a copy made under the lock, so the caller can compare it while a check goes on
  // logging.
  std::vector<std::string> logs() {
    std::lock_guard guard(logLock);
    return logged;
  }

  common::UserDefaults defaults;
  // A fixed start keeps the tests independent of the real date. The test with a last check in the
  // future relies on its date being later than this one.
  std::atomic<Time> now{Time(std::chrono::seconds(1'800'000'000))};
  std::atomic<int> fetches{0};
  std::atomic<bool> hold{false};
  // One build above the default own build of 112, so an untouched fixture finds an update. Replace
  // it only while no check is running, since the fetch reads it without a lock.
  FeedResponse response{200, item(versionTag("113") + shortTag("1.5")), ""};
  std::string seenUserAgent;
  std::mutex logLock;
  std::vector<std::string> logged;
  // Declared last so that it is destroyed first, while the defaults, the lock and the log its
  // callbacks use still exist.
  std::unique_ptr<FeedUpdateCheck> check;
};

TEST(UpdateCheckTest, ChecksAtMostOnceADay) {
  CheckFixture fixture;
  // Holding the fetch open makes sure that the second call meets a running check. It must be
  // released before waitForChecks, or the fetch would spin and the wait would not end.
  fixture.hold = true;
  fixture.check->checkForUpdate();
  fixture.check->checkForUpdate();  // one is running
  fixture.hold = false;
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.fetches, 1);
  EXPECT_EQ(fixture.seenUserAgent, "Quillen/1.4");
  EXPECT_EQ(fixture.defaults.value("latestBuild"), json("113"));
  EXPECT_EQ(fixture.defaults.value("latestVersion"), json("1.5"));
  EXPECT_EQ(fixture.logs(), std::vector<std::string>{"checked for updates"});

  fixture.advance(1);
  fixture.check->checkForUpdate();
  // 1 + 86398 seconds is one second short of a day, so neither call may fetch.
  fixture.advance(86398);
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.fetches, 1);

  // Reaches exactly 86400 seconds, which is enough: the limit itself belongs to the next day.
  fixture.advance(1);  // a day after the first check finished
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.fetches, 2);
}

TEST(UpdateCheckTest, AFailedCheckKeepsTheLatestBuildAndCountsAsTheDaysCheck) {
  CheckFixture fixture;
  // Values from an earlier successful check, which the failure must leave in place.
  fixture.defaults.assign({{"latestBuild", "120"}, {"latestVersion", "2.0"}});
  fixture.response = {404, "", ""};
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.logs(), std::vector<std::string>{"update check failed: HTTP 404"});
  EXPECT_EQ(fixture.defaults.value("latestBuild"), json("120"));
  // The time is saved after a failure too, so a broken feed is not asked again on every call.
  EXPECT_TRUE(fixture.defaults.value("lastUpdateCheck").has_value());

  // Status 0 stands for no HTTP reply at all, and the error text then goes into the log in place
  // of a status.
  fixture.response = {0, "", "Could not resolve host: feed.invalid"};
  // Only an hour after the failed check, so this call must not fetch.
  fixture.advance(3600);
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.fetches, 1);
  // Now 90000 seconds after the failed check, so the next one is due.
  fixture.advance(86400);
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.fetches, 2);
  EXPECT_EQ(fixture.logs().back(), "update check failed: Could not resolve host: feed.invalid");
}

TEST(UpdateCheckTest, AFeedWithoutReleasesChangesNeitherKey) {
  CheckFixture fixture;
  fixture.defaults.assign({{"latestBuild", "120"}, {"latestVersion", "2.0"}});
  // The fetch succeeds but holds no item, so there is no release to store over the known one.
  fixture.response = {200, "<rss><channel></channel></rss>", ""};
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.defaults.value("latestBuild"), json("120"));
  EXPECT_EQ(fixture.defaults.value("latestVersion"), json("2.0"));
}

TEST(UpdateCheckTest, ALastCheckInTheFutureDoesNotBlockChecks) {
  CheckFixture fixture;
  // The fake clock stands at 1.8 billion seconds, so the time since this check is negative. A bare
  // "less than a day ago" would hold back checks until the clock caught up.
  fixture.defaults.assign({{"lastUpdateCheck", 4'000'000'000.0}});
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.fetches, 1);
}

TEST(UpdateCheckTest, ALastCheckThatIsNotADateCountsAsLongAgo) {
  CheckFixture fixture;
  // A string where a number belongs must neither throw nor block the check.
  fixture.defaults.assign({{"lastUpdateCheck", "yesterday"}});
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.fetches, 1);
}

TEST(UpdateCheckTest, TheNoticeComparesTheLatestBuildWithOurs) {
  CheckFixture fixture;  // own build 112
  // Nothing has been stored yet, so there is no build to compare.
  EXPECT_EQ(fixture.check->availableUpdate(), std::nullopt);
  fixture.defaults.assign({{"latestBuild", "112"}, {"latestVersion", "1.4"}});
  EXPECT_EQ(fixture.check->availableUpdate(), std::nullopt);
  fixture.defaults.assign({{"latestBuild", "113"}, {"latestVersion", "1.5"}});
  EXPECT_EQ(fixture.check->availableUpdate(), json({{"version", "1.5"}}));
  // Assigning changes only the keys given, so the build is still "113". With no version text left,
  // the notice shows the build in its place.
  fixture.defaults.assign({{"latestVersion", nullptr}});
  EXPECT_EQ(fixture.check->availableUpdate(), json({{"version", "113"}}));
  // 200 is above 112, but a build that is not a string is ignored rather than converted.
  fixture.defaults.assign({{"latestBuild", 200}});  // not a string
  EXPECT_EQ(fixture.check->availableUpdate(), std::nullopt);
}

TEST(UpdateCheckTest, WithoutABuildNumberItNeverChecksNorReports) {
  CheckFixture fixture(std::nullopt);
  // Even a high stored build gives no notice, because there is no own build to compare it with.
  fixture.defaults.assign({{"latestBuild", "999"}});
  fixture.check->checkForUpdate();
  fixture.check->waitForChecks();
  EXPECT_EQ(fixture.fetches, 0);
  EXPECT_EQ(fixture.check->availableUpdate(), std::nullopt);
}

// Serves one fixed reply to every request and remembers the request heads.
class FeedServer {
 public:
  explicit FeedServer(std::string reply) : reply_(std::move(reply)) {
    // Fills in both the listening socket and its port, which url() needs.
    std::tie(listener_, port_) = testing::loopbackListener();
    ::fcntl(listener_, F_SETFD, FD_CLOEXEC);  // not inherited by the services the tests start
    // Started last, once the socket is open and the members that serve() uses are constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread if it is blocked in accept, which then fails and ends serve().
  // The join has to follow, because destroying a thread that is still joinable ends the program.
  ~FeedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  // Content-Length is taken from the body, so the client knows where it ends. The close header
  // fits serve(), which answers one request per connection.
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/quillen/appcast.xml"; }
  // Returns a copy under the lock, since the serving thread may be adding a head.
  std::vector<std::string> heads() {
    std::lock_guard guard(lock_);
    return heads_;
  }

 private:
  // Runs on the server's own thread and takes one connection at a time, so a slow client delays
  // the next.
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      // A failed accept is the way out of the loop, and the destructor brings it about.
      if (fd < 0) return;
      std::string head;
      char buffer[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it. A request body is not waited for.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means the client closed and a negative value is an error. What arrived until then is
        // still recorded.
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        // The head is stored before the reply is sent, so a client that has its answer will find
        // its request in heads(). The lock is released before the sending, which can block.
        std::lock_guard guard(lock_);
        heads_.push_back(head);
      }
      std::size_t done = 0;
      // One send may take only part of a large reply, so the loop continues from the last byte
      // accepted.
      while (done < reply_.size()) {
        // A client that hangs up early must not raise SIGPIPE, which would by default end the
        // whole test program. With the flag, send returns an error and the loop stops.
        ssize_t sent = ::send(fd, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) break;
        done += static_cast<std::size_t>(sent);
      }
      ::close(fd);
    }
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> heads_;
};

TEST(FetchFeedTest, FetchesWithOurHeadersAndBoundsTheBody) {
  const std::string feed = item(versionTag("7"));
  FeedServer server(FeedServer::ok(feed));
  FeedResponse response = fetchFeed(server.url(), "Quillen/1.4");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.body, feed);
  // One call to fetchFeed makes exactly one request.
  ASSERT_EQ(server.heads().size(), 1u);
  const std::string head = server.heads()[0];
  EXPECT_NE(head.find("User-Agent: Quillen/1.4\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Language: *\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;

  // One byte over the limit, the smallest body that must be refused.
  FeedServer huge(FeedServer::ok(std::string(maxFeedBytes + 1, 'x')));
  FeedResponse tooLarge = fetchFeed(huge.url(), "Quillen/1.4");
  EXPECT_NE(tooLarge.error.find("larger than"), std::string::npos) << tooLarge.error;
  // A feed that is too large gives no partial body that could be read as a shorter feed.
  EXPECT_TRUE(tooLarge.body.empty());

  // Written out in full because ok() builds only 200 replies.
  FeedServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fetchFeed(missing.url(), "Quillen/1.4").status, 404);
}

TEST(FetchFeedTest, OnlyHttpAndHttpsAreFetched) {
  testing::TempFolder home;
  // The file really exists and holds a valid item, so the fetch can only fail because of the
  // scheme. The temporary stream closes at the end of this statement, so the text is on disk
  // before the fetch.
  std::ofstream(home.path() / "feed.xml") << item(versionTag("7"));
  FeedResponse response = fetchFeed("file://" + (home.path() / "feed.xml").string(), "Quillen/1");
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
  EXPECT_TRUE(response.body.empty());
}

TEST(UpdateCheckService, TheHealthReplyCarriesTheNoticeOnceTheFeedHasANewerBuild) {
  testing::TempFolder home;
  FeedServer server(FeedServer::ok("<rss>" + item(versionTag("999999") + shortTag("9.9")) + "</rss>"));
  // The real service reads its feed address from the environment, so it asks the local server
  // here.
  testing::ServiceProcess service(
      home.path(), {{"QUILLEN_FEED", server.url()}, {"QUILLEN_VOICE_ROOT", (home.path() / "root").string()}});
  auto first = json::parse(service.call("GET", "/health").body);
  // Only the key is checked, not its value, because the check may still be running when the first
  // reply is made.
  ASSERT_TRUE(first.contains("update"));
  // The second request must wait for this line, or it could be answered before the new build is
  // known.
  ASSERT_TRUE(service.waitForLog("checked for updates", 20)) << service.helperLog();
  auto second = json::parse(service.call("GET", "/health").body);
  EXPECT_EQ(second["update"], json({{"version", "9.9"}}));
  EXPECT_EQ(server.heads().size(), 1u);  // the second health request did not check again

  // The service runs as a separate process, so its defaults are read back from the file it wrote
  // below the test's home folder.
  json onDisk = json::parse(std::ifstream(home.path() / "config" / "Quillen" / "defaults.json"));
  EXPECT_EQ(onDisk["latestBuild"], "999999");
  EXPECT_EQ(onDisk["latestVersion"], "9.9");
  EXPECT_TRUE(onDisk["lastUpdateCheck"].is_number());
}

}  // namespace
}  // namespace quillen::voice
