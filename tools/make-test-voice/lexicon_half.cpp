// frontend/en_lexicon.tsv and frontend/en_acronyms.txt of a test voice: a small lexicon
// and acronym list in the real formats, with one of each kind of line the loader knows
// (comments, multi-word entries, one piece for several words, exact-case entries, an
// entry without pieces, joined acronyms). The content does not depend on the seed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {
namespace {

constexpr std::string_view lexiconText =
    "# written form\tARPAbet pieces (| between words)\tflag\n"
    "hello\tHH AH0 L OW1\t\n"
    "world\tW ER1 L D\t\n"
    "ready\tR EH1 D IY0\t\n"
    "speech\tS P IY1 CH\t\n"
    "voice\tV OY1 S\t\n"
    "read\tR IY1 D\t\n"
    "the\tDH AH0\t\n"
    "cat\tK AE1 T\t\n"
    "bus\tB AH1 S\t\n"
    "don't\tD OW1 N T\t\n"
    "café\tK AE0 F EY1\t\n"
    "new york\tN UW1|Y AO1 R K\t\n"
    "ice cream\tAY1 S K R IY2 M\t\n"
    "polish\tP AA1 L IH0 SH\t\n"
    "Polish\tP OW1 L IH0 SH\texact\n"
    "um\t\t\n";

constexpr std::string_view acronymText =
    "# acronyms spelled letter by letter; \"joined\" reads the letters as one word\n"
    "FBI\n"
    "CIA\n"
    "BBC\n"
    "NPR\n"
    "DIY joined\n";

}  // namespace

void writeLexiconFiles(const TestVoiceOptions& options) {
  std::filesystem::path folder = options.folder / "frontend";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::runtime_error("cannot create " + folder.string() + ": " + error.message());
  common::writeFileAtomically(folder / "en_lexicon.tsv", lexiconText);
  common::writeFileAtomically(folder / "en_acronyms.txt", acronymText);
}

}  // namespace quillen::testvoice
