/*
 * Wraps espeak-ng's process-wide C interface in calls that return ordinary values.
 * startSynthesiser has to succeed first; a voice and speed set afterwards stay in espeak-ng and
 * shape later synthesize calls. Samples arrive through the callback `collect`, which appends them
 * to the vector that `collecting` points at. Voice names are trimmed for listing and matching,
 * while the raw name is kept for handing back to espeak-ng.
 */
#include "voxsay/say/synthesiser.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cctype>

#include "voxsay/say/say_options.h"

namespace quillen::say {
namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "en-gb-scotland" as a locale of the voice list: «en_GB_SCOTLAND».
std::string localeOf(const char* language) {
  std::string locale = language;
  std::size_t dash = locale.find('-');
  // Without a dash, find gives npos, which is past the end, so the loop is skipped and "fr" stays
  // "fr". Otherwise only the part from the dash on changes: "en-gb" becomes "en_GB".
  for (std::size_t i = dash; i < locale.size(); ++i) {
    locale[i] = locale[i] == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(locale[i])));
  }
  return locale;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Set only while synthesize runs and points at its local vector, so it must be cleared before that
// function returns.
std::vector<short>* collecting = nullptr;

int collect(short* samples, int count, espeak_EVENT*) {
  // The count is in samples, not bytes. A call without samples adds nothing, and returning 0 tells
  // espeak-ng to go on.
  if (collecting && samples && count > 0) collecting->insert(collecting->end(), samples, samples + count);
  return 0;
}

}  // namespace

int startSynthesiser() { return espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0); }

std::vector<SystemVoiceEntry> systemVoices() {
  std::vector<SystemVoiceEntry> entries;
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  for (int i = 0; voices && voices[i]; ++i) {
    const espeak_VOICE* voice = voices[i];
    // languages: a priority byte, then the language name, per entry.
    const char* language = voice->languages && voice->languages[0] ? voice->languages + 1 : "";
    std::string rawName = voice->name ? voice->name : "";
    std::string name(trimmedVoiceName(rawName));
    if (name.empty() || !*language) continue;
    entries.push_back({name, localeOf(language), rawName});
  }
  return entries;
}

std::string voiceListing(const std::vector<SystemVoiceEntry>& voices) {
  std::string listing;
  for (const SystemVoiceEntry& voice : voices) {
    listing += padded(voice.name, 20) + " " + padded(voice.locale, 8) + " # Hello, my name is " + voice.name + ".\n";
  }
  return listing;
}

bool selectVoice(std::string_view name) {
  std::string_view wanted = trimmedVoiceName(name);
  for (const SystemVoiceEntry& voice : systemVoices()) {
    // The first match decides, even if espeak-ng then refuses it. The raw name is passed because
    // its blanks were trimmed only for the comparison.
    if (sameIgnoringCase(voice.name, wanted)) return espeak_SetVoiceByName(voice.rawName.c_str()) == EE_OK;
  }
  return espeak_SetVoiceByName(std::string(name).c_str()) == EE_OK;
}

void setWordsPerMinute(double wordsPerMinute) {
  // Clamping before the cast keeps a huge rate such as 1e300 from overflowing the int; it becomes
  // 450.
  espeak_SetParameter(espeakRATE, static_cast<int>(std::clamp(wordsPerMinute, 80.0, 450.0)), 0);
}

std::optional<std::vector<short>> synthesize(const std::string& text) {
  std::vector<short> samples;
  collecting = &samples;
  espeak_SetSynthCallback(collect);
  // The size includes the terminating NUL. Synchronize comes before `collecting` is cleared, so
  // the samples are complete when the vector is returned.
  bool spoken =
      espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr) == EE_OK &&
      espeak_Synchronize() == EE_OK;
  collecting = nullptr;
  if (!spoken) return std::nullopt;
  return samples;
}

}  // namespace quillen::say
