// safetensors files: named arrays plus string metadata.
//
//   auto [arrays, metadata] = load_safetensors("model.safetensors");
//   Array w = arrays.at("talker.0.q.W");
//   save_safetensors("out.safetensors", arrays, {{"orvel_bits", "8"}});
//
// Loading reads the whole file into private memory at once (in huge pages where
// the system has them, so writes into a loaded array never reach the file) and
// returns arrays that point into it; the memory lives until the last such array
// goes.
// Every header length, offset, dtype and shape is checked before use:
// tensors that overlap, reach past the file, or whose byte count does not
// match their shape are refused, as are duplicate names, unknown dtypes and
// non-string metadata. A tensor whose data is not aligned to its element size
// is copied into fresh memory. Bool tensors holding bytes other than 0 and 1
// are refused.
//
// Saving writes a temporary file in the same folder, fsyncs it and renames it
// over the target, so a crash or a full disk never leaves a half-written file
// under the target name. Tensors are written in name order, packed.
//
// Errors: SafetensorsError (an ArrayError) with the file name and the reason.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/array/array.h"

namespace quillen::array {

class SafetensorsError : public ArrayError {
 public:
  using ArrayError::ArrayError;
};

using SafetensorsLoad = std::pair<std::unordered_map<std::string, Array>, std::unordered_map<std::string, std::string>>;

// Reads a file. Throws SafetensorsError (missing, unreadable or malformed).
SafetensorsLoad load_safetensors(const std::string& path);

// Parses bytes already in memory (copied first, so `bytes` may go away after
// the call). The same checks as load_safetensors; `name` labels errors.
SafetensorsLoad load_safetensors_from_bytes(std::span<const std::uint8_t> bytes, const std::string& name = "<memory>");

// Writes arrays and metadata atomically (see above). Null arrays are refused.
// Throws SafetensorsError naming the path and the system error.
void save_safetensors(const std::string& path, const std::unordered_map<std::string, Array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata = {});

}  // namespace quillen::array
