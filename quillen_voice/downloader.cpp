/*
 * Downloads the configured voice archive, checks its SHA-256 and unpacks it into the voice folder
 * on a background thread. `startIfNeeded` claims an attempt by changing the phase under `lock_`,
 * then starts the thread. `attempt` reuses a finished `incoming.tar` or calls `download`, and
 * `install` verifies, unpacks and returns the phase to idle. A failed attempt goes through `fail`,
 * whose timestamp holds back the next one. `lock_` guards the phase, counters, error and manifest
 * cache; `threadLock_` guards the thread handle, so a join never blocks readers of the phase. An
 * interrupted transfer survives in `download.part` and `download.resume`.
 */
#include "quillen_voice/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quillen_voice/folders.h"
#include "quillen_voice/log.h"
#include "common/http_download.h"
#include "quillen_voice/platform/sha256.h"
#include "quillen_voice/resume_record.h"
#include "quillen_voice/voice_archive.h"

namespace quillen::voice {

namespace fs = std::filesystem;

namespace {

// Counts repeats after the first transfer, so one attempt makes at most six requests.
constexpr int maxRetries = 5;

// An empty environment variable counts as unset and falls through to the bundle. A bundle value
// that isn't a string counts as missing.
std::optional<std::string> textSetting(const EnvironmentLookup& environment, const char* variable,
                                       const nlohmann::json& bundle, const char* key) {
  if (auto value = environment(variable); value && !value->empty()) return value;
  if (bundle.is_object() && bundle.contains(key) && bundle[key].is_string()) return bundle[key].get<std::string>();
  return std::nullopt;
}

// A scheme, "://", a host, and no blanks or control characters.
bool parsesAsURL(const std::string& text) {
  std::size_t scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= text.size()) return false;
  for (std::size_t i = 0; i < scheme; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  // Without the cast, bytes above 0x7f would be negative where char is signed, and non-ASCII text
  // would count as control characters.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

// The whole file when it is a regular file of at most `limit` bytes; `info`, when
// given, receives the identity of the file that was read.
std::optional<std::string> readBoundedFile(const fs::path& path, std::size_t limit, struct stat* info = nullptr) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat seen {};
  std::optional<std::string> text;
  // Type and size come from the open descriptor, not the path, so they describe the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode) && static_cast<std::uint64_t>(seen.st_size) <= limit) {
    text.emplace(static_cast<std::size_t>(seen.st_size), '\0');
    std::size_t done = 0;
    while (done < text->size()) {
      ssize_t got = ::read(fd, text->data() + done, text->size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    // A file that shrank during the read yields the bytes that were there; growth past the size
    // seen is not read.
    text->resize(done);
  }
  ::close(fd);
  // Filled in even when the text is refused, for instance as too large; left untouched when the
  // open failed.
  if (info) *info = seen;
  return text;
}

// A missing or unreadable file gives -1, so a `size > 0` test rules out both that and an empty
// file.
std::int64_t fileSize(const fs::path& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

// A record counts only together with the part file, so the part's present size is handed over for
// the check.
std::optional<ResumeRecord> readResumeRecord(const fs::path& root, const std::string& url) {
  auto text = readBoundedFile(root / "download.resume", maxResumeRecordBytes);
  if (!text) return std::nullopt;
  return usableResumeRecord(*text, url, fileSize(root / "download.part"));
}

constexpr const char* resumeRecordTemporary = "download.resume.tmp-";

// Replaced by a rename, so a kill mid-write leaves the previous record whole. Not
// synced: it outlives a killed process, and after a power cut a record the part
// file doesn't bear out is refused or fails the archive's digest.
void writeResumeRecord(const fs::path& root, const ResumeRecord& record) {
  std::string text = resumeRecordText(record);
  const fs::path temporary = root / (resumeRecordTemporary + platform::newUuid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;  // a lost record only costs a fresh start
  // A short write counts as a failure: the temporary file is removed and the previous record
  // stays.
  bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close stands first in the condition so that the descriptor is released whatever the write
  // did.
  if (::close(fd) != 0 || !whole || ::rename(temporary.c_str(), (root / "download.resume").c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

// Unpacking folders and unfinished record files of an earlier attempt.
void removeStagingLeftovers(const fs::path& root) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    std::string name = entry.path().filename().string();
    // `rfind` from position 0 is a starts-with test.
    if (name.rfind(".staging-", 0) == 0 || name.rfind(resumeRecordTemporary, 0) == 0) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

// Gives nothing unless archive, digest and base are all set and the joined URL parses. A base
// ending in "/voices" and the archive "a.tar" join as "/voices/a.tar". The size comes from the
// bundle alone and stays 0 when it isn't given, which the downloader treats as unknown.
std::optional<VoiceSource> VoiceSource::current(const EnvironmentLookup& environment, const nlohmann::json& bundle) {
  auto archive = textSetting(environment, "QUILLEN_VOICE_ARCHIVE", bundle, "QuillenVoiceArchive");
  auto sha256 = textSetting(environment, "QUILLEN_VOICE_SHA256", bundle, "QuillenVoiceSHA256");
  auto base = textSetting(environment, "QUILLEN_VOICE_URL", bundle, "QuillenVoiceURL");
  if (!archive || !sha256 || !base) return std::nullopt;
  std::string url = *base;
  if (url.empty() || url.back() != '/') url += "/";
  url += *archive;
  if (!parsesAsURL(url)) return std::nullopt;
  VoiceSource source{*archive, lowerCase(*sha256), 0, url};
  if (bundle.is_object() && bundle.contains("QuillenVoiceSize") && bundle["QuillenVoiceSize"].is_number()) {
    const auto& size = bundle["QuillenVoiceSize"];
    // A fractional number is range-checked first, because converting a double outside the int64
    // range is undefined; 9.2e18 lies just below that limit.
    if (size.is_number_integer())
      source.size = size.get<std::int64_t>();
    else if (double value = size.get<double>(); value >= 0 && value < 9.2e18)
      source.size = static_cast<std::int64_t>(value);
  }
  return source;
}

ArchiveDownloader::ArchiveDownloader(Options options) : options_(std::move(options)) {}

// Setting the flag under `lock_` means the retry wait can't miss it between its test and its
// sleep. The lock is released before the join because the attempt needs it to finish. A running
// transfer stops at its next progress call, but hashing and unpacking don't look at the flag, so
// the join waits for them.
ArchiveDownloader::~ArchiveDownloader() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::lock_guard hold(threadLock_);
  if (thread_.joinable()) thread_.join();
}

std::optional<fs::path> ArchiveDownloader::root() { return options_.root ? options_.root() : voiceRoot(); }

bool ArchiveDownloader::stopping() {
  std::lock_guard hold(lock_);
  return stopping_;
}

DownloadPhase ArchiveDownloader::phase() {
  std::lock_guard hold(lock_);
  return phase_;
}

std::optional<std::string> ArchiveDownloader::error() {
  std::lock_guard hold(lock_);
  return error_;
}

bool ArchiveDownloader::installedIsCurrent() {
  if (!options_.source) return false;
  auto folder = root();
  if (!folder) return false;
  std::lock_guard hold(lock_);
  return installedIsCurrentLocked(*folder);
}

// A stat per call; the manifest is read and parsed only when it is another file
// than last time, so "/health" stays cheap with a voice installed.
bool ArchiveDownloader::installedIsCurrentLocked(const fs::path& root) {
  // The caller holds `lock_`, which guards the cached identity and verdict.
  const fs::path manifest = root / "voice" / "manifest.json";
  auto identity = [](const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), info.st_size,
                        info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  };
  struct stat info {};
  if (::stat(manifest.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    // Forgetting the identity makes a manifest that comes back later be parsed afresh.
    manifestSeen_.reset();
    return false;
  }
  if (manifestSeen_ == identity(info)) return manifestIsCurrent_;
  // Passing `info` ties the cached verdict to the file actually read, should the manifest be
  // replaced after the stat.
  auto text = readBoundedFile(manifest, maxManifestBytes, &info);
  // With exceptions off, broken JSON gives a value that isn't an object, so a damaged manifest
  // counts as not current, and that verdict is cached too.
  auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  manifestSeen_ = identity(info);
  manifestIsCurrent_ = json.is_object() && json.contains("name") && json["name"].is_string() &&
                       json["name"].get<std::string>() == options_.source->archive;
  return manifestIsCurrent_;
}

DownloadReport ArchiveDownloader::report() {
  std::lock_guard hold(lock_);
  // Indexed by the enum's value, so the order must follow `DownloadPhase`.
  static const char* names[] = {"idle", "downloading", "verifying", "unpacking", "failed"};
  DownloadReport result;
  if (phase_ == DownloadPhase::idle) return result;
  if (phase_ == DownloadPhase::downloading) {
    // 50 of 200 bytes gives 0.25; an unknown total gives 0.0 instead of a division by zero.
    result.progress = total_ > 0 ? std::min(1.0, static_cast<double>(received_) / static_cast<double>(total_)) : 0.0;
  } else if (phase_ != DownloadPhase::failed) {
    result.progress = 1.0;
  }
  result.report = json{{"phase", names[static_cast<int>(phase_)]},
                       {"received", received_},
                       {"total", total_},
                       {"error", error_ ? json(*error_) : json(nullptr)}};
  return result;
}

void ArchiveDownloader::startIfNeeded(bool now) {
  if (!options_.source) return;
  auto folder = root();
  if (!folder) return;
  // Called without `lock_`, so the hook may use methods that take it.
  if (options_.beforeDecision) options_.beforeDecision();
  {
    std::lock_guard hold(lock_);
    if (stopping_) return;
    // The three working phases are never due, which keeps a second caller from starting a parallel
    // attempt. After a failure the wait applies unless `now` is set.
    bool due = phase_ == DownloadPhase::idle ||
               (phase_ == DownloadPhase::failed && (now || Clock::now() - failedAt_ > options_.failureWait));
    // In the same hold as the phase change: an install that has just gone idle has
    // already swapped its manifest in, so it is seen here.
    if (!due || installedIsCurrentLocked(*folder)) return;
    phase_ = DownloadPhase::downloading;
    retries_ = 0;
    error_.reset();
    total_ = options_.source->size;
  }
  // The join may wait for the previous thread's last log line or its `installed` callback, so
  // `lock_` is not held here.
  std::lock_guard hold(threadLock_);
  if (thread_.joinable()) thread_.join();  // the previous attempt has ended: its phase let us in
  thread_ = std::thread([this, root = *folder] { attempt(root); });
}

void ArchiveDownloader::removeLeftovers() {
  if (!options_.source) return;
  auto folder = root();
  if (!folder) return;
  {
    std::lock_guard hold(lock_);
    if (phase_ != DownloadPhase::idle || !installedIsCurrentLocked(*folder)) return;
  }
  std::error_code error;
  // A current manifest without `config.json` beside it leaves the downloads in place.
  if (!fs::exists(*folder / "voice" / "config.json", error)) return;
  // No attempt can start now: the installed voice is current, and only an install changes that.
  removeStagingLeftovers(*folder);
  for (const char* name : {"incoming.tar", "download.part", "download.resume"}) fs::remove(*folder / name, error);
}

void ArchiveDownloader::attempt(fs::path root) {
  std::error_code error;
  fs::create_directories(root, error);
  removeStagingLeftovers(root);
  const VoiceSource& source = *options_.source;
  const fs::path incoming = root / "incoming.tar";
  std::int64_t size = fileSize(incoming);
  // The matching size only saves the transfer; `install` still checks the digest. With a different
  // configured size the file is left alone until a finished download replaces it.
  if (size > 0 && size == source.size) {
    log("voice: the finished download is already here; checking it");
    install(root, incoming, false);
    return;
  }
  // Without a configured size only the digest tells a whole archive from a cut one.
  if (size > 0 && source.size == 0) {
    {
      std::lock_guard hold(lock_);
      phase_ = DownloadPhase::verifying;
      received_ = total_ = size;
    }
    std::string digest;
    try {
      digest = platform::sha256OfFile(incoming);
    } catch (const std::exception&) {}
    if (digest == source.sha256) {
      log("voice: the finished download is already here; checking it");
      install(root, incoming, true);
      return;
    }
    // The phase goes back to downloading because a fresh transfer follows in this same attempt.
    fs::remove(incoming, error);
    std::lock_guard hold(lock_);
    phase_ = DownloadPhase::downloading;
    received_ = total_ = 0;
  }
  // On false, `download` has already recorded its failure or was told to stop, so nothing is left
  // to report here.
  if (download(root)) install(root, incoming, false);
}

// Each pass of the loop is one transfer. Returns true with the archive at `incoming.tar`; false
// after `fail`, or on shutdown, where the phase stays as it was.
bool ArchiveDownloader::download(const fs::path& root) {
  const VoiceSource& source = *options_.source;
  const fs::path part = root / "download.part";
  const fs::path record = root / "download.resume";
  std::error_code ignored;
  // Records what a later transfer, or a restarted service, may keep of the part file.
  auto keep = [&](std::int64_t bytesOnDisk, const std::string& validator) {
    // Without bytes or a validator nothing can be resumed, so an old record is removed and the
    // next transfer starts from zero.
    if (bytesOnDisk > 0 && !validator.empty()) {
      writeResumeRecord(root, {source.url, validator, bytesOnDisk});
    } else {
      fs::remove(record, ignored);
    }
  };
  auto discard = [&] {
    fs::remove(part, ignored);
    fs::remove(record, ignored);
  };
  for (;;) {
    common::HttpDownloadRequest request;
    request.url = source.url;
    request.file = part;
    request.lowSpeedSeconds = options_.lowSpeedSeconds;
    request.checkpointInterval = options_.resumeRecordInterval;
    request.checkpoint = keep;
    // Read from disk on each pass, so a retry and a restarted service resume by the same path.
    if (auto resume = readResumeRecord(root, source.url)) {
      request.resumeFrom = resume->received;
      request.validator = resume->validator;
      log("voice: resuming the download of " + source.archive);
    } else {
      log("voice: downloading " + source.url);
    }
    bool tooLarge = false;
    request.progress = [&](std::int64_t received, std::int64_t expected) {
      std::lock_guard hold(lock_);
      received_ = received;
      if (expected > 0) total_ = expected;
      // A configured size bounds what a server may make us store.
      if (source.size > 0 && received > source.size) tooLarge = true;
      // Returning false ends the transfer. With a configured size of 1000, byte count 1000 goes on
      // and 1001 stops.
      return !stopping_ && !tooLarge;
    };
    request.resumed = [](std::int64_t offset, std::int64_t expected) {
      log("voice: resumed at " + std::to_string(offset) + " of " + std::to_string(expected) + " bytes");
    };
    common::HttpDownloadResult result = common::httpDownload(request);

    // Tested before the cancelled case, which would otherwise keep the oversized part file for
    // resuming.
    if (tooLarge) {
      discard();
      fail(VoiceInstallError::checksumMismatch().what());
      return false;
    }
    if (result.cancelled || stopping()) {
      keep(result.bytesOnDisk, result.validator);
      return false;
    }
    if (result.transferred) {
      fs::remove(root / "incoming.tar", ignored);
      std::error_code moved;
      // The file gets this name only once its transfer has finished, so a later attempt can pick
      // it up without downloading again.
      fs::rename(part, root / "incoming.tar", moved);
      fs::remove(record, ignored);
      if (moved) {
        fail(moved.message());
        return false;
      }
      return true;
    }
    // An answer such as 404 ends the attempt at once, without retries. Status 0, 200 or 206, or a
    // transfer error, goes on to the checks below.
    if (result.status != 0 && result.status != 200 && result.status != 206 && result.error.empty()) {
      discard();
      fail(VoiceInstallError::badResponse(result.status).what());
      return false;
    }
    if (result.writeFailed) {
      discard();
      fail("couldn't store the voice download: " + result.error);
      return false;
    }

    // Interrupted: keep what arrived when the server named a version to resume against.
    keep(result.bytesOnDisk, result.validator);
    int retry = 0;
    {
      std::lock_guard hold(lock_);
      retry = ++retries_;
    }
    if (retry > maxRetries) {
      fail("couldn't download the voice: " + result.error);
      return false;
    }
    log("voice: download interrupted (" + result.error + "); retry " + std::to_string(retry) + " of " +
        std::to_string(maxRetries));
    // The default waits are 4, 8, 16, 30 and 30 seconds: for retry 4, 2 << 4 is 32 and is capped.
    auto delay =
        options_.retryDelay ? options_.retryDelay(retry) : std::chrono::milliseconds(std::min(2 << retry, 30) * 1000);
    std::unique_lock hold(lock_);
    // True means shutdown, which cuts the wait short; the resume record was already written above.
    if (wake_.wait_for(hold, delay, [&] { return stopping_; })) return false;
  }
}

void ArchiveDownloader::install(const fs::path& root, const fs::path& archive, bool checked) {
  const VoiceSource& source = *options_.source;
  {
    std::lock_guard hold(lock_);
    phase_ = DownloadPhase::verifying;
    received_ = total_;
  }
  if (options_.entered) options_.entered(DownloadPhase::verifying);
  std::optional<std::string> failure;
  // Hash and unpack errors become the failure message here; an exception that left the thread
  // would end the process.
  try {
    if (!checked && platform::sha256OfFile(archive) != source.sha256) throw VoiceInstallError::checksumMismatch();
    {
      std::lock_guard hold(lock_);
      phase_ = DownloadPhase::unpacking;
    }
    if (options_.entered) options_.entered(DownloadPhase::unpacking);
    unpack(archive, source.archive, root / "voice", root);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::error_code ignored;
  // Removed after a failure too: a bad archive of the right size would otherwise be picked up
  // again by each later attempt.
  fs::remove(archive, ignored);
  if (failure) {
    fail(*failure);
    return;
  }
  // A part and record left from before belong to the archive just installed.
  fs::remove(root / "download.part", ignored);
  fs::remove(root / "download.resume", ignored);
  {
    std::lock_guard hold(lock_);
    // Goes idle only after `unpack` has returned; earlier, `startIfNeeded` could find the old
    // manifest and begin another download.
    phase_ = DownloadPhase::idle;
  }
  log("voice: installed " + source.archive);
  // Called last and without `lock_`, so the callback may query the downloader and sees it idle.
  if (options_.installed) options_.installed();
}

// Phase, message and time change in one hold, so `report` can't pair the failed phase with an
// older error. The time starts the wait that `startIfNeeded` applies.
void ArchiveDownloader::fail(const std::string& message) {
  {
    std::lock_guard hold(lock_);
    phase_ = DownloadPhase::failed;
    error_ = message;
    failedAt_ = Clock::now();
  }
  log("voice: setup failed: " + message);
}

}  // namespace quillen::voice
