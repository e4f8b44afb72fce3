/*
 * Locates, checks, loads and stores the user's list of written forms and what to say for them. A
 * list sent in a request and the list in the stored file go through the same validPronunciations,
 * so stored entries must meet the current limits as strictly as new ones. Loading turns the
 * failures it handles into an empty list, while checking and writing report theirs by exception.
 */
#include "quillen_voice/pronunciations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "quillen_voice/http.h"
#include "common/atomic_file.h"
#include "common/file_read.h"
#include "quillen_voice/platform/paths.h"
#include "quillen_voice/text.h"

namespace quillen::voice {

namespace fs = std::filesystem;

// The environment variable wins over the container, so setting it redirects the list even when a
// container exists.
std::optional<fs::path> pronunciationsFile() {
  if (auto file = platform::environmentValue("QUILLEN_USER_PRONUNCIATIONS")) return fs::path(*file);
  if (auto container = platform::containerFolder()) return *container / "user-pronunciations.json";
  return std::nullopt;
}

namespace {

std::string decimal(std::size_t value) { return std::to_string(value); }

// Covers tabs and line breaks (Cc) as well as invisible characters such as the soft hyphen and the
// zero width joiner (Cf).
bool isControlOrFormat(char32_t scalar) {
  int8_t type = u_charType(static_cast<UChar32>(scalar));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// The number mask spans every Unicode number category, so "½" passes as well as "5".
bool isLetterOrNumber(char32_t scalar) {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

template <class Test>
bool anyScalar(const std::string& text, Test test) {
  for (std::size_t position = 0; position < text.size();) {
    if (test(nextScalar(text, position))) return true;
  }
  return false;
}

// Every run of white space (line breaks included) becomes one blank.
std::string collapseWhiteSpace(const std::string& text) {
  std::string collapsed;
  bool inRun = false;
  for (std::size_t position = 0; position < text.size();) {
    std::size_t at = position;
    char32_t scalar = nextScalar(text, position);
    if (isWhiteSpaceOrNewline(scalar)) {
      if (!inRun) collapsed.push_back(' ');
      inRun = true;
    } else {
      collapsed.append(text, at, position - at);
      inRun = false;
    }
  }
  return collapsed;
}

}  // namespace

// All or nothing: the first bad entry throws and the entries kept so far are lost. The order of
// the input is preserved.
PronunciationList validPronunciations(const nlohmann::json& value, const Settings& limits) {
  if (!value.is_array()) throw PronunciationError("entries must be an array", std::nullopt);
  if (value.size() > limits.maxPronunciations) {
    throw PronunciationError("at most " + decimal(limits.maxPronunciations) + " entries", std::nullopt);
  }
  PronunciationList kept;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const nlohmann::json& element = value[i];
    auto written = element.is_object() ? element.find("written") : element.end();
    auto say = element.is_object() ? element.find("say") : element.end();
    // The object test comes first, so the iterators are compared with end() only when the element
    // really is an object.
    if (!element.is_object() || written == element.end() || say == element.end() || !written->is_string() ||
        !say->is_string()) {
      throw PronunciationError("each entry needs \"written\" and \"say\" strings", i);
    }
    std::string writtenText = trimWhiteSpaceAndNewlines(written->get<std::string>());
    // Blanks are collapsed before the control character test below, so a line break inside "say"
    // turns into a blank and passes, whereas one inside "written" is refused.
    std::string sayText = collapseWhiteSpace(trimWhiteSpaceAndNewlines(say->get<std::string>()));

    std::size_t writtenLength = characterCount(writtenText);
    if (writtenLength < 1 || writtenLength > limits.maxWritten || !anyScalar(writtenText, isLetterOrNumber) ||
        anyScalar(writtenText, isControlOrFormat)) {
      throw PronunciationError(
          "\"written\" must be 1 to " + decimal(limits.maxWritten) + " characters with a letter or digit", i);
    }
    std::size_t sayLength = characterCount(sayText);
    if (sayLength < 1 || sayLength > limits.maxSaid || sayText.find_first_of("/<>") != std::string::npos ||
        anyScalar(sayText, isControlOrFormat)) {
      throw PronunciationError(
          "\"say\" must be 1 to " + decimal(limits.maxSaid) + " characters of plain words (no / < >)", i);
    }
    // Compared after trimming and byte for byte: " Dr" repeats "Dr", but "dr" is a separate entry.
    // The index reported is that of the later one.
    for (const PronunciationEntry& earlier : kept) {
      if (earlier.written == writtenText) throw PronunciationError("\"" + writtenText + "\" is in the list twice", i);
    }
    kept.push_back({std::move(writtenText), std::move(sayText)});
  }
  return kept;
}

nlohmann::json pronunciationsJson(const PronunciationList& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const PronunciationEntry& entry : entries) array.push_back({{"written", entry.written}, {"say", entry.say}});
  return array;
}

std::map<std::string, std::string> writtenToSay(const PronunciationList& entries) {
  std::map<std::string, std::string> map;
  for (const PronunciationEntry& entry : entries) map[entry.written] = entry.say;
  return map;
}

PronunciationList userPronunciations(const Settings& limits) {
  auto file = pronunciationsFile();
  if (!file) return {};
  std::string content;
  try {
    // Far above the largest list this service writes.
    content = common::readFileBounded(*file, std::size_t(16) << 20);
  } catch (const common::FileReadError&) {
    return {};
  }
  // Measured on the raw text, so a document nested too deeply never reaches the parser.
  if (jsonNesting(content) > maxJsonNesting) return {};
  nlohmann::json document = nlohmann::json::parse(content, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return {};
  auto entries = document.find("entries");
  try {
    // A file without "entries" counts as an empty list, unlike a PUT body. One bad entry, or a
    // limit lowered below the stored count, makes the whole list read as empty.
    return validPronunciations(entries == document.end() ? nlohmann::json::array() : *entries, limits);
  } catch (const PronunciationError&) {
    return {};
  }
}

void writePronunciationsFile(const fs::path& file, const PronunciationList& entries) {
  nlohmann::json document = {{"entries", pronunciationsJson(entries)}};
  // Non-ASCII text is written as it is, not as escapes. Invalid UTF-8 becomes U+FFFD, where the
  // default handler would throw.
  std::string bytes = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  bytes.push_back('\n');

  common::writeFileAtomically(file, bytes, 0644);
}

}  // namespace quillen::voice
