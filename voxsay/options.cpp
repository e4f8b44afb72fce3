/*
 * Sorts a command line in one pass into settings, words of text and an ordered argument list for
 * the system speech program. For each argument, parse takes the name from nameOf and tries it as
 * "--", value option, flag, say-only option and finally word, so the order of these tests decides
 * unclear cases. store and setFlag write the settings. parseNumber serves twice: it reads the
 * rate, and it tells a negative number from an unknown option.
 */
#include "voxsay/options.h"

#include <cctype>
#include <cstdlib>

namespace quillen::voxsay {
namespace {

enum class Field { voice, rate, output, inputFile, language, channel };

// forSay tells parse whether to copy the option and its value to the system program's list as
// well; --language and --channel stay out of it.
struct ValueOption {
  const char* longName;
  const char* shortName;  // "" when there is none
  Field field;
  bool forSay;
};

constexpr ValueOption valueOptions[] = {
    {"--voice", "-v", Field::voice, true},        {"--rate", "-r", Field::rate, true},
    {"--output-file", "-o", Field::output, true}, {"--input-file", "-f", Field::inputFile, true},
    {"--language", "-l", Field::language, false}, {"--channel", "", Field::channel, false},
};

// These names count as options even after the first word, unlike other unknown arguments with a
// dash.
constexpr const char* sayOnlyOptions[] = {"-a",
                                          "--audio-device",
                                          "-i",
                                          "--interactive",
                                          "--progress",
                                          "-n",
                                          "--network-send",
                                          "--file-format",
                                          "--data-format",
                                          "--channels",
                                          "--bit-rate",
                                          "--quality"};
// The subset that takes the following argument as its value; -i, --interactive and --progress do
// not.
constexpr const char* sayOnlyOptionsWithValue[] = {
    "-a",         "--audio-device", "-n",       "--network-send", "--file-format", "--data-format",
    "--channels", "--bit-rate",     "--quality"};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Long options are named up to their first "="; short ones by their first two characters.
std::string_view nameOf(std::string_view argument) {
  // "--rate=200" gives "--rate" and "-r200" gives "-r". A plain word is cut too ("hello" gives
  // "he"), which matches nothing because the option names all start with a dash.
  if (startsWith(argument, "--")) return argument.substr(0, argument.find('='));
  return argument.substr(0, 2);
}

template <std::size_t N>
bool isOneOf(std::string_view text, const char* const (&names)[N]) {
  for (const char* name : names) {
    if (text == name) return true;
  }
  return false;
}

// Sets a flag named `name`; false when it names none.
bool setFlag(Options& options, std::string_view name) {
  if (name == "--queue")
    options.queue = true;
  else if (name == "--wait")
    options.wait = true;
  else if (name == "--no-wait")
    options.wait = false;
  else if (name == "--stop")
    options.stop = true;
  else if (name == "--stop-all")
    options.stopAll = true;
  else if (name == "--voices")
    options.listVoices = true;
  else if (name == "-h" || name == "--help")
    options.help = true;
  else
    return false;
  return true;
}

// The last use of an option wins, even without a value: a closing "-v" clears an earlier voice.
void store(Options& options, Field field, std::optional<std::string> value) {
  switch (field) {
    case Field::voice:
      options.voice = std::move(value);
      break;
    case Field::output:
      options.output = std::move(value);
      break;
    case Field::inputFile:
      options.inputFile = std::move(value);
      break;
    case Field::language:
      options.language = std::move(value);
      break;
    case Field::channel:
      options.channel = std::move(value);
      break;
    case Field::rate: {
      double rate = 0;
      // An unreadable or missing rate also clears an earlier one, so "-r 200 -r x" leaves no rate.
      if (value && parseNumber(*value, &rate))
        options.rateWPM = rate;
      else
        options.rateWPM.reset();
      break;
    }
  }
}

}  // namespace

const std::vector<std::string>& ourVoices() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const std::vector<std::string> voices = {"aliya", "jon", "nina", "maya", "omar"};
  return voices;
}

bool parseNumber(std::string_view text, double* value) {
  // strtod reads exactly the forms we accept, but also skips leading white space.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  // strtod needs a closing NUL, which a string_view does not promise.
  std::string copy(text);
  char* end = nullptr;
  double parsed = std::strtod(copy.c_str(), &end);
  // The number must reach the end of the text: "12abc" stops after "12" and is refused, as is text
  // with a NUL inside.
  if (end != copy.c_str() + copy.size()) return false;
  // "nan(...)" is strtod's own extension, not a number we take.
  if (copy.find('(') != std::string::npos) return false;
  // On failure the caller's variable is left untouched.
  if (value) *value = parsed;
  return true;
}

Options parse(const std::vector<std::string>& args) {
  Options options;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& argument = args[i];
    std::string_view name = nameOf(argument);

    if (name == "--") {
      // The words start after "--", but the other list keeps the "--" itself, so that the system
      // program also takes what follows as text.
      options.words.insert(options.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      options.forSay.insert(options.forSay.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }

    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : valueOptions) {
      // --channel has "" as its short name; without the test for it, an empty argument would match
      // that entry.
      if (name == candidate.longName || (*candidate.shortName && name == candidate.shortName)) option = &candidate;
    }
    if (option) {
      std::optional<std::string> value;
      std::size_t consumed = 1;
      if (startsWith(argument, "--") && argument.find('=') != std::string::npos) {
        // Cut at the first "=", so "--output-file=a=b.wav" gives "a=b.wav", and "--voice=" gives
        // an empty text rather than none.
        value = argument.substr(argument.find('=') + 1);
      } else if (argument.size() < 3 || startsWith(argument, "--")) {
        // The next argument is taken whatever it looks like, even with a leading dash. If there is
        // none, the value stays unset and only the option is consumed.
        if (i + 1 < args.size()) {
          value = args[i + 1];
          consumed = 2;
        }
      } else {
        // The joined short form: "-r200" gives "200".
        value = argument.substr(2);
      }
      store(options, option->field, value);
      if (option->forSay) {
        // Copies the arguments as typed, one or two of them, rather than the parsed value.
        options.forSay.insert(options.forSay.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                              args.begin() + static_cast<std::ptrdiff_t>(i + consumed));
      }
      i += consumed;
      continue;
    }

    // Flags are not copied to forSay, since they steer this tool only.
    if (setFlag(options, name)) {
      ++i;
      continue;
    }

    // Before the first word, an unknown argument with a dash belongs to the system program. A lone
    // "-" and a number such as "-5" are words, and after the first word so is "-x".
    bool sayOnly = isOneOf(name, sayOnlyOptions) || (startsWith(argument, "-") && argument.size() > 1 &&
                                                     options.words.empty() && !parseNumber(argument));
    if (sayOnly) {
      options.sayOnly = true;
      options.forSay.push_back(argument);
      // The whole argument is compared, not its cut name: "--channels" takes the next argument
      // along, while "--channels=2" already holds its value.
      if (argument.find('=') == std::string::npos && isOneOf(argument, sayOnlyOptionsWithValue) &&
          i + 1 < args.size()) {
        options.forSay.push_back(args[i + 1]);
        ++i;
      }
      ++i;
      continue;
    }

    options.words.push_back(argument);
    // Words go into both lists, so the system program would speak the same text.
    options.forSay.push_back(argument);
    ++i;
  }
  return options;
}

std::string usageText() {
  std::string text =
      "usage: voxsay [-v voice] [-r words-per-minute] [-l language] [-o out.wav] [-f file | text ...]\n"
      "                  [--channel name] [--queue] [--no-wait] [--stop] [--stop-all] [--voices]\n"
      "Says text aloud with the Quillen voice. Voices: ";
  // Taken from ourVoices, so the help text follows any change to that list.
  for (std::size_t i = 0; i < ourVoices().size(); ++i) {
    if (i) text += ", ";
    text += ourVoices()[i];
  }
  text +=
      ".\n"
      "-l es (or pt-BR, fr, de, ...) reads the text in that language; the default, auto, reads Latin script as "
      "English.\n"
      "Other voices and say-only options go to quillen-say.";
  return text;
}

}  // namespace quillen::voxsay
