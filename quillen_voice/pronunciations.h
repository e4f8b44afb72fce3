// The user's pronunciation list: pairs of a written form and what to say for it,
// kept in one JSON file {"entries": [{"say", "written"}]} in the per-user container
// (or at $QUILLEN_USER_PRONUNCIATIONS), looked up anew at every read and write.
// Pure functions apart from the file; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillen_voice/settings.h"

namespace quillen::voice {

// A refused list: the message and the 0-based index of the offending entry (none
// for the list as a whole).
class PronunciationError : public std::runtime_error {
 public:
  PronunciationError(const std::string& message, std::optional<std::size_t> index)
      : std::runtime_error(message), index(index) {}
  std::optional<std::size_t> index;
};

struct PronunciationEntry {
  std::string written;
  std::string say;
  bool operator==(const PronunciationEntry&) const = default;
};
using PronunciationList = std::vector<PronunciationEntry>;

// The list file; none when the variable is unset and there is no container.
std::optional<std::filesystem::path> pronunciationsFile();

// Checks and normalises the value that should be the array of entries; the first
// failing rule throws PronunciationError with its message and index.
PronunciationList validPronunciations(const nlohmann::json& value, const Settings& limits);

// The entries as the JSON array of {"written", "say"} objects.
nlohmann::json pronunciationsJson(const PronunciationList& entries);

// The written-to-say map the engine gets.
std::map<std::string, std::string> writtenToSay(const PronunciationList& entries);

// The stored list; empty when the file is missing, unreadable or breaks any rule.
PronunciationList userPronunciations(const Settings& limits);

// Replaces the file atomically with {"entries": ...} (sorted keys, pretty printed):
// temp file in the same folder, fsync, rename. Throws std::runtime_error with the
// system's text when writing fails; the old file then stays as it was.
void writePronunciationsFile(const std::filesystem::path& file, const PronunciationList& entries);

}  // namespace quillen::voice
