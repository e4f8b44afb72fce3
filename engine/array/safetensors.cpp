// safetensors reading and writing. Format: an 8-byte little-endian header
// length N, N bytes of JSON ({name: {"dtype", "shape", "data_offsets"}} plus
// an optional "__metadata__" object of strings), then the data; offsets are
// relative to the end of the header.
#include "engine/array/safetensors.h"

#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

namespace quillen::array {
namespace {

using json = nlohmann::json;

// Far above any real header (a few hundred KiB for thousands of tensors), and
// small enough that a hostile length cannot make us parse gigabytes of text.
constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

// Both parse_header and parse report malformed input through here, so the error leads with the
// file's name or the caller's label; system call failures go through system_error instead.
[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
  throw SafetensorsError(name + ": not a valid safetensors file: " + reason);
}

// Reads errno, so call it straight after the failing call: a close() in between could replace the
// reason.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Matching is exact and case-sensitive. On an unknown name it returns false and leaves dtype
// unset, so the caller must not read it.
bool dtype_from_name(const std::string& text, Dtype& dtype) {
  static const std::map<std::string, Dtype> names = {{"F32", Dtype::float32},   {"F16", Dtype::float16},
                                                     {"BF16", Dtype::bfloat16}, {"I32", Dtype::int32},
                                                     {"U32", Dtype::uint32},    {"BOOL", Dtype::bool_}};
  auto it = names.find(text);
  if (it == names.end()) return false;
  dtype = it->second;
  return true;
}

// These names must mirror the table in dtype_from_name, or a saved file could not be loaded again.
const char* dtype_to_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::float32:
      return "F32";
    case Dtype::float16:
      return "F16";
    case Dtype::bfloat16:
      return "BF16";
    case Dtype::int32:
      return "I32";
    case Dtype::uint32:
      return "U32";
    case Dtype::bool_:
      return "BOOL";
  }
  return "F32";
}

// Parses the JSON header, refusing duplicate keys in any object (the JSON
// library would silently keep the last one).
json parse_header(const char* text, std::size_t length, const std::string& name) {
  // A stack with one key set per object still open, so "dtype" may recur in different tensors but
  // not twice within one.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  // Returning true keeps every parsed value; the callback only watches. It records the first
  // repeated key, and the refusal waits until parsing has finished.
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      const std::string key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  json header;
  try {
    // The range form needs no terminating zero. Spaces after the closing brace are accepted, which
    // the padding written by save_safetensors depends on.
    header = json::parse(text, text + length, callback);
  } catch (const json::exception& error) {
    refuse(name, std::string("header is not valid JSON (") + error.what() + ")");
  }
  if (!duplicate.empty()) refuse(name, "header names \"" + duplicate + "\" twice");
  if (!header.is_object()) refuse(name, "header is not a JSON object");
  return header;
}

// One checked tensor from the header. begin and end are a half-open byte range counted from the
// start of the data region, not of the file.
struct Entry {
  std::string name;
  Dtype dtype;
  Shape shape;
  std::uint64_t begin;
  std::uint64_t end;
};

// Works in two passes: first it checks every header entry, then it builds the arrays once no two
// ranges overlap. keep_alive must own the memory at base, because aligned arrays point straight
// into it.
SafetensorsLoad parse(const std::uint8_t* base, std::size_t size, const std::shared_ptr<const void>& keep_alive,
                      const std::string& name) {
  if (size < 8) refuse(name, "file is shorter than the 8-byte header length");
  std::uint64_t header_length = 0;
  // Starts at the most significant byte, so the result does not depend on the machine's byte
  // order: bytes 10 01 00 00 00 00 00 00 (hex) give 0x110, or 272.
  for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | base[i];
  // Subtracting from size, which is at least 8 here, cannot wrap, while adding 8 to a huge
  // header_length could.
  if (header_length > size - 8)
    refuse(name, "header length " + std::to_string(header_length) + " runs past the end of the file");
  if (header_length > kMaxHeaderBytes) refuse(name, "header length " + std::to_string(header_length) + " is too large");
  const json header = parse_header(reinterpret_cast<const char*>(base + 8), std::size_t(header_length), name);
  const std::uint8_t* data = base + 8 + header_length;
  const std::uint64_t data_size = size - 8 - header_length;

  SafetensorsLoad result;
  std::vector<Entry> entries;
  for (const auto& [key, value] : header.items()) {
    if (key == "__metadata__") {
      if (!value.is_object()) refuse(name, "\"__metadata__\" is not an object");
      for (const auto& [meta_key, meta_value] : value.items()) {
        if (!meta_value.is_string()) refuse(name, "metadata value of \"" + meta_key + "\" is not a string");
        result.second.emplace(meta_key, meta_value.get<std::string>());
      }
      continue;
    }
    const std::string where = "tensor \"" + key + "\"";
    if (!value.is_object()) refuse(name, where + " is not an object");
    auto dtype_field = value.find("dtype");
    auto shape_field = value.find("shape");
    auto offsets_field = value.find("data_offsets");
    if (dtype_field == value.end() || !dtype_field->is_string()) refuse(name, where + " has no \"dtype\" string");
    if (shape_field == value.end() || !shape_field->is_array()) refuse(name, where + " has no \"shape\" list");
    if (offsets_field == value.end() || !offsets_field->is_array() || offsets_field->size() != 2) {
      refuse(name, where + " has no \"data_offsets\" pair");
    }
    Entry entry;
    entry.name = key;
    const std::string dtype_text = dtype_field->get<std::string>();
    if (!dtype_from_name(dtype_text, entry.dtype))
      refuse(name, where + " has unsupported dtype \"" + dtype_text + "\"");
    // Bytes per element. Dividing data_size by it gives the most elements the data region can
    // hold, the bound for the count below.
    const std::uint64_t item = size_of(entry.dtype);
    std::uint64_t count = 1;
    for (const auto& dim : *shape_field) {
      // The library marks negative and fractional numbers as not unsigned, so they stop here. The
      // upper limit makes the later cast to int lossless.
      if (!dim.is_number_unsigned() || dim.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max())) {
        refuse(name, where + " has a dimension that is not a non-negative integer");
      }
      const std::uint64_t d = dim.get<std::uint64_t>();
      // Compares by division so that the product is never formed when too large. With 24 data
      // bytes of F32 the limit is 6 elements: shape [2,3] reaches 6, while [2,4] finds 2 > 6/4 = 1
      // and sets count to 7, which the size check below refuses.
      if (d != 0 && count > data_size / item / d) {
        // More elements than the data region could hold (also guards overflow).
        count = data_size / item + 1;
      } else {
        // A zero dimension brings count to 0 even after an earlier oversize mark, so an empty
        // tensor needs an empty byte range. A shape with no dimensions leaves count at 1, a single
        // element.
        count *= d;
      }
      entry.shape.push_back(int(d));
    }
    for (const auto& offset : *offsets_field) {
      if (!offset.is_number_unsigned()) refuse(name, where + " has an offset that is not a non-negative integer");
    }
    entry.begin = (*offsets_field)[0].get<std::uint64_t>();
    entry.end = (*offsets_field)[1].get<std::uint64_t>();
    // Must come before the size check, whose unsigned subtraction would wrap on reversed offsets.
    if (entry.begin > entry.end) refuse(name, where + " has its data offsets reversed");
    if (entry.end > data_size) refuse(name, where + " reaches past the end of the file");
    // The first test guarantees that count * item in the second cannot overflow.
    if (count > data_size / item || entry.end - entry.begin != count * item) {
      refuse(name, where + " holds " + std::to_string(entry.end - entry.begin) +
                       " bytes, which does not match its shape " + shape_string(entry.shape) + " of " + dtype_text);
    }
    entries.push_back(std::move(entry));
  }

  // No two tensors may share bytes.
  std::vector<const Entry*> by_offset;
  // Holds pointers into entries, which must not grow from here on. Empty tensors are left out:
  // they own no bytes, yet one placed inside another's range would look like an overlap.
  for (const Entry& entry : entries) {
    if (entry.end > entry.begin) by_offset.push_back(&entry);
  }
  std::sort(by_offset.begin(), by_offset.end(), [](const Entry* x, const Entry* y) { return x->begin < y->begin; });
  // Once sorted by start, checking neighbours is enough. [0,8) and [8,12) pass, while [0,8) and
  // [6,12) are refused. Gaps between tensors are accepted.
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i]->begin < by_offset[i - 1]->end) {
      refuse(name, "tensors \"" + by_offset[i - 1]->name + "\" and \"" + by_offset[i]->name + "\" overlap");
    }
  }

  for (const Entry& entry : entries) {
    const std::uint8_t* bytes = data + entry.begin;
    const std::size_t length = std::size_t(entry.end - entry.begin);
    // Done before any array is made, since reading a C++ bool whose byte is neither 0 nor 1 is
    // undefined behaviour.
    if (entry.dtype == Dtype::bool_) {
      for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] > 1) refuse(name, "bool tensor \"" + entry.name + "\" holds a byte other than 0 or 1");
      }
    }
    Array array;
    // Tests the real address, not the offset, because the header length shifts the data too. With
    // base on a 2 MiB boundary and begin 0, a 100-byte header puts the data at 108, which suits
    // F32; a 101-byte header puts it at 109, so it is copied.
    if (reinterpret_cast<std::uintptr_t>(bytes) % size_of(entry.dtype) == 0) {
      // The const_cast relies on both callers passing private, writable memory. keep_alive goes
      // along so that the memory outlives this function.
      auto buffer = Buffer::wrap(const_cast<std::uint8_t*>(bytes), length, keep_alive);
      array = Array(std::move(buffer), entry.shape, row_major_strides(entry.shape), 0, entry.dtype);
    } else {
      array = Array::empty(entry.shape, entry.dtype);
      if (length) std::memcpy(array.raw_data(), bytes, length);
    }
    result.first.emplace(entry.name, std::move(array));
  }
  return result;
}

// Private memory holding a whole file, unmapped on release.
struct Mapping {
  // MAP_FAILED means nothing is owned yet, so the destructor does nothing. Copying a filled
  // Mapping would unmap the range twice; share it through its shared_ptr.
  void* address = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, size);
  }
};

// write() may accept fewer bytes than asked, so this advances and repeats until all are taken. An
// interrupted call is retried from the same place.
void write_all(int fd, const void* data, std::size_t length, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = ::write(fd, p, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw SafetensorsError(system_error("cannot write", path));
    }
    p += written;
    length -= std::size_t(written);
  }
}

}  // namespace

// Reads the file into a 2 MiB-aligned block and hands that block to parse as both the bytes and
// their owner. Each exit before the final close must close fd itself.
SafetensorsLoad load_safetensors(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SafetensorsError(system_error("cannot open", path));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // The message is built before close(), which may overwrite errno.
    const std::string message = system_error("cannot read", path);
    ::close(fd);
    throw SafetensorsError(message);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw SafetensorsError(path + ": not a regular file");
  }
  const std::size_t size = std::size_t(info.st_size);
  if (size < 8) {
    ::close(fd);
    refuse(path, "file is shorter than the 8-byte header length");
  }
  // Read into private anonymous memory: what a copy-on-write mapping of the file
  // became anyway once populated (every page copied), but in 2 MiB pages, which
  // the products' streams of weights need: with 4 KiB pages every page is a miss
  // in the address cache and a restart of the hardware prefetcher.
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  auto mapping = std::make_shared<Mapping>();
  // Rounds up to whole huge pages and adds one spare, so that an aligned block fits wherever the
  // reservation lands. A 5 MiB file keeps 6 MiB and reserves 8 MiB.
  const std::size_t reserved = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  void* reservation = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reservation == MAP_FAILED) {
    const std::string message = system_error("cannot allocate memory for", path);
    ::close(fd);
    throw SafetensorsError(message);
  }
  // Keep the 2 MiB-aligned part; the rest goes back at once.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(reservation);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t kept = reserved - kHugePage;
  // If that reservation starts 1 MiB past a boundary, 1 MiB is returned here and another 1 MiB
  // after the kept part. munmap refuses a zero length, hence the conditions.
  if (aligned > start) ::munmap(reservation, aligned - start);
  if (aligned + kept < start + reserved)
    ::munmap(reinterpret_cast<void*>(aligned + kept), start + reserved - aligned - kept);
  // From here the Mapping owns the block, so a throw below releases it.
  mapping->address = reinterpret_cast<void*>(aligned);
  mapping->size = kept;
  ::madvise(mapping->address, kept, MADV_HUGEPAGE);  // a hint: failure is harmless
  std::size_t done = 0;
  while (done < size) {
    // One call may return less than asked, and Linux caps a single read just under 2 GiB, so large
    // files need several rounds.
    const ssize_t got = ::pread(fd, static_cast<char*>(mapping->address) + done, size - done, off_t(done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file now ends before the size taken from fstat.
    if (got <= 0) {
      const std::string message = got < 0 ? system_error("cannot read", path) : path + ": file shrank while being read";
      ::close(fd);
      throw SafetensorsError(message);
    }
    done += std::size_t(got);
  }
  ::close(fd);
  // Passes the file's size, not the rounded-up kept size: the zero bytes after the file must not
  // count as tensor data.
  return parse(static_cast<const std::uint8_t*>(mapping->address), size, mapping, path);
}

SafetensorsLoad load_safetensors_from_bytes(std::span<const std::uint8_t> bytes, const std::string& name) {
  // The shared vector is both the storage and the keep_alive owner, so returned arrays can point
  // into it.
  auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  return parse(copy->data(), copy->size(), copy, name);
}

void save_safetensors(const std::string& path, const std::unordered_map<std::string, Array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata) {
  // Name order makes the file the same for the same arrays.
  std::map<std::string, Array> ordered;
  // All names and arrays are checked before the target is touched, so a refusal here leaves an
  // existing file as it was.
  for (const auto& [name, array] : arrays) {
    if (!array.valid()) throw SafetensorsError(path + ": array \"" + name + "\" is empty (default-constructed)");
    if (name == "__metadata__") throw SafetensorsError(path + ": \"__metadata__\" cannot name a tensor");
    // The header and the writes below treat each array as one packed run of nbytes() bytes from
    // raw_data().
    ordered.emplace(name, contiguous(array));
  }
  json header = json::object();
  std::uint64_t offset = 0;
  for (const auto& [name, array] : ordered) {
    json shape = json::array();
    for (int d : array.shape()) shape.push_back(d);
    // The library turns a list of pairs that start with strings into an object, and the two bare
    // numbers into an array. Arrays of 24 and 8 bytes get offsets [0,24] and [24,32].
    header[name] = {
        {"dtype", dtype_to_name(array.dtype())}, {"shape", shape}, {"data_offsets", {offset, offset + array.nbytes()}}};
    offset += array.nbytes();
  }
  if (!metadata.empty()) {
    json meta = json::object();
    // The JSON object sorts its keys, so the unordered map's iteration order does not reach the
    // file.
    for (const auto& [key, value] : metadata) meta[key] = value;
    header["__metadata__"] = meta;
  }
  std::string text;
  try {
    // By default dump() throws on text that is not valid UTF-8, and this is the first step to
    // check it.
    text = header.dump();
  } catch (const json::exception&) {
    throw SafetensorsError(path + ": a tensor name or metadata text is not valid UTF-8");
  }
  text.append((8 - text.size() % 8) % 8, ' ');  // keeps the data 8-byte aligned
  std::uint8_t length_bytes[8];
  // Stores the length after padding, lowest byte first, the reverse of the loop in parse: 272
  // becomes 10 01 (hex), then six zeros.
  for (int i = 0; i < 8; ++i) length_bytes[i] = std::uint8_t(std::uint64_t(text.size()) >> (8 * i));

  try {
    common::writeFileAtomically(path, 0644, [&](int fd) {
      // 0644 whatever the umask: weights are for every user of the machine.
      if (::fchmod(fd, 0644) != 0) throw SafetensorsError(system_error("cannot set the mode of", path));
      write_all(fd, length_bytes, 8, path);
      write_all(fd, text.data(), text.size(), path);
      // Must walk the same map in the same order as the loop that assigned the offsets, with
      // nothing written in between.
      for (const auto& [name, array] : ordered) write_all(fd, array.raw_data(), array.nbytes(), path);
    });
  } catch (const std::system_error& error) {
    // Converts the error type so that callers see a SafetensorsError for these failures too.
    throw SafetensorsError("cannot write " + std::string(error.what()));
  }
}

}  // namespace quillen::array
