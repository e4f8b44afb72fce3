/*
 * Turns a voice's config text into the sorted list of codes that a request's language value is
 * checked against. The list is handed on as an optional, and without one the check lets every text
 * code through. The refusal text is built from that same list, so it names exactly the codes the
 * check accepts.
 */
#include "quillen_voice/languages.h"

#include <algorithm>

#include "quillen_voice/text.h"

namespace quillen::voice {

std::optional<std::vector<std::string>> languagesFromConfig(const std::string& configText) {
  // With exceptions off, a broken text yields a discarded value, which the next line turns into
  // none.
  nlohmann::json config = nlohmann::json::parse(configText, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  auto languages = config.find("languages");
  if (languages == config.end() || !languages->is_object()) return std::nullopt;
  std::vector<std::string> codes;
  for (auto item = languages->begin(); item != languages->end(); ++item) codes.push_back(item.key());
  std::sort(codes.begin(), codes.end());
  return codes;
}

std::string languageMessage(const std::optional<std::vector<std::string>>& known) {
  std::string message = "language must be one of [";
  if (known) {
    for (std::size_t i = 0; i < known->size(); ++i) {
      if (i) message += ", ";
      message += "'" + (*known)[i] + "'";
    }
  }
  return message + "] or \"auto\"";
}

namespace {

// Lower-cases ASCII letters; codes of the voices are ASCII.
std::string lowerCased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<std::string> requestLanguage(const nlohmann::json* value,
                                           const std::optional<std::vector<std::string>>& known) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw LanguageError(languageMessage(known));
  std::string trimmed = trimBlanks(value->get<std::string>());
  if (trimmed.empty() || lowerCased(trimmed) == "auto") return std::nullopt;
  std::string code;
  std::size_t start = trimmed.find_first_not_of("-_");
  // Leading separators are skipped first: "-en-US" has start 1 and the next separator at 3, giving
  // "en". Without a later separator the length is huge and substr stops at the end.
  if (start != std::string::npos) code = lowerCased(trimmed.substr(start, trimmed.find_first_of("-_", start) - start));
  if (known && std::find(known->begin(), known->end(), code) == known->end()) {
    throw LanguageError(languageMessage(known));
  }
  return code;
}

}  // namespace quillen::voice
