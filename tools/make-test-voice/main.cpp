// make-test-voice: writes a model folder with random weights in the real formats.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/make-test-voice/voice_parts.h"

namespace {

using quillen::testvoice::TestVoiceOptions;
using quillen::testvoice::VoiceSize;

constexpr const char* kUsage =
    "usage: make-test-voice FOLDER [options]\n"
    "\n"
    "Writes a model folder with random weights in the real formats: config.json,\n"
    "model.safetensors, codec.safetensors, tokenizer.json and frontend/*. The same\n"
    "seed and options always give the same files. Existing files are replaced.\n"
    "\n"
    "options:\n"
    "  --seed N           seed of the random weights (default 0)\n"
    "  --size tiny|bench  tiny: fast enough for tests (default); bench: production-like sizes\n"
    "  --bits 0|4|8       0: dense bfloat16 talker weights (default); 4 or 8: stored quantised\n"
    "  --end-at-frame N   generation draws the end code at frame N, so exactly N frames come out\n"
    "  --end-bias X       logit bias of the end code (e.g. -10000: generation never ends;\n"
    "                     with --end-at-frame it replaces the default bias of 10000)\n"
    "  --help             show this text\n";

// Not derived from std::exception, so only the first catch in main handles it: a bad command line
// prints the usage text and exits with 2.
struct UsageError {
  std::string message;
};

// The whole text must be one number that fits T. For "12x", from_chars stops at the x, so end
// falls short of the text's end and the value is refused; empty text, a leading "+" and
// out-of-range values fail too, as does "-1" for the unsigned seed.
template <typename T>
T parseNumber(std::string_view option, std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw UsageError{std::string(option) + ": not a number: \"" + std::string(text) + "\""};
  }
  return value;
}

// Goes through the arguments once, left to right, so a repeated option keeps its last value. When
// `help` comes back true the folder may still be empty, so the caller must test `help` before
// using the result.
TestVoiceOptions parse(int argc, char** argv, bool& help) {
  TestVoiceOptions options;
  bool haveFolder = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves i on, so the loop doesn't see the value as an argument of its own. A leading dash is
    // accepted here, which lets "--end-bias -10000" work; `arg` still names the option for error
    // messages.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      help = true;
      return options;
    } else if (arg == "--seed") {
      options.seed = parseNumber<uint64_t>(arg, value());
    } else if (arg == "--size") {
      std::string_view size = value();
      if (size == "tiny")
        options.size = VoiceSize::tiny;
      else if (size == "bench")
        options.size = VoiceSize::bench;
      else
        throw UsageError{"--size must be tiny or bench, not \"" + std::string(size) + "\""};
    } else if (arg == "--bits") {
      options.bits = parseNumber<int>(arg, value());
      if (options.bits != 0 && options.bits != 4 && options.bits != 8) {
        throw UsageError{"--bits must be 0, 4 or 8"};
      }
    } else if (arg == "--end-at-frame") {
      // Frame 0 is allowed and differs from leaving the option out: the optional is then set, and
      // config.json gets min_new_frames 0 instead of 2.
      int frame = parseNumber<int>(arg, value());
      if (frame < 0) throw UsageError{"--end-at-frame must not be negative"};
      options.endAtFrame = frame;
    } else if (arg == "--end-bias") {
      float bias = parseNumber<float>(arg, value());
      // from_chars also reads "inf" and "nan" as floats, so parseNumber alone would let them
      // through.
      if (!std::isfinite(bias)) throw UsageError{"--end-bias must be a finite number"};
      options.endCodeBias = bias;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" isn't caught here and counts as the folder; a folder whose name starts with a
      // dash has to be given as "./-name".
      throw UsageError{"unknown option " + std::string(arg)};
    } else if (haveFolder) {
      throw UsageError{"only one folder may be given"};
    } else {
      options.folder = std::filesystem::path(std::string(arg));
      haveFolder = true;
    }
  }
  if (!haveFolder) throw UsageError{"no folder given"};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  TestVoiceOptions options;
  try {
    bool help = false;
    options = parse(argc, argv, help);
    if (help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  } catch (const UsageError& error) {
    std::fprintf(stderr, "make-test-voice: %s\n\n%s", error.message.c_str(), kUsage);
    return 2;
  }
  try {
    quillen::testvoice::writeTestVoice(options);
  } catch (const std::exception& error) {
    // The command line was valid by now, so the usage text is left out and the status is 1, not 2.
    std::fprintf(stderr, "make-test-voice: %s\n", error.what());
    return 1;
  }
  return 0;
}
