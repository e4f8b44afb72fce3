// Script detection and language runs: which language each sentence of a text
// is in, decided by letter counts per writing system, and the text cut into
// consecutive runs of one language each.
//
//   for (const quillen::LanguageRun& run : quillen::languageRuns(text))
//       speak(run.lang, run.text);   // lang is one of ja ko zh hi pa bn ur ar ru en
//
// Pure functions over character classes built once (thread-safely) on first
// use; callable from any thread; never throw for any input.
#pragma once

#include <unicode/unistr.h>

#include <optional>
#include <string>
#include <vector>

namespace quillen {

struct LanguageRun {
  std::string lang;         // language code
  icu::UnicodeString text;  // the run's text
};

// The language of one sentence, or none when it holds no letter of any class.
// `ja`: the whole text contains kana; `ur`: it contains an Urdu-only letter.
std::optional<std::string> sentenceLanguage(const icu::UnicodeString& sentence, bool ja, bool ur);

// The text as consecutive runs of one language each, in order; neighbouring runs
// never share a code. With a single language the one run holds the text exactly
// as given (line breaks kept); an empty or all-white-space text gives no run.
std::vector<LanguageRun> languageRuns(const icu::UnicodeString& text);

// Whether the text's first character is kana or a CJK ideograph
// (U+3040..U+30FF, U+3400..U+9FFF): such pieces are joined without a space.
bool cjkStart(const icu::UnicodeString& text);

}  // namespace quillen
