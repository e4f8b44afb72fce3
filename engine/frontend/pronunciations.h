// Pronunciation rules: the "pronunciations.json" document that ships with the voice
// service (not with the model folder). It holds acronyms read as words, pronunciations
// of names, built-in respellings and the tables that drive link reading; the English
// lexicon turns them into its own lookups.
//
//   const std::optional<quillen::Pronunciations>& rules = quillen::Pronunciations::shared();
//   quillen::EnglishLexicon en(lexiconFile, acronymFile, rules);
//
// A Pronunciations is a plain value: copy it freely; nothing writes it after it is read.
// `shared()` may be called from any thread (one-time initialisation); the rest is pure.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillen {

// A rules document that cannot be read or has the wrong shape. what() is readable;
// for JSON faults it carries the JSON library's description.
class PronunciationsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Pronunciations {
  struct Links {
    std::vector<std::string> twoPartSuffixes;  // "two_part_suffixes": "co.uk": keep three labels
    std::vector<std::string> bareDomainTlds;   // "bare_domain_tlds": pattern pieces, matched in any case
    std::vector<std::string> spellLabels;      // "spell_labels": host labels always spelled out
  };

  std::map<std::string, std::string> acronymsAsWords;  // "acronyms_as_words": "NASA" -> "N AE1 S AH0"
  std::map<std::string, std::string> words;            // "words": written word(s) -> ARPAbet of the whole
  std::map<std::string, std::string> respell;          // "respell": written form -> plain text said instead
  Links links;                                         // "links"

  // Reads and decodes the file. Throws PronunciationsError (unreadable file, malformed
  // JSON, a missing key at either level, a value of another type). Extra keys are ignored.
  static Pronunciations fromFile(const std::filesystem::path& file);
  // Decodes a document held in memory (UTF-8 JSON); throws PronunciationsError.
  static Pronunciations fromJson(std::string_view json);

  // Where the rules document is, or none: <prefix>/share/quillen/pronunciations.json
  // (prefix = the folder above libexec/quillen/ or bin/ that holds the executable; for
  // any other folder, its parent), then pronunciations.json beside the
  // executable, then the copy in the source tree this build was made from. The executable
  // is /proc/self/exe with links resolved. Never throws.
  static std::optional<std::filesystem::path> defaultURL();

  // The rules read from defaultURL() once per process, or none when there is no document
  // or it could not be read (then one line "pronunciations.json: <error>" went to stderr).
  // Later changes of the file take effect only in a new process.
  static const std::optional<Pronunciations>& shared();
};

// The lookup of defaultURL() for a given executable path and source-tree copy; first
// existing file wins. `executable` should already have its links resolved.
std::optional<std::filesystem::path> pronunciationsLocation(const std::filesystem::path& executable,
                                                            const std::filesystem::path& sourceTreeCopy);

// What shared() does with a location: none -> none silently; a file that fails to load
// -> one line "pronunciations.json: " + what() + "\n" on `errors`, and none.
std::optional<Pronunciations> loadPronunciationsReporting(const std::optional<std::filesystem::path>& file,
                                                          std::ostream& errors);

}  // namespace quillen
