// Reading datasets and attributes, and object references.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_chunks.hpp"
#include "hdf5/h5_detail.hpp"
#include "hdf5/heap_guard.hpp"

namespace Tavelin_Halvern::h5 {

namespace {

std::size_t element_count(hid_t obj, const Shape& dims) {
  std::size_t n = 1;
  for (auto d : dims) {
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d) fault(obj, "Dataset dimensions overflow");
    n *= d;
  }
  return n;
}

/// libhdf5 1.10 trusts the sizes a dataset's layout message gives: a compact dataset that holds
/// fewer bytes than its elements need is copied from past its buffer (or from nowhere), and a
/// chunk is allocated (and filled) at its declared size before its index is read. Both are refused
/// before any read: a chunk larger than the whole file could expand to (deflate: about 1032:1,
/// plus the same floor as below) cannot be genuine.
void check_stored_size(hid_t dataset, std::size_t count) {
  if (count == 0 || H5Iget_type(dataset) != H5I_DATASET) return;
  ErrorStack quiet;  // what cannot be inspected is left to the read, which fails on its own
  PropList dcpl(H5Dget_create_plist(dataset));
  if (!dcpl.valid()) return;
  const H5D_layout_t layout = H5Pget_layout(dcpl);
  if (layout != H5D_COMPACT && layout != H5D_CHUNKED) return;
  Datatype ft(H5Dget_type(dataset));
  const std::size_t size = ft.valid() ? H5Tget_size(ft) : 0;
  if (size == 0 || count > std::numeric_limits<std::size_t>::max() / size) return;
  if (layout == H5D_CHUNKED) {
    hsize_t chunk[H5S_MAX_RANK] = {}, dims[H5S_MAX_RANK] = {};
    const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
    Dataspace space(H5Dget_space(dataset));
    hsize_t file_size = 0;
    File file(H5Iget_file_id(dataset));
    if (rank <= 0 || !space.valid() || H5Sget_simple_extent_dims(space, dims, nullptr) != rank || !file.valid() ||
        H5Fget_filesize(file, &file_size) < 0)
      return;
    // libhdf5 keeps about 2.5 KiB of bookkeeping for each chunk a read touches, present or not.
    double bytes = static_cast<double>(size), chunks = 1;
    for (int i = 0; i < rank; ++i) {
      if (chunk[i] == 0) return;
      bytes *= static_cast<double>(chunk[i]);
      chunks *= std::ceil(static_cast<double>(dims[i]) / static_cast<double>(chunk[i]));
    }
    const double bound = static_cast<double>(file_size) * 1100.0 + static_cast<double>(std::size_t{256} << 20);
    if (bytes > bound || chunks * 2560.0 > bound)
      fault(dataset, "Chunks of " + quoted_form(detail::name_of(dataset)) + " (" +
                         std::to_string(static_cast<unsigned long long>(chunks)) + " of " +
                         std::to_string(static_cast<unsigned long long>(bytes)) +
                         " bytes) are far beyond what the file can hold (" + std::to_string(file_size) + " bytes)");
    return;
  }
  const hsize_t stored = H5Dget_storage_size(dataset);
  if (stored < count * size)
    fault(dataset, "Unable to read " + quoted_form(detail::name_of(dataset)) + ": its stored data has " +
                       std::to_string(stored) + " bytes where its elements take " + std::to_string(count * size));
}

/// A hostile header can declare a huge extent, or a huge element type, over a few stored bytes.
/// Deflate expands at most about 1032:1, so more than that over the stored size (plus a generous
/// floor for fill values and small objects) cannot be genuine data; nor can more stored data
/// than the file holds. `itemsize` is the larger of the stored and the memory element size:
/// libhdf5 converts through a buffer of the larger.
void check_allocation(hid_t obj, std::size_t count, std::size_t itemsize) {
  check_stored_size(obj, count);
  if (itemsize != 0 && count > std::numeric_limits<std::size_t>::max() / itemsize)
    fault(obj, "Dataset size overflows memory");
  const std::size_t bytes = count * itemsize;
  const std::size_t floor = std::size_t{256} << 20;
  if (bytes <= floor) return;
  hsize_t stored = 0;
  {
    ErrorStack quiet;  // an unknown stored size counts as none
    stored = H5Iget_type(obj) == H5I_ATTR ? H5Aget_storage_size(obj) : H5Dget_storage_size(obj);
    hsize_t file_size = 0;
    File file(H5Iget_file_id(obj));
    if (file.valid() && H5Fget_filesize(file, &file_size) >= 0) stored = std::min(stored, file_size);
  }
  if (static_cast<double>(bytes) > static_cast<double>(stored) * 1100.0 + static_cast<double>(floor))
    fault(obj, "Declared size of " + quoted_form(detail::name_of(obj)) + " (" + std::to_string(bytes) +
                   " bytes) is far beyond its stored data (" + std::to_string(stored) + " bytes)");
}

/// The transfer list of a whole-dataset read: libhdf5 clears a conversion buffer of 1 MiB for
/// every read that converts (variable-length elements always do), which for the many small
/// datasets of a folder costs more than the read itself; a small dataset's buffer fits it.
PropList transfer_list(hid_t dataset, hid_t memtype) {
  constexpr hsize_t kDefaultBuffer = hsize_t{1} << 20;
  const H5T_class_t cls = H5Tget_class(memtype);
  if (cls != H5T_VLEN && !(cls == H5T_STRING && H5Tis_variable_str(memtype) > 0)) return PropList();
  Dataspace space(H5Dget_space(dataset));
  Datatype file_type(H5Dget_type(dataset));
  if (!space.valid() || !file_type.valid()) return PropList();
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  const hsize_t each = std::max(H5Tget_size(file_type), H5Tget_size(memtype));
  if (n < 1 || each == 0 || static_cast<hsize_t>(n) > kDefaultBuffer / each) return PropList();
  PropList dxpl(H5Pcreate(H5P_DATASET_XFER));
  if (!dxpl.valid() || H5Pset_buffer(dxpl, std::max<hsize_t>(static_cast<hsize_t>(n) * each, 64), nullptr, nullptr) < 0)
    return PropList();
  return dxpl;
}

void read_into(hid_t obj, hid_t memtype, void* buf) {
  herr_t st = -1;
  if (H5Iget_type(obj) == H5I_ATTR) {
    st = H5Aread(obj, memtype, buf);
  } else {
    const PropList dxpl = transfer_list(obj, memtype);
    st = H5Dread(obj, memtype, H5S_ALL, H5S_ALL, dxpl.valid() ? dxpl.id() : H5P_DEFAULT, buf);
  }
  if (st < 0) {
    // HDF5's reason first: every call into HDF5 (naming the object is one) clears its stack.
    const std::string reason = ErrorStack::text();
    fault(obj, "Unable to read " + quoted_form(detail::name_of(obj)), reason);
  }
}

/// The memory type a dataset or attribute of a plain dtype is read through. HDF5 converts no
/// bitfield to an integer, so a bitfield reads through the native bitfield of its size, its
/// bits taken as the unsigned integer h5py gives.
Datatype memory_type(const Datatype& file_type, DType dtype) {
  if (H5Tget_class(file_type) == H5T_BITFIELD) {
    switch (dtype_size(dtype)) {
      case 1: return copy_type(H5T_NATIVE_B8);
      case 2: return copy_type(H5T_NATIVE_B16);
      case 4: return copy_type(H5T_NATIVE_B32);
      case 8: return copy_type(H5T_NATIVE_B64);
      default: break;
    }
  }
  if (is_complex(dtype) && H5Tget_class(file_type) == H5T_COMPOUND && H5Tget_nmembers(file_type) == 2) {
    // A complex compound under other member names (MATLAB's {real, imag}): the same layout in
    // memory under the file's names, which HDF5 matches member by member.
    char* n0 = H5Tget_member_name(file_type, 0);
    char* n1 = H5Tget_member_name(file_type, 1);
    const std::string re = n0 ? n0 : "", im = n1 ? n1 : "";
    if (n0) H5free_memory(n0);
    if (n1) H5free_memory(n1);
    if (!re.empty() && !im.empty() && re != im && !(re == "r" && im == "i")) {
      const hid_t part = dtype == DType::Complex64 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
      const std::size_t sz = H5Tget_size(part);
      Datatype t(check(H5Tcreate(H5T_COMPOUND, 2 * sz), "Unable to create the complex type"));
      check_status(H5Tinsert(t, re.c_str(), 0, part), "Unable to create the complex type");
      check_status(H5Tinsert(t, im.c_str(), sz, part), "Unable to create the complex type");
      return t;
    }
  }
  return native_type(dtype);
}

/// Frees the variable-length parts HDF5 allocated during a read, on every path.
struct VlenGuard {
  hid_t type, space;
  void* buf;
  ~VlenGuard() {
    if (buf) {
      ErrorStack quiet;
      H5Dvlen_reclaim(type, space, H5P_DEFAULT, buf);
    }
  }
};

std::string c_string(const char* p) { return p ? std::string(p) : std::string(); }

Value decode_element(const File& file, const Datatype& type, const unsigned char* p, int depth);

Array decode_elements(const File& file, const Datatype& type, const unsigned char* p, const Shape& dims, int depth) {
  const std::size_t n = element_count(file, dims);
  const std::size_t sz = H5Tget_size(type);
  if (auto d = plain_dtype(type)) {
    Array a(*d, dims);
    if (n) std::memcpy(a.raw_data(), p, n * sz);
    if (*d == DType::Bool)
      for (std::size_t i = 0; i < n; ++i) a.data<bool>()[i] = reinterpret_cast<const std::int8_t*>(p)[i] != 0;
    return a;
  }
  Array a(DType::Object, dims);
  for (std::size_t i = 0; i < n; ++i) a.objects()[i] = decode_element(file, type, p + i * sz, depth + 1);
  return a;
}

Value decode_element(const File& file, const Datatype& type, const unsigned char* p, int depth) {
  if (depth > 64) fault(file, "Datatype nesting too deep");
  if (auto d = plain_dtype(type)) {
    Array a(*d, Shape{});
    std::memcpy(a.raw_data(), p, a.itemsize());
    if (*d == DType::Bool) a.data<bool>()[0] = *reinterpret_cast<const std::int8_t*>(p) != 0;
    return a.element(0);
  }
  switch (H5Tget_class(type)) {
    case H5T_STRING: {
      if (H5Tis_variable_str(type) > 0) {
        const char* s;
        std::memcpy(&s, p, sizeof s);
        return Value(utf8::replace_invalid(c_string(s)));
      }
      std::size_t sz = H5Tget_size(type);
      std::string s(reinterpret_cast<const char*>(p), sz);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return Value(ByteString{std::move(s)});
    }
    case H5T_COMPOUND: {
      StructMap m;
      int nm = H5Tget_nmembers(type);
      for (int i = 0; i < nm; ++i) {
        char* name = H5Tget_member_name(type, static_cast<unsigned>(i));
        std::string key = c_string(name);
        if (name) H5free_memory(name);
        Datatype mt(check(H5Tget_member_type(type, static_cast<unsigned>(i)), file, "Unable to get a member type"));
        std::size_t off = H5Tget_member_offset(type, static_cast<unsigned>(i));
        m.insert_or_assign(key, decode_element(file, mt, p + off, depth + 1));
      }
      return Value(std::move(m));
    }
    case H5T_ARRAY: {
      int rank = H5Tget_array_ndims(type);
      if (rank < 0 || rank > 32) raise(file, "Unable to get array type dimensions");
      std::vector<hsize_t> d(static_cast<std::size_t>(rank));
      check_status(H5Tget_array_dims2(type, d.data()), file, "Unable to get array type dimensions");
      Datatype base(check(H5Tget_super(type), file, "Unable to get the array base type"));
      return Value(decode_elements(file, base, p, Shape(d.begin(), d.end()), depth + 1));
    }
    case H5T_VLEN: {
      hvl_t v;
      std::memcpy(&v, p, sizeof v);
      Datatype base(check(H5Tget_super(type), file, "Unable to get the sequence base type"));
      // A sequence of one-byte characters is a string (MATLAB writes its field names so).
      if (is_string_type(base) && !is_vlen_string(base) && H5Tget_size(base) == 1)
        return Value(ByteString{v.p ? std::string(static_cast<const char*>(v.p), v.len) : std::string()});
      if (!v.p) return Value(decode_elements(file, base, nullptr, Shape{0}, depth + 1));
      return Value(decode_elements(file, base, static_cast<const unsigned char*>(v.p), Shape{v.len}, depth + 1));
    }
    case H5T_REFERENCE: {
      if (H5Tequal(type, H5T_STD_REF_OBJ) > 0) {
        hobj_ref_t ref;
        std::memcpy(&ref, p, sizeof ref);
        std::string target = reference_target(file, ref);
        Other o{"reference",
                target.empty() ? "<HDF5 object reference (null)>" : "<HDF5 object reference to " + target + ">",
                std::make_shared<const Value>(Value(target))};
        return Value(std::move(o));
      }
      return Value(Other{"region_reference", "<HDF5 region reference>", nullptr});
    }
    case H5T_OPAQUE: return Value(ByteString{std::string(reinterpret_cast<const char*>(p), H5Tget_size(type))});
    default: return Value(Other{"unsupported", "<unsupported HDF5 type>", nullptr});
  }
}

/// Before variable-length data is read: the file's heaps, and the object's own descriptors.
template <class Obj>
void guard_variable_length(const Obj& obj) {
  guard_global_heaps(obj);
  check_variable_length_elements(obj);
}

/// The shared reading core of datasets and attributes.
template <class Obj>
Value read_any(const Obj& obj) {
  ErrorStack quiet;
  constexpr bool is_attr = std::is_same_v<Obj, Attribute>;
  Dataspace space = space_of(obj);
  auto dims = dims_of(space);
  if (!dims) return Value(Absent{});
  Datatype ft = type_of(obj);
  const std::size_t n = element_count(obj, *dims);
  const bool scalar = dims->empty();

  if (auto d = plain_dtype(ft)) {
    Array a;
    if constexpr (!is_attr) {
      a = read_as(obj, *d);
    } else {
      a = Array(*d, *dims);
      check_allocation(obj, n, std::max(a.itemsize(), H5Tget_size(ft)));
      Datatype mt = memory_type(ft, *d);
      if (n) read_into(obj, mt, a.raw_data());
      if (*d == DType::Bool)
        for (std::size_t i = 0; i < n; ++i)
          a.data<bool>()[i] = reinterpret_cast<const std::int8_t*>(a.raw_data())[i] != 0;
    }
    return scalar ? a.element(0) : Value(a);
  }
  if (is_string_type(ft) && !is_vlen_string(ft)) {
    const std::size_t width = H5Tget_size(ft);
    check_allocation(obj, n, width);
    Array a(DType::Bytes, *dims, width);
    if (n) {
      Datatype mt = copy_type(ft);
      read_into(obj, mt, a.raw_data());
    }
    return scalar ? a.element(0) : Value(a);
  }
  if (is_vlen_string(ft)) {
    check_allocation(obj, n, sizeof(char*));
    if (n) guard_variable_length(obj);
    Datatype mt = copy_type(ft);
    H5Tset_cset(mt, H5Tget_cset(ft));
    if (scalar) {
      char* p = nullptr;
      read_into(obj, mt, &p);
      VlenGuard guard{mt, space, &p};
      return Value(utf8::replace_invalid(c_string(p)));
    }
    // The texts kept compact: one buffer and its offsets, no value per element. A dataset is
    // read in slabs of leading rows: libhdf5 allocates every text it reads, and a whole large
    // dataset at once would hold each text twice.
    TextColumn c;
    c.offsets.reserve(n + 1);
    auto append = [&](const std::vector<char*>& ptrs) {
      for (const char* p : ptrs) {
        const std::string_view t = p ? std::string_view(p) : std::string_view();
        if (!utf8::first_invalid(t))
          c.bytes.append(t);
        else
          c.bytes += utf8::replace_invalid(t);
        c.offsets.push_back(c.bytes.size());
      }
    };
    const std::size_t rows = (*dims)[0], per_row = rows ? n / rows : 0;
    const std::size_t slab = is_attr || per_row == 0 ? rows : std::max<std::size_t>(1, 65536 / per_row);
    std::vector<char*> ptrs;
    for (std::size_t first = 0; first < rows && per_row; first += slab) {
      const std::size_t k = std::min(slab, rows - first);
      ptrs.assign(k * per_row, nullptr);
      if (k == rows) {
        read_into(obj, mt, ptrs.data());
        VlenGuard guard{mt, space, ptrs.data()};
        append(ptrs);
        continue;
      }
      if constexpr (!is_attr) {
        Dataspace file_space = space_of(obj);
        std::vector<hsize_t> start(dims->size(), 0), count(dims->begin(), dims->end());
        start[0] = first;
        count[0] = k;
        Dataspace mem_space = simple_space(Shape{k * per_row});
        if (H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0 ||
            H5Dread(obj, mt, mem_space, file_space, H5P_DEFAULT, ptrs.data()) < 0) {
          const std::string reason = ErrorStack::text();
          fault(obj, "Unable to read " + quoted_form(detail::name_of(obj)), reason);
        }
        VlenGuard guard{mt, mem_space, ptrs.data()};
        append(ptrs);
      }
    }
    return Value(Array::from_text_column(std::move(c)).reshaped(*dims));
  }
  // Everything else through the native memory layout, element by element. A type without one
  // (a time type, a class this library version does not know) is reported, not read: one such
  // attribute must not make a whole file unreadable.
  Datatype mt(H5Tget_native_type(ft, H5T_DIR_DEFAULT));
  if (!mt.valid()) return Value(Other{"unsupported", "<unsupported HDF5 type>", nullptr});
  const std::size_t msz = H5Tget_size(mt);
  if (msz == 0) fault(obj, "Invalid element size");
  check_allocation(obj, n, std::max(msz, H5Tget_size(ft)));
  if (n && (H5Tdetect_class(ft, H5T_VLEN) > 0 || H5Tdetect_class(ft, H5T_STRING) > 0)) guard_variable_length(obj);
  std::vector<unsigned char> buf(n * msz);
  if (n) read_into(obj, mt, buf.data());
  VlenGuard guard{mt, space, n ? buf.data() : nullptr};
  File file(H5Iget_file_id(obj));  // references resolve in it; invalid, they read without target
  if (scalar) return decode_element(file, mt, buf.data(), 0);
  return Value(decode_elements(file, mt, buf.data(), *dims, 0));
}

template <class Obj>
std::vector<hobj_ref_t> references_of(const Obj& obj) {
  ErrorStack quiet;
  Dataspace space = space_of(obj);
  auto dims = dims_of(space);
  if (!dims) return {};
  std::size_t n = element_count(obj, *dims);
  check_allocation(obj, n, sizeof(hobj_ref_t));
  std::vector<hobj_ref_t> refs(n);
  if (n == 0) return refs;
  herr_t st = std::is_same_v<Obj, Attribute>
                  ? H5Aread(obj, H5T_STD_REF_OBJ, refs.data())
                  : H5Dread(obj, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, refs.data());
  if (st < 0) raise(obj, "Unable to read object references");
  return refs;
}

}  // namespace

Value read_raw(const Dataset& dataset) { return read_any(dataset); }
Value read_attribute_raw(const Attribute& attribute) { return read_any(attribute); }

Array read_as(const Dataset& dataset, DType dtype) {
  ErrorStack quiet;
  Dataspace space = space_of(dataset);
  auto dims = dims_of(space);
  if (!dims) return Array(dtype, Shape{0});
  const std::size_t n = element_count(dataset, *dims);
  const Datatype ft = type_of(dataset);
  if (H5Tget_class(ft) == H5T_BITFIELD) {
    // Read as the unsigned integers of its size, then converted (HDF5 converts no bitfield).
    const auto bits = plain_dtype(ft);
    if (!bits) fault(dataset, "Unsupported bitfield size of " + quoted_form(detail::name_of(dataset)));
    if (*bits != dtype) return read_as(dataset, *bits).astype(dtype);
  }
  Datatype mt = memory_type(ft, dtype);
  const std::size_t isz = H5Tget_size(mt);
  check_allocation(dataset, n, std::max(isz, H5Tget_size(ft)));
  Array a(dtype, *dims);
  if (n == 0) return a;
  if (dims->size() == 1 && read_deflate_chunks(dataset, mt, a.raw_data(), n, isz)) {
    // inflated on every core
  } else {
    read_into(dataset, mt, a.raw_data());
  }
  if (dtype == DType::Bool)
    for (std::size_t i = 0; i < n; ++i) a.data<bool>()[i] = reinterpret_cast<const std::int8_t*>(a.raw_data())[i] != 0;
  return a;
}

std::vector<hobj_ref_t> read_object_references(const Dataset& dataset) { return references_of(dataset); }
std::vector<hobj_ref_t> read_object_references(const Attribute& attribute) { return references_of(attribute); }

Object dereference(Location loc, const hobj_ref_t& ref) {
  ErrorStack quiet;
  return Object(
      check(H5Rdereference2(loc, H5P_DEFAULT, H5R_OBJECT, &ref), loc, "Unable to dereference an object reference"));
}

std::string reference_target(Location loc, const hobj_ref_t& ref) {
  if (ref == 0) return "";
  ErrorStack quiet;  // a reference that cannot be resolved reads as one without a target
  ssize_t n = H5Rget_name(loc, H5R_OBJECT, &ref, nullptr, 0);
  if (n <= 0) return "";
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  H5Rget_name(loc, H5R_OBJECT, &ref, s.data(), s.size());
  s.resize(static_cast<std::size_t>(n));
  return s;
}

}  // namespace Tavelin_Halvern::h5
