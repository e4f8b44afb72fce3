// espeak-ng as quillen-say uses it: one synchronous synthesiser for the process,
// its voice list in the form "-v ?" prints, and speech collected in memory.
//
//   int rate = startSynthesiser();               // samples per second, <= 0 on failure
//   selectVoice("Cherokee");                     // listed names match without their blanks
//   std::optional<std::vector<short>> speech = synthesize("Hello.");
//
// espeak-ng keeps process-wide state: call these from one thread only.
// Nothing throws but std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillen::say {

struct SystemVoiceEntry {
  std::string name;     // trimmed of blanks, as listed and accepted
  std::string locale;   // «en_GB_SCOTLAND» for the language "en-gb-scotland"
  std::string rawName;  // as espeak-ng has it ("Cherokee " with its blank)
};

// Starts espeak-ng for synchronous synthesis; gives its sample rate, or <= 0
// when its data can't be found.
int startSynthesiser();

// The voices espeak-ng offers, in its order; voices without a name or language skipped.
std::vector<SystemVoiceEntry> systemVoices();

// One line per voice: name padded to 20, locale padded to 8, " # " and a sample sentence.
std::string voiceListing(const std::vector<SystemVoiceEntry>& voices);

// Selects the voice whose trimmed name is `name` without its own blanks (in any
// case), else whatever espeak-ng takes the name for (a language such as "fr").
bool selectVoice(std::string_view name);

// Sets the speed, kept within what espeak-ng can do (80 to 450 words per minute).
void setWordsPerMinute(double wordsPerMinute);

// The speech for `text` (UTF-8) as 16-bit samples at the synthesiser's rate;
// none when the synthesiser fails.
std::optional<std::vector<short>> synthesize(const std::string& text);

}  // namespace quillen::say
