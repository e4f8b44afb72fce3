// The page's side of the Chromium browsers: which supported browsers are installed and
// whether the extension is in each ("browsers", "store"), the store check, the early
// copy ("try-early", "earlyFailed"), the browsers' own pages, and the browser watch.
//
//   DesktopWorkspace workspace;                     // the shell's GIO implementation
//   ChromiumExtensionSetUp browsers(controller, {queue, http, defaults, bundle, logger, opener, workspace},
//                                   ChromiumExtensionSetUp::placesFromEnvironment(bundle));
//   browsers.plugInto(controller.features);
//
// `storeListed` and the icon cache live as long as this object, which the app makes
// once per process. Threads: main thread only; every collaborator outlives this object.
// Nothing throws except std::bad_alloc.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Quillen/core/bundle.h"
#include "Quillen/core/chromium.h"
#include "Quillen/core/http_client.h"
#include "Quillen/core/logger.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/opener.h"
#include "Quillen/core/view_controller.h"
#include "common/defaults.h"

namespace quillen::app {

// Installed applications as the desktop knows them. The shell implements it over
// GDesktopAppInfo and the icon theme.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // The file of the installed application with desktop entry `desktopEntry`
  // ("google-chrome.desktop"), or none.
  virtual std::optional<std::filesystem::path> application(const std::string& desktopEntry) = 0;
  // The application's icon as PNG bytes of `size` × `size` pixels, or none.
  virtual std::optional<std::string> iconPNG(const std::filesystem::path& application, int size) = 0;
  // Opens `url` in the application; `done` runs on the main thread with the failure's
  // description, or none.
  virtual void open(const std::string& url, const std::filesystem::path& application,
                    std::function<void(std::optional<std::string> error)> done) = 0;
};

// "data:image/png;base64," + the standard base64 of `png`, without line breaks. Pure.
std::string pngDataURL(const std::string& png);

class ChromiumExtensionSetUp {
 public:
  static constexpr std::chrono::seconds watchTick{3};
  static constexpr std::chrono::seconds watchLength{600};
  static constexpr int iconSize = 52;
  static constexpr const char* earlyDoneKey = "earlyDone";

  struct Services {
    MainQueue& queue;
    HttpClient& http;
    common::UserDefaults& defaults;
    const Bundle& bundle;
    Logger& logger;
    Opener& opener;
    Workspace& workspace;
  };

  struct Places {
    std::filesystem::path configHome;                   // the browsers' data folders are under it
    std::filesystem::path earlyFolder;                  // the early copy the user loads
    std::optional<std::filesystem::path> bundledEarly;  // the bundle's "Quillen for Chrome"
    std::string storeURL;
  };

  // $XDG_CONFIG_HOME, $XDG_DATA_HOME/Quillen/Quillen for Chrome, the bundle's resource
  // and the store host of its "QuillenStoreHost" key.
  static Places placesFromEnvironment(const Bundle& bundle);

  ChromiumExtensionSetUp(ViewController& controller, Services services, Places places);
  ~ChromiumExtensionSetUp();
  ChromiumExtensionSetUp(const ChromiumExtensionSetUp&) = delete;
  ChromiumExtensionSetUp& operator=(const ChromiumExtensionSetUp&) = delete;

  // Fills the page features of the browsers.
  void plugInto(PageFeatures& features);

  // Sends "browsers", then "store" (at once, or when the first store check answers).
  void showBrowsers();
  void addToBrowser(const std::string& browserId);
  void tryEarly(const std::string& browserId);
  void openExtensionsPage(const std::string& browserId);
  void markEarlyDone(const std::string& browserId);
  void showEarlyFolder();
  void refreshEarlyIfOld();

  // The icon of an installed application, rendered once per application file.
  std::optional<std::string> iconURL(const std::filesystem::path& application);
  // Asks the store whether it lists the extension; `done` runs on the main thread.
  void isListed(std::function<void(bool)> done);

  const Places& places() const { return places_; }
  std::optional<bool> storeListed;                                    // the last finished store check's answer
  std::chrono::milliseconds storeTimeout = std::chrono::seconds(15);  // of one store check

 private:
  struct Found {
    const ChromiumBrowser* row;
    std::filesystem::path application;
  };
  std::optional<Found> browser(const std::string& browserId);
  void open(const std::string& url, const std::filesystem::path& application);
  void watchBrowsers();
  std::vector<std::string> earlyDone() const;

  ViewController& controller_;
  Services services_;
  Places places_;
  std::map<std::string, std::string> icons_;                    // application file to its data URL
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by callbacks
};

}  // namespace quillen::app
