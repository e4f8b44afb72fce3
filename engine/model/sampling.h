// Seeded sampling: every code is drawn by the Gumbel-max rule with noise that is
// a pure function of (seed, frame, group, candidate). No generator state exists,
// so a synthesis repeats from its seed.
//
//   Array logits = topKMask(astype(head(h), float32) / temperature, topK);   // [1, N]
//   Array code = gumbelArgmax(logits, seed, frame, 0);                        // [1] uint32
//
// Pure array expressions; no lock, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/array/array.h"

namespace quillen {

using array::Array;

// MurmurHash3's 32-bit finaliser, element-wise on a uint32 array (wraps mod 2^32).
Array fmix32(const Array& h);

// The noise word of every candidate 0..n-1 for one draw: shape [1, n], uint32.
// `seed` and `frame` are one-element integer arrays (converted to uint32).
Array noiseWords(int n, const Array& seed, const Array& frame, int group);
// The same for several draws of one frame at once: row r holds the words of group
// groups[r]; shape [groups.size(), n]. A candidate's word does not depend on n.
Array noiseWords(int n, const Array& seed, const Array& frame, const std::vector<int>& groups);

// The Gumbel noise -log(-log(x)) of those words (x their uniform values), float32,
// shape [groups.size(), n]. Made ahead, it serves every draw of the frame.
Array gumbelNoise(int n, const Array& seed, const Array& frame, const std::vector<int>& groups);

// The noise of `count` frames from `firstFrame` at once: row f * groups.size() + r
// is gumbelNoise(n, seed, frame firstFrame + f, {groups[r]}), bit for bit; shape
// [count * groups.size(), n]. A frame's own draws then cost no array steps for
// their noise, and the block is large enough to be made by the whole pool.
Array gumbelNoiseOfFrames(int n, const Array& seed, int firstFrame, int count, const std::vector<int>& groups);

// Index of the largest logit + Gumbel noise along the last axis of logits
// [B, N] (float32): shape [B], uint32. A candidate whose logit is -inf is never
// chosen while any finite logit exists, even when its noise is +inf (uniform
// value rounded to 1); with all logits -inf the first index is returned.
Array gumbelArgmax(const Array& logits, const Array& seed, const Array& frame, int group);
// The same with the draw's noise given (gumbelNoise, one row [1, N] or [B, N]).
Array gumbelArgmax(const Array& logits, const Array& noise);

// Keeps the logits at or above the k-th largest along the last axis and sets the
// others to -inf (ties at the k-th value all survive). k <= 0 or k >= N: unchanged.
Array topKMask(const Array& logits, int k);

// The group-0 repetition penalty: where `seen` is true, a logit below 0 is
// multiplied by `penalty` and any other divided by it; unseen logits are kept.
Array repetitionPenalty(const Array& logits, const Array& seen, float penalty);

// One draw as generation makes it: logits / temperature, top-k, then the seeded
// arg-max. A temperature of 0 or below has no distribution: it takes the plain
// arg-max of the logits (first index on ties) instead.
Array sampleCode(const Array& logits, float temperature, int topK, const Array& seed, const Array& frame, int group);
// The same with the draw's noise given; `noise` is not read (and may be empty) when
// the temperature takes the plain arg-max.
Array sampleCode(const Array& logits, float temperature, int topK, const Array& noise);

// sampleCode(logits, temperature, topK, noise) on one row of float32 logits, in
// one pass over plain memory and without an array per step: the draws of a frame
// are too small to pay for those. `noise` holds at least logits.size() values and
// is not read when the temperature takes the plain arg-max. Same index, bit for
// bit, for every input, NaN and infinities included. Throws std::invalid_argument
// for an empty row or a missing noise row where one is read.
std::uint32_t drawCode(std::span<const float> logits, float temperature, int topK, const float* noise);

// What one draw's noise is a function of, besides the candidate: the seed and the
// frame as gumbelNoise converts them (to uint32), and the group.
struct NoiseKey {
  std::uint32_t seed = 0;
  std::uint32_t frame = 0;
  std::uint32_t group = 0;
};
// The key of gumbelNoise(n, seed, frame, {group}): `seed` and `frame` are
// one-element integer arrays.
NoiseKey noiseKey(const Array& seed, const Array& frame, int group);

// gumbelNoise(n, seed, frame, {group}) at the given candidates only, bit for bit
// (a candidate's noise does not depend on n): out[i] is candidate candidates[i]'s.
void gumbelNoiseAt(const NoiseKey& key, std::span<const std::uint32_t> candidates, float* out);

// drawCode with the noise made for the candidates the top-k keeps only (about k
// of them instead of the whole row): the index drawCode gives with the row
// gumbelNoise(logits.size(), seed, frame, {group}), bit for bit. Throws
// std::invalid_argument for an empty row.
std::uint32_t drawCode(std::span<const float> logits, float temperature, int topK, const NoiseKey& key);

// drawCode made while a pool job writes the row: each thread hands over the
// blocks of logits it wrote and keeps only what the draw needs of them (the
// candidates its blocks' top-k leaves, with their noise; or its blocks' best
// score when nothing is masked), so that after the job the calling thread merges
// a few short lists instead of reading the whole row.
//
//   BlockDraw draw;
//   draw.start(n, temperature, topK, key, nullptr);     // before the job
//   draw.keep(thread, begin, logits of rows [begin, end));  // in it, each thread
//   std::optional<std::uint32_t> code = draw.finish();   // after it
//
// The index is drawCode's over the whole row, bit for bit, NaN and infinities
// included, however the row was split. Threads: start and finish on one thread,
// outside the job; keep from the job's threads, each with its own index below
// the pool's thread count at start, on blocks that do not overlap and together
// cover the row once.
class BlockDraw {
 public:
  // A new draw over a row of `width` logits (at least 1). `noise`, when not null,
  // is the draw's noise row (at least `width` values), read instead of the key's.
  void start(std::size_t width, float temperature, int topK, const NoiseKey& key, const float* noise);
  // Keeps what the draw needs of logits [begin, begin + logits.size()) of the row.
  // Throws std::out_of_range for a thread index the draw has no room for.
  void keep(int thread, std::size_t begin, std::span<const float> logits);
  // The drawn index; nullopt when a NaN logit came under a top-k, which unmasks
  // every candidate: drawCode over the whole row then draws.
  std::optional<std::uint32_t> finish();

 private:
  // The best candidate seen, whatever the order they come in: the lowest index
  // of a NaN value if there is one, else the lowest index of the largest value,
  // as a first-largest scan in index order finds it.
  struct Best {
    bool have = false, nan = false;
    float value = 0.0f;
    std::uint32_t index = 0;
    void offer(std::uint32_t candidate, float candidateValue);
  };
  // One thread's part of the draw, on lines of its own.
  struct alignas(64) Kept {
    // The first `count` are the candidates under a top-k: about those a top-k of
    // the thread's blocks leaves. Sized for more, never shrunk.
    std::vector<std::uint32_t> indices;
    std::vector<std::int32_t> keys;  // their order keys
    std::vector<float> scaled;       // their logit / temperature
    std::size_t count = 0;
    std::size_t pruned = 0;    // at least k: the count the last prune left
    std::vector<float> noise;  // scratch
    std::int32_t floor = 0;    // the least key kept: the k-th of the thread's once it has seen k
    std::int32_t most = 0;     // at least the largest key kept
    Best best;                 // no top-k: the best score (or logit at no temperature)
    bool nan = false;          // a NaN logit under a top-k
    std::uint64_t draw = 0;    // the draw these are of: older ones are stale
  };
  // Leaves the thread's top-k candidates, ties included.
  void prune(Kept& kept) const;
  // The noise of the draw at the candidates.
  void noiseOf(std::span<const std::uint32_t> candidates, float* out) const;
  std::size_t width_ = 0;
  float temperature_ = 0.0f;
  int topK_ = 0;
  bool masked_ = false;  // a top-k below the width
  NoiseKey key_;
  const float* noise_ = nullptr;
  std::uint64_t draw_ = 0;  // draws started
  std::vector<Kept> kept_;
  Kept merged_;  // the calling thread's merge
};

// Whether keepLogitRows reads logits of this type: bfloat16 and float32.
bool keepsLogitsOf(array::Dtype type);

// Hands rows [begin, end) of a packed 1-d row of logits (a type keepsLogitsOf
// takes) to draw.keep as floats, a piece at a time through a buffer on the stack,
// which is in the caches; each piece goes first through `adjust` with its first
// index in the row, when given (per-element steps such as blocked codes).
void keepLogitRows(BlockDraw& draw, const Array& logits, int thread, std::int64_t begin, std::int64_t end,
                   void (*adjust)(void* context, std::span<float> piece, std::size_t at) = nullptr,
                   void* context = nullptr);

// The values of `logits` (any floating type, any shape) as float32 in `row`,
// exactly as astype(logits, float32) holds them, without an array step for a
// packed bfloat16 or float32 row. Returns a view of `row`.
std::span<float> logitsAsFloats(const Array& logits, std::vector<float>& row);

// repetitionPenalty(logits, seen, penalty) on one row, in place: `seen` holds one
// flag per logit.
void applyRepetitionPenalty(std::span<float> logits, const bool* seen, float penalty);

// logits + bias on one row, in place, as the array add forms it: in float32, and
// rounded to bfloat16 when `toBfloat16` (the sum of two bfloat16 arrays).
void addBias(std::span<float> logits, const float* bias, bool toBfloat16);

// where(blocked, -inf, logits) on one row, in place: `blocked` holds one flag per logit.
void blockCodes(std::span<float> logits, const bool* blocked);

}  // namespace quillen
