/*
 * Encodes a buffer of mono samples to AAC and writes it in a container through a descriptor the
 * caller owns. writeAac sets up the muxer, encoder and I/O context, writes the header, sends the
 * samples frame by frame and then drains the encoder. Packets pass through writeReadyPackets to
 * the muxer, whose output reaches the descriptor through writeToFile and seekInFile. Failed
 * library calls become AudioFileError in check, and the Free types release what was allocated when
 * an exception ends the work early.
 */
#include "voxsay/aac_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace quillen::voxsay {
namespace {

constexpr int ioBufferBytes = 64 * 1024;

// Leaves the I/O context in pb alone, which is why FreeIo owns that separately.
struct FreeFormat {
  void operator()(AVFormatContext* format) const { avformat_free_context(format); }
};
struct FreeEncoder {
  void operator()(AVCodecContext* encoder) const { avcodec_free_context(&encoder); }
};
struct FreeFrame {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
// Frees the buffer through the context, since libavformat may have replaced the one first passed
// in; avio_context_free does not free it.
struct FreeIo {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

std::string reasonOf(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void check(int code, const char* what) {
  if (code < 0) throw AudioFileError(std::string(what) + ": " + reasonOf(code));
}

// libavformat writes and seeks through these, on the caller's descriptor.
int writeToFile(void* opaque, uint8_t* data, int size) {
  int fd = *static_cast<int*>(opaque);
  int written = 0;
  // write may take only part of the data, and a signal may interrupt it before any is taken; both
  // just go round again.
  while (written < size) {
    ssize_t wrote = ::write(fd, data + written, static_cast<std::size_t>(size - written));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return AVERROR(errno);
    written += static_cast<int>(wrote);
  }
  return size;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  // Here libavformat asks for the file's size, not for a move.
  if (whence == AVSEEK_SIZE) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is a libavformat flag mixed into whence, and lseek would not know it.
  off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// Hands every packet the encoder has ready to the muxer.
void writeReadyPackets(AVCodecContext* encoder, AVFormatContext* format, AVStream* stream, AVPacket* packet) {
  for (;;) {
    int received = avcodec_receive_packet(encoder, packet);
    // EAGAIN means the encoder wants another frame, EOF that it is fully drained; neither is a
    // failure.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    check(received, "the AAC encoder failed");
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // Takes over the packet's data and leaves the packet blank, ready for the next round.
    check(av_interleaved_write_frame(format, packet), "can't write the audio");
  }
}

}  // namespace

void writeAac(int fd, AacContainer container, const std::vector<float>& samples, int sampleRate) {
  // The libraries' own log lines (encoder statistics, muxer hints) would reach the
  // user's terminal; every failure is reported through the exception instead.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) throw AudioFileError("this system's libavcodec has no AAC encoder");

  // "ipod" is the MPEG-4 muxer that marks the file as M4A audio.
  AVFormatContext* made = nullptr;
  check(avformat_alloc_output_context2(&made, nullptr, container == AacContainer::mp4 ? "ipod" : "adts", nullptr),
        "can't set up the container");
  std::unique_ptr<AVFormatContext, FreeFormat> format(made);

  std::unique_ptr<AVCodecContext, FreeEncoder> encoder(avcodec_alloc_context3(codec));
  if (!encoder) throw std::bad_alloc();
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = sampleRate;
  encoder->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  encoder->bit_rate = aacBitRate;
  encoder->time_base = AVRational{1, sampleRate};
  // Such containers keep the codec setup in the file header, so the flag must be set before the
  // encoder is opened.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(encoder.get(), codec, nullptr), "can't start the AAC encoder");

  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  if (!stream) throw std::bad_alloc();
  check(avcodec_parameters_from_context(stream->codecpar, encoder.get()), "can't set up the audio stream");
  stream->time_base = encoder->time_base;

  auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferBytes));
  if (!buffer) throw std::bad_alloc();
  // The callbacks get this variable's address, so it must outlive io.
  int target = fd;
  std::unique_ptr<AVIOContext, FreeIo> io(
      avio_alloc_context(buffer, ioBufferBytes, 1, &target, nullptr, writeToFile, seekInFile));
  if (!io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  io->seekable = AVIO_SEEKABLE_NORMAL;
  format->pb = io.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  check(avformat_write_header(format.get(), nullptr), "can't write the header");

  std::unique_ptr<AVFrame, FreeFrame> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
  if (!frame || !packet) throw std::bad_alloc();
  const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
  const bool smallLastFrame = (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  frame->format = encoder->sample_fmt;
  frame->sample_rate = sampleRate;
  check(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout), "can't set up a frame");
  frame->nb_samples = frameSize;
  check(av_frame_get_buffer(frame.get(), 0), "can't set up a frame");

  for (std::size_t start = 0; start < samples.size(); start += static_cast<std::size_t>(frameSize)) {
    // The encoder may still hold the previous frame's data; if so, this gives the frame a buffer
    // of its own.
    check(av_frame_make_writable(frame.get()), "can't set up a frame");
    const std::size_t count = std::min(samples.size() - start, static_cast<std::size_t>(frameSize));
    auto* plane = reinterpret_cast<float*>(frame->data[0]);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), count, plane);
    // With 2500 samples and frames of 1024, the third frame holds 452 samples and 572 zeros.
    std::fill(plane + count, plane + frameSize, 0.0f);
    frame->nb_samples = smallLastFrame ? static_cast<int>(count) : frameSize;
    // The time base is one sample, so the start index is the timestamp.
    frame->pts = static_cast<int64_t>(start);
    check(avcodec_send_frame(encoder.get(), frame.get()), "the AAC encoder failed");
    writeReadyPackets(encoder.get(), format.get(), stream, packet.get());
  }
  // A null frame tells the encoder that the input is over, which releases the packets it held
  // back.
  check(avcodec_send_frame(encoder.get(), nullptr), "the AAC encoder failed");
  writeReadyPackets(encoder.get(), format.get(), stream, packet.get());
  check(av_write_trailer(format.get()), "can't complete the file");
  // Buffered output may fail only now, and io->error also keeps earlier write errors.
  avio_flush(io.get());
  check(io->error, "can't write the audio");
}

}  // namespace quillen::voxsay
