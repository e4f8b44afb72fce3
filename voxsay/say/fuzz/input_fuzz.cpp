// quillen-say's "-f" input: any bytes as the text file, spoken into memory by
// espeak-ng with the default voice. Run with
// LSAN_OPTIONS=suppressions=voxsay/say/fuzz/lsan.supp (espeak-ng keeps its voice).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "voxsay/say/say_options.h"
#include "voxsay/say/synthesiser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (quillen::say::startSynthesiser() <= 0 || !quillen::say::selectVoice("en")) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillen::say::SayOptions options;
  options.inputFile = "input.txt";
  std::string text = quillen::say::textOf(options, std::string(reinterpret_cast<const char*>(data), size));
  quillen::say::synthesize(text);
  return 0;
}
