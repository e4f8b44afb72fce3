/*
 * Turns the argument list into a SayOptions and answers the questions its raw strings leave open.
 * parseSayArguments only stores the values as given; wordsPerMinute later checks the rate, and
 * textOf chooses between the words and the file's bytes. Nothing here reads a file or keeps state
 * between calls.
 */
#include "voxsay/say/say_options.h"

#include <cstdlib>

#include "voxsay/text.h"

namespace quillen::say {

SayOptions parseSayArguments(const std::vector<std::string>& args) {
  struct Valued {
    const char* shortName;
    const char* longName;
    std::optional<std::string> SayOptions::*field;
  };
  // Each row ties both spellings of an option to the member that receives its value, so a new
  // option with a value needs a member and a row here.
  static const Valued valued[] = {{"-v", "--voice", &SayOptions::voice},
                                  {"-r", "--rate", &SayOptions::rate},
                                  {"-o", "--output-file", &SayOptions::output},
                                  {"-f", "--input-file", &SayOptions::inputFile}};
  SayOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument == "--") {
      options.words.insert(options.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (argument == "-h" || argument == "--help") {
      options.help = true;
      continue;
    }
    bool matched = false;
    for (const Valued& option : valued) {
      std::string longPrefix = std::string(option.longName) + "=";
      // Three forms are tried: a separate value ("-r 200"), "--rate=200" and "-r200". A separate
      // value is taken as it stands, even if it begins with a dash, and a repeated option keeps
      // its last value.
      if (argument == option.shortName || argument == option.longName) {
        if (i + 1 >= args.size()) throw SayUsageError(argument + " needs a value");
        options.*option.field = args[++i];
      } else if (argument.rfind(longPrefix, 0) == 0) {
        options.*option.field = argument.substr(longPrefix.size());
      } else if (argument.size() > 2 && argument.rfind(option.shortName, 0) == 0) {
        options.*option.field = argument.substr(2);
      } else {
        continue;
      }
      matched = true;
      break;
    }
    if (matched) continue;
    // Known options were matched above, so they still count after the first word: "hello -v en"
    // sets the voice. A lone "-" is a word.
    if (argument.size() > 1 && argument[0] == '-' && options.words.empty()) {
      throw SayUsageError("option " + argument + " isn't supported (try --help)");
    }
    options.words.push_back(argument);
  }
  return options;
}

std::optional<double> wordsPerMinute(std::string_view rate) {
  std::string text(rate);
  // The copy made through c_str() stops at the first NUL, so a rate with a NUL inside differs in
  // length and is refused.
  if (text.empty() || text.size() != std::string(text.c_str()).size()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // Trailing characters refuse "200wpm". Writing the test as !(value > 0) also refuses NaN, which
  // value <= 0 would let through.
  if (*end || !(value > 0)) return std::nullopt;
  return value;
}

std::string textOf(const SayOptions& options, const std::string& fileText) {
  if (options.words.empty()) return fileText;
  std::string text;
  for (std::size_t i = 0; i < options.words.size(); ++i) {
    if (i) text += ' ';
    text += options.words[i];
  }
  return text;
}

std::string_view trimmedVoiceName(std::string_view name) { return voxsay::trimSpacesAndTabs(name); }

}  // namespace quillen::say
