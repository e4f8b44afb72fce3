// The allocator behind every Array buffer, with the buffer cache: freed
// buffers are kept by size class for reuse, up to a byte limit, so the
// per-frame arrays of decoding do not go back to the system each time.
#include <cstdlib>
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

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::size_t, std::vector<void*>> free_blocks;
  std::size_t cached_bytes = 0;
  std::size_t limit = std::size_t(1) << 30;
  std::size_t active_bytes = 0;
  std::size_t peak_bytes = 0;

  void trim_to(std::size_t target) {  // mutex held
    for (auto it = free_blocks.begin(); it != free_blocks.end() && cached_bytes > target;) {
      auto& blocks = it->second;
      while (!blocks.empty() && cached_bytes > target) {
        std::free(blocks.back());
        blocks.pop_back();
        cached_bytes -= it->first;
      }
      it = blocks.empty() ? free_blocks.erase(it) : std::next(it);
    }
  }
};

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
    auto it = c.free_blocks.find(capacity);
    if (it != c.free_blocks.end() && !it->second.empty()) {
      memory = it->second.back();
      it->second.pop_back();
      c.cached_bytes -= capacity;
    }
    c.active_bytes += capacity;
    if (c.active_bytes > c.peak_bytes) c.peak_bytes = c.active_bytes;
  }
  if (memory == nullptr) {
    memory = std::aligned_alloc(kAlignment, capacity);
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
  if (c.cached_bytes + capacity_ <= c.limit) {
    c.free_blocks[capacity_].push_back(data_);
    c.cached_bytes += capacity_;
  } else {
    std::free(data_);
  }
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
