#include "quillen_voice/downloader.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "quillen_voice/folders.h"
#include "quillen_voice/log.h"
#include "common/http_download.h"
#include "quillen_voice/platform/sha256.h"
#include "quillen_voice/voice_archive.h"

namespace quillen::voice {

namespace fs = std::filesystem;

namespace {

constexpr int maxRetries = 5;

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
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

std::string readSmallFile(const fs::path& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "";
  std::string text(limit, '\0');
  file.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

struct ResumeData {
  std::string url;
  std::string validator;
  std::int64_t received = 0;
};

// Resume data belongs to one URL and one part file; anything else starts afresh.
std::optional<ResumeData> readResumeData(const fs::path& root, const std::string& url) {
  auto json = nlohmann::json::parse(readSmallFile(root / "download.resume", 65536), nullptr, false);
  if (!json.is_object() || !json.contains("url") || !json["url"].is_string() || !json.contains("validator") ||
      !json["validator"].is_string() || !json.contains("received") || !json["received"].is_number_integer())
    return std::nullopt;
  ResumeData data{json["url"], json["validator"], json["received"].get<std::int64_t>()};
  std::error_code error;
  auto onDisk = fs::file_size(root / "download.part", error);
  if (error || data.url != url || data.validator.empty() || data.received <= 0 ||
      static_cast<std::int64_t>(onDisk) < data.received)
    return std::nullopt;
  return data;
}

// Written plainly: a lost or torn file only costs a fresh start.
void writeResumeData(const fs::path& root, const ResumeData& data) {
  std::ofstream file(root / "download.resume", std::ios::binary | std::ios::trunc);
  file << nlohmann::json{{"url", data.url}, {"validator", data.validator}, {"received", data.received}}.dump();
}

}  // namespace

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
    if (size.is_number_integer()) source.size = size.get<std::int64_t>();
    else if (double value = size.get<double>(); value >= 0 && value < 9.2e18) source.size = static_cast<std::int64_t>(value);
  }
  return source;
}

ArchiveDownloader::ArchiveDownloader(Options options) : options_(std::move(options)) {}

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
  std::error_code error;
  if (!folder || !fs::is_directory(*folder, error)) return false;
  auto manifest = nlohmann::json::parse(readSmallFile(*folder / "voice" / "manifest.json", 64u << 20), nullptr, false);
  return manifest.is_object() && manifest.contains("name") && manifest["name"].is_string() &&
         manifest["name"].get<std::string>() == options_.source->archive;
}

DownloadReport ArchiveDownloader::report() {
  std::lock_guard hold(lock_);
  static const char* names[] = {"idle", "downloading", "verifying", "unpacking", "failed"};
  DownloadReport result;
  if (phase_ == DownloadPhase::idle) return result;
  if (phase_ == DownloadPhase::downloading) {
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
  if (!folder || installedIsCurrent()) return;
  {
    std::lock_guard hold(lock_);
    if (stopping_) return;
    bool due = phase_ == DownloadPhase::idle ||
               (phase_ == DownloadPhase::failed && (now || Clock::now() - failedAt_ > options_.failureWait));
    if (!due) return;
    phase_ = DownloadPhase::downloading;
    retries_ = 0;
    error_.reset();
    total_ = options_.source->size;
  }
  std::lock_guard hold(threadLock_);
  if (thread_.joinable()) thread_.join();  // the previous attempt has ended: its phase let us in
  thread_ = std::thread([this, root = *folder] { attempt(root); });
}

void ArchiveDownloader::attempt(fs::path root) {
  std::error_code error;
  fs::create_directories(root, error);
  for (const auto& entry : fs::directory_iterator(root, error)) {
    if (entry.path().filename().string().rfind(".staging-", 0) == 0) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
  const fs::path incoming = root / "incoming.tar";
  auto size = fs::file_size(incoming, error);
  if (!error && static_cast<std::int64_t>(size) == options_.source->size) {
    log("voice: the finished download is already here; checking it");
    install(root, incoming);
    return;
  }
  if (download(root)) install(root, incoming);
}

bool ArchiveDownloader::download(const fs::path& root) {
  const VoiceSource& source = *options_.source;
  const fs::path part = root / "download.part";
  for (;;) {
    common::HttpDownloadRequest request;
    request.url = source.url;
    request.file = part;
    request.lowSpeedSeconds = options_.lowSpeedSeconds;
    if (auto resume = readResumeData(root, source.url)) {
      request.resumeFrom = resume->received;
      request.validator = resume->validator;
      log("voice: resuming the download of " + source.archive);
    } else {
      log("voice: downloading " + source.url);
    }
    std::error_code ignored;
    fs::remove(root / "download.resume", ignored);
    bool tooLarge = false;
    request.progress = [&](std::int64_t received, std::int64_t expected) {
      std::lock_guard hold(lock_);
      received_ = received;
      if (expected > 0) total_ = expected;
      // A configured size bounds what a server may make us store.
      if (source.size > 0 && received > source.size) tooLarge = true;
      return !stopping_ && !tooLarge;
    };
    request.resumed = [](std::int64_t offset, std::int64_t expected) {
      log("voice: resumed at " + std::to_string(offset) + " of " + std::to_string(expected) + " bytes");
    };
    common::HttpDownloadResult result = common::httpDownload(request);

    if (tooLarge) {
      fs::remove(part, ignored);
      fail(VoiceInstallError::checksumMismatch().what());
      return false;
    }
    if (result.cancelled || stopping()) return false;
    if (result.status != 0 && result.status != 200 && result.status != 206 && result.error.empty()) {
      fs::remove(part, ignored);
      fail(VoiceInstallError::badResponse(result.status).what());
      return false;
    }
    if (result.writeFailed) {
      fs::remove(part, ignored);
      fail("couldn't store the voice download: " + result.error);
      return false;
    }
    if (result.transferred) {
      fs::remove(root / "incoming.tar", ignored);
      std::error_code moved;
      fs::rename(part, root / "incoming.tar", moved);
      if (moved) {
        fail(moved.message());
        return false;
      }
      return true;
    }

    // Interrupted: keep what arrived when the server named a version to resume against.
    if (!result.validator.empty() && result.bytesOnDisk > 0) {
      writeResumeData(root, {source.url, result.validator, result.bytesOnDisk});
    }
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
    auto delay = options_.retryDelay ? options_.retryDelay(retry)
                                     : std::chrono::milliseconds(std::min(2 << retry, 30) * 1000);
    std::unique_lock hold(lock_);
    if (wake_.wait_for(hold, delay, [&] { return stopping_; })) return false;
  }
}

void ArchiveDownloader::install(const fs::path& root, const fs::path& archive) {
  const VoiceSource& source = *options_.source;
  {
    std::lock_guard hold(lock_);
    phase_ = DownloadPhase::verifying;
    received_ = total_;
  }
  std::optional<std::string> failure;
  try {
    if (platform::sha256OfFile(archive) != source.sha256) throw VoiceInstallError::checksumMismatch();
    {
      std::lock_guard hold(lock_);
      phase_ = DownloadPhase::unpacking;
    }
    unpack(archive, source.archive, root / "voice", root);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::error_code ignored;
  fs::remove(archive, ignored);
  if (failure) {
    fail(*failure);
    return;
  }
  {
    std::lock_guard hold(lock_);
    phase_ = DownloadPhase::idle;
  }
  log("voice: installed " + source.archive);
  if (options_.installed) options_.installed();
}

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
