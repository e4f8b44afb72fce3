// The runtime calls the model makes around its array work: evaluation,
// function compilation, streams and devices, and the buffer cache.
//
//   auto step = compile([&](const std::vector<Array>& in) { return std::vector<Array>{in[0] + in[1]}; });
//   std::vector<Array> out = step({a, b});
//   eval(out);                       // arrays are already computed: a no-op
//   set_cache_limit(256 << 20);      // keep at most 256 MiB of freed buffers
//
// Evaluation is eager, so `eval` only checks its arguments, `compile` returns a
// wrapper that calls the function, and streams and devices only carry names.
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "engine/array/array.h"

namespace quillen::array {

// Evaluation. Every Array is computed when made; these throw ArrayError for a
// null (default-constructed) array, as a late use would.
void eval(const std::vector<Array>& arrays);
void eval(const Array& a);
template <typename... Arrays>
void eval(const Array& first, const Arrays&... rest) {
  eval(std::vector<Array>{first, rest...});
}

// A function from arrays to arrays, as compiled functions are.
using ArrayFunction = std::function<std::vector<Array>(const std::vector<Array>&)>;

// "Compiles" a function: returns a callable that runs `function` on each call
// (there is no graph to trace under eager evaluation). `shapeless` is accepted
// for the same calls as the lazy original and has no effect. Throws
// ArrayError for an empty function.
ArrayFunction compile(ArrayFunction function, bool shapeless = false);

// Devices and streams: the layer runs everything on the CPU; these exist so
// calls that name a stream or device read as they are described.
struct Device {
  enum class Type { cpu, gpu };
  Type type = Type::cpu;
  int index = 0;
  static constexpr Type cpu = Type::cpu;
  static constexpr Type gpu = Type::gpu;
  bool operator==(const Device&) const = default;
};
struct Stream {
  int index = 0;
  Device device;
  bool operator==(const Stream&) const = default;
};
Stream default_stream(const Device& device = Device{});
Stream new_stream(const Device& device = Device{});
void synchronize(const Stream& stream = Stream{});  // nothing is pending: returns at once

// Runs the enclosing scope "on" a stream or device: a no-op guard.
class StreamContext {
 public:
  explicit StreamContext(const Stream&) {}
  explicit StreamContext(const Device&) {}
};

// Buffer cache: freed array buffers are kept for reuse, up to a byte limit;
// when it is full, the longest-cached buffers give way. The default limit is
// 1 GiB.
// Sets the cache limit in bytes (0 disables caching) and returns the previous
// limit; shrinks the cache at once when it holds more than the new limit.
std::size_t set_cache_limit(std::size_t bytes);
std::size_t get_cache_limit();
std::size_t get_cache_memory();   // bytes held in the cache now
std::size_t get_active_memory();  // bytes of live buffers made by the allocator
std::size_t get_peak_memory();    // highest active memory since start or reset
void reset_peak_memory();
void clear_cache();  // frees every cached buffer

}  // namespace quillen::array
