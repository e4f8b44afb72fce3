// The command line of quillen-say, the say-compatible system speech program:
// -v voice, -r words per minute, -o audio file, -f text file ("-" or none: standard
// input), -h/--help, "--", and the words of the text.
//
//   SayOptions options = parseSayArguments({"-v", "French (France)", "bonjour"});
//
// Pure functions; any thread. `parseSayArguments` throws SayUsageError.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillen::say {

struct SayOptions {
  std::optional<std::string> voice;      // "?" asks for the voice list
  std::optional<std::string> rate;       // words per minute, as given
  std::optional<std::string> output;     // audio file to write instead of playing
  std::optional<std::string> inputFile;  // text file; "-" is standard input
  std::vector<std::string> words;        // the text, when given on the command line
  bool help = false;
};

// A command line that can't be followed; what() is the message without the program name.
struct SayUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the arguments (without the program name). Options may be joined with
// their value («-vEnglish», «--voice=English»); an unknown option before the
// first word is refused, and after it is a word.
SayOptions parseSayArguments(const std::vector<std::string>& args);

// Words per minute from `rate`: a positive number, whole text; none otherwise.
std::optional<double> wordsPerMinute(std::string_view rate);

// The text to speak: the words joined with spaces, else the file's bytes as
// given by `fileText` (which the caller reads).
std::string textOf(const SayOptions& options, const std::string& fileText);

// `name` without blanks and tabs at both ends; voice names are listed and
// accepted in this form.
std::string_view trimmedVoiceName(std::string_view name);

}  // namespace quillen::say
