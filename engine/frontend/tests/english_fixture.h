// Small lexicon folders for the English front-end tests: files written into a fresh
// temporary folder, rules built in memory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/pronunciations.h"
#include "testing/temp_folder.h"

namespace quillen::testing {

inline icu::UnicodeString u16(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

inline std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Rules with every table empty and the given link tables.
inline Pronunciations emptyRules() { return Pronunciations{}; }

inline Pronunciations linkRules() {
  Pronunciations rules;
  rules.links.twoPartSuffixes = {"co.uk"};
  rules.links.bareDomainTlds = {"com", "org", "uk", "io"};
  return rules;
}

// A lexicon from file contents held in memory.
inline EnglishLexicon makeLexicon(const TempFolder& folder, std::string_view lexicon, std::string_view acronyms,
                                  const std::optional<Pronunciations>& rules) {
  return EnglishLexicon(folder.write("frontend/en_lexicon.tsv", lexicon),
                        folder.write("frontend/en_acronyms.txt", acronyms), rules);
}

}  // namespace quillen::testing
