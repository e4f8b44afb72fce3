// AAC audio files through libavformat and libavcodec's native AAC encoder: an
// MPEG-4 file (.m4a) or a raw ADTS stream (.aac), mono, at the samples' own rate.
//
//   writeAac(fd, AacContainer::mp4, samples, 24000);  // fd: an empty file open for writing
//
// Any thread; nothing is shared between calls but the libraries' log level, which
// the first call sets to quiet for the whole process.
#pragma once

#include <cstdint>
#include <vector>

#include "voxsay/audio_file.h"

namespace quillen::voxsay {

enum class AacContainer { mp4, adts };

// Plenty for one voice at 24 kHz; the encoder's own default is tuned for music.
inline constexpr int64_t aacBitRate = 64000;

// Encodes `samples` (mono, -1 to 1) and writes the whole file through `fd`, which
// must be an empty regular file open for reading and writing (an MPEG-4 file is
// completed by seeking back). The caller keeps `fd`. Throws AudioFileError with
// the reason when the encoder is missing or a write fails.
void writeAac(int fd, AacContainer container, const std::vector<float>& samples, int sampleRate);

}  // namespace quillen::voxsay
