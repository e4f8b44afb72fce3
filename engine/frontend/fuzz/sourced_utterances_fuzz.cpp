// libFuzzer target for FrontEnd::sourcedUtterances with the shipped rules: any bytes
// become a text (invalid UTF-8 replaced); the first byte picks the language (detected,
// "en", "ja", or an unknown code). Every source entry must be none or the offset of a
// non-white-space unit of the text, the offsets must never go backwards, and only
// FrontEndError may be thrown.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/frontend/front_end.h"
#include "engine/frontend/unicode_text.h"
#include "testing/temp_folder.h"

namespace {

quillen::FrontEnd& frontEnd() {
  static quillen::FrontEnd* front = [] {
    const quillen::testing::TempFolder temporary("quillen-fuzz");
    const std::filesystem::path& folder = temporary.path();
    std::filesystem::create_directories(folder / "frontend");
    std::ofstream(folder / "frontend" / "en_lexicon.tsv")
        << "hello\tHH AH0 L OW1\t\nnew york\tN UW1|Y AO1 R K\t\num\t\t\n";
    std::ofstream(folder / "frontend" / "en_acronyms.txt") << "FBI\nDIY joined\n";
    quillen::FrontEndSettings settings;
    settings.lexiconFile = folder / "frontend" / "en_lexicon.tsv";
    settings.acronymsFile = folder / "frontend" / "en_acronyms.txt";
    settings.charsPerSecond = {{"en", 15}, {"ru", 14}, {"ja", 8}, {"zh", 0.5}, {"fr", 15}};
    std::optional<quillen::Pronunciations> rules = quillen::Pronunciations::fromFile(
        std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "pronunciations.json");
    return new quillen::FrontEnd(settings, rules);
  }();
  return *front;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 20000) return 0;
  std::optional<std::string> language;
  switch (data[0] % 4) {
    case 1:
      language = "en";
      break;
    case 2:
      language = "ja";
      break;
    case 3:
      language = "xx";
      break;
    default:
      break;
  }
  icu::UnicodeString text = quillen::fromUtf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    int previous = -1;
    for (const quillen::SourcedUtterance& utterance : frontEnd().sourcedUtterances(text, language)) {
      if (utterance.source.size() != static_cast<size_t>(utterance.text.length())) std::abort();
      for (const std::optional<int>& entry : utterance.source) {
        if (!entry) continue;
        if (*entry < 0 || *entry >= text.length() || *entry < previous) std::abort();
        if (quillen::isFrontEndSpace(text.char32At(*entry))) std::abort();
        previous = *entry;
      }
    }
  } catch (const quillen::FrontEndError&) {}
  return 0;
}
