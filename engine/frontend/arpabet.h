// ARPAbet to IPA, and the ARPAbet of a word spelled letter by letter. Pure functions over
// constant tables; safe from any thread.
//
//   quillen::arpaToIPA("HH AH0 L OW1")        // "həlˈoʊ"
//   quillen::spellArpa("FBI", "")             // "EH2 F B IY2 AY1"
#pragma once

#include <string>
#include <string_view>

namespace quillen {

// Phones separated by blanks (extra blanks ignored) to UTF-8 IPA. A stress mark stands
// right before its vowel; an unknown phone contributes only its stress mark.
std::string arpaToIPA(std::string_view arpabet);

// The letters of `word` (capitals A-Z; other characters are skipped) as one ARPAbet phrase,
// the last letter with primary stress, earlier letters secondary; a non-empty `suffix`
// (a plural or possessive "s") adds the phone Z.
std::string spellArpa(std::string_view word, std::string_view suffix);

// The text with trailing characters that occur in `characters` removed (ASCII sets).
std::string_view trimmingTrailing(std::string_view text, std::string_view characters);

}  // namespace quillen
