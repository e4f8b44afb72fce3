// The front end: the engine's first stage. Turns the text a caller wants spoken
// into utterances, each in one language and short enough for one pass of the
// model, and keeps for every UTF-16 unit of every utterance the offset in the
// caller's text that it stands for.
//
//   quillen::FrontEndSettings settings;
//   settings.charsPerSecond = {{"en", 15}, {"ru", 14}};
//   settings.lexiconFile = folder / "frontend" / "en_lexicon.tsv";
//   settings.acronymsFile = folder / "frontend" / "en_acronyms.txt";
//   quillen::FrontEnd front(settings, quillen::Pronunciations::shared());   // reads the English lexicon
//   for (const quillen::SourcedUtterance& u : front.sourcedUtterances(text, std::nullopt))
//       speak(u.lang, u.text);   // u.source[k]: caller offset of unit k, or none
//
// Owns its English lexicon (`en`, which the engine reaches to install user
// pronunciations) and a copy of its settings. One thread at a time (the
// engine thread); sourcedUtterances keeps no state between calls.
//
// The front end is a library below the model: it knows nothing of the model's
// configuration, and the engine turns its FrontEndError into the engine's own error.
#pragma once

#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/pronunciations.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillen {

// What the front end needs from a model folder.
struct FrontEndSettings {
  std::map<std::string, double> charsPerSecond;  // the languages it may give: code -> speaking speed
  std::filesystem::path lexiconFile;             // "frontend/en_lexicon.tsv" of the model folder
  std::filesystem::path acronymsFile;            // "frontend/en_acronyms.txt" of the model folder
};

// A language code that is not in FrontEndSettings::charsPerSecond. what() is
// "unknown language <code>", the text the engine's own error carries.
class FrontEndError : public std::runtime_error {
 public:
  explicit FrontEndError(std::string language)
      : std::runtime_error("unknown language " + language), language_(std::move(language)) {}
  // The code as the run carried it.
  const std::string& language() const { return language_; }

 private:
  std::string language_;
};

// One utterance of the front end.
struct SourcedUtterance {
  std::string lang;                        // a key of settings.charsPerSecond
  icu::UnicodeString text;                 // what the model is to say
  std::vector<std::optional<int>> source;  // per UTF-16 unit of text: offset in the caller's text, or none
};

class FrontEnd {
 public:
  // Keeps a copy of the settings and builds `en` from their lexicon and acronym
  // files and `extra`. The lexicon's errors (LexiconFileError, PronunciationsError)
  // pass through unchanged.
  FrontEnd(const FrontEndSettings& settings, const std::optional<Pronunciations>& extra);

  EnglishLexicon en;                // the English lexicon, with the user's respellings
  const FrontEndSettings settings;  // the front end reads its `charsPerSecond`

  // The text's utterances in order. `language`: a code the engine has checked,
  // or none to detect it per sentence by script. Throws FrontEndError when a
  // run's code is not a key of settings.charsPerSecond (nothing is returned then);
  // an empty or all-white-space text gives no utterance and no error. When the
  // utterances do not account for every non-white-space unit of the text exactly
  // once, every source entry is none: a wrong map is never returned.
  std::vector<SourcedUtterance> sourcedUtterances(const icu::UnicodeString& text,
                                                  const std::optional<std::string>& language) const;
};

// Packs a text into utterance texts of at most max(20, floor(cps * 20)) scalars:
// sentences, cut further by pieces when too long, joined by one space (nothing
// before a piece starting with kana or a CJK ideograph). Only a single piece
// that cannot be cut (one very long word) is longer. Pure; any thread.
std::vector<icu::UnicodeString> splitUtterances(const icu::UnicodeString& text, double charsPerSecond);

// "(<[^<>]{1,40}>)(?=\S)": a tag directly followed by a character that is not white space.
const icu::RegexPattern& tagBeforeWord();
// "\S+": a run of characters that are not white space (as ICU's \s sees it);
// the engine's word timing finds the caller's words with it.
const icu::RegexPattern& nonSpaceRun();

}  // namespace quillen
