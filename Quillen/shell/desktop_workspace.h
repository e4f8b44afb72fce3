// Installed applications through their desktop entries (GDesktopAppInfo over
// $XDG_DATA_DIRS) and their icons from the icon theme.
//
//   DesktopWorkspace workspace;
//   auto chrome = workspace.application("google-chrome.desktop");
//
// Main thread only (GTK's icon theme). Nothing throws.
#pragma once

#include "Quillen/core/browsers.h"

namespace quillen::app {

class DesktopWorkspace final : public Workspace {
 public:
  std::optional<std::filesystem::path> application(const std::string& desktopEntry) override;
  std::optional<std::string> iconPNG(const std::filesystem::path& application, int size) override;
  // Launches the entry's program with `url` as its argument, as the entry's Exec says.
  void open(const std::string& url, const std::filesystem::path& application,
            std::function<void(std::optional<std::string> error)> done) override;
};

}  // namespace quillen::app
