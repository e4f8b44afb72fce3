/*
 * Arrays are already computed when they get here, so this code checks arguments, wraps functions
 * and numbers streams from one atomic counter.
 */
#include "engine/array/runtime.h"

#include <atomic>

namespace quillen::array {

void eval(const std::vector<Array>& arrays) {
  for (const Array& a : arrays) {
    if (!a.valid()) throw ArrayError("eval: an array in the list is empty (default-constructed)");
  }
}

void eval(const Array& a) {
  if (!a.valid()) throw ArrayError("eval: the array is empty (default-constructed)");
}

ArrayFunction compile(ArrayFunction function, bool /*shapeless*/) {
  if (!function) throw ArrayError("compile: no function given");
  // The wrapper owns the function, but whatever that captured by reference must outlive the
  // wrapper.
  return [function = std::move(function)](const std::vector<Array>& inputs) { return function(inputs); };
}

namespace {
// Starts at 1 because default_stream uses index 0; fetch_add hands out 1, then 2, even to
// concurrent callers.
std::atomic<int> next_stream_index{1};
}

Stream default_stream(const Device& device) { return Stream{0, device}; }
Stream new_stream(const Device& device) { return Stream{next_stream_index.fetch_add(1), device}; }
void synchronize(const Stream&) {}

}  // namespace quillen::array
