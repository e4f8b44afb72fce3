// The page host and its bridge: the app's whole interface is the page Main.html in
// a web view; this is the only link between the page and the rest of the app.
//
//   ViewController controller(view, installer, bundle, opener, logger);
//   controller.features.showCommandLineTool = [&] { ... controller.call("cli", ...); };
//   controller.viewDidLoad();                          // once the web view exists
//   // the shell forwards WebKit's events:
//   controller.didFinishNavigation(url);               // a navigation finished
//   controller.didReceiveScriptMessage(body);          // "controller" handler
//   bool allow = controller.decidePolicyForNavigation(url);
//
// Page functions go out as `name(JSON)` scripts, only once the page has loaded;
// earlier calls are dropped (the page is brought up to date when it loads).
// Messages come in as plain texts and run the matching feature.
//
// Plugging in: each message and page-loaded step of the desktop parts that come on
// top of this one is a field of `PageFeatures`; an empty field is a placeholder
// that does nothing. See Quillen/core/README.md.
//
// Threads: main thread only. The web view, installer, bundle, opener and logger
// outlive the controller. Nothing throws except std::bad_alloc.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Quillen/core/bundle.h"
#include "Quillen/core/logger.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/opener.h"
#include "Quillen/core/voice_installer.h"

namespace quillen::app {

// What the controller needs of the web view; the shell implements it over WebKitGTK.
class WebView {
 public:
  virtual ~WebView() = default;
  // Evaluates `script` in the page, not waiting for its result; errors are ignored.
  virtual void evaluateScript(const std::string& script) = 0;
  // Loads the file page at `file`, granting it read access to `readableFolder`.
  virtual void loadFile(const std::filesystem::path& file, const std::filesystem::path& readableFolder) = 0;
};

// A page message, parsed: an exact word, or a command with a browser id after the
// first colon.
struct PageMessage {
  enum class Kind {
    openPreferences,         // "open-preferences"
    retry,                   // "retry"
    notices,                 // "notices"
    installCommandLineTool,  // "install-cli"
    addBrowser,              // "add-browser:<id>"
    tryEarly,                // "try-early:<id>"
    extensionsPage,          // "extensions-page:<id>"
    earlyDone,               // "early-done:<id>"
    showEarlyFolder,         // "show-early-folder"
    donate,                  // "donate"
  };
  Kind kind;
  std::string browserId;  // the text after the first colon (commands only; may be empty)
  bool operator==(const PageMessage&) const = default;
};

// The message a body names; none for a body that is not a text, an unknown text or
// an unknown command. Pure.
std::optional<PageMessage> parsePageMessage(const nlohmann::json& body);

// The script that calls page function `name` with `value`: name + "(" + JSON + ")".
// Pure.
std::string pageFunctionScript(const std::string& name, const nlohmann::json& value);

// The operations of the other desktop parts, plugged in by the app's wiring. Each runs
// on the main thread and reports back through ViewController::call.
struct PageFeatures {
  using Action = std::function<void()>;
  using BrowserAction = std::function<void(const std::string& browserId)>;

  // Safari extension state.
  Action refreshExtensionState;  // page loaded, app became active: sends "safari"
  Action openSafariSettings;     // "open-preferences"
  // Command-line tool link.
  Action showCommandLineTool;     // page loaded: sends "cli"
  Action installCommandLineTool;  // "install-cli"
  // Chromium browsers.
  Action refreshEarlyIfOld;          // when the view loads
  Action showBrowsers;               // page loaded, app became active: sends "browsers" and "store"
  BrowserAction addToBrowser;        // "add-browser:<id>"
  BrowserAction tryEarly;            // "try-early:<id>"
  BrowserAction openExtensionsPage;  // "extensions-page:<id>"
  BrowserAction markEarlyDone;       // "early-done:<id>"
  Action showEarlyFolder;            // "show-early-folder"
};

class ViewController {
 public:
  ViewController(WebView& webView, VoiceInstaller& installer, const Bundle& bundle, Opener& opener, Logger& logger);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  PageFeatures features;  // fill before viewDidLoad

  // Loads the page and hooks the watcher's changes to "voice". Once.
  void viewDidLoad();

  // Sends page function `name` with `value`; dropped while the page hasn't loaded.
  void call(const std::string& name, const nlohmann::json& value);

  // A navigation of the view finished at `url`: for a file page, brings the page up
  // to date ("about", "voice", "safari", "browsers", "cli", then a pending
  // "showAbout").
  void didFinishNavigation(const std::string& url);

  // Whether the view may follow a navigation to `url`; http and https go to the
  // default browser instead (answer false).
  bool decidePolicyForNavigation(const std::string& url);

  // A message posted to the "controller" handler.
  void didReceiveScriptMessage(const nlohmann::json& body);

  // The application became active.
  void applicationDidBecomeActive();

  // The About action: sets `aboutPending` while the page hasn't loaded, then sends
  // "showAbout" with true (dropped before load, sent by the load instead).
  void showAbout();

  bool loaded() const { return loaded_; }
  bool aboutPending() const { return aboutPending_; }

  // The timers of the Safari and browser watches (owned by those features).
  TimerId safariTimer = 0;
  TimerId browserTimer = 0;

 private:
  void run(const PageFeatures::Action& action);
  void run(const PageFeatures::BrowserAction& action, const std::string& browserId);

  WebView& webView_;
  VoiceInstaller& installer_;
  const Bundle& bundle_;
  Opener& opener_;
  Logger& logger_;
  bool loaded_ = false;
  bool aboutPending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by callbacks
};

}  // namespace quillen::app
