// Handing a URL or a file to the user's default application for it.
// Threads: main thread. Nothing throws; failures are answered false.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillen::app {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `url` with the default application for its scheme (a web address in the
  // default browser). Answers whether an application was started.
  virtual bool openURL(const std::string& url) = 0;
  // Opens the file at `path` in the default application for its type.
  virtual bool openFile(const std::filesystem::path& path) = 0;
  // Shows `path` in the file manager (its folder, with the item selected where the
  // file manager can).
  virtual bool reveal(const std::filesystem::path& path) = 0;
};

// GIO's default handlers: g_app_info_launch_default_for_uri, and the freedesktop
// file manager interface for `reveal`, falling back to opening the folder.
class GioOpener final : public Opener {
 public:
  bool openURL(const std::string& url) override;
  bool openFile(const std::filesystem::path& path) override;
  bool reveal(const std::filesystem::path& path) override;
};

// Records what it was asked to open, for tests.
class RecordingOpener final : public Opener {
 public:
  bool openURL(const std::string& url) override;
  bool openFile(const std::filesystem::path& path) override;
  bool reveal(const std::filesystem::path& path) override;
  std::vector<std::string> opened;  // "url:…", "file:…" or "reveal:…", in order
  bool answer = true;
};

}  // namespace quillen::app
