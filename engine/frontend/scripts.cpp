/*
 * Decides the language of text by counting the scalars that fall into each writing system's
 * character set. languageRuns cuts the text into lines and sentences, asks sentenceLanguage about
 * each sentence, and gathers neighbours with the same answer into one run. Two facts are taken
 * from the whole text first, whether it has kana and whether it has a letter of the ur set,
 * because a single sentence may lack that evidence. The sets are built once, frozen and shared by
 * all calls.
 */
#include "engine/frontend/scripts.h"

#include "engine/frontend/sentences.h"

#include <unicode/uniset.h>
#include <unicode/utf16.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace quillen {

namespace {

// Each class is a single character class, so its number of matches in a text
// is the number of the text's scalars inside it; a frozen set counts them in
// one pass and may be read from any thread.
struct ScriptClasses {
  // The fallback order of languageRuns: ja ko zh hi pa bn ur ar ru.
  std::array<std::pair<const char*, icu::UnicodeSet*>, 9> scripts;
  icu::UnicodeSet* han;
  icu::UnicodeSet* latin;
};

// The sets are never deleted, so pointers and references to them stay valid until the process
// ends.
icu::UnicodeSet* frozenSet(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto* set = new icu::UnicodeSet(icu::UnicodeString(pattern), status);
  if (U_FAILURE(status)) throw std::logic_error("script class does not compile");
  set->freeze();
  return set;
}

const ScriptClasses& classes() {
  static const ScriptClasses built = [] {
    ScriptClasses c;
    c.scripts = {{
        {"ja", frozenSet(u"[\u3040-\u30FF]")},
        {"ko", frozenSet(u"[\uAC00-\uD7AF\u1100-\u11FF]")},
        // The second range starts at U+8C48, so it also spans U+A000..U+F8FF,
        // Hangul syllables included: those count for "ko" and for Han alike.
        {"zh", frozenSet(u"[\u3400-\u9FFF\u8C48-\uFAFF\u3005]")},
        {"hi", frozenSet(u"[\u0900-\u0963\u0966-\u097F]")},
        {"pa", frozenSet(u"[\u0A00-\u0A7F]")},
        {"bn", frozenSet(u"[\u0980-\u09FF]")},
        {"ur", frozenSet(u"[\u0679\u0688\u0691\u06BA\u06D2\u06D3\u06C1\u06BE]")},
        {"ar", frozenSet(u"[\u0600-\u06FF]")},
        {"ru", frozenSet(u"[\u0400-\u04FF]")},
    }};
    c.han = frozenSet(u"[\u3400-\u9FFF\u8C48-\uFAFF\u3005]");
    c.latin = frozenSet(u"[A-Za-z\u00C0-\u024F]");
    return c;
  }();
  return built;
}

int countIn(const icu::UnicodeSet& set, const icu::UnicodeString& text) {
  int count = 0;
  const char16_t* s = text.getBuffer();
  const int32_t n = text.length();
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Surrogate pairs must be read whole: their halves lie in U+8C48..U+FAFF and would count as
    // Han.
    U16_NEXT(s, i, n, c);
    if (set.contains(c)) ++count;
  }
  return count;
}

const icu::UnicodeSet& script(const char* code) {
  for (const auto& [name, set] : classes().scripts)
    if (std::string_view(name) == code) return *set;
  throw std::logic_error("unknown script class");
}

bool isLineBreak(char16_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Lines at every line break; CR LF counts as one; empty lines kept.
std::vector<icu::UnicodeString> lines(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> result;
  const int32_t n = text.length();
  int32_t lineStart = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!isLineBreak(text[i])) continue;
    result.emplace_back(text, lineStart, i - lineStart);
    // Skips the LF of a CR LF pair, so "a\r\nb" gives "a" and "b" with no empty line between.
    if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
    lineStart = i + 1;
  }
  result.emplace_back(text, lineStart, n - lineStart);
  return result;
}

struct Run {
  std::string lang;
  std::vector<icu::UnicodeString> sentences;
};

}  // namespace

std::optional<std::string> sentenceLanguage(const icu::UnicodeString& sentence, bool ja, bool ur) {
  std::vector<std::pair<std::string, int>> candidates;
  // The order settles ties. Hangul syllables count as Han too, so a sentence of two of them scores
  // ko 2 and zh 2, and ko must come first to win.
  for (const char* code : {"ko", "hi", "pa", "bn", "ar", "ru"})
    candidates.emplace_back(code, countIn(script(code), sentence));
  int kana = countIn(script("ja"), sentence);
  int han = countIn(*classes().han, sentence);
  // Kana and Han share one score: "東京です" has two of each and gives ja 4. A sentence of Han alone
  // is zh unless the caller saw kana elsewhere in the text.
  candidates.emplace_back(kana > 0 || ja ? "ja" : "zh", kana + han);
  candidates.emplace_back("en", countIn(*classes().latin, sentence));

  const std::pair<std::string, int>* winner = &candidates.front();
  for (const auto& candidate : candidates)
    if (candidate.second > winner->second) winner = &candidate;  // earlier wins ties
  if (winner->second == 0) return std::nullopt;
  // The ur letters also lie in the ar range, so ar wins the count first and the flag then renames
  // it.
  if (winner->first == "ar" && ur) return "ur";
  return winner->first;
}

std::vector<LanguageRun> languageRuns(const icu::UnicodeString& text) {
  const bool kana = countIn(script("ja"), text) > 0;
  const bool urdu = countIn(script("ur"), text) > 0;

  std::vector<Run> runs;
  // Holds sentences without a counted letter that come before the first run; that run takes them
  // in. In "123. Hello. Привет." the en run becomes "123. Hello."
  std::vector<icu::UnicodeString> waiting;
  for (const icu::UnicodeString& line : lines(text)) {
    for (icu::UnicodeString& sentence : sentences(line)) {
      std::optional<std::string> lang = sentenceLanguage(sentence, kana, urdu);
      if (lang && (runs.empty() || runs.back().lang != *lang)) {
        Run run{*lang, std::move(waiting)};
        waiting.clear();
        run.sentences.push_back(std::move(sentence));
        runs.push_back(std::move(run));
      } else if (lang || !runs.empty()) {
        runs.back().sentences.push_back(std::move(sentence));
      } else {
        waiting.push_back(std::move(sentence));
      }
    }
  }

  std::vector<LanguageRun> result;
  // Several runs are rebuilt from stripped sentences, so the line breaks between sentences are not
  // kept here.
  if (runs.size() >= 2) {
    for (Run& run : runs) {
      const bool tight = run.lang == "ja" || run.lang == "zh";
      icu::UnicodeString joined;
      for (std::size_t i = 0; i < run.sentences.size(); ++i) {
        if (i > 0 && !tight) joined.append(u' ');
        joined.append(run.sentences[i]);
      }
      result.push_back({run.lang, std::move(joined)});
    }
    return result;
  }
  if (strip(text).isEmpty()) return result;
  // Text with no counted letter, such as "123", ends up as one en run.
  std::string code = "en";
  if (runs.size() == 1) {
    code = runs.front().lang;
  } else {
    for (const auto& [name, set] : classes().scripts) {
      if (countIn(*set, text) > 0) {
        code = name;
        break;
      }
    }
  }
  result.push_back({code, text});
  return result;
}

// Narrower than the Han set: U+3005 and the compatibility ideographs from U+F900 give false.
bool cjkStart(const icu::UnicodeString& text) {
  if (text.isEmpty()) return false;
  UChar32 c = text.char32At(0);
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF);
}

}  // namespace quillen
