/*
 * Builds the paths for a bundle's voxsay link, recognises such a link by the text stored in it,
 * reports the state as JSON, and creates or replaces the link. Recognition and creation meet in
 * ourLinkSuffix: commandLineToolPlaces appends it to the prefix, makeCommandLineToolLink stores
 * the result, and isOurLink looks for that ending. Changing the suffix therefore makes links
 * written earlier look foreign.
 */
#include "Quillen/core/command_line_tool.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quillen::app {

namespace fs = std::filesystem;

CommandLineToolPlaces commandLineToolPlaces(const fs::path& prefix, const std::optional<fs::path>& home) {
  CommandLineToolPlaces places;
  places.tool = prefix / "bin" / "voxsay";
  // Appended as text: path concatenation would normalise nothing, but the suffix
  // must stay exactly as the check reads it.
  places.linkDestination = fs::path(prefix.string() + std::string(ourLinkSuffix));
  if (home) places.knownLinkPlaces.push_back(*home / ".local" / "bin" / "voxsay");
  places.knownLinkPlaces.push_back("/usr/local/bin/voxsay");
  return places;
}

bool isOurLink(const fs::path& path) {
  struct stat info {};
  // lstat examines the link itself, so a dangling link is still recognised.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  char destination[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), destination, sizeof destination);
  // readlink cuts long text without an error, so a result that fills the buffer may have lost its
  // ending and is rejected.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof destination) return false;
  return std::string_view(destination, static_cast<std::size_t>(length)).ends_with(ourLinkSuffix);
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  // stat follows links here, and the regular-file test is needed because folders can pass X_OK
  // too.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

nlohmann::json commandLineToolState(const CommandLineToolPlaces& places, const std::optional<std::string>& storedLink) {
  nlohmann::json installed = nullptr;
  for (const fs::path& place : places.knownLinkPlaces) {
    if (isOurLink(place)) {
      installed = place.string();
      break;
    }
  }
  if (installed.is_null() && storedLink) installed = *storedLink;
  return {{"installed", installed}, {"available", isExecutableFile(places.tool)}};
}

LinkOutcome missingToolOutcome() { return {false, "This copy of Quillen has no voxsay command.", ""}; }

std::string shellDoubleQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // These four stay special inside double quotes: a$b comes out as "a\$b".
    if (c == '"' || c == '$' || c == '`' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

LinkOutcome makeCommandLineToolLink(const CommandLineToolPlaces& places, const fs::path& chosen) {
  // The error number arrives as an argument, read before the string building here can overwrite
  // errno.
  auto failed = [&](int error) {
    LinkOutcome outcome;
    outcome.message = "Quillen couldn't write there. In Terminal: sudo ln -s " +
                      shellDoubleQuoted(places.linkDestination.string()) + " " + shellDoubleQuoted(chosen.string());
    outcome.logLine = "Quillen: couldn't link voxsay at " + chosen.string() + ": " + std::strerror(error);
    return outcome;
  };

  struct stat info {};
  if (::lstat(chosen.c_str(), &info) == 0) {
    if (!isOurLink(chosen)) {
      return {false,
              "There's already a " + chosen.filename().string() + " in " + chosen.parent_path().string() +
                  " that isn't Quillen's, so nothing changed.",
              ""};
    }
    // unlink removes the link itself, never what it points at.
    if (::unlink(chosen.c_str()) != 0) return failed(errno);
  } else if (errno != ENOENT) {
    // Only ENOENT means the place is free; after another error, such as a denied folder, nothing
    // is known about it.
    return failed(errno);
  }
  // symlink never overwrites: it fails with EEXIST, which is why our old link is unlinked first.
  if (::symlink(places.linkDestination.c_str(), chosen.c_str()) != 0) return failed(errno);
  return {true, "Installed. Type voxsay followed by some text in Terminal.", ""};
}

}  // namespace quillen::app
