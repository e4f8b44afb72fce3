#include "engine/model/sampling.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/array/all.h"

namespace quillen {

using namespace quillen::array;

Array fmix32(const Array& input) {
  Array h = astype(input, uint32);
  h = h ^ (h >> 16u);
  h = h * 0x85EBCA6Bu;
  h = h ^ (h >> 13u);
  h = h * 0xC2B2AE35u;
  h = h ^ (h >> 16u);
  return h;
}

Array noiseWords(int n, const Array& seed, const Array& frame, int group) {
  return noiseWords(n, seed, frame, std::vector<int>{group});
}

Array noiseWords(int n, const Array& seed, const Array& frame, const std::vector<int>& groups) {
  const int draws = int(groups.size());
  Array candidates = arange(n, uint32);
  Array a = reshape(candidates * 0x27D4EB2Fu, {1, n});
  std::vector<std::uint32_t> g(groups.size());
  for (std::size_t r = 0; r < groups.size(); ++r) g[r] = std::uint32_t(groups[r]) * 0xC2B2AE3Du;
  Array b = reshape(astype(seed, uint32), {1}) * 0x9E3779B1u + reshape(astype(frame, uint32), {1}) * 0x85EBCA77u +
            Array(g, {draws});
  Array h = reshape(fmix32(b), {draws, 1});
  return fmix32(fmix32(h ^ a) + 0x6A09E667u);
}

Array gumbelNoise(int n, const Array& seed, const Array& frame, const std::vector<int>& groups) {
  Array u = noiseWords(n, seed, frame, groups);
  Array x = (astype(u >> 8u, float32) + 0.5f) / 16777216.0f;
  return -log(-log(x));
}

Array gumbelArgmax(const Array& logits, const Array& seed, const Array& frame, int group) {
  return gumbelArgmax(logits, gumbelNoise(logits.shape(-1), seed, frame, {group}));
}

Array gumbelArgmax(const Array& logits, const Array& noise) {
  Array scores = logits + noise;
  // x can round to exactly 1, making the noise +inf; -inf + inf would be NaN
  // and win the arg-max, so a suppressed candidate keeps its -inf.
  const float negInf = -std::numeric_limits<float>::infinity();
  scores = where(logits == negInf, Array(negInf), scores);
  return argmax(scores, -1);
}

Array topKMask(const Array& logits, int k) {
  const int n = logits.shape(-1);
  if (k <= 0 || k >= n) return logits;
  Array threshold = min(topk(logits, k, -1), -1, true);
  return where(logits < threshold, Array(-std::numeric_limits<float>::infinity(), logits.dtype()), logits);
}

Array repetitionPenalty(const Array& logits, const Array& seen, float penalty) {
  Array penalised = where(logits < 0.0f, logits * penalty, logits / penalty);
  return where(seen, penalised, logits);
}

Array sampleCode(const Array& logits, float temperature, int topK, const Array& seed, const Array& frame, int group) {
  if (!(temperature > 0)) return argmax(logits, -1);
  return gumbelArgmax(topKMask(logits / temperature, topK), seed, frame, group);
}

Array sampleCode(const Array& logits, float temperature, int topK, const Array& noise) {
  if (!(temperature > 0)) return argmax(logits, -1);
  return gumbelArgmax(topKMask(logits / temperature, topK), noise);
}

}  // namespace quillen
