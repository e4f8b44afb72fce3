/*
 * Turns a web or email address found in English text into the words to say for it. trimLink first
 * cuts off the punctuation that belongs to the surrounding sentence; linkReading then reduces the
 * link to its host, shortens that to its main labels and reads each label as a word or letter by
 * letter. The lexicon's tables of two-part suffixes and spelled labels decide the cases that the
 * letters alone do not.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "engine/frontend/arpabet.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/english_text.h"

namespace quillen {

using english::toUnicode;
using english::toUtf8;

namespace {

int32_t countOf(const icu::UnicodeString& text, char16_t unit) {
  int32_t count = 0;
  for (int32_t i = 0; i < text.length(); ++i)
    if (text.charAt(i) == unit) ++count;
  return count;
}

// Covers every Unicode number category, not just 0-9. An empty label would count as a number, but
// splitDropEmpty yields none.
bool onlyNumbers(const icu::UnicodeString& label) {
  for (int32_t i = 0; i < label.length(); i = label.moveIndex32(i, 1))
    if ((U_GET_GC_MASK(label.char32At(i)) & U_GC_N_MASK) == 0) return false;
  return true;
}

bool onlyAsciiLetters(const icu::UnicodeString& part) {
  for (int32_t i = 0; i < part.length(); ++i) {
    char16_t c = part.charAt(i);
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
  }
  return true;
}

// "y" counts as a vowel, so a label such as "my" is read as a word, while "bbc" has none and is
// spelled.
bool hasVowel(const icu::UnicodeString& part) {
  for (int32_t i = 0; i < part.length(); ++i) {
    char16_t c = part.charAt(i);
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c == u'a' || c == u'e' || c == u'i' || c == u'o' || c == u'u' || c == u'y') return true;
  }
  return false;
}

std::vector<icu::UnicodeString> splitDropEmpty(const icu::UnicodeString& text, char16_t separator) {
  std::vector<icu::UnicodeString> parts;
  int32_t start = 0;
  // Runs one step past the end so that the last part is closed like the others; "a..b" gives "a"
  // and "b".
  for (int32_t i = 0; i <= text.length(); ++i) {
    if (i < text.length() && text.charAt(i) != separator) continue;
    if (i > start) parts.emplace_back(text, start, i - start);
    start = i + 1;
  }
  return parts;
}

}  // namespace

// A closer goes only while it outnumbers its openers. "x.org/a_(b))." loses the full stop, then
// one ")" because 2 > 1, and stops at "x.org/a_(b)" where the counts are equal.
icu::UnicodeString trimLink(const icu::UnicodeString& link) {
  static const char16_t trailing[] = u".,;:!?'\"\u2019\u201D";
  // Counted once and kept up to date as closers go: recounting for each one
  // made a long run of ")" cost the square of its length.
  int32_t opening = countOf(link, u'('), closing = countOf(link, u')');
  int32_t openingSquare = countOf(link, u'['), closingSquare = countOf(link, u']');
  int32_t length = link.length();
  while (length > 0) {
    char16_t last = link.charAt(length - 1);
    // The 10 is the number of characters in the list, without its terminating zero; change both
    // together.
    bool punctuation = std::char_traits<char16_t>::find(trailing, 10, last) != nullptr;
    bool strayParenthesis = last == u')' && closing > opening;
    bool strayBracket = last == u']' && closingSquare > openingSquare;
    if (!punctuation && !strayParenthesis && !strayBracket) break;
    if (strayParenthesis) --closing;
    if (strayBracket) --closingSquare;
    --length;
  }
  return icu::UnicodeString(link, 0, length);
}

std::optional<std::vector<icu::UnicodeString>> EnglishLexicon::linkReading(const icu::UnicodeString& link) const {
  bool email = false, address = false;
  icu::UnicodeString host;
  // With a slash present, the "@" may be part of a path or of user information, so such a link is
  // handled as an address below.
  if (link.indexOf(u'@') >= 0 && link.indexOf(u'/') < 0) {
    email = true;
    host = icu::UnicodeString(link, link.indexOf(u'@') + 1);
  } else {
    icu::UnicodeString rest(link);
    if (int32_t scheme = rest.indexOf(u"://"); scheme >= 0) {
      rest.remove(0, scheme + 3);
      address = true;
    }
    // The path, query and fragment go first, so that an "@" or ":" inside them is not taken for
    // user information or a port: "x.org/@me" leaves "x.org".
    for (int32_t i = 0; i < rest.length(); ++i) {
      char16_t c = rest.charAt(i);
      if (c == u'/' || c == u'?' || c == u'#') {
        rest.truncate(i);
        address = true;
        break;
      }
    }
    // User information must go before the port: in "user:pw@host:80" the first colon is not the
    // port's.
    if (int32_t at = rest.lastIndexOf(u'@'); at >= 0) rest.remove(0, at + 1);
    if (int32_t port = rest.indexOf(u':'); port >= 0) rest.truncate(port);
    host = rest;
  }
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless letter and miss the tables.
  host.toLower(icu::Locale::getRoot());
  std::vector<icu::UnicodeString> labels = splitDropEmpty(host, u'.');
  if (!labels.empty() && labels.front() == u"www") {
    labels.erase(labels.begin());
    address = true;
  }
  if (labels.empty()) return std::nullopt;

  // Normally the last two labels are kept, or three after a two-part suffix: with "co.uk" in the
  // table, "news.bbc.co.uk" becomes "bbc.co.uk".
  size_t keep = 2;
  if (labels.size() > 2) {
    icu::UnicodeString suffix = labels[labels.size() - 2] + u"." + labels.back();
    if (twoPart.count(toUtf8(suffix))) keep = 3;
  }
  bool numeric = false;
  for (const icu::UnicodeString& label : labels) numeric = numeric || onlyNumbers(label);
  if (labels.size() >= 2 && !numeric && labels.size() > keep) labels.erase(labels.begin(), labels.end() - keep);

  std::vector<icu::UnicodeString> words;
  if (email) {
    words.push_back(u"email");
    words.push_back(u"at");
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) words.push_back(u"dot");
    for (const icu::UnicodeString& part : splitDropEmpty(labels[i], u'-')) {
      // A single letter without a vowel is passed on as it stands unless the table lists it.
      bool spell =
          onlyAsciiLetters(part) && (spellLabels.count(toUtf8(part)) || (part.length() >= 2 && !hasVowel(part)));
      if (!spell) {
        words.push_back(part);
        continue;
      }
      icu::UnicodeString upper(part);
      upper.toUpper(icu::Locale::getRoot());
      words.push_back(u"/" + toUnicode(arpaToIPA(spellArpa(toUtf8(upper), ""))) + u"/");
    }
  }
  // Said only after a scheme, a path, query or fragment, or "www"; a bare "example.org" ends with
  // its last label.
  if (!email && address) words.push_back(u"link");
  return words;
}

}  // namespace quillen
