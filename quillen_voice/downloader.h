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
// "download.resume" (what is needed to resume them: URL, validator, length; kept
// current while the part grows, so a killed process resumes too), "incoming.tar"
// (a finished download, deleted after every install try), ".staging-*" (unpacking;
// removed at the start of every attempt) and "voice". `removeLeftovers` clears
// them all but "voice" once the installed voice is the configured one.
//
// One attempt runs at a time on the downloader's own thread; every public
// operation may be called from any thread and returns at once. The downloader lock
// guards phase, counts, error, failure time, retries and the remembered manifest;
// it is never held while the network is used or a log line is written, and the
// only file work under it is the look at the installed manifest, which is read
// again only when the file changes. The destructor ends a running transfer and
// waits for the attempt's thread.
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
  std::string archive;    // file name; an installed manifest's "name" must equal it
  std::string sha256;     // of the whole archive, lower-case hex
  std::int64_t size = 0;  // 0 when not configured
  std::string url;        // base URL + "/" + archive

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
    std::function<void()> installed;                             // after a successful install (queues the engine load)
    // Wait before retry n (1 to 5): min(2 << n, 30) s unless set.
    std::function<std::chrono::milliseconds(int retry)> retryDelay;
    std::chrono::milliseconds failureWait{60000};          // a failed set-up is tried again after this
    long lowSpeedSeconds = 60;                             // a transfer stalled this long counts as interrupted
    std::chrono::milliseconds resumeRecordInterval{1000};  // longest a growing part goes unrecorded

    // Test hooks, empty in the service; called without the lock held.
    std::function<void()> beforeDecision;        // in startIfNeeded, right before it decides
    std::function<void(DownloadPhase)> entered;  // after an attempt enters verifying or unpacking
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

  // Removes what an interrupted attempt can leave under the root (".staging-*",
  // "incoming.tar", the part file and its resume record) when no attempt runs and
  // the installed voice is the configured one; for start-up. Blocks while removing.
  void removeLeftovers();

 private:
  // Identity of the manifest file last read: a change of any field means a new file.
  struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  std::optional<std::filesystem::path> root();
  bool installedIsCurrentLocked(const std::filesystem::path& root);
  void attempt(std::filesystem::path root);
  // Downloads into incoming.tar with retries; false when the attempt has failed or stopped.
  bool download(const std::filesystem::path& root);
  // `checked`: the archive's digest is already known to be the configured one.
  void install(const std::filesystem::path& root, const std::filesystem::path& archive, bool checked);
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
  std::optional<FileIdentity> manifestSeen_;  // the installed manifest last read
  bool manifestIsCurrent_ = false;            // what it said
  std::condition_variable wake_;              // ends a retry wait early when stopping

  std::mutex threadLock_;  // guards thread_ (never taken under lock_)
  std::thread thread_;
};

}  // namespace quillen::voice
