// quillen-say's command line: arguments split at NUL bytes. Parsing either gives
// options or refuses with a message; the voice named is looked up in espeak-ng.
// Run with LSAN_OPTIONS=suppressions=voxsay/say/fuzz/lsan.supp (espeak-ng keeps
// the voices it loads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "voxsay/fuzz/fuzz_arguments.h"
#include "voxsay/say/say_options.h"
#include "voxsay/say/synthesiser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (quillen::say::startSynthesiser() <= 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = quillen::voxsay::fuzzArguments(data, size);
  quillen::say::SayOptions options;
  try {
    options = quillen::say::parseSayArguments(args);
  } catch (const quillen::say::SayUsageError& error) {
    if (!*error.what()) std::abort();  // a refusal always says why
    return 0;
  }
  if (options.rate) quillen::say::wordsPerMinute(*options.rate);
  if (options.voice && *options.voice != "?") quillen::say::selectVoice(*options.voice);
  quillen::say::textOf(options, "");
  return 0;
}
