/*
 * Unpacks a tar stream in one forward pass and swaps the result into place. untar reads
 * block-sized headers through ArchiveReader, turns each name into a checked MemberPath and hands
 * regular files to copyMember, which writes and hashes the same bytes. The resulting map of keys
 * to sizes and digests is what checkManifest compares with the manifest, so no second read is
 * needed for hashing. unpack fixes the order: staging, check, flush, rename, then exchange or
 * rename onto the target. An exception from any of these steps reaches one handler that removes
 * the staging folders and rethrows.
 */
#include "quillen_voice/voice_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillen_voice/platform/sha256.h"

namespace quillen::voice {

namespace fs = std::filesystem;

VoiceInstallError VoiceInstallError::badResponse(long status) {
  return {Kind::badResponse, "the voice download isn't available right now (HTTP " + std::to_string(status) + ")"};
}

VoiceInstallError VoiceInstallError::badArchive(const std::string& detail) {
  return {Kind::badArchive, "the voice download couldn't be unpacked (" + detail + ")"};
}

VoiceInstallError VoiceInstallError::checksumMismatch() {
  return {Kind::checksumMismatch, "the voice download was damaged"};
}

namespace {

// Headers take one block each, and member data is padded to a whole number of them.
constexpr std::size_t blockSize = 512;
constexpr std::size_t copyPiece = 4u << 20;

// Header bytes up to the first zero byte (or the whole field).
std::string field(const unsigned char* block, std::size_t offset, std::size_t length) {
  // A name that fills its whole field has no zero byte after it, so the search must stop at the
  // field's length.
  const char* start = reinterpret_cast<const char*>(block + offset);
  return std::string(start, strnlen(start, length));
}

// Member names are bytes; invalid UTF-8 becomes U+FFFD so keys compare as text.
std::string validUtf8(const std::string& bytes) {
  std::string text;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gets 0, which marks it bad.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    bool good = length > 0 && i + length <= bytes.size();
    std::uint32_t scalar = length == 1   ? lead
                           : length == 2 ? (lead & 0x1f)
                           : length == 3 ? (lead & 0x0f)
                                         : (lead & 0x07);
    for (std::size_t k = 1; good && k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      good = (next & 0xc0) == 0x80;
      scalar = (scalar << 6) | (next & 0x3f);
    }
    if (good) {
      // Indexed by length, this refuses overlong forms: 0xC0 0xAF would decode to 0x2F, a slash,
      // but two bytes must encode at least 0x80. Surrogates and values past 0x10FFFF are refused
      // too.
      static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      good = scalar >= smallest[length] && scalar <= 0x10ffff && !(scalar >= 0xd800 && scalar <= 0xdfff);
    }
    if (good) {
      text.append(bytes, i, length);
      i += length;
    } else {
      // Only one byte is consumed, so a good character after a broken lead survives: 0xC3 0x41
      // becomes U+FFFD and then "A".
      text += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return text;
}

// The octal size field; none when it is not a number, negative or too large.
std::optional<std::int64_t> octalSize(std::string text) {
  // Padding is stripped from both ends before the digits are read, so "00000001750 " gives 512 +
  // 448 + 40 = 1000.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined. The largest value let
    // through, times 8 plus 7, is exactly INT64_MAX.
    if (value > (INT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + (c - '0');
  }
  // "-0" still counts as zero; other negative sizes are refused.
  if (negative && value != 0) return std::nullopt;
  return value;
}

// Owns the descriptor and keeps its own position, so the bytes left are known without asking the
// system.
class ArchiveReader {
 public:
  explicit ArchiveReader(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "can't read " + path.string());
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
      throw std::system_error(errno, std::generic_category(), "can't read " + path.string());
    length_ = info.st_size;
  }
  ~ArchiveReader() { ::close(fd_); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Reads up to `size` bytes; fewer only at the end of the file.
  std::size_t read(void* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t got = ::read(fd_, static_cast<char*>(into) + done, size - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), "can't read the voice archive");
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    position_ += static_cast<std::int64_t>(done);
    return done;
  }

  // Seeking past the end succeeds, so a file that stops inside skipped data is noticed at the next
  // header read, not here.
  void skip(std::int64_t bytes) {
    position_ += bytes;
    if (::lseek(fd_, position_, SEEK_SET) < 0)
      throw std::system_error(errno, std::generic_category(), "can't read the voice archive");
  }

  // Clamped because skip may have moved the position beyond the length.
  std::int64_t remaining() const { return std::max<std::int64_t>(0, length_ - position_); }

 private:
  int fd_ = -1;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
};

// For "./a//b" the parts are ".", "a" and "b", the key is "./a/b" and the file is "a/b".
struct MemberPath {
  std::vector<std::string> parts;
  std::string key;
  std::string file;  // the key without "." parts: which file on disk it names
};

std::optional<MemberPath> memberPath(const std::string& path) {
  if (path.empty() || path[0] == '/') return std::nullopt;
  MemberPath member;
  std::stringstream pieces(path);
  std::string part;
  while (std::getline(pieces, part, '/')) {
    if (part.empty()) continue;
    // Refused outright rather than resolved, so "a/../b" fails even though it would stay inside
    // the folder.
    if (part == "..") return std::nullopt;
    member.parts.push_back(part);
  }
  if (member.parts.empty()) return std::nullopt;
  for (const auto& p : member.parts) {
    member.key += (member.key.empty() ? "" : "/") + p;
    if (p != ".") member.file += (member.file.empty() ? "" : "/") + p;
  }
  return member;
}

// Writes everything; the errno of a failed write otherwise (ENOSPC for a write that
// stored nothing).
int writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    if (wrote == 0) return ENOSPC;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return 0;
}

// "can't write <path>: <reason>", so a full disk says so.
VoiceInstallError cantWrite(const std::string& shownPath, int error) {
  return VoiceInstallError::badArchive("can't write " + shownPath + ": " + std::strerror(error));
}

// Copies one member's data into a new 0644 file while hashing it.
UnpackedFile copyMember(ArchiveReader& reader, const fs::path& file, const std::string& shownPath, std::int64_t size) {
  ::unlink(file.c_str());  // replace, never write through an existing entry
  // The umask can narrow the mode given here; the fchmod that follows sets it exactly.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw cantWrite(shownPath, errno);
  ::fchmod(fd, 0644);
  platform::Sha256 hash;
  // An empty member gets an empty buffer and skips the loop, leaving an empty file and the digest
  // of no data.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(size, copyPiece)));
  std::int64_t left = size;
  try {
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, copyPiece));
      std::size_t got = reader.read(buffer.data(), want);
      // untar has already compared the size with the file's length, so this catches an archive
      // that shrank after it was opened. Without it the loop would never end.
      if (got == 0) throw VoiceInstallError::badArchive("cut short");
      hash.update(buffer.data(), got);
      if (int error = writeAll(fd, buffer.data(), got)) throw cantWrite(shownPath, error);
      left -= static_cast<std::int64_t>(got);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so the result counts as part of
  // writing.
  if (::close(fd) != 0) throw cantWrite(shownPath, errno);
  return {size, hash.finishHex()};
}

}  // namespace

UntarResult untar(const fs::path& archive, const fs::path& folder) {
  ArchiveReader reader(archive);
  UntarResult result;
  // "x" and "./x" are different keys for one file; the entry of whichever member
  // wrote it last is the only one that still describes its bytes.
  std::map<std::string, std::string> keyOfFile;
  std::array<unsigned char, blockSize> block{};
  for (;;) {
    // The end of the file is no valid end of the archive: a zero block must come first. One such
    // block is enough, and whatever follows it is not read.
    if (reader.read(block.data(), blockSize) < blockSize) throw VoiceInstallError::badArchive("cut short");
    if (std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; })) return result;

    std::string path = validUtf8(field(block.data(), 0, 100));
    std::string prefix = validUtf8(field(block.data(), 345, 155));
    // ustar splits long paths over two fields: prefix "a/b" and name "c.bin" give "a/b/c.bin".
    if (!prefix.empty()) path = prefix + "/" + path;
    auto size = octalSize(field(block.data(), 124, 12));
    if (!size) throw VoiceInstallError::badArchive("bad header");
    auto member = memberPath(path);
    if (!member) throw VoiceInstallError::badArchive("bad path");
    // Size 1000 leaves 488 bytes in its last block, so 24 are padding. The outer remainder turns
    // 512 into 0 for sizes that already fill their blocks, such as 1024.
    std::int64_t padding = (static_cast<std::int64_t>(blockSize) - *size % static_cast<std::int64_t>(blockSize)) %
                           static_cast<std::int64_t>(blockSize);

    fs::path target = folder;
    for (const auto& part : member->parts) target /= part;
    char type = static_cast<char>(block[156]);
    // Older tar writers mark a regular file with a zero byte instead of '0'.
    if (type == '0' || type == '\0') {
      // Checked before anything is written, so a lying size can't fill the disk.
      if (*size > reader.remaining()) throw VoiceInstallError::badArchive("cut short");
      // This error is not examined: if the folder is missing, the open in copyMember fails and
      // reports the member's path.
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (auto earlier = keyOfFile.find(member->file); earlier != keyOfFile.end()) result.erase(earlier->second);
      result[member->key] = copyMember(reader, target, path, *size);
      keyOfFile[member->file] = member->key;
      reader.skip(padding);
    } else if (type == '5') {
      fs::create_directories(target);
      reader.skip(*size + padding);
    } else {
      // The data of a skipped member must still be passed over, or it would be read as the next
      // header.
      reader.skip(*size + padding);
    }
  }
}

namespace {

bool sameSize(const nlohmann::json& value, std::int64_t size) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one above INT64_MAX would change when read as signed. The cast is sound since octalSize yields
  // no negative size.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == static_cast<std::uint64_t>(size);
  if (value.is_number_integer()) return value.get<std::int64_t>() == size;
  // A size written as 1000.0 or 1e3 arrives as a double and still matches 1000.
  double number = value.get<double>();
  return std::isfinite(number) && number == static_cast<double>(size);
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

void checkManifest(const fs::path& staging, const std::string& expectedName, const UntarResult& files) {
  std::error_code error;
  auto length = fs::file_size(staging / "manifest.json", error);
  std::ifstream stream(staging / "manifest.json", std::ios::binary);
  std::stringstream text;
  // The length is tested before the text is loaded, so an oversized manifest never takes up
  // memory.
  bool readable = stream && !error && length <= maxManifestBytes;
  if (readable) text << stream.rdbuf();
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends as "no manifest".
  nlohmann::json manifest = readable ? nlohmann::json::parse(text.str(), nullptr, false) : nlohmann::json();
  bool good = manifest.is_object() && manifest.contains("name") && manifest["name"].is_string() &&
              manifest["name"].get<std::string>() == expectedName && manifest.contains("files") &&
              manifest["files"].is_object();
  if (good) {
    for (const auto& [key, entry] : manifest["files"].items()) good = good && entry.is_object();
  }
  if (!good) throw VoiceInstallError::badArchive("no manifest");
  for (const auto& [key, entry] : manifest["files"].items()) {
    // Keys must be spelled as in the archive. If it held "x" and later "./x", only "./x" is in the
    // map, and a manifest listing "x" is refused.
    auto found = files.find(key);
    bool matches = found != files.end() && entry.contains("sha256") && entry["sha256"].is_string() &&
                   entry.contains("size") && entry["size"].is_number() &&
                   lowerCase(entry["sha256"].get<std::string>()) == found->second.sha256 &&
                   sameSize(entry["size"], found->second.size);
    if (!matches) throw VoiceInstallError::badArchive(key + " doesn't match");
  }
}

// Unpacked files reach the disk before the folder is swapped in, so a crash
// right after the swap can't leave an installed voice with empty files.
void flushFolder(const fs::path& folder) {
  // Flushing is best effort: a folder that can't be opened does not stop the installation.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

}  // namespace

void unpack(const fs::path& archive, const std::string& expectedName, const fs::path& target,
            const fs::path& stagingRoot) {
  // The staging root must be on the same file system as the target, since neither a rename nor an
  // exchange can cross from one to another.
  const fs::path staging = stagingRoot / (".staging-" + platform::newUuid());
  fs::path ready;
  // Errors are swallowed here so that a failed removal can't replace the exception being handled.
  auto cleanUp = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (!ready.empty()) fs::remove_all(ready, ignored);
  };
  try {
    fs::create_directories(staging);
    UntarResult files = untar(archive, staging);
    checkManifest(staging, expectedName, files);
    flushFolder(staging);
    // Set before the rename, so cleanUp covers both names whether or not the rename succeeds.
    ready = stagingRoot / (".staging-" + platform::newUuid() + "-voice");
    fs::rename(staging, ready);
    std::error_code error;
    // The link itself is examined, not what it points to, so even a dangling link at the target
    // takes the exchange path.
    if (fs::exists(fs::symlink_status(target, error))) {
      // A plain rename can't replace a folder that has contents. The exchange does, and leaves no
      // moment when the target is absent.
      if (::renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        std::string text = std::strerror(errno);
        throw VoiceInstallError::badArchive(text);
      }
      // `ready` now holds the old voice.
      fs::remove_all(ready, error);
      ready.clear();
    } else {
      fs::rename(ready, target);
      ready.clear();
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

}  // namespace quillen::voice
