// The "language" field of the speech requests, checked against the installed voice's
// language codes. Pure functions; the cached list lives in Service.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillen::voice {

// A refused language value; what() begins "language must be one of [", which the
// command-line tool looks for.
class LanguageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sorted language codes of a voice's config.json text: the keys of its
// "languages" object; none when the text is not such an object.
std::optional<std::vector<std::string>> languagesFromConfig(const std::string& configText);

// The refusal message for a known list (empty brackets without one).
std::string languageMessage(const std::optional<std::vector<std::string>>& known);

// Checks a request's "language" value (nullptr when the key is absent): none for no
// language (absent, null, blank, "auto" in any case), else the lower-cased code
// before the first "-" or "_". Throws LanguageError for a non-text value, or a code
// that a known list lacks; with no list known, any text code passes.
std::optional<std::string> requestLanguage(const nlohmann::json* value,
                                           const std::optional<std::vector<std::string>>& known);

}  // namespace quillen::voice
