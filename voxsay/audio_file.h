// Writing speech to an audio file: the text is cut into chunks the voice service
// accepts in one POST "/speak", the replies' samples are joined, and one file is
// written, 24000 Hz mono: WAV, AIFF or CAF (16-bit, through libsndfile), or AAC
// in MPEG-4 or ADTS (through libavformat).
//
//   std::optional<int> status = writeFile(client, text, "jon", 1.0, "auto", "out.wav", "quillen-say");
//
// Main thread only. Messages go to standard error; nothing throws but std::bad_alloc.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxsay/client.h"

namespace quillen::voxsay {

struct AudioFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Most Unicode scalars of one chunk (within the service's own limit of 2000).
inline constexpr std::size_t maxChunkScalars = 1800;
inline constexpr int fileSampleRate = 24000;

// The text cut into lines and sentences, packed in order into chunks of at most
// `maxChunkScalars` scalars; a longer sentence is cut at its last space within
// its longest prefix of whole characters that holds at most `maxChunkScalars`
// scalars, else at the end of that prefix.
std::vector<std::string> pieces(const std::string& text);

// The samples of a WAV reply body: after its 44-byte header, 16-bit little-endian
// values divided by 32767 (a last odd byte ignored).
std::vector<float> samplesOfWav(const std::string& wav);

// m4a: AAC in an MPEG-4 file; aac: AAC as a raw ADTS stream.
enum class AudioFileFormat { wav, aiff, caf, m4a, aac };

// The format for the path's lower-cased extension: "aiff"/"aif", "caf", "m4a",
// "aac", and WAV for any other or none.
AudioFileFormat formatForPath(const std::string& path);

// Replaces the file at `path` atomically with the samples, mono, in `format`
// (PCM formats 16-bit; AAC at `aacBitRate`). Throws AudioFileError with a readable
// reason; the old file is then left as it was.
void writeAudioFile(const std::string& path, AudioFileFormat format, const std::vector<float>& samples,
                    int sampleRate = fileSampleRate);

// Has the service speak the text chunk by chunk and writes the file at `path`.
// 0 when written, 1 after an error message, none when the service refused the
// language (the message then names `fallbackProgram`, which the caller runs).
std::optional<int> writeFile(const ServiceClient& client, const std::string& text, const std::string& voice,
                             double rate, const std::string& language, const std::string& path,
                             const std::string& fallbackProgram);

}  // namespace quillen::voxsay
