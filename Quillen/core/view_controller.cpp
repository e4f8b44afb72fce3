/*
 * Connects the page in the web view to the rest of the app. Outgoing values pass through call,
 * which turns them into scripts but drops them until didFinishNavigation has set loaded_; that
 * method then sends the current state instead. Incoming messages are parsed by parsePageMessage
 * and dispatched to the installer, the opener or a PageFeatures field. alive_ guards the status
 * callback that viewDidLoad leaves with the installer.
 */
#include "Quillen/core/view_controller.h"

#include "common/curl.h"

namespace quillen::app {

using nlohmann::json;

// Plain words are matched whole; a text with a colon is split at the first one, so
// "add-browser:a:b" gives the id "a:b" and "add-browser:" an empty id. A plain word followed by a
// colon, such as "retry:x", is an unknown command and gives none.
std::optional<PageMessage> parsePageMessage(const json& body) {
  using Kind = PageMessage::Kind;
  if (!body.is_string()) return std::nullopt;
  const std::string& text = body.get_ref<const std::string&>();
  if (text == "open-preferences") return PageMessage{Kind::openPreferences, ""};
  if (text == "retry") return PageMessage{Kind::retry, ""};
  if (text == "notices") return PageMessage{Kind::notices, ""};
  if (text == "install-cli") return PageMessage{Kind::installCommandLineTool, ""};
  if (auto colon = text.find(':'); colon != std::string::npos) {
    std::string command = text.substr(0, colon);
    std::string browserId = text.substr(colon + 1);
    if (command == "add-browser") return PageMessage{Kind::addBrowser, browserId};
    if (command == "try-early") return PageMessage{Kind::tryEarly, browserId};
    if (command == "extensions-page") return PageMessage{Kind::extensionsPage, browserId};
    if (command == "early-done") return PageMessage{Kind::earlyDone, browserId};
    return std::nullopt;
  }
  if (text == "show-early-folder") return PageMessage{Kind::showEarlyFolder, ""};
  if (text == "donate") return PageMessage{Kind::donate, ""};
  return std::nullopt;
}

std::string pageFunctionScript(const std::string& name, const json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would make dump
  // throw. The name "showAbout" with the value true gives showAbout(true).
  return name + "(" + value.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

ViewController::ViewController(WebView& webView, VoiceInstaller& installer, const Bundle& bundle, Opener& opener,
                               Logger& logger)
    : webView_(webView), installer_(installer), bundle_(bundle), opener_(opener), logger_(logger) {}

ViewController::~ViewController() {
  *alive_ = false;
  // The installer outlives this object and its callback holds a pointer to it, so the callback is
  // taken back here.
  installer_.onChange = nullptr;
}

void ViewController::run(const PageFeatures::Action& action) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (action) action();
}

void ViewController::run(const PageFeatures::BrowserAction& action, const std::string& browserId) {
  if (action) action(browserId);
}

void ViewController::viewDidLoad() {
  if (auto page = bundle_.resource("Main", "html")) {
    webView_.loadFile(*page, bundle_.resources());
  } else {
    logger_.log("Quillen: " + (bundle_.resources() / "Main.html").string() + " is missing; nothing to show");
  }
  run(features.refreshEarlyIfOld);
  std::weak_ptr<bool> alive = alive_;
  // A change that comes before the page has loaded is dropped by call; didFinishNavigation sends
  // the status as it stands by then.
  installer_.onChange = [this, alive](const VoiceStatus& status) {
    if (!alive.expired()) call("voice", status.json());
  };
}

void ViewController::call(const std::string& name, const json& value) {
  if (!loaded_) return;
  webView_.evaluateScript(pageFunctionScript(name, value));
}

void ViewController::didFinishNavigation(const std::string& url) {
  // Searching backwards from position 0 is a prefix test. A navigation to any other scheme leaves
  // loaded_ as it was.
  if (url.rfind("file:", 0) != 0) return;
  // Has to come before the sends below, which call would otherwise drop.
  loaded_ = true;
  auto version = bundle_.infoString("CFBundleShortVersionString");
  auto aboutURL = bundle_.infoString("QuillenAboutURL");
  call("about", {{"version", version.value_or("")}, {"aboutURL", aboutURL ? json(*aboutURL) : json(nullptr)}});
  call("voice", installer_.status().json());
  run(features.refreshExtensionState);
  run(features.showBrowsers);
  run(features.showCommandLineTool);
  if (aboutPending_) {
    aboutPending_ = false;
    call("showAbout", true);
  }
}

bool ViewController::decidePolicyForNavigation(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  // A text without a colon gets an empty scheme and is allowed, as file URLs are.
  if (scheme == "https" || scheme == "http") {
    opener_.openURL(url);
    return false;
  }
  return true;
}

void ViewController::didReceiveScriptMessage(const json& body) {
  using Kind = PageMessage::Kind;
  auto message = parsePageMessage(body);
  if (!message) return;
  switch (message->kind) {
    case Kind::openPreferences:
      run(features.openSafariSettings);
      break;
    case Kind::retry:
      installer_.retry();
      break;
    case Kind::notices:
      if (auto notices = bundle_.resource("THIRD-PARTY-NOTICES", "txt")) opener_.openFile(*notices);
      break;
    case Kind::installCommandLineTool:
      run(features.installCommandLineTool);
      break;
    case Kind::addBrowser:
      run(features.addToBrowser, message->browserId);
      break;
    case Kind::tryEarly:
      run(features.tryEarly, message->browserId);
      break;
    case Kind::extensionsPage:
      run(features.openExtensionsPage, message->browserId);
      break;
    case Kind::earlyDone:
      run(features.markEarlyDone, message->browserId);
      break;
    case Kind::showEarlyFolder:
      run(features.showEarlyFolder);
      break;
    case Kind::donate:
      // The target comes from the bundle, not from the page; when it is missing or invalid, the
      // message does nothing.
      if (auto donate = bundle_.infoString("QuillenDonateURL"); donate && common::isValidURL(*donate)) {
        opener_.openURL(*donate);
      }
      break;
  }
}

void ViewController::applicationDidBecomeActive() {
  run(features.refreshExtensionState);
  // Skipped before the load, because didFinishNavigation runs it then.
  if (loaded_) run(features.showBrowsers);
}

void ViewController::showAbout() {
  // Before the load, call drops the message and the flag makes didFinishNavigation send it once,
  // however often About was chosen. After the load the flag stays false and call sends it
  // directly.
  aboutPending_ = !loaded_;
  call("showAbout", true);
}

}  // namespace quillen::app
