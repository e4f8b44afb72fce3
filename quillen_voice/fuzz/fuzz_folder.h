// A private temporary folder for one fuzzing process, removed when the process
// ends normally (libFuzzer exits through exit() when its run is over).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quillen::voice::fuzzing {

class FuzzFolder {
 public:
  explicit FuzzFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~FuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillen::voice::fuzzing
