// make-voice-archive: packs a folder as a voice archive the service installs: a
// ustar stream of the folder's regular files and folders, led by a "manifest.json"
// that names the archive and lists every file's size and SHA-256.
//
//   make-voice-archive FOLDER ARCHIVE [--name NAME]
//
// NAME (default: ARCHIVE's file name) is what the service's archive setting must
// equal. The archive is written to a temporary file beside ARCHIVE and renamed
// into place, so a failed run leaves no half archive. Prints the archive's SHA-256.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillen_voice/platform/sha256.h"

namespace fs = std::filesystem;
using quillen::voice::platform::Sha256;
using quillen::voice::platform::sha256OfFile;

namespace {

const char* usage =
    "usage: make-voice-archive FOLDER ARCHIVE [--name NAME]\n"
    "  Packs FOLDER as a voice archive: a tar file whose manifest.json names the\n"
    "  archive (NAME, default ARCHIVE's file name) and lists every file's size and\n"
    "  SHA-256. Prints the archive's SHA-256 and size.\n";

// key is the path stored in the archive and the manifest; source is where the bytes are read.
struct Member {
  std::string key;  // relative path with "/"
  fs::path source;
  bool folder = false;
  std::uintmax_t size = 0;
};

// Fills the field with width - 1 octal digits, zero-padded and taken from the low end, then a NUL.
// For example, 0644 in a field of 8 gives "0000644".
void putOctal(char* field, std::size_t width, std::uintmax_t value) {
  std::string digits(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0;) {
    digits[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  // Bits left over mean the digits ran out: a 12-byte size field holds 11 digits, so 8 GiB is the
  // first size refused.
  if (value != 0) throw std::runtime_error("a file is too large for a tar header");
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// One ustar header; long paths are split into prefix and name at a "/".
std::vector<char> header(const std::string& key, bool folder, std::uintmax_t size) {
  std::vector<char> block(512, '\0');
  std::string name = folder ? key + "/" : key;
  std::string prefix;
  if (name.size() > 100) {
    // For a folder the search starts before its trailing "/", which would otherwise be chosen and
    // leave an empty name.
    std::size_t cut = name.rfind('/', name.size() - (folder ? 2 : 1));
    // Tries slashes from right to left until the prefix fits 155 bytes and the name 100. A cut at
    // 0 has to stop here, because cut - 1 would wrap round and restart the search from the end.
    while (cut != std::string::npos && (cut > 155 || name.size() - cut - 1 > 100))
      cut = cut == 0 ? std::string::npos : name.rfind('/', cut - 1);
    if (cut == std::string::npos) throw std::runtime_error("path too long for a tar header: " + key);
    prefix = name.substr(0, cut);
    name = name.substr(cut + 1);
  }
  std::memcpy(block.data(), name.data(), name.size());
  putOctal(block.data() + 100, 8, folder ? 0755 : 0644);
  // Owner, group and modification time are zero and the modes are fixed, so the header depends
  // only on the path, kind and size.
  putOctal(block.data() + 108, 8, 0);
  putOctal(block.data() + 116, 8, 0);
  putOctal(block.data() + 124, 12, folder ? 0 : size);
  putOctal(block.data() + 136, 12, 0);
  block[156] = folder ? '5' : '0';
  std::memcpy(block.data() + 257, "ustar", 6);
  std::memcpy(block.data() + 263, "00", 2);
  std::memcpy(block.data() + 345, prefix.data(), prefix.size());
  // The checksum is summed with its own field read as spaces, then stored as six digits, a NUL and
  // a space. Six are enough: 512 bytes of 255 give 130560, or 377000 in octal.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  putOctal(block.data() + 148, 7, sum);
  block[155] = ' ';
  return block;
}

// Fills up to the next 512-byte boundary. The outer modulo makes a multiple of 512 add nothing:
// 513 bytes get 511 zeros, 1024 get none.
void pad(std::ostream& out, std::uintmax_t size) {
  static const char zeros[512] = {};
  out.write(zeros, static_cast<std::streamsize>((512 - size % 512) % 512));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    }
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "make-voice-archive: unknown option " << arg << "\n" << usage;
      return 1;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::cerr << usage;
    return 1;
  }
  const fs::path folder = positional[0];
  const fs::path archive = positional[1];
  if (name.empty()) name = archive.filename().string();
  const fs::path temporary = archive.string() + ".part";
  try {
    if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder.string());
    std::vector<Member> members;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      std::string key = fs::relative(it->path(), folder).generic_string();
      if (key == "manifest.json") continue;  // written fresh below
      // Links are not followed, so a symbolic link lands in the skipping branch even when it
      // points to a regular file.
      auto status = it->symlink_status();
      if (fs::is_directory(status)) {
        members.push_back({key, it->path(), true, 0});
      } else if (fs::is_regular_file(status)) {
        members.push_back({key, it->path(), false, fs::file_size(it->path())});
      } else {
        std::cerr << "make-voice-archive: skipping " << key << " (not a regular file)\n";
      }
    }
    // Directory order is unspecified; sorting makes it repeatable and puts a folder before its
    // contents, since "a" sorts before "a/b".
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });

    nlohmann::json files = nlohmann::json::object();
    for (const auto& member : members) {
      if (!member.folder) files[member.key] = {{"sha256", sha256OfFile(member.source)}, {"size", member.size}};
    }
    const std::string manifest = nlohmann::json{{"name", name}, {"files", files}}.dump(2) + "\n";

    {
      // The end of this block closes the stream before the file is renamed and hashed.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("can't write " + temporary.string());
      auto block = header("manifest.json", false, manifest.size());
      out.write(block.data(), 512);
      out << manifest;
      pad(out, manifest.size());
      std::vector<char> buffer(1u << 20);
      for (const auto& member : members) {
        block = header(member.key, member.folder, member.size);
        out.write(block.data(), 512);
        if (member.folder) continue;
        std::ifstream in(member.source, std::ios::binary);
        std::uintmax_t copied = 0;
        // The last read usually comes up short and fails, so gcount decides whether there is still
        // a tail to write.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
          out.write(buffer.data(), in.gcount());
          copied += static_cast<std::uintmax_t>(in.gcount());
        }
        // The header already promised member.size bytes; any other length would shift the headers
        // after it.
        if (copied != member.size) throw std::runtime_error(member.key + " changed while it was packed");
        pad(out, member.size);
      }
      // Two zero blocks end a tar stream.
      static const char zeros[1024] = {};
      out.write(zeros, sizeof zeros);
      out.flush();
      // Stream errors stick, so this one test after the flush covers the writes above.
      if (!out) throw std::runtime_error("can't write " + temporary.string());
    }
    fs::rename(temporary, archive);
    std::cout << sha256OfFile(archive) << "  " << fs::file_size(archive) << "\n";
  } catch (const std::exception& error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    std::cerr << "make-voice-archive: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
