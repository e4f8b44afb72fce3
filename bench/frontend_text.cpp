// Text front end: time per UTF-16 unit of sentences, language runs, utterance
// packing and tokenizing, on prose and on inputs that make naive scans
// quadratic (a long run of "!", chains of initials that keep joining one
// sentence, long texts without spaces), at 2000 units and at 100000 (a say
// request's limit). Each figure is the median of several rounds; the verdict is
// the worst ratio of the long input's time per unit to the short one's, which
// stays near 1 when every stage is linear.
//   frontend_text [--quick] [--threads N]   (single-threaded; N is ignored)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_options.h"
#include "engine/frontend/front_end.h"
#include "engine/frontend/scripts.h"
#include "engine/frontend/sentences.h"
#include "engine/frontend/tokenizer.h"
#include "engine/frontend/unicode_text.h"

namespace {

double medianSeconds(const std::function<void()>& work, int rounds) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

icu::UnicodeString repeated(const std::string& unit, int32_t length) {
  icu::UnicodeString piece = quillen::fromUtf8(unit), text;
  while (text.length() < length) text.append(piece);
  text.truncate(length);
  return text;
}

// A tokenizer with the byte alphabet, a few merges and the usual split pattern.
std::string tokenizerJson() {
  nlohmann::json vocab = nlohmann::json::object();
  int shifted = 0;
  std::vector<std::string> alphabet(256);
  for (int b = 0; b < 256; ++b) {
    bool same = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    alphabet[b] = quillen::toUtf8(icu::UnicodeString(static_cast<UChar32>(same ? b : 0x100 + shifted++)));
    vocab[alphabet[b]] = b;
  }
  nlohmann::json merges = nlohmann::json::array();
  int next = 256;
  for (const char* word : {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"}) {
    std::string built(1, word[0]);
    for (const char* p = word + 1; *p; ++p) {
      merges.push_back(built + " " + std::string(1, *p));
      built += *p;
      if (!vocab.contains(built)) vocab[built] = next++;
    }
  }
  nlohmann::json file = {
      {"model", {{"vocab", vocab}, {"merges", merges}}},
      {"added_tokens", {{{"id", next}, {"content", "<|im_start|>"}}, {{"id", next + 1}, {"content", "<|im_end|>"}}}},
      {"pre_tokenizer",
       {{"pretokenizers",
         {{{"pattern",
            {{"Regex",
              "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
              "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}}}}}}}}};
  return file.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick =
      quillen::bench::parseBenchOptions(argc, argv, "frontend_text", "usage: frontend_text [--quick] [--threads N]\n")
          .quick;
  const int rounds = quick ? 3 : 7;
  const int32_t shortLength = 2000, longLength = quick ? 20000 : 100000;
  const quillen::Tokenizer tok(tokenizerJson(), "bench tokenizer");

  struct Input {
    const char* name;
    std::string unit;
  };
  const Input inputs[] = {
      {"prose", "The quick brown fox jumps over the lazy dog. Привет, мир! 今日は晴れ。 "},
      {"exclamations", "!"},
      {"initials", "J. "},
      {"han", "漢字"},
      {"commas", "a,"},
      {"letters", "abcdefghij"},
  };
  struct Stage {
    const char* name;
    std::function<void(const icu::UnicodeString&)> run;
  };
  const Stage stages[] = {
      {"sentences", [](const icu::UnicodeString& t) { (void)quillen::sentences(t); }},
      {"language_runs", [](const icu::UnicodeString& t) { (void)quillen::languageRuns(t); }},
      {"split_utterances", [](const icu::UnicodeString& t) { (void)quillen::splitUtterances(t, 15); }},
      {"tokenize", [&tok](const icu::UnicodeString& t) { (void)tok.tokensWithOffsets(t); }},
  };

  double worst = 0;
  for (const Stage& stage : stages) {
    for (const Input& input : inputs) {
      const icu::UnicodeString shortText = repeated(input.unit, shortLength);
      const icu::UnicodeString longText = repeated(input.unit, longLength);
      stage.run(shortText);  // warm pattern construction and caches
      const double shortPerUnit = medianSeconds([&] { stage.run(shortText); }, rounds) / shortLength;
      const double longPerUnit = medianSeconds([&] { stage.run(longText); }, rounds) / longLength;
      const double ratio = longPerUnit / shortPerUnit;
      worst = std::max(worst, ratio);
      std::printf("%s_%s_ns_per_unit: %.1f ns (short %.1f ns, ratio %.2f)\n", stage.name, input.name, longPerUnit * 1e9,
                  shortPerUnit * 1e9, ratio);
    }
  }
  std::printf("worst_long_to_short_ratio: %.2f (target <= 3)\n", worst);
  return worst <= 3 ? 0 : 2;
}
