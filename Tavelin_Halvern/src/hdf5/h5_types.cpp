// Dataspaces, datatypes and property lists.
#include <algorithm>
#include <cstring>

#include "hdf5/h5.hpp"

namespace Tavelin_Halvern::h5 {

// ---- dataspaces -----------------------------------------------------------------------------

Dataspace scalar_space() { return Dataspace(check(H5Screate(H5S_SCALAR), "Unable to create a dataspace")); }

Dataspace simple_space(const Shape& dims) {
  std::vector<hsize_t> d(dims.begin(), dims.end());
  // An empty Shape means a scalar, so it gets a scalar dataspace rather than a rank-0 simple one;
  // dims_of maps a scalar back to an empty Shape.
  if (d.empty()) return scalar_space();
  // A null maximum-dims argument makes the maximum equal the current extent, so this space cannot
  // grow; space_for builds its own when an extendible space is needed.
  return Dataspace(
      check(H5Screate_simple(static_cast<int>(d.size()), d.data(), nullptr), "Unable to create a dataspace"));
}

Dataspace space_of(const Dataset& dataset) {
  ErrorStack quiet;
  return Dataspace(check(H5Dget_space(dataset), dataset, "Unable to get a dataspace"));
}

Dataspace space_of(const Attribute& attribute) {
  ErrorStack quiet;
  return Dataspace(check(H5Aget_space(attribute), attribute, "Unable to get a dataspace"));
}

std::optional<Shape> dims_of(const Dataspace& space) {
  ErrorStack quiet;
  // A null dataspace has no elements and gives nullopt, a scalar gives an empty Shape, and a
  // simple one its extents, so a scalar and a space of shape {0} stay distinct.
  H5S_class_t cls = H5Sget_simple_extent_type(space);
  if (cls == H5S_NULL) return std::nullopt;
  if (cls == H5S_SCALAR) return Shape{};
  int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0) raise("Unable to get the dataspace rank");
  std::vector<hsize_t> d(static_cast<std::size_t>(rank));
  if (rank > 0) check_status(H5Sget_simple_extent_dims(space, d.data(), nullptr), "Unable to get dimensions");
  return Shape(d.begin(), d.end());
}

// ---- datatypes ------------------------------------------------------------------------------

Datatype type_of(const Dataset& dataset) {
  ErrorStack quiet;
  return Datatype(check(H5Dget_type(dataset), dataset, "Unable to get a datatype"));
}

Datatype type_of(const Attribute& attribute) {
  ErrorStack quiet;
  return Datatype(check(H5Aget_type(attribute), attribute, "Unable to get a datatype"));
}

// Predefined HDF5 types cannot be changed in place, so the string builders copy one before setting
// its size, character set or padding.
Datatype copy_type(hid_t type) { return Datatype(check(H5Tcopy(type), "Unable to copy a datatype")); }

Datatype vlen_utf8() {
  // Based on the C string type, so each element in memory is one NUL-terminated char pointer.
  Datatype t = copy_type(H5T_C_S1);
  check_status(H5Tset_size(t, H5T_VARIABLE), "Unable to make a string type");
  check_status(H5Tset_cset(t, H5T_CSET_UTF8), "Unable to make a string type");
  return t;
}

Datatype bool_enum() {
  // FALSE is 0 and TRUE is 1 over a one-byte signed base; is_bool_enum accepts this layout when
  // reading.
  Datatype t(check(H5Tenum_create(H5T_NATIVE_INT8), "Unable to create the boolean type"));
  std::int8_t v = 0;
  check_status(H5Tenum_insert(t, "FALSE", &v), "Unable to create the boolean type");
  v = 1;
  check_status(H5Tenum_insert(t, "TRUE", &v), "Unable to create the boolean type");
  return t;
}

namespace {
Datatype complex_type(hid_t part) {
  std::size_t sz = H5Tget_size(part);
  // Two members of the part type side by side: for a native float part of 4 bytes the compound is
  // 8 bytes, with "r" at offset 0 and "i" at 4; complex_dtype recognises this layout.
  Datatype t(check(H5Tcreate(H5T_COMPOUND, 2 * sz), "Unable to create the complex type"));
  check_status(H5Tinsert(t, "r", 0, part), "Unable to create the complex type");
  check_status(H5Tinsert(t, "i", sz, part), "Unable to create the complex type");
  return t;
}

bool is_bool_enum(const Datatype& type) {
  ErrorStack quiet;  // a type that cannot be inspected is not the boolean enumeration
  // Accepted only with two members over a one-byte base, each either FALSE with 0 or TRUE with 1,
  // in either order; a failed query yields false rather than an exception.
  if (H5Tget_class(type) != H5T_ENUM || H5Tget_nmembers(type) != 2) return false;
  Datatype base(H5Tget_super(type));
  if (!base.valid() || H5Tget_size(base) != 1) return false;
  bool ok = true;
  for (unsigned i = 0; i < 2 && ok; ++i) {
    char* name = H5Tget_member_name(type, i);
    std::int8_t v = -1;
    // The member value comes in the enum's base type; it is one byte here.
    if (!name || H5Tget_member_value(type, i, &v) < 0)
      ok = false;
    else
      ok = (std::strcmp(name, "FALSE") == 0 && v == 0) || (std::strcmp(name, "TRUE") == 0 && v == 1);
    // Member names are allocated by the library and are freed with H5free_memory on every path,
    // also when reading the value failed.
    if (name) H5free_memory(name);
  }
  return ok;
}

std::optional<DType> complex_dtype(const Datatype& type) {
  // Only the layout complex_type writes is accepted: exactly two members named "r" then "i", both
  // floats of one size; 4 bytes gives Complex64, 8 gives Complex128, anything else such as two
  // 2-byte floats gives nullopt.
  if (H5Tget_class(type) != H5T_COMPOUND || H5Tget_nmembers(type) != 2) return std::nullopt;
  char* n0 = H5Tget_member_name(type, 0);
  char* n1 = H5Tget_member_name(type, 1);
  bool names = n0 && n1 && std::strcmp(n0, "r") == 0 && std::strcmp(n1, "i") == 0;
  if (n0) H5free_memory(n0);
  if (n1) H5free_memory(n1);
  if (!names) return std::nullopt;
  Datatype a(H5Tget_member_type(type, 0)), b(H5Tget_member_type(type, 1));
  if (!a.valid() || !b.valid() || H5Tget_class(a) != H5T_FLOAT || H5Tget_class(b) != H5T_FLOAT) return std::nullopt;
  std::size_t sa = H5Tget_size(a), sb = H5Tget_size(b);
  if (sa != sb) return std::nullopt;
  if (sa == 4) return DType::Complex64;
  if (sa == 8) return DType::Complex128;
  return std::nullopt;
}
}  // namespace

Datatype native_type(DType dtype) {
  switch (dtype) {
    case DType::Float64: return copy_type(H5T_NATIVE_DOUBLE);
    case DType::Float32: return copy_type(H5T_NATIVE_FLOAT);
    case DType::Int8: return copy_type(H5T_NATIVE_INT8);
    case DType::Int16: return copy_type(H5T_NATIVE_INT16);
    case DType::Int32: return copy_type(H5T_NATIVE_INT32);
    case DType::Int64:
    // A DateTime64ns value is stored as its plain 64-bit integer, so the file type carries no
    // datetime meaning and plain_dtype reads it back as Int64.
    case DType::DateTime64ns: return copy_type(H5T_NATIVE_INT64);
    case DType::UInt8: return copy_type(H5T_NATIVE_UINT8);
    case DType::UInt16: return copy_type(H5T_NATIVE_UINT16);
    case DType::UInt32: return copy_type(H5T_NATIVE_UINT32);
    case DType::UInt64: return copy_type(H5T_NATIVE_UINT64);
    case DType::Bool: return bool_enum();
    case DType::Complex64: return complex_type(H5T_NATIVE_FLOAT);
    case DType::Complex128: return complex_type(H5T_NATIVE_DOUBLE);
    // Any other dtype, such as the text, byte and object ones, has no fixed element type here;
    // write_array_dataset handles those before calling this.
    default: throw WrongTypeError("No HDF5 element type for dtype " + dtype_name(dtype));
  }
}

std::optional<DType> plain_dtype(const Datatype& type) {
  H5T_class_t cls = H5Tget_class(type);
  std::size_t size = H5Tget_size(type);
  switch (cls) {
    case H5T_INTEGER:
    case H5T_BITFIELD: {
      // Only integers carry a sign; a bitfield always reads as unsigned, so a 2-byte bitfield
      // gives UInt16 and a 3-byte one nullopt.
      bool sign = cls == H5T_INTEGER && H5Tget_sign(type) == H5T_SGN_2;
      switch (size) {
        case 1: return sign ? DType::Int8 : DType::UInt8;
        case 2: return sign ? DType::Int16 : DType::UInt16;
        case 4: return sign ? DType::Int32 : DType::UInt32;
        case 8: return sign ? DType::Int64 : DType::UInt64;
        default: return std::nullopt;
      }
    }
    case H5T_FLOAT:
      // This covers 1- and 2-byte floats too, while a 16-byte float gives nullopt.
      if (size <= 4) return DType::Float32;  // half floats widen to float32
      if (size == 8) return DType::Float64;
      return std::nullopt;
    case H5T_ENUM: {
      if (is_bool_enum(type)) return DType::Bool;
      ErrorStack quiet;  // an enumeration without a readable base reads as a generic value
      Datatype base(H5Tget_super(type));
      if (!base.valid()) return std::nullopt;
      // The base of an HDF5 enumeration is an integer type, so this recursion ends in the integer
      // case after one step.
      return plain_dtype(base);  // other enumerations read as their integers, as h5py gives them
    }
    case H5T_COMPOUND: return complex_dtype(type);
    default: return std::nullopt;
  }
}

bool is_string_type(const Datatype& type) { return H5Tget_class(type) == H5T_STRING; }
// H5Tis_variable_str returns a negative value on failure, so testing for a positive result counts
// a failed query as not variable-length.
bool is_vlen_string(const Datatype& type) { return is_string_type(type) && H5Tis_variable_str(type) > 0; }

std::string dtype_text(const Datatype& type) {
  // Half floats read as float32 (the value model has no 16-bit float; float32 holds every half
  // exactly), but the stored type keeps its own name, as h5py gives it.
  if (H5Tget_class(type) == H5T_FLOAT && H5Tget_size(type) == 2) return "float16";
  // The half-float test must come before this, since plain_dtype would report a 2-byte float as
  // float32.
  if (auto d = plain_dtype(type)) return dtype_name(*d);
  // A fixed-length string becomes Bytes with its stored size as width, so a 10-byte string type
  // names Bytes of width 10; variable-length strings and every unmapped type print as "object".
  if (is_string_type(type) && !is_vlen_string(type)) return dtype_name(DType::Bytes, H5Tget_size(type));
  return "object";
}

// ---- property lists -------------------------------------------------------------------------

PropList dataset_create_plist(const Shape& chunk, std::optional<int> deflate_level) {
  PropList dcpl(check(H5Pcreate(H5P_DATASET_CREATE), "Unable to create a dataset creation list"));
  // Attributes list in the order written, for every reader.
  check_status(H5Pset_attr_creation_order(dcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
               "Unable to track attribute order");
  // HDF5 filters need chunked storage, so without a chunk shape the deflate level is not applied
  // and the dataset stays contiguous.
  if (!chunk.empty()) {
    std::vector<hsize_t> c(chunk.begin(), chunk.end());
    check_status(H5Pset_chunk(dcpl, static_cast<int>(c.size()), c.data()), "Unable to set the chunk shape");
    if (deflate_level)
      check_status(H5Pset_deflate(dcpl, static_cast<unsigned>(*deflate_level)), "Unable to set the deflate filter");
  }
  return dcpl;
}

ChunkLayout chunk_layout(const Dataset& dataset) {
  ErrorStack quiet;  // beyond the creation list itself, what cannot be read leaves the defaults
  ChunkLayout out;
  PropList dcpl(check(H5Dget_create_plist(dataset), dataset, "Unable to get the dataset creation list"));
  if (H5Pget_layout(dcpl) != H5D_CHUNKED) return out;
  out.chunked = true;
  // Called with no room for extents, H5Pget_chunk still returns the chunk rank, and the second
  // call fills them; a rank outside 1 to 32, the HDF5 rank limit, returns with chunked set but no
  // chunk shape.
  int rank = H5Pget_chunk(dcpl, 0, nullptr);
  if (rank <= 0 || rank > 32) return out;
  std::vector<hsize_t> c(static_cast<std::size_t>(rank));
  H5Pget_chunk(dcpl, rank, c.data());
  out.chunk.assign(c.begin(), c.end());
  out.filter_count = H5Pget_nfilters(dcpl);
  // deflate_only is set only when the single filter is deflate; with two filters, even deflate
  // plus another, it keeps its default.
  if (out.filter_count == 1) {
    unsigned flags = 0;
    std::size_t nelem = 0;
    unsigned filter_config = 0;
    H5Z_filter_t f = H5Pget_filter2(dcpl, 0, &flags, &nelem, nullptr, 0, nullptr, &filter_config);
    out.deflate_only = f == H5Z_FILTER_DEFLATE;
  }
  return out;
}

hsize_t chunk_length(std::size_t n, std::size_t itemsize) {
  const std::size_t target = 1u << 20;
  // Rows per chunk for about 1 MiB: itemsize 8 gives 1048576 / 8 = 131072, so n = 1000 yields 1000
  // and n = 500000 yields 131072; a zero itemsize counts as 1 and n = 0 still yields 1, so the
  // extent is never zero.
  std::size_t len = std::max<std::size_t>(1, target / std::max<std::size_t>(1, itemsize));
  return static_cast<hsize_t>(std::max<std::size_t>(1, std::min(n, len)));
}

}  // namespace Tavelin_Halvern::h5
