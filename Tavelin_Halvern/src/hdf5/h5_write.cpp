// Creating and writing datasets.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "Tavelin_Halvern/printed.hpp"
#include "core/threads.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_chunks.hpp"
#include "hdf5/h5_detail.hpp"

namespace Tavelin_Halvern::h5 {

Dataset create_dataset(Location loc, const std::string& name, const Datatype& type, const Dataspace& space,
                       const PropList& dcpl) {
  ErrorStack quiet;
  PropList lcpl = detail::utf8_names(H5P_LINK_CREATE);
  return Dataset(check(H5Dcreate2(loc, name.c_str(), type, space, lcpl, dcpl, H5P_DEFAULT), loc,
                       "Unable to create dataset " + quoted_form(name)));
}

Dataset open_dataset(Location loc, const std::string& name) {
  ErrorStack quiet;
  // The object type is checked before opening so a group or named datatype at this path gives a
  // WrongTypeError naming what it is; every non-dataset type other than a group is reported as a
  // named datatype.
  H5O_type_t t = object_type(loc, name);
  if (t != H5O_TYPE_DATASET)
    throw WrongTypeError(quoted_form(name) + " is a " + (t == H5O_TYPE_GROUP ? "group" : "named datatype") +
                         ", not a dataset");
  return Dataset(check(H5Dopen2(loc, name.c_str(), H5P_DEFAULT), loc, "Unable to open dataset " + quoted_form(name)));
}

std::vector<std::string> detail::texts_of(const Array& a) {
  // One string per element in flat order; Unicode arrays yield their stored text, every other
  // dtype goes through _h5_as_str element by element.
  std::vector<std::string> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.dtype() == DType::Unicode)
      out[i] = a.text_at(i);
    else
      out[i] = _h5_as_str(a.element(i));
  }
  return out;
}

namespace {

/// Chunk shape for an n-D dataset: whole trailing dimensions, leading rows to about 1 MiB.
Shape chunk_shape(const Shape& dims, std::size_t itemsize) {
  // row is the bytes under one leading index, itemsize times every trailing extent with zeros
  // counted as 1: dims {1000, 3, 4} of 8-byte items give 96, chunk_length gives min(1000, 10922) =
  // 1000, and the chunk is {1000, 3, 4}.
  std::size_t row = itemsize;
  for (std::size_t i = 1; i < dims.size(); ++i) row = std::max<std::size_t>(1, row * std::max<std::size_t>(1, dims[i]));
  Shape c = dims;
  // HDF5 rejects zero chunk extents, so empty dimensions chunk as 1; dims must be non-empty here,
  // which create_plist_for ensures.
  for (auto& d : c) d = std::max<std::size_t>(1, d);
  c[0] = chunk_length(dims[0], row);
  return c;
}

void write_texts(const Dataset& dset, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  // The pointers borrow from texts for the one H5Dwrite; it covers the whole dataset, so
  // texts.size() must equal its element count, and an empty list writes nothing.
  std::vector<const char*> ptrs(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ptrs[i] = texts[i].c_str();
  Datatype mt = vlen_utf8();
  check_status(H5Dwrite(dset, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()), dset, "Unable to write strings");
}

/// A compact text column written from its buffer: the texts copied once, each ended by a NUL as
/// the variable-length type needs (a dictionary's entries once, shared by their rows), and the
/// pointers taken from the offsets. Absent elements read as their generic values print: "None",
/// or "nan" where they stand for NaN.
void write_text_column(const Dataset& dset, const TextColumn& c) {
  const std::size_t n = c.size();
  if (n == 0) return;
  // offsets holds one more value than there are entries, entry k spanning bytes offsets[k] to
  // offsets[k+1].
  const std::size_t entries = c.offsets.size() - 1;
  std::string heap;
  heap.reserve(c.offsets.back() + entries + 5);
  // Heap positions rather than pointers are kept while appending, since the string may reallocate;
  // pointers are taken only once the heap is complete.
  std::vector<std::size_t> at(entries);
  for (std::size_t k = 0; k < entries; ++k) {
    at[k] = heap.size();
    heap.append(c.bytes, c.offsets[k], c.offsets[k + 1] - c.offsets[k]);
    heap.push_back('\0');
  }
  // With absent read as None, offsets {0, 3, 5} over "abcde" build "abc\0de\0None\0" with at = {0,
  // 4} and none = 7; a row with code 1 then points at "de".
  const std::size_t none = heap.size();
  const std::string absent = _h5_as_str(c.absent_is_nan ? Value(std::numeric_limits<double>::quiet_NaN()) : Value());
  heap.append(absent.c_str(), absent.size() + 1);
  std::vector<const char*> ptrs(n);
  for (std::size_t i = 0; i < n; ++i)
    ptrs[i] = heap.data() + (!c.is_present(i) ? none : at[c.dictionary_encoded() ? c.codes[i] : i]);
  Datatype mt = vlen_utf8();
  check_status(H5Dwrite(dset, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()), dset, "Unable to write strings");
}

PropList create_plist_for(const Shape& dims, std::size_t itemsize, std::optional<int> level) {
  // Unfiltered or scalar datasets get a contiguous creation list; only filtered n-D ones are
  // chunked, with the roughly 1 MiB chunk shape.
  if (!level || dims.empty()) return dataset_create_plist(Shape{}, std::nullopt);
  return dataset_create_plist(chunk_shape(dims, itemsize), level);
}

/// A filtered dataset without elements still needs a chunk shape: an extendible dataspace
/// allows a chunk larger than the (empty) extent.
Dataspace space_for(const Shape& dims, bool filtered) {
  bool empty = false;
  for (auto d : dims) empty |= d == 0;
  // Only a filtered space with a zero extent becomes extendible: dims {0, 5} get unlimited maximum
  // extents, so the chunk {1, 5} from chunk_shape is allowed; an unfiltered empty dataset stays
  // fixed-size and contiguous.
  if (!filtered || !empty) return simple_space(dims);
  std::vector<hsize_t> d(dims.begin(), dims.end()), maxd(dims.size(), H5S_UNLIMITED);
  return Dataspace(
      check(H5Screate_simple(static_cast<int>(d.size()), d.data(), maxd.data()), "Unable to create a dataspace"));
}

}  // namespace

Dataset write_array_dataset(Location loc, const std::string& name, const Array& data, std::optional<int> level,
                            DeferredTexts* deferred) {
  ErrorStack quiet;
  const Shape& dims = data.shape();
  // The level is cleared before filtered is derived, so a scalar gets a contiguous layout and no
  // chunk shape is ever computed from its empty dims.
  if (dims.empty()) level.reset();  // scalars are never filtered
  const bool filtered = level.has_value();
  switch (data.dtype()) {
    case DType::Unicode:
    case DType::Object: {
      Datatype ft = vlen_utf8();
      Dataspace sp = space_for(dims, filtered);
      // In memory a variable-length string element is one char pointer, so chunk rows are sized by
      // the pointer width.
      PropList dcpl = create_plist_for(dims, sizeof(char*), level);
      Dataset d = create_dataset(loc, name, ft, sp, dcpl);
      // When the deferred writer takes the dataset it is returned created but not yet written
      // here; scalars are never deferred.
      if (deferred && !dims.empty() && deferred->take(d, data, level)) return d;
      if (const TextColumn* c = data.text_column())
        write_text_column(d, *c);
      else
        write_texts(d, detail::texts_of(data));
      return d;
    }
    case DType::Bytes: {
      Datatype ft = copy_type(H5T_C_S1);
      // A string type needs a positive size, so width 0 becomes a 1-byte type and the write below
      // is skipped; with null padding a value filling the whole width is stored without a
      // terminator.
      check_status(H5Tset_size(ft, std::max<std::size_t>(1, data.width())), "Unable to make a string type");
      check_status(H5Tset_strpad(ft, H5T_STR_NULLPAD), "Unable to make a string type");
      Dataspace sp = space_for(dims, filtered);
      PropList dcpl = create_plist_for(dims, std::max<std::size_t>(1, data.width()), level);
      Dataset d = create_dataset(loc, name, ft, sp, dcpl);
      if (data.size() > 0 && data.width() > 0)
        check_status(H5Dwrite(d, ft, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.raw_data()), d,
                     "Unable to write dataset " + quoted_form(name));
      return d;
    }
    default: break;
  }
  Datatype mt = native_type(data.dtype());
  const std::size_t isz = data.itemsize();
  Dataspace sp = space_for(dims, filtered);
  PropList dcpl = create_plist_for(dims, isz, level);
  Dataset d = create_dataset(loc, name, mt, sp, dcpl);
  if (data.size() == 0) return d;
  if (filtered) {
    // Compressed on every core and handed over chunk by chunk; the file keeps the standard
    // deflate filter, so every reader inflates it as usual. Chunks span whole rows (see
    // chunk_shape), so each chunk is one contiguous slab of rows.
    const std::size_t row_bytes = data.size() / dims[0] * isz;
    write_deflate_chunks(d, data.raw_data(), dims[0], row_bytes, chunk_length(dims[0], row_bytes), *level,
                         static_cast<int>(dims.size()));
  } else {
    // The memory type is the file type, so the whole buffer goes out in one write without
    // conversion.
    check_status(H5Dwrite(d, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.raw_data()), d,
                 "Unable to write dataset " + quoted_form(name));
  }
  return d;
}

Dataset write_bytes_dataset(Location loc, const std::string& name, const Array& data, std::optional<int> level) {
  ErrorStack quiet;
  const Shape& dims = data.shape();
  if (dims.empty()) level.reset();  // scalars are never filtered
  // Each element is a variable-length sequence of unsigned bytes whose memory descriptor is an
  // hvl_t, which also sizes the chunk rows.
  Datatype ft(check(H5Tvlen_create(H5T_NATIVE_UINT8), "Unable to create a byte sequence type"));
  Dataspace sp = space_for(dims, level.has_value());
  PropList dcpl = create_plist_for(dims, sizeof(hvl_t), level);
  Dataset d = create_dataset(loc, name, ft, sp, dcpl);
  const std::size_t n = data.size();
  if (n == 0) return d;
  const Value* values = std::as_const(data).objects();
  // Elements that are not bytes stay as sequences of length 0 rather than failing the write.
  std::vector<hvl_t> seqs(n, hvl_t{0, nullptr});
  for (std::size_t i = 0; i < n; ++i) {
    if (!values[i].is_bytes()) continue;
    const std::string& b = values[i].bytes().data;
    // The descriptors point into the values' own byte strings, so data must stay alive and
    // unchanged until the write below returns.
    seqs[i] = hvl_t{b.size(), const_cast<char*>(b.data())};  // only read by the write
  }
  check_status(H5Dwrite(d, ft, H5S_ALL, H5S_ALL, H5P_DEFAULT, seqs.data()), d, "Unable to write byte sequences");
  return d;
}

Dataset write_matrix_dataset(Location loc, const std::string& name, DType dtype, std::size_t rows, std::size_t cols,
                             const RowFill& fill, std::optional<int> level) {
  ErrorStack quiet;
  const Shape dims{rows, cols};
  const bool filtered = level.has_value();
  Datatype mt = native_type(dtype);
  const std::size_t row_bytes = cols * dtype_size(dtype);
  Dataspace sp = space_for(dims, filtered);
  PropList dcpl = create_plist_for(dims, dtype_size(dtype), level);
  Dataset d = create_dataset(loc, name, mt, sp, dcpl);
  // These checks come before row_bytes is used as a divisor, so an empty matrix stops with the
  // dataset created but unwritten.
  if (rows == 0 || cols == 0) return d;
  if (filtered) {  // the chunks of write_array_dataset, each filled when it is compressed
    write_deflate_chunks(d, rows, row_bytes, chunk_length(rows, row_bytes), *level, 2,
                         [&](std::size_t first, std::size_t n, std::byte* dst) -> const std::byte* {
                           // The lambda fills the chunk's rows straight into the buffer it is
                           // given and returns nullptr; with a null buffer it fills nothing.
                           if (dst) fill(first, n, dst);
                           return nullptr;
                         });
    return d;
  }
  // Unfiltered: slabs of rows of about 4 MiB into the contiguous dataset.
  const std::size_t slab = std::max<std::size_t>(1, (std::size_t{4} << 20) / row_bytes);
  std::vector<std::byte> buffer(std::min(slab, rows) * row_bytes);
  for (std::size_t first = 0; first < rows; first += slab) {
    core::check_cancelled();  // a cancelled job stops between slabs; the caller removes the file
    // The last slab may be shorter; its memory space is sized {n, cols}, so only the filled rows
    // of the buffer are written.
    const std::size_t n = std::min(slab, rows - first);
    fill(first, n, buffer.data());
    const hsize_t start[2] = {first, 0}, count[2] = {n, cols};
    // A fresh file space is taken for each slab and its selection set to rows first through first
    // + n - 1 over all columns.
    Dataspace file_space = space_of(d);
    check_status(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr),
                 "Unable to select rows");
    Dataspace mem_space = simple_space(Shape{n, cols});
    check_status(H5Dwrite(d, mt, mem_space, file_space, H5P_DEFAULT, buffer.data()), d,
                 "Unable to write dataset " + quoted_form(name));
  }
  return d;
}

Dataset write_text_dataset(Location loc, const std::string& name, const std::vector<std::string>& texts,
                           std::optional<int> level) {
  ErrorStack quiet;
  // A one-dimensional dataset of texts; an empty list gives shape {0}, extendible when filtered,
  // and writes nothing.
  Shape dims{texts.size()};
  Datatype ft = vlen_utf8();
  Dataspace sp = space_for(dims, level.has_value());
  PropList dcpl = create_plist_for(dims, sizeof(char*), level);
  Dataset d = create_dataset(loc, name, ft, sp, dcpl);
  write_texts(d, texts);
  return d;
}

Dataset write_value_dataset(Location loc, const std::string& name, const Value& value, std::optional<int> level) {
  ErrorStack quiet;
  if (value.is_text()) {
    Datatype ft = vlen_utf8();
    Dataspace sp = scalar_space();
    PropList dcpl = dataset_create_plist(Shape{}, std::nullopt);
    Dataset d = create_dataset(loc, name, ft, sp, dcpl);
    // The write takes an array of char pointers, so a scalar string passes the address of its one
    // pointer.
    const char* p = value.text().c_str();
    check_status(H5Dwrite(d, ft, H5S_ALL, H5S_ALL, H5P_DEFAULT, &p), d, "Unable to write dataset " + quoted_form(name));
    return d;
  }
  if (value.is_scalar()) {
    const Scalar& s = value.scalar();
    // A DateTime64ns scalar is stored as an Int64 array, matching native_type; a Complex64 takes
    // its real part from f32 and narrows the double imag.
    Array a(s.dtype == DType::DateTime64ns ? DType::Int64 : s.dtype, Shape{});
    if (s.dtype == DType::Bool)
      a.data<bool>()[0] = s.b;
    else if (is_complex(s.dtype)) {
      if (s.dtype == DType::Complex64)
        a.data<std::complex<float>>()[0] = {s.f32, static_cast<float>(s.imag)};
      else
        a.data<std::complex<double>>()[0] = {s.f64, s.imag};
    } else
      std::memcpy(a.raw_data(), &s.f64, a.itemsize());  // the union keeps every width at offset 0
    return write_array_dataset(loc, name, a, std::nullopt);
  }
  if (value.is_array()) return write_array_dataset(loc, name, value.array(), level);
  if (value.is_sequence()) {
    const Sequence& seq = value.sequence();
    // An empty sequence passes this test and becomes an empty text dataset; texts and bytes mixed
    // are all written as texts through _h5_as_str.
    bool all_text = std::all_of(seq.begin(), seq.end(), [](const Value& v) { return v.is_text() || v.is_bytes(); });
    if (all_text) {
      std::vector<std::string> texts;
      for (const auto& v : seq) texts.push_back(_h5_as_str(v));
      return write_text_dataset(loc, name, texts, level);
    }
    bool all_num = std::all_of(seq.begin(), seq.end(), [](const Value& v) { return v.is_scalar(); });
    if (all_num) {
      // If every dtype is an integer, Int64 is filled from each i64; one non-integer makes the
      // whole array Float64 through to_double, so [1, 2.5] stores 1.0 and 2.5.
      bool ints = std::all_of(seq.begin(), seq.end(), [](const Value& v) { return is_integer(v.scalar().dtype); });
      Array a(ints ? DType::Int64 : DType::Float64, Shape{seq.size()});
      for (std::size_t i = 0; i < seq.size(); ++i) {
        if (ints)
          a.data<std::int64_t>()[i] = seq[i].scalar().i64;
        else
          a.data<double>()[i] = seq[i].scalar().to_double();
      }
      return write_array_dataset(loc, name, a, level);
    }
  }
  // Anything else, such as a sequence mixing texts with numbers or holding nested sequences,
  // throws WrongTypeError.
  throw WrongTypeError("Cannot store this value as an HDF5 dataset: " + quoted_form(name));
}

}  // namespace Tavelin_Halvern::h5
