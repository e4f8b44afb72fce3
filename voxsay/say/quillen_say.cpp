// quillen-say: the system speech program that voxsay hands jobs to. It takes the
// common options of a say program (-v voice, -r words per minute, -o audio file,
// -f text file, "-v ?" to list voices) and speaks with espeak-ng through the
// sound server, or writes the file. Exits 1 when it can't speak, play or write.
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "voxsay/audio_file.h"
#include "voxsay/say/say_options.h"
#include "voxsay/say/synthesiser.h"

namespace {

using namespace quillen::say;

constexpr const char* usage =
    "usage: quillen-say [-v voice] [-r words-per-minute] [-o out.wav] [-f file | text ...]\n"
    "Says text aloud with a system voice; \"-v ?\" lists the voices.\n";

// Never returns, so callers can use it as the last step of a failed branch and carry on below as
// if the check had passed. Every failure reported here ends with status 1.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "quillen-say: %s\n", message.c_str());
  std::exit(1);
}

// Collects everything up to end of input, which read reports as 0 bytes. A read interrupted by a
// signal is tried again, and any other error ends the program with `name` in the message.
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

std::string fileText(const SayOptions& options) {
  // Words on the command line win over -f and standard input. Returning before any read keeps
  // "quillen-say hello" from waiting at a terminal for input that textOf would ignore.
  if (!options.words.empty()) return {};
  if (!options.inputFile || *options.inputFile == "-") return readAll(STDIN_FILENO, "standard input");
  int fd = ::open(options.inputFile->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("can't read " + *options.inputFile + ": " + std::strerror(errno));
  std::string bytes = readAll(fd, *options.inputFile);
  ::close(fd);
  return bytes;
}

void play(const std::vector<short>& speech, int sampleRate) {
  // One channel of 16-bit little-endian samples. The rate has to be the one the synthesiser
  // reported, or the speech plays at the wrong speed and pitch.
  pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(sampleRate), 1};
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "quillen-say", PA_STREAM_PLAYBACK, nullptr, "speech", &spec, nullptr, nullptr, &error);
  if (!stream) fail(std::string("can't play audio: ") + pa_strerror(error));
  // The length is in bytes, so 1000 samples are passed as 2000. Empty speech skips the write and
  // goes straight to the drain, which waits until the buffered sound has been played; freeing the
  // stream without it would cut off the end.
  if ((!speech.empty() && pa_simple_write(stream, speech.data(), speech.size() * sizeof(short), &error) < 0) ||
      pa_simple_drain(stream, &error) < 0) {
    pa_simple_free(stream);
    fail(std::string("can't play audio: ") + pa_strerror(error));
  }
  pa_simple_free(stream);
}

}  // namespace

int main(int argc, char** argv) {
  SayOptions options;
  try {
    options = parseSayArguments({argv + 1, argv + argc});
  } catch (const SayUsageError& error) {
    fail(error.what());
  }
  // Answered before the synthesiser starts, so help works even where espeak-ng has no data.
  if (options.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  int sampleRate = startSynthesiser();
  if (sampleRate <= 0) fail("can't start the speech synthesiser (espeak-ng data missing?)");
  // An absent voice compares unequal to "?", so only an explicit request lists the voices. This
  // comes after the start because the list is espeak-ng's own.
  if (options.voice == "?") {
    std::fputs(voiceListing(systemVoices()).c_str(), stdout);
    // Output may still sit in the stdio buffer; flushing here turns a failed write, such as to a
    // full disk, into status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.voice && !selectVoice(*options.voice)) fail("unknown voice " + *options.voice + " (\"-v ?\" lists them)");
  if (!options.voice) selectVoice("en");
  if (options.rate) {
    std::optional<double> wordsPerMinute = quillen::say::wordsPerMinute(*options.rate);
    if (!wordsPerMinute) fail("rate must be a number of words per minute");
    setWordsPerMinute(*wordsPerMinute);
  }

  std::optional<std::vector<short>> speech = synthesize(textOf(options, fileText(options)));
  if (!speech) fail("the speech synthesiser failed");

  if (options.output) {
    std::vector<float> samples(speech->size());
    // Dividing by 32768 maps the 16-bit range into -1 to just under 1: -32768 gives -1.0 and 16384
    // gives 0.5.
    for (std::size_t i = 0; i < speech->size(); ++i) samples[i] = static_cast<float>((*speech)[i]) / 32768.0f;
    try {
      quillen::voxsay::writeAudioFile(*options.output, quillen::voxsay::formatForPath(*options.output), samples,
                                      sampleRate);
    } catch (const quillen::voxsay::AudioFileError& error) {
      fail("can't write " + *options.output + ": " + error.what());
    }
    return 0;
  }
  play(*speech, sampleRate);
  return 0;
}
