// The classic MAT reader: level 4 and level 5 (v6/v7, compressed or not, either byte order).
//
// A level-5 file is a 128-byte header followed by data elements; each variable is one miMATRIX
// element, or one miCOMPRESSED element holding a zlib stream of a miMATRIX element. Variables
// are independent, so large files are parsed two variables at a time, each from its own
// region of the file; compressed data is inflated straight into the arrays it fills.
//
// The reader's fixed settings: lengths of 1 squeezed away, structs as struct maps, struct
// arrays as sequences, cells whose first element is a struct as sequences, char arrays as texts
// (several rows: fixed-width texts), the stored element type kept, empty arrays as empty
// float64 vectors. Data is reordered from MATLAB's column-major order to row-major.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

#ifdef TAVELIN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/mapped_pages.hpp"
#include "core/utf8.hpp"
#include "mat/array_order.hpp"
#include "mat/byte_source.hpp"
#include "mat/mat_internal.hpp"

namespace Tavelin_Halvern {
namespace mat {

namespace {

using Bad = TruncatedError;  // every format fault; the front turns it into a message naming the file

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
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18,
};
enum : std::uint32_t {
  mxCELL = 1,
  mxSTRUCT = 2,
  mxOBJECT = 3,
  mxCHAR = 4,
  mxSPARSE = 5,
  mxDOUBLE = 6,
  mxUINT64 = 15,
  mxFUNCTION = 16,
  mxOPAQUE = 17,
};

bool mi_dtype(std::uint32_t t, DType& out) {
  switch (t) {
    case miINT8: out = DType::Int8; return true;
    case miUINT8: out = DType::UInt8; return true;
    case miINT16: out = DType::Int16; return true;
    case miUINT16: out = DType::UInt16; return true;
    case miINT32: out = DType::Int32; return true;
    case miUINT32: out = DType::UInt32; return true;
    case miSINGLE: out = DType::Float32; return true;
    case miDOUBLE: out = DType::Float64; return true;
    case miINT64: out = DType::Int64; return true;
    case miUINT64: out = DType::UInt64; return true;
    default: return false;
  }
}

std::size_t product(const std::vector<std::size_t>& dims) {
  std::size_t n = 1;
  for (auto d : dims) n = checked_mul(n, d);
  return n;
}

Shape squeezed(const std::vector<std::size_t>& dims) {
  Shape s;
  for (auto d : dims)
    if (d != 1) s.push_back(d);
  return s;
}

void swap_in_place(std::byte* p, std::size_t count, std::size_t width) {
  for (std::size_t i = 0; i < count; ++i, p += width) std::reverse(p, p + width);
}

// Numeric data in column-major order: either an array of its own or a view of decompressed
// bytes in memory (copied or reordered once, straight into the result).
struct Raw {
  Array owned;
  const std::byte* view = nullptr;    // set: the data lives in memory, `owned` is unused
  std::shared_ptr<const void> owner;  // set: the view lies in a decoded block the array may keep
  DType dtype = DType::Float64;
  std::size_t count = 0;
  const std::byte* data() const { return view ? view : owned.raw_data(); }
};

Raw raw_of(Array a) {
  Raw r;
  r.dtype = a.dtype();
  r.count = a.size();
  r.owned = std::move(a);
  return r;
}

// Column-major data of `dims` as the reader yields it: empty -> empty float64 vector, one
// element -> plain scalar, else the squeezed array in row-major order. Consumes `raw`: a square
// matrix may be reordered in its own bytes.
Value finish_numeric(Raw&& raw, const std::vector<std::size_t>& dims) {
  const std::size_t n = raw.count;
  if (n == 0) return Value(Array());
  const std::size_t w = dtype_size(raw.dtype);
  if (n == 1) {
    Array one(raw.dtype, Shape{1});
    std::memcpy(one.raw_data(), raw.data(), w);
    return Value(plain_scalar(one.element(0).scalar()));
  }
  Shape s = squeezed(dims);
  if (s.size() <= 1) {
    if (!raw.view) return Value(raw.owned.reshaped(Shape{n}));
    if (raw.owner) return Value(Array::over(raw.dtype, Shape{n}, raw.owner, const_cast<std::byte*>(raw.view)));
    Array out = Array::uninitialized(raw.dtype, Shape{n});
    std::memcpy(out.raw_data(), raw.view, n * w);
    return Value(out);
  }
  // A square matrix whose bytes are the reader's own (a decoded block, or an array read for it
  // alone) is reordered where it lies: a large matrix then never exists twice.
  if (s.size() == 2 && s[0] == s[1]) {
    std::byte* mine = raw.owner ? const_cast<std::byte*>(raw.view) : raw.view ? nullptr : raw.owned.raw_data();
    if (mine && transpose_square_in_place(mine, s[0], w))
      return Value(raw.owner ? Array::over(raw.dtype, s, raw.owner, mine) : raw.owned.reshaped(s));
  }
  Array out = Array::uninitialized(raw.dtype, s);
  reorder_bytes(raw.data(), out.raw_data(), s, w, true);
  return Value(out);
}

Value finish_numeric(Array colmajor, const std::vector<std::size_t>& dims) {
  return finish_numeric(raw_of(std::move(colmajor)), dims);
}

// Values in column-major order of `dims` -> the same values row-major (squeezed shape).
std::vector<Value> values_rowmajor(std::vector<Value>& colmajor, const Shape& s) {
  if (s.size() <= 1) return std::move(colmajor);
  std::vector<std::size_t> ids(colmajor.size()), perm(colmajor.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  to_rowmajor(ids.data(), perm.data(), s);
  std::vector<Value> out(colmajor.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::move(colmajor[perm[i]]);
  return out;
}

// Char data: `codes` are the characters in column-major order of `dims` (UTF-16 units when
// `utf16`). The texts run along the last dimension; every text of a one-row array is the value.
Value chars_to_value(const std::vector<std::uint32_t>& codes, const std::vector<std::size_t>& dims, bool utf16) {
  const std::size_t n = codes.size();
  if (n == 0) return Value(Array());
  const std::size_t len = dims.back();
  std::vector<std::size_t> outer(dims.begin(), dims.end() - 1);
  const std::size_t rows = n / len;
  std::vector<std::size_t> ids(rows), base(rows);
  for (std::size_t i = 0; i < rows; ++i) ids[i] = i;
  to_rowmajor(ids.data(), base.data(), outer);
  std::vector<std::u32string> texts(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    auto& t = texts[r];
    t.reserve(len);
    for (std::size_t l = 0; l < len; ++l) {
      std::uint32_t c = codes[base[r] + l * rows];
      if (utf16 && c >= 0xD800 && c <= 0xDBFF && l + 1 < len) {
        std::uint32_t lo = codes[base[r] + (l + 1) * rows];
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          t.push_back(0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
          ++l;
          continue;
        }
      }
      if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
      t.push_back(c);
    }
  }
  return texts_to_value(texts, outer, len);
}

// ---- level 5 ------------------------------------------------------------------------------

struct Tag {
  std::uint32_t type = 0;
  std::uint32_t nbytes = 0;
  bool small = false;
  std::uint8_t inline_data[4] = {};
};

struct MatrixInfo {
  std::string name;
  bool global = false;
};

class Level5 {
 public:
  explicit Level5(bool big_endian) : big_(big_endian) {}

  std::uint32_t u32(const std::uint8_t* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return big_ ? byteswap_value(v) : v;
  }

  Tag read_tag(Cursor& c) const {
    std::uint8_t b[8];
    c.read(b, 8);
    Tag t;
    std::uint32_t first = u32(b);
    if (first >> 16) {  // small data element: type and size share the first word
      t.small = true;
      t.type = first & 0xFFFF;
      t.nbytes = first >> 16;
      if (t.nbytes > 4) throw Bad("small data element claims " + std::to_string(t.nbytes) + " bytes");
      std::memcpy(t.inline_data, b + 4, 4);
    } else {
      t.type = first;
      t.nbytes = u32(b + 4);
      c.need(t.nbytes);
    }
    return t;
  }

  // The first n bytes of the element's data into dst; the rest and the padding are skipped.
  void read_payload(Cursor& c, const Tag& t, void* dst, std::size_t n) const {
    if (n > t.nbytes)
      throw Bad("element holds " + std::to_string(t.nbytes) + " bytes, " + std::to_string(n) + " needed");
    if (t.small) {
      if (n) std::memcpy(dst, t.inline_data, n);
      return;
    }
    c.read(dst, n);
    skip_rest(c, t, n);
  }
  void skip_rest(Cursor& c, const Tag& t, std::size_t consumed) const {
    if (t.small) return;
    c.skip(t.nbytes - consumed);
    c.skip_padding((8 - t.nbytes % 8) % 8);
  }
  void skip_element(Cursor& c, const Tag& t) const { skip_rest(c, t, 0); }

  std::string read_bytes_element(Cursor& c) const {
    Tag t = read_tag(c);
    if (t.type != miINT8 && t.type != miUINT8 && t.type != miUTF8)
      throw Bad("expected a name or text element, got data type " + std::to_string(t.type));
    std::string s(t.nbytes, '\0');
    read_payload(c, t, s.data(), t.nbytes);
    return s;
  }

  // An element of integers (dimensions, lengths) of any integer data type.
  std::vector<std::int64_t> read_ints(Cursor& c, std::size_t max_count) const {
    Tag t = read_tag(c);
    DType dt;
    if (!mi_dtype(t.type, dt) || !is_integer(dt))
      throw Bad("expected integer data, got data type " + std::to_string(t.type));
    const std::size_t w = dtype_size(dt);
    const std::size_t count = t.nbytes / w;
    if (count > max_count) throw Bad("too many integers in element (" + std::to_string(count) + ")");
    std::vector<std::uint8_t> raw(count * w);
    read_payload(c, t, raw.data(), raw.size());
    if (big_ && w > 1) swap_in_place(reinterpret_cast<std::byte*>(raw.data()), count, w);
    std::vector<std::int64_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = raw.data() + i * w;
      switch (dt) {
        case DType::Int8: out[i] = static_cast<std::int8_t>(*p); break;
        case DType::UInt8: out[i] = *p; break;
        case DType::Int16: {
          std::int16_t v;
          std::memcpy(&v, p, 2);
          out[i] = v;
          break;
        }
        case DType::UInt16: {
          std::uint16_t v;
          std::memcpy(&v, p, 2);
          out[i] = v;
          break;
        }
        case DType::Int32: {
          std::int32_t v;
          std::memcpy(&v, p, 4);
          out[i] = v;
          break;
        }
        case DType::UInt32: {
          std::uint32_t v;
          std::memcpy(&v, p, 4);
          out[i] = v;
          break;
        }
        case DType::Int64: {
          std::int64_t v;
          std::memcpy(&v, p, 8);
          out[i] = v;
          break;
        }
        default: {
          std::uint64_t v;
          std::memcpy(&v, p, 8);
          out[i] = v > INT64_MAX ? -1 : static_cast<std::int64_t>(v);
        }
      }
    }
    return out;
  }
  // A numeric data element of exactly `count` elements (extra elements ignored), as stored.
  Array read_numeric(Cursor& c, std::size_t count, const char* what) const {
    Raw r = read_numeric_raw(c, count, what);
    if (!r.view) return r.owned;
    Array a = Array::uninitialized(r.dtype, Shape{count});
    std::memcpy(a.raw_data(), r.view, count * dtype_size(r.dtype));
    return a;
  }

  Value read_matrix(Cursor& c, int depth, MatrixInfo* info) const {
    if (depth > kMaxClassicDepth)
      throw Bad("cells and structs nested deeper than " + std::to_string(kMaxClassicDepth) + " levels");
    if (c.left() == 0) return Value(Array());  // an empty miMATRIX: MATLAB's empty cell element
    Tag ft = read_tag(c);
    if ((ft.type != miUINT32 && ft.type != miINT32) || ft.nbytes < 8) throw Bad("array flags missing");
    std::uint8_t fb[8];
    read_payload(c, ft, fb, 8);
    const std::uint32_t flags = u32(fb);
    const std::uint32_t cls = flags & 0xFF;
    const bool is_complex = flags & 0x800, is_global = flags & 0x400, is_logical = flags & 0x200;
    if (info) info->global = is_global;

    if (cls == mxOPAQUE) {  // no dimensions: name, type system, class name, then its data
      std::string name = read_bytes_element(c);
      if (info) info->name = latin1_to_utf8(name);
      std::string system = read_bytes_element(c);
      std::string class_name = latin1_to_utf8(read_bytes_element(c));
      c.finish();
      return Value(Other{"opaque",
                         "<opaque " + latin1_to_utf8(system) + " object of class " + quoted_form(class_name) + ">",
                         nullptr});
    }

    auto raw_dims = read_ints(c, 64);
    if (raw_dims.empty()) throw Bad("array without dimensions");
    std::vector<std::size_t> dims;
    for (auto d : raw_dims) {
      if (d < 0) throw Bad("negative dimension " + std::to_string(d));
      dims.push_back(static_cast<std::size_t>(d));
    }
    const std::size_t numel = product(dims);
    std::string name = latin1_to_utf8(read_bytes_element(c));
    if (info) info->name = name;

    if (cls >= mxDOUBLE && cls <= mxUINT64) return read_numeric_matrix(c, dims, numel, is_complex, is_logical);
    switch (cls) {
      case mxCHAR: return read_char(c, dims, numel);
      case mxCELL: return read_cell(c, dims, numel, depth);
      case mxSTRUCT: return read_struct(c, dims, numel, depth);
      case mxOBJECT: {
        std::string class_name = latin1_to_utf8(read_bytes_element(c));
        Value v = read_struct(c, dims, numel, depth);
        return Value(Other{"object", "<MATLAB object of class " + quoted_form(class_name) + ">",
                           std::make_shared<const Value>(std::move(v))});
      }
      case mxSPARSE: return read_sparse(c, dims, is_complex, is_logical);
      case mxFUNCTION: {
        Value inner = read_element_matrix(c, depth + 1);
        return Value(
            Other{"function_handle", "<MATLAB function handle>", std::make_shared<const Value>(std::move(inner))});
      }
      default: throw Bad("unknown array class " + std::to_string(cls));
    }
  }

  Value read_element_matrix(Cursor& c, int depth) const {
    Tag t = read_tag(c);
    if (t.type != miMATRIX || t.small)
      throw Bad("expected a miMATRIX element, got data type " + std::to_string(t.type));
    Cursor sub = c.sub(t.nbytes);
    Value v = read_matrix(sub, depth, nullptr);
    sub.finish();
    c.skip_padding((8 - t.nbytes % 8) % 8);
    return v;
  }

  // A numeric data element viewed in place when it lies in memory in our byte order and is
  // aligned for its type; otherwise read into an array of its own.
  Raw read_numeric_raw(Cursor& c, std::size_t count, const char* what) const {
    Tag t = read_tag(c);
    DType dt;
    if (!mi_dtype(t.type, dt))
      throw Bad(std::string("unsupported data type ") + std::to_string(t.type) + " for " + what);
    const std::size_t w = dtype_size(dt);
    const std::size_t need = checked_mul(count, w);
    if (need > t.nbytes)
      throw Bad(std::string(what) + " holds " + std::to_string(t.nbytes) + " bytes, the dimensions need " +
                std::to_string(need));
    if (!t.small && !big_ && need > 0) {
      if (const std::uint8_t* p = c.take(0); p && reinterpret_cast<std::uintptr_t>(p) % w == 0) {
        Raw r;
        // An array that fills most of a decoded block takes the block over (no copy); a
        // small one is copied out, so that it never keeps a large block alive.
        if (const Block* b = c.block(); b && need >= b->size / 2) r.owner = b->owner;
        r.view = reinterpret_cast<const std::byte*>(c.take(need));
        r.dtype = dt;
        r.count = count;
        skip_rest(c, t, need);
        return r;
      }
    }
    Array a = Array::uninitialized(dt, Shape{count});
    read_payload(c, t, a.raw_data(), need);
    if (big_ && w > 1) swap_in_place(a.raw_data(), count, w);
    return raw_of(std::move(a));
  }

  Value read_numeric_matrix(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, bool is_complex,
                            bool) const {
    if (numel == 0) return Value(Array());
    if (!is_complex) return finish_numeric(read_numeric_raw(c, numel, "real part"), dims);
    Array re = read_numeric(c, numel, "real part");
    Array im = read_numeric(c, numel, "imaginary part");
    return finish_numeric(combine_complex(re, im), dims);
  }

  static Array combine_complex(const Array& re, const Array& im) {
    const std::size_t n = re.size();
    if (re.dtype() == DType::Float32 && im.dtype() == DType::Float32) {
      Array out = Array::uninitialized(DType::Complex64, Shape{n});
      auto* o = out.data<std::complex<float>>();
      const float* r = re.data<float>();
      const float* i = im.data<float>();
      for (std::size_t k = 0; k < n; ++k) o[k] = {r[k], i[k]};
      return out;
    }
    Array out = Array::uninitialized(DType::Complex128, Shape{n});
    auto* o = out.data<std::complex<double>>();
    for (std::size_t k = 0; k < n; ++k) o[k] = {re.as_double(k), im.as_double(k)};
    return out;
  }

  Value read_char(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel) const {
    if (numel == 0) return Value(Array());
    Tag t = read_tag(c);
    if (numel > t.nbytes) throw Bad("char data holds fewer characters than its dimensions");
    std::vector<std::uint32_t> codes;
    bool utf16 = false;
    switch (t.type) {
      case miUINT8:
      case miINT8: {
        std::string b(numel, '\0');
        read_payload(c, t, b.data(), numel);
        codes.assign(b.begin(), b.end());
        for (auto& x : codes) x &= 0xFF;
        break;
      }
      case miUTF8: {
        std::string b(t.nbytes, '\0');
        read_payload(c, t, b.data(), t.nbytes);
        if (b.size() == numel) return utf8_rows(b, dims);  // one byte per element (Octave): rows decode
        auto cps = utf8::decode(b);                        // one element per character
        if (cps.size() < numel) throw Bad("char data holds fewer characters than its dimensions");
        codes.assign(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(numel));
        break;
      }
      case miUINT16:
      case miINT16:
      case miUTF16: {
        Array a = read_numeric(c, numel, "char data", t);
        codes.resize(numel);
        const auto* p = reinterpret_cast<const std::uint16_t*>(a.raw_data());
        for (std::size_t i = 0; i < numel; ++i) codes[i] = p[i];
        utf16 = true;
        break;
      }
      case miUINT32:
      case miINT32:
      case miUTF32: {
        Array a = read_numeric(c, numel, "char data", t);
        codes.resize(numel);
        const auto* p = reinterpret_cast<const std::uint32_t*>(a.raw_data());
        for (std::size_t i = 0; i < numel; ++i) codes[i] = p[i];
        break;
      }
      default: throw Bad("unsupported data type " + std::to_string(t.type) + " for char data");
    }
    return chars_to_value(codes, dims, utf16);
  }

  // read_numeric with the tag already read and a width taken from the data type.
  Array read_numeric(Cursor& c, std::size_t count, const char* what, const Tag& t) const {
    std::size_t w = (t.type == miUINT16 || t.type == miINT16 || t.type == miUTF16) ? 2 : 4;
    const std::size_t need = checked_mul(count, w);
    if (need > t.nbytes) throw Bad(std::string(what) + " holds fewer bytes than its dimensions need");
    Array a(w == 2 ? DType::UInt16 : DType::UInt32, Shape{count});
    read_payload(c, t, a.raw_data(), need);
    if (big_) swap_in_place(a.raw_data(), count, w);
    return a;
  }

  // Bytes that are one element each, every row (text) decoded as UTF-8 on its own.
  static Value utf8_rows(const std::string& bytes, const std::vector<std::size_t>& dims) {
    const std::size_t len = dims.back();
    std::vector<std::size_t> outer(dims.begin(), dims.end() - 1);
    const std::size_t rows = bytes.size() / len;
    std::vector<std::size_t> ids(rows), base(rows);
    for (std::size_t i = 0; i < rows; ++i) ids[i] = i;
    to_rowmajor(ids.data(), base.data(), outer);
    std::vector<std::u32string> texts(rows);
    std::size_t width = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      std::string row(len, '\0');
      for (std::size_t l = 0; l < len; ++l) row[l] = bytes[base[r] + l * rows];
      auto cps = utf8::decode(row);
      texts[r].assign(cps.begin(), cps.end());
      width = std::max(width, texts[r].size());
    }
    return texts_to_value(texts, outer, width);
  }

  Value read_cell(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, int depth) const {
    if (checked_mul(numel, 8) > c.left())
      throw Bad("cell array of " + std::to_string(numel) + " elements exceeds its element");
    std::vector<Value> cells;
    cells.reserve(numel);
    for (std::size_t i = 0; i < numel; ++i) cells.push_back(read_element_matrix(c, depth + 1));
    if (numel == 0) return Value(Array());
    if (numel == 1) return std::move(cells[0]);
    Shape s = squeezed(dims);
    auto rows = values_rowmajor(cells, s);
    if (rows[0].is_map()) return nest_rows(rows, s);
    Array a(DType::Object, s);
    std::move(rows.begin(), rows.end(), a.objects());
    return Value(a);
  }

  Value read_struct(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, int depth) const {
    auto len_el = read_ints(c, 1);
    if (len_el.size() != 1 || len_el[0] < 0) throw Bad("struct field name length missing");
    const std::size_t len = static_cast<std::size_t>(len_el[0]);
    std::string names_raw = read_bytes_element(c);
    std::vector<std::string> fields;
    if (len > 0) {
      for (std::size_t i = 0; i + len <= names_raw.size(); i += len) {
        std::string_view f(names_raw.data() + i, len);
        f = f.substr(0, f.find('\0'));
        fields.push_back(latin1_to_utf8(f));
      }
    } else if (!names_raw.empty()) {
      throw Bad("struct field names without a name length");
    }
    if (checked_mul(checked_mul(numel, fields.size()), 8) > c.left())
      throw Bad("struct array of " + std::to_string(numel) + " elements exceeds its element");
    if (fields.empty() && numel > 65536)
      throw Bad("struct array of " + std::to_string(numel) + " elements without fields");
    std::vector<Value> elems;
    elems.reserve(numel);
    for (std::size_t e = 0; e < numel; ++e) {
      StructMap m;
      for (const auto& f : fields) m.insert_or_assign(f, read_element_matrix(c, depth + 1));
      elems.emplace_back(std::move(m));
    }
    if (numel == 0) return Value(Array());
    if (numel == 1) return std::move(elems[0]);
    Shape s = squeezed(dims);
    return nest_rows(values_rowmajor(elems, s), s);
  }

  Value read_sparse(Cursor& c, const std::vector<std::size_t>& dims, bool is_complex, bool is_logical) const {
    if (dims.size() != 2) throw Bad("sparse matrix with " + std::to_string(dims.size()) + " dimensions");
    const std::size_t m = dims[0], n = dims[1];
    Array ir = read_int32_vector(c, "row indices");
    Array jc = read_int32_vector(c, "column starts");
    if (jc.size() < checked_add(n, 1)) throw Bad("sparse column starts shorter than its columns");
    const auto* jp = jc.data<std::int32_t>();
    const auto* ip = ir.data<std::int32_t>();
    for (std::size_t j = 0; j < n; ++j)
      if (jp[j] < 0 || jp[j + 1] < jp[j]) throw Bad("sparse column starts out of order");
    const std::size_t nnz = static_cast<std::size_t>(jp[n]);
    if (jp[0] != 0 || nnz > ir.size()) throw Bad("sparse matrix holds more entries than row indices");
    for (std::size_t k = 0; k < nnz; ++k)
      if (ip[k] < 0 || static_cast<std::size_t>(ip[k]) >= m) throw Bad("sparse row index out of range");
    Array data = read_numeric(c, nnz, "sparse data");
    if (is_complex) data = combine_complex(data, read_numeric(c, nnz, "sparse imaginary part"));
    if (is_logical) data = data.astype(DType::Bool);
    Array indices(DType::Int64, Shape{nnz}), indptr(DType::Int64, Shape{n + 1});
    for (std::size_t k = 0; k < nnz; ++k) indices.data<std::int64_t>()[k] = ip[k];
    for (std::size_t j = 0; j <= n; ++j) indptr.data<std::int64_t>()[j] = jp[j];
    Array shape(DType::Int64, Shape{2});
    shape.data<std::int64_t>()[0] = static_cast<std::int64_t>(m);
    shape.data<std::int64_t>()[1] = static_cast<std::int64_t>(n);
    StructMap payload{
        {"shape", Value(shape)}, {"indices", Value(indices)}, {"indptr", Value(indptr)}, {"data", Value(data)}};
    std::string desc = "<" + std::to_string(m) + "x" + std::to_string(n) + " sparse matrix of type " +
                       quoted_form(data.dtype_name()) + " with " + std::to_string(nnz) +
                       " stored elements in Compressed Sparse Column format>";
    return Value(Other{"sparse", desc, std::make_shared<const Value>(Value(std::move(payload)))});
  }

  Array read_int32_vector(Cursor& c, const char* what) const {
    Tag t = read_tag(c);
    if (t.type != miINT32 && t.type != miUINT32) throw Bad(std::string("sparse ") + what + " are not 32-bit integers");
    const std::size_t count = t.nbytes / 4;
    Array a(DType::Int32, Shape{count});
    read_payload(c, t, a.raw_data(), count * 4);
    if (big_) swap_in_place(a.raw_data(), count, 4);
    return a;
  }

 private:
  bool big_;
};

// ---- the file front -----------------------------------------------------------------------

// Where the bytes come from: memory (tests, fuzzing) or a file read region by region.
class Input {
 public:
  virtual ~Input() = default;
  virtual std::uint64_t size() const = 0;
  virtual void read_at(std::uint64_t offset, void* dst, std::size_t n) const = 0;
  virtual std::unique_ptr<Source> open(std::uint64_t offset, std::uint64_t n) const = 0;
  /// n bytes at offset: a view into memory, or read into `storage`.
  virtual std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t n,
                                              std::vector<std::uint8_t>& storage) const {
    storage.resize(n);
    read_at(offset, storage.data(), n);
    return storage;
  }
  /// The bytes [offset, offset + n) will not be read again (a mapped file drops their pages).
  virtual void release(std::uint64_t, std::uint64_t) const {}
};

class MemoryInput final : public Input {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
    ByteReader r(bytes_);
    r.seek(offset);
    std::memcpy(dst, r.read_bytes(n).data(), n);
  }
  std::unique_ptr<Source> open(std::uint64_t offset, std::uint64_t n) const override {
    return std::make_unique<MemorySource>(bytes_.subspan(offset, n));
  }
  std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>&) const override {
    return bytes_.subspan(offset, n);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A file mapped read-only. Regions are released once parsed, so that the pages of the
// file do not stay resident beside the arrays decoded from them.
class MappedInput final : public Input {
 public:
  MappedInput(const std::uint8_t* data, std::size_t size) : mem_({data, size}), data_(data), size_(size) {}
  std::uint64_t size() const override { return size_; }
  void read_at(std::uint64_t offset, void* dst, std::size_t n) const override { mem_.read_at(offset, dst, n); }
  std::unique_ptr<Source> open(std::uint64_t offset, std::uint64_t n) const override { return mem_.open(offset, n); }
  std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t n,
                                      std::vector<std::uint8_t>& st) const override {
    return mem_.bytes(offset, n, st);
  }
  void release(std::uint64_t offset, std::uint64_t n) const override {
    if (offset <= size_ && n <= size_ - offset) release_mapped_pages(data_ + offset, static_cast<std::size_t>(n));
  }

 private:
  MemoryInput mem_;
  const std::uint8_t* data_;
  std::size_t size_;
};

class FileInput final : public Input {
 public:
  FileInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
    if (offset > size_ || n > size_ - offset) throw Bad("file ended early");
    FileSource(fd_, offset, n).read(dst, n);
  }
  std::unique_ptr<Source> open(std::uint64_t offset, std::uint64_t n) const override {
    return std::make_unique<FileSource>(fd_, offset, n);
  }

 private:
  int fd_;
  std::uint64_t size_;
};

struct ParsedVar {
  MatrixInfo info;
  Value value;
};

struct ElementRef {
  std::uint64_t offset;  // of the data, after the tag
  std::uint32_t type;
  std::uint32_t nbytes;
};

// The largest expansion deflate allows is about 1032:1; a compressed element that claims more
// is refused before anything is allocated.
constexpr std::uint64_t kMaxInflateRatio = 1032;
#ifdef TAVELIN_HAVE_LIBDEFLATE
// One decompressor per parsing thread.
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Decompressor() {
    if (!d) throw std::bad_alloc();
  }
  ~Decompressor() { libdeflate_free_decompressor(d); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
};
#endif

ParsedVar parse_element(const Input& in, const ElementRef& e, const Level5& l5) {
  ParsedVar out;
  if (e.type == miMATRIX) {
    auto src = in.open(e.offset, e.nbytes);
    Cursor c(*src, e.nbytes);
    out.value = l5.read_matrix(c, 0, &out.info);
    return out;
  }
  if (e.type != miCOMPRESSED) throw Bad("Expecting miMATRIX type here, got " + std::to_string(e.type));
  auto src = in.open(e.offset, e.nbytes);
  InflateSource inflate(*src, e.nbytes);
  std::uint8_t tag[8];
  inflate.read(tag, 8);
  const std::uint32_t type = l5.u32(tag), size = l5.u32(tag + 4);
  if (type != miMATRIX) throw Bad("compressed element holds data type " + std::to_string(type) + ", not miMATRIX");
  if (static_cast<std::uint64_t>(size) + 8 > static_cast<std::uint64_t>(e.nbytes) * kMaxInflateRatio + 64)
    throw Bad("compressed element of " + std::to_string(e.nbytes) + " bytes claims " + std::to_string(size) +
              " bytes of data");
#ifdef TAVELIN_HAVE_LIBDEFLATE
  // Inflating the whole element in one call is several times faster than zlib's stream. The
  // block is the size the element declares (bounded above by what deflate can expand to), and
  // a vector that fills it becomes the array itself, so this costs no memory over streaming.
  // Streams that hold more than they declare, or that libdeflate refuses, go through the zlib
  // stream, which stops at the declared size and names the fault.
  {
    thread_local Decompressor dec;
    const std::size_t avail = std::size_t{size} + 8;
    auto block_array = std::make_shared<const Array>(Array::uninitialized(DType::UInt8, Shape{avail}));
    auto* buf = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(block_array->raw_data()));
    std::size_t got = 0;
    std::vector<std::uint8_t> storage;
    auto comp = in.bytes(e.offset, e.nbytes, storage);
    const libdeflate_result rc = libdeflate_zlib_decompress(dec.d, comp.data(), comp.size(), buf, avail, &got);
    if (rc == LIBDEFLATE_SUCCESS) {
      storage = {};
      in.release(e.offset, e.nbytes);
      if (got < 8) throw Bad("compressed data ends before the size its element declares");
      const Block block{block_array, got};
      MemorySource mem({buf + 8, got - 8}, &block);
      Cursor c(mem, size);
      out.value = l5.read_matrix(c, 0, &out.info);
      return out;
    }
  }
#endif
  Cursor c(inflate, size);
  out.value = l5.read_matrix(c, 0, &out.info);
  return out;
}

MatFile read_level5(const Input& in, const std::string& display) {
  if (in.size() < 128) throw Bad("file shorter than the 128-byte MAT header");
  std::uint8_t header[128];
  in.read_at(0, header, 128);
  bool big;
  if (header[126] == 'I' && header[127] == 'M')
    big = false;
  else if (header[126] == 'M' && header[127] == 'I')
    big = true;
  else
    throw Bad("not a MAT file (no level-5 byte-order mark)");
  std::uint16_t version;
  std::memcpy(&version, header + 124, 2);
  if (big) version = byteswap_value(version);
  const int major = version >> 8, minor = version & 0xFF;
  if (major != 1 && major != 2)
    throw Bad("Unknown mat file type, version " + std::to_string(major) + ", " + std::to_string(minor));
  if (major == 2) throw Bad("an HDF5-based (v7.3) MAT file header without HDF5 data");
  Level5 l5(big);

  MatFile mf;
  mf.path = display;
  mf.format = "classic";
  std::string_view text(reinterpret_cast<const char*>(header), 116);
  const char* ws = " \t\n\0";
  std::string_view strip(ws, 4);
  auto b = text.find_first_not_of(strip);
  text = b == std::string_view::npos ? std::string_view{} : text.substr(b, text.find_last_not_of(strip) - b + 1);
  mf.meta.insert_or_assign("__header__", Value(latin1_to_utf8(text)));
  mf.meta.insert_or_assign("__version__", Value(std::to_string(major) + "." + std::to_string(minor)));
  mf.meta.insert_or_assign("__globals__", Value(Sequence{}));

  // Scan the element tags; the elements themselves are parsed afterwards, in parallel.
  std::vector<ElementRef> elements;
  std::uint64_t pos = 128, total = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 8) throw Bad("truncated element tag at offset " + std::to_string(pos));
    std::uint8_t t[8];
    in.read_at(pos, t, 8);
    ElementRef e{pos + 8, l5.u32(t), l5.u32(t + 4)};
    if (e.type >> 16) throw Bad("unexpected small data element at offset " + std::to_string(pos));
    if (e.nbytes > in.size() - pos - 8)
      throw Bad("element at offset " + std::to_string(pos) + " claims " + std::to_string(e.nbytes) + " bytes, only " +
                std::to_string(in.size() - pos - 8) + " remain");
    elements.push_back(e);
    total += e.nbytes;
    pos += 8 + e.nbytes;
  }

  std::vector<ParsedVar> vars(elements.size());
  std::vector<std::exception_ptr> errors(elements.size());
  // Largest first, so that the two threads finish together.
  std::vector<std::size_t> order(elements.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return elements[a].nbytes > elements[b].nbytes; });
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < elements.size();) {
      const std::size_t i = order[k];
      try {
        vars[i] = parse_element(in, elements[i], l5);
        in.release(elements[i].offset, elements[i].nbytes);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (elements.size() >= 2 && total >= (4u << 20) && cores >= 2) {
    std::thread helper(work);
    work();
    helper.join();
  } else {
    work();
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);

  auto& globals = mf.meta.at("__globals__").sequence();
  for (auto& v : vars) {
    std::string name = v.info.name.empty() ? "__function_workspace__" : v.info.name;
    if (v.info.global) globals.emplace_back(name);
    if (name.rfind("__", 0) == 0)
      mf.meta.insert_or_assign(name, std::move(v.value));
    else
      mf.variables.insert_or_assign(name, std::move(v.value));
  }
  return mf;
}

// ---- level 4 ------------------------------------------------------------------------------

MatFile read_level4(const Input& in, const std::string& display) {
  MatFile mf;
  mf.path = display;
  mf.format = "classic";
  std::uint8_t first[4];
  in.read_at(0, first, 4);
  std::int32_t mopt0;
  std::memcpy(&mopt0, first, 4);
  const bool big = !(mopt0 == 0 || (mopt0 > 0 && mopt0 <= 5000));
  auto src = in.open(0, in.size());
  Cursor c(*src, in.size());
  while (c.left() > 0) {
    std::int32_t h[5];
    c.read(h, sizeof h);
    if (big)
      for (auto& x : h) x = byteswap_value(x);
    const std::int32_t mopt = h[0], mrows = h[1], ncols = h[2], imagf = h[3], namlen = h[4];
    if (mopt < 0 || mopt > 4999) throw Bad("bad level-4 matrix type " + std::to_string(mopt));
    const int M = mopt / 1000, O = mopt / 100 % 10, P = mopt / 10 % 10, T = mopt % 10;
    if (M > 1) throw Bad("VAX and Cray number formats are not supported");
    if (O != 0) throw Bad("O in MOPT integer should be 0, wrong format?");
    if (P > 5 || T > 2) throw Bad("bad level-4 matrix type " + std::to_string(mopt));
    if (mrows < 0 || ncols < 0 || namlen < 1) throw Bad("bad level-4 matrix header");
    c.need(static_cast<std::size_t>(namlen));
    std::string name(static_cast<std::size_t>(namlen), '\0');
    c.read(name.data(), name.size());
    auto nb = name.find_first_not_of('\0');
    name = nb == std::string::npos ? std::string() : name.substr(nb, name.find_last_not_of('\0') - nb + 1);
    name = latin1_to_utf8(name);

    static const DType kP[] = {DType::Float64, DType::Float32, DType::Int32, DType::Int16, DType::UInt16, DType::UInt8};
    const DType dt = kP[P];
    const std::vector<std::size_t> dims{static_cast<std::size_t>(mrows), static_cast<std::size_t>(ncols)};
    const std::size_t numel = product(dims);
    auto read_part = [&] {
      const std::size_t w = dtype_size(dt);
      c.need(checked_mul(numel, w));
      Array a(dt, Shape{numel});
      c.read(a.raw_data(), numel * w);
      if (big && w > 1) swap_in_place(a.raw_data(), numel, w);
      return a;
    };
    Array re = read_part();
    Value value;
    if (T == 1) {  // text: each element a character code
      if (imagf == 1) read_part();
      std::vector<std::uint32_t> codes(numel);
      for (std::size_t i = 0; i < numel; ++i) {
        // The low byte of the number, as numpy's cast gives it; NaN and numbers beyond the
        // 64-bit range (which no writer stores as text) read as code 0.
        const double d = re.as_double(i);
        codes[i] = d > -9.2e18 && d < 9.2e18 ? static_cast<std::uint8_t>(static_cast<std::int64_t>(d)) : 0;
      }
      value = chars_to_value(codes, dims, false);
    } else if (T == 2) {  // sparse: rows of (i, j, re[, im]), the last row the dimensions
      if (imagf == 1) read_part();
      if (mrows < 1 || (ncols != 3 && ncols != 4)) throw Bad("bad level-4 sparse matrix");
      const std::size_t nnz = static_cast<std::size_t>(mrows) - 1, rows = static_cast<std::size_t>(mrows);
      const double m = re.as_double(nnz), n = re.as_double(rows + nnz);
      if (!(m >= 0 && n >= 0 && m < 2147483648.0 && n < 2147483648.0)) throw Bad("bad level-4 sparse dimensions");
      Array row(DType::Int64, Shape{nnz}), col(DType::Int64, Shape{nnz});
      Array data(ncols == 4 ? DType::Complex128 : DType::Float64, Shape{nnz});
      for (std::size_t k = 0; k < nnz; ++k) {
        const double i = re.as_double(k), j = re.as_double(rows + k);
        if (!(i >= 1 && i <= m && j >= 1 && j <= n)) throw Bad("level-4 sparse index out of range");
        row.data<std::int64_t>()[k] = static_cast<std::int64_t>(i) - 1;
        col.data<std::int64_t>()[k] = static_cast<std::int64_t>(j) - 1;
        if (ncols == 4)
          data.data<std::complex<double>>()[k] = {re.as_double(2 * rows + k), re.as_double(3 * rows + k)};
        else
          data.data<double>()[k] = re.as_double(2 * rows + k);
      }
      Array shape(DType::Int64, Shape{2});
      shape.data<std::int64_t>()[0] = static_cast<std::int64_t>(m);
      shape.data<std::int64_t>()[1] = static_cast<std::int64_t>(n);
      std::string desc = "<" + std::to_string(static_cast<std::int64_t>(m)) + "x" +
                         std::to_string(static_cast<std::int64_t>(n)) + " sparse matrix of type " +
                         quoted_form(data.dtype_name()) + " with " + std::to_string(nnz) +
                         " stored elements in COOrdinate format>";
      StructMap payload{{"shape", Value(shape)}, {"row", Value(row)}, {"col", Value(col)}, {"data", Value(data)}};
      value = Value(Other{"sparse", desc, std::make_shared<const Value>(Value(std::move(payload)))});
    } else if (imagf == 1) {
      Array im = read_part();
      value = finish_numeric(Level5::combine_complex(re, im), dims);
    } else {
      value = finish_numeric(std::move(re), dims);
    }
    if (name.rfind("__", 0) == 0)
      mf.meta.insert_or_assign(name, std::move(value));
    else
      mf.variables.insert_or_assign(name, std::move(value));
  }
  return mf;
}

MatFile read_classic(const Input& in, const std::string& display) {
  try {
    if (in.size() < 4) throw Bad("Mat file appears to be empty");
    std::uint8_t first[4];
    in.read_at(0, first, 4);
    if (first[0] == 0 || first[1] == 0 || first[2] == 0 || first[3] == 0) return read_level4(in, display);
    return read_level5(in, display);
  } catch (const TruncatedError& e) {
    throw InvalidValueError("Cannot read MAT file " + display + ": " + e.what());
  } catch (const std::length_error& e) {
    throw InvalidValueError("Cannot read MAT file " + display + ": array too large");
  } catch (const std::bad_alloc&) {
    throw InvalidValueError("Cannot read MAT file " + display + ": out of memory");
  }
}

}  // namespace

Value texts_to_value(const std::vector<std::u32string>& texts, const std::vector<std::size_t>& outer,
                     std::size_t width) {
  Shape s = squeezed(outer);
  if (s.empty() && texts.size() == 1) {
    std::u32string t = texts[0];
    while (!t.empty() && t.back() == 0) t.pop_back();
    std::string out;
    for (char32_t c : t) utf8::append(out, c);
    return Value(out);
  }
  if (s.empty()) s = Shape{texts.size()};
  Array a(DType::Unicode, s, width);
  char32_t* p = a.data<char32_t>();
  for (std::size_t i = 0; i < texts.size(); ++i)
    std::copy(texts[i].begin(), texts[i].begin() + static_cast<std::ptrdiff_t>(std::min(width, texts[i].size())),
              p + i * width);
  return Value(a);
}

}  // namespace mat

MatFile _load_classic_mat_bytes(std::span<const std::uint8_t> bytes, const std::string& name) {
  return mat::read_classic(mat::MemoryInput(bytes), name);
}

MatFile _load_classic_mat(const PathLike& path) {
  const std::string display = path_text(path);
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw RuntimeError("Cannot open " + display + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw RuntimeError("Cannot open " + display + ": " + std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  struct Map {
    void* p = MAP_FAILED;
    std::size_t n = 0;
    ~Map() {
      if (p != MAP_FAILED) ::munmap(p, n);
    }
  } map;
  if (S_ISREG(st.st_mode) && size > 0 && size <= SIZE_MAX) {
    map.n = static_cast<std::size_t>(size);
    map.p = ::mmap(nullptr, map.n, PROT_READ, MAP_PRIVATE, f.fd, 0);
  }
  MatFile mf = map.p != MAP_FAILED
                   ? mat::read_classic(mat::MappedInput(static_cast<const std::uint8_t*>(map.p), map.n), display)
                   : mat::read_classic(mat::FileInput(f.fd, size), display);
  mf.path = path;
  return mf;
}

}  // namespace Tavelin_Halvern
