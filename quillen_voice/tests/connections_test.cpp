// Slow and silent clients against the real router and connection layer: they
// hold no thread, and "/health" and cached speech keep answering.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "quillen_voice/service.h"
#include "quillen_voice/tests/connection_harness.h"

namespace quillen::voice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Counts engine calls. Synthesis may run on a thread other than the test's, hence the atomic; a
// count that stands still shows that the replies came from the cache.
std::atomic<int> syntheses = 0;

// A tenth of a second of silence for any text.
class SilentEngine : public SpeechEngine {
 public:
  int bits() const override { return 8; }
  int sampleRate() const override { return 24000; }
  void setUserPronunciations(const std::map<std::string, std::string>&) override {}
  Speech synthesizeWithWords(const std::string&, const std::string&, int, double,
                             const std::optional<std::string>&) override {
    ++syntheses;
    return Speech{std::vector<float>(2400, 0.0f), {}};
  }
};

// Linux lists each thread of the process as a folder under /proc/self/task, so this counts the
// server's threads together with the test's own.
std::size_t threadCount() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) count += entry.is_directory() ? 1 : 0;
  return count;
}

// With a thread per connection, 128 such clients took every slot and "/health"
// went unanswered for as long as they stayed.
TEST(SlowClients, SilentAndTricklingOnesLeaveHealthAndCachedSpeechAnswering) {
  // The 600 clients need 1200 descriptors, as both ends are here, and 100 are kept for everything
  // else: below a limit of 1300 the test is skipped.
  constexpr int silentCount = 300;
  constexpr int tricklingCount = 300;
  // Both ends of every connection live in this process.
  if (raiseOpenFileLimit() < 2 * (silentCount + tricklingCount) + 100) GTEST_SKIP() << "too few open files allowed";
  testing::TempFolder home;
  testing::writeFile(home.path() / "voice/config.json", R"({"languages": {"en": {}}})");
  ::setenv("QUILLEN_VOICE", (home.path() / "voice").c_str(), 1);
  ::setenv("QUILLEN_USER_PRONUNCIATIONS", (home.path() / "list.json").c_str(), 1);
  // The factory returns the silent engine whatever folder and number it gets, so the config file
  // needs no model beside it.
  Service service(Settings{}, Collaborators{}, [](const fs::path&, int) { return std::make_unique<SilentEngine>(); });
  ASSERT_TRUE(service.load());
  testing::ServerUnderTest server([&service](const Request& request) { return service.respond(request); });

  const std::string head = "Host: 127.0.0.1:47213\r\nX-Quillen: 1\r\n";
  auto health = [&] { return testing::parseReply(server.exchange("GET /health HTTP/1.0\r\n" + head + "\r\n")); };
  const std::string speakBody = R"({"text":"cached words"})";
  auto speak = [&] {
    return testing::parseReply(server.exchange("POST /speak HTTP/1.0\r\n" + head + "Content-Length: " +
                                               std::to_string(speakBody.size()) + "\r\n\r\n" + speakBody));
  };
  // The first reply fills the cache, and both routes have run once before the synthesis and thread
  // baselines are taken.
  const testing::HttpReply first = speak();
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(health().status, 200);
  const int madeBefore = syntheses;
  const std::size_t threadsBefore = threadCount();

  std::vector<int> silent, trickling;
  for (int i = 0; i < silentCount; ++i) silent.push_back(testing::connectTo(server.port()));
  for (int i = 0; i < tricklingCount; ++i) {
    trickling.push_back(testing::connectTo(server.port()));
    // The head lacks its closing blank line, so the request stays unfinished however many padding
    // bytes follow.
    testing::sendText(trickling.back(), "GET /health HTTP/1.0\r\nX-Pad: ");
  }
  ASSERT_TRUE(server.waitForOpen(silentCount + tricklingCount));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Read before the sends, because the server may count the new bytes at once; a later reading
    // could make the wait ask for bytes that will not come.
    std::size_t read = server->requestBytesReceived();
    for (int fd : trickling) testing::sendText(fd, "a");
    ASSERT_TRUE(server.waitForBytes(read + tricklingCount));
    testing::HttpReply answer = health();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body)["ready"], true);
    testing::HttpReply cached = speak();
    ASSERT_EQ(cached.status, 200);
    EXPECT_EQ(cached.body, first.body);
  }
  EXPECT_EQ(syntheses, madeBefore);
  EXPECT_EQ(server->openConnections(), static_cast<std::size_t>(silentCount + tricklingCount));
  // A thread per client would add 600 here; the allowance of two leaves room only for a small
  // pool.
  EXPECT_LE(threadCount(), threadsBefore + 2);
  EXPECT_LE(server->handlerThreadCount(), 2u);
  for (int fd : silent) ::close(fd);
  for (int fd : trickling) ::close(fd);
}

}  // namespace
}  // namespace quillen::voice
