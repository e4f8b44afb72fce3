// Outside text the tool reads: the command line, text to cut into chunks, the
// system voice list and reply bodies. None may crash, and no chunk may be empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "voxsay/audio_file.h"
#include "voxsay/client.h"
#include "voxsay/fuzz/fuzz_arguments.h"
#include "voxsay/fallback.h"
#include "voxsay/options.h"
#include "voxsay/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args = quillen::voxsay::fuzzArguments(data, size);
  quillen::voxsay::parse(args);

  std::string text = quillen::voxsay::utf8Lossy(input);
  for (const std::string& chunk : quillen::voxsay::pieces(text)) {
    if (chunk.empty()) std::abort();
  }
  std::vector<quillen::voxsay::SystemVoice> voices = quillen::voxsay::parseVoiceList(text);
  quillen::voxsay::chooseVoice(voices, args.front());
  quillen::voxsay::withoutVoiceOptions(args);
  quillen::voxsay::textAt(quillen::voxsay::objectOf(input), "error");
  quillen::voxsay::samplesOfWav(input);
  quillen::voxsay::trimWhiteSpace(input);
  return 0;
}
