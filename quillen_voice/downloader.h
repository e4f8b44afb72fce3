// The voice download: fetches the configured voice archive once, resuming an
// interrupted transfer and retrying after a delay, then checks and installs it
// (voice_archive.h) as "voice" under the voice root.
//
//   ArchiveDownloader::Options options;
//   options.source = VoiceSource::current(environment, bundle);
//   options.installed = [&] { service.load(); };
//   ArchiveDownloader downloader(std::move(options));
//   downloader.startIfNeeded(false);   // at launch, from "/health", from "/setup/retry"
//
// Files under the voice root: "download.part" (the bytes received so far),
// "download.resume" (what is needed to resume them: URL, validator, length),
// "incoming.tar" (a finished download, deleted after every install try),
// ".staging-*" (unpacking; removed at the start of every attempt) and "voice".
//
// One attempt runs at a time on the downloader's own thread; every public
// operation may be called from any thread and returns at once. The downloader lock
// guards phase, counts, error, failure time and retries; it is never held while a
// file is touched, a log line is written or the network is used. The destructor
// ends a running transfer and waits for the attempt's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillen_voice/collaborators.h"
#include "quillen_voice/settings.h"

namespace quillen::voice {

// Where the voice archive comes from.
struct VoiceSource {
  std::string archive;  // file name; an installed manifest's "name" must equal it
  std::string sha256;  // of the whole archive, lower-case hex
  std::int64_t size = 0;  // 0 when not configured
  std::string url;  // base URL + "/" + archive

  // From QUILLEN_VOICE_ARCHIVE / _SHA256 / _URL (set and not empty), else the bundle
  // keys QuillenVoiceArchive / SHA256 / URL (text), and QuillenVoiceSize (a number).
  // None when the archive, digest or base URL is missing or the URL is no URL.
  static std::optional<VoiceSource> current(const EnvironmentLookup& environment, const nlohmann::json& bundle);
};

class ArchiveDownloader final : public VoiceDownloader {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::optional<VoiceSource> source;
    std::function<std::optional<std::filesystem::path>()> root;  // empty: voiceRoot()
    std::function<void()> installed;  // after a successful install (queues the engine load)
    // Wait before retry n (1 to 5): min(2 << n, 30) s unless set.
    std::function<std::chrono::milliseconds(int retry)> retryDelay;
    std::chrono::milliseconds failureWait{60000};  // a failed set-up is tried again after this
    long lowSpeedSeconds = 60;  // a transfer stalled this long counts as interrupted
  };

  explicit ArchiveDownloader(Options options);
  ~ArchiveDownloader() override;
  ArchiveDownloader(const ArchiveDownloader&) = delete;
  ArchiveDownloader& operator=(const ArchiveDownloader&) = delete;

  DownloadPhase phase() override;
  bool installedIsCurrent() override;
  void startIfNeeded(bool now) override;
  DownloadReport report() override;

  // The last failure's message (for tests and logs).
  std::optional<std::string> error();

 private:
  std::optional<std::filesystem::path> root();
  void attempt(std::filesystem::path root);
  // Downloads into incoming.tar with retries; false when the attempt has failed or stopped.
  bool download(const std::filesystem::path& root);
  void install(const std::filesystem::path& root, const std::filesystem::path& archive);
  void fail(const std::string& message);
  bool stopping();

  const Options options_;

  std::mutex lock_;  // the downloader lock: guards the fields below
  DownloadPhase phase_ = DownloadPhase::idle;
  std::int64_t received_ = 0;
  std::int64_t total_ = 0;
  std::optional<std::string> error_;
  Clock::time_point failedAt_{};
  int retries_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;  // ends a retry wait early when stopping

  std::mutex threadLock_;  // guards thread_ (never taken under lock_)
  std::thread thread_;
};

}  // namespace quillen::voice
