/*
 * Downloads a URL into a file, either from the start or by adding to a part already there. libcurl
 * drives the work through three callbacks that share one Transfer: the header callback collects
 * the head and at its blank line decides whether the body belongs in the file, the body callback
 * writes it, and the progress callback makes checkpoints and passes on cancellation. The part on
 * disk stays untouched until a head has been accepted. After the transfer, httpDownload turns the
 * flags left in Transfer into the result.
 */
#include "common/http_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/curl.h"

namespace quillen::common {

namespace {

using Clock = std::chrono::steady_clock;

// State of one httpDownload call, reached by the callbacks through libcurl's context pointer. It
// lives on that call's stack, as do the request and result it points to.
struct Transfer {
  const HttpDownloadRequest* request = nullptr;
  HttpDownloadResult* result = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  ResponseHead head;               // of the response now arriving
  bool started = false;            // the head of a 200 or 206 has arrived: its body is ours
  bool wrongStart = false;         // a 206 that doesn't start where we asked
  bool wholeAlready = false;       // a 416 that says the part on disk is the whole file
  std::string validator;           // of the body being written, fixed when it starts
  std::int64_t base = 0;           // file offset of the body's first byte
  std::int64_t written = 0;        // body bytes written in this transfer
  std::int64_t checkpointed = -1;  // bytes on disk at the last checkpoint
  Clock::time_point checkpointAt{};
  int writeErrno = 0;
};

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  std::size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? "" : std::string(text.substr(start));
}

// Reports the length together with the validator of the body being written, since a later resume
// needs the two to match.
void checkpoint(Transfer& transfer) {
  const auto& request = *transfer.request;
  std::int64_t onDisk = transfer.base + transfer.written;
  transfer.checkpointed = onDisk;
  transfer.checkpointAt = Clock::now();
  if (request.checkpoint) request.checkpoint(onDisk, transfer.validator);
}

// The head of the final response is in: decide whether its body belongs in the file.
bool headEnded(Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  const auto& request = *transfer.request;
  // Asked before bodyOffset, which would take this 416 for an error page.
  if (rangeIsWholeFile(status, transfer.head, request.resumeFrom)) {
    transfer.wholeAlready = true;
    // Bytes past the kept part were never vouched for.
    if (::ftruncate(transfer.fd, request.resumeFrom) != 0) {
      transfer.writeErrno = errno;
      return false;
    }
    return true;
  }
  auto offset = bodyOffset(status, transfer.head, request.resumeFrom);
  if (!offset) {
    if (status == 206) {
      transfer.wrongStart = true;
      return false;
    }
    // Returning true lets the transfer run on, so libcurl can follow the redirect; onBody drops
    // the bytes because started is still false.
    return true;  // a redirect, or an error page: not ours to keep
  }
  transfer.started = true;
  transfer.base = *offset;
  transfer.validator = transfer.head.validator();
  // With a 200 the base is 0 and the old part goes. With a 206 from 500, bytes past 500 are cut
  // and writing goes on from there.
  if (::ftruncate(transfer.fd, transfer.base) != 0 || ::lseek(transfer.fd, transfer.base, SEEK_SET) < 0) {
    transfer.writeErrno = errno;
    return false;
  }
  if (status == 206 && request.resumed) {
    curl_off_t rest = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &rest);
    // The length libcurl gives covers only the rest: base 500 and 1000 to come make a total of
    // 1500. An unknown length is passed as 0.
    request.resumed(transfer.base, rest > 0 ? transfer.base + rest : 0);
  }
  checkpoint(transfer);
  return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::size_t length = size * count;
  if (transfer->started || transfer->wholeAlready) return length;  // trailers name nothing on disk
  std::string_view line(data, length);
  transfer->head.addLine(line);
  // The blank line ends a head. Returning 0 for a line that has a length makes libcurl end the
  // transfer with an error.
  if (trimmed(line).empty() && !headEnded(*transfer)) return 0;
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::size_t length = size * count;
  // Claims the bytes of a redirect or error page without writing them; a smaller count would end
  // the transfer.
  if (!transfer->started) return length;
  const char* rest = data;
  std::size_t left = length;
  while (left > 0) {
    ssize_t wrote = ::write(transfer->fd, rest, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk.
      transfer->writeErrno = wrote < 0 ? errno : ENOSPC;
      return 0;
    }
    rest += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  // Counted only once the whole piece is written. After a failure in mid-piece the file may hold
  // more than is reported, and a resume cuts that surplus off.
  transfer->written += static_cast<std::int64_t>(length);
  return length;
}

int onProgress(void* context, curl_off_t expectedNow, curl_off_t receivedNow, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(context);
  const auto& request = *transfer->request;
  // Also while the body stalls, so the last bytes that came are not lost to a kill.
  if (transfer->started && transfer->base + transfer->written != transfer->checkpointed &&
      Clock::now() - transfer->checkpointAt >= request.checkpointInterval) {
    checkpoint(*transfer);
  }
  if (!request.progress) return 0;
  // Before the body starts, the part on disk is all there is.
  std::int64_t base = transfer->started ? transfer->base : request.resumeFrom;
  // libcurl counts only this response's body, so the base is added to get sizes of the whole file.
  // 0 stands for an unknown total.
  std::int64_t expected = transfer->started && expectedNow > 0 ? base + expectedNow : 0;
  std::int64_t received = transfer->started ? base + receivedNow : request.resumeFrom;
  if (!request.progress(received, expected)) {
    transfer->result->cancelled = true;
    // A nonzero return makes libcurl abort; the cancelled flag keeps httpDownload from reporting
    // that as an error.
    return 1;
  }
  return 0;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

void ResponseHead::addLine(std::string_view line) {
  // Drops the fields of the earlier response, so a redirect's ETag can't be taken for the file's.
  if (startsWith(line, "HTTP/")) {  // a new response (after a redirect or a 100)
    *this = ResponseHead{};
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive. Adding 32 turns an ASCII capital into its small letter,
  // whatever the locale.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string value = trimmed(line.substr(colon + 1));
  if (name == "etag") etag = value;
  if (name == "last-modified") lastModified = value;
  if (name == "content-range") contentRange = value;
}

// Prefers the ETag and falls back to the date when the ETag is missing or can't be sent back.
std::string ResponseHead::validator() const {
  if (isSendableValidator(etag)) return etag;
  if (isSendableValidator(lastModified)) return lastModified;
  return "";
}

// The text is later put into a request header line, so a line break or other control character in
// it would break that header.
bool isSendableValidator(std::string_view text) {
  if (text.empty() || text.size() > 1024 || text.front() == ' ' || text.back() == ' ') return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Gives the file offset where the body starts, or none when it must not be written. With
// resumeFrom 500, "bytes 500-999/1000" gives 500, while "bytes 0-999/1000" gives none. A 200
// carries the whole file and gives 0 even when a range was asked for.
std::optional<std::int64_t> bodyOffset(long status, const ResponseHead& head, std::int64_t resumeFrom) {
  if (status == 200) return 0;
  if (status != 206 || resumeFrom <= 0) return std::nullopt;
  std::string expected = "bytes " + std::to_string(resumeFrom) + "-";
  if (!startsWith(head.contentRange, expected)) return std::nullopt;
  // The range's last byte must follow.
  char next = head.contentRange.size() > expected.size() ? head.contentRange[expected.size()] : '\0';
  if (next < '0' || next > '9') return std::nullopt;
  return resumeFrom;
}

bool rangeIsWholeFile(long status, const ResponseHead& head, std::int64_t resumeFrom) {
  return status == 416 && resumeFrom > 0 && head.contentRange == "bytes */" + std::to_string(resumeFrom);
}

HttpDownloadResult httpDownload(const HttpDownloadRequest& request) {
  initialiseCurl();
  HttpDownloadResult result;
  Transfer transfer;
  transfer.request = &request;
  transfer.result = &result;
  // Opened without O_TRUNC, because a resume needs the part that is already there.
  transfer.fd = ::open(request.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (transfer.fd < 0) {
    result.writeFailed = true;
    result.error = std::strerror(errno);
    return result;
  }
  if (request.resumeFrom <= 0) {
    if (::ftruncate(transfer.fd, 0) != 0) {
      result.writeFailed = true;
      result.error = std::strerror(errno);
      ::close(transfer.fd);
      return result;
    }
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    ::close(transfer.fd);
    result.error = "the network library could not start";
    return result;
  }
  transfer.curl = curl;
  curl_slist* headers = nullptr;
  std::string range, ifRange;
  if (request.resumeFrom > 0) {
    // An open-ended range: 500 kept bytes ask for "500-", from the 501st byte to the end.
    range = std::to_string(request.resumeFrom) + "-";
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (isSendableValidator(request.validator)) {
      // If the file has changed on the server, If-Range makes it send a 200 with the whole new
      // file instead of a range, and headEnded starts over at 0.
      ifRange = "If-Range: " + request.validator;
      headers = curl_slist_append(headers, ifRange.c_str());
    }
  }
  headers = curl_slist_append(headers, "Accept-Encoding: identity");  // byte offsets must be the file's
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // libcurl keeps only the pointer to this list, so it is freed after the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connectSeconds);
  // Together with the next option this ends a transfer that stays below one byte per second for
  // lowSpeedSeconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, loopbackHosts);
  // A proxy's own answer to CONNECT is no head of ours.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls the progress callback only when this is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.status = status;
  // Until a body starts, the part on disk is still the one the caller's validator names.
  result.validator = transfer.started ? transfer.validator : request.validator;
  // An error page also ends with CURLE_OK, so success needs an accepted body or a finished part;
  // otherwise the status tells the caller. The causes noted by the callbacks come before libcurl's
  // own text, which would only say that a callback stopped the transfer.
  if (code == CURLE_OK) {
    result.transferred = transfer.started || transfer.wholeAlready;
  } else if (transfer.writeErrno != 0) {
    result.writeFailed = true;
    result.error = std::strerror(transfer.writeErrno);
  } else if (transfer.wrongStart) {
    result.error = "the server resumed at the wrong place";
  } else if (!result.cancelled) {
    result.error = errorText[0] ? errorText : curl_easy_strerror(code);
  }
  // After a wrong start this is 0, which tells the caller to begin again; if no body started for
  // another reason, the kept part still counts.
  result.bytesOnDisk =
      transfer.started ? transfer.base + transfer.written : (transfer.wrongStart ? 0 : request.resumeFrom);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Success is reported only once the data is synced. After a failed transfer a sync error is
  // ignored, so the first cause stays in the result.
  if (::fsync(transfer.fd) != 0 && result.transferred) {
    result.transferred = false;
    result.writeFailed = true;
    result.error = std::strerror(errno);
  }
  ::close(transfer.fd);
  return result;
}

}  // namespace quillen::common
