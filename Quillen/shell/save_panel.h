// The save panel for the command-line tool link: a modal GtkFileChooserDialog over the
// app's window.
//
//   GtkSavePanel panel(window.window());
//   CommandLineToolLink toolLink(controller, defaults, bundle, logger, panel);
//
// Main thread only; the window outlives the panel. `choose` returns at once and answers
// from the dialog's response; a panel destroyed first drops the answer. Nothing throws.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "Quillen/core/tool_link.h"

namespace quillen::app {

class GtkSavePanel final : public SavePanel {
 public:
  explicit GtkSavePanel(GtkWindow* window) : window_(window) {}
  ~GtkSavePanel() override;

  bool hasWindow() const override { return window_ != nullptr; }
  void choose(const SavePanelSettings& settings,
              std::function<void(std::optional<std::filesystem::path>)> done) override;

  // The dialog while it is shown, else null (tests answer it through this).
  GtkFileChooserDialog* dialog() const { return dialog_; }

 private:
  static void responded(GtkDialog* dialog, int response, gpointer self);

  GtkWindow* window_;
  GtkFileChooserDialog* dialog_ = nullptr;
  std::function<void(std::optional<std::filesystem::path>)> done_;
};

}  // namespace quillen::app
