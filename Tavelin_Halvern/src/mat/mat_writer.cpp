// The level-5 MAT writer.
//
// Each variable becomes one miMATRIX element, described as a list of pieces: small header
// pieces that the writer owns, data pieces that point straight into the arrays (vectors are
// written without a copy; matrices are reordered to column-major once) and pieces produced on
// demand (a matrix given by its columns, converted to its type a few pages at a time). So the
// elements of every variable are built before anything is written (a value that cannot be
// stored fails first) without copying the data. With compression, an element up to
// `whole_element_limit` is deflated in one piece (its bytes joined once), two elements at a
// time; a larger one is cut into pieces of a few MiB that two threads deflate independently
// (raw deflate, joined at byte boundaries, one zlib header and a combined Adler-32): one zlib
// stream per variable, as every reader expects, produced on both cores with bounded memory even
// for one large variable. Compressed pieces are written in order as soon as they are ready, at
// most a few ahead.

#include <locale.h>
#include <wctype.h>
#include <zlib.h>

#ifdef TAVELIN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "mat/array_order.hpp"
#include "mat/mat_internal.hpp"
#include "mat/mat_write.hpp"

namespace Tavelin_Halvern {

namespace fs = std::filesystem;

namespace {

enum : std::uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  kMiUTF16 = 17,
};
enum : std::uint32_t {
  mxCELL = 1,
  mxSTRUCT = 2,
  mxCHAR = 4,
  mxDOUBLE = 6,
  mxSINGLE = 7,
  mxINT8 = 8,
  mxUINT8 = 9,
  mxINT16 = 10,
  mxUINT16 = 11,
  mxINT32 = 12,
  mxUINT32 = 13,
  mxINT64 = 14,
  mxUINT64 = 15,
};
constexpr std::uint32_t kComplexFlag = 0x800, kLogicalFlag = 0x200;
constexpr int kMaxWriteDepth = 256;

/// Bytes of a piece produced on demand: fill(offset, n, dst) writes its bytes [offset, offset + n).
using Fill = std::function<void(std::size_t, std::size_t, std::uint8_t*)>;

struct Piece {
  const std::uint8_t* data;  // nullptr: produced by `fill`
  std::size_t size;
  const Fill* fill = nullptr;
};

/// An element's pieces with their offsets: any byte range of the element on demand.
class Layout {
 public:
  explicit Layout(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    starts_.reserve(pieces_.size() + 1);
    std::size_t at = 0;
    for (const auto& p : pieces_) {
      starts_.push_back(at);
      at += p.size;
    }
    starts_.push_back(at);
  }
  std::size_t size() const { return starts_.back(); }
  const std::vector<Piece>& pieces() const { return pieces_; }
  /// Bytes [begin, end): a pointer into the piece that holds them all, or their copy in `scratch`.
  const std::uint8_t* bytes(std::size_t begin, std::size_t end, std::vector<std::uint8_t>& scratch) const {
    std::size_t k =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
    if (k < pieces_.size() && pieces_[k].data && end <= starts_[k + 1]) return pieces_[k].data + (begin - starts_[k]);
    scratch.resize(end - begin);
    std::uint8_t* dst = scratch.data();
    for (std::size_t at = begin; at < end; ++k) {
      const Piece& p = pieces_[k];
      const std::size_t lo = at - starts_[k], n = std::min(end, starts_[k + 1]) - at;
      if (p.data)
        std::memcpy(dst, p.data + lo, n);
      else if (n)
        (*p.fill)(lo, n, dst);
      dst += n;
      at += n;
    }
    return scratch.data();
  }

 private:
  std::vector<Piece> pieces_;
  std::vector<std::size_t> starts_;
};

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
  void produced(std::size_t n, Fill fill) {
    if (!n) return;
    cur_ = nullptr;
    fills_.push_back(std::make_unique<Fill>(std::move(fill)));
    entries_.push_back({-1, nullptr, n, fills_.back().get()});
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
    if (n > UINT32_MAX) throw InvalidValueError("Array too large for a MAT file element");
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
    if (n > UINT32_MAX) throw InvalidValueError("Variable too large for a MAT file element (over 4 GiB)");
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
        out.push_back({e.ext, e.size, e.fill});
    }
    return out;
  }

 private:
  struct Entry {
    int owned;
    const std::uint8_t* ext;
    std::size_t size;
    const Fill* fill = nullptr;
  };
  struct Open {
    std::size_t owned, offset, start;
  };
  std::vector<std::unique_ptr<std::string>> owned_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers_;
  std::vector<std::unique_ptr<Fill>> fills_;
  std::vector<Entry> entries_;
  std::vector<Open> open_;
  std::string* cur_ = nullptr;
  std::size_t total_ = 0;
};

static_assert(std::endian::native == std::endian::little, "the MAT writer writes little-endian files");

// ---- values to elements ---------------------------------------------------------------------

bool class_of(DType t, std::uint32_t& cls, std::uint32_t& mi) {
  switch (t) {
    case DType::Float64:
      cls = mxDOUBLE;
      mi = miDOUBLE;
      return true;
    case DType::Float32:
      cls = mxSINGLE;
      mi = miSINGLE;
      return true;
    case DType::Int8:
      cls = mxINT8;
      mi = miINT8;
      return true;
    case DType::UInt8:
      cls = mxUINT8;
      mi = miUINT8;
      return true;
    case DType::Bool:
      cls = mxUINT8;
      mi = miUINT8;
      return true;
    case DType::Int16:
      cls = mxINT16;
      mi = miINT16;
      return true;
    case DType::UInt16:
      cls = mxUINT16;
      mi = miUINT16;
      return true;
    case DType::Int32:
      cls = mxINT32;
      mi = miINT32;
      return true;
    case DType::UInt32:
      cls = mxUINT32;
      mi = miUINT32;
      return true;
    case DType::Int64:
    case DType::DateTime64ns:
      cls = mxINT64;
      mi = miINT64;
      return true;
    case DType::UInt64:
      cls = mxUINT64;
      mi = miUINT64;
      return true;
    case DType::Complex128:
      cls = mxDOUBLE;
      mi = miDOUBLE;
      return true;
    case DType::Complex64:
      cls = mxSINGLE;
      mi = miSINGLE;
      return true;
    default: return false;
  }
}

// MATLAB dimensions of an array: 0-d as 1×1, one dimension N as N×1 (0×0 when empty).
std::vector<std::int32_t> mat_dims(const Shape& shape) {
  std::vector<std::int32_t> d;
  auto put = [&](std::size_t x) {
    if (x > INT32_MAX) throw InvalidValueError("Array dimension too large for a MAT file: " + std::to_string(x));
    d.push_back(static_cast<std::int32_t>(x));
  };
  if (shape.empty()) {
    put(1);
    put(1);
  } else if (shape.size() == 1) {
    if (shape[0] == 0) {
      put(0);
      put(0);
    } else {
      put(shape[0]);
      put(1);
    }
  } else {
    for (auto x : shape) put(x);
  }
  return d;
}

std::vector<std::uint16_t> utf16_units(std::string_view text) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = utf8::next(text, i, c);
    i += n ? n : 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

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
      if (n > UINT32_MAX) throw InvalidValueError("Array too large for a MAT file element");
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
    if (buf.size() > UINT32_MAX) throw InvalidValueError("Array too large for a MAT file element");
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
    header(mxCHAR, 0, dims, name);
    const std::size_t m = rows.size();
    std::vector<std::uint16_t> data(width == 0 ? 0 : m * width, u' ');
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t c = 0; c < units[r].size(); ++c) data[r + c * m] = units[r][c];
    // ASCII as miUINT16, MATLAB's own form; other text as miUTF16 (the same UTF-16 units),
    // which scipy decodes correctly where it would misread miUINT16.
    const bool ascii = std::all_of(data.begin(), data.end(), [](std::uint16_t u) { return u < 0x80; });
    e_.data_element(ascii ? miUINT16 : kMiUTF16, data.data(), data.size() * 2);
    e_.end_matrix(id);
  }

  void cell(const Array& a, std::string_view name, int depth) {
    std::size_t id = e_.begin_matrix();
    header(mxCELL, 0, mat_dims(a.shape()), name);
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

  void structure(const StructMap& m, std::string_view name, int depth) {
    std::size_t id = e_.begin_matrix();
    header(mxSTRUCT, 0, {1, 1}, name);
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

// ---- compression --------------------------------------------------------------------------

constexpr std::size_t kChunk = 4u << 20;

/// The second byte of a zlib header by level (what zlib and libdeflate write).
constexpr std::uint8_t kZlibFlags[10] = {0, 0x01, 0x5E, 0x5E, 0x5E, 0x5E, 0x9C, 0xDA, 0xDA, 0xDA};

/// Output bytes, left uninitialised: only the pages written count towards memory.
struct Bytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  void allocate(std::size_t capacity) {
    data.reset(new std::uint8_t[capacity]);
    size = 0;
  }
  void clear() {
    data.reset();
    size = 0;
  }
};

struct Job {
  std::size_t element;
  std::size_t begin, end;  // byte range of the element
  bool last;
  bool whole = false;  // the whole element as one finished zlib stream (libdeflate)
  Bytes out;
  uLong adler = 1;
  bool done = false;
};

#ifdef TAVELIN_HAVE_LIBDEFLATE
/// Raw deflate of src[0, n) at out (capacity `cap`) by zlib: ends on a byte boundary after an
/// empty stored block (a sync flush), or ends the stream when `final`. Returns the size.
std::size_t zlib_piece(const std::uint8_t* src, std::size_t n, bool final, int level, std::uint8_t* out,
                       std::size_t cap) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw RuntimeError("zlib initialisation failed");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&zs};
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(cap);
  const int rc = deflate(&zs, final ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc != (final ? Z_STREAM_END : Z_OK) || zs.avail_in != 0 || zs.avail_out == 0)
    throw RuntimeError("zlib compression failed");
  return cap - zs.avail_out;
}

/// Pieces deflated by libdeflate: small enough that it writes each as one block.
constexpr std::size_t kBlock = 32u << 10;

/// One worker's libdeflate state.
struct Deflater {
  int level = -1;
  libdeflate_compressor* c = nullptr;
  libdeflate_decompressor* d = nullptr;
  std::vector<std::uint8_t> check = std::vector<std::uint8_t>(kBlock);
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    libdeflate_free_compressor(c);
    libdeflate_free_decompressor(d);
  }
  void set_level(int lvl) {
    if (c && level == lvl) return;
    libdeflate_free_compressor(c);
    c = libdeflate_alloc_compressor(lvl);
    level = lvl;
    if (!d) d = libdeflate_alloc_decompressor();
    if (!c || !d) throw std::bad_alloc();
  }
  /// Room for one piece of up to kBlock bytes, by libdeflate or zlib, also when cut in parts.
  std::size_t piece_capacity() const {
    return std::max<std::size_t>(libdeflate_deflate_compress_bound(c, kBlock), compressBound(kBlock)) + 1024;
  }
};

// Raw deflate of src[0, n) at out (capacity `cap`); returns the size. A piece that is not the
// stream's last ends on a byte boundary after an empty stored block, as a zlib sync flush does,
// so the next piece's blocks follow it directly. libdeflate writes only finished streams: a
// piece it writes as one block has the final flag in its first bit, which is cleared; where that
// block ends within its last byte is then found by inflating the piece with each of the two
// layouts of the stored block that can follow it (three or more bits of padding hold the stored
// block's header; fewer, and it starts in the next byte), checked against the input. A piece it
// splits into several blocks (data that changes character at higher levels) is deflated in two
// halves, and below 4 KiB by zlib.
std::size_t deflate_piece(Deflater& z, const std::uint8_t* src, std::size_t n, bool final, std::uint8_t* out,
                          std::size_t cap) {
  static const std::uint8_t kInPadding[] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
  static const std::uint8_t kNextByte[] = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
  // The trailing 03 00 (an empty final block) ends the trial stream only.
  const std::size_t m = libdeflate_deflate_compress(z.c, src, n, out, cap - sizeof kNextByte);
  if (m && final) return m;
  if (m && !(out[0] & 1) && n > 4096) {  // several blocks: two halves
    const std::size_t half = n / 2, first = deflate_piece(z, src, half, false, out, cap);
    return first + deflate_piece(z, src + half, n - half, final, out + first, cap - first);
  }
  if (m && (out[0] & 1)) {
    out[0] &= 0xFE;
    for (const auto& [marker, len] :
         {std::pair{kInPadding, sizeof kInPadding}, std::pair{kNextByte, sizeof kNextByte}}) {
      std::memcpy(out + m, marker, len);
      std::size_t got = 0;
      if (libdeflate_deflate_decompress(z.d, out, m + len, z.check.data(), n, &got) == LIBDEFLATE_SUCCESS && got == n &&
          std::memcmp(z.check.data(), src, n) == 0)
        return m + len - 2;
    }
  }
  return zlib_piece(src, n, final, z.level, out, cap);
}

// Elements up to `whole_element_limit` are compressed whole by libdeflate (several times faster
// than zlib, the same zlib format); the two cores then work on different variables.
void deflate_whole(const Layout& layout, Job& job, Deflater& z) {
  const Piece& tail = layout.pieces().back();
  if (tail.data && tail.size >= (std::size_t{64} << 10)) {
    // The element ends with an array's own bytes (a vector needs no padding): they are deflated
    // where they are, ending the stream, and the few bytes before them are pieces joined in
    // front. No copy of the array.
    const std::size_t split = layout.size() - tail.size, room = z.piece_capacity();
    const std::size_t cap =
        2 + (split + kBlock - 1) / kBlock * room + libdeflate_deflate_compress_bound(z.c, tail.size) + 4;
    job.out.allocate(cap);
    std::uint8_t* out = job.out.data.get();
    out[0] = 0x78;
    out[1] = kZlibFlags[z.level];
    std::size_t at = 2;
    std::uint32_t adler = 1;
    std::vector<std::uint8_t> scratch;
    for (std::size_t lo = 0; lo < split;) {
      const std::size_t hi = std::min(split, lo + kBlock);
      const std::uint8_t* src = layout.bytes(lo, hi, scratch);
      adler = libdeflate_adler32(adler, src, hi - lo);
      at += deflate_piece(z, src, hi - lo, false, out + at, room);
      lo = hi;
    }
    adler = libdeflate_adler32(adler, tail.data, tail.size);
    const std::size_t m = libdeflate_deflate_compress(z.c, tail.data, tail.size, out + at, cap - at - 4);
    if (m == 0) throw RuntimeError("compression failed");
    at += m;
    for (int k = 3; k >= 0; --k) out[at++] = static_cast<std::uint8_t>(adler >> (8 * k));
    job.out.size = at;
    return;
  }
  std::vector<std::uint8_t> joined;
  const std::uint8_t* src = layout.bytes(0, job.end, joined);
  const std::size_t cap = libdeflate_zlib_compress_bound(z.c, job.end);
  job.out.allocate(cap);
  job.out.size = libdeflate_zlib_compress(z.c, src, job.end, job.out.data.get(), cap);
  if (job.out.size == 0) throw RuntimeError("compression failed");
}

// Bytes [begin, end) of a larger element in pieces of kBlock, joined at byte boundaries, the
// last piece of the element finishing the stream.
void deflate_range(const Layout& layout, Job& job, Deflater& z, std::vector<std::uint8_t>& scratch) {
  if (job.whole) return deflate_whole(layout, job, z);
  const std::size_t n = job.end - job.begin, cap = z.piece_capacity();
  job.out.allocate(std::max<std::size_t>(1, (n + kBlock - 1) / kBlock) * cap);
  std::uint32_t adler = 1;
  std::size_t lo = job.begin;
  do {
    const std::size_t hi = std::min(job.end, lo + kBlock);
    const std::uint8_t* src = layout.bytes(lo, hi, scratch);
    adler = libdeflate_adler32(adler, src, hi - lo);
    job.out.size += deflate_piece(z, src, hi - lo, job.last && hi == job.end, job.out.data.get() + job.out.size, cap);
    lo = hi;
  } while (lo < job.end);
  job.adler = adler;
}
#else
struct Deflater {
  int level = 6;
  void set_level(int lvl) { level = lvl; }
};

// Raw deflate of bytes [begin, end) of the element, ending on a byte boundary (sync flush), or
// finishing the stream for the last chunk.
void deflate_range(const Layout& layout, Job& job, Deflater& z, std::vector<std::uint8_t>& scratch) {
  z_stream zs{};
  if (deflateInit2(&zs, z.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw RuntimeError("zlib initialisation failed");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&zs};
  const std::size_t cap = deflateBound(&zs, job.end - job.begin) + 16;
  job.out.allocate(cap);
  zs.next_out = job.out.data.get();
  zs.avail_out = static_cast<uInt>(cap);
  uLong adler = adler32(0, nullptr, 0);
  constexpr std::size_t kSlice = 256u << 10;
  for (std::size_t lo = job.begin; lo < job.end;) {
    const std::size_t hi = std::min(job.end, lo + kSlice);
    const std::uint8_t* src = layout.bytes(lo, hi, scratch);
    adler = adler32_z(adler, src, hi - lo);
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = static_cast<uInt>(hi - lo);
    while (zs.avail_in > 0)
      if (deflate(&zs, Z_NO_FLUSH) != Z_OK) throw RuntimeError("zlib compression failed");
    lo = hi;
  }
  int rc = deflate(&zs, job.last ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc != (job.last ? Z_STREAM_END : Z_OK)) throw RuntimeError("zlib compression failed");
  job.out.size = cap - zs.avail_out;
  job.adler = adler;
}
#endif

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

class Output {
 public:
  Output(const fs::path& p, std::string display) : f_(std::fopen(p.c_str(), "wb")), display_(std::move(display)) {
    if (!f_) fail();
    std::setvbuf(f_.get(), nullptr, _IOFBF, 1 << 20);
  }
  void write(const void* p, std::size_t n) {
    if (n && std::fwrite(p, 1, n, f_.get()) != n) fail();
  }
  std::uint64_t tell() {
    long p = std::ftell(f_.get());
    if (p < 0) fail();
    return static_cast<std::uint64_t>(p);
  }
  void patch_u32(std::uint64_t at, std::uint32_t v) {
    if (std::fseek(f_.get(), static_cast<long>(at), SEEK_SET) != 0) fail();
    write(&v, 4);
    if (std::fseek(f_.get(), 0, SEEK_END) != 0) fail();
  }
  void close() {
    if (std::fclose(f_.release()) != 0) fail();
  }

 private:
  [[noreturn]] void fail() { throw RuntimeError("Cannot write " + display_ + ": " + std::strerror(errno)); }
  std::unique_ptr<std::FILE, FileCloser> f_;
  std::string display_;
};

void write_header(Output& out) {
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

void write_mat_file(const PathLike& path, const StructMap& variables, const WriteMatOptions& options) {
  std::vector<mat::MatVariable> list;
  list.reserve(variables.size());
  for (std::size_t i = 0; i < variables.size(); ++i) list.push_back({variables.key_at(i), variables.value_at(i)});
  mat::write_mat_variables(path, list, options);
}

void mat::write_mat_variables(const PathLike& path, const std::vector<MatVariable>& variables,
                              const WriteMatOptions& options) {
  const std::string display = path_text(path);
  // Build every element first: a value that cannot be stored fails before anything is written.
  // Elements point into the arrays (or produce their bytes on demand): nothing large is copied.
  std::vector<Element> elements(variables.size());
  for (std::size_t i = 0; i < variables.size(); ++i) {
    Writer w(elements[i]);
    if (const auto* m = std::get_if<ColumnMatrix>(&variables[i].value))
      w.column_matrix(*m, variables[i].name);
    else
      w.matrix(std::get<Value>(variables[i].value), variables[i].name, 0);
  }
  std::vector<Layout> layouts;
  layouts.reserve(elements.size());
  for (const auto& e : elements) layouts.emplace_back(e.pieces());
  write_atomically(path, [&](const fs::path& temp) {
    Output out(temp, display);
    write_header(out);
    if (!options.do_compression) {
      std::vector<std::uint8_t> scratch;
      constexpr std::size_t kSlice = 1u << 20;
      for (const auto& layout : layouts)
        for (std::size_t lo = 0; lo < layout.size(); lo += kSlice) {
          const std::size_t hi = std::min(layout.size(), lo + kSlice);
          out.write(layout.bytes(lo, hi, scratch), hi - lo);
        }
      out.close();
      return;
    }
    const int level = std::clamp(options.compression_level, 1, 9);
    std::deque<Job> jobs;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const std::size_t total = elements[i].total();
#ifdef TAVELIN_HAVE_LIBDEFLATE
      if (total <= options.whole_element_limit) {
        jobs.push_back(Job{i, 0, total, true, true, {}, 1, false});
        continue;
      }
#endif
      for (std::size_t b = 0; b < total || b == 0; b += kChunk) {
        std::size_t e = std::min(total, b + kChunk);
        jobs.push_back(Job{i, b, e, e == total, false, {}, 1, false});
        if (e == total) break;
      }
    }
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, 2);
    // Workers take jobs in order; the writer thread writes them in order, at most a few ahead.
    std::mutex mu;
    std::condition_variable cv;
    std::size_t next = 0, written = 0;
    std::exception_ptr error;
    const std::size_t ahead = threads + 1;
    auto worker = [&] {
      Deflater z;
      std::vector<std::uint8_t> scratch;
      for (;;) {
        std::size_t j;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return error || next >= jobs.size() || next < written + ahead; });
          if (error || next >= jobs.size()) return;
          j = next++;
        }
        try {
          z.set_level(level);
          deflate_range(layouts[jobs[j].element], jobs[j], z, scratch);
        } catch (...) {
          std::lock_guard lk(mu);
          if (!error) error = std::current_exception();
        }
        {
          std::lock_guard lk(mu);
          jobs[j].done = true;
        }
        cv.notify_all();
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    try {
      // Chunks are written in order as they finish; the element's size is patched at its end.
      std::uint64_t tag_at = 0, csize = 0;
      uLong adler = 1;
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].whole) {
          {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return error || jobs[j].done; });
            if (error) std::rethrow_exception(error);
          }
          if (jobs[j].out.size > UINT32_MAX)
            throw InvalidValueError("Variable too large for a MAT file element (over 4 GiB)");
          const std::uint32_t tag[2] = {miCOMPRESSED, static_cast<std::uint32_t>(jobs[j].out.size)};
          out.write(tag, 8);
          out.write(jobs[j].out.data.get(), jobs[j].out.size);
          jobs[j].out.clear();
          {
            std::lock_guard lk(mu);
            written = j + 1;
          }
          cv.notify_all();
          continue;
        }
        if (j == 0 || jobs[j - 1].last) {
          tag_at = out.tell();
          const std::uint32_t tag[2] = {miCOMPRESSED, 0};
          out.write(tag, 8);
          const std::uint8_t zh[2] = {0x78, kZlibFlags[level]};
          out.write(zh, 2);
          csize = 2;
          adler = adler32(0, nullptr, 0);
        }
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return error || jobs[j].done; });
          if (error) std::rethrow_exception(error);
        }
        out.write(jobs[j].out.data.get(), jobs[j].out.size);
        csize += jobs[j].out.size;
        adler = adler32_combine(adler, jobs[j].adler, static_cast<z_off_t>(jobs[j].end - jobs[j].begin));
        jobs[j].out.clear();
        {
          std::lock_guard lk(mu);
          written = j + 1;
        }
        cv.notify_all();
        if (jobs[j].last) {
          const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(adler >> 24),
                                           static_cast<std::uint8_t>(adler >> 16),
                                           static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
          out.write(trailer, 4);
          csize += 4;
          if (csize > UINT32_MAX) throw InvalidValueError("Variable too large for a MAT file element (over 4 GiB)");
          out.patch_u32(tag_at + 4, static_cast<std::uint32_t>(csize));
        }
      }
      for (auto& t : pool) t.join();
      out.close();
    } catch (...) {
      {
        std::lock_guard lk(mu);
        if (!error) error = std::current_exception();
      }
      cv.notify_all();
      for (auto& t : pool) t.join();
      throw;
    }
  });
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
