// One HTTP(S) GET of a file over libcurl, written to disk, optionally resumed.
// A fresh easy handle per call: no cookies, no cache; redirects followed over
// http/https only; a transfer slower than 1 byte/s for `lowSpeedSeconds` ends it.
// Blocking; call from any thread but never from a curl callback. Throws nothing:
// every outcome is in the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quillen::common {

struct HttpDownloadRequest {
  std::string url;
  std::filesystem::path file;  // receives the body; kept as it stands up to `resumeFrom`
  std::int64_t resumeFrom = 0;  // > 0: ask for the rest with Range and If-Range
  std::string validator;  // the ETag or Last-Modified of the part on disk (for If-Range)
  long lowSpeedSeconds = 60;
  long connectSeconds = 30;
  // Bytes of the whole file on disk so far and the whole file's expected size
  // (0 while unknown). Returning false ends the transfer (`cancelled`).
  std::function<bool(std::int64_t received, std::int64_t expected)> progress;
  // Called once when the server resumes at `resumeFrom` (206).
  std::function<void(std::int64_t offset, std::int64_t expected)> resumed;
};

struct HttpDownloadResult {
  bool transferred = false;  // a 200 or 206 body arrived whole
  long status = 0;  // last HTTP status; 0 when none arrived
  bool cancelled = false;  // `progress` said stop
  bool writeFailed = false;  // the file could not be written (a full disk, say)
  std::string error;  // readable text of a transport or write failure
  std::int64_t bytesOnDisk = 0;  // length of the file's valid part afterwards
  std::string validator;  // names the part on disk: the response's ETag, else its Last-Modified
};

HttpDownloadResult httpDownload(const HttpDownloadRequest& request);

}  // namespace quillen::common
