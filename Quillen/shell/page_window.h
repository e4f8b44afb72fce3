// The app's window with its page and every page feature plugged into the bridge:
// the tool link (with a GTK save panel), the Safari state (no Safari here), and the
// Chromium browsers (desktop entries and the icon theme).
//
//   PageWindow page({queue, http, defaults, bundle, logger, opener, installer});
//   page.show();                 // loads Main.html and shows the window
//
// Everything here lives as long as the window. Main thread only. Nothing throws
// except std::bad_alloc.
#pragma once

#include "Quillen/core/browsers.h"
#include "Quillen/core/safari_watch.h"
#include "Quillen/core/tool_link.h"
#include "Quillen/shell/desktop_workspace.h"
#include "Quillen/shell/main_window.h"
#include "Quillen/shell/save_panel.h"

namespace quillen::app {

struct PageWindowServices {
  MainQueue& queue;
  HttpClient& http;
  common::UserDefaults& defaults;
  const Bundle& bundle;
  Logger& logger;
  Opener& opener;
  VoiceInstaller& installer;
};

class PageWindow {
 public:
  // The browsers' places default to the environment's XDG folders.
  explicit PageWindow(PageWindowServices services);
  PageWindow(PageWindowServices services, ChromiumExtensionSetUp::Places browserPlaces);

  // Loads the page and shows the window.
  void show();
  // The About action: brings the window forward and asks the page for its panel.
  void showAbout();

  // In this order, so the features go before the controller and the window.
  MainWindow window;
  ViewController controller;
  GtkSavePanel savePanel;
  UnavailableSafari safari;
  DesktopWorkspace workspace;
  CommandLineToolLink toolLink;
  SafariExtensionWatch safariWatch;
  ChromiumExtensionSetUp browsers;
};

}  // namespace quillen::app
