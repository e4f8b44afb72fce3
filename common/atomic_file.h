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
#include <string_view>

namespace quillen::common {

// Writes `bytes` to a new, randomly named file beside `file` (created exclusively,
// never through a symbolic link), syncs it, renames it over `file` and syncs the
// folder. The temporary file is gone afterwards, also on failure. Throws
// std::runtime_error naming the file and the system's reason.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0644);

}  // namespace quillen::common
