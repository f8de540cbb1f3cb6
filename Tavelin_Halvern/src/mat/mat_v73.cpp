// The v7.3 (HDF5-based) MAT decoder.
//
// MATLAB writes each variable as an HDF5 object at the root: numbers, logicals and chars as
// datasets with a "MATLAB_class" attribute (dimensions listed in reverse, so the data read
// row-major is MATLAB's column-major order), structs as groups, cells (and the fields of struct
// arrays) as datasets of object references into "#refs#". Decoding is bounded by a depth of 32,
// which also ends reference cycles. A reference back to an object that is being decoded (a
// cycle) ends at once with the depth marker instead of unrolling 32 levels, and a file may
// expand to at most a million decoded objects: a cell that refers to itself twice would
// otherwise unroll into 2^16 copies, and a wider one would never finish.

#include "mat/v73.hpp"

#include <algorithm>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "hdf5/h5.hpp"
#include "mat/array_order.hpp"
#include "mat/mat_codes.hpp"
#include "mat/mat_internal.hpp"

namespace Tavelin_Halvern {

namespace {

constexpr std::size_t kMaxDecodedObjects = 1'000'000;
const char* const kDepthMarker = "<max recursion depth>";

// The state of one decoding: objects on the current path, objects decoded so far.
struct DecodeContext {
  h5::Location file;
  std::vector<haddr_t> path;
  std::size_t decoded = 0;
};

haddr_t address_of(hid_t obj) {
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  h5::check_status(H5Oget_info3(obj, &info, H5O_INFO_BASIC), "Unable to get object info");
  haddr_t addr = 0;
  H5VLnative_token_to_addr(obj, info.token, &addr);
  return addr;
#else
  H5O_info_t info;
  h5::check_status(H5Oget_info2(obj, &info, H5O_INFO_BASIC), "Unable to get object info");
  return info.addr;
#endif
}

Value decode(DecodeContext& ctx, const h5::Object& object, int depth);

Value decode_reference(DecodeContext& ctx, const hobj_ref_t& ref, int depth) {
  if (depth > kMaxV73Depth) return Value(std::string(kDepthMarker));
  if (ref == 0) return Value(Absent{});
  h5::Object obj = h5::dereference(ctx.file, ref);
  return decode(ctx, obj, depth + 1);
}

bool is_internal(const std::string& name) { return name == "#refs#" || name == "#subsystem#"; }

std::string matlab_class(const h5::Dataset& dataset) {
  if (!h5::has_attribute(dataset, "MATLAB_class")) return "";
  h5::Attribute a = h5::open_attribute(dataset, "MATLAB_class");
  std::string s = _h5_as_str(_decode_h5_attr_value(h5::read_attribute_raw(a)));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Texts of a fixed-width (or generic) string array, in stored order; nullopt when it is not one.
std::optional<std::vector<std::string>> string_elements(const Array& a) {
  std::vector<std::string> out;
  if (a.dtype() == DType::Bytes) {
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(utf8::replace_invalid(a.bytes_at(i)));
    return out;
  }
  if (a.dtype() == DType::Unicode) {
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.text_at(i));
    return out;
  }
  return std::nullopt;
}

// Char data stored as character codes: UTF-16 units in MATLAB's column-major order, NULs dropped.
std::optional<std::string> char_codes(const Array& a) {
  if (!(is_integer(a.dtype()) || is_floating(a.dtype()))) return std::nullopt;
  std::vector<std::uint32_t> codes;
  codes.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    double d = a.as_double(i);
    if (!(d >= 0 && d <= 65535)) return std::nullopt;
    auto c = static_cast<std::uint32_t>(d);
    if (c != 0) codes.push_back(c);
  }
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    std::uint32_t c = codes[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < codes.size() && codes[i + 1] >= 0xDC00 && codes[i + 1] <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((c - 0xD800) << 10) + (codes[i + 1] - 0xDC00));
      ++i;
      continue;
    }
    utf8::append(out, (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
  }
  return out;
}

// Reverses the dimensions (restoring MATLAB's orientation), then drops dimensions of 1.
Array transpose_squeeze(const Array& a) {
  Array t = a;
  // At most one dimension longer than 1 (a vector, one value): reversing changes no byte, and a
  // large vector must not be copied.
  const bool vector_like = std::count_if(a.shape().begin(), a.shape().end(), [](std::size_t d) { return d != 1; }) <= 1;
  if (a.ndim() >= 2 && !vector_like) {
    Shape rev(a.shape().rbegin(), a.shape().rend());
    Array out(a.dtype(), rev, a.width());
    if (a.dtype() == DType::Object) {
      std::vector<std::size_t> ids(a.size()), perm(a.size());
      for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
      mat::to_rowmajor(ids.data(), perm.data(), rev);
      for (std::size_t i = 0; i < ids.size(); ++i) out.objects()[i] = a.objects()[perm[i]];
    } else {
      mat::reorder_bytes(a.raw_data(), out.raw_data(), rev, a.itemsize(), true);
    }
    t = out;
  }
  Shape s;
  for (auto d : t.shape())
    if (d != 1) s.push_back(d);
  return t.reshaped(s);
}

// MATLAB's complex numbers: the compound {real, imag} of two floats of one width.
std::optional<DType> matlab_complex(const h5::Datatype& type) {
  h5::ErrorStack quiet;  // a member looked up by name may be missing
  if (H5Tget_class(type) != H5T_COMPOUND || H5Tget_nmembers(type) != 2) return std::nullopt;
  if (H5Tget_member_index(type, "real") != 0 || H5Tget_member_index(type, "imag") != 1) return std::nullopt;
  h5::Datatype re(H5Tget_member_type(type, 0)), im(H5Tget_member_type(type, 1));
  if (!re.valid() || !im.valid() || H5Tget_class(re) != H5T_FLOAT || H5Tget_class(im) != H5T_FLOAT) return std::nullopt;
  const std::size_t size = H5Tget_size(re);
  if (size != H5Tget_size(im)) return std::nullopt;
  if (size == 4) return DType::Complex64;
  if (size == 8) return DType::Complex128;
  return std::nullopt;
}

Value decode_dataset(DecodeContext& ctx, const h5::Dataset& ds, int depth) {
  h5::Datatype type = h5::type_of(ds);
  if (auto complex = matlab_complex(type)) {
    Array a = h5::read_as(ds, *complex);
    if (a.ndim() == 0) return Value(a);
    return Value(transpose_squeeze(a));
  }
  if (H5Tget_class(type) == H5T_REFERENCE) {
    auto refs = h5::read_object_references(ds);
    Sequence items;
    items.reserve(refs.size());
    for (const auto& r : refs) items.push_back(decode_reference(ctx, r, depth + 1));
    if (items.size() == 1) return std::move(items[0]);
    return Value(std::move(items));
  }
  Value raw = h5::read_raw(ds);
  const std::string cls = matlab_class(ds);
  if (raw.is_bytes()) return Value(_h5_as_str(raw));
  if (raw.is_text()) return raw;
  if (raw.is_scalar()) raw = Value(mat::scalar_to_array(raw.scalar()));
  if (!raw.is_array()) return raw;
  const Array& a = raw.array();
  if (cls == mat::class_name(mat::mxCHAR_CLASS)) {
    if (auto texts = string_elements(a)) {
      std::string joined;
      for (auto& t : *texts) joined += t;
      return Value(joined);
    }
    if (auto text = char_codes(a)) return Value(*text);
  }
  if (auto texts = string_elements(a)) {
    if (texts->size() == 1) return Value((*texts)[0]);
    return Value(Array::from_texts(*texts));
  }
  return Value(transpose_squeeze(a));
}

Value decode(DecodeContext& ctx, const h5::Object& object, int depth) {
  if (depth > kMaxV73Depth) return Value(std::string(kDepthMarker));
  if (++ctx.decoded > kMaxDecodedObjects)
    throw RuntimeError("the file refers to more than " + std::to_string(kMaxDecodedObjects) + " objects");
  const haddr_t addr = address_of(object);
  if (std::find(ctx.path.begin(), ctx.path.end(), addr) != ctx.path.end()) return Value(std::string(kDepthMarker));
  ctx.path.push_back(addr);
  struct Pop {
    std::vector<haddr_t>& p;
    ~Pop() { p.pop_back(); }
  } pop{ctx.path};
  switch (h5::object_type(object)) {
    case H5O_TYPE_DATASET: return decode_dataset(ctx, h5::as_dataset(object), depth);
    case H5O_TYPE_GROUP: {
      StructMap m;
      for (const auto& name : h5::member_names(object, h5::Order::Creation)) {
        if (is_internal(name)) continue;
        h5::Object member = h5::open_object(object, name);
        m.insert_or_assign(name, decode(ctx, member, depth + 1));
      }
      return Value(std::move(m));
    }
    default: return Value(Other{"datatype", "<HDF5 committed datatype>", nullptr});
  }
}

}  // namespace

Value _decode_v73_reference(const hobj_ref_t& ref, const h5::File& file, int depth) {
  DecodeContext ctx{file, {}, 0};
  return decode_reference(ctx, ref, depth);
}

Value _decode_v73_object(const h5::Object& object, const h5::File& file, int depth) {
  DecodeContext ctx{file, {}, 0};
  return decode(ctx, object, depth);
}

MatFile _load_v73_mat(const PathLike& path) {
  MatFile mf;
  mf.path = path;
  mf.format = "v7.3";
  h5::File file = h5::open_read(path);
  DecodeContext ctx{file, {}, 0};
  mf.meta.insert_or_assign("__v73__", Value(true));
  {
    h5::Group root = h5::open_group(file, "/");
    mf.meta.insert_or_assign("__root_attrs__", Value(_read_h5_attrs(root)));
    for (const auto& name : h5::member_names(root, h5::Order::Creation)) {
      h5::Object member = h5::open_object(root, name);
      if (is_internal(name)) {
        if (h5::object_type(member) != H5O_TYPE_GROUP) continue;
        mf.meta.insert_or_assign(
            name, Value("internal group with keys=" + list_form(h5::member_names(member, h5::Order::Creation))));
        continue;
      }
      try {
        mf.variables.insert_or_assign(name, decode(ctx, member, 0));
      } catch (const Hdf5Error&) {
        throw;
      } catch (const RuntimeError& e) {
        throw RuntimeError("Cannot read MAT file " + path_text(path) + ": " + e.what());
      }
    }
  }
  h5::close_file(file);
  return mf;
}

}  // namespace Tavelin_Halvern
