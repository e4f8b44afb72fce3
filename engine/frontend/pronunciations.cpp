/*
 * Finds, reads and checks the pronunciation rules document. For the process-wide copy, shared()
 * takes the location from defaultURL(), which searches around the executable, and hands it to
 * loadPronunciationsReporting; that calls fromFile, which reads the bytes and passes them to
 * fromJson. The decoding steps report trouble by throwing PronunciationsError, and the reporting
 * step turns a throw into one line of text and an absent result, so a bad document does not stop
 * the caller.
 */
#include "engine/frontend/pronunciations.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/file_read.h"

namespace quillen {
namespace {

using nlohmann::json;

// The shipped rules are a few kilobytes.
constexpr std::size_t maxPronunciationsBytes = std::size_t(16) << 20;

// The result refers into `object`, which must outlive it. `where` ends the message, so that a key
// missing inside "links" can be told from one missing at the top level.
const json& requiredKey(const json& object, const char* key, const char* where) {
  auto found = object.find(key);
  if (found == object.end()) throw PronunciationsError(std::string("missing key \"") + key + "\"" + where);
  return *found;
}

// One entry that is not a string refuses the whole document, and the message names it. An empty
// object is accepted and gives an empty map.
std::map<std::string, std::string> textToText(const json& object, const char* key) {
  const json& value = requiredKey(object, key, "");
  if (!value.is_object()) throw PronunciationsError(std::string("\"") + key + "\" must be an object");
  std::map<std::string, std::string> result;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string())
      throw PronunciationsError(std::string("\"") + key + "\" entry \"" + it.key() + "\" must be a string");
    result[it.key()] = it.value().get<std::string>();
  }
  return result;
}

std::vector<std::string> textArray(const json& links, const char* key) {
  const json& value = requiredKey(links, key, " in \"links\"");
  if (!value.is_array()) throw PronunciationsError(std::string("\"links\".\"") + key + "\" must be an array");
  std::vector<std::string> result;
  for (const json& item : value) {
    if (!item.is_string()) throw PronunciationsError(std::string("\"links\".\"") + key + "\" must hold only strings");
    result.push_back(item.get<std::string>());
  }
  return result;
}

// Derived from the path the compiler was given for this source, so it finds a file only where that
// tree is present.
std::filesystem::path sourceTreeCopy() {
  return std::filesystem::path(__FILE__).parent_path() / "data" / "pronunciations.json";
}

// The error_code overload makes a missing path or a folder that may not be searched count as "no
// file" instead of throwing.
bool isFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

Pronunciations Pronunciations::fromJson(std::string_view text) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& error) {
    // Rethrown as the module's own type, so that callers of fromJson need not know the JSON
    // library.
    throw PronunciationsError(error.what());
  }
  if (!document.is_object()) throw PronunciationsError("the document must be a JSON object");
  Pronunciations rules;
  rules.acronymsAsWords = textToText(document, "acronyms_as_words");
  rules.words = textToText(document, "words");
  rules.respell = textToText(document, "respell");
  // Held by reference into `document`, which lives until the function returns; textArray copies
  // the strings out.
  const json& links = requiredKey(document, "links", "");
  if (!links.is_object()) throw PronunciationsError("\"links\" must be an object");
  rules.links.twoPartSuffixes = textArray(links, "two_part_suffixes");
  rules.links.bareDomainTlds = textArray(links, "bare_domain_tlds");
  rules.links.spellLabels = textArray(links, "spell_labels");
  return rules;
}

Pronunciations Pronunciations::fromFile(const std::filesystem::path& file) {
  std::string bytes;
  try {
    // The limit is 16 << 20 = 16,777,216 bytes, so a wrong or runaway file is refused rather than
    // loaded whole into memory.
    bytes = common::readFileBounded(file, maxPronunciationsBytes);
  } catch (const common::FileReadError& error) {
    if (error.step() == common::FileReadError::Step::open) throw PronunciationsError("cannot open " + file.string());
    if (error.step() == common::FileReadError::Step::tooLarge)
      throw PronunciationsError(file.string() + " is too large");
    throw PronunciationsError("cannot read " + file.string());
  }
  return fromJson(bytes);
}

std::optional<std::filesystem::path> pronunciationsLocation(const std::filesystem::path& executable,
                                                            const std::filesystem::path& sourceTreeCopy) {
  // An empty path means the executable is unknown; only the source-tree copy is tried then.
  if (!executable.empty()) {
    std::filesystem::path folder = executable.parent_path();
    // The service lives in <prefix>/libexec/quillen/, the tools in <prefix>/bin/.
    std::vector<std::filesystem::path> prefixes;
    // For /usr/libexec/quillen/tool the order is /usr, then /usr/libexec from the general rule
    // below, then the executable's own folder. For /usr/bin/tool the general rule gives /usr at
    // once.
    if (folder.filename() == "quillen" && folder.parent_path().filename() == "libexec")
      prefixes.push_back(folder.parent_path().parent_path());
    prefixes.push_back(folder.parent_path());
    for (const std::filesystem::path& prefix : prefixes) {
      std::filesystem::path resources = prefix / "share" / "quillen" / "pronunciations.json";
      if (isFile(resources)) return resources;
    }
    std::filesystem::path beside = folder / "pronunciations.json";
    if (isFile(beside)) return beside;
  }
  // Tried last, so that an installed document wins over the one in the source tree.
  if (!sourceTreeCopy.empty() && isFile(sourceTreeCopy)) return sourceTreeCopy;
  return std::nullopt;
}

std::optional<std::filesystem::path> Pronunciations::defaultURL() {
  // /proc/self/exe, not argv[0]: argv[0] is a bare name when started through PATH.
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // An unreadable link is not an error here: the empty path makes pronunciationsLocation skip the
  // installed places.
  if (error) executable.clear();
  return pronunciationsLocation(executable, sourceTreeCopy());
}

std::optional<Pronunciations> loadPronunciationsReporting(const std::optional<std::filesystem::path>& file,
                                                          std::ostream& errors) {
  if (!file) return std::nullopt;
  // Catches every standard exception, not just PronunciationsError, so running out of memory while
  // loading also ends in a report and no rules.
  try {
    return Pronunciations::fromFile(*file);
  } catch (const std::exception& error) {
    errors << "pronunciations.json: " << error.what() << "\n";
    errors.flush();
    return std::nullopt;
  }
}

const std::optional<Pronunciations>& Pronunciations::shared() {
  // The static is initialised once even when threads race for it. A failed load is kept as well:
  // later calls return none without trying again or repeating the message.
  static const std::optional<Pronunciations> rules = [] {
    std::ostringstream report;
    std::optional<Pronunciations> loaded = loadPronunciationsReporting(defaultURL(), report);
    // Straight to the standard-error descriptor, not through any log format.
    std::string line = report.str();
    size_t written = 0;
    // write may take only part of the line, so the loop goes on from where it stopped. An error or
    // a zero count drops the rest instead of looping forever. With nothing to report the line is
    // empty and nothing is written.
    while (written < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    return loaded;
  }();
  return rules;
}

}  // namespace quillen
