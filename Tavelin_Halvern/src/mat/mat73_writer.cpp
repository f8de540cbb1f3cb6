// The v7.3 MAT writer.
//
// A v7.3 file is an HDF5 file behind a 512-byte block that holds MATLAB's header text. Each
// variable is one object at the root, with its class spelled out in "MATLAB_class": numbers,
// logicals (uint8) and chars (UTF-16 units) as datasets whose dimensions are MATLAB's reversed,
// so the stored row-major bytes are MATLAB's column-major order; complex numbers as the compound
// {real, imag}; structs as groups; cells as datasets of object references to their elements,
// which live in "#refs#". An empty array stores its MATLAB dimensions (uint64) and is marked by
// "MATLAB_empty". Datasets past a few KiB are chunked and deflated on every core (h5_chunks.cpp),
// each chunk filled straight from the array when it is compressed: a vector's chunks are runs of
// its buffer, a matrix's are gathered from its rows; nothing is copied whole.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_chunks.hpp"
#include "mat/array_order.hpp"
#include "mat/mat_codes.hpp"
#include "mat/mat_internal.hpp"
#include "mat/mat_write.hpp"
#include "mat/v73.hpp"

namespace Tavelin_Halvern::mat {

namespace {

namespace fs = std::filesystem;

constexpr hsize_t kUserBlock = 512;
// Smaller datasets stay contiguous and unfiltered: deflate gains little on them and a chunk
// index costs more than it saves.
constexpr std::size_t kDeflateFrom = std::size_t{16} << 10;
// Unfiltered data goes to the file in blocks of about this size.
constexpr std::size_t kPlainBlock = std::size_t{4} << 20;

using MatDims = std::vector<std::size_t>;

std::size_t product(const MatDims& d) {
  std::size_t n = 1;
  for (auto x : d) n *= x;
  return n;
}

// The class name of a numeric or boolean dtype; false for others.
bool class_of(DType t, std::string_view& cls) {
  std::uint32_t code = 0, mi = 0;
  if (!mat::class_of(t, code, mi)) return false;
  cls = t == DType::Bool ? std::string_view("logical") : class_name(static_cast<MxClass>(code));
  return true;
}

// The stored type of a numeric dtype: the native type (little-endian hosts only, as the level-5
// writer), logicals as uint8, complex as MATLAB's compound {real, imag}.
h5::Datatype stored_type(DType t) {
  switch (t) {
    case DType::Bool: return h5::copy_type(H5T_NATIVE_UINT8);
    case DType::DateTime64ns: return h5::copy_type(H5T_NATIVE_INT64);
    case DType::Complex64:
    case DType::Complex128: {
      const hid_t part = t == DType::Complex64 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
      const std::size_t sz = H5Tget_size(part);
      h5::Datatype c(h5::check(H5Tcreate(H5T_COMPOUND, 2 * sz), "Unable to create the complex type"));
      h5::check_status(H5Tinsert(c, "real", 0, part), "Unable to create the complex type");
      h5::check_status(H5Tinsert(c, "imag", sz, part), "Unable to create the complex type");
      return c;
    }
    default: return h5::native_type(t);
  }
}

// A dataset creation list, without modification times: they would only make every header larger
// (a cell array is one dataset per element).
h5::PropList creation_list() {
  h5::PropList dcpl(h5::check(H5Pcreate(H5P_DATASET_CREATE), "Unable to create a dataset creation list"));
  h5::check_status(H5Pset_obj_track_times(dcpl, false), "Unable to set the dataset creation list");
  return dcpl;
}

// Link names stored as UTF-8, as h5py and the rest of our writers mark them.
h5::PropList utf8_links() {
  h5::PropList p(h5::check(H5Pcreate(H5P_LINK_CREATE), "Unable to create a property list"));
  h5::check_status(H5Pset_char_encoding(p, H5T_CSET_UTF8), "Unable to set the name encoding");
  return p;
}

// ---- attributes -------------------------------------------------------------------------------

void attribute(h5::Node obj, const char* name, hid_t type, const void* value) {
  h5::Dataspace sp = h5::scalar_space();
  h5::Attribute a(h5::check(H5Acreate2(obj, name, type, sp, H5P_DEFAULT, H5P_DEFAULT), obj,
                            std::string("Unable to create attribute ") + name));
  h5::check_status(H5Awrite(a, type, value), obj, std::string("Unable to write attribute ") + name);
}

// "MATLAB_class": a fixed-length ASCII string of exactly the name's length, as MATLAB writes it.
void class_attribute(h5::Node obj, std::string_view cls) {
  h5::Datatype t = h5::copy_type(H5T_C_S1);
  h5::check_status(H5Tset_size(t, cls.size()), "Unable to make a string type");
  h5::check_status(H5Tset_strpad(t, H5T_STR_NULLTERM), "Unable to make a string type");
  const std::string text(cls);
  attribute(obj, "MATLAB_class", t, text.data());
}

void char_attributes(h5::Node obj) {
  class_attribute(obj, class_name(mxCHAR_CLASS));
  const std::int32_t decode = 2;  // UTF-16 code units
  attribute(obj, "MATLAB_int_decode", H5T_NATIVE_INT32, &decode);
}

// A logical's uint8 data is decoded as 1-byte integers ("MATLAB_int_decode" 1, which libmatio
// needs to take it as logical).
void numeric_attributes(h5::Node obj, std::string_view cls) {
  class_attribute(obj, cls);
  if (cls != "logical") return;
  const std::int32_t decode = 1;
  attribute(obj, "MATLAB_int_decode", H5T_NATIVE_INT32, &decode);
}

// "MATLAB_fields": the field names, each a variable-length sequence of one-byte characters.
void fields_attribute(h5::Node obj, const StructMap& m) {
  h5::Datatype ch = h5::copy_type(H5T_C_S1);
  h5::check_status(H5Tset_size(ch, 1), "Unable to make a string type");
  h5::Datatype t(h5::check(H5Tvlen_create(ch), "Unable to create the field name type"));
  std::vector<hvl_t> names(m.size());
  for (std::size_t i = 0; i < m.size(); ++i)
    names[i] = hvl_t{m.key_at(i).size(), const_cast<char*>(m.key_at(i).data())};  // only read by the write
  h5::Dataspace sp = h5::simple_space(Shape{names.size()});
  h5::Attribute a(h5::check(H5Acreate2(obj, "MATLAB_fields", t, sp, H5P_DEFAULT, H5P_DEFAULT), obj,
                            "Unable to create attribute MATLAB_fields"));
  h5::check_status(H5Awrite(a, t, names.data()), obj, "Unable to write attribute MATLAB_fields");
}

// ---- column-major elements from row-major arrays ----------------------------------------------

// Writes column-major elements [first, first + n) of a row-major array of `shape` to dst.
void gather_colmajor(const std::byte* src, const Shape& shape, std::size_t isz, std::size_t first, std::size_t n,
                     std::byte* dst) {
  auto go = [&](auto tag) {
    using T = decltype(tag);
    const T* s = reinterpret_cast<const T*>(src);
    T* d = reinterpret_cast<T*>(dst);
    if (shape.size() == 2) {
      // Column j of an r × c matrix, rows [i0, i1): a strided read. Whole columns go a tile of
      // 16 columns at a time, so each source row's cache line serves all of them.
      const std::size_t r = shape[0], c = shape[1];
      std::size_t at = first, end = first + n;
      while (at < end) {
        const std::size_t j = at / r, i0 = at % r;
        if (i0 == 0 && end - at >= 16 * r && j + 16 <= c) {
          for (std::size_t i = 0; i < r; ++i)
            for (std::size_t k = 0; k < 16; ++k) d[k * r + i] = s[i * c + j + k];
          d += 16 * r;
          at += 16 * r;
          continue;
        }
        const std::size_t i1 = std::min(r, i0 + (end - at));
        for (std::size_t i = i0; i < i1; ++i) *d++ = s[i * c + j];
        at += i1 - i0;
      }
      return;
    }
    // More dimensions: walk the column-major index, keeping the row-major offset.
    const std::size_t k = shape.size();
    std::vector<std::size_t> stride(k), idx(k);
    std::size_t step = 1;
    for (std::size_t a = k; a-- > 0;) {
      stride[a] = step;
      step *= shape[a];
    }
    std::size_t rest = first, off = 0;
    for (std::size_t a = 0; a < k; ++a) {
      idx[a] = rest % shape[a];
      rest /= shape[a];
      off += idx[a] * stride[a];
    }
    for (std::size_t e = 0; e < n; ++e) {
      d[e] = s[off];
      for (std::size_t a = 0; a < k; ++a) {
        if (++idx[a] < shape[a]) {
          off += stride[a];
          break;
        }
        off -= stride[a] * (shape[a] - 1);
        idx[a] = 0;
      }
    }
  };
  if (!with_word_type(isz, go)) throw InvalidValueError("Cannot store elements of " + std::to_string(isz) + " bytes");
}

// Whether the row-major bytes of `shape` already are its column-major bytes (at most one
// dimension longer than 1).
bool same_in_both_orders(const Shape& shape) {
  return std::count_if(shape.begin(), shape.end(), [](std::size_t d) { return d != 1; }) <= 1;
}

// ---- the writer -----------------------------------------------------------------------------

class Writer73 {
 public:
  Writer73(const h5::File& file, const WriteMatOptions& o) : file_(file), o_(o) {}

  void variable(const MatVariable& v) {
    check_name(v.name);
    if (const auto* m = std::get_if<ColumnMatrix>(&v.value))
      column_matrix(file_, v.name, *m);
    else
      value(file_, v.name, std::get<Value>(v.value), v.name, 0);
  }

  /// Closes "#refs#" (the file is closed only with every object closed).
  void finish() { refs_.reset(); }

 private:
  static void check_name(const std::string& name) {
    if (name.empty() || name == "." || name.find('/') != std::string::npos)
      throw InvalidValueError("Cannot store a variable named " + quoted_form(name) + " in a v7.3 MAT file");
  }

  // `shown`: the name failures give, as the level-5 writer's ("" inside cells and structs).
  void value(h5::Location loc, const std::string& name, const Value& v, std::string_view shown, int depth) {
    if (depth > kMaxV73Depth)
      throw InvalidValueError("Values nested deeper than " + std::to_string(kMaxV73Depth) +
                              " levels cannot be read back from a v7.3 MAT file");
    auto fail = [&](const std::string& what) {
      throw InvalidValueError("Cannot store " + what + " in a MAT file (variable " + quoted_form(std::string(shown)) +
                              ")");
    };
    struct Visitor {
      Writer73& w;
      h5::Location loc;
      const std::string& name;
      std::string_view shown;
      int depth;
      const std::function<void(const std::string&)>& fail;
      void operator()(const Array& a) { w.array(loc, name, a, shown, depth); }
      void operator()(const Scalar& s) { w.array(loc, name, scalar_to_array(s), shown, depth); }
      void operator()(const std::string& t) { w.char_rows(loc, name, {t}, false); }
      void operator()(const StructMap& m) { w.structure(loc, name, m, depth); }
      void operator()(const Absent&) { fail("an absent value"); }
      void operator()(const ByteString&) { fail("a byte string"); }
      void operator()(const Sequence&) { fail("a sequence"); }
      void operator()(const Other& o) { fail("a value of kind " + o.kind); }
    };
    const std::function<void(const std::string&)> failing = fail;
    std::visit(Visitor{*this, loc, name, shown, depth, failing}, v.variant());
  }

  void array(h5::Location loc, const std::string& name, const Array& a, std::string_view shown, int depth) {
    if (a.dtype() == DType::Object) return cell(loc, name, a, depth);
    if (a.dtype() == DType::Unicode || a.dtype() == DType::Bytes) {
      std::vector<std::string> rows;
      for (std::size_t i = 0; i < a.size(); ++i)
        rows.push_back(a.dtype() == DType::Unicode ? a.text_at(i) : a.bytes_at(i));
      return char_rows(loc, name, rows, a.dtype() == DType::Bytes);
    }
    std::string_view cls;
    if (!class_of(a.dtype(), cls))
      throw InvalidValueError("Cannot store an array of " + a.dtype_name() + " in a MAT file (variable " +
                              quoted_form(std::string(shown)) + ")");
    const MatDims dims = matlab_dims(a.shape());
    if (product(dims) == 0) return empty(loc, name, cls, dims, false);
    const std::size_t isz = a.itemsize();
    const std::byte* base = a.raw_data();
    const Shape shape = a.shape();
    h5::ChunkFill fill;
    if (same_in_both_orders(shape))
      fill = [base, isz](std::size_t first, std::size_t, std::byte*) -> const std::byte* { return base + first * isz; };
    else
      fill = [base, shape, isz](std::size_t first, std::size_t n, std::byte* dst) -> const std::byte* {
        if (dst) gather_colmajor(base, shape, isz, first, n, dst);
        return nullptr;
      };
    h5::Dataset d = data(loc, name, stored_type(a.dtype()), isz, dims, fill);
    numeric_attributes(d, cls);
  }

  // The same dataset as for the rows × cols Array, its column-major data being the columns one
  // after another.
  void column_matrix(h5::Location loc, const std::string& name, const ColumnMatrix& m) {
    const MatDims dims{m.rows, m.cols};
    if (m.dtype == DType::Object) {
      if (m.rows * m.cols == 0) return empty(loc, name, class_name(mxCELL_CLASS), dims, false);
      std::vector<hobj_ref_t> refs;
      refs.reserve(m.rows * m.cols);
      for (std::size_t j = 0; j < m.cols; ++j) {
        const Array column = m.cells(j);
        for (std::size_t i = 0; i < m.rows; ++i) refs.push_back(referenced(column.element(i), 2));
      }
      return reference_dataset(loc, name, dims, refs);
    }
    std::string_view cls;
    if (!class_of(m.dtype, cls) || is_complex(m.dtype))
      throw InvalidValueError("Cannot store a matrix of " + dtype_name(m.dtype) + " in a MAT file (variable " +
                              quoted_form(name) + ")");
    if (m.rows * m.cols == 0) return empty(loc, name, cls, dims, false);
    const std::size_t isz = dtype_size(m.dtype), rows = m.rows;
    h5::ChunkFill fill = [&m, isz, rows](std::size_t first, std::size_t n, std::byte* dst) -> const std::byte* {
      const std::size_t j = first / rows, i = first % rows;
      if (!dst) {  // within one column held in its type: its own bytes
        const void* p = i + n <= rows && m.stored ? m.stored(j) : nullptr;
        return p ? static_cast<const std::byte*>(p) + i * isz : nullptr;
      }
      for (std::size_t at = first, end = first + n; at < end;) {
        const std::size_t col = at / rows, row = at % rows, take = std::min(rows - row, end - at);
        if (const void* p = m.stored ? m.stored(col) : nullptr)
          std::memcpy(dst, static_cast<const std::byte*>(p) + row * isz, take * isz);
        else
          m.fill(col, row, take, dst);
        dst += take * isz;
        at += take;
      }
      return nullptr;
    };
    h5::Dataset d = data(loc, name, stored_type(m.dtype), isz, dims, fill);
    numeric_attributes(d, cls);
  }

  // Texts as the rows of a char matrix, padded with blanks; one empty text is a 0×0 char array.
  void char_rows(h5::Location loc, const std::string& name, const std::vector<std::string>& rows, bool latin1) {
    std::vector<std::vector<std::uint16_t>> units;
    std::size_t width = 0;
    for (const auto& r : rows) {
      units.emplace_back();
      if (latin1) {
        for (unsigned char c : r) units.back().push_back(c);
      } else {
        for (std::size_t i = 0; i < r.size();) {
          char32_t c;
          const std::size_t n = utf8::next(r, i, c);
          i += n ? n : 1;
          if (c >= 0x10000) {
            c -= 0x10000;
            units.back().push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            units.back().push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
          } else {
            units.back().push_back(static_cast<std::uint16_t>(c));
          }
        }
      }
      width = std::max(width, units.back().size());
    }
    const MatDims dims = width == 0 && rows.size() <= 1 ? MatDims{0, 0} : MatDims{rows.size(), width};
    if (product(dims) == 0) return empty(loc, name, class_name(mxCHAR_CLASS), dims, true);
    const std::size_t m = rows.size();
    std::vector<std::uint16_t> codes(m * width, u' ');
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t c = 0; c < units[r].size(); ++c) codes[r + c * m] = units[r][c];
    const std::byte* base = reinterpret_cast<const std::byte*>(codes.data());
    h5::Dataset d = data(loc, name, h5::copy_type(H5T_NATIVE_UINT16), 2, dims,
                         [base](std::size_t first, std::size_t, std::byte*) { return base + 2 * first; });
    char_attributes(d);
  }

  void cell(h5::Location loc, const std::string& name, const Array& a, int depth) {
    const MatDims dims = matlab_dims(a.shape());
    if (a.size() == 0) return empty(loc, name, class_name(mxCELL_CLASS), dims, false);
    const std::size_t n = a.size();
    std::vector<std::size_t> order(n), ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i;
    if (a.ndim() >= 2)
      to_colmajor(ids.data(), order.data(), a.shape());
    else
      order = ids;
    std::vector<hobj_ref_t> refs(n);
    for (std::size_t i = 0; i < n; ++i) refs[i] = referenced(a.element(order[i]), depth + 2);
    reference_dataset(loc, name, dims, refs);
  }

  void structure(h5::Location loc, const std::string& name, const StructMap& m, int depth) {
    for (const auto& k : m.keys())
      if (k.size() > 31) throw InvalidValueError("Field names are restricted to 31 characters");
    h5::Group g = h5::create_group(loc, name, /*track_order=*/true);
    class_attribute(g, class_name(mxSTRUCT_CLASS));
    if (!m.empty()) fields_attribute(g, m);
    for (const auto& [k, v] : m) {
      check_name(k);
      value(g, k, v, "", depth + 1);
    }
  }

  // A cell's element: written under a new name in "#refs#", returned as a reference to it.
  hobj_ref_t referenced(const Value& v, int depth) {
    if (!refs_.valid()) refs_ = h5::create_group(file_, "#refs#");
    std::string name;
    for (std::size_t k = next_ref_++;; k = k / 26 - 1) {  // a, b, ..., z, aa, ab, ...
      name.insert(name.begin(), static_cast<char>('a' + k % 26));
      if (k < 26) break;
    }
    value(refs_, name, v, "", depth);
    hobj_ref_t ref{};
    h5::check_status(H5Rcreate(&ref, refs_, name.c_str(), H5R_OBJECT, -1), refs_,
                     "Unable to create a reference to " + quoted_form(name));
    return ref;
  }

  void reference_dataset(h5::Location loc, const std::string& name, const MatDims& dims,
                         const std::vector<hobj_ref_t>& refs) {
    const Shape hdims(dims.rbegin(), dims.rend());
    h5::Datatype t = h5::copy_type(H5T_STD_REF_OBJ);
    h5::Dataset d = create(loc, name, t, h5::simple_space(hdims), plain_);
    h5::check_status(H5Dwrite(d, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, refs.data()), d,
                     "Unable to write dataset " + quoted_form(name));
    class_attribute(d, class_name(mxCELL_CLASS));
  }

  // An empty array: its MATLAB dimensions as uint64, marked empty.
  void empty(h5::Location loc, const std::string& name, std::string_view cls, const MatDims& dims, bool chars) {
    std::vector<std::uint64_t> stored(dims.begin(), dims.end());
    h5::Datatype t = h5::copy_type(H5T_NATIVE_UINT64);
    h5::Dataset d = create(loc, name, t, h5::simple_space(Shape{stored.size()}), plain_);
    h5::check_status(H5Dwrite(d, t, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.data()), d,
                     "Unable to write dataset " + quoted_form(name));
    if (chars)
      char_attributes(d);
    else
      numeric_attributes(d, cls);
    const std::uint8_t one = 1;
    attribute(d, "MATLAB_empty", H5T_NATIVE_UINT8, &one);
  }

  // A dataset of MATLAB dimensions `dims` (stored reversed) whose column-major elements come
  // from `fill`: chunked and deflated when compressing and large enough, else contiguous.
  h5::Dataset data(h5::Location loc, const std::string& name, const h5::Datatype& type, std::size_t isz,
                   const MatDims& dims, const h5::ChunkFill& fill) {
    const Shape hdims(dims.rbegin(), dims.rend());
    const bool deflate = o_.do_compression && product(dims) * isz >= kDeflateFrom;
    const Shape chunk = deflate ? h5::box_chunk_shape(hdims, isz) : Shape{};
    h5::PropList dcpl = deflate ? creation_list() : h5::PropList();
    if (deflate) {
      std::vector<hsize_t> c(chunk.begin(), chunk.end());
      h5::check_status(H5Pset_chunk(dcpl, static_cast<int>(c.size()), c.data()), "Unable to set the chunk shape");
      h5::check_status(H5Pset_deflate(dcpl, static_cast<unsigned>(std::clamp(o_.compression_level, 1, 9))),
                       "Unable to set the deflate filter");
    }
    h5::Dataset d = create(loc, name, type, h5::simple_space(hdims), deflate ? dcpl : plain_);
    if (deflate)
      h5::write_deflate_boxes(d, hdims, chunk, isz, std::clamp(o_.compression_level, 1, 9), fill);
    else
      h5::write_boxes(d, type, hdims, h5::box_chunk_shape(hdims, isz, kPlainBlock), isz, fill);
    return d;
  }

  h5::Dataset create(h5::Location loc, const std::string& name, const h5::Datatype& type, const h5::Dataspace& space,
                     const h5::PropList& dcpl) {
    return h5::Dataset(h5::check(H5Dcreate2(loc, name.c_str(), type, space, lcpl_, dcpl, H5P_DEFAULT), loc,
                                 "Unable to create dataset " + quoted_form(name)));
  }

  const h5::File& file_;
  const WriteMatOptions& o_;
  // Made once: a cell array is one dataset per element.
  const h5::PropList plain_ = creation_list();
  const h5::PropList lcpl_ = utf8_links();
  h5::Group refs_;  // "#refs#", made for the first cell
  std::size_t next_ref_ = 0;
};

// MATLAB's 128-byte header at the start of the user block: the text padded with blanks to 116
// bytes, 8 bytes of subsystem offset, the version 0x0200 and the endian mark "IM".
void write_header(const fs::path& path) {
  char head[128];
  std::memset(head, ' ', 116);
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", std::gmtime(&now));
  const std::string text =
      std::string("MATLAB 7.3 MAT-file, Platform: posix, Created on: ") + date + " HDF5 schema 1.00 .";
  std::memcpy(head, text.data(), std::min<std::size_t>(text.size(), 116));
  std::memset(head + 116, 0, 8);
  const unsigned char tail[4] = {0x00, 0x02, 'I', 'M'};
  std::memcpy(head + 124, tail, 4);
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) throw RuntimeError("Cannot write " + path_text(path) + ": " + std::strerror(errno));
  const bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
  if (std::fclose(f) != 0 || !ok) throw RuntimeError("Cannot write " + path_text(path) + ": " + std::strerror(errno));
}

}  // namespace

void write_mat73_variables(const PathLike& path, const std::vector<MatVariable>& variables,
                           const WriteMatOptions& options) {
  const fs::path output = path;
  write_atomically(output, [&](const fs::path& tmp) {
    h5::ShownFile shown(tmp, output);  // messages name the output, not its temporary file
    h5::ErrorStack quiet;
    // The root keeps the variables in the order written.
    h5::File file = h5::create_file(tmp, /*track_order=*/true, false, kUserBlock);
    {
      Writer73 w(file, options);
      for (const auto& v : variables) w.variable(v);
      w.finish();
    }
    h5::close_file(file);
    write_header(tmp);
  });
}

}  // namespace Tavelin_Halvern::mat
