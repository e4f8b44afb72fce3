// Checking and unpacking a downloaded voice archive: a ustar stream whose
// "manifest.json" names the archive and lists every file's size and SHA-256.
//
//   UntarResult files = untar(archive, stagingFolder);        // member key -> size, digest
//   unpack(archive, "voice-1.tar", root / "voice", root);     // verify, then swap in
//
// The archive is outside input: member paths are confined to the staging folder
// (no absolute paths, no "..", links and devices never created), sizes are checked
// against what the file holds before anything is written, and the installed folder
// changes only in one atomic exchange after every listed file has matched. All
// functions are pure file work without locks; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace quillen::voice {

// Why a voice could not be set up; `what()` is the message users see.
class VoiceInstallError : public std::runtime_error {
 public:
  enum class Kind { badResponse, badArchive, checksumMismatch };

  static VoiceInstallError badResponse(long status);
  static VoiceInstallError badArchive(const std::string& detail);
  static VoiceInstallError checksumMismatch();

  Kind kind() const { return kind_; }

 private:
  VoiceInstallError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// Largest "manifest.json" an archive may carry: the installed copy is how a voice is
// recognised as current, and that check reads it within this bound.
inline constexpr std::size_t maxManifestBytes = 1u << 20;

struct UnpackedFile {
  std::int64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Member key (path parts joined by "/") -> what was written for it.
using UntarResult = std::map<std::string, UnpackedFile>;

// Unpacks regular files and folders of the archive into `folder` (mode 0644 files),
// hashing each file while it is written; other member types are skipped. Throws
// VoiceInstallError::badArchive ("cut short", "bad header", "bad path",
// "can't write <path>: <the system's reason>") and std::filesystem::filesystem_error
// for folder errors.
UntarResult untar(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Unpacks into ".staging-<uuid>" under `stagingRoot`, checks the manifest against
// the unpacked files, then puts the folder at `target` (swapping with an existing
// one atomically, and removing the old one). Nothing of a refused archive stays
// behind. Throws VoiceInstallError::badArchive ("no manifest" also for one larger
// than maxManifestBytes, "<key> doesn't match", the system's text of a failed swap)
// or what `untar` throws.
void unpack(const std::filesystem::path& archive, const std::string& expectedName, const std::filesystem::path& target,
            const std::filesystem::path& stagingRoot);

}  // namespace quillen::voice
