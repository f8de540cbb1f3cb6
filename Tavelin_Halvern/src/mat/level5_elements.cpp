// Level-5 data elements: tags, and the arrays of every class inside a miMATRIX element.

#include <algorithm>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "mat/array_order.hpp"
#include "mat/level5.hpp"
#include "mat/mat_codes.hpp"
#include "mat/mat_internal.hpp"

namespace Tavelin_Halvern::mat {

namespace {

// Maps the ten numeric data types to array types and returns false for any other type, such as
// miMATRIX or miUTF8, which each caller turns into its own error.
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

}  // namespace

// The call always consumes eight bytes. A nonzero upper half of the first word marks the small
// format: the low half is the type, the upper half the byte count, and the data sits in the second
// word. Example: first word 0x00030002 gives type 2 with 3 bytes. Otherwise the second word is the
// size, passed to need before any payload is read.
Tag Level5::read_tag(Cursor& c) const {
  std::uint8_t b[8];
  c.read(b, 8);
  Tag t;
  std::uint32_t first = u32(b);
  if (first >> 16) {  // small data element: type and size share the first word
    t.small = true;
    t.type = first & 0xFFFF;
    t.nbytes = first >> 16;
    // inline_data has room for only four bytes, so any larger small-format count is rejected.
    if (t.nbytes > 4) throw Bad("small data element claims " + std::to_string(t.nbytes) + " bytes");
    std::memcpy(t.inline_data, b + 4, 4);
  } else {
    t.type = first;
    t.nbytes = u32(b + 4);
    c.need(t.nbytes);
  }
  return t;
}

void Level5::read_payload(Cursor& c, const Tag& t, void* dst, std::size_t n) const {
  // Asking for more bytes than the tag declares fails here, so callers may pass a count taken from
  // the file.
  if (n > t.nbytes) throw Bad("element holds " + std::to_string(t.nbytes) + " bytes, " + std::to_string(n) + " needed");
  // A small element's data came with its 8-byte tag, so nothing further is consumed from the
  // cursor.
  if (t.small) {
    if (n) std::memcpy(dst, t.inline_data, n);
    return;
  }
  c.read(dst, n);
  skip_rest(c, t, n);
}

// Requires consumed <= nbytes. Padding rounds the element up to a multiple of 8: nbytes 13 skips 3
// padding bytes, and the outer % 8 makes an exact multiple of 8 skip 0 rather than 8.
void Level5::skip_rest(Cursor& c, const Tag& t, std::size_t consumed) const {
  if (t.small) return;
  c.skip(t.nbytes - consumed);
  c.skip_padding((8 - t.nbytes % 8) % 8);
}

// Accepts only miINT8, miUINT8 and miUTF8 and returns the whole declared payload unconverted;
// `utf8` tells the caller which decoding to apply.
std::string Level5::read_bytes_element(Cursor& c, bool* utf8) const {
  Tag t = read_tag(c);
  if (t.type != miINT8 && t.type != miUINT8 && t.type != miUTF8)
    throw Bad("expected a name or text element, got data type " + std::to_string(t.type));
  std::string s(t.nbytes, '\0');
  read_payload(c, t, s.data(), t.nbytes);
  if (utf8) *utf8 = t.type == miUTF8;
  return s;
}

std::string Level5::read_text_element(Cursor& c) const {
  bool utf8 = false;
  std::string s = read_bytes_element(c, &utf8);
  return as_text(s, utf8);
}

std::string Level5::as_text(std::string_view bytes, bool utf8) {
  // Names tagged miUTF8 are UTF-8 (newer MATLAB writes non-ASCII names so); miINT8 is Latin-1.
  return utf8 ? utf8::replace_invalid(bytes) : latin1_to_utf8(bytes);
}

// The count is the byte size divided by the width, and any partial trailing value is skipped along
// with the padding; e.g. 12 bytes of miINT32 give 3 values. Floating-point types are rejected.
std::vector<std::int64_t> Level5::read_ints(Cursor& c, std::size_t max_count) const {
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
        // Only miUINT64 reaches here; a value above INT64_MAX becomes -1, which read_matrix and
        // read_struct reject as negative.
        out[i] = v > INT64_MAX ? -1 : static_cast<std::int64_t>(v);
      }
    }
  }
  return out;
}

// A view is copied into an array of its own, so the result never points into the cursor's data.
Array Level5::read_numeric(Cursor& c, std::size_t count, const char* what) const {
  Raw r = read_numeric_raw(c, count, what);
  if (!r.view) return r.owned;
  Array a = Array::uninitialized(r.dtype, Shape{count});
  std::memcpy(a.raw_data(), r.view, count * dtype_size(r.dtype));
  return a;
}

// The elements of an array follow a fixed order (flags, then dimensions except for opaque, then
// name, then the class's own elements), and each step reads from where the previous one stopped,
// so the steps cannot be reordered. depth grows by one for each nested cell, field or function
// handle.
Value Level5::read_matrix(Cursor& c, int depth, MatrixInfo* info) const {
  if (depth > kMaxClassicDepth)
    throw Bad("cells and structs nested deeper than " + std::to_string(kMaxClassicDepth) + " levels");
  if (c.left() == 0) return Value(Array());  // an empty miMATRIX: MATLAB's empty cell element
  Tag ft = read_tag(c);
  if ((ft.type != miUINT32 && ft.type != miINT32) || ft.nbytes < 8) throw Bad("array flags missing");
  std::uint8_t fb[8];
  read_payload(c, ft, fb, 8);
  const std::uint32_t flags = u32(fb);
  // The class is the low byte of the first flags word; the second word is read with it but not
  // used.
  const std::uint32_t cls = flags & 0xFF;
  const bool is_complex = flags & kComplexFlag, is_global = flags & kGlobalFlag, is_logical = flags & kLogicalFlag;
  if (info) info->global = is_global;

  if (cls == mxOPAQUE_CLASS) {  // no dimensions: name, type system, class name, then its data
    std::string name = read_text_element(c);
    if (info) info->name = name;
    std::string system = read_text_element(c);
    std::string class_name = read_text_element(c);
    // The object's data after its three texts is not decoded, so the value carries only its
    // description and no payload.
    c.finish();
    return Value(Other{"opaque", "<opaque " + system + " object of class " + quoted_form(class_name) + ">", nullptr});
  }

  // At most 64 dimensions are allowed; a uint64 dimension too large for int64 arrives as -1 and
  // fails the check below.
  auto raw_dims = read_ints(c, 64);
  if (raw_dims.empty()) throw Bad("array without dimensions");
  std::vector<std::size_t> dims;
  for (auto d : raw_dims) {
    if (d < 0) throw Bad("negative dimension " + std::to_string(d));
    dims.push_back(static_cast<std::size_t>(d));
  }
  const std::size_t numel = product(dims);
  std::string name = read_text_element(c);
  if (info) info->name = name;

  // The numeric classes form one contiguous range of class codes, from double to uint64.
  if (cls >= mxDOUBLE_CLASS && cls <= mxUINT64_CLASS)
    return read_numeric_matrix(c, dims, numel, is_complex, is_logical);
  switch (cls) {
    case mxCHAR_CLASS: return read_char(c, dims, numel);
    case mxCELL_CLASS: return read_cell(c, dims, numel, depth);
    case mxSTRUCT_CLASS: return read_struct(c, dims, numel, depth);
    case mxOBJECT_CLASS: {
      std::string class_name = read_text_element(c);
      // An object is its class name followed by the same field layout as a struct.
      Value v = read_struct(c, dims, numel, depth);
      return Value(Other{"object", "<MATLAB object of class " + quoted_form(class_name) + ">",
                         std::make_shared<const Value>(std::move(v))});
    }
    case mxSPARSE_CLASS: return read_sparse(c, dims, is_complex, is_logical);
    case mxFUNCTION_CLASS: {
      // A function handle's contents are one nested miMATRIX element, read one level deeper.
      Value inner = read_element_matrix(c, depth + 1);
      return Value(
          Other{"function_handle", "<MATLAB function handle>", std::make_shared<const Value>(std::move(inner))});
    }
    default: throw Bad("unknown array class " + std::to_string(cls));
  }
}

// A small-format tag cannot hold an array and is rejected. The sub-cursor limits the nested array
// to the nbytes its tag declares, so it cannot read into the elements that follow; once it is
// finished, the padding to 8 bytes is skipped on the outer cursor.
Value Level5::read_element_matrix(Cursor& c, int depth) const {
  Tag t = read_tag(c);
  if (t.type != miMATRIX || t.small) throw Bad("expected a miMATRIX element, got data type " + std::to_string(t.type));
  Cursor sub = c.sub(t.nbytes);
  Value v = read_matrix(sub, depth, nullptr);
  sub.finish();
  c.skip_padding((8 - t.nbytes % 8) % 8);
  return v;
}

Raw Level5::read_numeric_raw(Cursor& c, std::size_t count, const char* what) const {
  return read_numeric_raw(c, count, what, read_tag(c));
}

Raw Level5::read_numeric_raw(Cursor& c, std::size_t count, const char* what, const Tag& t, const char* expected) const {
  DType dt;
  if (!mi_dtype(t.type, dt)) throw Bad(std::string("unsupported data type ") + std::to_string(t.type) + " for " + what);
  const std::size_t w = dtype_size(dt);
  // need is compared with the declared size before anything is read, so an element too short for
  // count values fails with a message naming both sizes.
  const std::size_t need = checked_mul(count, w);
  if (need > t.nbytes)
    throw Bad(std::string(what) + " holds " + std::to_string(t.nbytes) + " bytes of " + mi_name(t.type) + ", " +
              expected + " need " + std::to_string(need) + " (" + std::to_string(count) + " values of " +
              std::to_string(w) + " bytes)");
  // The zero-copy path needs a full-size element in this machine's byte order, a nonempty payload,
  // and a current address aligned to the value width; take(0) is used only to look at that
  // address.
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

Value Level5::read_numeric_matrix(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, bool is_complex,
                                  bool) const {
  // An empty array returns before any data element is read.
  if (numel == 0) return Value(Array());
  // A real array passes its raw view on, so it may stay in the decoded block; a complex array has
  // both parts copied so they can be combined.
  if (!is_complex) return finish_numeric(read_numeric_raw(c, numel, "real part"), dims);
  Array re = read_numeric(c, numel, "real part");
  Array im = read_numeric(c, numel, "imaginary part");
  return finish_numeric(combine_complex(re, im), dims);
}

Value Level5::read_char(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel) const {
  if (numel == 0) return Value(Array());
  Tag t = read_tag(c);
  // In every accepted encoding each character takes at least one byte, so fewer bytes than
  // elements is rejected before anything is read.
  if (numel > t.nbytes) throw Bad("char data holds fewer characters than its dimensions");
  std::vector<std::uint32_t> codes;
  bool utf16 = false;
  switch (t.type) {
    case miUINT8:
    case miINT8: {
      std::string b(numel, '\0');
      read_payload(c, t, b.data(), numel);
      codes.assign(b.begin(), b.end());
      // Where char is signed, the byte 0xE9 is read as -23 and widens to 0xFFFFFFE9; the mask
      // restores 0xE9.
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
      // utf16 is set only for the 16-bit types and is passed on to chars_to_value.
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

Array Level5::read_numeric(Cursor& c, std::size_t count, const char* what, const Tag& t) const {
  // Reached only from read_char with a 16- or 32-bit type: the 16-bit tags get width 2, every
  // other tag width 4, and the values are kept unsigned whatever the tag's sign.
  std::size_t w = (t.type == miUINT16 || t.type == miINT16 || t.type == miUTF16) ? 2 : 4;
  const std::size_t need = checked_mul(count, w);
  if (need > t.nbytes) throw Bad(std::string(what) + " holds fewer bytes than its dimensions need");
  Array a(w == 2 ? DType::UInt16 : DType::UInt32, Shape{count});
  read_payload(c, t, a.raw_data(), need);
  if (big_) swap_in_place(a.raw_data(), count, w);
  return a;
}

// The last dimension is the row length and the bytes are column-major, so a row's bytes lie rows
// apart: for dims {2, 3}, row r's bytes are at base[r], base[r] + 2 and base[r] + 4. Each row is
// decoded on its own, and the longest row in code points sets the width. len is never 0, because
// read_char returns before this for an empty array.
Value Level5::utf8_rows(const std::string& bytes, const std::vector<std::size_t>& dims) {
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

Value Level5::read_cell(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, int depth) const {
  // Every cell needs at least an 8-byte tag, so a count the remaining bytes cannot hold is
  // rejected before the vector is reserved.
  if (checked_mul(numel, 8) > c.left())
    throw Bad("cell array of " + std::to_string(numel) + " elements exceeds its element");
  std::vector<Value> cells;
  cells.reserve(numel);
  for (std::size_t i = 0; i < numel; ++i) cells.push_back(read_element_matrix(c, depth + 1));
  // Cells are read in file order, which is column-major. Zero cells give an empty array and one
  // cell gives its own value; more cells are reordered row-major over the squeezed shape, and they
  // are nested when the first one is a struct.
  if (numel == 0) return Value(Array());
  if (numel == 1) return std::move(cells[0]);
  Shape s = squeezed(dims);
  auto rows = values_rowmajor(cells, s);
  if (rows[0].is_map()) return nest_rows(rows, s);
  Array a(DType::Object, s);
  std::move(rows.begin(), rows.end(), a.objects());
  return Value(a);
}

Value Level5::read_struct(Cursor& c, const std::vector<std::size_t>& dims, std::size_t numel, int depth) const {
  // The name length must be a single integer; a cap of 1 rejects more, and a uint64 too large for
  // int64 arrives as -1.
  auto len_el = read_ints(c, 1);
  if (len_el.size() != 1 || len_el[0] < 0) throw Bad("struct field name length missing");
  const std::size_t len = static_cast<std::size_t>(len_el[0]);
  bool utf8 = false;
  std::string names_raw = read_bytes_element(c, &utf8);
  std::vector<std::string> fields;
  if (len > 0) {
    // Names sit in fixed slots of len bytes, each cut at its first NUL, and a partial slot at the
    // end is ignored. Example: len 32 over 64 bytes gives two names.
    for (std::size_t i = 0; i + len <= names_raw.size(); i += len) {
      std::string_view f(names_raw.data() + i, len);
      f = f.substr(0, f.find('\0'));
      fields.push_back(as_text(f, utf8));
    }
  } else if (!names_raw.empty()) {
    throw Bad("struct field names without a name length");
  }
  // Each field of each element needs at least an 8-byte tag. A struct without fields costs no
  // bytes per element, so its element count is capped separately.
  if (checked_mul(checked_mul(numel, fields.size()), 8) > c.left())
    throw Bad("struct array of " + std::to_string(numel) + " elements exceeds its element");
  if (fields.empty() && numel > 65536)
    throw Bad("struct array of " + std::to_string(numel) + " elements without fields");
  std::vector<Value> elems;
  elems.reserve(numel);
  for (std::size_t e = 0; e < numel; ++e) {
    StructMap m;
    for (const auto& f : fields) {
      // A fault names the field it was found in, down to the innermost struct.
      try {
        m.insert_or_assign(f, read_element_matrix(c, depth + 1));
      } catch (const FieldError& err) {
        throw FieldError(err.reason, f + "." + err.field);
      } catch (const Bad& err) {
        throw FieldError(err.what(), f);
      }
    }
    elems.emplace_back(std::move(m));
  }
  if (numel == 0) return Value(Array());
  // A single element is its field map itself; more elements are arranged row-major and nested over
  // the squeezed shape.
  if (numel == 1) return std::move(elems[0]);
  Shape s = squeezed(dims);
  return nest_rows(values_rowmajor(elems, s), s);
}

// Compressed-column form: row indices, then n + 1 column starts, then the values. Example: a 3x2
// matrix holding (0,0) and (2,1) has column starts {0, 1, 2} and row indices {0, 2}, so nnz is 2.
Value Level5::read_sparse(Cursor& c, const std::vector<std::size_t>& dims, bool is_complex, bool is_logical) const {
  if (dims.size() != 2) throw Bad("sparse matrix with " + std::to_string(dims.size()) + " dimensions");
  const std::size_t m = dims[0], n = dims[1];
  Array ir = read_int32_vector(c, "row indices");
  Array jc = read_int32_vector(c, "column starts");
  if (jc.size() < checked_add(n, 1)) throw Bad("sparse column starts shorter than its columns");
  const auto* jp = jc.data<std::int32_t>();
  const auto* ip = ir.data<std::int32_t>();
  // Column starts must be nonnegative and nondecreasing and must begin at 0; the last one is nnz,
  // which may not exceed the number of row indices read.
  for (std::size_t j = 0; j < n; ++j)
    if (jp[j] < 0 || jp[j + 1] < jp[j]) throw Bad("sparse column starts out of order");
  const std::size_t nnz = static_cast<std::size_t>(jp[n]);
  if (jp[0] != 0 || nnz > ir.size()) throw Bad("sparse matrix holds more entries than row indices");
  for (std::size_t k = 0; k < nnz; ++k)
    if (ip[k] < 0 || static_cast<std::size_t>(ip[k]) >= m) throw Bad("sparse row index out of range");
  Array data = read_sparse_data(c, nnz, is_logical, "sparse data");
  // The imaginary part is read as plain numbers; a logical matrix is turned into Bool only after
  // both parts are read.
  if (is_complex) data = combine_complex(data, read_sparse_data(c, nnz, false, "sparse imaginary part"));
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

Array Level5::read_sparse_data(Cursor& c, std::size_t nnz, bool is_logical, const char* what) const {
  const Tag t = read_tag(c);
  // MATLAB writes a logical sparse matrix's data tagged miDOUBLE but one byte per stored value.
  if (is_logical && t.nbytes == nnz && t.type != miINT8 && t.type != miUINT8) {
    Array a(DType::UInt8, Shape{nnz});
    read_payload(c, t, a.raw_data(), nnz);
    return a;
  }
  Raw r = read_numeric_raw(c, nnz, what, t, "its stored values");
  // A view into the cursor's data is copied into an array of its own.
  if (!r.view) return std::move(r.owned);
  Array a = Array::uninitialized(r.dtype, Shape{nnz});
  if (nnz) std::memcpy(a.raw_data(), r.view, nnz * dtype_size(r.dtype));
  return a;
}

Array Level5::read_int32_vector(Cursor& c, const char* what) const {
  Tag t = read_tag(c);
  if (t.type != miINT32 && t.type != miUINT32) throw Bad(std::string("sparse ") + what + " are not 32-bit integers");
  // The count comes from the byte size, and uint32 data is stored as int32, so a value above
  // INT32_MAX reads as negative and fails read_sparse's range checks.
  const std::size_t count = t.nbytes / 4;
  Array a(DType::Int32, Shape{count});
  read_payload(c, t, a.raw_data(), count * 4);
  if (big_) swap_in_place(a.raw_data(), count, 4);
  return a;
}

}  // namespace Tavelin_Halvern::mat
