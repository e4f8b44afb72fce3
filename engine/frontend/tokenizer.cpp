/*
 * Turns text into token ids by byte-level BPE, with all tables read from a tokenizer JSON. Loading
 * checks the JSON and fills the vocabulary, merge ranks, added tokens, split pattern and byte
 * alphabet, which later calls only read. Encoding cuts out added tokens first, then normalises the
 * text between them to NFC, splits it by the pattern and merges each piece. The offset variant
 * skips added tokens and reports where each token starts in the NFC text. Merged pieces and id
 * lengths are cached behind one mutex, so const calls can run on several threads.
 */
#include "engine/frontend/tokenizer.h"

#include "common/file_read.h"

#include "engine/frontend/unicode_text.h"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <queue>
#include <system_error>
#include <unistd.h>

namespace quillen {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Real tokenizer files are a few megabytes.
constexpr std::size_t maxTokenizerBytes = std::size_t(512) << 20;

// Carries the file's name through loading so that each failure reads as name, place and problem,
// as in "tokenizer.json: model: missing".
struct Checker {
  std::string name;

  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw TokenizerError(name + ": " + where + ": " + what);
  }
  // An empty where marks the top level, so the path is then the bare key without a leading dot.
  // The result points into the parsed document and lives only as long as it does.
  const json& member(const json& object, const std::string& where, const char* key) const {
    auto found = object.find(key);
    if (found == object.end()) fail(where.empty() ? key : where + "." + key, "missing");
    return *found;
  }
  // Accepts whole numbers from 0 to the largest int, also when written as a float: 3.0 gives 3,
  // 1.5 is not an integer, and 1e12 is whole but out of range.
  int id(const json& value, const std::string& where) const {
    double number = 0;
    if (value.is_number_unsigned()) {
      if (value.get<json::number_unsigned_t>() > static_cast<json::number_unsigned_t>(std::numeric_limits<int>::max()))
        fail(where, "id out of range");
      return static_cast<int>(value.get<json::number_unsigned_t>());
    }
    // Non-negative integer literals parse as unsigned and were handled above, so parsed text gets
    // here with negative ones, which the range check at the end rejects.
    if (value.is_number_integer()) {
      number = static_cast<double>(value.get<json::number_integer_t>());
    } else if (value.is_number_float()) {
      number = value.get<double>();
      if (!std::isfinite(number) || std::floor(number) != number) fail(where, "expected an integer id");
    } else {
      fail(where, "expected an integer id");
    }
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined.
    if (number < 0 || number > std::numeric_limits<int>::max()) fail(where, "id out of range");
    return static_cast<int>(number);
  }
};

// Must agree with the byte counts toUtf8 produces, since tokensWithOffsets uses it to map those
// bytes back to text positions.
int utf8Length(UChar32 c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;  // unpaired surrogates are written as U+FFFD, also 3 bytes
  return 4;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which gives one per character.
int utf8ScalarCount(const std::string& text) {
  int count = 0;
  for (unsigned char byte : text)
    if ((byte & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

Tokenizer::Tokenizer(const fs::path& file) {
  load(common::readFileBounded(file, maxTokenizerBytes), file.filename().string());
}

Tokenizer::Tokenizer(std::string_view jsonText, std::string_view name) { load(jsonText, name); }

Tokenizer::~Tokenizer() = default;

void Tokenizer::load(std::string_view jsonText, std::string_view name) {
  const Checker check{std::string(name)};
  // Broken JSON leaves here as the library's parse_error, not as a TokenizerError.
  const json top = json::parse(jsonText.begin(), jsonText.end());
  if (!top.is_object()) check.fail("top level", "expected an object");

  const json& model = check.member(top, "", "model");
  if (!model.is_object()) check.fail("model", "expected an object");
  const json& vocab = check.member(model, "model", "vocab");
  if (!vocab.is_object()) check.fail("model.vocab", "expected an object");
  vocab_.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it)
    vocab_[it.key()] = check.id(it.value(), "model.vocab[\"" + it.key() + "\"]");

  const json& merges = check.member(model, "model", "merges");
  if (!merges.is_array()) check.fail("model.merges", "expected an array");
  ranks_.reserve(merges.size());
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const json& entry = merges[rank];
    // Both spellings of a merge become one key: "a b" and ["a", "b"] each give "a b", the form
    // merge() builds for its lookups.
    std::string key;
    if (entry.is_string()) {
      key = entry.get<std::string>();
    } else if (entry.is_array()) {
      for (std::size_t part = 0; part < entry.size(); ++part) {
        if (!entry[part].is_string())
          check.fail("model.merges[" + std::to_string(rank) + "]", "expected a string or an array of strings");
        if (part > 0) key += ' ';
        key += entry[part].get<std::string>();
      }
    } else {
      check.fail("model.merges[" + std::to_string(rank) + "]", "expected a string or an array of strings");
    }
    if (rank > static_cast<std::size_t>(std::numeric_limits<int>::max())) check.fail("model.merges", "too many merges");
    // emplace leaves an existing key alone, so in "a b", "b c", "a b" the pair "a b" keeps rank 0.
    ranks_.emplace(std::move(key), static_cast<int>(rank));  // the first position counts
  }

  const json& addedTokens = check.member(top, "", "added_tokens");
  if (!addedTokens.is_array()) check.fail("added_tokens", "expected an array");
  for (std::size_t i = 0; i < addedTokens.size(); ++i) {
    const std::string where = "added_tokens[" + std::to_string(i) + "]";
    const json& entry = addedTokens[i];
    if (!entry.is_object()) check.fail(where, "expected an object");
    const json& content = check.member(entry, where, "content");
    if (!content.is_string()) check.fail(where + ".content", "expected a string");
    AddedToken token{fromUtf8Strict(content.get_ref<const std::string&>(), name),
                     check.id(check.member(entry, where, "id"), where + ".id")};
    // Empty content would match everywhere without advancing.
    if (token.content.isEmpty()) continue;
    added_.push_back(std::move(token));
  }
  std::stable_sort(added_.begin(), added_.end(),
                   [](const AddedToken& a, const AddedToken& b) { return a.content.length() > b.content.length(); });
  // Indices go in ascending order, so each list inherits the longest-first order. The sort has to
  // come before this, and added_ must not be reordered afterwards. Reading the first unit is valid
  // because empty contents were skipped.
  for (std::size_t i = 0; i < added_.size(); ++i)
    addedByFirstUnit_[added_[i].content[0]].push_back(static_cast<int>(i));

  const json& preTokenizer = check.member(top, "", "pre_tokenizer");
  if (!preTokenizer.is_object()) check.fail("pre_tokenizer", "expected an object");
  const json& steps = check.member(preTokenizer, "pre_tokenizer", "pretokenizers");
  if (!steps.is_array()) check.fail("pre_tokenizer.pretokenizers", "expected an array");
  if (steps.empty()) check.fail("pre_tokenizer.pretokenizers", "empty");
  // Only the first step is consulted, and it must carry a pattern with a Regex.
  const std::string stepWhere = "pre_tokenizer.pretokenizers[0]";
  if (!steps[0].is_object()) check.fail(stepWhere, "expected an object");
  const json& pattern = check.member(steps[0], stepWhere, "pattern");
  if (!pattern.is_object()) check.fail(stepWhere + ".pattern", "expected an object");
  const json& regex = check.member(pattern, stepWhere + ".pattern", "Regex");
  if (!regex.is_string()) check.fail(stepWhere + ".pattern.Regex", "expected a string");
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  split_.reset(
      icu::RegexPattern::compile(fromUtf8Strict(regex.get_ref<const std::string&>(), name), 0, parseError, status));
  if (U_FAILURE(status)) {
    check.fail(stepWhere + ".pattern.Regex", std::string("invalid regular expression (") + u_errorName(status) +
                                                 " at offset " + std::to_string(parseError.offset) + ")");
  }

  // The byte alphabet: printable Latin-1 bytes stand for themselves, the
  // other 68 byte values for U+0100 upwards, in order.
  int shifted = 0;
  for (int byte = 0; byte < 256; ++byte) {
    bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
    // Bytes 0 to 32 are all shifted, so the line feed (10) becomes U+010A and the space (32)
    // U+0120. No symbol made from this table contains a plain space, which leaves the space free
    // to separate the halves of a merge key.
    UChar32 c = printable ? byte : 0x100 + shifted++;
    byteChar_[byte] = toUtf8(icu::UnicodeString(c));
  }
}

std::vector<int> Tokenizer::encode(const icu::UnicodeString& text) const {
  std::vector<int> ids;
  const char16_t* s = text.getBuffer();
  const int32_t n = text.length();
  // Start of the plain text not yet encoded. In "ab<|im_end|>cd" the marker matches at 2, so "ab"
  // is encoded, the marker's id follows, and both positions move to 12; "cd" is encoded after the
  // loop.
  int32_t pending = 0;
  int32_t i = 0;
  while (i < n) {
    const AddedToken* matched = nullptr;
    if (auto candidates = addedByFirstUnit_.find(s[i]); candidates != addedByFirstUnit_.end()) {
      // Candidates run longest first, so the first hit is the longest: "<|im_start|>" wins over
      // "<|im". The comparison uses the text as given, before NFC.
      for (int index : candidates->second) {
        const AddedToken& token = added_[static_cast<std::size_t>(index)];
        const int32_t length = token.content.length();
        if (length <= n - i && text.compare(i, length, token.content) == 0) {
          matched = &token;
          break;
        }
      }
    }
    if (!matched) {
      ++i;
      continue;
    }
    if (pending < i) encodePlain(icu::UnicodeString(text, pending, i - pending), ids);
    ids.push_back(matched->id);
    i += matched->content.length();
    pending = i;
  }
  if (pending < n) encodePlain(icu::UnicodeString(text, pending, n - pending), ids);
  return ids;
}

namespace {

icu::UnicodeString nfc(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("NFC normaliser unavailable: ") + u_errorName(status));
  icu::UnicodeString result = normalizer->normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("NFC normalisation failed: ") + u_errorName(status));
  return result;
}

// Calls visit(start, length) for every match of the pattern, left to right.
template <class Visit>
void forEachMatch(const icu::RegexPattern& pattern, const icu::UnicodeString& text, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the text without copying it, so the text must stay alive and unchanged
  // during the loop. Text that no match covers is never visited and yields no tokens.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("split pattern matcher: ") + u_errorName(status));
  while (matcher->find(status) && U_SUCCESS(status)) {
    int32_t start = matcher->start(status);
    int32_t end = matcher->end(status);
    visit(start, end - start);
  }
  // find() also returns false on an error, so without this check a failed search would look like
  // the end of the text.
  if (U_FAILURE(status)) throw std::runtime_error(std::string("split pattern: ") + u_errorName(status));
}

}  // namespace

void Tokenizer::encodePlain(const icu::UnicodeString& text, std::vector<int>& ids) const {
  const icu::UnicodeString normalized = nfc(text);
  forEachMatch(*split_, normalized, [&](int32_t start, int32_t length) {
    std::vector<int> piece = bpe(icu::UnicodeString(normalized, start, length));
    ids.insert(ids.end(), piece.begin(), piece.end());
  });
}

std::vector<int> Tokenizer::bpe(const icu::UnicodeString& piece) const {
  std::u16string key(piece.getBuffer(), static_cast<std::size_t>(piece.length()));
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
  }
  std::vector<int> ids = merge(piece);
  std::lock_guard<std::mutex> guard(lock_);
  cache_.emplace(std::move(key), ids);
  return ids;
}

// Merges by rank: each round takes the lowest-ranked adjacent pair and replaces
// every occurrence of it, left to right, skipping overlaps. Kept in a heap over a
// linked list of symbols, so a long piece costs n log n instead of n squared.
// A merge never forms a pair equal to the one just merged, so handling all
// entries of the lowest rank as one batch in left-to-right order reproduces the
// round exactly.
std::vector<int> Tokenizer::merge(const icu::UnicodeString& piece) const {
  std::string bytes = toUtf8(piece);
  const int count = static_cast<int>(bytes.size());
  std::vector<std::string> symbol(bytes.size());
  std::vector<int> next(bytes.size()), prev(bytes.size()), version(bytes.size(), 0);
  std::vector<bool> alive(bytes.size(), true);
  // One symbol per UTF-8 byte, linked by index, with -1 marking either end.
  for (int i = 0; i < count; ++i) {
    symbol[i] = byteChar_[static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)])];
    next[i] = i + 1 < count ? i + 1 : -1;
    prev[i] = i - 1;
  }

  // Versions record how often each side had grown when the pair was queued, which lets outdated
  // entries stay in the heap and be recognised later.
  struct Candidate {
    int rank, left, right, leftVersion, rightVersion;
    // With std::greater this puts the lowest rank on top, and the leftmost pair first among
    // equals.
    bool operator>(const Candidate& other) const { return rank != other.rank ? rank > other.rank : left > other.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap;
  std::string pairKey;
  auto consider = [&](int left, int right) {
    if (left < 0 || right < 0) return;
    pairKey.assign(symbol[left]).append(1, ' ').append(symbol[right]);
    if (auto found = ranks_.find(pairKey); found != ranks_.end())
      heap.push({found->second, left, right, version[left], version[right]});
  };
  for (int i = 0; i + 1 < count; ++i) consider(i, i + 1);

  while (!heap.empty()) {
    const int rank = heap.top().rank;
    // Entries of one rank come out ordered by left position.
    std::vector<Candidate> batch;
    // The whole rank is taken out before anything merges, because merging pushes new pairs that
    // may rank lower and must wait for the next round.
    while (!heap.empty() && heap.top().rank == rank) {
      batch.push_back(heap.top());
      heap.pop();
    }
    for (const Candidate& c : batch) {
      // Skips pairs that earlier merges changed. In "aaa" with merge "a a", pair (0,1) consumes
      // position 1, so (1,2) is dropped. In "cab", merging "a b" leaves positions 0 and 1 alive
      // and adjacent, and only the version shows that a queued "c a" is outdated.
      if (!alive[c.left] || !alive[c.right] || next[c.left] != c.right || version[c.left] != c.leftVersion ||
          version[c.right] != c.rightVersion)
        continue;
      // The left position absorbs the right one, so position 0 is never removed and the final walk
      // can start there.
      symbol[c.left] += symbol[c.right];
      alive[c.right] = false;
      next[c.left] = next[c.right];
      if (next[c.left] >= 0) prev[next[c.left]] = c.left;
      ++version[c.left];
      // The grown symbol has new pairs on both sides. For "abc" with merges "a b", "b c", "ab c",
      // joining "a b" queues "ab c"; the queued "b c" is then outdated, and "ab c" completes the
      // word.
      consider(prev[c.left], c.left);
      consider(c.left, next[c.left]);
    }
  }

  std::vector<int> ids;
  for (int i = count > 0 ? 0 : -1; i >= 0; i = next[i]) {
    // A symbol that is not in the vocabulary is dropped without an error: "abc" without an entry
    // for "b" gives the ids of "a" and "c".
    if (auto found = vocab_.find(symbol[i]); found != vocab_.end()) ids.push_back(found->second);
  }
  return ids;
}

// Number of source bytes a token covers, or 0 for an id outside the vocabulary. Entries use one
// alphabet character per byte, so characters are counted: the entry for "café" has 5. The table is
// filled on first use, under the lock.
int Tokenizer::idBytes(int id) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (idLengths_.empty()) {
    for (const auto& [entry, entryId] : vocab_) idLengths_[entryId] = utf8ScalarCount(entry);
  }
  auto found = idLengths_.find(id);
  return found == idLengths_.end() ? 0 : found->second;
}

std::vector<TokenOffset> Tokenizer::tokensWithOffsets(const icu::UnicodeString& text) const {
  std::vector<TokenOffset> result;
  const icu::UnicodeString normalized = nfc(text);
  std::vector<int32_t> byteMap;
  forEachMatch(*split_, normalized, [&](int32_t location, int32_t length) {
    const icu::UnicodeString piece(normalized, location, length);
    byteMap.clear();
    // Gives every UTF-8 byte of the piece the UTF-16 position of its character: "café" yields 0,
    // 1, 2, 3, 3.
    for (int32_t u = 0; u < length;) {
      UChar32 c = piece.char32At(u);
      for (int k = utf8Length(c); k > 0; --k) byteMap.push_back(u);
      u += U16_LENGTH(c);
    }
    std::size_t b = 0;
    // bpe() has released the mutex by the time idBytes() takes it; holding it across both would
    // deadlock.
    for (int id : bpe(piece)) {
      // For "café x" the second piece lies at 4, so its space and "x" start at 4 and 5. A byte
      // index past the map falls back to the end of the piece.
      int32_t start = location + (b < byteMap.size() ? byteMap[b] : length);
      result.push_back({id, start});
      b += static_cast<std::size_t>(idBytes(id));
    }
  });
  return result;
}

}  // namespace quillen
