#include "engine/model/sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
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

// Whether any of the block's values is not -inf.
bool blockKeeps(const float* values) {
  constexpr float negInf = -std::numeric_limits<float>::infinity();
  int keeps = 0;
  for (std::size_t j = 0; j < kBlock; ++j) keeps |= values[j] != negInf;
  return keeps != 0;
}

// A key of a value that is not NaN that orders as the value does, with -0 and +0
// alike (adding +0 makes -0 into +0 and changes nothing else).
std::int32_t orderKey(float value) {
  const std::int32_t bits = std::bit_cast<std::int32_t>(value + 0.0f);
  return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

// The keys of a block of values (orderKey), and the largest of them.
std::int32_t keyBlock(const float* __restrict values, std::int32_t* __restrict keys) {
  std::int32_t most = std::numeric_limits<std::int32_t>::min();
  for (std::size_t j = 0; j < kBlock; ++j) {
    keys[j] = orderKey(values[j]);
    most = std::max(most, keys[j]);
  }
  return most;
}

// Whether any key of a block is at least `least`.
bool blockReaches(const std::int32_t* keys, std::int32_t least) {
  int reaches = 0;
  for (std::size_t j = 0; j < kBlock; ++j) reaches |= keys[j] >= least;
  return reaches != 0;
}

// How many of keys[0, count) are at least `least`, a block of lanes at a time.
std::size_t countAtLeast(const std::int32_t* keys, std::size_t count, std::int32_t least) {
  const std::size_t whole = count / kBlock * kBlock;
  std::size_t total = 0;
  for (std::size_t i = 0; i < whole; i += kBlock) {
    std::int32_t inBlock = 0;
    for (std::size_t j = 0; j < kBlock; ++j) inBlock += std::int32_t(keys[i + j] >= least);
    total += std::size_t(inBlock);
  }
  for (std::size_t i = whole; i < count; ++i) total += std::size_t(keys[i] >= least);
  return total;
}

// The k-th largest of `count` keys (1 <= k <= count) that all lie in [low, high],
// low among them: the largest T with at least k keys >= T, built one bit at a time
// from the highest bit in which low and high differ (the bits above it are theirs).
// Stopped short at `lowestBit`, it gives a bound at most that: T with the bits
// below lowestBit cleared (in the unsigned order of key + 2^31).
std::int32_t kthLargestKey(const std::int32_t* keys, std::size_t count, std::size_t k, std::int32_t low,
                           std::int32_t high, int lowestBit = 0) {
  // In the unsigned order of key + 2^31, where bits build a value from the top down.
  const std::uint32_t lowBits = std::bit_cast<std::uint32_t>(low) ^ 0x80000000u;
  const std::uint32_t highBits = std::bit_cast<std::uint32_t>(high) ^ 0x80000000u;
  if (lowBits == highBits) return low;
  const int top = std::bit_width(lowBits ^ highBits) - 1;
  std::uint32_t found = highBits & ~((std::uint32_t(2) << top) - 1);
  for (int bit = top; bit >= lowestBit; --bit) {
    const std::uint32_t trial = found | (std::uint32_t(1) << bit);
    const std::int32_t least = std::bit_cast<std::int32_t>(trial ^ 0x80000000u);
    if (countAtLeast(keys, count, least) >= k) found = trial;
  }
  return std::bit_cast<std::int32_t>(found ^ 0x80000000u);
}

// The key of the k-th largest of `values` (1 <= k < values.size(), no NaN) as
// the multiset of the k largest has it. The k-th largest of the blocks' maxima
// is a bound below it (k blocks hold a value at least that large), and only the
// few values at or above that bound can be among the k largest: the count runs
// over them. Leaves every value's key in keys[0, n) and each block's largest
// after them; `candidates` is scratch space.
std::int32_t kthLargestKey(std::span<const float> values, std::size_t k, std::vector<std::int32_t>& keys,
                           std::vector<std::int32_t>& candidates) {
  const std::size_t n = values.size(), blocks = (n + kBlock - 1) / kBlock;
  keys.resize(n + blocks);
  std::int32_t* maxima = keys.data() + n;
  std::int32_t least = std::numeric_limits<std::int32_t>::max(), most = std::numeric_limits<std::int32_t>::min();
  for (std::size_t b = 0; b < blocks; ++b) {
    std::int32_t blockMost = std::numeric_limits<std::int32_t>::min();
    for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      keys[i] = orderKey(values[i]);
      blockMost = std::max(blockMost, keys[i]);
      least = std::min(least, keys[i]);
    }
    maxima[b] = blockMost;
    most = std::max(most, blockMost);
  }
  std::int32_t bound = least;
  if (blocks >= k) {
    const std::int32_t leastMaximum = *std::min_element(maxima, maxima + blocks);
    bound = kthLargestKey(maxima, blocks, k, leastMaximum, most);
  }
  candidates.resize(n);
  std::size_t count = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (maxima[b] < bound) continue;
    for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      candidates[count] = keys[i];
      count += std::size_t(keys[i] >= bound);
    }
  }
  return kthLargestKey(candidates.data(), count, k, bound, most);
}

// The candidates a draw at a temperature keeps, in index order: those at or above
// topKMask's threshold (every one when a NaN ranks among the k largest, as any NaN
// does), less those whose scaled logit is -inf, which no noise can lift.
// `scaled` receives logits / temperature.
void keptCandidates(std::span<const float> logits, float temperature, int topK, std::vector<float>& scaled,
                    std::vector<std::uint32_t>& kept) {
  const std::size_t n = logits.size(), whole = n / kBlock * kBlock;
  thread_local std::vector<std::int32_t> keys, candidates;
  scaled.resize(n);
  const float* in = logits.data();
  float* out = scaled.data();
  bool nan = false;
  for (std::size_t i = 0; i < whole; i += kBlock) nan |= scaleBlock(in + i, out + i, temperature);
  for (std::size_t i = whole; i < n; ++i) {
    out[i] = in[i] / temperature;
    nan |= std::isnan(out[i]);
  }
  constexpr float negInf = -std::numeric_limits<float>::infinity();
  kept.clear();
  const bool masked = topK > 0 && std::size_t(topK) < n && !nan;
  if (!masked) {
    for (std::size_t i = 0; i < n; i += kBlock) {
      if (i + kBlock <= n && !blockKeeps(out + i)) continue;
      for (std::size_t j = i; j < std::min(n, i + kBlock); ++j) {
        if (out[j] != negInf) kept.push_back(std::uint32_t(j));
      }
    }
    return;
  }
  // The k-th largest value's key, found by counting in keys that order as the
  // values do: a heap's compares cost far more, with the branch predictor cold
  // as it is between a frame's draws. A value is kept when its key is at least
  // that one and it is not -inf (the least key of all).
  const std::int32_t least = std::max(kthLargestKey(scaled, std::size_t(topK), keys, candidates), orderKey(negInf) + 1);
  const std::int32_t* maxima = keys.data() + n;
  kept.resize(n);
  std::size_t count = 0;
  for (std::size_t b = 0; b * kBlock < n; ++b) {
    if (maxima[b] < least) continue;
    // Every index is written and the count moves past the kept ones only: no
    // branch on the values.
    for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      kept[count] = std::uint32_t(i);
      count += std::size_t(keys[i] >= least);
    }
  }
  kept.resize(count);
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

void BlockDraw::Best::offer(std::uint32_t candidate, float candidateValue) {
  if (std::isnan(candidateValue)) {
    if (!nan || candidate < index) index = candidate;
    have = nan = true;
    value = candidateValue;
  } else if (!nan && (!have || candidateValue > value || (candidateValue == value && candidate < index))) {
    have = true;
    value = candidateValue;
    index = candidate;
  }
}

void BlockDraw::start(std::size_t width, float temperature, int topK, const NoiseKey& key, const float* noise) {
  if (width == 0) throw std::invalid_argument("BlockDraw: no logits to draw from");
  width_ = width;
  temperature_ = temperature;
  topK_ = topK;
  masked_ = topK > 0 && std::size_t(topK) < width;
  key_ = key;
  noise_ = noise;
  // Each thread clears its own part when it first keeps for this draw.
  ++draw_;
  kept_.resize(std::size_t(std::max(thread_count(), 1)));
}

void BlockDraw::keep(int thread, std::size_t begin, std::span<const float> logits) {
  if (thread < 0 || std::size_t(thread) >= kept_.size())
    throw std::out_of_range("BlockDraw: no room for thread " + std::to_string(thread));
  constexpr float negInf = -std::numeric_limits<float>::infinity();
  Kept& kept = kept_[std::size_t(thread)];
  if (kept.draw != draw_) {
    kept.draw = draw_;
    kept.count = 0;
    kept.pruned = std::size_t(std::max(topK_, 0));
    kept.best = Best();
    kept.nan = false;
    kept.floor = orderKey(negInf) + 1;
    kept.most = std::numeric_limits<std::int32_t>::min();
  }
  const std::size_t n = logits.size();
  if (!(temperature_ > 0)) {
    for (std::size_t i = 0; i < n; ++i) kept.best.offer(std::uint32_t(begin + i), logits[i]);
    return;
  }
  if (kept.nan) return;
  // A block at a time, on the stack: what the draw keeps of these logits is
  // little, and memory beyond it has left the caches while the weights streamed by.
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t size = std::min(kBlock, n - i);
    float scaled[kBlock];
    std::int32_t keys[kBlock];
    bool nan = false;
    std::int32_t most = std::numeric_limits<std::int32_t>::min();
    if (size == kBlock) {
      nan = scaleBlock(logits.data() + i, scaled, temperature_);
      most = keyBlock(scaled, keys);
    } else {
      for (std::size_t j = 0; j < size; ++j) {
        scaled[j] = logits[i + j] / temperature_;
        nan |= std::isnan(scaled[j]);
        keys[j] = orderKey(scaled[j]);
        most = std::max(most, keys[j]);
      }
    }
    if (masked_ && nan) {
      // Under a top-k a NaN unmasks the whole row, which these blocks cannot see.
      kept.nan = true;
      return;
    }
    // Under a top-k, the candidates at or above this thread's floor (below it, it
    // holds k others); without one, every candidate but -inf. Every slot is
    // written and the count moves past the kept ones only.
    const std::int32_t floor = masked_ ? kept.floor : orderKey(negInf) + 1;
    if (!nan && size == kBlock && !blockReaches(keys, floor)) continue;
    if (kept.keys.size() < kept.count + kBlock) {
      const std::size_t room = 2 * (kept.count + kBlock) + 4 * kept.pruned;
      kept.indices.resize(room);
      kept.keys.resize(room);
      kept.scaled.resize(room);
    }
    std::size_t count = kept.count;
    for (std::size_t j = 0; j < size; ++j) {
      kept.indices[count] = std::uint32_t(begin + i + j);
      kept.keys[count] = keys[j];
      kept.scaled[count] = scaled[j];
      count += std::size_t(keys[j] >= floor || std::isnan(scaled[j]));
    }
    kept.count = count;
    kept.most = std::max(kept.most, most);
    if (!masked_) {
      // Only the best is kept.
      const std::span<const std::uint32_t> candidates(kept.indices.data(), count);
      kept.noise.resize(count);
      noiseOf(candidates, kept.noise.data());
      for (std::size_t c = 0; c < count; ++c) kept.best.offer(kept.indices[c], kept.scaled[c] + kept.noise[c]);
      kept.count = 0;
    } else if (count > 2 * kept.pruned + kBlock) {
      prune(kept);
    }
  }
  // Short lists for the caller to merge.
  if (masked_ && kept.count > kept.pruned) prune(kept);
}

// Where a bound below a k-th value stops: it is exact in the keys' top 12 bits
// (sign, exponent and three bits of the fraction), which takes a third of the
// passes of the exact value and leaves few more keys at or above it.
namespace {
constexpr int kPruneLowestBit = 20;
}  // namespace

void BlockDraw::prune(Kept& kept) const {
  // Keeps the keys at or above a bound below this thread's k-th value: every
  // candidate of the row's top-k that is in its blocks lies at or above it, as
  // the row's k-th value does.
  const std::size_t count = kept.count;
  const std::int32_t least = std::max(
      kept.floor, kthLargestKey(kept.keys.data(), count, std::size_t(topK_), kept.floor, kept.most, kPruneLowestBit));
  std::size_t at = 0;
  for (std::size_t c = 0; c < count; ++c) {
    kept.indices[at] = kept.indices[c];
    kept.keys[at] = kept.keys[c];
    kept.scaled[at] = kept.scaled[c];
    at += std::size_t(kept.keys[c] >= least);
  }
  kept.count = at;
  kept.floor = least;
  // Ties at the k-th value can leave many: the next prune waits for more.
  kept.pruned = std::max(at, std::size_t(topK_));
}

void BlockDraw::noiseOf(std::span<const std::uint32_t> candidates, float* out) const {
  if (noise_) {
    for (std::size_t c = 0; c < candidates.size(); ++c) out[c] = noise_[candidates[c]];
  } else {
    gumbelNoiseAt(key_, candidates, out);
  }
}

std::optional<std::uint32_t> BlockDraw::finish() {
  Best best;
  if (!masked_ || !(temperature_ > 0)) {
    for (const Kept& kept : kept_)
      if (kept.draw == draw_ && kept.best.have) best.offer(kept.best.index, kept.best.value);
  } else {
    // The lists were just written on the other threads' cores: asked for all at
    // once, they come in together instead of one miss after another in the loops.
    for (const Kept& kept : kept_) {
      if (kept.draw != draw_) continue;
      const std::size_t count = kept.count;
      for (const auto& [data, bytes] :
           {std::pair<const void*, std::size_t>{kept.keys.data(), count * sizeof(std::int32_t)},
            {kept.indices.data(), count * sizeof(std::uint32_t)},
            {kept.scaled.data(), count * sizeof(float)}})
        for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(static_cast<const char*>(data) + at);
    }
    // Each thread that pruned holds k keys at or above its floor, so the row's
    // k-th value is at least the highest floor; what lies below it cannot count.
    std::int32_t bound = orderKey(-std::numeric_limits<float>::infinity()) + 1;
    std::int32_t high = std::numeric_limits<std::int32_t>::min();
    for (const Kept& kept : kept_) {
      if (kept.draw != draw_) continue;
      if (kept.nan) return std::nullopt;
      if (kept.count == 0) continue;
      bound = std::max(bound, kept.floor);
      high = std::max(high, kept.most);
    }
    merged_.keys.clear();
    for (const Kept& kept : kept_) {
      if (kept.draw != draw_ || kept.count == 0) continue;
      std::size_t count = merged_.keys.size();
      merged_.keys.resize(count + kept.count);
      for (std::size_t c = 0; c < kept.count; ++c) {
        merged_.keys[count] = kept.keys[c];
        count += std::size_t(kept.keys[c] >= bound);
      }
      merged_.keys.resize(count);
    }
    // The row's k-th value is the k-th of those, which hold every value at or
    // above it; with fewer than k, every one is kept. A bound exact in the top
    // bits first leaves the exact count few keys to pass over.
    std::int32_t least = bound;
    const std::size_t k = std::size_t(topK_);
    if (merged_.keys.size() >= k) {
      least = std::max(bound, kthLargestKey(merged_.keys.data(), merged_.keys.size(), k, bound, high, kPruneLowestBit));
      std::size_t count = 0;
      for (std::size_t c = 0; c < merged_.keys.size(); ++c) {
        merged_.keys[count] = merged_.keys[c];
        count += std::size_t(merged_.keys[c] >= least);
      }
      least = kthLargestKey(merged_.keys.data(), count, k, least, high);
    }
    merged_.indices.clear();
    merged_.scaled.clear();
    for (const Kept& kept : kept_) {
      if (kept.draw != draw_) continue;
      for (std::size_t c = 0; c < kept.count; ++c) {
        if (kept.keys[c] < least) continue;
        merged_.indices.push_back(kept.indices[c]);
        merged_.scaled.push_back(kept.scaled[c]);
      }
    }
    merged_.noise.resize(merged_.indices.size());
    noiseOf(merged_.indices, merged_.noise.data());
    for (std::size_t c = 0; c < merged_.indices.size(); ++c)
      best.offer(merged_.indices[c], merged_.scaled[c] + merged_.noise[c]);
  }
  if (!(temperature_ > 0)) return best.index;
  // As drawCode, index 0 at -inf comes first: it wins when nothing scores above.
  return best.have && (best.nan || best.value > -std::numeric_limits<float>::infinity()) ? best.index : 0u;
}

bool keepsLogitsOf(Dtype type) { return type == bfloat16 || type == float32; }

void keepLogitRows(BlockDraw& draw, const Array& logits, int thread, std::int64_t begin, std::int64_t end,
                   void (*adjust)(void* context, std::span<float> piece, std::size_t at), void* context) {
  constexpr std::int64_t kPiece = 64;
  float rows[kPiece];
  for (std::int64_t at = begin; at < end; at += kPiece) {
    const std::size_t size = std::size_t(std::min(kPiece, end - at));
    if (logits.dtype() == bfloat16)
      bfloat16_to_float(static_cast<const std::uint16_t*>(logits.raw_data()) + at, rows, size);
    else
      std::copy_n(logits.data<float>() + at, size, rows);
    const std::span<float> piece(rows, size);
    if (adjust) adjust(context, piece, std::size_t(at));
    draw.keep(thread, std::size_t(at), piece);
  }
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

void addBias(std::span<float> logits, const float* bias, bool toBfloat16) {
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float sum = logits[i] + bias[i];
    logits[i] = toBfloat16 ? bfloat16_to_float(float_to_bfloat16(sum)) : sum;
  }
}

void blockCodes(std::span<float> logits, const bool* blocked) {
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (blocked[i]) logits[i] = -std::numeric_limits<float>::infinity();
  }
}

}  // namespace quillen
