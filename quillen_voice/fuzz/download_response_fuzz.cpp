// The download's handling of a server's response, over arbitrary response bytes
// from a loopback server (and from the same server standing in as the proxy for
// any other host a redirect names, so nothing leaves the machine). Whatever the
// server says: the part file's kept prefix is never overwritten by a resumed body,
// the result's length is what the file holds, every validator handed on is safe to
// send back as a header, and the resume record made from the result reads back.
//
// Input: byte 0 bit 0 asks for a resume at the offset in bytes 1-2 (below 2048),
// with byte 0's other bits as the part file's extra length; the rest is the response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/http_download.h"
#include "quillen_voice/resume_record.h"
#include "testing/loopback_listener.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace quillen::voice;

// Answers every connection with the current response bytes, then closes it.
class ReplayServer {
 public:
  ReplayServer() {
    const quillen::testing::LoopbackListener listener = quillen::testing::listenOnLoopback();
    listener_ = listener.fd;
    port_ = listener.port;
    std::thread([this] { serve(); }).detach();
  }

  int port() const { return port_; }
  void setResponse(std::string bytes) {
    std::lock_guard hold(lock_);
    response_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval timeout{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      std::string response;
      {
        std::lock_guard hold(lock_);
        response = response_;
      }
      std::size_t sent = 0;
      while (sent < response.size()) {
        ssize_t wrote = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {}
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex lock_;
  std::string response_;
};

ReplayServer* server = nullptr;

std::string fileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = new ReplayServer();
  std::string proxy = "http://127.0.0.1:" + std::to_string(server->port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxy.c_str(), 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quillen::testing::TempFolder folder;  // removed when the run ends
  if (size < 3) return 0;
  std::int64_t resumeFrom = (data[0] & 1) ? (data[1] | (data[2] << 8)) % 2048 : 0;
  std::size_t partLength = static_cast<std::size_t>(resumeFrom) + (data[0] >> 1);
  server->setResponse(std::string(reinterpret_cast<const char*>(data) + 3, size - 3));

  const fs::path part = folder.path() / "download.part";
  const std::string kept(partLength, 'k');
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << kept;
  }
  quillen::common::HttpDownloadRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/v.tar";
  request.file = part;
  request.resumeFrom = resumeFrom;
  request.validator = resumeFrom > 0 ? "\"v1\"" : "";
  request.lowSpeedSeconds = 1;
  request.connectSeconds = 2;
  request.checkpointInterval = std::chrono::milliseconds(0);
  std::int64_t lastCheckpoint = -1;
  request.checkpoint = [&](std::int64_t bytesOnDisk, const std::string& validator) {
    std::error_code error;
    auto onDisk = fs::file_size(part, error);
    if (error || bytesOnDisk < 0 || static_cast<std::uint64_t>(bytesOnDisk) > onDisk) __builtin_trap();
    if (!validator.empty() && !quillen::common::isSendableValidator(validator)) __builtin_trap();
    lastCheckpoint = bytesOnDisk;
  };
  quillen::common::HttpDownloadResult result = quillen::common::httpDownload(request);

  std::string onDisk = fileBytes(part);
  if (result.bytesOnDisk < 0 || static_cast<std::size_t>(result.bytesOnDisk) > onDisk.size()) __builtin_trap();
  if (!result.validator.empty() && !quillen::common::isSendableValidator(result.validator)) __builtin_trap();
  if (result.transferred && result.status != 200 && result.status != 206 && result.status != 416) __builtin_trap();
  // A resumed body lands after the kept bytes, never over them.
  if (result.status == 206 && result.bytesOnDisk >= resumeFrom &&
      onDisk.compare(0, resumeFrom, kept, 0, resumeFrom) != 0) {
    __builtin_trap();
  }
  if (lastCheckpoint > result.bytesOnDisk) __builtin_trap();  // the file never shrinks below a checkpoint
  if (result.bytesOnDisk > 0 && !result.validator.empty()) {
    ResumeRecord record{request.url, result.validator, result.bytesOnDisk};
    auto again = usableResumeRecord(resumeRecordText(record), request.url, static_cast<std::int64_t>(onDisk.size()));
    if (!again || again->validator != record.validator || again->received != record.received) __builtin_trap();
  }
  return 0;
}
