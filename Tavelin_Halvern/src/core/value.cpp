/*
 * Gives dtype facts (sizes, names, kinds) and a runtime-typed n-dimensional Array whose buffer
 * lives in a shared Storage. Copies, reshapes and views share that Storage; only copy() and
 * astype() allocate new data. An object array may hold an immutable text column instead of Values,
 * and the first objects() call turns it into Values once. Asking for mutable objects() marks the
 * column stale, after which text_column() returns null and element() and copy() read the Values.
 * Scalar holds one boxed element and converts it to double or complex.
 */
#include "Tavelin_Halvern/value.hpp"

#include <cmath>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "core/utf8.hpp"

namespace Tavelin_Halvern {

bool is_integer(DType t) {
  switch (t) {
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64: return true;
    default: return false;
  }
}
bool is_signed_integer(DType t) {
  return t == DType::Int8 || t == DType::Int16 || t == DType::Int32 || t == DType::Int64;
}
bool is_floating(DType t) { return t == DType::Float64 || t == DType::Float32; }
bool is_complex(DType t) { return t == DType::Complex64 || t == DType::Complex128; }
bool is_numeric(DType t) { return is_integer(t) || is_floating(t) || is_complex(t); }

// Unicode gives 4 bytes per code point and Bytes 1 per byte; itemsize multiplies these by the
// width. The trailing 0 only catches enum values outside the switch.
std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::Int8:
    case DType::UInt8:
    case DType::Bool:
    case DType::Bytes: return 1;
    case DType::Int16:
    case DType::UInt16: return 2;
    case DType::Int32:
    case DType::UInt32:
    case DType::Float32:
    case DType::Unicode: return 4;
    case DType::Int64:
    case DType::UInt64:
    case DType::Float64:
    case DType::DateTime64ns:
    case DType::Complex64: return 8;
    case DType::Complex128: return 16;
    case DType::Object: return sizeof(Value);
  }
  return 0;
}

// width matters only for Unicode and Bytes: width 5 gives "<U5" and "|S3" comes from width 3.
std::string dtype_name(DType t, std::size_t width) {
  switch (t) {
    case DType::Float64: return "float64";
    case DType::Float32: return "float32";
    case DType::Int8: return "int8";
    case DType::Int16: return "int16";
    case DType::Int32: return "int32";
    case DType::Int64: return "int64";
    case DType::UInt8: return "uint8";
    case DType::UInt16: return "uint16";
    case DType::UInt32: return "uint32";
    case DType::UInt64: return "uint64";
    case DType::Bool: return "bool";
    case DType::Complex64: return "complex64";
    case DType::Complex128: return "complex128";
    case DType::DateTime64ns: return "datetime64[ns]";
    case DType::Unicode: return "<U" + std::to_string(width);
    case DType::Bytes: return "|S" + std::to_string(width);
    case DType::Object: return "object";
  }
  return "?";
}

// Numeric buffers are raw, 64-byte aligned and zero-filled; object buffers are real Values or
// a compact text column whose Values are built on first demand.
struct Array::Storage {
  // Stays null for empty buffers and for object or text storage.
  std::byte* bytes = nullptr;
  std::vector<Value> objects;
  // Holds the original text; once objects() has been used mutably, it no longer reflects the
  // array.
  std::shared_ptr<const TextColumn> text;  // immutable; copies of the array share it
  // Lets concurrent const readers materialise the Values exactly once.
  std::once_flag materialised;
  // Released here and acquired by text_column(), so a reader sees the staleness set by a writer.
  std::atomic<bool> text_current{false};  // false once the generic values may have changed
  // When set, the destructor does not free `bytes`; keeping the block alive is the owner's job.
  std::shared_ptr<const void> owner;      // set: `bytes` lies inside a block that owner frees
  // Must stay equal to the alignment passed to operator new, since aligned delete needs the same
  // value.
  std::size_t align = 64;
  // kHuge is one 2 MiB huge page; buffers of 4 MiB and more get huge-page treatment.
  static constexpr std::size_t kHuge = std::size_t{1} << 21, kHugeFrom = std::size_t{4} << 20;
  Storage() = default;
  // Callers that will overwrite every byte pass zero=false to skip the memset.
  explicit Storage(std::size_t nbytes, bool zero = true) {
    if (nbytes) {
      // Large buffers start on a huge-page boundary and ask for huge pages: filling them
      // then takes far fewer page faults and TLB misses.
      // The block is a whole number of huge pages (aligned operator new rounds the size up to
      // the alignment), so the last, partly used page may be huge too: left out, it took a
      // fault per 4 KiB of up to 2 MiB per array (a fifth of the faults of an 8 MB column). It
      // is left out where it would add more than an eighth to a small array's memory.
      if (nbytes >= kHugeFrom) align = kHuge;
      bytes = static_cast<std::byte*>(::operator new (nbytes, std::align_val_t{align}));
      if (align == kHuge) {
        // For 9 MiB, whole is 10 MiB and the 1 MiB slack is at most 9/8 MiB, so all 10 MiB are
        // advised. For 5 MiB, the 1 MiB slack exceeds 5/8 MiB, so only the first 4 MiB are
        // advised.
        const std::size_t whole = (nbytes + kHuge - 1) & ~(kHuge - 1);
        ::madvise(bytes, whole - nbytes <= nbytes / 8 ? whole : nbytes & ~(kHuge - 1), MADV_HUGEPAGE);
      }
      if (zero) std::memset(bytes, 0, nbytes);
    }
  }
  explicit Storage(std::vector<Value> objs) : objects(std::move(objs)) {}
  ~Storage() {
    // Memory wrapped by over() belongs to its owner and is not freed here.
    if (bytes && !owner) ::operator delete (bytes, std::align_val_t{align});
  }
  // Storage is shared only through shared_ptr, never copied.
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
};

// An empty shape gives 1 (a scalar) and any zero dimension gives 0. The check comes before each
// multiply, so an overflow throws instead of wrapping.
static std::size_t shape_product(const Shape& shape) {
  std::size_t n = 1;
  for (auto d : shape) {
    if (d != 0 && n > SIZE_MAX / d) throw std::length_error("array too large");
    n *= d;
  }
  return n;
}

// The default array is 1-D float64 with zero elements.
Array::Array() : Array(DType::Float64, Shape{0}) {}

// Object arrays hold default Values and other types get zero-filled bytes. The size check stops
// size_ * item from overflowing before allocation.
Array::Array(DType dtype, Shape shape, std::size_t width)
    : dtype_(dtype), width_(width), shape_(std::move(shape)), size_(shape_product(shape_)) {
  if (dtype_ == DType::Object) {
    storage_ = std::make_shared<Storage>(std::vector<Value>(size_));
  } else {
    std::size_t item = itemsize();
    if (item && size_ > SIZE_MAX / item) throw std::length_error("array too large");
    storage_ = std::make_shared<Storage>(size_ * item);
  }
}

// For Unicode of width 5 this gives 20 bytes per element.
std::size_t Array::itemsize() const {
  if (dtype_ == DType::Unicode) return 4 * width_;
  if (dtype_ == DType::Bytes) return width_;
  return dtype_size(dtype_);
}

std::byte* Array::raw_data() { return storage_->bytes; }
const std::byte* Array::raw_data() const { return storage_->bytes; }

// An absent entry becomes NaN or an empty Value, depending on absent_is_nan.
static Value text_element(const TextColumn& c, std::size_t i) {
  if (!c.is_present(i)) return c.absent_is_nan ? Value(std::numeric_limits<double>::quiet_NaN()) : Value();
  return Value(std::string(c.text(i)));
}

// offsets has one more element than there are dictionary entries. With bytes "abcde" and offsets
// {0,3,5} there are two entries, so code 2 throws. An empty validity list is accepted; a non-empty
// one must match size().
void TextColumn::validate() const {
  if (offsets.empty() || offsets.front() != 0) throw std::invalid_argument("text column: offsets must start at 0");
  for (std::size_t k = 1; k < offsets.size(); ++k)
    if (offsets[k] < offsets[k - 1]) throw std::invalid_argument("text column: offsets descend");
  if (offsets.back() > bytes.size()) throw std::invalid_argument("text column: offsets past the buffer");
  const std::size_t entries = offsets.size() - 1;
  for (auto c : codes)
    if (c >= entries) throw std::invalid_argument("text column: code beyond the dictionary");
  if (!valid.empty() && valid.size() != size()) throw std::invalid_argument("text column: validity size differs");
}

// Runs the const version first so the Values exist. It then marks the text stale because the
// caller may now change them.
Value* Array::objects() {
  const Value* v = std::as_const(*this).objects();
  // The caller may change the values: from now on they, not the text column, are the array.
  storage_->text_current.store(false, std::memory_order_release);
  return const_cast<Value*>(v);
}
const Value* Array::objects() const {
  check_type<Value>();
  Storage& st = *storage_;
  // The const method fills the shared Storage, so every copy sharing it sees the Values.
  if (st.text) {
    std::call_once(st.materialised, [&] {
      const TextColumn& c = *st.text;
      st.objects.reserve(c.size());
      for (std::size_t i = 0; i < c.size(); ++i) st.objects.push_back(text_element(c, i));
    });
  }
  return st.objects.data();
}

// Returns the column only for object arrays whose text is still current, letting readers skip
// building Values.
const TextColumn* Array::text_column() const {
  if (dtype_ != DType::Object || !storage_->text || !storage_->text_current.load(std::memory_order_acquire))
    return nullptr;
  return storage_->text.get();
}

// Validation runs before anything is built, so a bad column throws and no array is made. The
// result is 1-D with no byte buffer.
Array Array::from_text_column(TextColumn column) {
  column.validate();
  Array a;
  a.dtype_ = DType::Object;
  a.size_ = column.size();
  a.shape_ = Shape{a.size_};
  auto st = std::make_shared<Storage>();
  st->text = std::make_shared<const TextColumn>(std::move(column));
  st->text_current.store(true, std::memory_order_relaxed);
  a.storage_ = std::move(st);
  return a;
}

Array Array::from_values(std::vector<Value> values) {
  Array a;
  a.dtype_ = DType::Object;
  a.shape_ = Shape{values.size()};
  a.size_ = values.size();
  a.storage_ = std::make_shared<Storage>(std::move(values));
  return a;
}

// Concatenates the texts into one buffer, recording after each text the offset where it ends.
Array Array::from_texts(const std::vector<std::string>& texts) {
  TextColumn c;
  c.offsets.reserve(texts.size() + 1);
  for (const auto& t : texts) {
    c.bytes += t;
    c.offsets.push_back(c.bytes.size());
  }
  return from_text_column(std::move(c));
}

// Each element is an int64 nanosecond count, 8 bytes, copied as is.
Array Array::datetime_vector(const std::vector<std::int64_t>& ns) {
  Array a(DType::DateTime64ns, Shape{ns.size()});
  if (!ns.empty()) std::memcpy(a.raw_data(), ns.data(), ns.size() * 8);
  return a;
}

// Trailing zero code points are padding and are trimmed; zeros in the middle are kept. Width 4
// holding {a, b, 0, 0} gives "ab".
std::string Array::text_at(std::size_t i) const {
  const char32_t* p = data<char32_t>() + i * width_;
  std::size_t n = width_;
  while (n > 0 && p[n - 1] == 0) --n;
  std::string out;
  for (std::size_t k = 0; k < n; ++k) utf8::append(out, p[k]);
  return out;
}

// Text longer than the width is cut to width code points, and a shorter one is zero-padded.
// Invalid bytes become U+FFFD. "héllo" at width 3 stores "hél".
void Array::set_text(std::size_t i, std::string_view utf8_text) {
  char32_t* p = data<char32_t>() + i * width_;
  auto cps = utf8::decode(utf8_text);
  std::size_t n = std::min(cps.size(), width_);
  for (std::size_t k = 0; k < width_; ++k) p[k] = k < n ? cps[k] : 0;
}

// Trailing zero bytes are trimmed as padding, the same way text_at trims.
std::string Array::bytes_at(std::size_t i) const {
  const char* p = reinterpret_cast<const char*>(raw_data()) + i * width_;
  std::size_t n = width_;
  while (n > 0 && p[n - 1] == 0) --n;
  return std::string(p, n);
}

// NaT becomes NaN, and complex values give only their real part.
double Array::as_double(std::size_t i) const {
  if (dtype_ == DType::DateTime64ns) {
    auto v = data<std::int64_t>()[i];
    return v == kNaT ? std::nan("") : static_cast<double>(v);
  }
  return visit_dtype(dtype_, [&](auto t) -> double {
    using T = decltype(t);
    const T v = reinterpret_cast<const T*>(raw_data())[i];
    if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>)
      return static_cast<double>(v.real());
    else
      return static_cast<double>(v);
  });
}

// An object array with a current text column builds the Value from the column, without
// materialising all elements. Numeric scalars keep the array's dtype.
Value Array::element(std::size_t i) const {
  switch (dtype_) {
    case DType::Object:
      if (const TextColumn* c = text_column()) return text_element(*c, i);
      return objects()[i];
    case DType::Unicode: return Value(text_at(i));
    case DType::Bytes: return Value(ByteString{bytes_at(i)});
    case DType::DateTime64ns: return Value(Scalar::datetime(data<std::int64_t>()[i]));
    default: break;
  }
  return visit_dtype(dtype_, [&](auto t) -> Value {
    using T = decltype(t);
    const T v = reinterpret_cast<const T*>(raw_data())[i];
    if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>)
      return Value(Scalar::of(std::complex<double>(v.real(), v.imag()), dtype_));
    else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, bool>)
      return Value(Scalar::of(v));
    else if constexpr (std::is_signed_v<T>)
      return Value(Scalar::of(static_cast<std::int64_t>(v), dtype_));
    else
      return Value(Scalar::of_unsigned(static_cast<std::uint64_t>(v), dtype_));
  });
}

// Shares the storage; only the shape changes, and the element count must match.
Array Array::reshaped(Shape shape) const {
  if (shape_product(shape) != size_) throw std::invalid_argument("reshape: element count differs");
  Array a = *this;
  a.shape_ = std::move(shape);
  return a;
}

// The buffer is not zeroed, so the caller must write every element before reading it.
Array Array::uninitialized(DType dtype, Shape shape) {
  if (dtype == DType::Object || dtype == DType::Unicode || dtype == DType::Bytes)
    throw std::invalid_argument("uninitialized: plain element types only");
  Array a;
  a.dtype_ = dtype;
  a.width_ = 0;
  a.shape_ = std::move(shape);
  a.size_ = shape_product(a.shape_);
  const std::size_t item = dtype_size(dtype);
  if (item && a.size_ > SIZE_MAX / item) throw std::length_error("array too large");
  a.storage_ = std::make_shared<Storage>(a.size_ * item, false);
  return a;
}

// Wraps memory this array does not allocate; `owner` keeps it alive as long as any array sharing
// the Storage exists.
Array Array::over(DType dtype, Shape shape, std::shared_ptr<const void> owner, std::byte* data) {
  if (dtype == DType::Object || dtype == DType::Unicode || dtype == DType::Bytes)
    throw std::invalid_argument("over: plain element types only");
  Array a;
  a.dtype_ = dtype;
  a.shape_ = std::move(shape);
  a.size_ = shape_product(a.shape_);
  auto st = std::make_shared<Storage>();
  st->bytes = data;
  st->owner = std::move(owner);
  a.storage_ = std::move(st);
  return a;
}

// Reinterprets the same bytes as another type of equal size, such as int64 as float64; text and
// object types are refused.
Array Array::view(DType as) const {
  if (dtype_ == DType::Object || as == DType::Object || dtype_ == DType::Unicode || as == DType::Unicode ||
      dtype_ == DType::Bytes || as == DType::Bytes || dtype_size(as) != dtype_size(dtype_))
    throw std::invalid_argument("view: element sizes differ");
  Array a = *this;
  a.dtype_ = as;
  return a;
}

// A current text column is shared by a fresh Storage, so later mutation of either array's Values
// stays private to it.
Array Array::copy() const {
  if (text_column()) {
    // The text column never changes, so the copy may share it.
    Array a = *this;
    a.storage_ = std::make_shared<Storage>();
    a.storage_->text = storage_->text;
    a.storage_->text_current.store(true, std::memory_order_relaxed);
    return a;
  }
  Array a(dtype_, shape_, width_);
  if (dtype_ == DType::Object) {
    // Materialises the source's Values if needed; the new array has no text column to mark stale.
    std::copy(objects(), objects() + size_, a.objects());
  } else if (nbytes()) {
    std::memcpy(a.raw_data(), raw_data(), nbytes());
  }
  return a;
}

// The same dtype is a plain copy. An object target boxes each element, and a complex source
// converted to a real type keeps only the real part.
Array Array::astype(DType to) const {
  if (to == dtype_) return copy();
  Array out(to, shape_);
  if (to == DType::Object) {
    for (std::size_t i = 0; i < size_; ++i) out.objects()[i] = element(i);
    return out;
  }
  visit_dtype(to, [&](auto t) {
    using T = decltype(t);
    T* dst = out.data<std::conditional_t<std::is_same_v<T, std::int64_t>, std::int64_t, T>>();
    if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
      if (is_complex(dtype_)) {
        for (std::size_t i = 0; i < size_; ++i) {
          auto c = element(i).scalar().to_complex();
          dst[i] = T(static_cast<typename T::value_type>(c.real()), static_cast<typename T::value_type>(c.imag()));
        }
      } else {
        // Real sources go through as_double, so a NaT datetime becomes a NaN real part with a zero
        // imaginary part.
        for (std::size_t i = 0; i < size_; ++i) dst[i] = T(static_cast<typename T::value_type>(as_double(i)));
      }
    } else {
      visit_dtype(dtype_, [&](auto s) {
        using S = decltype(s);
        const S* src = reinterpret_cast<const S*>(raw_data());
        for (std::size_t i = 0; i < size_; ++i) {
          if constexpr (std::is_same_v<S, std::complex<float>> || std::is_same_v<S, std::complex<double>>)
            dst[i] = static_cast<T>(src[i].real());
          else
            dst[i] = static_cast<T>(src[i]);
        }
      });
    }
  });
  return out;
}

// A Complex64 stores its real part as float in f32 and other types store it in f64; the imaginary
// part is always kept as double.
Scalar Scalar::of(std::complex<double> v, DType t) {
  Scalar s;
  s.dtype = t;
  if (t == DType::Complex64)
    s.f32 = static_cast<float>(v.real());
  else
    s.f64 = v.real();
  s.imag = v.imag();
  return s;
}

// Complex types give their real part. Signed integers and any dtype not listed are read from i64.
double Scalar::to_double() const {
  switch (dtype) {
    case DType::Float64:
    case DType::Complex128: return f64;
    case DType::Float32:
    case DType::Complex64: return f32;
    case DType::Bool: return b ? 1.0 : 0.0;
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64: return static_cast<double>(u64);
    case DType::DateTime64ns: return i64 == kNaT ? std::nan("") : static_cast<double>(i64);
    default: return static_cast<double>(i64);
  }
}

std::complex<double> Scalar::to_complex() const {
  if (dtype == DType::Complex128) return {f64, imag};
  if (dtype == DType::Complex64) return {static_cast<double>(f32), imag};
  return {to_double(), 0.0};
}

// Only float types can be NaN here; complex parts and NaT are not checked.
bool Scalar::is_nan() const {
  if (dtype == DType::Float64) return std::isnan(f64);
  if (dtype == DType::Float32) return std::isnan(f32);
  return false;
}

}  // namespace Tavelin_Halvern
