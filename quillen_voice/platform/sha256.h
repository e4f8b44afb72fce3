// SHA-256 over OpenSSL's EVP interface, fed piece by piece or over a whole file.
// Each object belongs to one thread at a time. Throws std::runtime_error when
// OpenSSL fails and std::system_error when a file can't be read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace quillen::voice::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string finishHex();

 private:
  EVP_MD_CTX* context_;
};

// Lower-case hex SHA-256 of a file, read in pieces of at most 4 MiB.
std::string sha256OfFile(const std::filesystem::path& file);

// A random (version 4) UUID in its standard text form, from OpenSSL's generator.
std::string newUuid();

}  // namespace quillen::voice::platform
