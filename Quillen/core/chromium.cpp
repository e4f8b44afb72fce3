/*
 * Does the file and address work for the Chromium browsers: it searches profiles for the
 * extension, judges the store's reply and puts the early copy in place. Reads go through
 * readBoundedFile, which turns failure into none, so a broken profile simply counts as not naming
 * the extension. The copy helpers throw instead; copyEarly clears up and passes the error on, and
 * refreshEarlyIfOld turns it into a line for the log. The early folder is built under a temporary
 * name beside its target and then renamed, so it never shows up half copied.
 */
#include "Quillen/core/chromium.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace quillen::app {

namespace fs = std::filesystem;

// The page lists the browsers in this order. The rows live until the program ends, so the pointers
// chromiumBrowser hands out stay valid.
const std::vector<ChromiumBrowser>& chromiumBrowsers() {
  static const std::vector<ChromiumBrowser> rows = {
      {"com.google.Chrome", "Google Chrome", "Chrome", "google-chrome.desktop", "google-chrome", "chrome"},
      {"com.microsoft.edgemac", "Microsoft Edge", "Edge", "microsoft-edge.desktop", "microsoft-edge", "edge"},
      {"com.brave.Browser", "Brave", "Brave", "brave-browser.desktop", "BraveSoftware/Brave-Browser", "brave"},
  };
  return rows;
}

const ChromiumBrowser* chromiumBrowser(std::string_view id) {
  for (const ChromiumBrowser& row : chromiumBrowsers()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::string storeURL(std::string_view host) {
  return "https://" + std::string(host) + "/detail/" + std::string(chromeExtensionIdentifier);
}

std::optional<std::string> readBoundedFile(const fs::path& file, std::uintmax_t limit) {
  // O_NONBLOCK so a FIFO planted among the profile files cannot stall the main thread.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> bytes;
  // Checks the open descriptor rather than the path, so the file that was checked is the one that
  // is read. A size of exactly the limit passes.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= limit) {
    std::string text;
    char buffer[65536];
    bool ok = true;
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ok = false;
        break;
      }
      if (got == 0) break;
      // The file may have grown since fstat.
      if (text.size() + static_cast<std::size_t>(got) > limit) {
        ok = false;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
    // An empty file gives an empty text, not none; a read that failed or ran over the limit drops
    // what it had gathered.
    if (ok) bytes = std::move(text);
  }
  ::close(fd);
  return bytes;
}

// Compares by text alone: "/a/./b/../c/" becomes "/a/c". Links aren't resolved, so a folder
// reached through a link counts as a different one.
std::string standardizedPath(const fs::path& path) {
  std::error_code error;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
  if (error) absolute = path;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

// Whether the profile file names `earlyPath` as the path of one of its extensions.
bool profileNamesEarly(const fs::path& file, const std::string& earlyPath) {
  const std::optional<std::string> bytes = readBoundedFile(file, maxProfileFileBytes);
  if (!bytes) return false;
  // The false makes broken JSON come back as a discarded value instead of an exception, and the
  // object test below then rejects it.
  const nlohmann::json profile = nlohmann::json::parse(*bytes, nullptr, false);
  if (!profile.is_object()) return false;
  const auto extensions = profile.find("extensions");
  if (extensions == profile.end() || !extensions->is_object()) return false;
  const auto settings = extensions->find("settings");
  if (settings == extensions->end() || !settings->is_object()) return false;
  for (const auto& [identifier, setting] : settings->items()) {
    if (!setting.is_object()) continue;
    const auto path = setting.find("path");
    if (path == setting.end() || !path->is_string()) continue;
    if (standardizedPath(path->get<std::string>()) == earlyPath) return true;
  }
  return false;
}

}  // namespace

ExtensionPresence findExtension(const fs::path& browserFolder, const fs::path& earlyFolder) {
  // Without a home folder there is no data folder to look at (never the working folder's).
  if (!browserFolder.is_absolute()) return {};
  std::error_code error;
  fs::directory_iterator entries(browserFolder, error);
  if (error) return {};
  ExtensionPresence found;
  // From here a missing extension is a real no, rather than a browser that couldn't be looked at.
  found.canCheck = true;
  const std::string earlyPath = standardizedPath(earlyFolder);
  const fs::path storeFolder = fs::path("Extensions") / std::string(chromeExtensionIdentifier);
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path entry = entries->path();
    struct stat info {};
    // Every entry is tried as a profile; files and unrelated folders just fail the stat. One
    // profile with the extension is enough.
    if (::stat((entry / storeFolder).c_str(), &info) == 0) found.store = true;
    // Parsing the profile files is the costly part, so it ends at the first match, while the store
    // test still runs for the remaining entries.
    if (found.early) continue;
    for (const char* name : {"Secure Preferences", "Preferences"}) {
      if (profileNamesEarly(entry / name, earlyPath)) {
        found.early = true;
        break;
      }
    }
  }
  return found;
}

std::string urlPath(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const std::size_t start = url.find_first_of("/?#", scheme + 3);
  if (start == std::string_view::npos || url[start] != '/') return "";
  const std::size_t end = url.find_first_of("?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

bool storeListingAnswer(const StoreResponse& response, std::string_view storeURL) {
  if (!response.transferred || response.status != 200 || response.finalURL.empty()) return false;
  const std::string path = urlPath(response.finalURL);
  const std::string storePath = urlPath(storeURL);
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is taken.
  const std::string lastComponent = storePath.substr(storePath.rfind('/') + 1);
  // Each path ends with an empty text, so without this test any page would count as a listing.
  if (lastComponent.empty()) return false;
  // The store may add a title to the path: "/detail/some-title/" plus the identifier passes, the
  // same with "empty-title" fails, and so does a redirect to "/".
  return path.ends_with(lastComponent) && path.find("/empty-title/") == std::string::npos;
}

std::string randomUUID() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may give fewer bytes than asked or be interrupted, so it is repeated until all 16
  // are filled.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "random bytes for a folder name");
    filled += static_cast<std::size_t>(got);
  }
  // Only the upper bits change: AB in byte 6 becomes 4B, and FF in byte 8 becomes BF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 digits, 4 hyphens and the closing null.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

namespace {

[[noreturn]] void throwFileError(int error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

void copyFileContents(const fs::path& from, const fs::path& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) throwFileError(errno, from);
  // O_EXCL insists on a new file. The mask keeps the execute bits but drops set-user-ID,
  // set-group-ID and sticky.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(in);
    throwFileError(error, to);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(in);
      ::close(out);
      throwFileError(error, from);
    }
    if (got == 0) break;
    // write may take less than it was given: if 4096 of 65536 bytes go out, the next round starts
    // at 4096 with 61440 left.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        const int error = errno;
        ::close(in);
        ::close(out);
        throwFileError(error, to);
      }
      written += put;
    }
  }
  ::close(in);
  // A full disk may only show at fsync or close; the copy must not pass as whole.
  if (::fsync(out) != 0 || ::close(out) != 0) throwFileError(errno, to);
}

// Copies the tree at `from` to the new path `to`, looking at every item with lstat.
void copyTree(const fs::path& from, const fs::path& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) throwFileError(errno, from);
  if (S_ISLNK(info.st_mode)) {
    char destination[PATH_MAX];
    const ssize_t length = ::readlink(from.c_str(), destination, sizeof destination);
    if (length < 0) throwFileError(errno, from);
    // readlink cuts off a long target without an error, so a completely filled buffer is treated
    // as too long.
    if (static_cast<std::size_t>(length) >= sizeof destination) throwFileError(ENAMETOOLONG, from);
    // The target is copied as it stands, so a relative link points relative to its new place.
    if (::symlink(std::string(destination, static_cast<std::size_t>(length)).c_str(), to.c_str()) != 0) {
      throwFileError(errno, to);
    }
  } else if (S_ISDIR(info.st_mode)) {
    // Fails when the folder already exists, so a copy never mixes with older contents.
    if (::mkdir(to.c_str(), 0755) != 0) throwFileError(errno, to);
    std::error_code error;
    fs::directory_iterator entries(from, error);
    if (error) throwFileError(error.value(), from);
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      copyTree(entries->path(), to / entries->path().filename());
    }
    // A failed increment also turns the iterator into the end value, so the loop can stop without
    // reaching its own check.
    if (error) throwFileError(error.value(), from);
  } else if (S_ISREG(info.st_mode)) {
    copyFileContents(from, to, info.st_mode);
  }
  // Sockets, FIFOs and devices are no part of an extension; they are left out.
}

}  // namespace

void copyEarly(const std::optional<fs::path>& bundledEarly, const fs::path& earlyFolder) {
  if (!bundledEarly) throwFileError(ENOENT, "Quillen for Chrome");
  // Without a home folder there is no place for it (never the working folder).
  if (!earlyFolder.is_absolute()) throwFileError(ENOENT, "the user's data folder");
  const fs::path parent = earlyFolder.parent_path();
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) throwFileError(error.value(), parent);

  // The same parent keeps both names on one file system, as a rename needs, and the random part
  // keeps two copies from colliding.
  const fs::path staging = parent / (".new-" + randomUUID());
  // Until the final rename only the staging folder is written, so a failure leaves an existing
  // early folder as it was.
  try {
    copyTree(*bundledEarly, staging);
    struct stat info {};
    if (::lstat(earlyFolder.c_str(), &info) == 0) {
      // A plain rename can't replace a folder that has contents. Swapping the names in one step
      // means a browser never finds the folder missing.
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, earlyFolder.c_str(), RENAME_EXCHANGE) != 0) {
        throwFileError(errno, earlyFolder);
      }
    } else if (errno != ENOENT) {
      throwFileError(errno, earlyFolder);
    } else if (::rename(staging.c_str(), earlyFolder.c_str()) != 0) {
      throwFileError(errno, earlyFolder);
    }
  } catch (...) {
    fs::remove_all(staging, error);  // never follows links; a leftover is only clutter
    throw;
  }
  // After the swap the staging name holds the old copy.
  fs::remove_all(staging, error);
}

std::string refreshEarlyIfOld(const fs::path& earlyFolder, const std::optional<fs::path>& bundledEarly,
                              const std::optional<std::string>& appVersion) {
  const std::optional<std::string> bytes = readBoundedFile(earlyFolder / "manifest.json", 1u << 20);
  // No readable manifest means there is no early copy to renew, and none is made here.
  if (!bytes) return "";
  std::optional<std::string> version;
  const nlohmann::json manifest = nlohmann::json::parse(*bytes, nullptr, false);
  if (manifest.is_object()) {
    const auto found = manifest.find("version");
    if (found != manifest.end() && found->is_string()) version = found->get<std::string>();
  }
  // Any difference counts, so a copy newer than the app is replaced too. A manifest without a
  // version text also differs, unless the app has no version either.
  if (version == appVersion) return "";
  try {
    copyEarly(bundledEarly, earlyFolder);
  } catch (const std::exception& failure) {
    return std::string("Quillen: couldn't refresh the early folder: ") + failure.what();
  }
  return "";
}

}  // namespace quillen::app
