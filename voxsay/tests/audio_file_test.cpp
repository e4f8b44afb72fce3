// Audio files as their formats define them: WAV, plain AIFF, and AAC in MPEG-4 and
// ADTS, the AAC read back through libavformat and libavcodec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "quillen_voice/tests/service_harness.h"
#include "voxsay/aac_file.h"
#include "voxsay/audio_file.h"

namespace quillen::voxsay {
namespace {

using voice::testing::readFile;
using voice::testing::TempFolder;

constexpr double pi = 3.14159265358979323846;

// A sine at the files' sample rate, with `level` as its peak. The same arguments give the same
// samples, so tests can compare a file against a fresh tone.
std::vector<float> tone(std::size_t count, double hertz = 440.0, float level = 0.5f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = level * static_cast<float>(std::sin(2 * pi * hertz * static_cast<double>(i) / fileSampleRate));
  }
  return samples;
}

// Each byte goes through unsigned char first; a plain char of 0x80 or more could be negative, and
// its sign bits would spoil the other bytes.
uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
  return (uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  return uint32_t{static_cast<unsigned char>(bytes[at])} | (uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 8) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 16) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 3])} << 24);
}

// Writes with the default sample rate and returns the raw bytes, so the header tests check the
// file itself rather than a library's reading of it.
std::string written(AudioFileFormat format, const std::vector<float>& samples, const TempFolder& folder,
                    const std::string& name) {
  auto path = folder.path() / name;
  writeAudioFile(path.string(), format, samples);
  return readFile(path);
}

TEST(AudioFile, WavHasTheCanonicalHeader) {
  TempFolder folder;
  std::string wav = written(AudioFileFormat::wav, tone(1000), folder, "out.wav");
  // Stops the test before the fixed offsets below could reach past the end of a short file.
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own four bytes and the "RIFF" tag before it, hence the 8.
  EXPECT_EQ(littleEndian32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav[20], 1);                       // PCM
  EXPECT_EQ(wav[22], 1);                       // mono
  EXPECT_EQ(littleEndian32(wav, 24), 24000u);  // sample rate
  EXPECT_EQ(wav[34], 16);                      // bits per sample
  EXPECT_NE(wav.find("data"), std::string::npos);
}

TEST(AudioFile, AiffIsPlainAiffNotAiffC) {
  TempFolder folder;
  std::string aiff = written(AudioFileFormat::aiff, tone(1000), folder, "out.aiff");
  // The least a plain AIFF with sound needs: 12 bytes of FORM header, 26 of COMM chunk and 16
  // before the samples in SSND.
  ASSERT_GE(aiff.size(), 54u);
  EXPECT_EQ(aiff.substr(0, 4), "FORM");
  EXPECT_EQ(bigEndian32(aiff, 4), aiff.size() - 8);
  EXPECT_EQ(aiff.substr(8, 4), "AIFF");
  std::size_t common = aiff.find("COMM");
  ASSERT_NE(common, std::string::npos);
  // Offsets count from the "COMM" tag: size at 4, channels at 8, frames at 10, bits per sample at
  // 14. The numbers are big-endian, so the small values sit in the second byte, at 9 and 15.
  EXPECT_EQ(bigEndian32(aiff, common + 4), 18u);  // the plain chunk; AIFF-C's is longer
  EXPECT_EQ(aiff[common + 8], 0);
  EXPECT_EQ(aiff[common + 9], 1);                    // mono
  EXPECT_EQ(bigEndian32(aiff, common + 10), 1000u);  // frames
  EXPECT_EQ(aiff[common + 15], 16);                  // bits per sample
  EXPECT_EQ(aiff.find("FVER"), std::string::npos);
}

TEST(AudioFile, M4aIsAnMpeg4FileWithAnAacTrack) {
  TempFolder folder;
  std::string m4a = written(AudioFileFormat::m4a, tone(24000), folder, "out.m4a");
  ASSERT_GE(m4a.size(), 12u);
  // An MPEG-4 box starts with four bytes of size, so its type stands at 4 and the major brand at
  // 8.
  EXPECT_EQ(m4a.substr(4, 4), "ftyp");
  EXPECT_EQ(m4a.substr(8, 4), "M4A ");
  EXPECT_NE(m4a.find("moov"), std::string::npos);
  EXPECT_NE(m4a.find("mp4a"), std::string::npos);
}

TEST(AudioFile, AacIsAnAdtsStreamOfWholeFrames) {
  TempFolder folder;
  std::string adts = written(AudioFileFormat::aac, tone(24000), folder, "out.aac");
  std::size_t at = 0;
  int frames = 0;
  // Hops from header to header by each frame's stated length. One wrong length lands the next step
  // off a sync word, so reaching the exact end shows that the frames join without gaps.
  while (at < adts.size()) {
    ASSERT_LE(at + 7, adts.size());
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(adts[at + i]); };
    ASSERT_EQ(byte(0), 0xFF) << "frame " << frames;
    // The mask leaves out the MPEG version bit and the bit that says whether a checksum follows,
    // so both 0xF1 and 0xF9 pass.
    ASSERT_EQ(byte(1) & 0xF6, 0xF0) << "frame " << frames;  // sync word, layer 0
    EXPECT_EQ((byte(2) >> 2) & 0x0F, 6);                    // sampling index 6: 24000 Hz
    EXPECT_EQ(((byte(2) & 1) << 2) | (byte(3) >> 6), 1);    // one channel
    // The 13-bit length is spread over three bytes: 2 bits, 8 bits and 3 bits. With 0, 46 and 3 in
    // them it is 46 * 8 + 3 = 371 bytes, header included.
    std::size_t length = ((byte(3) & 0x03u) << 11) | (byte(4) << 3) | (byte(5) >> 5);
    // Also keeps the loop moving: a length of 0 would leave `at` where it is for ever.
    ASSERT_GE(length, 7u);
    at += length;
    ++frames;
  }
  EXPECT_EQ(at, adts.size());
  EXPECT_GE(frames, 24);  // 24000 samples in frames of 1024
}

struct ReadBack {
  double seconds = 0;         // as the container reports it
  int64_t packetSamples = 0;  // the frames' own durations added up
  int channels = 0;
  int sampleRate = 0;
  std::vector<float> decoded;
};

// Demuxes and decodes the file's single stream. If it can't be opened or has another number of
// streams, the result keeps its zeros and the caller's channel check fails.
ReadBack readBack(const std::filesystem::path& path) {
  ReadBack result;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return result;
  if (avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams != 1) {
    avformat_close_input(&format);
    return result;
  }
  AVStream* stream = format->streams[0];
  result.channels = stream->codecpar->ch_layout.nb_channels;
  result.sampleRate = stream->codecpar->sample_rate;
  if (stream->duration != AV_NOPTS_VALUE)
    result.seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, stream->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // One packet may yield no frame yet or several, so this takes frames until the decoder has none
  // ready. It runs after each packet and once more after the flush.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      // Reads the first plane as floats, which suits one channel from a decoder that gives planar
      // float samples.
      const auto* plane = reinterpret_cast<const float*>(frame->extended_data[0]);
      result.decoded.insert(result.decoded.end(), plane, plane + frame->nb_samples);
    }
  };
  while (av_read_frame(format, packet) == 0) {
    // Packet durations are in the stream's time base; they are rescaled to samples so the sum can
    // be compared with the tone's length.
    result.packetSamples += av_rescale_q(packet->duration, stream->time_base, AVRational{1, result.sampleRate});
    avcodec_send_packet(decoder, packet);
    drain();
    av_packet_unref(packet);
  }
  // A null packet marks the end of the stream and makes the decoder release the frames it still
  // holds.
  avcodec_send_packet(decoder, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return result;
}

// Root mean square over [from, to). `to` must be greater than `from` and within the vector, as
// neither is checked.
double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(AudioFile, AacReadsBackWithTheDurationOfItsSamples) {
  TempFolder folder;
  const std::size_t count = 36000;  // 1.5 s, not a whole number of 1024-sample frames
  const std::vector<float> samples = tone(count);
  constexpr int frame = 1024;
  for (AudioFileFormat format : {AudioFileFormat::m4a, AudioFileFormat::aac}) {
    bool mp4 = format == AudioFileFormat::m4a;
    SCOPED_TRACE(mp4 ? "m4a" : "aac");
    auto path = folder.path() / (mp4 ? "out.m4a" : "out.aac");
    writeAudioFile(path.string(), format, samples);
    ReadBack back = readBack(path);
    EXPECT_EQ(back.channels, 1);
    EXPECT_EQ(back.sampleRate, fileSampleRate);
    // The allowance is one frame because the last one is filled up: 36000 samples need 36 frames,
    // which hold 36864.
    if (mp4) {
      // The MPEG-4 file records the encoder's delay, so its duration is the samples'.
      EXPECT_NEAR(back.seconds * fileSampleRate, static_cast<double>(count), frame);
    } else {
      // ADTS has no place for the encoder's 1024 samples of delay: they come on top.
      EXPECT_NEAR(static_cast<double>(back.packetSamples - frame), static_cast<double>(count), frame);
    }
    // Guards the rms call below, which reads up to sample 28000.
    ASSERT_GE(back.decoded.size(), count);
    // The tone survives the round trip: its level in the middle is within 10 %.
    double level = rms(back.decoded, 8000, 28000);
    // A sine with peak 0.5 has an rms near 0.354. Level is compared instead of single samples
    // because the codec is lossy and its delay may shift the tone; the middle range also keeps
    // clear of both ends.
    EXPECT_NEAR(level, rms(samples, 8000, 28000), 0.1 * rms(samples, 8000, 28000));
  }
}

}  // namespace
}  // namespace quillen::voxsay
