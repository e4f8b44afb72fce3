// Writing speech to an audio file: the text is cut into chunks the voice service
// accepts in one POST "/speak", the replies' samples are joined, and one file is
// written (WAV, AIFF or CAF through libsndfile; 24000 Hz, mono, 16-bit).
//
//   std::optional<int> status = writeFile(client, text, "jon", 1.0, "auto", "out.wav");
//
// Main thread only. Messages go to standard error; nothing throws but std::bad_alloc.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxsay/client.h"

namespace quillen::voxsay {

// Most Unicode scalars of one chunk (within the service's own limit of 2000).
inline constexpr std::size_t maxChunkScalars = 1800;
inline constexpr int fileSampleRate = 24000;

// The text cut into lines and sentences, packed in order into chunks of at most
// `maxChunkScalars` scalars; a longer sentence is cut at its last space within
// the first `maxChunkScalars` characters.
std::vector<std::string> pieces(const std::string& text);

// The samples of a WAV reply body: after its 44-byte header, 16-bit little-endian
// values divided by 32767 (a last odd byte ignored).
std::vector<float> samplesOfWav(const std::string& wav);

enum class AudioFileFormat { wav, aiff, caf, aac };

// The format for the path's lower-cased extension: "aiff"/"aif", "caf", "m4a"/"aac",
// and WAV for any other or none.
AudioFileFormat formatForPath(const std::string& path);

// Replaces the file at `path` atomically with the samples, mono, 16-bit PCM in
// `format`. Throws AudioFileError with a readable reason.
void writeAudioFile(const std::string& path, AudioFileFormat format, const std::vector<float>& samples,
                    int sampleRate = fileSampleRate);

struct AudioFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Has the service speak the text chunk by chunk and writes the file at `path`.
// 0 when written, 1 after an error message, none when the service refused the
// language (the caller falls back to the system speech program).
std::optional<int> writeFile(const ServiceClient& client, const std::string& text, const std::string& voice,
                             double rate, const std::string& language, const std::string& path);

}  // namespace quillen::voxsay
