// The array type of Quillen's CPU array layer: an n-dimensional array of one
// element type, evaluated eagerly.
//
//   using namespace quillen::array;
//   Array w = zeros({4, 8}, bfloat16);                  // owns a fresh buffer
//   Array x = Array(std::vector<float>{1, 2, 3, 4}, {1, 4});
//   Array row = slice(w, {1, 0}, {2, 8});                // a view: shares w's buffer
//   float first = astype(row, float32).data<float>()[0];
//
// Ownership: an Array is a cheap handle (like a shared_ptr). Copies share the
// same buffer; views made by `slice` share it too, with their own shape,
// strides and offset. The buffer lives until the last handle goes. Nothing
// that takes `const Array&` writes into the buffer; only the `*_in_place`
// operations and non-const `data<T>()` do, and every view of that buffer sees
// the write.
//
// Layout: elements are addressed by strides counted in elements. Arrays made
// by operations are row-major contiguous; only `slice` (and `broadcast_to`)
// produce strided views. `contiguous(a)` returns a itself when it is already
// row-major contiguous, otherwise a packed copy. `data<T>()` points at the
// first element; read it with `strides()` unless `is_contiguous()`.
//
// Threads: distinct Arrays may be used from different threads. One Array whose
// buffer is being written must not be read at the same time.
//
// Errors: bad shapes, dtypes and indices throw ArrayError (an
// std::invalid_argument) with a readable message; memory exhaustion throws
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace quillen::array {

// ---------------------------------------------------------------------------
// Errors

// Every misuse of the array layer (shape mismatch, wrong dtype, index out of
// range, bad file) throws this, with a message naming the operation.
class ArrayError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---------------------------------------------------------------------------
// Element types

enum class Dtype : std::uint8_t { bool_, uint32, int32, float16, bfloat16, float32 };

// MLX-style spellings, so model code reads `astype(x, float32)`.
inline constexpr Dtype bool_ = Dtype::bool_;
inline constexpr Dtype uint32 = Dtype::uint32;
inline constexpr Dtype int32 = Dtype::int32;
inline constexpr Dtype float16 = Dtype::float16;
inline constexpr Dtype bfloat16 = Dtype::bfloat16;
inline constexpr Dtype float32 = Dtype::float32;

// Bytes per element: 1 for bool_, 2 for the half types, 4 otherwise.
std::size_t size_of(Dtype dtype);
// "bool", "uint32", "int32", "float16", "bfloat16", "float32".
const char* dtype_name(Dtype dtype);
bool is_floating_point(Dtype dtype);  // float16, bfloat16, float32
bool is_integral(Dtype dtype);        // uint32, int32 (not bool_)

// MLX's promotion of two operand types: bool_ < integers < floats;
// float16 with bfloat16 gives float32; an integer with a half type gives the
// half type. uint32 with int32 would need int64, which this layer lacks, so it
// throws ArrayError: convert one side explicitly.
Dtype promote_types(Dtype a, Dtype b);

// IEEE binary16, stored as its bit pattern. Conversion from float rounds to
// nearest even (overflow gives infinity; NaN stays NaN).
struct float16_t {
  std::uint16_t bits = 0;
  float16_t() = default;
  explicit float16_t(float value);
  explicit operator float() const;
  static float16_t from_bits(std::uint16_t b) {
    float16_t h;
    h.bits = b;
    return h;
  }
};

// bfloat16 (the top half of a float32), stored as its bit pattern. Conversion
// from float rounds to nearest even; NaN stays a quiet NaN.
struct bfloat16_t {
  std::uint16_t bits = 0;
  bfloat16_t() = default;
  explicit bfloat16_t(float value);
  explicit operator float() const {
    std::uint32_t u = std::uint32_t(bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  static bfloat16_t from_bits(std::uint16_t b) {
    bfloat16_t h;
    h.bits = b;
    return h;
  }
};

// Scalar conversions used by every kernel; exact and branch-light.
float half_to_float(std::uint16_t bits);
std::uint16_t float_to_half(float value);
inline float bfloat16_to_float(std::uint16_t bits) { return float(bfloat16_t::from_bits(bits)); }
std::uint16_t float_to_bfloat16(float value);

// Bulk conversions (F16C/AVX2 when the CPU has them). `count` elements.
void half_to_float(const std::uint16_t* in, float* out, std::size_t count);
void float_to_half(const float* in, std::uint16_t* out, std::size_t count);
void bfloat16_to_float(const std::uint16_t* in, float* out, std::size_t count);
void float_to_bfloat16(const float* in, std::uint16_t* out, std::size_t count);

// The Dtype of a C++ element type: bool, uint32_t, int32_t, float16_t,
// bfloat16_t, float. Other types do not compile.
template <typename T>
constexpr Dtype dtype_of() {
  if constexpr (std::is_same_v<T, bool>)
    return Dtype::bool_;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return Dtype::uint32;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Dtype::int32;
  else if constexpr (std::is_same_v<T, float16_t>)
    return Dtype::float16;
  else if constexpr (std::is_same_v<T, bfloat16_t>)
    return Dtype::bfloat16;
  else if constexpr (std::is_same_v<T, float>)
    return Dtype::float32;
  else
    static_assert(sizeof(T) == 0, "no Dtype for this element type");
}

// ---------------------------------------------------------------------------
// Shapes

using Shape = std::vector<int>;             // one entry per axis, each >= 0
using Strides = std::vector<std::int64_t>;  // in elements, one per axis

// Product of the dimensions (1 for a 0-d shape). Throws ArrayError on a
// negative dimension or when the count overflows.
std::size_t shape_size(const Shape& shape);
// "[2, 3, 4]"
std::string shape_string(const Shape& shape);
// Row-major strides of a packed array of this shape.
Strides row_major_strides(const Shape& shape);

// ---------------------------------------------------------------------------
// Buffers

// A block of element memory. Made by the layer's allocator (64-byte aligned,
// recycled through the buffer cache on release) or wrapping foreign memory
// such as a mapped file, kept alive by `keep_alive`.
class Buffer {
 public:
  // Fresh memory of `bytes` bytes from the allocator; contents undefined.
  static std::shared_ptr<Buffer> allocate(std::size_t bytes);
  // Foreign memory: `data` stays valid while `keep_alive` is held.
  static std::shared_ptr<Buffer> wrap(void* data, std::size_t bytes, std::shared_ptr<const void> keep_alive);

  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Maker;  // lets make_shared reach the private constructor
  Buffer() = default;
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t capacity_ = 0;  // allocator's size class; 0 for foreign memory
  std::shared_ptr<const void> keep_alive_;
};

// ---------------------------------------------------------------------------
// The array

class Array {
 public:
  // A null handle: holds no buffer. Every operation on it throws ArrayError.
  // Exists so plain structs can hold Arrays as fields.
  Array() = default;

  // 0-d scalars: bool -> bool_, int -> int32, uint32_t -> uint32,
  // float and double -> float32.
  Array(bool value);
  Array(int value);
  Array(std::uint32_t value);
  Array(float value);
  Array(double value);
  // A 0-d scalar of the given dtype, converted from `value`.
  Array(double value, Dtype dtype);

  // Copies host data, converting each element to `dtype` (floats round to
  // nearest even; float to integer truncates toward zero). The element count
  // must equal the shape's size. Without a dtype, the element type's own.
  template <typename T>
  Array(const std::vector<T>& values, Shape shape);
  template <typename T>
  Array(const std::vector<T>& values, Shape shape, Dtype dtype);
  template <typename T>
  Array(std::initializer_list<T> values, Shape shape, Dtype dtype = dtype_of<T>());
  // A 1-d array of the listed values, in their own dtype.
  template <typename T>
  Array(std::initializer_list<T> values);

  // An array over existing memory: shares `buffer`, starting `offset`
  // elements in, with explicit strides. Throws ArrayError when the view would
  // reach outside the buffer.
  Array(std::shared_ptr<Buffer> buffer, Shape shape, Strides strides, std::int64_t offset, Dtype dtype);

  // Uninitialised packed array (contents undefined): for kernels that write
  // every element of their output.
  static Array empty(Shape shape, Dtype dtype);

  bool valid() const { return buffer_ != nullptr; }

  Dtype dtype() const {
    check();
    return dtype_;
  }
  const Shape& shape() const {
    check();
    return shape_;
  }
  // Size of one axis; negative axes count from the end. Throws when out of range.
  int shape(int axis) const;
  const Strides& strides() const {
    check();
    return strides_;
  }
  int ndim() const {
    check();
    return int(shape_.size());
  }
  std::size_t size() const {
    check();
    return size_;
  }
  std::size_t itemsize() const { return size_of(dtype()); }
  std::size_t nbytes() const { return size() * itemsize(); }
  // Row-major packed (true for every array an operation returns, except
  // views from slice and broadcast_to).
  bool is_contiguous() const {
    check();
    return contiguous_;
  }
  // Element offset of the first element inside the buffer.
  std::int64_t offset() const {
    check();
    return offset_;
  }
  const std::shared_ptr<Buffer>& buffer() const {
    check();
    return buffer_;
  }

  // Pointer to the first element, typed. T must be the array's own element
  // type (bool for bool_, float16_t for float16, ...), else ArrayError.
  template <typename T>
  T* data() {
    check_type(dtype_of<T>());
    return reinterpret_cast<T*>(static_cast<char*>(buffer_->data()) + offset_ * std::int64_t(sizeof(T)));
  }
  template <typename T>
  const T* data() const {
    check_type(dtype_of<T>());
    return reinterpret_cast<const T*>(static_cast<const char*>(buffer_->data()) + offset_ * std::int64_t(sizeof(T)));
  }
  // Untyped pointer to the first element.
  void* raw_data() const;

  // The single element of a one-element array, converted to T (any arithmetic
  // type, float16_t or bfloat16_t). Throws ArrayError when size() != 1.
  template <typename T>
  T item() const;

  // All elements in row-major order, converted to T (any arithmetic type).
  template <typename T>
  std::vector<T> to_vector() const;

 private:
  void check() const {
    if (!buffer_) throw ArrayError("array: use of an empty (default-constructed) array");
  }
  void check_type(Dtype wanted) const;
  void init_from_host(const void* values, Dtype source, std::size_t count, Shape shape, Dtype dtype);
  double element_as_double(std::size_t flat_index) const;
  std::int64_t element_as_int(std::size_t flat_index) const;

  std::shared_ptr<Buffer> buffer_;
  Shape shape_;
  Strides strides_;
  std::int64_t offset_ = 0;
  std::size_t size_ = 0;
  Dtype dtype_ = Dtype::float32;
  bool contiguous_ = true;
};

// ---------------------------------------------------------------------------
// Construction

Array zeros(const Shape& shape, Dtype dtype = float32);
Array ones(const Shape& shape, Dtype dtype = float32);
// Every element `value`, converted to dtype.
Array full(const Shape& shape, double value, Dtype dtype = float32);
// `value` broadcast to shape, in value's dtype.
Array full(const Shape& shape, const Array& value);
Array zeros_like(const Array& a);
Array ones_like(const Array& a);
// start, start + step, ... while below stop (above, for a negative step).
// Throws ArrayError on step 0.
Array arange(double start, double stop, double step, Dtype dtype = float32);
Array arange(int stop, Dtype dtype = int32);

// a itself when row-major packed, else a packed copy.
Array contiguous(const Array& a);
// A packed copy with its own buffer.
Array copy(const Array& a);

// ---------------------------------------------------------------------------
// Template definitions

namespace detail {
template <typename T>
constexpr Dtype host_source_dtype() {
  if constexpr (std::is_same_v<T, bool>)
    return Dtype::bool_;
  else if constexpr (std::is_same_v<T, float16_t>)
    return Dtype::float16;
  else if constexpr (std::is_same_v<T, bfloat16_t>)
    return Dtype::bfloat16;
  else if constexpr (std::is_same_v<T, float>)
    return Dtype::float32;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Dtype::int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return Dtype::uint32;
  else
    static_assert(sizeof(T) == 0, "host data must be bool, int32_t, uint32_t, float, float16_t or bfloat16_t");
}
}  // namespace detail

template <typename T>
Array::Array(const std::vector<T>& values, Shape shape) : Array(values, std::move(shape), dtype_of<T>()) {}

template <typename T>
Array::Array(const std::vector<T>& values, Shape shape, Dtype dtype) {
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<std::uint8_t> bytes(values.begin(), values.end());  // vector<bool> is packed
    init_from_host(bytes.data(), Dtype::bool_, bytes.size(), std::move(shape), dtype);
  } else {
    init_from_host(values.data(), detail::host_source_dtype<T>(), values.size(), std::move(shape), dtype);
  }
}

template <typename T>
Array::Array(std::initializer_list<T> values, Shape shape, Dtype dtype)
    : Array(std::vector<T>(values), std::move(shape), dtype) {}

template <typename T>
Array::Array(std::initializer_list<T> values)
    : Array(std::vector<T>(values), Shape{int(values.size())}, dtype_of<T>()) {}

template <typename T>
T Array::item() const {
  check();
  if (size_ != 1)
    throw ArrayError("item: array of shape " + shape_string(shape_) + " has " + std::to_string(size_) +
                     " elements, not 1");
  if constexpr (std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>) {
    return T(float(element_as_double(0)));
  } else if constexpr (std::is_floating_point_v<T>) {
    return T(element_as_double(0));
  } else if constexpr (std::is_same_v<T, bool>) {
    return element_as_double(0) != 0.0;
  } else {
    static_assert(std::is_integral_v<T>, "item: T must be arithmetic");
    if (is_floating_point(dtype_)) return T(element_as_double(0));
    return T(element_as_int(0));
  }
}

template <typename T>
std::vector<T> Array::to_vector() const {
  check();
  std::vector<T> out(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      out[i] = T(element_as_double(i));
    } else if constexpr (std::is_same_v<T, bool>) {
      out[i] = element_as_double(i) != 0.0;
    } else {
      static_assert(std::is_integral_v<T>, "to_vector: T must be arithmetic");
      out[i] = is_floating_point(dtype_) ? T(element_as_double(i)) : T(element_as_int(i));
    }
  }
  return out;
}

}  // namespace quillen::array
