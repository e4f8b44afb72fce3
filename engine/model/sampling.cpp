#include "engine/model/sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/array/all.h"

namespace quillen {

using namespace quillen::array;

namespace {

// The noise's constants, one set for the array form and the one-candidate form,
// which must give the same words.
constexpr std::uint32_t kFmixFirst = 0x85EBCA6Bu, kFmixSecond = 0xC2B2AE35u;
constexpr std::uint32_t kSeedFactor = 0x9E3779B1u, kFrameFactor = 0x85EBCA77u, kGroupFactor = 0xC2B2AE3Du;
constexpr std::uint32_t kCandidateFactor = 0x27D4EB2Fu, kWordOffset = 0x6A09E667u;

}  // namespace

Array fmix32(const Array& input) {
  Array h = astype(input, uint32);
  h = h ^ (h >> 16u);
  h = h * kFmixFirst;
  h = h ^ (h >> 13u);
  h = h * kFmixSecond;
  h = h ^ (h >> 16u);
  return h;
}

Array noiseWords(int n, const Array& seed, const Array& frame, int group) {
  return noiseWords(n, seed, frame, std::vector<int>{group});
}

namespace {

// The words of candidates 0..n-1 for each draw's key b (seed, frame and group
// mixed, uint32 [draws]): shape [draws, n].
Array wordsOfDraws(int n, const Array& b) {
  Array a = reshape(arange(n, uint32) * kCandidateFactor, {1, n});
  Array h = reshape(fmix32(b), {int(b.size()), 1});
  return fmix32(fmix32(h ^ a) + kWordOffset);
}

Array seedTerm(const Array& seed) { return reshape(astype(seed, uint32), {1}) * kSeedFactor; }

Array gumbelOfWords(const Array& u) {
  Array x = (astype(u >> 8u, float32) + 0.5f) / 16777216.0f;
  return -log(-log(x));
}

}  // namespace

Array noiseWords(int n, const Array& seed, const Array& frame, const std::vector<int>& groups) {
  const int draws = int(groups.size());
  std::vector<std::uint32_t> g(groups.size());
  for (std::size_t r = 0; r < groups.size(); ++r) g[r] = std::uint32_t(groups[r]) * kGroupFactor;
  Array b = seedTerm(seed) + reshape(astype(frame, uint32), {1}) * kFrameFactor + Array(g, {draws});
  return wordsOfDraws(n, b);
}

Array gumbelNoise(int n, const Array& seed, const Array& frame, const std::vector<int>& groups) {
  return gumbelOfWords(noiseWords(n, seed, frame, groups));
}

Array gumbelNoiseOfFrames(int n, const Array& seed, int firstFrame, int count, const std::vector<int>& groups) {
  const int draws = std::max(count, 0) * int(groups.size());
  std::vector<std::uint32_t> frames, g;
  for (int f = 0; f < count; ++f) {
    for (int group : groups) {
      frames.push_back(std::uint32_t(firstFrame + f));
      g.push_back(std::uint32_t(group) * kGroupFactor);
    }
  }
  Array b = seedTerm(seed) + Array(frames, {draws}) * kFrameFactor + Array(g, {draws});
  return gumbelOfWords(wordsOfDraws(n, b));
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

namespace {

// The arg-max of the array layer: the first NaN if there is one, else the first
// index holding the largest value.
class FirstLargest {
 public:
  void offer(std::uint32_t index, float value) {
    if (nan_) return;
    if (std::isnan(value)) {
      nan_ = true;
      index_ = index;
    } else if (!have_ || value > best_) {
      have_ = true;
      best_ = value;
      index_ = index;
    }
  }
  std::uint32_t index() const { return index_; }

 private:
  bool have_ = false, nan_ = false;
  float best_ = 0.0f;
  std::uint32_t index_ = 0;
};

// Blocks of a draw's scans: loops of a fixed count, which the compiler turns
// into vector compares (each lane's result the scalar one's).
constexpr std::size_t kBlock = 16;

// out = in / temperature over a block; whether any result is NaN.
bool scaleBlock(const float* __restrict in, float* __restrict out, float temperature) {
  int nan = 0;
  for (std::size_t j = 0; j < kBlock; ++j) {
    const float value = in[j] / temperature;
    out[j] = value;
    nan |= value != value;
  }
  return nan != 0;
}

// Whether any of the block's values lies above `least`.
bool blockAbove(const float* values, float least) {
  int above = 0;
  for (std::size_t j = 0; j < kBlock; ++j) above |= values[j] > least;
  return above != 0;
}

// Whether any of the block's values is kept: not -inf and, when masked, not below the threshold.
bool blockKeeps(const float* values, bool masked, float threshold) {
  constexpr float negInf = -std::numeric_limits<float>::infinity();
  int keeps = 0;
  for (std::size_t j = 0; j < kBlock; ++j) keeps |= (values[j] != negInf) & !(masked & (values[j] < threshold));
  return keeps != 0;
}

// The candidates a draw at a temperature keeps, in index order: those at or above
// topKMask's threshold (every one when a NaN ranks among the k largest, as any NaN
// does), less those whose scaled logit is -inf, which no noise can lift.
// `scaled` receives logits / temperature.
void keptCandidates(std::span<const float> logits, float temperature, int topK, std::vector<float>& scaled,
                    std::vector<std::uint32_t>& kept) {
  const std::size_t n = logits.size(), whole = n / kBlock * kBlock;
  thread_local std::vector<float> largest;
  scaled.resize(n);
  const float* in = logits.data();
  float* out = scaled.data();
  bool nan = false;
  for (std::size_t i = 0; i < whole; i += kBlock) nan |= scaleBlock(in + i, out + i, temperature);
  for (std::size_t i = whole; i < n; ++i) {
    out[i] = in[i] / temperature;
    nan |= std::isnan(out[i]);
  }
  // The k-th largest value, from a min-heap of the k largest; an equal value
  // changes neither the multiset's k-th value. The heap's least only grows, so a
  // block of values none above it at the block's start changes nothing.
  float threshold = -std::numeric_limits<float>::infinity();
  const bool masked = topK > 0 && std::size_t(topK) < n && !nan;
  if (masked) {
    const std::size_t k = std::size_t(topK);
    largest.assign(scaled.begin(), scaled.begin() + std::ptrdiff_t(k));
    std::make_heap(largest.begin(), largest.end(), std::greater<>());
    for (std::size_t i = k; i < n;) {
      const std::size_t blockEnd = std::min(n, i + kBlock);
      if (blockEnd - i == kBlock && !blockAbove(out + i, largest.front())) {
        i = blockEnd;
        continue;
      }
      for (; i < blockEnd; ++i) {
        if (!(out[i] > largest.front())) continue;
        std::pop_heap(largest.begin(), largest.end(), std::greater<>());
        largest.back() = out[i];
        std::push_heap(largest.begin(), largest.end(), std::greater<>());
      }
    }
    threshold = largest.front();
  }
  constexpr float negInf = -std::numeric_limits<float>::infinity();
  kept.clear();
  for (std::size_t i = 0; i < n; i += kBlock) {
    if (i + kBlock <= n && !blockKeeps(out + i, masked, threshold)) continue;
    for (std::size_t j = i; j < std::min(n, i + kBlock); ++j) {
      if (out[j] != negInf && !(masked && out[j] < threshold)) kept.push_back(std::uint32_t(j));
    }
  }
}

// gumbelArgmax over the kept candidates with their noise: the first NaN score,
// else the first largest one. Every other candidate scores -inf, which is why
// index 0 is offered first at -inf: it wins when nothing scores above -inf.
std::uint32_t argmaxOfKept(std::span<const float> scaled, std::span<const std::uint32_t> kept, const float* noise) {
  FirstLargest best;
  best.offer(0, -std::numeric_limits<float>::infinity());
  for (std::size_t c = 0; c < kept.size(); ++c) best.offer(kept[c], scaled[kept[c]] + noise[c]);
  return best.index();
}

std::uint32_t plainArgmax(std::span<const float> logits) {
  FirstLargest best;
  for (std::size_t i = 0; i < logits.size(); ++i) best.offer(std::uint32_t(i), logits[i]);
  return best.index();
}

// fmix32 of one word.
std::uint32_t fmix32Word(std::uint32_t h) {
  h ^= h >> 16;
  h *= kFmixFirst;
  h ^= h >> 13;
  h *= kFmixSecond;
  h ^= h >> 16;
  return h;
}

}  // namespace

NoiseKey noiseKey(const Array& seed, const Array& frame, int group) {
  return {reshape(astype(seed, uint32), {1}).item<std::uint32_t>(),
          reshape(astype(frame, uint32), {1}).item<std::uint32_t>(), std::uint32_t(group)};
}

void gumbelNoiseAt(const NoiseKey& key, std::span<const std::uint32_t> candidates, float* out) {
  // wordsOfDraws and gumbelOfWords, one candidate at a time, in the same wrapping
  // integer steps and the same float steps (every one exact but the logarithms).
  const std::uint32_t b = key.seed * kSeedFactor + key.frame * kFrameFactor + key.group * kGroupFactor;
  const std::uint32_t h = fmix32Word(b);
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::uint32_t word = fmix32Word(fmix32Word(h ^ (candidates[c] * kCandidateFactor)) + kWordOffset);
    out[c] = (float(word >> 8) + 0.5f) / 16777216.0f;
  }
  const auto n = std::int64_t(candidates.size());
  log_values(out, out, n);
  for (std::int64_t c = 0; c < n; ++c) out[c] = -out[c];
  log_values(out, out, n);
  for (std::int64_t c = 0; c < n; ++c) out[c] = -out[c];
}

std::uint32_t drawCode(std::span<const float> logits, float temperature, int topK, const float* noise) {
  if (logits.empty()) throw std::invalid_argument("drawCode: no logits to draw from");
  if (!(temperature > 0)) return plainArgmax(logits);
  if (!noise) throw std::invalid_argument("drawCode: a draw at a temperature needs its noise");
  thread_local std::vector<float> scaled, keptNoise;
  thread_local std::vector<std::uint32_t> kept;
  keptCandidates(logits, temperature, topK, scaled, kept);
  keptNoise.resize(kept.size());
  for (std::size_t c = 0; c < kept.size(); ++c) keptNoise[c] = noise[kept[c]];
  return argmaxOfKept(scaled, kept, keptNoise.data());
}

std::uint32_t drawCode(std::span<const float> logits, float temperature, int topK, const NoiseKey& key) {
  if (logits.empty()) throw std::invalid_argument("drawCode: no logits to draw from");
  if (!(temperature > 0)) return plainArgmax(logits);
  thread_local std::vector<float> scaled, keptNoise;
  thread_local std::vector<std::uint32_t> kept;
  keptCandidates(logits, temperature, topK, scaled, kept);
  keptNoise.resize(kept.size());
  gumbelNoiseAt(key, kept, keptNoise.data());
  return argmaxOfKept(scaled, kept, keptNoise.data());
}

std::span<float> logitsAsFloats(const Array& logits, std::vector<float>& row) {
  row.resize(logits.size());
  if (logits.is_contiguous() && logits.dtype() == bfloat16)
    bfloat16_to_float(static_cast<const std::uint16_t*>(logits.raw_data()), row.data(), row.size());
  else if (logits.is_contiguous() && logits.dtype() == float32)
    std::copy_n(logits.data<float>(), row.size(), row.begin());
  else
    row = astype(logits, float32).to_vector<float>();
  return row;
}

void applyRepetitionPenalty(std::span<float> logits, const bool* seen, float penalty) {
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (seen[i]) logits[i] = logits[i] < 0.0f ? logits[i] * penalty : logits[i] / penalty;
  }
}

void blockCodes(std::span<float> logits, const bool* blocked) {
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (blocked[i]) logits[i] = -std::numeric_limits<float>::infinity();
  }
}

}  // namespace quillen
