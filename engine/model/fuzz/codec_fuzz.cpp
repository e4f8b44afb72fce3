// codec.safetensors from a voice archive: any bytes either build a decoder that
// decodes a frame, or are refused with SafetensorsError or CodecError; never a
// crash or a read out of bounds.
#include "engine/array/all.h"
#include "engine/model/codec.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillen::CodecConfig c;
  c.codebookSize = 64;
  c.heads = 2;
  c.headDim = 8;
  c.intermediate = 32;
  c.slidingWindow = 8;
  c.eps = 1e-5f;
  c.ropeTheta = 10000.0f;
  c.upsampleRates = {8, 5, 4, 3};
  try {
    auto loaded =
        quillen::array::load_safetensors_from_bytes(std::span<const uint8_t>(data, size), "codec.safetensors");
    quillen::CodecDecoder decoder(std::move(loaded.first), c);
    // Codes from the input itself, in and out of their tables.
    std::vector<std::vector<int16_t>> codes(2, std::vector<int16_t>(decoder.numGroups()));
    for (std::size_t f = 0; f < codes.size(); ++f)
      for (std::size_t g = 0; g < codes[f].size(); ++g)
        codes[f][g] = int16_t(size ? data[(f * 31 + g) % size] * 3 - 300 : 0);
    std::vector<float> samples = decoder.decode(codes);
    if (samples.size() != codes.size() * std::size_t(decoder.samplesPerFrame())) std::abort();
    for (float s : samples)
      if (s < -1.0f || s > 1.0f) std::abort();
  } catch (const quillen::array::SafetensorsError&) {
  } catch (const quillen::CodecError&) {}
  return 0;
}
