// The voice download against a small HTTP server on a private loopback port that
// serves an archive from memory with Range/If-Range support and can drop
// connections, stall mid-body or answer with an error status.
#include "quillen_voice/downloader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quillen_voice/platform/sha256.h"
#include "quillen_voice/resume_record.h"
#include "quillen_voice/tests/service_harness.h"
#include "testing/test_voice.h"

namespace quillen::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// The two headers a resume depends on, as the client sent them; a header that was absent is an
// empty string.
struct SeenRequest {
  std::string range;
  std::string ifRange;
};

// One thread accepts and answers one connection at a time, so requests are recorded in the order
// they are served. The public atomics are the switches a test sets, even while the server runs;
// they are read anew for each request.
class ArchiveServer {
 public:
  explicit ArchiveServer(std::string body) : body_(std::move(body)) {
    std::tie(listener_, port_) = testing::loopbackListener();
    ::fcntl(listener_, F_SETFD, FD_CLOEXEC);  // not inherited by the services the tests start
    // Started in the constructor's body, when every member is already built, because serve() uses
    // the listener, the lock and the list from its first connection on.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes a blocked accept(), which ends serve() and lets the join
  // return. A stalled answer ends only when its client goes, so a client must be gone before the
  // server is destroyed.
  ~ArchiveServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/voices"; }
  // Returns a copy made under the lock, so a test can look through it while the serving thread
  // adds more.
  std::vector<SeenRequest> requests() {
    std::lock_guard hold(lock_);
    return seen_;
  }
  std::atomic<int> dropsLeft{0};  // connections to cut after `dropAfter` body bytes
  // Counted from the start of each reply's body, not of the archive: with 1000, a reply that
  // resumes at 1000 is cut at archive offset 2000.
  std::atomic<std::size_t> dropAfter{1000};
  std::atomic<int> emptyRepliesAfterDrop{0};  // connections closed unanswered after a drop
  std::atomic<int> status{200};               // anything but 200: answered with an empty body
  std::atomic<bool> ignoreRange{false};
  std::atomic<long> stallAfter{-1};  // >= 0: send that many body bytes, then hold until the client goes
  // Body bytes only, without headers, summed over all replies. It is raised before the send, so a
  // client that holds the whole body can't be ahead of the count.
  std::atomic<std::size_t> bodyBytesSent{0};
  // The quotes are part of the value: If-Range has to match it byte for byte.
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

  // `name` must be in lower case, since it is looked up in a lowered copy of the head; the value
  // is cut from the original, so its case survives. The line break in front of the name keeps
  // "range" from matching inside "If-Range". An absent header gives "".
  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // Skips the line break, the name and the colon: for "range" that is 2 + 5 + 1 = 8 characters.
    std::size_t start = at + name.size() + 3;
    std::size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

  // The switches are tried in a fixed order: unanswered close, error status, range, stall, drop,
  // full reply. The request is recorded before any of them, so those that are cut or left
  // unanswered count in requests() too.
  void answer(int fd) {
    std::string head;
    char buffer[4096];
    // A head may arrive in several pieces, so reading goes on up to the blank line. A client that
    // leaves earlier is not recorded.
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
    // Takes effect only after a reply has been cut, so the client already holds part of the
    // archive when its next connections close without a byte.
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
    // A range counts only without If-Range or with the current tag. Otherwise the whole archive
    // goes out with status 200, as HTTP asks when the client's part belongs to another version.
    if (!ignoreRange && request.range.rfind("bytes=", 0) == 0 && (request.ifRange.empty() || request.ifRange == etag)) {
      // The number ends at the dash, so "bytes=1000-" gives 1000; an end offset after the dash
      // would be ignored.
      from = std::stoul(request.range.substr(6));
      // An offset equal to the size leaves nothing to send and gets 416 with the full length,
      // which is how a client learns that its part is already whole.
      partial = from < body_.size();
      if (!partial) {
        sendAll(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(body_.size()) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }
    std::string data = body_.substr(partial ? from : 0);
    reply = std::string(partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") + "ETag: " + etag +
            "\r\nContent-Length: " + std::to_string(data.size()) + "\r\nConnection: close\r\n";
    if (partial) {
      // The last position is inclusive: of 5000 bytes from 1000 on, this says "bytes
      // 1000-4999/5000", while Content-Length is 4000.
      reply += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body_.size() - 1) + "/" +
               std::to_string(body_.size()) + "\r\n";
    }
    reply += "\r\n";
    // Content-Length still announces the full body, so the client goes on waiting. The recv() loop
    // keeps the connection open until the client closes it or dies.
    if (stallAfter >= 0) {
      std::string sent = data.substr(0, static_cast<std::size_t>(stallAfter.load()));
      bodyBytesSent += sent.size();
      sendAll(fd, reply + sent);
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {}
      return;
    }
    // The announced length is longer than what is sent, so the client can tell the closed
    // connection from a finished body.
    if (dropsLeft > 0) {
      --dropsLeft;
      dropped_ = true;
      bodyBytesSent += std::min(dropAfter.load(), data.size());
      sendAll(fd, reply + data.substr(0, dropAfter));
      return;
    }
    bodyBytesSent += data.size();
    sendAll(fd, reply + data);
  }

  // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
  // gone into an error return; without it SIGPIPE would end the test program.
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
  std::string command = std::string(QUILLEN_BINARY_DIR) + "/tools/make-voice-archive " + (work / "src").string() + " " +
                        archive.string() + " > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-voice-archive failed");
  return readFile(archive);
}

// The digest as hex text, the form in which a VoiceSource and the service's environment carry it.
std::string sha256Of(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finishHex();
}

// Sorted, because a directory iterator promises no order. Hidden names are included, so staging
// folders show up, and a folder that can't be read gives an empty list instead of throwing.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own archive, server and empty voice root. The downloaders call back into this
// fixture, so tests keep them as locals, which are destroyed before it.
class DownloaderTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: the archive needs the `work` folder, and the
  // server needs the archive's bytes. Moving the declarations would break this.
  DownloaderTest() : archive(makeArchive(work.path(), "voice-1.tar")), server(archive) {}

  // Without a size the field is 0, which stands for "not configured".
  VoiceSource source(bool withSize = true) {
    return {"voice-1.tar", sha256Of(archive), withSize ? static_cast<std::int64_t>(archive.size()) : 0,
            server.baseURL() + "/voice-1.tar"};
  }

  // `adjust` runs after the defaults are set, so a test can replace any of them or add hooks
  // before the options are moved into the downloader.
  std::unique_ptr<ArchiveDownloader> make(VoiceSource configured,
                                          const std::function<void(ArchiveDownloader::Options&)>& adjust = {}) {
    ArchiveDownloader::Options options;
    options.source = std::move(configured);
    options.root = [this] { return std::optional<fs::path>(root.path() / "Voice"); };
    options.installed = [this] { ++installs; };
    // Notes the number of each retry and keeps the wait at 5 ms, so tests can check the sequence
    // without sitting through real delays.
    options.retryDelay = [this](int retry) {
      std::lock_guard hold(lock);
      delays.push_back(retry);
      return 5ms;
    };
    if (adjust) adjust(options);
    return std::make_unique<ArchiveDownloader>(std::move(options));
  }

  // Waits until the attempt is over (idle or failed); after an install, also until
  // its `installed` call, which comes just after the phase goes idle.
  DownloadPhase settle(ArchiveDownloader& downloader) {
    // Gives up after about ten seconds (2000 times 5 ms) and returns the phase reached, so a hang
    // shows as a failed assertion.
    for (int i = 0; i < 2000; ++i) {
      auto phase = downloader.phase();
      // Idle with a current voice but no `installed` call yet means the call is still due. As
      // `installs` is not reset, only the first install of a test is waited for in this way.
      bool installing = phase == DownloadPhase::idle && installs == 0 && downloader.installedIsCurrent();
      if ((phase == DownloadPhase::idle && !installing) || phase == DownloadPhase::failed) return phase;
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

  // Even an explicit request does not fetch a voice that is already current.
  downloader->startIfNeeded(true);  // current voice: nothing more to fetch
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].range, "");
}

TEST_F(DownloaderTest, DroppedConnectionsResumeWithRangeAndIfRange) {
  // Each of three replies is cut after 1000 bytes, so the part grows to 1000, 2000 and 3000, and
  // the fourth request brings the rest.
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
  // The first reply leaves 1000 bytes, the next two connections close without an answer, and the
  // fourth request must still start at 1000: failures that bring no data may not reset the offset.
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

// In each case the record on disk can't be trusted to describe the 100-byte part beside it, so the
// one request must carry no range and fetch the archive from its start.
TEST_F(DownloaderTest, ResumeDataThatDoesNotFitThePartOnDiskStartsAfresh) {
  struct Case {
    const char* what;
    std::string url;
    // The offset the record claims; 101 is the smallest value that goes past the 100 bytes on
    // disk.
    std::int64_t received;
    std::string validator = "\"v1\"";
  };
  const std::string url = source().url;
  std::vector<Case> cases = {
      {"another URL", server.baseURL() + "/other.tar", 100},
      {"beyond the part on disk", url, 101},
      {"negative offset", url, -5},
      {"a validator that would add a header", url, 100, "\"v1\"\r\nX-Injected: 1"},
  };
  for (const auto& c : cases) {
    // The previous case left an installed voice, with which nothing would be downloaded.
    fs::remove_all(voiceRoot());
    writeFile(voiceRoot() / "download.part", std::string(100, 'p'));
    writeFile(voiceRoot() / "download.resume",
              nlohmann::json{{"url", c.url}, {"validator", c.validator}, {"received", c.received}}.dump());
    // The server and its list are shared by all cases, so each one counts from where the last
    // stopped.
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
  // The second reply is a 200 with the whole archive although a range was asked for. Appending it
  // to the 1000 bytes already held would spoil the digest, so a current voice shows that they were
  // dropped.
  server.dropsLeft = 1;
  server.ignoreRange = true;
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(downloader->installedIsCurrent());
}

TEST_F(DownloaderTest, TheSixthErrorEndsTheAttemptAndKeepsTheResumeData) {
  // More drops than the attempt can use up: the first request and five retries are all cut, which
  // makes six requests and the retry numbers 1 to 5.
  server.dropsLeft = 100;
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::failed);
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 3, 4, 5}));
  // Only the start of the message is compared, as the rest depends on the network error.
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
  // Six replies of 1000 bytes each were kept, so the new attempt goes on at 6000 although the one
  // before it had failed.
  EXPECT_EQ(server.requests().back().range, "bytes=6000-");
  EXPECT_EQ(installs, 1);
}

TEST_F(DownloaderTest, BadStatusFailsAtOnceWithoutRetry) {
  // An error status is an answer, not a broken connection, so no retry is used up and no delay is
  // noted.
  server.status = 404;
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::failed);
  EXPECT_EQ(downloader->error(), "the voice download isn't available right now (HTTP 404)");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(delays.empty());
}

TEST_F(DownloaderTest, AFinishedDownloadOfTheConfiguredSizeIsCheckedWithoutTheNetwork) {
  // The leftover has the configured size and the right digest, so it can be installed with no
  // request at all; the abandoned staging folder has to go as well.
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
  // At 100 bytes the leftover can't be the configured archive, so it is replaced by a fresh
  // download.
  writeFile(voiceRoot() / "incoming.tar", archive.substr(0, 100));
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloaderTest, ADamagedArchiveNeverReachesTheVoiceFolder) {
  VoiceSource wrong = source();
  // A digest of the right length that is not this archive's. The transfer itself succeeds, so the
  // failure comes from the check made before anything is unpacked into place.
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
  // The digest is right and only the size is wrong, so the refusal rests on the size alone. The
  // part must not stay behind, or a later attempt could resume from it.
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

// A "/health" whose look at the installed voice comes before an install finishes
// but whose decision comes after it must not start the download again.
TEST_F(DownloaderTest, AHealthCheckRacingAFinishedInstallStartsNoSecondDownload) {
  // `gate` guards the flags and the counter below, and `changed` announces each change. Together
  // they force one order: the install stops at unpacking, a second caller reaches its decision,
  // the install finishes, and only then does that caller decide.
  std::mutex gate;
  std::condition_variable changed;
  bool unpacking = false, release = false, installed = false;
  int decisions = 0;
  auto downloader = make(source(), [&](ArchiveDownloader::Options& options) {
    options.entered = [&](DownloadPhase phase) {
      if (phase != DownloadPhase::unpacking) return;
      std::unique_lock hold(gate);
      unpacking = true;
      changed.notify_all();
      // Waiting gives up the gate, so the test and the second caller can take it while the install
      // is held here.
      changed.wait(hold, [&] { return release; });
    };
    // Replaces the fixture's callback, so it has to count the install itself: settle() and the
    // check at the end both read `installs`.
    options.installed = [&] {
      std::lock_guard hold(gate);
      installed = true;
      ++installs;
      changed.notify_all();
    };
    options.beforeDecision = [&] {
      std::unique_lock hold(gate);
      // The first startIfNeeded() passes straight through; only the second one is held until the
      // install is done.
      if (++decisions != 2) return;
      // The second caller is overtaken here by the whole rest of the install.
      release = true;
      changed.notify_all();
      changed.wait(hold, [&] { return installed; });
    };
  });
  downloader->startIfNeeded(false);
  {
    // The second call must not come before unpacking has begun, or the install would not yet be at
    // the point where it is held.
    std::unique_lock hold(gate);
    changed.wait(hold, [&] { return unpacking; });
  }
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(downloader->installedIsCurrent());
}

TEST_F(DownloaderTest, TheInstalledManifestIsReadAgainWhenItChanges) {
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  const fs::path manifest = voiceRoot() / "voice" / "manifest.json";
  const std::string installed = readFile(manifest);
  ASSERT_TRUE(downloader->installedIsCurrent());

  // Same size, same modification time, new file: another inode.
  std::string other = nlohmann::json::parse(installed).dump();
  // Both names are 11 characters long, so the swap keeps the length.
  other.replace(other.find("voice-1.tar"), 11, "voice-2.tar");
  // Spaces fill the compact text up to the size of the installed file; JSON allows them at the
  // end, so the content still parses and differs only in the name.
  other.resize(installed.size(), ' ');
  writeFile(voiceRoot() / "new.json", other);
  struct stat info {};
  ::stat(manifest.c_str(), &info);
  // The first entry is the access time and the second the modification time; both take the old
  // manifest's modification time, to the nanosecond.
  timespec times[2] = {info.st_mtim, info.st_mtim};
  ::utimensat(AT_FDCWD, (voiceRoot() / "new.json").c_str(), times, 0);
  fs::rename(voiceRoot() / "new.json", manifest);
  EXPECT_FALSE(downloader->installedIsCurrent());

  // Going back to the old text must be noticed too, so an answer remembered from the replaced file
  // may not be reused.
  writeFile(manifest, installed);  // the same file rewritten in place
  EXPECT_TRUE(downloader->installedIsCurrent());
  fs::remove(manifest);
  EXPECT_FALSE(downloader->installedIsCurrent());
}

// A kill can come after a transfer's last record and before its rename: the part
// then holds the whole archive, and the server says there is nothing left to send.
// Bytes beyond the recorded length are not the archive's.
TEST_F(DownloaderTest, AResumedPartThatIsAlreadyWholeIsInstalled) {
  // The part is longer than the archive, but the record vouches only for the archive's length. The
  // request asks for what follows that length, the server answers 416, and the bytes beyond it
  // must be cut off before the digest can match.
  writeFile(voiceRoot() / "download.part", archive + "bytes of an older version");
  writeFile(voiceRoot() / "download.resume",
            resumeRecordText({source().url, "\"v1\"", static_cast<std::int64_t>(archive.size())}));
  auto downloader = make(source());
  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].range, "bytes=" + std::to_string(archive.size()) + "-");
  EXPECT_EQ(server.bodyBytesSent, 0u);
  EXPECT_TRUE(downloader->installedIsCurrent());
  EXPECT_EQ(entries(voiceRoot()), std::vector<std::string>{"voice"});
}

TEST_F(DownloaderTest, WithoutAConfiguredSizeOnlyAWholeLeftoverIsAlreadyHere) {
  // With no size to compare, only the leftover's content can show whether it is whole. `requests`
  // is how many downloads the case should cause.
  struct Case {
    const char* what;
    std::string leftover;
    std::size_t requests;
  };
  std::vector<Case> cases = {
      {"empty", "", 1},
      {"cut short", archive.substr(0, archive.size() / 2), 1},
      {"whole", archive, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(voiceRoot());
    writeFile(voiceRoot() / "incoming.tar", c.leftover);
    std::size_t before = server.requests().size();
    auto downloader = make(source(false));
    downloader->startIfNeeded(false);
    ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << c.what << ": " << downloader->error().value_or("");
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.what;
    EXPECT_TRUE(downloader->installedIsCurrent()) << c.what;
    EXPECT_EQ(entries(voiceRoot()), std::vector<std::string>{"voice"}) << c.what;
  }
}

TEST_F(DownloaderTest, LeftoversOfAKillAfterTheSwapAreRemovedOnceTheVoiceIsCurrent) {
  // Puts six entries into the root: two staging folders, the finished archive, the part, its
  // record and a temporary copy of the record. It is called once before there is a voice and once
  // after.
  auto leftovers = [&] {
    writeFile(voiceRoot() / ".staging-1234-voice" / "config.json", "old voice");
    writeFile(voiceRoot() / ".staging-5678" / "x", "half unpacked");
    writeFile(voiceRoot() / "incoming.tar", archive);
    writeFile(voiceRoot() / "download.part", "part");
    writeFile(voiceRoot() / "download.resume", "{}");
    writeFile(voiceRoot() / "download.resume.tmp-1", "{}");
  };
  leftovers();
  auto downloader = make(source());
  downloader->removeLeftovers();  // no voice yet: the archive may be the one to install
  EXPECT_EQ(entries(voiceRoot()).size(), 6u);

  downloader->startIfNeeded(false);
  ASSERT_EQ(settle(*downloader), DownloadPhase::idle) << downloader->error().value_or("");
  EXPECT_TRUE(server.requests().empty());  // the leftover archive was whole
  EXPECT_EQ(entries(voiceRoot()), std::vector<std::string>{"voice"});
  leftovers();
  // A second downloader on the same root plays the part of a restarted program. It cleans up
  // without a call to startIfNeeded(), since the voice on disk is current.
  auto restarted = make(source());
  restarted->removeLeftovers();
  EXPECT_EQ(entries(voiceRoot()), std::vector<std::string>{"voice"});
}

// The real service without a voice fetches the configured archive, installs it and
// loads the engine from it; health then reports ready.
// The tiny voice packed as "tiny-1.tar" in `home`; its bytes.
std::string makeTinyVoiceArchive(const fs::path& home) {
  quillen::testing::makeTestVoice(home / "tiny", 8);
  // The quotes keep a path with spaces in one piece for the shell.
  std::string command = std::string(QUILLEN_BINARY_DIR) + "/tools/make-voice-archive '" + (home / "tiny").string() +
                        "' '" + (home / "tiny-1.tar").string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("can't make the tiny voice archive");
  return readFile(home / "tiny-1.tar");
}

// Points the service at the test server and a root below `home`. The digest is taken from the
// bytes passed in, so a caller decides which archive counts as the right one. No size is set here.
std::map<std::string, std::string> serviceEnvironment(const fs::path& home, const ArchiveServer& server,
                                                      const std::string& archive) {
  return {{"QUILLEN_VOICE_ROOT", (home / "root").string()},
          {"QUILLEN_VOICE_URL", server.baseURL()},
          {"QUILLEN_VOICE_ARCHIVE", "tiny-1.tar"},
          {"QUILLEN_VOICE_SHA256", sha256Of(archive)}};
}

TEST(DownloaderService, TheServiceDownloadsInstallsAndLoadsTheVoice) {
  TempFolder home;
  std::string archive = makeTinyVoiceArchive(home.path());
  ArchiveServer server(archive);
  // One cut at 4096 bytes makes the service resume, which the log line checked below must show
  // with the same offset.
  server.dropsLeft = 1;
  server.dropAfter = 4096;
  testing::ServiceProcess service(home.path(), serviceEnvironment(home.path(), server, archive));
  ASSERT_TRUE(service.waitForLog("Orvel ready in ", 90)) << service.helperLog();
  auto health = nlohmann::json::parse(service.call("GET", "/health").body);
  EXPECT_EQ(health["ready"], true);
  // Holds for a null value and for an absent key alike, as reading a missing key of a non-const
  // json object gives null.
  EXPECT_EQ(health["setup"], nullptr);
  EXPECT_EQ(health["download"], nullptr);
  std::string log = service.helperLog();
  EXPECT_NE(log.find("voice: resumed at 4096 of " + std::to_string(archive.size()) + " bytes"), std::string::npos)
      << log;
  EXPECT_NE(log.find("voice: installed tiny-1.tar"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.path() / "root" / "voice" / "manifest.json"));
}

// Polls `done` until it holds or `seconds` pass.
bool eventually(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// kill -9 in the middle of the body, then a restart: the rest is fetched with a
// Range request, and the archive's bytes cross the network once in all.
TEST(DownloaderService, AServiceKilledMidDownloadResumesAfterARestart) {
  TempFolder home;
  std::string archive = makeTinyVoiceArchive(home.path());
  ArchiveServer server(archive);
  // The first service gets 4096 bytes and then waits for more, which fixes the point at which it
  // is killed.
  server.stallAfter = 4096;
  auto environment = serviceEnvironment(home.path(), server, archive);
  const fs::path root = home.path() / "root";
  {
    testing::ServiceProcess first(home.path(), environment);
    // The kill must wait until the record on disk says 4096; sooner, the second service might find
    // no offset to go on from.
    bool recorded = eventually(
        [&] {
          std::error_code error;
          auto part = fs::file_size(root / "download.part", error);
          // The record is read with the same check that guards a resume, against the part's real
          // size; -1 stands for a part that can't be measured.
          auto record = usableResumeRecord(readFile(root / "download.resume"), server.baseURL() + "/tiny-1.tar",
                                           error ? -1 : static_cast<std::int64_t>(part));
          return record && record->received == 4096;
        },
        30);
    ASSERT_TRUE(recorded) << first.helperLog();
  }  // SIGKILL, while the transfer waits for more bytes
  // Reset before the second service starts, or its reply would stall as well.
  server.stallAfter = -1;
  testing::ServiceProcess second(home.path(), environment);
  ASSERT_TRUE(second.waitForLog("Orvel ready in ", 90)) << second.helperLog();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=4096-");
  EXPECT_EQ(requests[1].ifRange, "\"v1\"");
  // The first reply sent 4096 bytes and the second the size less 4096, which adds up to the
  // archive exactly once.
  EXPECT_EQ(server.bodyBytesSent, archive.size());
  EXPECT_EQ(entries(root), std::vector<std::string>{"voice"});
}

// A kill between the swap and the clean-up leaves the old voice and the archive;
// the next start removes them once it sees the installed voice is current.
TEST(DownloaderService, LeftoversOfAnInstallAreRemovedAtStartUp) {
  TempFolder home;
  const fs::path root = home.path() / "root";
  writeFile(root / "voice" / "config.json", "{}");
  // The manifest names the configured archive, which is what makes this voice count as current.
  writeFile(root / "voice" / "manifest.json", R"({"name": "tiny-1.tar", "files": {}})");
  writeFile(root / ".staging-1234-voice" / "config.json", "the old voice");
  writeFile(root / "incoming.tar", "the installed archive");
  ArchiveServer server("unused");
  // The digest is that of the text in incoming.tar, so the leftover would pass as the configured
  // archive. It must still be removed, not installed again, and the server must not be asked.
  testing::ServiceProcess service(home.path(), serviceEnvironment(home.path(), server, "the installed archive"));
  // Polled, because the clean-up happens at some moment while the service starts.
  EXPECT_TRUE(eventually([&] { return entries(root) == std::vector<std::string>{"voice"}; }, 30))
      << service.helperLog();
  EXPECT_TRUE(server.requests().empty());
}

// Each setting is looked up on its own, first in the environment and then in the bundle. Archive
// name, digest and a usable URL are required; without one of them there is no source.
TEST(VoiceSourceTest, SettingsFromEnvironmentThenBundle) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    nlohmann::json bundle;
    // The full address expected, archive name included; no value means that no source may come
    // out.
    std::optional<std::string> url;
    std::int64_t size = 0;
  };
  nlohmann::json bundle = {{"QuillenVoiceArchive", "v.tar"},
                           {"QuillenVoiceSHA256", "ABCDEF"},
                           {"QuillenVoiceURL", "https://example.org/voices"},
                           {"QuillenVoiceSize", 1234}};
  // In "environment wins" the URL and name come from the environment but the size 1234 still comes
  // from the bundle. A size given as the text "12" is not a number and counts as 0, while a digest
  // that is not text leaves no source.
  std::vector<Case> cases = {
      {"bundle only", {}, bundle, "https://example.org/voices/v.tar", 1234},
      {"trailing slash",
       {},
       {{"QuillenVoiceArchive", "v.tar"},
        {"QuillenVoiceSHA256", "a"},
        {"QuillenVoiceURL", "https://example.org/voices/"}},
       "https://example.org/voices/v.tar",
       0},
      {"environment wins",
       {{"QUILLEN_VOICE_URL", "http://127.0.0.1:9/x"}, {"QUILLEN_VOICE_ARCHIVE", "w.tar"}},
       bundle,
       "http://127.0.0.1:9/x/w.tar",
       1234},
      {"empty environment falls back", {{"QUILLEN_VOICE_URL", ""}}, bundle, "https://example.org/voices/v.tar", 1234},
      {"no digest",
       {},
       {{"QuillenVoiceArchive", "v.tar"}, {"QuillenVoiceURL", "https://example.org/"}},
       std::nullopt,
       0},
      {"digest not text",
       {},
       {{"QuillenVoiceArchive", "v.tar"}, {"QuillenVoiceSHA256", 5}, {"QuillenVoiceURL", "https://e/"}},
       std::nullopt,
       0},
      {"not a URL", {{"QUILLEN_VOICE_URL", "no url here"}}, bundle, std::nullopt, 0},
      {"size not a number",
       {},
       {{"QuillenVoiceArchive", "v.tar"},
        {"QuillenVoiceSHA256", "a"},
        {"QuillenVoiceURL", "https://e"},
        {"QuillenVoiceSize", "12"}},
       "https://e/v.tar",
       0},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment. A variable that is set but empty comes back as an
    // empty string, not as missing, so the fallback for it is tested too.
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
  // The bundle's "ABCDEF" comes out in lower case, so a digest may be configured in either.
  EXPECT_EQ(VoiceSource::current([](const char*) { return std::nullopt; }, bundle)->sha256, "abcdef");
}

}  // namespace
}  // namespace quillen::voice
