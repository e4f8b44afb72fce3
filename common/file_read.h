// Reading a whole file into memory with a ceiling, for files that come from outside
// (model folders, shipped data, user lists) and must not exhaust memory.
//
//   std::string text = common::readFileBounded(folder / "config.json", 1 << 20);
//
// Any thread may call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quillen::common {

// Thrown by readFileBounded: a std::filesystem::filesystem_error whose text is
// "cannot read" (with the system's reason) or "file too large", and which says
// at which step the read failed, so callers can keep their own wording.
class FileReadError : public std::filesystem::filesystem_error {
 public:
  enum class Step { open, read, tooLarge };
  FileReadError(Step step, const std::filesystem::path& file, std::error_code error);
  Step step() const { return step_; }

 private:
  Step step_;
};

// The bytes of `file`, which must hold at most `limit` bytes. Throws FileReadError.
std::string readFileBounded(const std::filesystem::path& file, std::size_t limit);

}  // namespace quillen::common
