// English text pass: time per UTF-16 unit on ordinary prose and on runs that make naive
// patterns backtrack, at 2000 units and at 100000. Each figure is the median of several
// rounds; the verdict is the ratio of the long input's time per unit to the short one's,
// which stays near 1 when every stage is linear.
//   english_pass [--quick] [--threads N]   (the pass is single-threaded; N is ignored)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_options.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/pronunciations.h"
#include "testing/temp_folder.h"

namespace {

double medianSeconds(const quillen::EnglishLexicon& en, const icu::UnicodeString& text, int rounds) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    quillen::MappedText out = en.applyMapped(text);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (out.map.size() != static_cast<size_t>(out.text.length())) std::abort();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

icu::UnicodeString repeated(const std::string& unit, size_t length) {
  std::string text;
  while (text.size() < length) text += unit;
  text.resize(length);
  return icu::UnicodeString::fromUTF8(text);
}

}  // namespace

int main(int argc, char** argv) {
  // Single-threaded: --threads is taken, as every benchmark takes it, and has no effect.
  const bool quick =
      quillen::bench::parseBenchOptions(argc, argv, "english_pass", "usage: english_pass [--quick] [--threads N]\n")
          .quick;
  const int rounds = quick ? 3 : 9;
  const size_t shortLength = 2000, longLength = quick ? 20000 : 100000;

  const quillen::testing::TempFolder folder("quillen-bench");
  std::filesystem::path lexiconFile = folder.path() / "en_lexicon.tsv";
  std::filesystem::path acronymFile = folder.path() / "en_acronyms.txt";
  std::ofstream(lexiconFile) << "the\tDH AH0\t\nquick\tK W IH1 K\t\nbrown\tB R AW1 N\t\nfox\tF AA1 K S\t\n"
                                "jumps\tJH AH1 M P S\t\nover\tOW1 V ER0\t\nlazy\tL EY1 Z IY0\t\ndog\tD AO1 G\t\n"
                                "new york\tN UW1|Y AO1 R K\t\n";
  std::ofstream(acronymFile) << "FBI\nCIA\n";
  std::optional<quillen::Pronunciations> rules = quillen::Pronunciations::shared();
  if (!rules) {
    std::fprintf(stderr, "english_pass: pronunciations.json not found\n");
    return 1;
  }
  quillen::EnglishLexicon en(lexiconFile, acronymFile, rules);

  struct Input {
    const char* name;
    std::string unit;
  };
  const Input inputs[] = {
      {"prose", "The quick brown FBI fox jumps over the lazy dog in New York, see example.com or mail a@b.org. "},
      {"dotted_letters", "a."},
      {"plus_joined", "ab+"},
      {"dotted_numbers", "1.2."},
      {"at_signs", "a@"},
  };
  double worst = 0;
  for (const Input& input : inputs) {
    icu::UnicodeString shortText = repeated(input.unit, shortLength);
    icu::UnicodeString longText = repeated("x " + input.unit, longLength);
    double shortPerUnit = medianSeconds(en, shortText, rounds) / shortText.length();
    double longPerUnit = medianSeconds(en, longText, rounds) / longText.length();
    double ratio = longPerUnit / shortPerUnit;
    worst = std::max(worst, ratio);
    std::printf("%s_short: %.3f us/unit\n", input.name, shortPerUnit * 1e6);
    std::printf("%s_long: %.3f us/unit\n", input.name, longPerUnit * 1e6);
    std::printf("%s_long_to_short: %.2f\n", input.name, ratio);
  }
  std::printf("worst_long_to_short_per_unit: %.2f (target <= 2.0)\n", worst);
  return worst <= 2.0 ? 0 : 1;
}
