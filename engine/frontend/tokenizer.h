// Byte-level BPE tokenizer read from a model folder's tokenizer.json.
//
//   quillen::Tokenizer tok(folder / "tokenizer.json");   // throws on a bad file
//   std::vector<int> ids = tok.encode(prompt);               // added tokens recognised
//   for (auto [id, start] : tok.tokensWithOffsets(text)) ...  // start: UTF-16 offset in NFC(text)
//
// Encoding: added tokens (chat markers) are matched verbatim anywhere in the raw
// text, longest first; the text between them is normalised to NFC, cut by the
// file's split pattern, mapped byte by byte to the byte alphabet and merged by
// rank. Encoding never fails: symbols missing from the vocabulary are dropped,
// text the split pattern does not cover is skipped.
//
// Threads: encode and tokensWithOffsets may be called from several threads at
// once; the merge cache and the id-length table are guarded by the tokenizer's
// own lock, which is never held while a piece is merged. Not copyable or movable.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillen {

// A tokenizer.json that is structurally wrong; what() names the key at fault.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TokenOffset {
  int id = 0;
  int start = 0;  // UTF-16 offset in the NFC form of the text
  bool operator==(const TokenOffset&) const = default;
};

class Tokenizer {
 public:
  struct AddedToken {
    icu::UnicodeString content;  // never empty (empty entries are ignored)
    int id = 0;
  };

  // Reads the file. Throws std::filesystem::filesystem_error (unreadable),
  // nlohmann::json::parse_error (not JSON), TokenizerError (wrong structure,
  // invalid split pattern).
  explicit Tokenizer(const std::filesystem::path& file);
  // The same from the file's text; `name` is used in error messages.
  Tokenizer(std::string_view jsonText, std::string_view name);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The ids of the text, with added tokens recognised anywhere.
  std::vector<int> encode(const icu::UnicodeString& text) const;

  // The ids of the text without added-token recognition, each with the UTF-16
  // offset where its first character starts in the NFC form of the text.
  std::vector<TokenOffset> tokensWithOffsets(const icu::UnicodeString& text) const;

  // Read access to the tables, for tests and tools.
  const std::vector<AddedToken>& added() const { return added_; }
  std::size_t vocabSize() const { return vocab_.size(); }

 private:
  void load(std::string_view jsonText, std::string_view name);
  void encodePlain(const icu::UnicodeString& text, std::vector<int>& ids) const;
  std::vector<int> bpe(const icu::UnicodeString& piece) const;
  std::vector<int> merge(const icu::UnicodeString& piece) const;
  int idBytes(int id) const;

  std::unordered_map<std::string, int> vocab_;                       // entry (UTF-8 of byte-alphabet text) -> id
  std::unordered_map<std::string, int> ranks_;                       // "left right" -> rank, lower merges first
  std::vector<AddedToken> added_;                                    // longest content first, file order on ties
  std::unordered_map<char16_t, std::vector<int>> addedByFirstUnit_;  // first code unit -> indexes into added_
  std::unique_ptr<icu::RegexPattern> split_;                         // the file's split pattern
  std::string byteChar_[256];                                        // byte -> its alphabet character, UTF-8

  mutable std::mutex lock_;                                             // guards the two below
  mutable std::unordered_map<std::u16string, std::vector<int>> cache_;  // piece -> ids, never emptied
  mutable std::unordered_map<int, int> idLengths_;                      // id -> bytes, built on first use
};

}  // namespace quillen
