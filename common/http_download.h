// One HTTP(S) GET of a file over libcurl, written to disk, optionally resumed.
// A fresh easy handle per call: no cookies, no cache; redirects followed over
// http/https only; a transfer slower than 1 byte/s for `lowSpeedSeconds` ends it.
// Blocking; call from any thread but never from a curl callback. Throws nothing:
// every outcome is in the result.
//
// The response is outside input: only a 200, or a 206 whose Content-Range starts
// where the request asked, reaches the file, and a validator is passed on only
// when it can be sent back as a header unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillen::common {

struct HttpDownloadRequest {
  std::string url;
  std::filesystem::path file;   // receives the body; kept as it stands up to `resumeFrom`
  std::int64_t resumeFrom = 0;  // > 0: ask for the rest with Range and If-Range
  std::string validator;        // the ETag or Last-Modified of the part on disk (for If-Range)
  long lowSpeedSeconds = 60;
  long connectSeconds = 30;
  // Bytes of the whole file on disk so far and the whole file's expected size
  // (0 while unknown). Returning false ends the transfer (`cancelled`).
  std::function<bool(std::int64_t received, std::int64_t expected)> progress;
  // Called once when the server resumes at `resumeFrom` (206).
  std::function<void(std::int64_t offset, std::int64_t expected)> resumed;
  // Where the file stands, so that a process killed mid-transfer can resume: called
  // when the head of a 200 or 206 has arrived (before any body byte lands) and then,
  // while the body grows, at most once per `checkpointInterval`. `bytesOnDisk` bytes
  // of the file belong to the version `validator` names ("" when none was sent).
  std::function<void(std::int64_t bytesOnDisk, const std::string& validator)> checkpoint;
  std::chrono::milliseconds checkpointInterval{1000};
};

struct HttpDownloadResult {
  bool transferred = false;      // a 200 or 206 body arrived whole, or a 416 said the file already is
  long status = 0;               // last HTTP status; 0 when none arrived
  bool cancelled = false;        // `progress` said stop
  bool writeFailed = false;      // the file could not be written (a full disk, say)
  std::string error;             // readable text of a transport or write failure
  std::int64_t bytesOnDisk = 0;  // length of the file's valid part afterwards
  std::string validator;         // names the part on disk: the response's ETag, else its Last-Modified
};

HttpDownloadResult httpDownload(const HttpDownloadRequest& request);

// The fields of one response head that decide where its body goes. Pure; one
// object per transfer.
struct ResponseHead {
  std::string etag, lastModified, contentRange;

  // One header line as received, line ending included; a status line starts a new head.
  void addLine(std::string_view line);
  // The ETag, else the Last-Modified, when either is fit to send back in If-Range; else "".
  std::string validator() const;
};

// A validator that can go back to the server as a header value unchanged: 1 to 1024
// visible ASCII characters or blanks, not starting or ending with a blank.
bool isSendableValidator(std::string_view text);

// Where the body of a response with `status` starts in a file whose first
// `resumeFrom` bytes were asked to be kept: 0 for a 200; `resumeFrom` for a 206
// whose Content-Range starts there; none for every other response (an error page,
// or a 206 at the wrong place).
std::optional<std::int64_t> bodyOffset(long status, const ResponseHead& head, std::int64_t resumeFrom);

// A 416 whose Content-Range ("bytes */<length>") says the whole file is the
// `resumeFrom` bytes already on disk.
bool rangeIsWholeFile(long status, const ResponseHead& head, std::int64_t resumeFrom);

}  // namespace quillen::common
