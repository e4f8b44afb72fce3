// The allocator behind every Array buffer, with the buffer cache: freed
// buffers are kept by size class for reuse, up to a byte limit, so the
// per-frame arrays of decoding do not go back to the system each time.
#include <sys/mman.h>

#include <cstdlib>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/array/array.h"
#include "engine/array/runtime.h"

namespace quillen::array {
namespace {

constexpr std::size_t kAlignment = 64;

// Sizes are rounded up to a class so buffers of nearly equal size share one:
// multiples of 64 bytes up to 4 KiB, then 8 classes per power of two.
std::size_t size_class(std::size_t bytes) {
  if (bytes <= 4096) return bytes <= kAlignment ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
  std::size_t power = 4096;
  while (power * 2 <= bytes) power <<= 1;
  const std::size_t granule = power / 8;
  return (bytes + granule - 1) / granule * granule;
}

// Cached blocks in the order they were freed, oldest first, with an index by
// size class. A block freed when the cache is full pushes out the oldest
// ones, so sizes in current use win over sizes a past utterance needed.
struct Cache {
  struct Block {
    std::size_t size;
    void* memory;
  };
  std::mutex mutex;
  std::list<Block> by_age;
  std::unordered_map<std::size_t, std::vector<std::list<Block>::iterator>> by_size;  // each oldest first
  std::size_t cached_bytes = 0;
  std::size_t limit = std::size_t(1) << 30;
  std::size_t active_bytes = 0;
  std::size_t peak_bytes = 0;

  // A cached block of exactly this size class, or null. Mutex held.
  void* take(std::size_t size) {
    auto it = by_size.find(size);
    if (it == by_size.end() || it->second.empty()) return nullptr;
    auto block = it->second.back();  // the most recently freed: likely still in cache
    it->second.pop_back();
    void* memory = block->memory;
    by_age.erase(block);
    cached_bytes -= size;
    return memory;
  }

  // Keeps a freed block if it fits under the limit at all. Mutex held.
  void put(std::size_t size, void* memory) {
    if (size > limit) {
      std::free(memory);
      return;
    }
    trim_to(limit - size);
    by_age.push_back({size, memory});
    by_size[size].push_back(std::prev(by_age.end()));
    cached_bytes += size;
  }

  void trim_to(std::size_t target) {  // mutex held
    while (cached_bytes > target && !by_age.empty()) {
      const Block oldest = by_age.front();
      auto& same_size = by_size[oldest.size];
      same_size.erase(same_size.begin());  // the oldest of its size is the oldest overall
      by_age.pop_front();
      std::free(oldest.memory);
      cached_bytes -= oldest.size;
    }
  }
};

// Large buffers (weights above all) start on a huge-page boundary and ask for huge
// pages over the whole 2 MiB pages they cover: streaming a matrix then needs one
// address translation per 2 MiB instead of one per 4 KiB. The partial page at the
// end stays in small pages, so no memory is spent on rounding.
void* allocate_system(std::size_t capacity) {
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  if (capacity < kHugePage) return std::aligned_alloc(kAlignment, capacity);
  void* memory = std::aligned_alloc(kHugePage, (capacity + kHugePage - 1) / kHugePage * kHugePage);
  if (memory) madvise(memory, capacity / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint: failure is harmless
  return memory;
}

Cache& cache() {
  static Cache* instance = new Cache;  // never destroyed: buffers may outlive static destructors
  return *instance;
}

}  // namespace

struct Buffer::Maker : Buffer {};

std::shared_ptr<Buffer> Buffer::allocate(std::size_t bytes) {
  const std::size_t capacity = size_class(bytes);
  void* memory = nullptr;
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    memory = c.take(capacity);
    c.active_bytes += capacity;
    if (c.active_bytes > c.peak_bytes) c.peak_bytes = c.active_bytes;
  }
  if (memory == nullptr) {
    memory = allocate_system(capacity);
    if (memory == nullptr) {
      std::lock_guard lock(c.mutex);
      c.active_bytes -= capacity;
      throw std::bad_alloc();
    }
  }
  std::shared_ptr<Buffer> buffer = std::make_shared<Maker>();
  buffer->data_ = memory;
  buffer->bytes_ = bytes;
  buffer->capacity_ = capacity;
  return buffer;
}

std::shared_ptr<Buffer> Buffer::wrap(void* data, std::size_t bytes, std::shared_ptr<const void> keep_alive) {
  std::shared_ptr<Buffer> buffer = std::make_shared<Maker>();
  buffer->data_ = data;
  buffer->bytes_ = bytes;
  buffer->capacity_ = 0;
  buffer->keep_alive_ = std::move(keep_alive);
  return buffer;
}

Buffer::~Buffer() {
  if (capacity_ == 0) return;  // foreign memory: keep_alive_ releases it
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.active_bytes -= capacity_;
  c.put(capacity_, data_);
}

std::size_t set_cache_limit(std::size_t bytes) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  const std::size_t previous = c.limit;
  c.limit = bytes;
  c.trim_to(bytes);
  return previous;
}

std::size_t get_cache_limit() {
  std::lock_guard lock(cache().mutex);
  return cache().limit;
}

std::size_t get_cache_memory() {
  std::lock_guard lock(cache().mutex);
  return cache().cached_bytes;
}

std::size_t get_active_memory() {
  std::lock_guard lock(cache().mutex);
  return cache().active_bytes;
}

std::size_t get_peak_memory() {
  std::lock_guard lock(cache().mutex);
  return cache().peak_bytes;
}

void reset_peak_memory() {
  std::lock_guard lock(cache().mutex);
  cache().peak_bytes = cache().active_bytes;
}

void clear_cache() {
  std::lock_guard lock(cache().mutex);
  cache().trim_to(0);
}

}  // namespace quillen::array
