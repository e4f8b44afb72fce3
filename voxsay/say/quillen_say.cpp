// quillen-say: the system speech program that voxsay hands jobs to. It takes the
// common options of a say program (-v voice, -r words per minute, -o audio file,
// -f text file, "-v ?" to list voices) and speaks with espeak-ng through the
// sound server, or writes the file. Exits 1 when it can't speak, play or write.
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "voxsay/audio_file.h"

namespace {

constexpr const char* usage =
    "usage: quillen-say [-v voice] [-r words-per-minute] [-o out.wav] [-f file | text ...]\n"
    "Says text aloud with a system voice; \"-v ?\" lists the voices.\n";

void fail(const std::string& message) {
  std::fprintf(stderr, "quillen-say: %s\n", message.c_str());
  std::exit(1);
}

struct SayOptions {
  std::optional<std::string> voice, rate, output, inputFile;
  std::vector<std::string> words;
  bool help = false;
};

SayOptions parseArguments(int argc, char** argv) {
  struct Valued {
    const char* shortName;
    const char* longName;
    std::optional<std::string> SayOptions::*field;
  };
  const Valued valued[] = {{"-v", "--voice", &SayOptions::voice},
                           {"-r", "--rate", &SayOptions::rate},
                           {"-o", "--output-file", &SayOptions::output},
                           {"-f", "--input-file", &SayOptions::inputFile}};
  SayOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--") {
      options.words.insert(options.words.end(), argv + i + 1, argv + argc);
      break;
    }
    if (argument == "-h" || argument == "--help") {
      options.help = true;
      continue;
    }
    bool matched = false;
    for (const Valued& option : valued) {
      std::string longPrefix = std::string(option.longName) + "=";
      if (argument == option.shortName || argument == option.longName) {
        if (i + 1 >= argc) fail(argument + " needs a value");
        options.*option.field = argv[++i];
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
    if (argument.size() > 1 && argument[0] == '-' && options.words.empty()) {
      fail("option " + argument + " isn't supported (try --help)");
    }
    options.words.push_back(argument);
  }
  return options;
}

// "en-gb-scotland" as a locale of the voice list: «en_GB_SCOTLAND».
std::string localeOf(const char* language) {
  std::string locale = language;
  std::size_t dash = locale.find('-');
  for (std::size_t i = dash; i < locale.size(); ++i) {
    locale[i] = locale[i] == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(locale[i])));
  }
  return locale;
}

void listVoices() {
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  for (int i = 0; voices && voices[i]; ++i) {
    const espeak_VOICE* voice = voices[i];
    // languages: a priority byte, then the language name, per entry.
    const char* language = voice->languages && voice->languages[0] ? voice->languages + 1 : "";
    std::string name = voice->name ? voice->name : "";
    if (name.empty() || !*language) continue;
    std::printf("%-20s %-8s # Hello, my name is %s.\n", name.c_str(), localeOf(language).c_str(), name.c_str());
  }
}

std::vector<short> collected;

int collect(short* samples, int count, espeak_EVENT*) {
  if (samples && count > 0) collected.insert(collected.end(), samples, samples + count);
  return 0;
}

std::string readAll(int fd, const std::string& name) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("can't read " + name + ": " + std::strerror(errno));
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  SayOptions options = parseArguments(argc, argv);
  if (options.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  int sampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
  if (sampleRate <= 0) fail("can't start the speech synthesiser (espeak-ng data missing?)");
  if (options.voice == "?") {
    listVoices();
    return 0;
  }
  if (options.voice && espeak_SetVoiceByName(options.voice->c_str()) != EE_OK) {
    fail("unknown voice " + *options.voice + " (\"-v ?\" lists them)");
  }
  if (!options.voice) espeak_SetVoiceByName("en");
  if (options.rate) {
    char* end = nullptr;
    double wordsPerMinute = std::strtod(options.rate->c_str(), &end);
    if (options.rate->empty() || *end || !(wordsPerMinute > 0)) fail("rate must be a number of words per minute");
    espeak_SetParameter(espeakRATE, static_cast<int>(std::clamp(wordsPerMinute, 80.0, 450.0)), 0);
  }

  std::string text;
  if (!options.words.empty()) {
    for (std::size_t i = 0; i < options.words.size(); ++i) text += (i ? " " : "") + options.words[i];
  } else if (options.inputFile && *options.inputFile != "-") {
    int fd = ::open(options.inputFile->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("can't read " + *options.inputFile + ": " + std::strerror(errno));
    text = readAll(fd, *options.inputFile);
    ::close(fd);
  } else {
    text = readAll(STDIN_FILENO, "standard input");
  }

  espeak_SetSynthCallback(collect);
  if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr) != EE_OK ||
      espeak_Synchronize() != EE_OK) {
    fail("the speech synthesiser failed");
  }
  espeak_Terminate();

  if (options.output) {
    std::vector<float> samples(collected.size());
    for (std::size_t i = 0; i < collected.size(); ++i) samples[i] = static_cast<float>(collected[i]) / 32768.0f;
    try {
      quillen::voxsay::writeAudioFile(*options.output, quillen::voxsay::formatForPath(*options.output), samples,
                                      sampleRate);
    } catch (const quillen::voxsay::AudioFileError& error) {
      fail("can't write " + *options.output + ": " + error.what());
    }
    return 0;
  }

  pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(sampleRate), 1};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "quillen-say", PA_STREAM_PLAYBACK, nullptr, "speech", &spec, nullptr,
                                    nullptr, &error);
  if (!stream) fail(std::string("can't play audio: ") + pa_strerror(error));
  if ((!collected.empty() && pa_simple_write(stream, collected.data(), collected.size() * sizeof(short), &error) < 0) ||
      pa_simple_drain(stream, &error) < 0) {
    pa_simple_free(stream);
    fail(std::string("can't play audio: ") + pa_strerror(error));
  }
  pa_simple_free(stream);
  return 0;
}
