// Reading the command line: options, words, and what the system speech program gets.
#include <gtest/gtest.h>

#include <cmath>

#include "voxsay/options.h"

namespace quillen::voxsay {
namespace {

using Args = std::vector<std::string>;

// One command line and what parse() must make of it. An empty voice or rate means that the option
// was absent or had no usable value.
struct ParseCase {
  Args args;
  std::optional<std::string> voice;
  std::optional<double> rate;
  Args words;
  // The arguments meant for the system program, in their original spelling; voxsay's own options
  // are left out.
  Args forSay;
  // Set by options that only the system program understands, unknown ones included.
  bool sayOnly;
};

// A short option takes the rest of its argument as it stands, so "-v=jon" names the voice "=jon".
// A separate value is the next argument even if it looks like an option: in "-v -r 200" the voice
// is "-r" and 200 becomes a word. The first word ends the options, and "-", "-5" and "-1.5" count
// as words. A "--" is left out of the words but kept for the system program, which needs it too.
TEST(Parse, SplitsOptionsWordsAndFallbackArguments) {
  const ParseCase cases[] = {
      {{"-v", "jon", "hello"}, "jon", {}, {"hello"}, {"-v", "jon", "hello"}, false},
      {{"--voice=nina", "-l", "fr", "bonjour"}, "nina", {}, {"bonjour"}, {"--voice=nina", "bonjour"}, false},
      {{"-vjon", "hi"}, "jon", {}, {"hi"}, {"-vjon", "hi"}, false},
      {{"-rfast", "hi"}, {}, {}, {"hi"}, {"-rfast", "hi"}, false},
      {{"-r", "200", "hi"}, {}, 200.0, {"hi"}, {"-r", "200", "hi"}, false},
      {{"-r200", "hi"}, {}, 200.0, {"hi"}, {"-r200", "hi"}, false},
      {{"--rate", "0x10", "hi"}, {}, 16.0, {"hi"}, {"--rate", "0x10", "hi"}, false},
      {{"--rate= 200", "hi"}, {}, {}, {"hi"}, {"--rate= 200", "hi"}, false},
      {{"-v"}, {}, {}, {}, {"-v"}, false},
      {{"-v=jon"}, "=jon", {}, {}, {"-v=jon"}, false},
      {{"-v", "-r", "200"}, "-r", {}, {"200"}, {"-v", "-r", "200"}, false},
      {{"-a", "Built-in", "hi"}, {}, {}, {"hi"}, {"-a", "Built-in", "hi"}, true},
      {{"--quality=127", "hi"}, {}, {}, {"hi"}, {"--quality=127", "hi"}, true},
      {{"--progress", "hi"}, {}, {}, {"hi"}, {"--progress", "hi"}, true},
      {{"-x", "hi"}, {}, {}, {"hi"}, {"-x", "hi"}, true},
      {{"--foo", "hi"}, {}, {}, {"hi"}, {"--foo", "hi"}, true},
      {{"hi", "-x"}, {}, {}, {"hi", "-x"}, {"hi", "-x"}, false},
      {{"-5", "apples"}, {}, {}, {"-5", "apples"}, {"-5", "apples"}, false},
      {{"-1.5"}, {}, {}, {"-1.5"}, {"-1.5"}, false},
      {{"-", "hi"}, {}, {}, {"-", "hi"}, {"-", "hi"}, false},
      {{"--", "-v", "hi"}, {}, {}, {"-v", "hi"}, {"--", "-v", "hi"}, false},
      {{"hi", "--", "--stop"}, {}, {}, {"hi", "--stop"}, {"hi", "--", "--stop"}, false},
      {{"-o", "out.wav", "-f", "in.txt"}, {}, {}, {}, {"-o", "out.wav", "-f", "in.txt"}, false},
      {{"--channel", "work", "--queue", "--no-wait", "hi"}, {}, {}, {"hi"}, {"hi"}, false},
  };
  for (const ParseCase& test : cases) {
    // The arguments are joined into a label, so that a failure in this long table tells which row
    // it came from.
    std::string label;
    for (const std::string& argument : test.args) label += "«" + argument + "» ";
    SCOPED_TRACE(label);
    Options options = parse(test.args);
    EXPECT_EQ(options.voice, test.voice);
    EXPECT_EQ(options.rateWPM, test.rate);
    EXPECT_EQ(options.words, test.words);
    EXPECT_EQ(options.forSay, test.forSay);
    EXPECT_EQ(options.sayOnly, test.sayOnly);
  }
}

// A flag given a value, as in "--queue=yes", is simply set, and "-hx" is read as "-h". None of
// these options means anything to the system program, so nothing is collected for it.
TEST(Parse, SetsFlagsByNameAndTheLastWaitWins) {
  Options options = parse({"--channel", "work", "--queue=yes", "--no-wait", "-hx", "--stop", "--stop-all", "--voices"});
  EXPECT_EQ(options.channel, "work");
  EXPECT_TRUE(options.queue);
  EXPECT_FALSE(options.wait);
  EXPECT_TRUE(options.help);
  EXPECT_TRUE(options.stop);
  EXPECT_TRUE(options.stopAll);
  EXPECT_TRUE(options.listVoices);
  EXPECT_TRUE(options.forSay.empty());
  // Both options write the same field, so the order on the command line decides.
  EXPECT_TRUE(parse({"--no-wait", "--wait"}).wait);
}

// Output and input file are kept for the system program in the form they were given, joined or
// separate. Language and channel are voxsay's own and are left out there.
TEST(Parse, KeepsValuesOfFilesAndLanguage) {
  Options options = parse({"-o", "out.aiff", "--input-file=-", "-lpt-BR", "--channel=news"});
  EXPECT_EQ(options.output, "out.aiff");
  EXPECT_EQ(options.inputFile, "-");
  EXPECT_EQ(options.language, "pt-BR");
  EXPECT_EQ(options.channel, "news");
  EXPECT_EQ(options.forSay, (Args{"-o", "out.aiff", "--input-file=-"}));
  // A later option without a value clears the earlier one.
  EXPECT_EQ(parse({"-v", "jon", "--voice"}).voice, std::nullopt);
}

// The whole text must be one number. Blanks on either side, leftovers such as "200x", a decimal
// comma and an exponent without digits are refused, and so is "nan(1)", a form that strtod would
// take. Hexadecimal, infinity and NaN are accepted, so callers must cope with values that aren't
// finite.
TEST(ParseNumber, AcceptsWholeFloatingPointTextsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"200", true},   {"-1.5", true}, {"+3", true},      {".5", true},    {"1.", true},       {"1e3", true},
      {"0x1p4", true}, {"0X1A", true}, {"inf", true},     {"INF", true},   {"Infinity", true}, {"nan", true},
      {"NaN", true},   {"", false},    {" 200", false},   {"200 ", false}, {"200x", false},    {"fast", false},
      {"1e", false},   {"0x", false},  {"nan(1)", false}, {"--5", false},  {"1,5", false},
  };
  for (auto [text, valid] : cases) {
    // The second argument can be left out when only validity matters.
    EXPECT_EQ(parseNumber(text), valid) << text;
  }
  double value = 0;
  ASSERT_TRUE(parseNumber("0x1p4", &value));
  // Hexadecimal 1 times 2 to the power of 4.
  EXPECT_EQ(value, 16.0);
}

// The text ends without a line end, so whoever prints it has to add one.
TEST(Usage, NamesTheVoicesAndTheOptions) {
  std::string usage = usageText();
  // rfind with position 0 looks only at the very start, so this is a test for a prefix.
  EXPECT_EQ(usage.rfind("usage: voxsay [-v voice] [-r words-per-minute]", 0), 0u);
  EXPECT_NE(usage.find("\n                  [--channel name] [--queue] [--no-wait] [--stop] [--stop-all] [--voices]\n"),
            std::string::npos);
  EXPECT_NE(usage.find("Voices: aliya, jon, nina, maya, omar.\n"), std::string::npos);
  EXPECT_NE(usage.back(), '\n');
}

}  // namespace
}  // namespace quillen::voxsay
