/*
 * Builds the matcher for words that have a user or built-in respelling and looks up the text that
 * replaces them. buildRespell merges the keys of both maps, has respellPattern turn them into one
 * regular expression, and fills a lower-cased lookup map for each source. respelling then takes a
 * matched text and finds its value. Both halves rest on caseSensitive: a key with a capital
 * matches only as written, a key without one in any case. The expression and lookup maps must come
 * from the same keys, so setUserRespell rebuilds them together.
 */
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/english_text.h"

namespace quillen {

using english::toUnicode;
using english::toUtf8;

namespace {

// The root locale keeps the result independent of the machine's settings; under a Turkish default
// locale "I" would lower to a dotless i and miss its key.
icu::UnicodeString lowered(const icu::UnicodeString& text) {
  icu::UnicodeString copy(text);
  copy.toLower(icu::Locale::getRoot());
  return copy;
}

icu::UnicodeString uppered(const icu::UnicodeString& text) {
  icu::UnicodeString copy(text);
  copy.toUpper(icu::Locale::getRoot());
  return copy;
}

// Every scalar but ASCII letters and digits becomes \x{…}: nothing of a key can be read as
// pattern syntax (\Q…\E would end at a "\E" inside the key).
void appendEscaped(icu::UnicodeString& pattern, const icu::UnicodeString& key) {
  for (int32_t i = 0; i < key.length(); i = key.moveIndex32(i, 1)) {
    UChar32 c = key.char32At(i);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      pattern += static_cast<char16_t>(c);
      continue;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(c));
    pattern += icu::UnicodeString(hex, -1, US_INV);
  }
}

icu::UnicodeString canonical(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString normal = nfc->normalize(text, status);
  return U_SUCCESS(status) ? normal : text;
}

std::unordered_map<std::string, std::string> anyCaseKeys(const std::map<std::string, std::string>& respell) {
  std::unordered_map<std::string, std::string> keys;
  for (const auto& [key, value] : respell) {
    icu::UnicodeString text = toUnicode(key);
    // A case-sensitive key stays out of this map; otherwise "nasa" would pick up the respelling of
    // "NASA".
    if (key.empty() || EnglishLexicon::caseSensitive(text)) continue;
    keys.emplace(toUtf8(lowered(text)), value);  // the first key in map order wins
  }
  return keys;
}

}  // namespace

// True when at least one user-perceived character is a capital: "iPhone" is case-sensitive, "new
// york" and "42" are not.
bool EnglishLexicon::caseSensitive(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
      if (u_hasBinaryProperty(text.char32At(i), UCHAR_UPPERCASE)) return true;
    return false;
  }
  characters->setText(text);
  int32_t start = characters->first();
  for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
    icu::UnicodeString character(text, start, end - start);
    bool singleScalar = character.countChar32() == 1;
    // The property also catches capitals that have no lower-case mapping, such as U+1D400.
    if (singleScalar && u_hasBinaryProperty(character.char32At(0), UCHAR_UPPERCASE)) return true;
    // Covers characters of several scalars, such as E plus a combining acute; the second test
    // keeps out digits and other caseless text, which both mappings leave alone.
    if (uppered(character) == character && lowered(character) != character) return true;
  }
  return false;
}

icu::UnicodeString respellPattern(const std::vector<icu::UnicodeString>& keyList) {
  std::vector<icu::UnicodeString> keys;
  for (const icu::UnicodeString& key : keyList)
    if (!key.isEmpty()) keys.push_back(key);
  if (keys.empty()) return {};
  // Longer keys first, so that "New York" wins over "New" at the same place.
  std::vector<std::pair<icu::UnicodeString, icu::UnicodeString>> ordered;  // (canonical, key)
  for (const icu::UnicodeString& key : keys) ordered.emplace_back(canonical(key), key);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.second.length() != b.second.length()) return a.second.length() > b.second.length();
    return a.first.compareCodePointOrder(b.first) < 0;
  });
  // The lookarounds refuse a letter, digit or underscore on either side, so "cat" is not found in
  // "cats". For "New York" and "cat" the middle part becomes (?:New\x{20}York|(?i:cat)).
  icu::UnicodeString pattern(u"(?<![\\p{L}\\p{N}_])(?:");
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (i) pattern += u'|';
    const icu::UnicodeString& key = ordered[i].second;
    bool anyCase = !EnglishLexicon::caseSensitive(key);
    if (anyCase) pattern += u"(?i:";
    appendEscaped(pattern, key);
    if (anyCase) pattern += u')';
  }
  pattern += u")(?![\\p{L}\\p{N}_])";
  return pattern;
}

void EnglishLexicon::setUserRespell(std::map<std::string, std::string> userRespell) {
  userRespell_ = std::move(userRespell);
  buildRespell();
}

void EnglishLexicon::buildRespell() {
  std::set<std::string> allKeys;
  for (const auto& entry : builtinRespell) allKeys.insert(entry.first);
  for (const auto& entry : userRespell_) allKeys.insert(entry.first);
  std::vector<icu::UnicodeString> keys;
  for (const std::string& key : allKeys) keys.push_back(toUnicode(key));
  icu::UnicodeString pattern = respellPattern(keys);
  userAnyCase_ = anyCaseKeys(userRespell_);
  builtinAnyCase_ = anyCaseKeys(builtinRespell);
  // Without a single non-empty key there is no matcher; an empty pattern would match at every
  // position.
  if (pattern.isEmpty()) {
    respellRx_.reset();
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, 0, where, status));
  // Every key is escaped, so only running out of memory can get here.
  if (U_FAILURE(status)) throw std::runtime_error(std::string("respelling matcher: ") + u_errorName(status));
  respellRx_ = std::move(compiled);
}

std::optional<icu::UnicodeString> EnglishLexicon::respelling(const icu::UnicodeString& matched) const {
  std::string exact = toUtf8(matched);
  std::string anyCase = toUtf8(lowered(matched));
  // The user's source is tried in full, exact spelling and then any case, before the built-in one.
  // A user key "nasa" therefore beats a built-in "NASA" even when the text has "NASA".
  for (auto [map, lowerKeys] :
       {std::pair{&userRespell_, &userAnyCase_}, std::pair{&builtinRespell, &builtinAnyCase_}}) {
    if (auto found = map->find(exact); found != map->end()) return toUnicode(found->second);
    if (auto found = lowerKeys->find(anyCase); found != lowerKeys->end()) return toUnicode(found->second);
  }
  return std::nullopt;
}

}  // namespace quillen
