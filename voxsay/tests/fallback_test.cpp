// Choosing a system voice for a language, and the arguments of the fallback.
#include <gtest/gtest.h>

#include "quillen_voice/tests/service_harness.h"
#include "voxsay/fallback.h"
#include "voxsay/tool.h"

namespace quillen::voxsay {
namespace {

using Args = std::vector<std::string>;

// Of the eight lines three are left. The blank line, the line without a mark, the one with a
// single word and the one without a name aren't voices, and "Bad News" is well formed but a
// novelty voice. Names keep their inner blanks and lose the padding, even a tab, and locales come
// out in lower case.
TEST(ParseVoiceList, ReadsNamesWithSpacesAndSkipsOtherLines) {
  std::vector<SystemVoice> voices = parseVoiceList(
      "Alex                en_US    # Most people recognize me by my voice.\n"
      "\n"
      "Bad News            en_US    # The light you see at the end of the tunnel\n"
      "Eddy (German)       de_DE    # Hallo! Ich heiße Eddy.\n"
      "no mark here\n"
      "OnlyOneWord # sample\n"
      "   fr_FR # no name\n"
      "Amelie \t fr_CA    # Bonjour\n");
  // An assertion rather than an expectation, since the lines below index into the list.
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[0].name, "Alex");
  EXPECT_EQ(voices[0].locale, "en_us");
  EXPECT_EQ(voices[1].name, "Eddy (German)");
  EXPECT_EQ(voices[1].locale, "de_de");
  EXPECT_EQ(voices[2].name, "Amelie");
  EXPECT_EQ(voices[2].locale, "fr_ca");
}

// The order of the list is part of the test. "fr" gives Thomas although Amelie stands first,
// because fr_fr is the language's own country. "zh" has no zh_zh, so the first Chinese voice wins,
// and "de" takes the only German one, de_at. "zh-Hant" goes to zh_tw although zh_hk is listed
// earlier. Case and the choice of "-" or "_" make no difference.
TEST(ChooseVoice, PrefersTheExactLocaleThenAliasesThenTheLanguagesOwnCountry) {
  const std::vector<SystemVoice> voices = {
      {"Amelie", "fr_ca"}, {"Thomas", "fr_fr"},  {"Joana", "pt_pt"},    {"Luciana", "pt_br"},
      {"Sinji", "zh_hk"},  {"Mei-Jia", "zh_tw"}, {"Tingting", "zh_cn"}, {"Anna", "de_at"},
  };
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"pt-BR", "Luciana"},    {"PT_br", "Luciana"}, {"pt", "Joana"},        {"fr", "Thomas"},
      {"fr-CA", "Amelie"},     {"fr_BE", "Thomas"},  {"zh-Hant", "Mei-Jia"}, {"zh_hant_HK", "Mei-Jia"},
      {"zh-Hans", "Tingting"}, {"zh", "Sinji"},      {"de", "Anna"},         {"xx", std::nullopt},
      {"_", std::nullopt},
  };
  for (const auto& [language, expected] : cases) EXPECT_EQ(chooseVoice(voices, language), expected) << language;

  // With no zh_tw voice "zh-Hant" goes on to zh_hk, and with neither of them to whatever Chinese
  // voice there is.
  const std::vector<SystemVoice> hongKongOnly = {{"Sinji", "zh_hk"}, {"Tingting", "zh_cn"}};
  EXPECT_EQ(chooseVoice(hongKongOnly, "zh-Hant"), "Sinji");
  const std::vector<SystemVoice> noAlias = {{"Tingting", "zh_cn"}};
  EXPECT_EQ(chooseVoice(noAlias, "zh-Hant"), "Tingting");
}

// Novelty voices are dropped while the list is parsed, so chooseVoice doesn't meet them in a
// parsed list.
TEST(ChooseVoice, NeverPicksANoveltyVoice) {
  EXPECT_TRUE(parseVoiceList("Zarvox              en_US    # That looks like a peaceful planet.\n").empty());
  EXPECT_TRUE(isNoveltyVoice("Good News"));
  EXPECT_FALSE(isNoveltyVoice("Alex"));
}

// A separate value goes together with its option, while "-r 200" stays whole. After "--" a "-v" is
// text to be spoken and must stay. A "-v" at the very end has no value to take along and is
// dropped alone.
TEST(WithoutVoiceOptions, DropsEveryVoiceFormButAfterDashes) {
  const std::pair<Args, Args> cases[] = {
      {{"-v", "jon", "bonjour"}, {"bonjour"}},
      {{"--voice=jon", "-vjon", "-x", "hi"}, {"-x", "hi"}},
      {{"--voice", "jon", "-r", "200", "--", "-v", "x"}, {"-r", "200", "--", "-v", "x"}},
      {{"hi", "-v"}, {"hi"}},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(withoutVoiceOptions(args), expected);
}

TEST(SystemVoice, AsksTheProgramOnlyForAValidCode) {
  voice::testing::TempFolder folder;
  auto script = folder.path() / "say";
  auto asked = folder.path() / "asked";
  voice::testing::writeFile(script, "#!/bin/sh\necho \"$@\" >> '" + asked.string() +
                                        "'\necho 'Thomas              fr_FR    # Bonjour'\necho oops >&2\nexit 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_EQ(systemVoice(script.string(), "fr"), "Thomas");
  EXPECT_EQ(voice::testing::readFile(asked), "-v ?\n");
  // A blank, 36 letters, nothing at all, and a shell character: each must be refused before the
  // program is run. The script appends, so another run would add a second line to the file checked
  // below.
  for (const std::string& code : {std::string("en us"), std::string(36, 'a'), std::string(""), std::string("fr;rm")}) {
    EXPECT_EQ(systemVoice(script.string(), code), std::nullopt) << code;
  }
  EXPECT_EQ(voice::testing::readFile(asked), "-v ?\n");
  // A program that can't be started gives no voice rather than an error.
  EXPECT_EQ(systemVoice((folder.path() / "missing").string(), "fr"), std::nullopt);
}

// An empty variable counts as not set, so the built-in path is used, and that path must not depend
// on the current folder.
TEST(SayProgram, EnvironmentOverridesTheBuiltInPath) {
  EXPECT_EQ(sayProgram({{"VOXSAY_SAY", "/opt/say"}}), "/opt/say");
  std::string builtIn = sayProgram({{"VOXSAY_SAY", ""}});
  EXPECT_EQ(std::filesystem::path(builtIn).filename(), "quillen-say");
  EXPECT_TRUE(std::filesystem::path(builtIn).is_absolute());
}

// The order is the option, VOXSAY_CHANNEL, the variables of the terminal program, the terminal
// device and at last "cli". An empty option or variable is passed over. The name of a terminal
// variable is put in front in lower case, which keeps equal values of different variables apart.
TEST(ChannelName, TakesTheFirstGivenSourceInOrder) {
  auto noTerminal = [](int) -> std::optional<std::string> { return std::nullopt; };
  // Only descriptor 2 has a terminal here, as when input and output are redirected but standard
  // error isn't.
  auto errorTerminal = [](int fd) -> std::optional<std::string> {
    return fd == 2 ? std::optional<std::string>("/dev/pts/4") : std::nullopt;
  };
  EXPECT_EQ(channelName("news", {{"VOXSAY_CHANNEL", "work"}}, noTerminal), "news");
  EXPECT_EQ(channelName("", {{"VOXSAY_CHANNEL", "work"}}, noTerminal), "work");
  EXPECT_EQ(channelName(std::nullopt, {{"VOXSAY_CHANNEL", ""}, {"TMUX_PANE", "%3"}}, noTerminal), "tmux_pane:%3");
  EXPECT_EQ(channelName(std::nullopt, {{"WT_SESSION", "a"}, {"KITTY_WINDOW_ID", "1"}}, noTerminal),
            "kitty_window_id:1");
  EXPECT_EQ(channelName(std::nullopt, {}, errorTerminal), "/dev/pts/4");
  EXPECT_EQ(channelName(std::nullopt, {}, noTerminal), "cli");
}

// 175 words per minute is the rate 1.0, so 350 gives 2.0 and 262.5 gives 1.5. Results are held
// between 0.5 and 2.0: 50 would be about 0.29 and becomes 0.5. NaN compares false with everything,
// so its result of 0.5 is pinned down here.
TEST(RateFor, ScalesWordsPerMinuteIntoTheServicesRange) {
  EXPECT_EQ(rateFor(std::nullopt), 1.0);
  EXPECT_EQ(rateFor(350), 2.0);
  EXPECT_EQ(rateFor(1e300 * 10), 2.0);
  EXPECT_EQ(rateFor(50), 0.5);
  EXPECT_EQ(rateFor(-175), 0.5);
  EXPECT_EQ(rateFor(std::nan("")), 0.5);
  EXPECT_DOUBLE_EQ(rateFor(262.5), 1.5);
}

// Once standard input has been read the system program can't read it again, so every spelling of
// "-f -" is removed and the text itself is passed. The "--" keeps a text that begins with a dash
// from being taken for an option.
TEST(SayArgsFor, HandsTextFromStandardInputAfterDashes) {
  const std::pair<Args, Args> cases[] = {
      {{"-f", "-", "-r", "200"}, {"-r", "200", "--", "text"}},
      {{"--input-file=-", "-v", "jon"}, {"-v", "jon", "--", "text"}},
      {{"-f-", "-o", "out.wav"}, {"-o", "out.wav", "--", "text"}},
      {{"-r", "200"}, {"-r", "200", "--", "text"}},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(sayArgsFor(parse(args), "text"), expected);
  // Words or a named file are handed on as they were given.
  EXPECT_EQ(sayArgsFor(parse({"-f", "in.txt"}), "text"), (Args{"-f", "in.txt"}));
  EXPECT_EQ(sayArgsFor(parse({"-v", "jon", "hi"}), "hi"), (Args{"-v", "jon", "hi"}));
}

}  // namespace
}  // namespace quillen::voxsay
