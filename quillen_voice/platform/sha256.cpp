/*
 * Computes SHA-256 digests and random identifiers as hexadecimal text. A hash object owns one
 * OpenSSL context from construction to destruction: data goes in through any number of updates,
 * and finishing comes once, last. The file function drives that same sequence over a read loop.
 */
#include "quillen_voice/platform/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quillen::voice::platform {

namespace {

std::string hex(const unsigned char* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // The destructor doesn't run when a constructor throws, so the context is released here;
    // freeing null does nothing.
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(context_, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  return hex(digest, length);
}

std::string sha256OfFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "can't read " + file.string());
  Sha256 hash;
  std::vector<unsigned char> buffer(4u << 20);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read delivered no data, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "can't read " + file.string());
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return hash.finishHex();
}

std::string newUuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random numbers for a UUID");
  // The top bits carry the version and variant, the rest stays random: 0xAB becomes 0x4B here, and
  // 0xFF becomes 0xBF on the next line.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text = hex(bytes, 16);
  // Each position allows for the hyphens already inserted (8, 12 + 1, 16 + 2, 20 + 3), so the
  // order must stay ascending.
  for (std::size_t at : {8u, 13u, 18u, 23u}) text.insert(at, 1, '-');
  for (char& c : text) c = static_cast<char>(c >= 'a' ? c - 32 : c);  // the standard form is upper case
  return text;
}

}  // namespace quillen::voice::platform
