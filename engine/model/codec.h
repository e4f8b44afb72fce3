// Codec decoder: turns the audio codes of one utterance into mono samples.
//
//   quillen::Config cfg(folder);
//   quillen::CodecDecoder decoder(cfg);               // reads codec.safetensors whole
//   std::vector<float> samples = decoder.decode(codes);
//   // samples.size() == codes.size() * decoder.samplesPerFrame(), each in [-1, 1]
//
// The decoder is a neural network whose tensors come from the model folder's
// "codec.safetensors": per-group code tables, a causal convolution, a
// sliding-window transformer, upsampling head stages, a second causal
// convolution, upsampling body blocks with residual units and a 7-tap output
// convolution (the layers are in codec_layers.h). Every layer is causal, so
// decoding streams: frames go through `decodeStep` in chunks of 12 with the
// decoder state carried from one chunk to the next, and the samples of a chunk
// depend only on the frames up to its end.
//
// Ownership: the decoder owns its tensor map, its configuration copy and, per
// body block, the two transposed-convolution matrices stacked as one tap weight
// (a copy made at load); it is immutable after construction. `decode` keeps no per-call data in the object.
// Threads: one caller at a time (the engine thread); there is no lock.
// Errors: construction throws what the array layer's safetensors loader throws
// for a missing or malformed file, and CodecError for a file whose tensors do
// not fit each other or the configuration. `decode` throws CodecError only for
// code rows that do not fit the code tables (unequal rows, more groups than
// tables); codes outside a table decode as code 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/array/array.h"
#include "engine/model/config.h"

namespace quillen {

// A codec weight file (or code rows) that does not fit: what() names the tensor
// or value, e.g. "codec.safetensors: head.tr.layers.0.wqkv has shape [8, 40], expected [8, 48]".
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every tensor of codec.safetensors, by name.
using CodecTensors = std::unordered_map<std::string, array::Array>;

// What the decoder carries from one chunk of frames to the next: the cache of
// every causal layer, holding the input rows (or, for the output convolution,
// the tap sums) that the next chunk's first frames still read.
struct CodecState {
  array::Array preConvolution;       // "head.pre_conv": last (kernel - 1) inputs, [1, kernel - 1, inputs]
  std::vector<array::Array> keys;    // per transformer layer: last slidingWindow - 1 rotated keys,
                                     // [1, heads, slidingWindow - 1, headDim]
  std::vector<array::Array> values;  // per transformer layer: the values beside those keys
  std::vector<array::Array> stages;  // per head upsampling stage: last 6 rows of its depthwise input, [1, 6, channels]
  array::Array secondConvolution;    // "head.conv0": last (kernel - 1) inputs, [1, kernel - 1, inputs]
  std::vector<array::Array> blocks;  // per body block: its last activated input frame, [1, 1, inputs]
  std::vector<std::vector<array::Array>> units;  // per body block, its three residual units (dilations 1, 3, 9):
                                                 // last (kernel - 1) * dilation inputs of each
  array::Array output;  // the output convolution's tap sums of the last 6 steps, [1, 6, 7] float32
};

class CodecDecoder final {
 public:
  // Frames per step of the decoding loop.
  static constexpr int chunkFrames = 12;

  // Loads cfg.file({"codec.safetensors"}) and checks every tensor against the
  // configuration's codec sizes. Throws the loader's error unchanged, or CodecError.
  explicit CodecDecoder(const Config& cfg);

  // From tensors already in memory (tests, tools); same checks as above.
  CodecDecoder(CodecTensors tensors, const CodecConfig& codec);

  // The samples of one utterance: one row of codes per frame, group 0 first,
  // every row of the same length (at most numGroups()). Returns
  // frames * samplesPerFrame() samples in [-1, 1]; no frames gives no samples.
  // A code that is negative or not below the code table's size decodes as 0.
  std::vector<float> decode(const std::vector<std::vector<std::int16_t>>& codes) const;

  // Decoding frames as they come, chunk by chunk, with the same steps and so the
  // same samples as `decode` gives for all of them at once. The stream is the
  // caller's; one thread at a time may use it.
  //
  //   CodecDecoder::Stream stream = decoder.startStream();
  //   decoder.decodeChunk(stream, first12);   // then the next 12, ..., then the rest
  //   // stream.samples == decoder.decode(allFrames)
  struct Stream {
    CodecState state;            // as the last chunk left it
    int frames = 0;              // decoded so far; the next chunk's rotary start
    std::size_t groups = 0;      // codes per row, fixed by the first chunk
    std::vector<float> samples;  // frames * samplesPerFrame() so far
  };
  Stream startStream() const;
  // Decodes the next 1 .. chunkFrames rows and appends their samples. Every chunk
  // but the last must hold chunkFrames rows, or the samples differ from decode's.
  // Throws CodecError for rows that do not fit the code tables or the earlier rows
  // (the stream is then unchanged), and std::invalid_argument for no rows or more
  // than chunkFrames.
  void decodeChunk(Stream& stream, const std::vector<std::vector<std::int16_t>>& rows) const;

  // Samples each frame decodes to: 2 per head stage, times each body block's rate.
  int samplesPerFrame() const { return samplesPerFrame_; }
  // Code groups the tables hold (1 + rows of "head.cb_rest" / codebookSize).
  int numGroups() const { return groups_; }

  // --- The streaming step, for tests and benchmarks; `decode` is built on it.

  // The zero decoder state: every cache as the first chunk sees it.
  CodecState initialState() const;

  // Rotary cosines and sines ([n, headDim] float32) and the sliding-window mask
  // ([n, slidingWindow - 1 + n] bool) for frame positions start .. start + n - 1.
  struct Aux {
    array::Array cos, sin, mask;
  };
  Aux aux(int start, int n) const;

  // The samples of one chunk, float32 [1, frames * samplesPerFrame()], and the
  // state the next chunk starts from.
  struct Step {
    array::Array audio;
    CodecState state;
  };
  // One chunk: `codes` int32 [1, frames, groups], groups <= numGroups() (a code
  // outside its table reads row 0), `aux` = aux(first frame, frames), `state`
  // as the previous step left it (initialState() for the first). Throws ArrayError
  // for codes, aux or a state that do not fit this decoder.
  Step decodeStep(const array::Array& codes, const Aux& aux, const CodecState& state) const;

  // Tensor map and configuration, as loaded.
  const CodecTensors& tensors() const { return tensors_; }
  const CodecConfig& config() const { return codec_; }

 private:
  CodecTensors tensors_;  // every tensor of codec.safetensors
  CodecConfig codec_;     // the configuration's codec sizes
  int transformerLayers_ = 0;
  int headStages_ = 0;  // head upsampling stages
  int bodyBlocks_ = 0;
  std::vector<float> inverseFrequencies_;    // rotary, ceil(headDim / 2)
  std::vector<array::Array> transposedTaps;  // per block: [tw_b; tw_a] as [2, Cin, rate * Cout]
  int groups_ = 0;                           // code groups the tables hold
  int samplesPerFrame_ = 0;
  array::Dtype headType = array::float32;  // element type of "head.proj_first"
  array::Dtype bodyType = array::float32;  // element type of "body.blocks.0.tw_a"
};

// Arithmetic of decoding `frames` frames in steps of `CodecDecoder::chunkFrames`,
// in FLOPs (2 per multiply-add of every matrix product, convolution tap and
// attention product). For benchmarks; throws CodecError like the widths reader.
double decodeFlops(const CodecDecoder& decoder, std::size_t frames);

}  // namespace quillen
