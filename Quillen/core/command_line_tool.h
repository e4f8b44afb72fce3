// The command-line tool link: a symbolic link to this bundle's `voxsay` in a folder
// on the user's PATH, the page's "cli" state and the outcome of making a link.
//
//   CommandLineToolPlaces places = commandLineToolPlaces(prefix, home);
//   nlohmann::json cli = commandLineToolState(places, storedLink);    // page "cli"
//   LinkOutcome outcome = makeCommandLineToolLink(places, chosenPath);
//   if (!outcome.logLine.empty()) log(outcome.logLine);
//   // page "cliResult" = {"ok": outcome.ok, "message": outcome.message}
//
// A link is ours when the destination text stored in it (never resolved) ends with
// `ourLinkSuffix`. The links we make point at `<prefix>/libexec/quillen/../../bin/voxsay`:
// the same file as `<prefix>/bin/voxsay`, but spelled through the bundle's own helper
// folder, so a link to some other voxsay is never taken for ours.
//
// Plain functions over the file system; nothing follows a symbolic link it did not
// make. Any thread; the app calls them on the main thread. Nothing throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillen::app {

// What the destination of one of our links ends with.
inline constexpr std::string_view ourLinkSuffix = "/libexec/quillen/../../bin/voxsay";

struct CommandLineToolPlaces {
  std::filesystem::path tool;                          // <prefix>/bin/voxsay, the program itself
  std::filesystem::path linkDestination;               // what our links store: <prefix> + ourLinkSuffix
  std::vector<std::filesystem::path> knownLinkPlaces;  // looked at in this order
};

// The tool of the bundle at `prefix` (absolute) and the known link places:
// `home`/.local/bin/voxsay (when there is a home folder), then /usr/local/bin/voxsay.
CommandLineToolPlaces commandLineToolPlaces(const std::filesystem::path& prefix,
                                            const std::optional<std::filesystem::path>& home);

// Whether `path` is a symbolic link whose stored destination ends with `ourLinkSuffix`.
// A path that is no link, or whose link can't be read, is not ours.
bool isOurLink(const std::filesystem::path& path);

// Whether `path` is (or leads to) a regular file this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

// The page's "cli" value: {"installed": the first known place holding our link, else
// `storedLink` as it stands, else null; "available": the tool is executable}.
nlohmann::json commandLineToolState(const CommandLineToolPlaces& places, const std::optional<std::string>& storedLink);

struct LinkOutcome {
  bool ok = false;
  std::string message;  // the text for the user (page "cliResult")
  std::string logLine;  // "Quillen: ..." when the failure is logged, else empty
};

// The outcome when the bundle has no executable tool (nothing is offered).
LinkOutcome missingToolOutcome();

// Makes our link at `chosen`: refuses anything there that isn't our link, replaces
// our own (also a dangling one), otherwise creates it. On success the caller stores
// `chosen` under "commandLineToolLink" and sends "cli" again.
LinkOutcome makeCommandLineToolLink(const CommandLineToolPlaces& places, const std::filesystem::path& chosen);

// `text` between double quotes for a POSIX shell, with `"`, `$`, backtick and `\`
// backslash-escaped, so the quoted word is always exactly `text`.
std::string shellDoubleQuoted(std::string_view text);

}  // namespace quillen::app
