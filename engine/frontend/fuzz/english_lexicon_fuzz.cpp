// libFuzzer target for the lexicon and acronym files of a downloaded voice: the input,
// cut at its first NUL byte, becomes en_lexicon.tsv and en_acronyms.txt; loading must
// either succeed or throw LexiconFileError, and the loaded tables must read a fixed text
// with a well-formed map.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/frontend/english_lexicon.h"
#include "testing/temp_folder.h"

namespace {

const std::filesystem::path& folder() {
  static const quillen::testing::TempFolder temporary("quillen-fuzz");  // removed when the run ends
  return temporary.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t cut = bytes.find('\0');
  std::string lexiconText = bytes.substr(0, cut);
  std::string acronymText = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
  std::filesystem::path lexiconFile = folder() / "en_lexicon.tsv";
  std::filesystem::path acronymFile = folder() / "en_acronyms.txt";
  std::ofstream(lexiconFile, std::ios::binary | std::ios::trunc) << lexiconText;
  std::ofstream(acronymFile, std::ios::binary | std::ios::trunc) << acronymText;
  try {
    quillen::EnglishLexicon en(lexiconFile, acronymFile, std::nullopt);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8("The FBI's new york café, don’t 日本 NASAs I.B.M. ok");
    quillen::MappedText out = en.applyMapped(text);
    if (out.map.size() != static_cast<size_t>(out.text.length())) std::abort();
    for (size_t k = 0; k < out.map.size(); ++k)
      if (out.map[k] < 0 || out.map[k] >= text.length() || (k && out.map[k] < out.map[k - 1])) std::abort();
  } catch (const quillen::LexiconFileError&) {}
  return 0;
}
