// The companion extension in Chromium browsers: the table of supported browsers, what a
// browser's profiles say about the extension, the store check's verdict, and the early
// copy (the unpacked extension folder the app keeps for the user to load by hand).
//
//   ExtensionPresence found = findExtension(configHome / row.dataFolder, earlyFolder);
//   bool listed = storeListingAnswer(response, storeURL(host));
//   copyEarly(bundledEarly, earlyFolder);                      // throws std::system_error
//   refreshEarlyIfOld(earlyFolder, bundledEarly, appVersion);  // answers a log line or ""
//
// Plain functions; nothing here follows a symbolic link it did not make, and every
// profile file read is bounded by `maxProfileFileBytes`. Any thread; the app calls them
// on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillen::app {

struct ChromiumBrowser {
  std::string_view id;  // what the page names the browser by
  std::string_view name;
  std::string_view shortName;     // the page's "short"
  std::string_view desktopEntry;  // the desktop entry that installs it
  std::string_view dataFolder;    // its data folder, relative to $XDG_CONFIG_HOME
  std::string_view scheme;        // its own URL scheme (scheme + "://extensions")
};

// The supported browsers, in the order the page lists them.
const std::vector<ChromiumBrowser>& chromiumBrowsers();

// The row with `id`, or none.
const ChromiumBrowser* chromiumBrowser(std::string_view id);

// The extension's store identifier; its store folder in a profile is
// "Extensions/" + this.
inline constexpr std::string_view chromeExtensionIdentifier = "pcjemanbdlkohgfipcjemanbdlkohgfi";

// Profile files larger than this are passed over as unreadable: they are read on the
// main thread, every 3 s while a browser watch runs.
inline constexpr std::uintmax_t maxProfileFileBytes = 32u << 20;

// The store page: "https://" + `host` + "/detail/" + the extension identifier.
std::string storeURL(std::string_view host);

struct ExtensionPresence {
  bool store = false;     // a profile holds the store folder
  bool early = false;     // a profile names `earlyFolder` as an extension's path
  bool canCheck = false;  // the browser's data folder could be listed
};

// Looks through every entry of `browserFolder` (profiles and other files) for the store
// folder, and through its "Secure Preferences" then "Preferences" for an extension whose
// "path" is `earlyFolder`, both sides made absolute and lexically normal. A relative
// `browserFolder` (no home folder) can't be checked.
ExtensionPresence findExtension(const std::filesystem::path& browserFolder, const std::filesystem::path& earlyFolder);

// The bytes of `file` when it is (or leads to) a regular file of at most `limit`
// bytes; none otherwise. Never blocks on a FIFO or a device.
std::optional<std::string> readBoundedFile(const std::filesystem::path& file, std::uintmax_t limit);

// `path` absolute (against the working folder), with "." and ".." resolved by text and
// no trailing separator; the form both sides of the early-path comparison take.
std::string standardizedPath(const std::filesystem::path& path);

struct StoreResponse {
  bool transferred = false;  // an HTTP response arrived (no transport error)
  long status = 0;
  std::string finalURL;  // the response's URL after redirects; empty when none
};

// Whether the store lists the extension: a 200 whose final path ends with the store
// URL's last path component and does not contain "/empty-title/".
bool storeListingAnswer(const StoreResponse& response, std::string_view storeURL);

// The path part of an absolute URL ("/a/b" of "https://h:1/a/b?q#f"); empty when none.
std::string urlPath(std::string_view url);

// Copies the folder `bundledEarly` to `earlyFolder` through a staging folder ".new-" +
// UUID beside it, then swaps it in atomically (the old copy removed without following
// its links) or renames it there. Symbolic links inside are copied as links; other
// special files are skipped. Throws std::system_error naming the path that failed (also
// for a relative `earlyFolder`: no home folder); a failed copy leaves no staging folder
// and the old copy in place.
void copyEarly(const std::optional<std::filesystem::path>& bundledEarly, const std::filesystem::path& earlyFolder);

// Re-makes the early copy when one exists and its manifest's "version" differs from
// `appVersion` (two missing versions are equal). Answers the log line of a failed copy,
// else the empty text.
std::string refreshEarlyIfOld(const std::filesystem::path& earlyFolder,
                              const std::optional<std::filesystem::path>& bundledEarly,
                              const std::optional<std::string>& appVersion);

// A fresh random UUID in its canonical upper-case form.
std::string randomUUID();

}  // namespace quillen::app
