/*
 * Locates an installed program's Info.json from the program's own path and parses it. Bytes from a
 * caller and bytes from disk go through the same check of size, nesting and type, and its empty
 * optional becomes an empty object at the public functions. installPrefixOf works on the path
 * alone and never touches the disk.
 */
#include "common/bundle_info.h"

#include <vector>

#include "common/file_read.h"

namespace quillen::common {

namespace fs = std::filesystem;

namespace {

// Info.json is flat; a deep document is hostile and would cost the parser its stack.
constexpr int maxNesting = 32;

// Counts open brackets in one pass without recursion: 32 nested arrays pass, the 33rd opener
// returns true. Brackets inside strings don't count.
bool nestsTooDeep(std::string_view bytes) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (inString) {
      // Skips the escaped character too, so an escaped quote doesn't end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxNesting) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

std::optional<nlohmann::json> parsedObject(std::string_view bytes) {
  if (bytes.size() > maxBundleInfoBytes || nestsTooDeep(bytes)) return std::nullopt;
  // The false makes a syntax error give a discarded value instead of an exception.
  nlohmann::json info = nlohmann::json::parse(bytes, nullptr, false);
  if (info.is_discarded() || !info.is_object()) return std::nullopt;
  return info;
}

}  // namespace

nlohmann::json parseBundleInfo(std::string_view bytes) {
  return parsedObject(bytes).value_or(nlohmann::json::object());
}

std::optional<fs::path> installPrefixOf(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  fs::path folder = executable.parent_path();
  if (folder.filename() == "quillen" && folder.parent_path().filename() == "libexec") {
    return folder.parent_path().parent_path();
  }
  if (folder.filename() == "bin") return folder.parent_path();
  return std::nullopt;
}

nlohmann::json bundleInfoFor(const fs::path& executable) {
  if (executable.empty()) return nlohmann::json::object();
  fs::path folder = executable.parent_path();
  // libexec/quillen/<program> is two levels below the prefix, bin/<program> one.
  std::vector<fs::path> candidates;
  if (folder.filename() == "quillen" && folder.parent_path().filename() == "libexec") {
    candidates.push_back(folder.parent_path().parent_path() / "share/quillen/Info.json");
  }
  // Tried whatever the folder is called, unlike in installPrefixOf: /x/build/tool looks below
  // /x/share/quillen.
  candidates.push_back(folder.parent_path() / "share/quillen/Info.json");
  for (const fs::path& candidate : candidates) {
    std::string bytes;
    try {
      bytes = readFileBounded(candidate, maxBundleInfoBytes);
    } catch (const FileReadError&) {
      continue;
    }
    // A file that holds no usable object doesn't end the search; the next candidate gets its turn.
    if (auto info = parsedObject(bytes)) return *info;
  }
  return nlohmann::json::object();
}

}  // namespace quillen::common
