#include "engine/frontend/english_lexicon.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstring>

#include "common/file_read.h"
#include "common/icu_pattern.h"
#include "engine/frontend/english_text.h"

namespace quillen {
namespace english {

std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) throw std::bad_alloc();
  return matcher;
}

}  // namespace english

using english::toUnicode;
using english::toUtf8;

namespace {

const icu::RegexPattern& lexWord() {
  static const icu::RegexPattern& pattern =
      common::constantPattern(u"[\\p{L}\\p{Nl}\\p{No}]+(?:['\u2019][\\p{L}\\p{Nl}\\p{No}]+)*");
  return pattern;
}

// The whole file as text; throws LexiconFileError when it is missing, unreadable or not UTF-8.
std::string readUtf8File(const std::filesystem::path& file, const char* what) {
  std::error_code error;
  if (std::filesystem::is_directory(file, error))
    throw LexiconFileError(std::string("the ") + what + " " + file.string() + " is a folder");
  std::string text;
  try {
    text = common::readFileBounded(file, static_cast<size_t>(INT32_MAX / 2));
  } catch (const common::FileReadError& error) {
    if (error.step() == common::FileReadError::Step::open)
      throw LexiconFileError(std::string("cannot open the ") + what + " " + file.string() + ": " +
                             error.code().message());
    if (error.step() == common::FileReadError::Step::tooLarge)
      throw LexiconFileError(std::string("the ") + what + " " + file.string() + " is too large");
    throw LexiconFileError(std::string("cannot read the ") + what + " " + file.string());
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND)
    throw LexiconFileError(std::string("the ") + what + " " + file.string() + " is not valid UTF-8");
  return text;
}

// Lines split at line feeds; one carriage return before each line feed belongs to the line end.
std::vector<std::string_view> fileLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (true) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    size_t lineEnd = end > at && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(text.substr(at, lineEnd - at));
    at = end + 1;
  }
  return lines;
}

bool skippedLine(std::string_view line) {
  if (!line.empty() && line.front() == '#') return true;
  icu::UnicodeString text = toUnicode(line);
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
    if (!u_isblank(text.char32At(i))) return false;
  return true;
}

std::vector<std::string> splitDropEmpty(std::string_view text, std::string_view separators) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of(separators, at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) pieces.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

std::vector<std::string_view> splitKeepEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (true) {
    size_t end = text.find(separator, at);
    if (end == std::string_view::npos) {
      fields.push_back(text.substr(at));
      return fields;
    }
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

std::vector<icu::UnicodeString> lexWords(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> words;
  for (WordRange range : lexiconWordRanges(text)) words.emplace_back(text, range.start, range.end - range.start);
  return words;
}

icu::UnicodeString joinedTlds(const std::vector<std::string>& tlds) {
  icu::UnicodeString joined;
  bool first = true;
  for (const std::string& tld : tlds) {
    if (tld.empty()) continue;  // an empty alternative would make every "word." a link
    if (!first) joined += u'|';
    joined += toUnicode(tld);
    first = false;
  }
  return joined;
}

}  // namespace

std::string fold(const icu::UnicodeString& word) {
  std::string folded;
  bool plainAscii = true;
  for (int32_t i = 0; i < word.length(); ++i)
    if (word.charAt(i) >= 0x80) plainAscii = false;
  icu::UnicodeString decomposed;
  if (plainAscii) {
    decomposed = word;
  } else {
    icu::UnicodeString apostrophes(word);
    apostrophes.findAndReplace(icu::UnicodeString(u'\u2019'), icu::UnicodeString(u'\''));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_SUCCESS(status)) decomposed = nfkd->normalize(apostrophes, status);
    if (U_FAILURE(status)) decomposed = apostrophes;
  }
  for (int32_t i = 0; i < decomposed.length(); ++i) {
    char16_t unit = decomposed.charAt(i);
    if (unit >= 0x80) continue;  // surrogates are above this too, so whole scalars go
    char c = static_cast<char>(unit);
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded;
}

std::vector<WordRange> lexiconWordRanges(const icu::UnicodeString& text) {
  std::vector<WordRange> ranges;
  auto matcher = english::matcherFor(lexWord(), text);
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status) && U_SUCCESS(status)) {
    int32_t start = matcher->start(status);
    int32_t end = matcher->end(status);
    ranges.push_back({start, end});
  }
  return ranges;
}

icu::UnicodeString linkPattern(const std::vector<std::string>& bareDomainTlds) {
  // Every alternative is linear in the text, so that one long run of characters cannot
  // stall the engine thread:
  // - E-mail: a start inside a run of local-part characters can only repeat the outcome of
  //   the run's start, so only the run's start (or where the last match ended) is tried.
  // - Scheme: at most 64 characters, so a failing start never rescans the rest of a long
  //   dotted run ("a.a.a.…"); registered schemes are far shorter.
  icu::UnicodeString pattern(
      u"(?:\\G|(?<![A-Za-z0-9._%+-]))[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+"
      u"|\\b(?:[A-Za-z][A-Za-z0-9+.-]{0,63}+://|[Ww][Ww][Ww]\\.)[^\\s<>\"]+");
  icu::UnicodeString tlds = joinedTlds(bareDomainTlds);
  if (tlds.isEmpty()) return pattern;
  // Each label is atomic: a label holds no ".", so it can end in one place only, and
  // backtracking into labels would double the work with every label.
  pattern += u"|(?<![\\w@.\\-/])(?>[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\\.)+(?i:";
  pattern += tlds;
  pattern += u")(?![\\w-])(?:/[^\\s<>\"]*)?";
  return pattern;
}

std::string EnglishLexicon::exactKey(const std::vector<std::string>& wordsAsWritten) {
  std::string key(english::exactMarker);
  for (const std::string& word : wordsAsWritten) {
    key += english::keySeparator;
    key += word;
  }
  return key;
}

std::string EnglishLexicon::foldedKey(const std::vector<std::string>& foldedWords) {
  // Every word is preceded by the separator, so no list and a list of one empty word differ.
  std::string key;
  for (const std::string& word : foldedWords) {
    key += english::keySeparator;
    key += word;
  }
  return key;
}

EnglishLexicon::EnglishLexicon(EnglishLexicon&&) noexcept = default;
EnglishLexicon& EnglishLexicon::operator=(EnglishLexicon&&) noexcept = default;
EnglishLexicon::~EnglishLexicon() = default;

EnglishLexicon::EnglishLexicon(const std::filesystem::path& lexicon, const std::filesystem::path& acronymFile,
                               const std::optional<Pronunciations>& extra) {
  std::string acronymText = readUtf8File(acronymFile, "acronym file");
  for (std::string_view line : fileLines(acronymText)) {
    if (skippedLine(line)) continue;
    std::vector<std::string> fields = splitDropEmpty(line, " \t");
    if (fields.empty()) continue;
    acronyms[fields[0]] = fields.size() == 2 && fields[1] == "joined";
  }

  size_t longestEntry = 0;
  std::string lexiconText = readUtf8File(lexicon, "lexicon file");
  for (std::string_view line : fileLines(lexiconText)) {
    if (skippedLine(line)) continue;
    std::vector<std::string_view> fields = splitKeepEmpty(line, '\t');
    if (fields.size() < 3) continue;  // no flag field: outside the format
    std::vector<icu::UnicodeString> words = lexWords(toUnicode(fields[0]));
    std::vector<std::string> keyWords;
    for (const icu::UnicodeString& word : words) keyWords.push_back(fields[2] == "exact" ? toUtf8(word) : fold(word));
    std::string key;
    size_t elements = keyWords.size();
    if (fields[2] == "exact") {
      key = exactKey(keyWords);
      elements += 1;  // the marker counts as an element of the key
    } else {
      key = foldedKey(keyWords);
    }
    std::vector<std::vector<std::string>> pieces;
    for (const std::string& piece : splitDropEmpty(fields[1], "|")) pieces.push_back(splitDropEmpty(piece, " "));
    entries[key] = std::move(pieces);
    longestEntry = std::max(longestEntry, elements);
  }

  size_t longestName = 0;
  if (extra) {
    for (const auto& [written, phones] : extra->words) {
      std::vector<std::string> keyWords;
      for (const icu::UnicodeString& word : lexWords(toUnicode(written))) keyWords.push_back(fold(word));
      longestName = std::max(longestName, keyWords.size());
      named[foldedKey(keyWords)] = splitDropEmpty(phones, " ");
    }
    for (const auto& [written, phones] : extra->acronymsAsWords) asWords[written] = splitDropEmpty(phones, " ");
    twoPart.insert(extra->links.twoPartSuffixes.begin(), extra->links.twoPartSuffixes.end());
    spellLabels.insert(extra->links.spellLabels.begin(), extra->links.spellLabels.end());

    // Each domain entry must stand as a pattern by itself, so that none can reach
    // outside its place in the alternation.
    for (const std::string& tld : extra->links.bareDomainTlds) {
      if (tld.empty()) continue;
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      std::unique_ptr<icu::RegexPattern> alone(icu::RegexPattern::compile(toUnicode(tld), 0, where, status));
      if (U_FAILURE(status))
        throw PronunciationsError("pronunciation rules: bare domain \"" + tld +
                                  "\" is not a valid pattern: " + u_errorName(status));
    }
    linkPatternText_ = linkPattern(extra->links.bareDomainTlds);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    linkRx_.reset(icu::RegexPattern::compile(linkPatternText_, 0, where, status));
    if (U_FAILURE(status)) {
      linkRx_.reset();
      throw PronunciationsError(std::string("pronunciation rules: the link pattern does not compile: ") +
                                u_errorName(status));
    }
    builtinRespell = extra->respell;
    buildRespell();
  }
  longest = static_cast<int>(std::max<size_t>({longestEntry, longestName, 1}));
}

}  // namespace quillen
