// Command line of voxsay: the options it understands, the words of the text, and
// the arguments to hand unchanged to the system speech program on fallback.
//
//   Options options = parse({"-v", "jon", "hello"});
//   // options.voice == "jon", options.words == {"hello"}, options.forSay == {"-v", "jon", "hello"}
//
// Pure functions; any thread; nothing throws except std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillen::voxsay {

struct Options {
  std::optional<std::string> voice;      // -v, --voice
  std::optional<double> rateWPM;         // -r, --rate (words per minute)
  std::optional<std::string> output;     // -o, --output-file (audio file to write)
  std::optional<std::string> inputFile;  // -f, --input-file ("-" is standard input)
  std::optional<std::string> channel;    // --channel
  std::optional<std::string> language;   // -l, --language (code or "auto")
  bool queue = false;                    // --queue
  bool wait = true;                      // --wait / --no-wait, the last one wins
  bool stop = false;                     // --stop
  bool stopAll = false;                  // --stop-all
  bool listVoices = false;               // --voices
  bool help = false;                     // -h, --help
  bool sayOnly = false;                  // an option only the system speech program understands
  std::vector<std::string> words;        // the words of the text, in order
  std::vector<std::string> forSay;       // arguments for the system speech program, in order
};

// The voice names of the voice service, in the order they are listed; "jon" is the default.
const std::vector<std::string>& ourVoices();

// Reads the arguments (without the program name). Never fails: what it does not
// recognise becomes a word or an argument for the system speech program.
Options parse(const std::vector<std::string>& args);

// True when the whole text is one floating-point number (decimal, hexadecimal,
// inf, infinity or nan), with no white space around it; its value in `value`.
bool parseNumber(std::string_view text, double* value = nullptr);

// The text printed for -h and --help (without the final line feed).
std::string usageText();

}  // namespace quillen::voxsay
