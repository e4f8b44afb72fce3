/*
 * Turns ARPAbet phones into IPA and spells words of capitals as ARPAbet phrases. Both directions
 * cut their phones out with the same blank splitter and look them up in constant tables that are
 * built on first use and never changed. The splitter and the trimming function return views into
 * the caller's text, so that text must outlive them, while the two main results are strings of
 * their own.
 */
#include "engine/frontend/arpabet.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillen {
namespace {

const std::unordered_map<std::string_view, std::string_view>& arpaIPA() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"AA", "ɑ"},  {"AE", "æ"}, {"AH", "ʌ"}, {"AO", "ɔ"},  {"AW", "aʊ"}, {"AY", "aɪ"}, {"EH", "ɛ"},  {"ER", "ɜɹ"},
      {"EY", "eɪ"}, {"IH", "ɪ"}, {"IY", "i"}, {"OW", "oʊ"}, {"OY", "ɔɪ"}, {"UH", "ʊ"},  {"UW", "u"},  {"B", "b"},
      {"CH", "tʃ"}, {"D", "d"},  {"DH", "ð"}, {"F", "f"},   {"G", "g"},   {"HH", "h"},  {"JH", "dʒ"}, {"K", "k"},
      {"L", "l"},   {"M", "m"},  {"N", "n"},  {"NG", "ŋ"},  {"P", "p"},   {"R", "ɹ"},   {"S", "s"},   {"SH", "ʃ"},
      {"T", "t"},   {"TH", "θ"}, {"V", "v"},  {"W", "w"},   {"Y", "j"},   {"Z", "z"},   {"ZH", "ʒ"},
  };
  return table;
}

const std::unordered_map<std::string_view, std::string_view>& unstressed() {
  // Only these two vowels have a separate unstressed sound; the others keep their full sound when
  // marked 0.
  static const std::unordered_map<std::string_view, std::string_view> table = {{"AH", "ə"}, {"ER", "əɹ"}};
  return table;
}

const std::unordered_map<std::string_view, std::string_view>& stressMark() {
  static const std::unordered_map<std::string_view, std::string_view> table = {{"1", "ˈ"}, {"2", "ˌ"}, {"0", ""}};
  return table;
}

const std::unordered_set<std::string_view>& vowels() {
  // spellArpa gives stress digits to these phones only.
  static const std::unordered_set<std::string_view> set = {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER",
                                                           "EY", "IH", "IY", "OW", "OY", "UH", "UW"};
  return set;
}

// The ARPAbet of each capital's name, without stress digits.
std::string_view letterArpa(char letter) {
  static const std::string_view names[26] = {
      "EY",
      "B IY",
      "S IY",
      "D IY",
      "IY",
      "EH F",
      "JH IY",
      "EY CH",
      "AY",
      "JH EY",
      "K EY",
      "EH L",
      "EH M",
      "EH N",
      "OW",
      "P IY",
      "K Y UW",
      "AA R",
      "EH S",
      "T IY",
      "Y UW",
      "V IY",
      "D AH B AH L Y UW",
      "EH K S",
      "W AY",
      "Z IY",
  };
  // The index is valid only for 'A' to 'Z', which spellArpa ensures by filtering first.
  return names[letter - 'A'];
}

std::vector<std::string_view> splitAtBlanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    // Two blanks in a row make `end` equal to `at`, and such an empty piece is dropped.
    if (end > at) pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

}  // namespace

std::string_view trimmingTrailing(std::string_view text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string arpaToIPA(std::string_view arpabet) {
  std::string ipa;
  for (std::string_view phone : splitAtBlanks(arpabet)) {
    // "OW1" splits into the base "OW" and the stress "1"; a consonant such as "HH" leaves the
    // stress empty, which finds no mark.
    std::string_view base = trimmingTrailing(phone, "012");
    std::string_view stress = phone.substr(base.size());
    auto mark = stressMark().find(stress);
    if (mark != stressMark().end()) ipa += mark->second;
    auto reduced = unstressed().find(base);
    // The digit must be present: "AH0" gives ə, but a bare "AH" gives ʌ.
    if (stress == "0" && reduced != unstressed().end()) {
      ipa += reduced->second;
    } else if (auto sound = arpaIPA().find(base); sound != arpaIPA().end()) {
      ipa += sound->second;
    }
  }
  return ipa;
}

std::string spellArpa(std::string_view word, std::string_view suffix) {
  // Callers pass capitals only; anything else is skipped rather than indexed out of range.
  std::vector<char> letters;
  // Collecting the capitals first makes the last one known even when other characters follow it,
  // so in "AB." the B still gets the primary stress.
  for (char c : word)
    if (c >= 'A' && c <= 'Z') letters.push_back(c);
  std::string phrase;
  auto append = [&phrase](std::string_view phone, std::string_view digit) {
    if (!phrase.empty()) phrase += ' ';
    phrase += phone;
    phrase += digit;
  };
  for (size_t i = 0; i < letters.size(); ++i) {
    std::string_view digit = i + 1 == letters.size() ? "1" : "2";
    bool stressed = false;
    for (std::string_view phone : splitAtBlanks(letterArpa(letters[i]))) {
      if (vowels().count(phone)) {
        // Only the first vowel of a letter's name takes the digit. A final W becomes "D AH1 B AH0
        // L Y UW0".
        append(phone, stressed ? "0" : digit);
        stressed = true;
      } else {
        append(phone, "");
      }
    }
  }
  // The suffix's own text is not used. With no capitals in the word, the phrase is just "Z".
  if (!suffix.empty()) append("Z", "");
  return phrase;
}

}  // namespace quillen
