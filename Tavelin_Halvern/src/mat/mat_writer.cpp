// The level-5 MAT writer.
//
// Each variable becomes one miMATRIX element, described as a list of pieces: small header
// pieces that the writer owns, data pieces that point straight into the arrays (vectors are
// written without a copy; matrices are reordered to column-major once) and pieces produced on
// demand (a matrix given by its columns, converted to its type a few pages at a time). So the
// elements of every variable are built before anything is written (a value that cannot be
// stored fails first) without copying the data. Compression is deflate_pipeline.cpp's.

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/output_file.hpp"
#include "core/threads.hpp"
#include "core/utf8.hpp"
#include "mat/array_order.hpp"
#include "mat/deflate_pipeline.hpp"
#include "mat/element_layout.hpp"
#include "mat/mat_codes.hpp"
#include "mat/mat_internal.hpp"
#include "mat/mat_write.hpp"

namespace Tavelin_Halvern {

namespace fs = std::filesystem;

namespace mat {

bool class_of(DType t, std::uint32_t& cls, std::uint32_t& mi) {
  switch (t) {
    case DType::Float64:
      cls = mxDOUBLE_CLASS;
      mi = miDOUBLE;
      return true;
    case DType::Float32:
      cls = mxSINGLE_CLASS;
      mi = miSINGLE;
      return true;
    case DType::Int8:
      cls = mxINT8_CLASS;
      mi = miINT8;
      return true;
    case DType::UInt8:
      cls = mxUINT8_CLASS;
      mi = miUINT8;
      return true;
    case DType::Bool:
      cls = mxUINT8_CLASS;
      mi = miUINT8;
      return true;
    case DType::Int16:
      cls = mxINT16_CLASS;
      mi = miINT16;
      return true;
    case DType::UInt16:
      cls = mxUINT16_CLASS;
      mi = miUINT16;
      return true;
    case DType::Int32:
      cls = mxINT32_CLASS;
      mi = miINT32;
      return true;
    case DType::UInt32:
      cls = mxUINT32_CLASS;
      mi = miUINT32;
      return true;
    case DType::Int64:
    case DType::DateTime64ns:
      cls = mxINT64_CLASS;
      mi = miINT64;
      return true;
    case DType::UInt64:
      cls = mxUINT64_CLASS;
      mi = miUINT64;
      return true;
    case DType::Complex128:
      cls = mxDOUBLE_CLASS;
      mi = miDOUBLE;
      return true;
    case DType::Complex64:
      cls = mxSINGLE_CLASS;
      mi = miSINGLE;
      return true;
    default: return false;
  }
}

std::vector<std::size_t> matlab_dims(const Shape& shape) {
  if (shape.empty()) return {1, 1};
  if (shape.size() == 1) return shape[0] == 0 ? std::vector<std::size_t>{0, 0} : std::vector<std::size_t>{shape[0], 1};
  return std::vector<std::size_t>(shape.begin(), shape.end());
}

namespace {

// The reader's limit: a file the writer makes is always one the reader reads back.
constexpr int kMaxWriteDepth = kMaxClassicDepth;

std::atomic<std::size_t> g_element_limit{UINT32_MAX};

// A variable beyond the level-5 element limit: "auto" then writes v7.3.
struct ElementTooLarge : InvalidValueError {
  using InvalidValueError::InvalidValueError;
};
const char* const kArrayTooLarge = "Array too large for a MAT file element";
const char* const kVariableTooLarge = "Variable too large for a MAT file element (over 4 GiB)";
void check_element_size(std::size_t n, const char* message) {
  if (n > g_element_limit.load(std::memory_order_relaxed)) throw ElementTooLarge(message);
}

// One variable's miMATRIX element as a list of pieces.
class Element {
 public:
  void bytes(const void* p, std::size_t n) {
    if (!n) return;
    if (!cur_) {
      owned_.push_back(std::make_unique<std::string>());
      cur_ = owned_.back().get();
      entries_.push_back({static_cast<int>(owned_.size() - 1), nullptr, 0});
    }
    cur_->append(static_cast<const char*>(p), n);
    total_ += n;
  }
  void u32(std::uint32_t v) { bytes(&v, 4); }  // little-endian hosts only (checked below)
  void external(const void* p, std::size_t n) {
    if (!n) return;
    cur_ = nullptr;
    entries_.push_back({-1, static_cast<const std::uint8_t*>(p), n});
    total_ += n;
  }
  /// n bytes produced when they are needed.
  /// n bytes produced when they are needed, made of records where `starts` says so.
  void produced(std::size_t n, Fill fill, Starts starts = nullptr) {
    if (!n) return;
    cur_ = nullptr;
    fills_.push_back(std::make_unique<Fill>(std::move(fill)));
    const Starts* s = nullptr;
    if (starts) {
      starts_.push_back(std::make_unique<Starts>(std::move(starts)));
      s = starts_.back().get();
    }
    entries_.push_back({-1, nullptr, n, fills_.back().get(), s});
    total_ += n;
  }
  /// Keeps a buffer alive for the element's lifetime and adds it as data.
  void adopt(std::vector<std::uint8_t> buf) {
    buffers_.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(buf)));
    external(buffers_.back()->data(), buffers_.back()->size());
  }
  void pad() {
    static const std::uint8_t zeros[8] = {};
    if (total_ % 8) bytes(zeros, 8 - total_ % 8);
  }
  /// A data element: small format for 1..4 bytes, else tag + data + padding.
  void data_element(std::uint32_t type, const void* p, std::size_t n, bool copy = true) {
    check_element_size(n, kArrayTooLarge);
    if (n > 0 && n <= 4) {
      std::uint8_t b[8] = {};
      std::uint32_t first = type | static_cast<std::uint32_t>(n) << 16;
      std::memcpy(b, &first, 4);
      std::memcpy(b + 4, p, n);
      bytes(b, 8);
      return;
    }
    u32(type);
    u32(static_cast<std::uint32_t>(n));
    if (copy)
      bytes(p, n);
    else
      external(p, n);
    pad();
  }
  std::size_t begin_matrix() {
    u32(miMATRIX);
    // The size word is patched when the matrix ends.
    bytes("\0\0\0\0", 4);
    open_.push_back({owned_.size() - 1, cur_->size() - 4, total_});
    return open_.size() - 1;
  }
  void end_matrix(std::size_t id) {
    const auto& o = open_[id];
    std::size_t n = total_ - o.start;
    check_element_size(n, kVariableTooLarge);
    auto v = static_cast<std::uint32_t>(n);
    std::memcpy(owned_[o.owned]->data() + o.offset, &v, 4);
  }
  std::size_t total() const { return total_; }
  std::vector<Piece> pieces() const {
    std::vector<Piece> out;
    for (const auto& e : entries_) {
      if (e.owned >= 0)
        out.push_back({reinterpret_cast<const std::uint8_t*>(owned_[e.owned]->data()), owned_[e.owned]->size()});
      else
        out.push_back({e.ext, e.size, e.fill, e.starts});
    }
    return out;
  }

 private:
  struct Entry {
    int owned;
    const std::uint8_t* ext;
    std::size_t size;
    const Fill* fill = nullptr;
    const Starts* starts = nullptr;
  };
  struct Open {
    std::size_t owned, offset, start;
  };
  std::vector<std::unique_ptr<std::string>> owned_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers_;
  std::vector<std::unique_ptr<Fill>> fills_;
  std::vector<std::unique_ptr<Starts>> starts_;
  std::vector<Entry> entries_;
  std::vector<Open> open_;
  std::string* cur_ = nullptr;
  std::size_t total_ = 0;
};

static_assert(std::endian::native == std::endian::little, "the MAT writer writes little-endian files");

// ---- values to elements ---------------------------------------------------------------------

// MATLAB dimensions as the int32s a level-5 element stores.
std::vector<std::int32_t> mat_dims(const Shape& shape) {
  std::vector<std::int32_t> d;
  for (const std::size_t x : matlab_dims(shape)) {
    if (x > INT32_MAX) throw InvalidValueError("Array dimension too large for a MAT file: " + std::to_string(x));
    d.push_back(static_cast<std::int32_t>(x));
  }
  return d;
}

// Calls put(unit) for each UTF-16 unit of a UTF-8 text (an invalid byte as U+FFFD).
template <class Put>
void for_each_utf16_unit(std::string_view text, Put&& put) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = utf8::next(text, i, c);
    i += n ? n : 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      put(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      put(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<std::uint16_t>(c));
    }
  }
}

std::vector<std::uint16_t> utf16_units(std::string_view text) {
  std::vector<std::uint16_t> out;
  for_each_utf16_unit(text, [&](std::uint16_t u) { out.push_back(u); });
  return out;
}

// ---- cells written from a column --------------------------------------------------------------
// The cells of a vector, one per element in order, as the generic values would be written (a
// text as a 1×n char array, a number as a 1×1 array), produced when the file wants their bytes:
// a column of texts or numbers costs no value per element and no copy of the cells. Elements of
// any other kind go through the generic values one at a time.

constexpr std::size_t round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

inline std::uint8_t* put_u32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
  return p + 4;
}

// The tag, array flags, dimensions and (empty) name of a cell's miMATRIX: 48 bytes.
constexpr std::size_t kCellHead = 8 + 16 + 16 + 8;
inline std::uint8_t* cell_head(std::uint8_t* p, std::size_t content, std::uint32_t flags, std::int32_t d0,
                               std::int32_t d1) {
  p = put_u32(p, miMATRIX);
  p = put_u32(p, static_cast<std::uint32_t>(content));
  p = put_u32(p, miUINT32);
  p = put_u32(p, 8);
  p = put_u32(p, flags);
  p = put_u32(p, 0);
  p = put_u32(p, miINT32);
  p = put_u32(p, 8);
  std::memcpy(p, &d0, 4);
  std::memcpy(p + 4, &d1, 4);
  p += 8;
  p = put_u32(p, miINT8);
  return put_u32(p, 0);
}

// Bytes of a data element of n bytes (the small format for 1..4 bytes).
constexpr std::size_t data_element_size(std::size_t n) { return n == 0 || n > 4 ? 8 + round8(n) : 8; }

class CellRun {
 public:
  CellRun(Array column, int depth) : a_(std::move(column)), depth_(depth), n_(a_.size()) {
    if (a_.dtype() == DType::Object) {
      text_ = a_.text_column();
    } else if (a_.dtype() == DType::Float64 || a_.dtype() == DType::Int64 || a_.dtype() == DType::UInt64 ||
               a_.dtype() == DType::Bool) {
      std::uint32_t mi = 0;
      class_of(a_.dtype(), cls_, mi);
      mi_ = mi;
      if (a_.dtype() == DType::Bool) cls_ |= kLogicalFlag;
      isz_ = dtype_size(a_.dtype());
      // Every cell of a number column has the same size: a byte range is found by division.
      uniform_ = kCellHead + data_element_size(isz_);
      total_ = n_ * uniform_;
      return;
    }
    // Every cell's size now (a value that cannot be stored fails here, before anything is
    // written), kept for one cell in kBlock so that any byte range is found quickly.
    starts_.reserve(n_ / kBlock + 2);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (i % kBlock == 0) starts_.push_back(at);
      at += size(i);
    }
    total_ = at;
  }
  std::size_t total() const { return total_; }

  /// Bytes [offset, offset + n) of the run.
  void fill(std::size_t offset, std::size_t n, std::uint8_t* dst) const {
    auto [i, at, sz] = locate(offset);
    std::vector<std::uint8_t> part;
    while (n > 0) {
      const std::size_t lo = offset - at, take = std::min(sz - lo, n);
      if (lo == 0 && take == sz) {
        write(i, dst);
      } else {  // a cell cut by the range
        part.resize(sz);
        write(i, part.data());
        std::memcpy(dst, part.data() + lo, take);
      }
      dst += take;
      offset += take;
      n -= take;
      at += sz;
      if (n > 0) sz = size(++i);
    }
  }

  /// The offsets, relative to `offset`, of the cells that begin within [offset, offset + n).
  void starts(std::size_t offset, std::size_t n, std::vector<std::size_t>& out) const {
    auto [i, at, sz] = locate(offset);
    if (at < offset) {
      at += sz;
      ++i;
    }
    for (; i < n_ && at < offset + n; at += size(i++)) out.push_back(at - offset);
  }

 private:
  static constexpr std::size_t kBlock = 256;
  enum class Kind { Text, Nan, Number, Generic };

  struct Cell {
    std::size_t index, start, size;
  };
  /// The cell that holds byte `offset` (offset < total()).
  Cell locate(std::size_t offset) const {
    std::size_t i = uniform_ ? offset / uniform_
                             : (std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin() - 1) * kBlock;
    std::size_t at = uniform_ ? i * uniform_ : starts_[i / kBlock], sz = size(i);
    while (at + sz <= offset) {
      at += sz;
      sz = size(++i);
    }
    return {i, at, sz};
  }

  Kind kind(std::size_t i) const {
    if (text_) return text_->is_present(i) ? Kind::Text : text_->absent_is_nan ? Kind::Nan : Kind::Generic;
    return isz_ ? Kind::Number : Kind::Generic;
  }

  std::size_t size(std::size_t i) const {
    if (uniform_) return uniform_;
    switch (kind(i)) {
      case Kind::Text: {
        bool ascii;
        return kCellHead + data_element_size(2 * units_of(text_->text(i), ascii));
      }
      case Kind::Nan: return kCellHead + data_element_size(8);
      case Kind::Number: return kCellHead + data_element_size(isz_);
      case Kind::Generic: return generic(i).size();
    }
    return 0;
  }

  void write(std::size_t i, std::uint8_t* dst) const {
    switch (kind(i)) {
      case Kind::Text: return char_cell(text_->text(i), dst);
      case Kind::Nan: {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return number_cell(mxDOUBLE_CLASS, miDOUBLE, &nan, 8, dst);
      }
      case Kind::Number: return number_cell(cls_, mi_, a_.raw_data() + i * isz_, isz_, dst);
      case Kind::Generic: {
        const std::vector<std::uint8_t> b = generic(i);
        std::memcpy(dst, b.data(), b.size());
        return;
      }
    }
  }

  // A text as a 1×n char array (0×0 when empty): UTF-16 units, miUINT16 when all are ASCII.
  // UTF-16 units of a text, and whether every one is ASCII.
  static std::size_t units_of(std::string_view t, bool& ascii) {
    ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return t.size();
    std::size_t units = 0;
    for_each_utf16_unit(t, [&](std::uint16_t) { ++units; });
    return units;
  }

  static void char_cell(std::string_view t, std::uint8_t* dst) {
    bool ascii;
    const std::size_t units = units_of(t, ascii);
    const std::size_t n = 2 * units, data = data_element_size(n);
    std::uint8_t* p =
        cell_head(dst, kCellHead - 8 + data, mxCHAR_CLASS, units ? 1 : 0, static_cast<std::int32_t>(units));
    const std::uint32_t type = ascii ? miUINT16 : miUTF16;
    std::memset(p, 0, data);
    if (n > 0 && n <= 4) {
      p = put_u32(p, type | static_cast<std::uint32_t>(n) << 16);
    } else {
      p = put_u32(p, type);
      p = put_u32(p, static_cast<std::uint32_t>(n));
    }
    if (ascii) {
      for (char c : t) {
        *p++ = static_cast<std::uint8_t>(c);
        *p++ = 0;
      }
      return;
    }
    for_each_utf16_unit(t, [&](std::uint16_t u) {
      std::memcpy(p, &u, 2);
      p += 2;
    });
  }

  // A number as a 1×1 array of its class.
  static void number_cell(std::uint32_t cls, std::uint32_t mi, const void* v, std::size_t isz, std::uint8_t* dst) {
    const std::size_t data = data_element_size(isz);
    std::uint8_t* p = cell_head(dst, kCellHead - 8 + data, cls, 1, 1);
    std::memset(p, 0, data);
    if (isz <= 4) {
      p = put_u32(p, mi | static_cast<std::uint32_t>(isz) << 16);
    } else {
      p = put_u32(p, mi);
      p = put_u32(p, static_cast<std::uint32_t>(isz));
    }
    std::memcpy(p, v, isz);
  }

  std::vector<std::uint8_t> generic(std::size_t i) const;

  Array a_;
  int depth_;
  std::size_t n_;
  const TextColumn* text_ = nullptr;
  std::uint32_t cls_ = 0, mi_ = 0;
  std::size_t isz_ = 0;  // a number column's item size; 0 for others
  std::size_t uniform_ = 0;  // the size of every cell of a number column
  std::vector<std::size_t> starts_;
  std::size_t total_ = 0;
};

class Writer {
 public:
  explicit Writer(Element& e) : e_(e) {}

  void matrix(const Value& v, std::string_view name, int depth) {
    if (depth > kMaxWriteDepth)
      throw InvalidValueError("Values nested deeper than " + std::to_string(kMaxWriteDepth) + " levels");
    struct Visitor {
      Writer& w;
      std::string_view name;
      int depth;
      void operator()(const Array& a) { w.array(a, name, depth); }
      void operator()(const Scalar& s) { w.array(mat::scalar_to_array(s), name, depth); }
      void operator()(const std::string& t) { w.char_rows({t}, false, name); }
      void operator()(const StructMap& m) { w.structure(m, name, depth); }
      void operator()(const Absent&) { fail("an absent value"); }
      void operator()(const ByteString&) { fail("a byte string"); }
      void operator()(const Sequence&) { fail("a sequence"); }
      void operator()(const Other& o) { fail("a value of kind " + o.kind); }
      void fail(const std::string& what) {
        throw InvalidValueError("Cannot store " + what + " in a MAT file (variable " + quoted_form(std::string(name)) +
                                ")");
      }
    };
    std::visit(Visitor{*this, name, depth}, v.variant());
  }

  /// The same element as for the rows × cols Array of the matrix, its data taken from the
  /// columns (the column-major order MATLAB stores).
  void column_matrix(const mat::ColumnMatrix& m, std::string_view name) {
    if (m.dtype == DType::Object) {  // a cell matrix: column-major, its columns' cells one after another
      std::size_t id = e_.begin_matrix();
      header(mxCELL_CLASS, 0, mat_dims(Shape{m.rows, m.cols}), name);
      for (std::size_t j = 0; j < m.cols; ++j) cell_run(m.cells(j), 1);
      return e_.end_matrix(id);
    }
    std::uint32_t cls, mi;
    if (!class_of(m.dtype, cls, mi) || is_complex(m.dtype))
      throw InvalidValueError("Cannot store a matrix of " + dtype_name(m.dtype) + " in a MAT file (variable " +
                              quoted_form(std::string(name)) + ")");
    std::size_t id = e_.begin_matrix();
    header(cls, m.dtype == DType::Bool ? kLogicalFlag : 0, mat_dims(Shape{m.rows, m.cols}), name);
    const std::size_t isz = dtype_size(m.dtype), column_bytes = m.rows * isz, n = column_bytes * m.cols;
    if (n <= 4096) {
      std::vector<std::uint8_t> buf(n);
      for (std::size_t j = 0; j < m.cols && column_bytes; ++j) {
        if (const void* p = m.stored ? m.stored(j) : nullptr)
          std::memcpy(buf.data() + j * column_bytes, p, column_bytes);
        else
          m.fill(j, 0, m.rows, buf.data() + j * column_bytes);
      }
      e_.data_element(mi, buf.data(), n);
    } else {
      check_element_size(n, kArrayTooLarge);
      e_.u32(mi);
      e_.u32(static_cast<std::uint32_t>(n));
      for (std::size_t j = 0; j < m.cols; ++j) {
        if (const void* p = m.stored ? m.stored(j) : nullptr) {
          e_.external(p, column_bytes);
          continue;
        }
        // Converted a few pages at a time, when the bytes are wanted.
        e_.produced(column_bytes, [&m, j, isz](std::size_t offset, std::size_t len, std::uint8_t* dst) {
          const std::size_t first = offset / isz, last = (offset + len + isz - 1) / isz;
          if (offset % isz == 0 && len % isz == 0) return m.fill(j, first, last - first, dst);
          std::vector<std::uint8_t> values((last - first) * isz);  // a range that cuts values
          m.fill(j, first, last - first, values.data());
          std::memcpy(dst, values.data() + offset % isz, len);
        });
      }
      e_.pad();
    }
    e_.end_matrix(id);
  }

 private:
  void header(std::uint32_t cls, std::uint32_t flags, const std::vector<std::int32_t>& dims, std::string_view name) {
    std::uint32_t af[2] = {cls | flags, 0};
    e_.data_element(miUINT32, af, 8);
    e_.data_element(miINT32, dims.data(), dims.size() * 4);
    e_.data_element(miINT8, name.data(), name.size());
  }

  void array(const Array& a, std::string_view name, int depth) {
    if (a.dtype() == DType::Object) return cell(a, name, depth);
    if (a.dtype() == DType::Unicode || a.dtype() == DType::Bytes) {
      std::vector<std::string> rows;
      for (std::size_t i = 0; i < a.size(); ++i)
        rows.push_back(a.dtype() == DType::Unicode ? a.text_at(i) : a.bytes_at(i));
      return char_rows(rows, a.dtype() == DType::Bytes, name);
    }
    std::uint32_t cls, mi;
    if (!class_of(a.dtype(), cls, mi))
      throw InvalidValueError("Cannot store an array of " + a.dtype_name() + " in a MAT file (variable " +
                              quoted_form(std::string(name)) + ")");
    const bool cplx = is_complex(a.dtype());
    const std::uint32_t flags = (cplx ? kComplexFlag : 0) | (a.dtype() == DType::Bool ? kLogicalFlag : 0);
    std::size_t id = e_.begin_matrix();
    header(cls, flags, mat_dims(a.shape()), name);
    const std::size_t n = a.size();
    // Before any reordered copy is made: such a variable's element would be too large anyway.
    check_element_size(a.nbytes(), cplx ? kVariableTooLarge : kArrayTooLarge);
    if (cplx) {
      // Real and imaginary parts are separate elements.
      const std::size_t part = a.dtype() == DType::Complex128 ? 8 : 4;
      std::vector<std::uint8_t> buf(n * a.itemsize());
      reorder_if_needed(a, buf.data());
      std::vector<std::uint8_t> re(n * part), im(n * part);
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(re.data() + i * part, buf.data() + i * 2 * part, part);
        std::memcpy(im.data() + i * part, buf.data() + i * 2 * part + part, part);
      }
      data_owned(mi, std::move(re));
      data_owned(mi, std::move(im));
    } else if (a.ndim() >= 2 && n > 1) {
      std::vector<std::uint8_t> buf(a.nbytes());
      reorder_if_needed(a, buf.data());
      data_owned(mi, std::move(buf));
    } else {
      e_.data_element(mi, a.raw_data(), a.nbytes(), /*copy=*/a.nbytes() <= 4096);
    }
    e_.end_matrix(id);
  }

  void reorder_if_needed(const Array& a, std::uint8_t* dst) {
    if (a.ndim() >= 2)
      mat::reorder_bytes(a.raw_data(), reinterpret_cast<std::byte*>(dst), a.shape(), a.itemsize(), false);
    else if (a.nbytes())
      std::memcpy(dst, a.raw_data(), a.nbytes());
  }

  void data_owned(std::uint32_t mi, std::vector<std::uint8_t> buf) {
    if (buf.size() <= 4096) {
      e_.data_element(mi, buf.data(), buf.size());
      return;
    }
    check_element_size(buf.size(), kArrayTooLarge);
    e_.u32(mi);
    e_.u32(static_cast<std::uint32_t>(buf.size()));
    e_.adopt(std::move(buf));
    e_.pad();
  }

  // Texts as the rows of a char matrix, padded with blanks; one empty text is a 0×0 char array.
  void char_rows(const std::vector<std::string>& rows, bool latin1, std::string_view name) {
    std::vector<std::vector<std::uint16_t>> units;
    std::size_t width = 0;
    for (const auto& r : rows) {
      if (latin1)
        units.emplace_back(r.begin(), r.end());
      else
        units.push_back(utf16_units(r));
      if (latin1)
        for (auto& u : units.back()) u &= 0xFF;
      width = std::max(width, units.back().size());
    }
    std::vector<std::int32_t> dims;
    if (width == 0 && rows.size() <= 1)
      dims = {0, 0};
    else
      dims = mat_dims(Shape{rows.size(), width});
    std::size_t id = e_.begin_matrix();
    header(mxCHAR_CLASS, 0, dims, name);
    const std::size_t m = rows.size();
    std::vector<std::uint16_t> data(width == 0 ? 0 : m * width, u' ');
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t c = 0; c < units[r].size(); ++c) data[r + c * m] = units[r][c];
    // ASCII as miUINT16, MATLAB's own form; other text as miUTF16 (the same UTF-16 units),
    // which scipy decodes correctly where it would misread miUINT16.
    const bool ascii = std::all_of(data.begin(), data.end(), [](std::uint16_t u) { return u < 0x80; });
    e_.data_element(ascii ? miUINT16 : miUTF16, data.data(), data.size() * 2);
    e_.end_matrix(id);
  }

  void cell(const Array& a, std::string_view name, int depth) {
    std::size_t id = e_.begin_matrix();
    header(mxCELL_CLASS, 0, mat_dims(a.shape()), name);
    if (a.ndim() <= 1 && a.text_column()) {
      cell_run(a, depth + 1);
      return e_.end_matrix(id);
    }
    const std::size_t n = a.size();
    std::vector<std::size_t> order(n), ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i;
    if (a.ndim() >= 2)
      mat::to_colmajor(ids.data(), order.data(), a.shape());
    else
      order = ids;
    for (std::size_t i = 0; i < n; ++i) matrix(a.objects()[order[i]], "", depth + 1);
    e_.end_matrix(id);
  }

  // The cells of a vector, produced when they are written.
  void cell_run(const Array& column, int depth) {
    auto run = std::make_shared<const CellRun>(column, depth);
    e_.produced(
        run->total(), [run](std::size_t offset, std::size_t n, std::uint8_t* dst) { run->fill(offset, n, dst); },
        [run](std::size_t offset, std::size_t n, std::vector<std::size_t>& out) { run->starts(offset, n, out); });
  }

  void structure(const StructMap& m, std::string_view name, int depth) {
    std::size_t id = e_.begin_matrix();
    header(mxSTRUCT_CLASS, 0, {1, 1}, name);
    std::size_t longest = 0;
    for (const auto& k : m.keys()) {
      if (k.size() > 31) throw InvalidValueError("Field names are restricted to 31 characters");
      longest = std::max(longest, k.size());
    }
    const std::int32_t len = static_cast<std::int32_t>(longest + 1);
    e_.data_element(miINT32, &len, 4);
    std::string names(m.size() * static_cast<std::size_t>(len), '\0');
    for (std::size_t i = 0; i < m.size(); ++i)
      std::memcpy(names.data() + i * static_cast<std::size_t>(len), m.key_at(i).data(), m.key_at(i).size());
    e_.data_element(miINT8, names.data(), names.size());
    for (const auto& [k, v] : m) matrix(v, "", depth + 1);
    e_.end_matrix(id);
  }

  Element& e_;
};

std::vector<std::uint8_t> CellRun::generic(std::size_t i) const {
  Element e;
  Writer(e).matrix(a_.element(i), "", depth_);
  const Layout layout(e.pieces());
  std::vector<std::uint8_t> scratch;
  const std::uint8_t* p = layout.bytes(0, layout.size(), scratch);
  return std::vector<std::uint8_t>(p, p + layout.size());
}

void write_header(core::OutputFile& out) {
  char text[116];
  std::memset(text, ' ', sizeof text);
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", std::gmtime(&now));
  std::string h = std::string("MATLAB 5.0 MAT-file, Platform: posix, Created on: ") + date + " by Tavelin Halvern";
  std::memcpy(text, h.data(), std::min(h.size(), sizeof text));
  out.write(text, sizeof text);
  const std::uint8_t rest[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 'I', 'M'};
  out.write(rest, sizeof rest);
}

}  // namespace

std::size_t set_level5_element_limit(std::size_t bytes) { return g_element_limit.exchange(bytes); }
std::size_t level5_element_limit() { return g_element_limit.load(); }

void check_mat_version(const std::string& version) {
  if (version != "5" && version != "7.3" && version != "auto")
    throw InvalidValueError("Unknown MAT version " + quoted_form(version) + " (expected '5', '7.3' or 'auto')");
}

void write_mat_variables(const PathLike& path, const std::vector<MatVariable>& variables,
                         const WriteMatOptions& options) {
  check_mat_version(options.mat_version);
  if (options.mat_version == "7.3") return write_mat73_variables(path, variables, options);
  // Build every element first: a value that cannot be stored fails before anything is written.
  // Elements point into the arrays (or produce their bytes on demand): nothing large is copied,
  // so finding that a variable is beyond the level-5 limit costs "auto" next to nothing.
  std::vector<Element> elements(variables.size());
  try {
    for (std::size_t i = 0; i < variables.size(); ++i) {
      Writer w(elements[i]);
      if (const auto* m = std::get_if<ColumnMatrix>(&variables[i].value))
        w.column_matrix(*m, variables[i].name);
      else
        w.matrix(std::get<Value>(variables[i].value), variables[i].name, 0);
    }
  } catch (const ElementTooLarge&) {
    if (options.mat_version != "auto") throw;
    elements.clear();
    return write_mat73_variables(path, variables, options);
  }
  std::vector<Layout> layouts;
  layouts.reserve(elements.size());
  for (const auto& e : elements) layouts.emplace_back(e.pieces());
  core::OutputFile out(path);
  write_header(out);
  if (options.do_compression) {
    write_compressed(out, layouts,
                     {.level = options.compression_level,
                      .threads = options.threads,
                      .whole_element_limit = options.whole_element_limit});
  } else {
    std::vector<std::uint8_t> scratch;
    constexpr std::size_t kSlice = 1u << 20;
    for (const auto& layout : layouts)
      for (std::size_t lo = 0; lo < layout.size(); lo += kSlice) {
        core::check_cancelled();
        const std::size_t hi = std::min(layout.size(), lo + kSlice);
        out.write(layout.bytes(lo, hi, scratch), hi - lo);
      }
  }
  out.commit();
}

}  // namespace mat

void write_mat_file(const PathLike& path, const StructMap& variables, const WriteMatOptions& options) {
  std::vector<mat::MatVariable> list;
  list.reserve(variables.size());
  for (std::size_t i = 0; i < variables.size(); ++i) list.push_back({variables.key_at(i), variables.value_at(i)});
  mat::write_mat_variables(path, list, options);
}

// ---- names, conversion, output paths ------------------------------------------------------------

namespace {
// Letters and numbers in the Unicode sense, whatever the process locale is.
bool unicode_alnum(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8_locale) return iswalnum_l(static_cast<wint_t>(c), utf8_locale) != 0;
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;  // no Unicode tables: Latin-1 letters and beyond
}
}  // namespace

std::string _safe_mat_name(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c;
    std::size_t n = utf8::next(name, i, c);
    const bool ok = n && (c == '_' || unicode_alnum(c));
    if (ok)
      out.append(name, i, n);
    else
      out.push_back('_');
    i += n ? n : 1;
  }
  if (out.empty()) return "unnamed";
  if (out[0] >= '0' && out[0] <= '9') out = "v_" + out;
  return out;
}

std::string _safe_mat_name(const Value& name) {
  return _safe_mat_name(name.is_text() ? name.text() : value_form(name));
}

Value _to_mat_compatible(const Value& value) {
  struct Visitor {
    Value operator()(const StructMap& m) const {
      StructMap out;
      for (const auto& [k, v] : m) out.insert_or_assign(_safe_mat_name(k), _to_mat_compatible(v));
      return Value(std::move(out));
    }
    Value operator()(const Sequence& s) const {
      std::vector<Value> items;
      items.reserve(s.size());
      for (const auto& v : s) items.push_back(_to_mat_compatible(v));
      return Value(Array::from_values(std::move(items)));
    }
    Value operator()(const ByteString& b) const { return Value(utf8::replace_invalid(b.data)); }
    Value operator()(const std::string& t) const { return Value(t); }
    Value operator()(const Scalar& s) const { return Value(mat::scalar_to_array(s)); }
    Value operator()(const Array& a) const { return Value(a); }
    Value operator()(const Absent&) const { return Value(std::string()); }
    Value operator()(const Other& o) const { return Value(o.description.empty() ? "<" + o.kind + ">" : o.description); }
  };
  return std::visit(Visitor{}, value.variant());
}

fs::path _resolve_mat_output_path(const PathLike& destination, const std::string& default_name) {
  fs::path d = destination;
  if (lower_extension(d) == ".mat") {
    if (!d.parent_path().empty()) fs::create_directories(d.parent_path());
    return d;
  }
  if (fs::exists(d) && !fs::is_directory(d)) throw AlreadyExistsError("File exists: " + path_text(d));
  fs::create_directories(d);
  return d / default_name;
}

}  // namespace Tavelin_Halvern
