// The page's side of the command-line tool link: "cli" when the page loads, and the
// "install-cli" flow (save panel, link, "cliResult").
//
//   CommandLineToolLink toolLink(controller, defaults, bundle, logger, savePanel);
//   toolLink.plugInto(controller.features);
//
// Threads: main thread only. Every collaborator outlives this object; the save panel's
// answer after it is gone is dropped. Nothing throws except std::bad_alloc.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Quillen/core/bundle.h"
#include "Quillen/core/command_line_tool.h"
#include "Quillen/core/logger.h"
#include "Quillen/core/view_controller.h"
#include "common/defaults.h"

namespace quillen::app {

// What the save panel shows.
struct SavePanelSettings {
  std::string title = "Install the voxsay command";
  std::string message = "Choose a folder on your PATH. Quillen puts a link to voxsay there.";
  std::string prompt = "Install";
  std::string name = "voxsay";
  bool mayCreateFolders = false;
  bool showsHiddenFiles = true;
  std::filesystem::path startingFolder;  // <home>/.local/bin
};

// The save panel, shown over the app's window. The shell implements it with GTK.
class SavePanel {
 public:
  virtual ~SavePanel() = default;
  // Whether there is a window to show the panel on.
  virtual bool hasWindow() const = 0;
  // Shows the panel; `done` runs once on the main thread with the chosen path, or none
  // when the user cancelled.
  virtual void choose(const SavePanelSettings& settings,
                      std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

class CommandLineToolLink {
 public:
  // The key under which the last link made is stored.
  static constexpr const char* storedLinkKey = "commandLineToolLink";

  CommandLineToolLink(ViewController& controller, common::UserDefaults& defaults, const Bundle& bundle, Logger& logger,
                      SavePanel& savePanel);
  ~CommandLineToolLink();
  CommandLineToolLink(const CommandLineToolLink&) = delete;
  CommandLineToolLink& operator=(const CommandLineToolLink&) = delete;

  // Fills the page features "showCommandLineTool" and "installCommandLineTool".
  void plugInto(PageFeatures& features);

  // Sends "cli".
  void showCommandLineTool();
  // Offers the save panel (or answers "cliResult" at once when the tool is missing).
  void installCommandLineTool();
  // Makes the link at `at`, sends "cliResult", and after success "cli".
  void makeLink(const std::filesystem::path& at);

  // Where the tool and its link places are; tests point them at private folders.
  CommandLineToolPlaces places;
  SavePanelSettings panelSettings;

 private:
  ViewController& controller_;
  common::UserDefaults& defaults_;
  Logger& logger_;
  SavePanel& savePanel_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by the panel's answer
};

}  // namespace quillen::app
