/*
 * Looks up how English words are pronounced, for the EnglishLexicon methods that read names,
 * acronyms said as words, ordinary entries and spelled-out acronyms. Each takes the written form,
 * searches its own table for ARPAbet phones and returns them as IPA, or none when it has no
 * reading. Endings such as "'s" are split off by a pattern or by hand, and their sound is added to
 * the phones before the conversion.
 */
#include <unicode/uchar.h>

#include "common/icu_pattern.h"
#include "engine/frontend/arpabet.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/english_text.h"

namespace quillen {

using english::toUtf8;

namespace {

// The base is matched lazily so that a final "s" falls into group 2: "NASAs" gives "NASA" and "s",
// where a greedy base would swallow it. The "$" is what makes the lazy base grow beyond its
// two-letter minimum.
const icu::RegexPattern& capsRx() {
  static const icu::RegexPattern& pattern = common::constantPattern(u"([A-Z][A-Za-z]{1,9}?)((?:['\u2019]?s)?)$");
  return pattern;
}

// Needs no lazy match, since the base takes capitals only and the "s" is small: "FBIs" gives "FBI"
// and "s".
const icu::RegexPattern& acronymRx() {
  static const icu::RegexPattern& pattern = common::constantPattern(u"([A-Z]{2,6})((?:['\u2019]?s)?)");
  return pattern;
}

struct BaseAndSuffix {
  icu::UnicodeString base;
  icu::UnicodeString suffix;
};

// Group 1 and 2 of a pattern applied at the start of the word, when the match is the whole word.
std::optional<BaseAndSuffix> wholeWordMatch(const icu::RegexPattern& pattern, const icu::UnicodeString& word) {
  auto matcher = english::matcherFor(pattern, word);
  UErrorCode status = U_ZERO_ERROR;
  // lookingAt ties the match to the start only. The comparison with the word's length rejects the
  // rest, such as a seven-capital word of which acronymRx matches six.
  if (!matcher->lookingAt(status) || U_FAILURE(status)) return std::nullopt;
  if (matcher->end(status) != word.length()) return std::nullopt;
  BaseAndSuffix parts{matcher->group(1, status), matcher->group(2, status)};
  if (U_FAILURE(status)) return std::nullopt;
  return parts;
}

std::string joined(const std::vector<std::string>& phones) {
  std::string text;
  for (size_t i = 0; i < phones.size(); ++i) {
    if (i) text += ' ';
    text += phones[i];
  }
  return text;
}

// Accepts the straight and the curly apostrophe; both are one UTF-16 unit, which lookup relies on
// when it cuts two units.
bool endsInPossessive(const icu::UnicodeString& word) {
  int32_t n = word.length();
  return n >= 2 && word.charAt(n - 1) == u's' && (word.charAt(n - 2) == u'\'' || word.charAt(n - 2) == u'\u2019');
}

}  // namespace

// Only whether `suffix` is empty matters, not its text. The last phone, without its stress digit,
// picks the sound: after a hissing sound IH0 Z, after another voiceless consonant S, otherwise Z.
// So "K AE1 T" gains S, and "N AE1 S AH0" gains Z.
std::vector<std::string> EnglishLexicon::plural(std::vector<std::string> phones, const icu::UnicodeString& suffix) {
  if (suffix.isEmpty() || phones.empty()) return phones;
  std::string_view last = trimmingTrailing(phones.back(), "012");
  if (last == "S" || last == "Z" || last == "SH" || last == "ZH" || last == "CH" || last == "JH") {
    phones.push_back("IH0");
    phones.push_back("Z");
  } else if (last == "P" || last == "T" || last == "K" || last == "F" || last == "TH") {
    phones.push_back("S");
  } else {
    phones.push_back("Z");
  }
  return phones;
}

// Several words are looked up as one key and give a single IPA string for the whole name. No
// possessive is removed here.
EnglishLexicon::Reading EnglishLexicon::name(const std::vector<icu::UnicodeString>& words) const {
  std::vector<std::string> key;
  for (const icu::UnicodeString& word : words) key.push_back(fold(word));
  auto found = named.find(foldedKey(key));
  if (found == named.end()) return std::nullopt;
  return std::vector<std::string>{arpaToIPA(joined(found->second))};
}

// The word as written is tried before any ending is split off, so an entry that itself ends in "s"
// is found whole. The key is not folded: capitals matter.
EnglishLexicon::Reading EnglishLexicon::asWord(const icu::UnicodeString& word) const {
  if (auto found = asWords.find(toUtf8(word)); found != asWords.end())
    return std::vector<std::string>{arpaToIPA(joined(found->second))};
  std::optional<BaseAndSuffix> parts = wholeWordMatch(capsRx(), word);
  // With an empty suffix the base is the word itself, which the search above has already missed.
  if (!parts || parts->suffix.isEmpty()) return std::nullopt;
  auto found = asWords.find(toUtf8(parts->base));
  if (found == asWords.end()) return std::nullopt;
  return std::vector<std::string>{arpaToIPA(joined(plural(found->second, parts->suffix)))};
}

// The words as written come first, then the last one without its possessive ending. With an entry
// "new york" in two pieces, "new york's" misses at first, then matches, and its last piece Y AO1 R
// K gains S. The result has one IPA string per piece of the entry.
EnglishLexicon::Reading EnglishLexicon::lookup(const std::vector<icu::UnicodeString>& words) const {
  struct Candidate {
    std::vector<icu::UnicodeString> words;
    bool possessive;
  };
  std::vector<Candidate> candidates{{words, false}};
  if (!words.empty() && endsInPossessive(words.back())) {
    Candidate shortened{words, true};
    icu::UnicodeString& last = shortened.words.back();
    last.truncate(last.length() - 2);  // the apostrophe and the "s", one unit each
    candidates.push_back(std::move(shortened));
  }
  for (const Candidate& candidate : candidates) {
    std::vector<std::string> written, folded;
    for (const icu::UnicodeString& word : candidate.words) {
      written.push_back(toUtf8(word));
      folded.push_back(fold(word));
    }
    // The exact spelling goes before the folded one, so an entry stored for one particular
    // capitalisation wins over the general one.
    auto found = entries.find(exactKey(written));
    if (found == entries.end()) found = entries.find(foldedKey(folded));
    if (found == entries.end()) continue;
    // A copy, because the possessive changes the last piece and the table must stay as it is.
    std::vector<std::vector<std::string>> pieces = found->second;
    if (candidate.possessive && !pieces.empty() && !pieces.back().empty())
      pieces.back() = plural(std::move(pieces.back()), u"'s");
    std::vector<std::string> reading;
    for (const std::vector<std::string>& piece : pieces) reading.push_back(arpaToIPA(joined(piece)));
    // An entry without pieces returns an empty list, which is not the same as none: the words were
    // found.
    return reading;
  }
  return std::nullopt;
}

// Strictly more than half of the letters must be capitals: "OK no" has 2 of 4 and does not count.
// Digits, marks and spaces are left out, while letters without case, such as kanji, count as
// letters and so lower the share. A text without letters gives false.
bool EnglishLexicon::mostlyCapitals(const icu::UnicodeString& textBeingRead) {
  size_t letters = 0, capitals = 0;
  for (int32_t i = 0; i < textBeingRead.length(); i = textBeingRead.moveIndex32(i, 1)) {
    UChar32 c = textBeingRead.char32At(i);
    int8_t category = u_charType(c);
    bool isAlpha = category == U_UPPERCASE_LETTER || category == U_LOWERCASE_LETTER || category == U_TITLECASE_LETTER ||
                   category == U_MODIFIER_LETTER || category == U_OTHER_LETTER;
    if (!isAlpha) continue;
    ++letters;
    if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) ++capitals;
  }
  return letters > 0 && capitals * 2 > letters;
}

// Only acronyms in the table are spelled. The flag stored with each chooses between one IPA string
// for all the letters and one string per letter.
EnglishLexicon::Reading EnglishLexicon::spelled(const icu::UnicodeString& word, bool textIsMostlyCapitals) const {
  std::optional<BaseAndSuffix> parts = wholeWordMatch(acronymRx(), word);
  if (!parts) return std::nullopt;
  std::string letters = toUtf8(parts->base);
  auto found = acronyms.find(letters);
  if (found == acronyms.end()) return std::nullopt;
  if (textIsMostlyCapitals) return std::nullopt;  // in shouting text capitals are ordinary words
  std::string suffix = toUtf8(parts->suffix);
  if (found->second) return std::vector<std::string>{arpaToIPA(spellArpa(letters, suffix))};
  std::vector<std::string> reading;
  // Going byte by byte is correct because acronymRx lets only A-Z into the base. The suffix goes
  // with the last letter alone: "FBI's" gives "F", "B" and "I" with "'s".
  for (size_t i = 0; i < letters.size(); ++i) {
    bool last = i + 1 == letters.size();
    reading.push_back(arpaToIPA(spellArpa(letters.substr(i, 1), last ? suffix : "")));
  }
  return reading;
}

}  // namespace quillen
