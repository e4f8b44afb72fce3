// Hand-over to the system speech program (quillen-say, say-compatible): the tool
// replaces itself with it, with a system voice picked for the language when one
// was asked for.
//
//   fallBack(sayProgram(environment), {"-v", "jon", "bonjour"}, "fr");  // never returns
//
// Called from the main thread before any other thread runs. `execSay` and
// `fallBack` never return; the rest throw nothing but std::bad_alloc.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillen::voxsay {

// One line of the voice list that "-v ?" prints.
struct SystemVoice {
  std::string name;
  std::string locale;  // lower-cased, as listed («fr_ca»)
};

// System voices never chosen for a language.
bool isNoveltyVoice(std::string_view name);

// The system speech program: VOXSAY_SAY when set and not empty, else the built-in
// path (a relative one is taken from the folder of this executable).
std::string sayProgram(const std::map<std::string, std::string>& environment);

// Replaces the process by `program` with `args` (argv, no shell; environment kept).
// When that fails, writes "voxsay: can't run <program>: <reason>" and exits 1.
[[noreturn]] void execSay(const std::string& program, const std::vector<std::string>& args);

// Runs the system speech program with a voice for `language` ("auto" keeps `args`
// as they are; otherwise the voice options of `args` are replaced).
[[noreturn]] void fallBack(const std::string& program, const std::vector<std::string>& args,
                           const std::string& language);

// `args` without "-v"/"--voice" and their values, "--voice=…" and "-v…"; "--" and
// everything after it are kept as they are.
std::vector<std::string> withoutVoiceOptions(const std::vector<std::string>& args);

// The entries of a "-v ?" listing, in order; lines of another form and novelty voices skipped.
std::vector<SystemVoice> parseVoiceList(std::string_view listing);

// The voice of `voices` for `language`: exact locale, Chinese script aliases, then
// the language's own country («fr_fr»), then any voice of the language.
std::optional<std::string> chooseVoice(const std::vector<SystemVoice>& voices, std::string_view language);

// Asks `program` for its voice list and chooses from it; none for a code that is not
// 1 to 35 of [A-Za-z0-9_-], a program that won't start, or no match.
std::optional<std::string> systemVoice(const std::string& program, const std::string& language);

}  // namespace quillen::voxsay
