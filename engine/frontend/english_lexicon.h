// The English lexicon: how English words, acronyms, names and links are spoken, and the
// English text pass that rewrites one English run into what the model is given.
//
//   quillen::EnglishLexicon en(folder / "frontend" / "en_lexicon.tsv",
//                              folder / "frontend" / "en_acronyms.txt",
//                              quillen::Pronunciations::shared());
//   en.setUserRespell({{"Kubernetes", "koo ber net ees"}});
//   quillen::MappedText spoken = en.applyMapped(icu::UnicodeString::fromUTF8("Visit example.com."));
//   // spoken.text: "Visit example dot com.", each word the lexicon knows replaced by its
//   // IPA reading between slashes; spoken.map[k]: UTF-16 offset in the input of unit k.
//
// Ownership: the lexicon owns all its tables and compiled patterns; it is movable, not
// copyable. The front end owns one (FrontEnd.en).
// Threads: one thread at a time (the engine thread). applyMapped and the readings only
// read; setUserRespell replaces the user respellings and the matcher.
// Errors: the constructor throws LexiconFileError for a missing, unreadable or non-UTF-8
// file (the acronym file is read first) and PronunciationsError for a link-domain entry
// of the rules that is not a valid pattern. Nothing else throws except std::bad_alloc.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/frontend/pronunciations.h"

namespace quillen {

class LexiconFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A rewritten text and, for every UTF-16 unit of it, the UTF-16 offset of the unit of
// the original text it comes from (never decreasing). map.size() == text.length().
struct MappedText {
  icu::UnicodeString text;
  std::vector<int32_t> map;
};

// The normal form of a word for case-insensitive keys: "’" -> "'", NFKD, only scalars
// below U+0080 kept, lower-cased. Returned as ASCII (UTF-8) text.
std::string fold(const icu::UnicodeString& word);

// The words of a text as the lexicon cuts them: runs of letters, letter numbers and other
// numbers (not 0-9), joined by single straight or curly apostrophes. UTF-16 ranges.
struct WordRange {
  int32_t start;
  int32_t end;
};
std::vector<WordRange> lexiconWordRanges(const icu::UnicodeString& text);

// Applies `transform` to the text outside markup tags ("<" 1-40 non-angle chars ">");
// tags are copied unchanged with their own offsets.
MappedText outsideTagsMapped(const icu::UnicodeString& text,
                             const std::function<MappedText(const icu::UnicodeString&)>& transform);

// A link match without trailing punctuation; closing brackets stay when they pair up.
icu::UnicodeString trimLink(const icu::UnicodeString& link);

class EnglishLexicon {
 public:
  // Readings give one IPA text per piece; none when the lexicon has no reading. An empty
  // list is a reading too (the words it covers are dropped from the spoken text).
  using Reading = std::optional<std::vector<std::string>>;  // UTF-8 IPA texts

  EnglishLexicon(const std::filesystem::path& lexicon, const std::filesystem::path& acronyms,
                 const std::optional<Pronunciations>& extra);
  EnglishLexicon(EnglishLexicon&&) noexcept;
  EnglishLexicon& operator=(EnglishLexicon&&) noexcept;
  ~EnglishLexicon();

  // The English text pass over one English run.
  MappedText applyMapped(const icu::UnicodeString& text) const;

  // Installs the user's written-to-say map, replacing the previous one whole, and
  // rebuilds the respelling matcher. Keys are matched literally (fully escaped); a key
  // without capitals matches in any case. Empty keys are ignored.
  void setUserRespell(std::map<std::string, std::string> userRespell);
  const std::map<std::string, std::string>& userRespell() const { return userRespell_; }

  // True when the text holds an upper-case character.
  static bool caseSensitive(const icu::UnicodeString& text);

  // --- Tables, fixed after construction (read-only for callers) ---
  // Keys of `entries` and `named` are word lists, each word preceded by U+001F (no word
  // holds a control character); an exact-case key starts with the marker U+0001 "exact".
  std::unordered_map<std::string, bool> acronyms;                                  // acronym -> joined
  std::unordered_map<std::string, std::vector<std::vector<std::string>>> entries;  // key -> pieces of phones
  int longest = 1;                                                                 // longest key, in words
  std::unordered_map<std::string, std::vector<std::string>> named;                 // folded words -> phones
  std::unordered_map<std::string, std::vector<std::string>> asWords;               // acronym as written -> phones
  std::unordered_set<std::string> twoPart;
  std::unordered_set<std::string> spellLabels;
  std::map<std::string, std::string> builtinRespell;
  bool hasLinkPattern() const { return linkRx_ != nullptr; }
  bool hasRespellPattern() const { return respellRx_ != nullptr; }

  static std::string exactKey(const std::vector<std::string>& wordsAsWritten);
  static std::string foldedKey(const std::vector<std::string>& foldedWords);

  // --- Readings used by the English pass (public so they can be tested alone) ---
  Reading name(const std::vector<icu::UnicodeString>& words) const;
  Reading asWord(const icu::UnicodeString& word) const;
  Reading lookup(const std::vector<icu::UnicodeString>& words) const;
  // `textIsMostlyCapitals`: mostlyCapitals() of the text being read; the pass computes it
  // once per text.
  Reading spelled(const icu::UnicodeString& word, bool textIsMostlyCapitals) const;
  // True when more than half of the text's letters are upper case (exactly half is not).
  static bool mostlyCapitals(const icu::UnicodeString& textBeingRead);
  static std::vector<std::string> plural(std::vector<std::string> phones, const icu::UnicodeString& suffix);

  // The words to say for a trimmed link, or none. A word is plain text, or an IPA
  // reading already between slashes.
  std::optional<std::vector<icu::UnicodeString>> linkReading(const icu::UnicodeString& link) const;
  // The replacement for one match of the respelling matcher, or none.
  std::optional<icu::UnicodeString> respelling(const icu::UnicodeString& matched) const;

  // The link pattern as compiled (for tests and benchmarks); empty without rules.
  const icu::UnicodeString& linkPatternText() const { return linkPatternText_; }

 private:
  void buildRespell();
  MappedText applyPlain(const icu::UnicodeString& segment) const;
  MappedText hintWords(const icu::UnicodeString& text) const;
  MappedText lexiconWords(const icu::UnicodeString& text) const;

  std::map<std::string, std::string> userRespell_;
  std::unique_ptr<icu::RegexPattern> linkRx_;
  icu::UnicodeString linkPatternText_;
  std::unique_ptr<icu::RegexPattern> respellRx_;
  // Lower-cased keys without capitals, per map, for the case-insensitive lookup.
  std::unordered_map<std::string, std::string> userAnyCase_;
  std::unordered_map<std::string, std::string> builtinAnyCase_;
};

// The respelling matcher's pattern for a set of keys, every key escaped so that each
// character matches literally (exposed for tests). Empty when no non-empty key is given.
icu::UnicodeString respellPattern(const std::vector<icu::UnicodeString>& keys);

// The link pattern for a list of bare-domain top-level domains (empty entries dropped;
// without any, the bare-domain alternative is left out).
icu::UnicodeString linkPattern(const std::vector<std::string>& bareDomainTlds);

}  // namespace quillen
