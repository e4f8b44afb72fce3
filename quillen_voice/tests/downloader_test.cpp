// The voice download against a small HTTP server on a private loopback port that
// serves an archive from memory with Range/If-Range support and can drop
// connections or answer with an error status.
#include "quillen_voice/downloader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quillen_voice/platform/sha256.h"
#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

struct SeenRequest {
  std::string range;
  std::string ifRange;
};

class ArchiveServer {
 public:
  explicit ArchiveServer(std::string body) : body_(std::move(body)) {
    std::tie(listener_, port_) = testing::loopbackListener();
    ::fcntl(listener_, F_SETFD, FD_CLOEXEC);  // not inherited by the services the tests start
    thread_ = std::thread([this] { serve(); });
  }
  ~ArchiveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/voices"; }
  std::vector<SeenRequest> requests() {
    std::lock_guard hold(lock_);
    return seen_;
  }
  std::atomic<int> dropsLeft{0};  // connections to cut after `dropAfter` body bytes
  std::atomic<std::size_t> dropAfter{1000};
  std::atomic<int> emptyRepliesAfterDrop{0};  // connections closed unanswered after a drop
  std::atomic<int> status{200};  // anything but 200: answered with an empty body
  std::atomic<bool> ignoreRange{false};
  std::string etag = "\"v1\"";

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      answer(fd);
      ::close(fd);
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    std::size_t start = at + name.size() + 3;
    std::size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

  void answer(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    SeenRequest request{header(head, "range"), header(head, "if-range")};
    {
      std::lock_guard hold(lock_);
      seen_.push_back(request);
    }
    if (dropped_ && emptyRepliesAfterDrop > 0) {
      --emptyRepliesAfterDrop;
      return;
    }
    std::string reply;
    if (status != 200) {
      reply = "HTTP/1.1 " + std::to_string(status.load()) + " Nope\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      sendAll(fd, reply);
      return;
    }
    std::size_t from = 0;
    bool partial = false;
    if (!ignoreRange && request.range.rfind("bytes=", 0) == 0 && (request.ifRange.empty() || request.ifRange == etag)) {
      from = std::stoul(request.range.substr(6));
      partial = from < body_.size();
    }
    std::string data = body_.substr(partial ? from : 0);
    reply = std::string(partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") + "ETag: " + etag +
            "\r\nContent-Length: " + std::to_string(data.size()) + "\r\nConnection: close\r\n";
    if (partial) {
      reply += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body_.size() - 1) + "/" +
               std::to_string(body_.size()) + "\r\n";
    }
    reply += "\r\n";
    if (dropsLeft > 0) {
      --dropsLeft;
      dropped_ = true;
      sendAll(fd, reply + data.substr(0, dropAfter));
      return;
    }
    sendAll(fd, reply + data);
  }

  static void sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<std::size_t>(sent);
    }
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<SeenRequest> seen_;
  bool dropped_ = false;  // only the serving thread touches it
};

// A small voice folder packed by the real archive tool.
std::string makeArchive(const fs::path& work, const std::string& name) {
  writeFile(work / "src" / "config.json", "{\"languages\": {\"en\": {}}}");
  writeFile(work / "src" / "model.bin", std::string(5000, 'm'));
  fs::path archive = work / name;
  std::string command = std::string(QUILLEN_BINARY_DIR) + "/tools/make-voice-archive " + (work / "src").string() +
                        " " + archive.string() + " > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-voice-archive failed");
  return readFile(archive);
}

std::string sha256Of(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finishHex();
}

class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest() : archive(makeArchive(work.path(), "voice-1.tar")), server(archive) {}

  VoiceSource source(bool withSize = true) {
    return {"voice-1.tar", sha256Of(archive), withSize ? static_cast<std::int64_t>(archive.size()) : 0,
            server.baseURL() + "/voice-1.tar"};
  }

  std::unique_ptr<ArchiveDownloader> make(VoiceSource configured) {
    ArchiveDownloader::Options options;
    options.source = std::move(configured);
    options.root = [this] { return std::optional<fs::path>(root.path() / "Voice"); };
    options.installed = [this] { ++installs; };
    options.retryDelay = [this](int retry) {
      std::lock_guard hold(lock);
      delays.push_back(retry);
      return 5ms;
    };
    return std::make_unique<ArchiveDownloader>(std::move(options));
  }

  // Waits until the attempt is over (idle or failed).
  static DownloadPhase settle(ArchiveDownloader& downloader) {
    for (int i = 0; i < 2000; ++i) {
      auto phase = downloader.phase();
      if (phase == DownloadPhase::idle || phase == DownloadPhase::failed) return phase;
      std::this_thread::sleep_for(5ms);
    }
    return downloader.phase();
  }

  fs::path voiceRoot() { return root.path() / "Voice"; }

  TempFolder work;
  TempFolder root;
  std::string archive;
  ArchiveServer server;
  std::atomic<int> installs{0};
  std::mutex lock;
  std::vector<int> delays;
};

TEST_F(DownloaderTest, DownloadsChecksAndInstalls) {
  auto downloader = make(source());
  EXPECT_FALSE(downloader->installedIsCurrent());
  EXPECT_FALSE(downloader->report().report.has_value());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(downloader->installedIsCurrent());
  EXPECT_EQ(readFile(voiceRoot() / "voice" / "model.bin"), std::string(5000, 'm'));
  EXPECT_FALSE(fs::exists(voiceRoot() / "incoming.tar"));
  EXPECT_FALSE(fs::exists(voiceRoot() / "download.part"));
  EXPECT_FALSE(downloader->report().report.has_value());

  downloader->startIfNeeded(true);  // current voice: nothing more to fetch
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].range, "");
}

TEST_F(DownloaderTest, DroppedConnectionsResumeWithRangeAndIfRange) {
  server.dropsLeft = 3;
  server.dropAfter = 1000;
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].range, "bytes=1000-");
  EXPECT_EQ(requests[2].range, "bytes=2000-");
  EXPECT_EQ(requests[3].range, "bytes=3000-");
  EXPECT_EQ(requests[3].ifRange, "\"v1\"");
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(installs, 1);
}

TEST_F(DownloaderTest, AnErrorBeforeAnyDataKeepsTheResumeData) {
  server.dropsLeft = 1;
  server.emptyRepliesAfterDrop = 2;
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].range, "bytes=1000-");
  EXPECT_EQ(requests[3].ifRange, "\"v1\"");
}

TEST_F(DownloaderTest, ResumeDataThatDoesNotFitThePartOnDiskStartsAfresh) {
  struct Case {
    const char* what;
    std::string url;
    std::int64_t received;
  };
  const std::string url = source().url;
  std::vector<Case> cases = {
      {"another URL", server.baseURL() + "/other.tar", 100},
      {"beyond the part on disk", url, 101},
      {"negative offset", url, -5},
  };
  for (const auto& c : cases) {
    fs::remove_all(voiceRoot());
    writeFile(voiceRoot() / "download.part", std::string(100, 'p'));
    writeFile(voiceRoot() / "download.resume",
              nlohmann::json{{"url", c.url}, {"validator", "\"v1\""}, {"received", c.received}}.dump());
    std::size_t before = server.requests().size();
    auto downloader = make(source());
    downloader->startIfNeeded(false);
    ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << c.what << ": " << downloader->error().value_or("");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.what;
    EXPECT_EQ(requests.back().range, "") << c.what;
    EXPECT_TRUE(downloader->installedIsCurrent()) << c.what;
    EXPECT_FALSE(fs::exists(voiceRoot() / "download.resume")) << c.what;
  }
}

TEST_F(DownloaderTest, AServerThatIgnoresTheRangeStartsOver) {
  server.dropsLeft = 1;
  server.ignoreRange = true;
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(downloader->installedIsCurrent());
}

TEST_F(DownloaderTest, TheSixthErrorEndsTheAttemptAndKeepsTheResumeData) {
  server.dropsLeft = 100;
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::failed);
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(downloader->error().value_or("").rfind("couldn't download the voice: ", 0), 0u);
  auto report = downloader->report();
  EXPECT_FALSE(report.progress.has_value());
  EXPECT_EQ((*report.report)["phase"], "failed");
  EXPECT_EQ((*report.report)["error"], *downloader->error());
  EXPECT_TRUE(fs::exists(voiceRoot() / "download.resume"));

  // A failure is not retried on its own before the wait is over, but at once when asked.
  downloader->startIfNeeded(false);
  EXPECT_EQ(downloader->phase(), DownloadPhase::failed);
  server.dropsLeft = 0;
  downloader->startIfNeeded(true);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_EQ(server.requests().back().range, "bytes=6000-");
  EXPECT_EQ(installs, 1);
}

TEST_F(DownloaderTest, BadStatusFailsAtOnceWithoutRetry) {
  server.status = 404;
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::failed);
  EXPECT_EQ(downloader->error(), "the voice download isn't available right now (HTTP 404)");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(delays.empty());
}

TEST_F(DownloaderTest, AFinishedDownloadOfTheConfiguredSizeIsCheckedWithoutTheNetwork) {
  writeFile(voiceRoot() / "incoming.tar", archive);
  writeFile(voiceRoot() / ".staging-leftover" / "x", "x");
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(downloader->installedIsCurrent());
  EXPECT_FALSE(fs::exists(voiceRoot() / ".staging-leftover"));
}

TEST_F(DownloaderTest, AFinishedDownloadOfAnotherSizeIsFetchedAgain) {
  writeFile(voiceRoot() / "incoming.tar", archive.substr(0, 100));
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloaderTest, ADamagedArchiveNeverReachesTheVoiceFolder) {
  VoiceSource wrong = source();
  wrong.sha256 = std::string(64, '0');
  auto downloader = make(wrong);
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::failed);
  EXPECT_EQ(downloader->error(), "the voice download was damaged");
  EXPECT_FALSE(fs::exists(voiceRoot() / "voice"));
  EXPECT_FALSE(fs::exists(voiceRoot() / "incoming.tar"));
  EXPECT_EQ(installs, 0);
}

TEST_F(DownloaderTest, MoreBytesThanTheConfiguredSizeAreRefused) {
  VoiceSource small = source();
  small.size = 100;
  auto downloader = make(small);
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::failed);
  EXPECT_EQ(downloader->error(), "the voice download was damaged");
  EXPECT_FALSE(fs::exists(voiceRoot() / "download.part"));
}

TEST_F(DownloaderTest, WithoutAConfiguredSizeTheServerGivesTheTotal) {
  auto downloader = make(source(false));
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_TRUE(downloader->installedIsCurrent());
}

// The real service without a voice fetches the configured archive, installs it and
// loads the engine from it; health then reports ready.
TEST(DownloaderService, TheServiceDownloadsInstallsAndLoadsTheVoice) {
  TempFolder home;
  std::string command = std::string(QUILLEN_BINARY_DIR) + "/tools/make-test-voice '" + (home.path() / "tiny").string() +
                        "' --end-at-frame 8 > /dev/null && " + QUILLEN_BINARY_DIR + "/tools/make-voice-archive '" +
                        (home.path() / "tiny").string() + "' '" + (home.path() / "tiny-1.tar").string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string archive = readFile(home.path() / "tiny-1.tar");
  ArchiveServer server(archive);
  server.dropsLeft = 1;
  server.dropAfter = 4096;
  testing::ServiceProcess service(home.path(), {{"QUILLEN_VOICE_ROOT", (home.path() / "root").string()},
                                                {"QUILLEN_VOICE_URL", server.baseURL()},
                                                {"QUILLEN_VOICE_ARCHIVE", "tiny-1.tar"},
                                                {"QUILLEN_VOICE_SHA256", sha256Of(archive)}});
  ASSERT_TRUE(service.waitForLog("Orvel ready in ", 90)) << service.helperLog();
  auto health = nlohmann::json::parse(service.call("GET", "/health").body);
  EXPECT_EQ(health["ready"], true);
  EXPECT_EQ(health["setup"], nullptr);
  EXPECT_EQ(health["download"], nullptr);
  std::string log = service.helperLog();
  EXPECT_NE(log.find("voice: resumed at 4096 of " + std::to_string(archive.size()) + " bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("voice: installed tiny-1.tar"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.path() / "root" / "voice" / "manifest.json"));
}

TEST(VoiceSourceTest, SettingsFromEnvironmentThenBundle) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    nlohmann::json bundle;
    std::optional<std::string> url;
    std::int64_t size = 0;
  };
  nlohmann::json bundle = {{"QuillenVoiceArchive", "v.tar"},
                           {"QuillenVoiceSHA256", "ABCDEF"},
                           {"QuillenVoiceURL", "https://example.org/voices"},
                           {"QuillenVoiceSize", 1234}};
  std::vector<Case> cases = {
      {"bundle only", {}, bundle, "https://example.org/voices/v.tar", 1234},
      {"trailing slash", {}, {{"QuillenVoiceArchive", "v.tar"}, {"QuillenVoiceSHA256", "a"}, {"QuillenVoiceURL", "https://example.org/voices/"}},
       "https://example.org/voices/v.tar", 0},
      {"environment wins", {{"QUILLEN_VOICE_URL", "http://127.0.0.1:9/x"}, {"QUILLEN_VOICE_ARCHIVE", "w.tar"}}, bundle,
       "http://127.0.0.1:9/x/w.tar", 1234},
      {"empty environment falls back", {{"QUILLEN_VOICE_URL", ""}}, bundle, "https://example.org/voices/v.tar", 1234},
      {"no digest", {}, {{"QuillenVoiceArchive", "v.tar"}, {"QuillenVoiceURL", "https://example.org/"}}, std::nullopt, 0},
      {"digest not text", {}, {{"QuillenVoiceArchive", "v.tar"}, {"QuillenVoiceSHA256", 5}, {"QuillenVoiceURL", "https://e/"}}, std::nullopt, 0},
      {"not a URL", {{"QUILLEN_VOICE_URL", "no url here"}}, bundle, std::nullopt, 0},
      {"size not a number", {}, {{"QuillenVoiceArchive", "v.tar"}, {"QuillenVoiceSHA256", "a"}, {"QuillenVoiceURL", "https://e"}, {"QuillenVoiceSize", "12"}},
       "https://e/v.tar", 0},
  };
  for (const auto& c : cases) {
    auto environment = [&](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    auto source = VoiceSource::current(environment, c.bundle);
    ASSERT_EQ(source.has_value(), c.url.has_value()) << c.what;
    if (!source) continue;
    EXPECT_EQ(source->url, *c.url) << c.what;
    EXPECT_EQ(source->size, c.size) << c.what;
  }
  EXPECT_EQ(VoiceSource::current([](const char*) { return std::nullopt; }, bundle)->sha256, "abcdef");
}

}  // namespace
}  // namespace quillen::voice
