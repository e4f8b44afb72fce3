/*
 * Connects the page to the installed Chromium browsers: requests come in through the feature
 * callbacks, and answers go back as controller calls. showBrowsers is the centre: it builds the
 * whole list afresh from the desktop, the profile folders and the saved marks, and both the timed
 * watch and markEarlyDone end in it. The first finished store check is remembered, and adding from
 * the store does nothing until that answer is yes. The callbacks set by plugInto hold a bare this,
 * so they must not be called once this object is gone.
 */
#include "Quillen/core/browsers.h"

#include <algorithm>

#include "Quillen/core/watch.h"
#include "common/paths.h"

namespace quillen::app {

namespace fs = std::filesystem;
using nlohmann::json;

std::string pngDataURL(const std::string& png) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "data:image/png;base64,";
  // Rounds up to whole groups of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  text.reserve(text.size() + (png.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= png.size(); i += 3) {
    // The casts keep bytes from 0x80 up from widening to negative numbers, whose sign bits would
    // spoil the other bytes of the group.
    const unsigned bits = static_cast<unsigned char>(png[i]) << 16 | static_cast<unsigned char>(png[i + 1]) << 8 |
                          static_cast<unsigned char>(png[i + 2]);
    // Takes 6 bits at a time from the top: the bytes 4D 61 6E give 19, 22, 5 and 46, which is
    // "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(bits >> shift) & 63];
  }
  if (const std::size_t rest = png.size() - i; rest > 0) {
    // One byte left over gives two characters and "==", two give three and "=": a lone 4D becomes
    // "TQ==".
    unsigned bits = static_cast<unsigned char>(png[i]) << 16;
    if (rest == 2) bits |= static_cast<unsigned char>(png[i + 1]) << 8;
    text += alphabet[(bits >> 18) & 63];
    text += alphabet[(bits >> 12) & 63];
    text += rest == 2 ? alphabet[(bits >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

ChromiumExtensionSetUp::Places ChromiumExtensionSetUp::placesFromEnvironment(const Bundle& bundle) {
  Places places;
  // With no config folder this stays empty, so the browser folders joined to it are relative and
  // findExtension turns them down.
  places.configHome = common::xdgFolder("XDG_CONFIG_HOME", ".config").value_or(fs::path());
  if (auto data = common::xdgFolder("XDG_DATA_HOME", ".local/share")) {
    places.earlyFolder = *data / "Quillen" / "Quillen for Chrome";
  }
  places.bundledEarly = bundle.resource("Quillen for Chrome", "");
  places.storeURL = storeURL(bundle.infoString("QuillenStoreHost").value_or(""));
  return places;
}

ChromiumExtensionSetUp::ChromiumExtensionSetUp(ViewController& controller, Services services, Places places)
    : controller_(controller), services_(services), places_(std::move(places)) {}

ChromiumExtensionSetUp::~ChromiumExtensionSetUp() {
  *alive_ = false;
  // The watch calls showBrowsers on this object, so its timer must not outlive it.
  services_.queue.cancel(controller_.browserTimer);
  controller_.browserTimer = 0;
}

void ChromiumExtensionSetUp::plugInto(PageFeatures& features) {
  features.refreshEarlyIfOld = [this] { refreshEarlyIfOld(); };
  features.showBrowsers = [this] { showBrowsers(); };
  features.addToBrowser = [this](const std::string& id) { addToBrowser(id); };
  features.tryEarly = [this](const std::string& id) { tryEarly(id); };
  features.openExtensionsPage = [this](const std::string& id) { openExtensionsPage(id); };
  features.markEarlyDone = [this](const std::string& id) { markEarlyDone(id); };
  features.showEarlyFolder = [this] { showEarlyFolder(); };
}

std::vector<std::string> ChromiumExtensionSetUp::earlyDone() const {
  std::vector<std::string> ids;
  // Settings may hold anything: a missing value or one that isn't an array gives an empty list,
  // and entries that aren't strings are skipped, as get would throw on them.
  if (auto value = services_.defaults.value(earlyDoneKey); value && value->is_array()) {
    for (const json& id : *value) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
  }
  return ids;
}

// Needs a known id and an application that is installed right now, so the actions that begin with
// this lookup quietly do nothing for other browsers.
std::optional<ChromiumExtensionSetUp::Found> ChromiumExtensionSetUp::browser(const std::string& browserId) {
  const ChromiumBrowser* row = chromiumBrowser(browserId);
  if (!row) return std::nullopt;
  auto application = services_.workspace.application(std::string(row->desktopEntry));
  if (!application) return std::nullopt;
  return Found{row, *application};
}

std::optional<std::string> ChromiumExtensionSetUp::iconURL(const fs::path& application) {
  const std::string key = application.string();
  if (auto cached = icons_.find(key); cached != icons_.end()) return cached->second;
  const std::optional<std::string> png = services_.workspace.iconPNG(application, iconSize);
  // A missing icon isn't cached, so the next call asks for it again.
  if (!png) {
    icons_.erase(key);
    return std::nullopt;
  }
  return icons_[key] = pngDataURL(*png);
}

void ChromiumExtensionSetUp::showBrowsers() {
  const std::vector<std::string> done = earlyDone();
  json chromium = json::array();
  for (const ChromiumBrowser& row : chromiumBrowsers()) {
    auto application = services_.workspace.application(std::string(row.desktopEntry));
    if (!application) continue;
    const ExtensionPresence found = findExtension(places_.configHome / row.dataFolder, places_.earlyFolder);
    // What the profiles show beats the saved mark, which counts only when they couldn't be
    // checked. A user who marked the copy as done and later removed it from a readable browser is
    // shown as not having it.
    const bool early = found.canCheck ? found.early : std::find(done.begin(), done.end(), row.id) != done.end();
    const std::optional<std::string> icon = iconURL(*application);
    chromium.push_back({{"id", row.id},
                        {"name", row.name},
                        {"short", row.shortName},
                        {"scheme", row.scheme},
                        {"icon", icon ? json(*icon) : json(nullptr)},
                        {"store", found.store},
                        {"early", early},
                        {"canCheck", found.canCheck}});
  }
  // There is no Safari application on this system to take an icon from.
  controller_.call("browsers", {{"safariIcon", nullptr}, {"chromium", chromium}});

  // Either answer is final for this object's life, and a failed request counts as no. Until one
  // check finishes, each call starts another.
  if (storeListed) {
    controller_.call("store", *storeListed);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  isListed([this, alive](bool listed) {
    // The answer may come after this object is destroyed. The weak pointer has expired by then, so
    // no member is touched.
    if (alive.expired()) return;
    storeListed = listed;
    controller_.call("store", listed);
  });
}

void ChromiumExtensionSetUp::isListed(std::function<void(bool)> done) {
  HttpRequest request;
  request.url = places_.storeURL;
  request.timeout = storeTimeout;
  request.followRedirects = true;
  // The callback gets its own copy of the address instead of this, so it can run without this
  // object; any guard for the caller belongs in done.
  const std::string url = places_.storeURL;
  services_.http.send(std::move(request), [done = std::move(done), url](const HttpResponse& response) {
    // Status 0 is passed on as a transfer that didn't happen.
    done(storeListingAnswer({response.status != 0, response.status, response.url}, url));
  });
}

void ChromiumExtensionSetUp::open(const std::string& url, const fs::path& application) {
  // Capturing the logger rather than this lets a late failure be logged after this object is gone.
  Logger& logger = services_.logger;
  services_.workspace.open(url, application, [&logger, url, application](std::optional<std::string> error) {
    if (error) {
      logger.log("Quillen: couldn't open " + url + " in " + application.filename().string() + ": " + *error);
    }
  });
}

void ChromiumExtensionSetUp::addToBrowser(const std::string& browserId) {
  // False for an unknown answer as well as for no, because an empty optional never equals true.
  if (storeListed != true) return;
  if (auto found = browser(browserId)) open(places_.storeURL, found->application);
}

void ChromiumExtensionSetUp::openExtensionsPage(const std::string& browserId) {
  if (auto found = browser(browserId)) open(std::string(found->row->scheme) + "://extensions", found->application);
}

void ChromiumExtensionSetUp::tryEarly(const std::string& browserId) {
  if (!browser(browserId)) return;
  try {
    // The copy must be complete before the folder is revealed and the extensions page opens, since
    // the user loads it from there. If it fails, nothing is opened and no watch starts.
    copyEarly(places_.bundledEarly, places_.earlyFolder);
  } catch (const std::exception& failure) {
    services_.logger.log(std::string("Quillen: couldn't make the early folder: ") + failure.what());
    controller_.call("earlyFailed", {{"id", browserId},
                                     {"message", std::string("Quillen couldn't make its folder: ") + failure.what()}});
    return;
  }
  services_.opener.reveal(places_.earlyFolder);
  openExtensionsPage(browserId);
  watchBrowsers();
}

void ChromiumExtensionSetUp::watchBrowsers() {
  // The timer's handle is kept in the controller, where the destructor finds it to cancel the
  // watch.
  startWatch(services_.queue, controller_.browserTimer, watchTick, watchLength, alive_, [this] { showBrowsers(); });
}

void ChromiumExtensionSetUp::markEarlyDone(const std::string& browserId) {
  if (!browser(browserId)) return;
  std::vector<std::string> ids = earlyDone();
  // A repeated mark adds no duplicate and writes nothing. A failed save is only logged, and the
  // list is sent in both cases.
  if (std::find(ids.begin(), ids.end(), browserId) == ids.end()) {
    ids.push_back(browserId);
    services_.defaults.assign({{earlyDoneKey, ids}});
    try {
      services_.defaults.save();
    } catch (const std::exception& failure) {
      services_.logger.log(std::string("Quillen: couldn't save the settings: ") + failure.what());
    }
  }
  showBrowsers();
}

void ChromiumExtensionSetUp::showEarlyFolder() { services_.opener.reveal(places_.earlyFolder); }

void ChromiumExtensionSetUp::refreshEarlyIfOld() {
  // The app:: prefix picks the free function; the bare name would find this method, which takes no
  // arguments.
  const std::string problem = app::refreshEarlyIfOld(places_.earlyFolder, places_.bundledEarly,
                                                     services_.bundle.infoString("CFBundleShortVersionString"));
  if (!problem.empty()) services_.logger.log(problem);
}

}  // namespace quillen::app
