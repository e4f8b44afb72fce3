#include "common/http_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/curl.h"

namespace quillen::common {

namespace {

struct Transfer {
  const HttpDownloadRequest* request = nullptr;
  HttpDownloadResult* result = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  long status = 0;  // of the response whose body is arriving
  std::string etag, lastModified, contentRange;
  bool started = false;  // the first body byte of a 200 or 206 has been seen
  bool wrongStart = false;  // a 206 that doesn't start where we asked
  std::int64_t base = 0;  // file offset of the body's first byte
  std::int64_t written = 0;  // body bytes written in this transfer
  int writeErrno = 0;
};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? "" : text.substr(start);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect or a 100)
    transfer->etag.clear();
    transfer->lastModified.clear();
    transfer->contentRange.clear();
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string value = trimmed(line.substr(colon + 1));
  if (name == "etag") transfer->etag = value;
  if (name == "last-modified") transfer->lastModified = value;
  if (name == "content-range") transfer->contentRange = value;
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::size_t length = size * count;
  if (!transfer->started) {
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->status);
    if (transfer->status != 200 && transfer->status != 206) return length;  // an error page: not ours to keep
    transfer->started = true;
    const auto& request = *transfer->request;
    if (transfer->status == 206) {
      std::string expected = "bytes " + std::to_string(request.resumeFrom) + "-";
      if (request.resumeFrom <= 0 || transfer->contentRange.rfind(expected, 0) != 0) {
        transfer->wrongStart = true;
        return 0;
      }
      transfer->base = request.resumeFrom;
      if (request.resumed) {
        curl_off_t rest = -1;
        curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &rest);
        request.resumed(transfer->base, rest > 0 ? transfer->base + rest : 0);
      }
    } else {
      transfer->base = 0;  // the whole file again: the part on disk is stale
    }
    if (::ftruncate(transfer->fd, transfer->base) != 0 || ::lseek(transfer->fd, transfer->base, SEEK_SET) < 0) {
      transfer->writeErrno = errno;
      return 0;
    }
  }
  const char* rest = data;
  std::size_t left = length;
  while (left > 0) {
    ssize_t wrote = ::write(transfer->fd, rest, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      transfer->writeErrno = wrote < 0 ? errno : ENOSPC;
      return 0;
    }
    rest += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  transfer->written += static_cast<std::int64_t>(length);
  return length;
}

int onProgress(void* context, curl_off_t expectedNow, curl_off_t receivedNow, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(context);
  const auto& request = *transfer->request;
  if (!request.progress) return 0;
  // Before the body starts, the part on disk is all there is.
  std::int64_t base = transfer->started ? transfer->base : request.resumeFrom;
  std::int64_t expected = transfer->started && expectedNow > 0 ? base + expectedNow : 0;
  std::int64_t received = transfer->started ? base + receivedNow : request.resumeFrom;
  if (!request.progress(received, expected)) {
    transfer->result->cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpDownloadResult httpDownload(const HttpDownloadRequest& request) {
  initialiseCurl();
  HttpDownloadResult result;
  Transfer transfer;
  transfer.request = &request;
  transfer.result = &result;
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
    range = std::to_string(request.resumeFrom) + "-";
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (!request.validator.empty()) {
      ifRange = "If-Range: " + request.validator;
      headers = curl_slist_append(headers, ifRange.c_str());
    }
  }
  headers = curl_slist_append(headers, "Accept-Encoding: identity");  // byte offsets must be the file's
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connectSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, loopbackHosts);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.status = status;
  // Until a body starts, the part on disk is still the one the caller's validator names.
  result.validator = !transfer.started ? request.validator : !transfer.etag.empty() ? transfer.etag : transfer.lastModified;
  if (code == CURLE_OK) {
    result.transferred = status == 200 || status == 206;
  } else if (transfer.writeErrno != 0) {
    result.writeFailed = true;
    result.error = std::strerror(transfer.writeErrno);
  } else if (transfer.wrongStart) {
    result.error = "the server resumed at the wrong place";
  } else if (!result.cancelled) {
    result.error = errorText[0] ? errorText : curl_easy_strerror(code);
  }
  result.bytesOnDisk = transfer.started ? transfer.base + transfer.written : (transfer.wrongStart ? 0 : request.resumeFrom);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (::fsync(transfer.fd) != 0 && result.transferred) {
    result.transferred = false;
    result.writeFailed = true;
    result.error = std::strerror(errno);
  }
  ::close(transfer.fd);
  return result;
}

}  // namespace quillen::common
