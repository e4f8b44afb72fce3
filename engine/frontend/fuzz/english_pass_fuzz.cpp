// libFuzzer target for the English text pass: any bytes become a text (invalid UTF-8 is
// replaced) that goes through applyMapped with the shipped rules; the map must have one
// entry per unit, stay inside the input and never go backwards. A leading "\x01" also
// installs a user respelling keyed by the first line, to exercise key escaping.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/frontend/english_lexicon.h"
#include "testing/temp_folder.h"

namespace {

quillen::EnglishLexicon& lexicon() {
  static quillen::EnglishLexicon* en = [] {
    const quillen::testing::TempFolder temporary("quillen-fuzz");
    const std::filesystem::path& folder = temporary.path();
    std::filesystem::path lexiconFile = folder / "en_lexicon.tsv";
    std::filesystem::path acronymFile = folder / "en_acronyms.txt";
    std::ofstream(lexiconFile) << "hello\tHH AH0 L OW1\t\nnew york\tN UW1|Y AO1 R K\t\nPolish\tP OW1 L IH0 SH\texact\n"
                                  "um\t\t\ncat\tK AE1 T\t\n";
    std::ofstream(acronymFile) << "FBI\nDIY joined\n";
    std::optional<quillen::Pronunciations> rules = quillen::Pronunciations::fromFile(
        std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "pronunciations.json");
    return new quillen::EnglishLexicon(lexiconFile, acronymFile, rules);
  }();
  return *en;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  quillen::EnglishLexicon& en = lexicon();
  if (!bytes.empty() && bytes[0] == '\x01') {
    size_t lineEnd = bytes.find('\n');
    std::string key = bytes.substr(1, lineEnd == std::string::npos ? std::string::npos : lineEnd - 1);
    en.setUserRespell({{key, "respelled"}});
  } else if (!en.userRespell().empty()) {
    en.setUserRespell({});
  }
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  quillen::MappedText out = en.applyMapped(text);
  if (out.map.size() != static_cast<size_t>(out.text.length())) std::abort();
  for (size_t k = 0; k < out.map.size(); ++k) {
    if (out.map[k] < 0 || out.map[k] >= text.length()) std::abort();
    if (k && out.map[k] < out.map[k - 1]) std::abort();
  }
  return 0;
}
