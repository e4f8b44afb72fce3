// This machine's streaming read bandwidth, the reference the bandwidth-bound
// benchmarks divide by: every thread of the array pool reads its share of a buffer
// far larger than the caches, in 1 MiB sequential chunks, with the widest loads the
// CPU has.
//
//   quillen::bench::ReadBuffer buffer(512 << 20);
//   double gigabytes_per_second = buffer.pass();
#pragma once

#include <immintrin.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/array/cpu.h"
#include "engine/array/pool.h"

namespace quillen::bench {

__attribute__((target("avx2"))) inline uint64_t read_vectors(const uint8_t* p, std::size_t bytes) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
    a0 = _mm256_xor_si256(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_xor_si256(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_xor_si256(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_xor_si256(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i all = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
  uint64_t lanes[4];
  std::memcpy(lanes, &all, sizeof lanes);
  return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
}

inline uint64_t read_portable(const uint8_t* p, std::size_t bytes) {
  const auto* words = reinterpret_cast<const uint64_t*>(p);
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (std::size_t i = 0; i + 4 <= bytes / 8; i += 4) {
    a0 ^= words[i];
    a1 ^= words[i + 1];
    a2 ^= words[i + 2];
    a3 ^= words[i + 3];
  }
  return a0 ^ a1 ^ a2 ^ a3;
}

// A buffer read once per pass, split over the pool in 1 MiB chunks.
class ReadBuffer {
 public:
  // In huge pages, as the array layer's large buffers are: the reference is the best
  // streaming this machine does.
  explicit ReadBuffer(std::size_t bytes)
      : storage_(
            static_cast<uint8_t*>(std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage))) {
    if (!storage_) throw std::bad_alloc();
    data_ = storage_.get();
    madvise(data_, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // before the first touch
    chunks_ = static_cast<int64_t>(bytes / kChunk);
    sink_.resize(static_cast<std::size_t>(chunks_));
    array::parallel_for(chunks_, 1, [&](int64_t begin, int64_t end) {  // touch every page from the pool
      for (int64_t c = begin; c < end; ++c) std::memset(data_ + c * kChunk, int(c), kChunk);
    });
  }

  // GB/s of one pass over the whole buffer.
  double pass() {
    const bool avx2 = array::cpu_features().avx2;
    const auto start = std::chrono::steady_clock::now();
    array::parallel_for(chunks_, 1, [&](int64_t begin, int64_t end) {
      for (int64_t c = begin; c < end; ++c)
        sink_[c] = avx2 ? read_vectors(data_ + c * kChunk, kChunk) : read_portable(data_ + c * kChunk, kChunk);
    });
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t all = 0;
    for (uint64_t s : sink_) all ^= s;
    if (all == 0x5eed) std::printf("#\n");  // keeps the reads alive
    return double(chunks_ * kChunk) / elapsed / 1e9;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kHugePage = std::size_t(2) << 20;
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> storage_;
  uint8_t* data_ = nullptr;
  int64_t chunks_ = 0;
  std::vector<uint64_t> sink_;
};

}  // namespace quillen::bench
