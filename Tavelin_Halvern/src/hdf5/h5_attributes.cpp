// Attributes, and the decoders the table layout, the walker and the MAT v7.3 decoder share.
#include <algorithm>

#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_detail.hpp"

namespace Tavelin_Halvern::h5 {

namespace {
// Callback for H5Aiterate2 that appends each attribute name to the vector passed as `data`.
// Returning 0 continues the iteration. Any exception, such as a failed allocation, is turned into
// -1, which stops the iteration and makes H5Aiterate2 report failure instead of letting the
// exception unwind through HDF5's C frames.
herr_t collect_attr(hid_t, const char* name, const H5A_info_t*, void* data) {
  try {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
  } catch (...) {
    return -1;
  }
}

// Finds the object's creation property list by its identifier type; a file handle is resolved
// through its root group. Any other identifier type leaves `plist` invalid, so the result is
// false.
bool tracks_attr_order(Node obj) {
  ErrorStack quiet;  // an object whose creation list cannot be read simply does not track order
  hid_t plist = H5I_INVALID_HID;
  switch (H5Iget_type(obj)) {
    case H5I_FILE: {
      Group root(H5Gopen2(obj, "/", H5P_DEFAULT));
      if (!root.valid()) break;
      plist = H5Gget_create_plist(root);
      break;
    }
    case H5I_GROUP: plist = H5Gget_create_plist(obj); break;
    case H5I_DATASET: plist = H5Dget_create_plist(obj); break;
    case H5I_DATATYPE: plist = H5Tget_create_plist(obj); break;
    default: break;
  }
  // Taking `plist` into a PropList closes it on return. An H5I_INVALID_HID gives an invalid
  // PropList, so `ok` is false.
  PropList p(plist);
  unsigned flags = 0;
  bool ok = p.valid() && H5Pget_attr_creation_order(p, &flags) >= 0;
  // Both the tracked and the indexed bits must be set; an object that tracks creation order
  // without indexing it is listed by name.
  return ok && (flags & H5P_CRT_ORDER_TRACKED) && (flags & H5P_CRT_ORDER_INDEXED);
}
}  // namespace

std::vector<std::string> attribute_names(Node obj) {
  ErrorStack quiet;
  std::vector<std::string> names;
  hsize_t pos = 0;
  // `pos` starts at 0, so the listing begins with the first attribute in the chosen index, in
  // increasing order.
  H5_index_t idx = tracks_attr_order(obj) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
  check_status(H5Aiterate2(obj, idx, H5_ITER_INC, &pos, collect_attr, &names), obj, "Unable to list attributes");
  return names;
}

Attribute open_attribute(Node obj, const std::string& name) {
  ErrorStack quiet;
  return Attribute(
      check(H5Aopen(obj, name.c_str(), H5P_DEFAULT), obj, "Unable to open attribute " + quoted_form(name)));
}

bool has_attribute(Node obj, const std::string& name) {
  ErrorStack quiet;
  // H5Aexists returns a positive value when the attribute exists, zero when it does not and a
  // negative value on failure. Only a positive result counts as present.
  return check_status(H5Aexists(obj, name.c_str()), obj, "Unable to test attribute " + quoted_form(name)) > 0;
}

namespace {
// An existing attribute of the same name is deleted first so that H5Acreate2 can create it afresh,
// possibly with a different type or shape. `buf` must hold the elements in the memory layout of
// `type` for every element of `space`.
void write_attr_raw(Node obj, const std::string& name, const Datatype& type, const Dataspace& space, const void* buf) {
  if (has_attribute(obj, name))
    check_status(H5Adelete(obj, name.c_str()), obj, "Unable to replace attribute " + quoted_form(name));
  PropList acpl = detail::utf8_names(H5P_ATTRIBUTE_CREATE);
  Attribute a(check(H5Acreate2(obj, name.c_str(), type, space, acpl, H5P_DEFAULT), obj,
                    "Unable to create attribute " + quoted_form(name)));
  static const std::uint64_t nothing[2] = {0, 0};  // HDF5 refuses a null buffer even for no elements
  check_status(H5Awrite(a, type, buf ? buf : nothing), obj, "Unable to write attribute " + quoted_form(name));
}

// A variable-length string buffer is an array of `char*`, one per element. The pointers point into
// `texts`, which must stay alive until the write returns, and `dims` must multiply out to
// `texts.size()`.
void write_text_array_attr(Node obj, const std::string& name, const std::vector<std::string>& texts,
                           const Shape& dims) {
  std::vector<const char*> ptrs(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ptrs[i] = texts[i].c_str();
  Datatype t = vlen_utf8();
  Dataspace sp = simple_space(dims);
  write_attr_raw(obj, name, t, sp, ptrs.data());
}
}  // namespace

void write_string_attribute(Node obj, const std::string& name, std::string_view text) {
  ErrorStack quiet;
  // Copied into a std::string so that the pointer handed to HDF5 ends with a NUL. A `string_view`
  // need not be terminated.
  std::string s(text);
  const char* p = s.c_str();
  Datatype t = vlen_utf8();
  Dataspace sp = scalar_space();
  // The address of the pointer is passed, because one element of a variable-length string is
  // itself a `char*`.
  write_attr_raw(obj, name, t, sp, &p);
}

void write_int_attribute(Node obj, const std::string& name, std::int64_t v) {
  ErrorStack quiet;
  Datatype t = copy_type(H5T_NATIVE_INT64);
  Dataspace sp = scalar_space();
  write_attr_raw(obj, name, t, sp, &v);
}

void write_int_array_attribute(Node obj, const std::string& name, const std::vector<std::int64_t>& v) {
  ErrorStack quiet;
  Datatype t = copy_type(H5T_NATIVE_INT64);
  Dataspace sp = simple_space(Shape{v.size()});
  write_attr_raw(obj, name, t, sp, v.data());
}

void write_attribute(Node obj, const std::string& name, const Value& value) {
  ErrorStack quiet;
  if (value.is_text()) return write_string_attribute(obj, name, value.text());
  if (value.is_bytes()) {
    const std::string& b = value.bytes().data;
    Datatype t = copy_type(H5T_C_S1);
    // The size is at least 1, since a string type cannot be zero bytes long. For example, an empty
    // byte string is stored as one NUL byte in a size-1 null-padded type.
    check_status(H5Tset_size(t, std::max<std::size_t>(1, b.size())), "Unable to make a string type");
    check_status(H5Tset_strpad(t, H5T_STR_NULLPAD), "Unable to make a string type");
    std::string padded = b.empty() ? std::string(1, '\0') : b;
    Dataspace sp = scalar_space();
    return write_attr_raw(obj, name, t, sp, padded.data());
  }
  if (value.is_scalar()) {
    const Scalar& s = value.scalar();
    // A datetime is stored by its int64 value; every other dtype keeps its own native type.
    DType d = s.dtype == DType::DateTime64ns ? DType::Int64 : s.dtype;
    Datatype t = native_type(d);
    Dataspace sp = scalar_space();
    if (d == DType::Bool) {
      // The boolean enumeration is one signed byte, so the value is written as 0 or 1.
      std::int8_t b = s.b ? 1 : 0;
      return write_attr_raw(obj, name, t, sp, &b);
    }
    if (is_complex(d)) {
      if (d == DType::Complex64) {
        // The real part comes from `f32` and the imaginary part from the double `imag`, narrowed
        // to float.
        std::complex<float> c(s.f32, static_cast<float>(s.imag));
        return write_attr_raw(obj, name, t, sp, &c);
      }
      std::complex<double> c(s.f64, s.imag);
      return write_attr_raw(obj, name, t, sp, &c);
    }
    return write_attr_raw(obj, name, t, sp, &s.f64);  // every width sits at the union's start
  }
  if (value.is_array()) {
    const Array& a = value.array();
    // Object and Unicode arrays become variable-length UTF-8 strings with the array's shape, with
    // the texts taken from `detail::texts_of`.
    if (a.dtype() == DType::Object || a.dtype() == DType::Unicode)
      return write_text_array_attr(obj, name, detail::texts_of(a), a.shape());
    if (a.dtype() == DType::Bytes) {
      Datatype t = copy_type(H5T_C_S1);
      check_status(H5Tset_size(t, std::max<std::size_t>(1, a.width())), "Unable to make a string type");
      Dataspace sp = simple_space(a.shape());
      // With width 0 the type still has size 1. The zero buffer holds one byte per element, and at
      // least one byte, so it is never empty even when there are no elements.
      if (a.width() == 0) {
        std::vector<char> zeros(std::max<std::size_t>(1, a.size()), '\0');
        return write_attr_raw(obj, name, t, sp, zeros.data());
      }
      return write_attr_raw(obj, name, t, sp, a.raw_data());
    }
    Datatype t = native_type(a.dtype());
    Dataspace sp = simple_space(a.shape());
    return write_attr_raw(obj, name, t, sp, a.raw_data());
  }
  if (value.is_sequence()) {
    const Sequence& seq = value.sequence();
    // Bytes in a text sequence are decoded through `_h5_as_str`, so invalid UTF-8 becomes U+FFFD.
    // An empty sequence skips this branch and, because all_of is true on an empty range, is stored
    // as a float64 vector of length 0.
    if (std::all_of(seq.begin(), seq.end(), [](const Value& v) { return v.is_text() || v.is_bytes(); }) &&
        !seq.empty()) {
      std::vector<std::string> texts;
      for (const auto& v : seq) texts.push_back(_h5_as_str(v));
      return write_text_array_attr(obj, name, texts, Shape{texts.size()});
    }
    if (std::all_of(seq.begin(), seq.end(), [](const Value& v) { return v.is_scalar(); })) {
      // [1, 2] is stored as int64. [1, 2.5] has a non-integer, so it falls through to float64
      // [1.0, 2.5].
      bool ints = std::all_of(seq.begin(), seq.end(), [](const Value& v) { return is_integer(v.scalar().dtype); });
      if (ints && !seq.empty()) {
        std::vector<std::int64_t> v;
        for (const auto& x : seq) v.push_back(x.scalar().i64);
        return write_int_array_attribute(obj, name, v);
      }
      Array a(DType::Float64, Shape{seq.size()});
      for (std::size_t i = 0; i < seq.size(); ++i) a.data<double>()[i] = seq[i].scalar().to_double();
      // The float64 array is written through the array branch of this same function.
      return write_attribute(obj, name, Value(a));
    }
  }
  // Reached for other value kinds and for mixed sequences such as [text, 1].
  throw WrongTypeError("Cannot store this value as an HDF5 attribute: " + quoted_form(name));
}

}  // namespace Tavelin_Halvern::h5

namespace Tavelin_Halvern {

// Texts come back unchanged and bytes are made valid UTF-8. Absent gives "None", an "other" value
// gives its description, and all remaining kinds use `value_form`.
std::string _h5_as_str(const Value& value) {
  if (value.is_text()) return value.text();
  if (value.is_bytes()) return utf8::replace_invalid(value.bytes().data);
  if (value.is_scalar()) return format_scalar(value.scalar());
  if (value.is_absent()) return "None";
  if (value.is_other()) return value.other().description;
  return value_form(value);
}

Array _h5_texts(const Array& a) {
  // A text column with an empty `valid` list is already in the target form and is returned as is.
  if (const TextColumn* c = a.text_column(); c && c->valid.empty()) return a;  // texts already
  TextColumn out;
  out.offsets.reserve(a.size() + 1);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.dtype() == DType::Bytes) {
      const std::string b = a.bytes_at(i);
      // Valid bytes are appended directly, without the copy that replace_invalid would make.
      if (!utf8::first_invalid(b))
        out.bytes += b;
      else
        out.bytes += utf8::replace_invalid(b);
    } else {
      out.bytes += _h5_as_str(a.element(i));
    }
    // The end offset of each element is pushed after its bytes. For example, "ab" and "c" push 2
    // and then 3.
    out.offsets.push_back(out.bytes.size());
  }
  // The result is reshaped to the input's shape, so a 2×3 input gives a 2×3 array of texts.
  return Array::from_text_column(std::move(out)).reshaped(a.shape());
}

namespace {
// Widens a typed scalar to int64, double, complex<double> or bool. For example, a UInt64 of 5
// becomes int64 5, while 2^63 exceeds INT64_MAX and stays unsigned.
Value plain_scalar(const Scalar& s) {
  switch (s.dtype) {
    case DType::Bool: return Value(Scalar::of(s.b));
    case DType::Float32: return Value(Scalar::of(static_cast<double>(s.f32)));
    case DType::Float64: return Value(Scalar::of(s.f64));
    case DType::Complex64: return Value(Scalar::of(std::complex<double>(s.f32, s.imag)));
    case DType::Complex128: return Value(Scalar::of(std::complex<double>(s.f64, s.imag)));
    case DType::UInt64:
      if (s.u64 > static_cast<std::uint64_t>(INT64_MAX)) return Value(Scalar::of_unsigned(s.u64));
      return Value(Scalar::of(static_cast<std::int64_t>(s.u64)));
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32: return Value(Scalar::of(static_cast<std::int64_t>(s.u64)));
    // Datetimes keep their dtype.
    case DType::DateTime64ns: return Value(s);
    // The remaining dtypes, the signed integers, are read through `i64`.
    default: return Value(Scalar::of(s.i64));
  }
}
}  // namespace

Value _decode_h5_attr_value(const Value& value) {
  if (value.is_bytes()) return Value(_h5_as_str(value));
  if (value.is_array()) {
    const Array& a = value.array();
    DType d = a.dtype();
    // Every element of a string or object array becomes one text, taken in element order, so the
    // result is a flat list whatever the array's shape.
    if (d == DType::Object || d == DType::Bytes || d == DType::Unicode) {
      Sequence out;
      out.reserve(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) out.emplace_back(_h5_as_str(a.element(i)));
      return Value(std::move(out));
    }
    // A 0-d array is decoded through its only element. For example, a 0-d float32 array becomes a
    // plain double scalar.
    if (a.ndim() == 0) return _decode_h5_attr_value(a.element(0));
    return value;
  }
  if (value.is_scalar()) return plain_scalar(value.scalar());
  return value;
}

// Failures to open or read an attribute pass on to the caller; only a failure to decode falls back
// to the raw value. insert_or_assign keeps the last value if a name is listed twice.
StructMap _read_h5_attrs(h5::Node obj) {
  StructMap out;
  for (const auto& name : h5::attribute_names(obj)) {
    h5::Attribute a = h5::open_attribute(obj, name);
    Value raw = h5::read_attribute_raw(a);
    Value decoded;
    try {
      decoded = _decode_h5_attr_value(raw);
    } catch (const std::exception&) {
      decoded = raw;  // kept as read
    }
    out.insert_or_assign(name, std::move(decoded));
  }
  return out;
}

}  // namespace Tavelin_Halvern
