#pragma once
/// The one value model every format reads into and writes from.
///
/// `Array` is a typed n-dimensional array in row-major (C) order whose element buffer is
/// shared between copies: a record, the registry and a conversion hand the same vector around
/// without copying its elements. `Value` is the generic value of MAT files, HDF5 attributes and
/// generic ("object") vector elements.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Tavelin_Halvern {

/// Element types. Names print as numpy's ("float64", "<U5", ...), see `dtype_name`.
enum class DType : std::uint8_t {
  Float64,
  Float32,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Bool,
  Complex64,
  Complex128,
  DateTime64ns,  ///< int64 nanoseconds since 1970-01-01 UTC; INT64_MIN is not-a-time
  Unicode,       ///< fixed-width text of `width` code points, stored as char32_t (numpy "<U{n}")
  Bytes,         ///< fixed-width byte strings of `width` bytes (numpy "|S{n}")
  Object,        ///< each element a `Value`
};

inline constexpr std::int64_t kNaT = INT64_MIN;

bool is_integer(DType t);
bool is_signed_integer(DType t);
bool is_floating(DType t);
bool is_complex(DType t);
/// integer, floating or complex (not bool, datetime, text or object)
bool is_numeric(DType t);
/// Bytes per element; for Unicode and Bytes this depends on the width, see Array::itemsize.
std::size_t dtype_size(DType t);
/// The type text: "float64", "int8", "bool", "datetime64[ns]", "object", "<U{width}", "|S{width}".
std::string dtype_name(DType t, std::size_t width = 0);

template <class T>
struct dtype_of;
template <>
struct dtype_of<double> {
  static constexpr DType value = DType::Float64;
};
template <>
struct dtype_of<float> {
  static constexpr DType value = DType::Float32;
};
template <>
struct dtype_of<std::int8_t> {
  static constexpr DType value = DType::Int8;
};
template <>
struct dtype_of<std::int16_t> {
  static constexpr DType value = DType::Int16;
};
template <>
struct dtype_of<std::int32_t> {
  static constexpr DType value = DType::Int32;
};
template <>
struct dtype_of<std::int64_t> {
  static constexpr DType value = DType::Int64;
};
template <>
struct dtype_of<std::uint8_t> {
  static constexpr DType value = DType::UInt8;
};
template <>
struct dtype_of<std::uint16_t> {
  static constexpr DType value = DType::UInt16;
};
template <>
struct dtype_of<std::uint32_t> {
  static constexpr DType value = DType::UInt32;
};
template <>
struct dtype_of<std::uint64_t> {
  static constexpr DType value = DType::UInt64;
};
template <>
struct dtype_of<bool> {
  static constexpr DType value = DType::Bool;
};
template <>
struct dtype_of<std::complex<float>> {
  static constexpr DType value = DType::Complex64;
};
template <>
struct dtype_of<std::complex<double>> {
  static constexpr DType value = DType::Complex128;
};

/// Calls f(T{}) with the C++ element type of a plain numeric/bool/datetime dtype
/// (datetime as int64_t). Throws for Unicode, Bytes and Object.
template <class F>
decltype(auto) visit_dtype(DType t, F&& f);

using Shape = std::vector<std::size_t>;

class Value;

/// The compact form of an object vector of texts: every text's UTF-8 bytes in one buffer.
/// Plain: `offsets` has one entry per element plus one, element i is
/// `bytes[offsets[i], offsets[i + 1])`. Dictionary-encoded: `codes` has one entry per element
/// and `offsets` one per dictionary entry plus one; element i is dictionary entry `codes[i]`.
/// `valid` is empty when every element is present, else one byte per element (0: absent).
/// With `absent_is_nan` an absent element reads as the float NaN instead of an absent value
/// (the CSV reader's missing texts): every reader of `is_present` must honour it.
struct TextColumn {
  std::string bytes;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> codes;
  std::vector<std::uint8_t> valid;
  bool absent_is_nan = false;

  bool dictionary_encoded() const { return !codes.empty(); }
  /// Number of elements.
  std::size_t size() const { return dictionary_encoded() ? codes.size() : offsets.size() - 1; }
  bool is_present(std::size_t i) const { return valid.empty() || valid[i] != 0; }
  /// Element i's text; meaningless for an absent element (see `is_present`). No bounds checks.
  std::string_view text(std::size_t i) const {
    const std::size_t k = dictionary_encoded() ? codes[i] : i;
    return std::string_view(bytes).substr(offsets[k], offsets[k + 1] - offsets[k]);
  }
  /// Throws std::invalid_argument naming the fault unless every element lies in the buffer:
  /// offsets ascending from 0 and within `bytes`, codes within the dictionary, `valid` sized.
  /// (A column of no elements is plain: its `codes` are empty.)
  void validate() const;
};

/// Ordered string-keyed map: keeps insertion order; assigning to an existing key keeps its place.
/// Works with an incomplete value type, so `Value` can hold maps of itself.
template <class V>
class OrderedMap {
 public:
  OrderedMap() = default;
  OrderedMap(std::initializer_list<std::pair<std::string, V>> items) {
    for (auto& [k, v] : items) insert_or_assign(k, v);
  }

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  bool contains(std::string_view key) const { return index_of(key).has_value(); }

  std::optional<std::size_t> index_of(std::string_view key) const {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  /// nullptr when absent
  V* find(std::string_view key) {
    auto i = index_of(key);
    return i ? &values_[*i] : nullptr;
  }
  const V* find(std::string_view key) const {
    auto i = index_of(key);
    return i ? &values_[*i] : nullptr;
  }
  /// std::out_of_range when absent; callers raise their own messages before this.
  V& at(std::string_view key) {
    if (auto* v = find(key)) return *v;
    throw std::out_of_range("key not found: " + std::string(key));
  }
  const V& at(std::string_view key) const { return const_cast<OrderedMap*>(this)->at(key); }

  V& insert_or_assign(std::string key, V value) {
    if (auto i = index_of(key)) return values_[*i] = std::move(value);
    index_.emplace(key, keys_.size());
    keys_.push_back(std::move(key));
    values_.push_back(std::move(value));
    return values_.back();
  }
  /// Default-constructs a missing entry at the end.
  V& operator[](const std::string& key) {
    if (auto i = index_of(key)) return values_[*i];
    return insert_or_assign(key, V{});
  }
  bool erase(std::string_view key) {
    auto i = index_of(key);
    if (!i) return false;
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(*i));
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*i));
    rebuild_index();
    return true;
  }
  void clear() {
    keys_.clear();
    values_.clear();
    index_.clear();
  }

  const std::vector<std::string>& keys() const { return keys_; }
  std::vector<V>& values() { return values_; }
  const std::vector<V>& values() const { return values_; }
  const std::string& key_at(std::size_t i) const { return keys_[i]; }
  V& value_at(std::size_t i) { return values_[i]; }
  const V& value_at(std::size_t i) const { return values_[i]; }

  /// Iteration yields (key, value) pairs by reference.
  template <class M, class VV>
  struct Iter {
    M* m;
    std::size_t i;
    std::pair<const std::string&, VV&> operator*() const { return {m->keys_[i], m->values_[i]}; }
    Iter& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const Iter& o) const { return i != o.i; }
    bool operator==(const Iter& o) const { return i == o.i; }
  };
  auto begin() { return Iter<OrderedMap, V>{this, 0}; }
  auto end() { return Iter<OrderedMap, V>{this, keys_.size()}; }
  auto begin() const { return Iter<const OrderedMap, const V>{this, 0}; }
  auto end() const { return Iter<const OrderedMap, const V>{this, keys_.size()}; }

 private:
  void rebuild_index() {
    index_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i], i);
  }
  std::vector<std::string> keys_;
  std::vector<V> values_;
  std::unordered_map<std::string, std::size_t> index_;
};

/// A typed n-dimensional array, row-major. Copies share the element buffer.
class Array {
 public:
  /// An empty float64 vector, shape (0,).
  Array();
  /// Zero-filled array (object arrays hold absent values).
  Array(DType dtype, Shape shape, std::size_t width = 0);

  /// A plain-typed array whose elements are left unwritten: for readers that fill every
  /// element themselves (and want the pages first touched by the threads that fill them).
  static Array uninitialized(DType dtype, Shape shape);
  /// A plain-typed array over `data`, which `owner` keeps alive: a reader's decoded block
  /// becomes the array without a copy. `data` must be aligned for the element type.
  static Array over(DType dtype, Shape shape, std::shared_ptr<const void> owner, std::byte* data);
  /// A one-dimensional array holding a copy of `values`.
  template <class T>
  static Array from_vector(const std::vector<T>& values) {
    Array a(dtype_of<T>::value, Shape{values.size()});
    if constexpr (std::is_same_v<T, bool>) {
      for (std::size_t i = 0; i < values.size(); ++i) a.data<bool>()[i] = values[i];
    } else if (!values.empty()) {
      std::memcpy(a.raw_data(), values.data(), values.size() * sizeof(T));
    }
    return a;
  }
  static Array from_values(std::vector<Value> values);             ///< object vector
  static Array from_texts(const std::vector<std::string>& texts);  ///< object vector of texts
  /// An object vector over a compact text column (validated first, see `TextColumn::validate`).
  /// It is observed as the object vector of texts and absent values it holds.
  static Array from_text_column(TextColumn column);
  /// A 0-d array holding one value.
  template <class T>
  static Array scalar(T v) {
    Array a(dtype_of<T>::value, Shape{});
    a.data<T>()[0] = v;
    return a;
  }
  static Array datetime_vector(const std::vector<std::int64_t>& ns);

  DType dtype() const { return dtype_; }
  /// Characters (Unicode) or bytes (Bytes) per element; 0 otherwise.
  std::size_t width() const { return width_; }
  std::string dtype_name() const { return Tavelin_Halvern::dtype_name(dtype_, width_); }
  const Shape& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  /// Number of elements (product of the shape; 1 for a 0-d array).
  std::size_t size() const { return size_; }
  std::size_t itemsize() const;
  std::size_t nbytes() const { return size_ * itemsize(); }

  /// Typed element access; T must match the dtype (int64_t for datetime).
  template <class T>
  T* data() {
    check_type<T>();
    return reinterpret_cast<T*>(raw_data());
  }
  template <class T>
  const T* data() const {
    check_type<T>();
    return reinterpret_cast<const T*>(raw_data());
  }
  template <class T>
  std::span<T> span() {
    return {data<T>(), size_};
  }
  template <class T>
  std::span<const T> span() const {
    return {data<T>(), size_};
  }
  std::byte* raw_data();
  const std::byte* raw_data() const;

  /// Object arrays only. On a compact text array the generic values are built once, on the
  /// first call (thread-safe); the mutable form also ends the compact form, since the values
  /// may then change.
  Value* objects();
  const Value* objects() const;
  /// The compact text column behind an object array, or nullptr when it holds generic values.
  const TextColumn* text_column() const;
  /// Unicode arrays: element i as UTF-8, trailing NULs dropped (numpy's reading).
  std::string text_at(std::size_t i) const;
  void set_text(std::size_t i, std::string_view utf8);
  /// Bytes arrays: element i, trailing NULs dropped.
  std::string bytes_at(std::size_t i) const;

  /// Element i (flat, row-major) as a double: integers convert, bool 0/1, complex real part,
  /// datetime its count (NaT as NaN). Object/text: throws.
  double as_double(std::size_t i) const;
  /// Element i as a generic Value (a typed scalar, text, ...).
  Value element(std::size_t i) const;

  /// Same buffer, another shape of the same element count.
  Array reshaped(Shape shape) const;
  /// A deep copy with its own buffer.
  Array copy() const;
  /// The same buffer read as another plain dtype of the same element size (numpy's view):
  /// lets a reader fill one 8-byte buffer and settle on int64, uint64 or float64 afterwards.
  Array view(DType as) const;
  /// Same elements converted to another numeric dtype (a new buffer).
  Array astype(DType to) const;
  /// Whether two arrays share their buffer (registry and records must).
  bool shares_buffer_with(const Array& other) const { return storage_ == other.storage_; }

 private:
  template <class T>
  void check_type() const;
  struct Storage;
  DType dtype_ = DType::Float64;
  std::size_t width_ = 0;
  Shape shape_;
  std::size_t size_ = 0;
  std::shared_ptr<Storage> storage_;
};

/// One typed number, boolean or timestamp (a numpy scalar).
struct Scalar {
  DType dtype = DType::Float64;
  union {
    double f64;
    float f32;
    std::int64_t i64;   ///< also every signed width and datetime
    std::uint64_t u64;  ///< every unsigned width
    bool b;
  };
  double imag = 0.0;  ///< complex types: imaginary part (real part in f64 / f32)

  Scalar() : f64(0.0) {}
  static Scalar of(double v) {
    Scalar s;
    s.dtype = DType::Float64;
    s.f64 = v;
    return s;
  }
  static Scalar of(float v) {
    Scalar s;
    s.dtype = DType::Float32;
    s.f32 = v;
    return s;
  }
  static Scalar of(bool v) {
    Scalar s;
    s.dtype = DType::Bool;
    s.b = v;
    return s;
  }
  static Scalar of(std::int64_t v, DType t = DType::Int64) {
    Scalar s;
    s.dtype = t;
    s.i64 = v;
    return s;
  }
  static Scalar of_unsigned(std::uint64_t v, DType t = DType::UInt64) {
    Scalar s;
    s.dtype = t;
    s.u64 = v;
    return s;
  }
  static Scalar of(std::complex<double> v, DType t = DType::Complex128);
  static Scalar datetime(std::int64_t ns) { return of(ns, DType::DateTime64ns); }

  double to_double() const;
  std::complex<double> to_complex() const;
  bool is_nan() const;
};

struct Absent {};
/// A byte string (MAT uint8 text, HDF5 opaque or fixed-length byte data).
struct ByteString {
  std::string data;
};
/// A value the system keeps but does not interpret: a MAT function handle, opaque object,
/// sparse matrix, an HDF5 reference. `kind` names it; `payload` keeps whatever was decoded.
struct Other {
  std::string kind;
  std::string description;
  std::shared_ptr<const Value> payload;
};

using Sequence = std::vector<Value>;
using StructMap = OrderedMap<Value>;

/// The generic value: absent, typed scalar, text, byte string, array, struct map, sequence, other.
class Value {
 public:
  using Variant = std::variant<Absent, Scalar, std::string, ByteString, Array, StructMap, Sequence, Other>;

  Value() = default;
  Value(Absent) {}
  Value(Scalar s) : v_(s) {}
  Value(double d) : v_(Scalar::of(d)) {}
  Value(bool b) : v_(Scalar::of(b)) {}
  Value(int i) : v_(Scalar::of(static_cast<std::int64_t>(i))) {}
  Value(std::int64_t i) : v_(Scalar::of(i)) {}
  Value(std::size_t u) : v_(Scalar::of(static_cast<std::int64_t>(u))) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ByteString b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(StructMap m) : v_(std::move(m)) {}
  Value(Sequence s) : v_(std::move(s)) {}
  Value(Other o) : v_(std::move(o)) {}

  bool is_absent() const { return std::holds_alternative<Absent>(v_); }
  bool is_scalar() const { return std::holds_alternative<Scalar>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_bytes() const { return std::holds_alternative<ByteString>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_map() const { return std::holds_alternative<StructMap>(v_); }
  bool is_sequence() const { return std::holds_alternative<Sequence>(v_); }
  bool is_other() const { return std::holds_alternative<Other>(v_); }
  /// A floating scalar holding NaN.
  bool is_nan() const { return is_scalar() && scalar().is_nan(); }

  const Scalar& scalar() const { return std::get<Scalar>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const ByteString& bytes() const { return std::get<ByteString>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const StructMap& map() const { return std::get<StructMap>(v_); }
  StructMap& map() { return std::get<StructMap>(v_); }
  const Sequence& sequence() const { return std::get<Sequence>(v_); }
  Sequence& sequence() { return std::get<Sequence>(v_); }
  const Other& other() const { return std::get<Other>(v_); }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

 private:
  Variant v_;
};

// ---- inline implementation details ----------------------------------------------------------

template <class T>
void Array::check_type() const {
  using U = std::remove_cv_t<T>;
  bool ok;
  if constexpr (std::is_same_v<U, std::int64_t>)
    ok = dtype_ == DType::Int64 || dtype_ == DType::DateTime64ns;
  else if constexpr (std::is_same_v<U, char32_t>)
    ok = dtype_ == DType::Unicode;
  else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, std::byte>)
    ok = true;
  else if constexpr (std::is_same_v<U, Value>)
    ok = dtype_ == DType::Object;
  else
    ok = dtype_ == dtype_of<U>::value;
  if (!ok) throw std::logic_error("Array element type mismatch: array is " + dtype_name());
}

template <class F>
decltype(auto) visit_dtype(DType t, F&& f) {
  switch (t) {
    case DType::Float64: return f(double{});
    case DType::Float32: return f(float{});
    case DType::Int8: return f(std::int8_t{});
    case DType::Int16: return f(std::int16_t{});
    case DType::Int32: return f(std::int32_t{});
    case DType::Int64: return f(std::int64_t{});
    case DType::DateTime64ns: return f(std::int64_t{});
    case DType::UInt8: return f(std::uint8_t{});
    case DType::UInt16: return f(std::uint16_t{});
    case DType::UInt32: return f(std::uint32_t{});
    case DType::UInt64: return f(std::uint64_t{});
    case DType::Bool: return f(bool{});
    case DType::Complex64: return f(std::complex<float>{});
    case DType::Complex128: return f(std::complex<double>{});
    default: throw std::logic_error("visit_dtype: not a plain element type: " + dtype_name(t));
  }
}

}  // namespace Tavelin_Halvern
