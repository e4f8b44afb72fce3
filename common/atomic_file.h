// Replacing a file so that readers see either the old bytes or the new ones, and a
// crash or a full disk leaves the old file whole.
//
//   common::writeFileAtomically(folder / "defaults.json", text, 0600);
//
// Any thread may call; concurrent writers of the same file each finish whole (the
// last rename wins).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace quillen::common {

// Writes `bytes` to a new, randomly named file beside `file` (created exclusively,
// never through a symbolic link), syncs it, renames it over `file` and syncs the
// folder. The temporary file is gone afterwards, also on failure. Throws
// std::system_error (a std::runtime_error) whose text is the file's name and the
// system's reason.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0644);

// The same for contents that are written piece by piece: `writeContents` gets the
// temporary file's descriptor and writes everything into it (it must not close
// it). What it throws removes the temporary file and passes on unchanged; the old
// file stays as it was.
void writeFileAtomically(const std::filesystem::path& file, mode_t mode,
                         const std::function<void(int fd)>& writeContents);

}  // namespace quillen::common
