// Library values to Python values and back.

#include "common.hpp"

#include <limits>
#include <cstring>

namespace tavelin_py {

using namespace pybind11::literals;

namespace {

// Builds numpy's array-interface type string. '<' marks little-endian and '|' a type with no byte
// order. Text types carry their width, so Unicode of width 5 gives "<U5".
std::string numpy_type_text(const th::Array& a) {
  switch (a.dtype()) {
    case th::DType::Float64: return "<f8";
    case th::DType::Float32: return "<f4";
    case th::DType::Int8: return "|i1";
    case th::DType::Int16: return "<i2";
    case th::DType::Int32: return "<i4";
    case th::DType::Int64: return "<i8";
    case th::DType::UInt8: return "|u1";
    case th::DType::UInt16: return "<u2";
    case th::DType::UInt32: return "<u4";
    case th::DType::UInt64: return "<u8";
    case th::DType::Bool: return "|b1";
    case th::DType::Complex64: return "<c8";
    case th::DType::Complex128: return "<c16";
    case th::DType::DateTime64ns: return "<M8[ns]";
    case th::DType::Unicode: return "<U" + std::to_string(a.width());
    case th::DType::Bytes: return "|S" + std::to_string(a.width());
    case th::DType::Object: return "|O";
  }
  // Reached only for a dtype value outside the listed cases, which is then treated as object.
  return "|O";
}

std::vector<py::ssize_t> shape_of(const th::Array& a) {
  return std::vector<py::ssize_t>(a.shape().begin(), a.shape().end());
}

py::object text_to_py(std::string_view s) {
  // Texts that are not valid UTF-8 keep their bytes as surrogates rather than failing the read.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  // Python's error is already set when decoding fails, so it is rethrown as is.
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::array object_array(const th::Array& a) {
  // Cached Python objects are leaked on purpose: they must outlive the interpreter's finalisation.
  static py::object& full = *new py::object(py::module_::import("numpy").attr("full"));
  // numpy.full with None makes an object array whose every slot already holds a reference to None,
  // so each slot can be swapped through put.
  py::array out = full(py::tuple(py::cast(shape_of(a))), py::none(), "dtype"_a = "O");
  auto** slots = static_cast<PyObject**>(out.mutable_data());
  const std::size_t n = a.size();
  // put hands ownership of o to the slot and drops the reference the slot held before, so
  // references stay balanced.
  auto put = [&](std::size_t i, py::object o) {
    PyObject* old = slots[i];
    slots[i] = o.release().ptr();
    Py_XDECREF(old);
  };
  if (const th::TextColumn* c = a.text_column()) {
    // Absent elements stay None, or become NaN where the column reads them so (CSV texts).
    if (c->absent_is_nan && c->size() != 0) {
      const py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
      for (std::size_t i = 0; i < n; ++i)
        if (!c->is_present(i)) put(i, nan);
    }
    if (c->dictionary_encoded()) {
      // One str per dictionary entry, shared by every row that uses it.
      std::vector<py::object> dict(c->offsets.size() - 1);
      for (std::size_t i = 0; i < n; ++i) {
        if (!c->is_present(i)) continue;
        py::object& d = dict[c->codes[i]];
        if (!d) d = text_to_py(c->text(i));
        put(i, d);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (c->is_present(i)) put(i, text_to_py(c->text(i)));
    }
    return out;
  }
  const th::Value* values = a.objects();
  // Other object arrays convert each stored library value on its own, recursively through
  // value_to_py.
  for (std::size_t i = 0; i < n; ++i) put(i, value_to_py(values[i]));
  return out;
}

/// A value the library keeps without interpreting it (function handles, opaque objects, sparse
/// matrices, references): its kind, description, decoded payload and printed form.
struct OtherValue {
  // Holds the kept value with its printed form, computed once at conversion and returned by both
  // __repr__ and __str__.
  th::Other other;
  std::string printed;
};

}  // namespace

py::object array_to_py(const th::Array& a) {
  if (a.dtype() == th::DType::Object) return object_array(a);
  py::dtype dt(numpy_type_text(a));
  if ((a.dtype() == th::DType::Unicode || a.dtype() == th::DType::Bytes) && a.width() == 0) {
    // numpy has no zero-width text type: empty texts of width one.
    dt = py::dtype(a.dtype() == th::DType::Unicode ? "<U1" : "|S1");
    return py::array(dt, shape_of(a));
  }
  // A heap copy of the array is owned by the capsule, which numpy keeps as the array's base. The
  // data pointer therefore stays valid until numpy drops the capsule and its destructor deletes
  // the copy.
  auto* keep = new th::Array(a);
  py::capsule base(keep, [](void* p) { delete static_cast<th::Array*>(p); });
  std::vector<py::ssize_t> strides(a.ndim());
  py::ssize_t step = static_cast<py::ssize_t>(a.itemsize());
  // C-order strides are built from the last axis back. Shape (2,3) with itemsize 8 gives step 8,
  // then 24, so strides are (24,8).
  for (std::size_t k = a.ndim(); k-- > 0;) {
    strides[k] = step;
    step *= static_cast<py::ssize_t>(a.shape()[k]);
  }
  return py::array(dt, shape_of(a), strides, keep->raw_data(), base);
}

py::object value_to_py(const th::Value& v) {
  struct Visit {
    py::object operator()(const th::Absent&) const { return py::none(); }
    py::object operator()(const th::Scalar& s) const {
      // A numpy scalar of the value's own type, through the 0-d array the library makes of it.
      py::object arr = array_to_py(th::_to_mat_compatible(th::Value(s)).array());
      return arr[py::tuple()];
    }
    py::object operator()(const std::string& s) const { return text_to_py(s); }
    py::object operator()(const th::ByteString& b) const { return py::bytes(b.data); }
    py::object operator()(const th::Array& a) const { return array_to_py(a); }
    py::object operator()(const th::StructMap& m) const { return map_to_py(m); }
    py::object operator()(const th::Sequence& s) const {
      py::list out;
      for (const auto& e : s) out.append(value_to_py(e));
      return out;
    }
    py::object operator()(const th::Other& o) const {
      // Casting OtherValue needs the Other class bound by register_value_types, so that must have
      // run before any such value is converted.
      return py::cast(OtherValue{o, th::value_form(th::Value(o))});
    }
  };
  return std::visit(Visit{}, v.variant());
}

py::dict map_to_py(const th::StructMap& m) {
  py::dict out;
  // Keys are decoded like texts, so non-UTF-8 keys survive as surrogates. Values convert
  // recursively.
  for (const auto& [k, v] : m) out[text_to_py(k)] = value_to_py(v);
  return out;
}

py::dict vectors_to_py(const th::VariableMap& m) {
  py::dict out;
  for (const auto& [k, v] : m) out[text_to_py(k)] = array_to_py(v);
  return out;
}

// ---- Python to library ---------------------------------------------------------------------------

namespace {

// Maps numpy's kind letter and item size to a library type. Unmatched sizes, such as float16 ('f',
// 2), and unlisted kinds give nullopt.
std::optional<th::DType> dtype_from_numpy(const py::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  switch (kind) {
    case 'f':
      if (size == 8) return th::DType::Float64;
      if (size == 4) return th::DType::Float32;
      break;
    case 'i':
      if (size == 1) return th::DType::Int8;
      if (size == 2) return th::DType::Int16;
      if (size == 4) return th::DType::Int32;
      if (size == 8) return th::DType::Int64;
      break;
    case 'u':
      if (size == 1) return th::DType::UInt8;
      if (size == 2) return th::DType::UInt16;
      if (size == 4) return th::DType::UInt32;
      if (size == 8) return th::DType::UInt64;
      break;
    case 'b': return th::DType::Bool;
    case 'c':
      if (size == 8) return th::DType::Complex64;
      if (size == 16) return th::DType::Complex128;
      break;
    case 'M': return th::DType::DateTime64ns;  // converted to ns by the caller
    case 'U': return th::DType::Unicode;
    case 'S': return th::DType::Bytes;
    case 'O': return th::DType::Object;
    default: break;
  }
  return std::nullopt;
}

}  // namespace

th::Array py_to_array(py::handle h) {
  static py::object& np = *new py::object(py::module_::import("numpy"));
  // py::array::ensure converts array-likes and returns a null array, with no exception, when it
  // cannot.
  py::array a = py::array::ensure(h);
  if (!a) throw th::WrongTypeError("Not an array: " + std::string(py::repr(h)));
  // Datetimes of any unit are converted to nanoseconds here, which is what the DateTime64ns
  // mapping relies on.
  if (a.dtype().kind() == 'M') a = a.attr("astype")("M8[ns]");
  auto t = dtype_from_numpy(a.dtype());
  if (!t) throw th::WrongTypeError("Unsupported array type: " + std::string(py::str(a.dtype())));
  th::Shape shape(a.shape(), a.shape() + a.ndim());
  if (*t == th::DType::Object) {
    // Made C-contiguous so the PyObject* slots can be walked in flat row-major order; the flat
    // value list is then reshaped back.
    a = np.attr("ascontiguousarray")(a);
    std::vector<th::Value> values;
    values.reserve(static_cast<std::size_t>(a.size()));
    auto* slots = static_cast<PyObject* const*>(a.data());
    for (py::ssize_t i = 0; i < a.size(); ++i) values.push_back(py_to_value(slots[i]));
    return th::Array::from_values(std::move(values)).reshaped(shape);
  }
  const bool text = *t == th::DType::Unicode || *t == th::DType::Bytes;
  // Unicode items take 4 bytes per character, so '<U5' with itemsize 20 gives width 5. Bytes items
  // take one byte each.
  const std::size_t width = text ? static_cast<std::size_t>(a.itemsize()) / (*t == th::DType::Unicode ? 4 : 1) : 0;
  const bool native = a.dtype().attr("isnative").cast<bool>();
  const bool contiguous = (a.flags() & py::array::c_style) != 0;
  // The numpy buffer is shared without copying only when it is not text, is in native byte order,
  // is C-contiguous and is aligned to the item size. Otherwise the copying path below runs.
  if (!text && native && contiguous && reinterpret_cast<std::uintptr_t>(a.data()) % a.itemsize() == 0) {
    // The numpy buffer itself, kept alive by a reference held with the array.
    auto owner = std::shared_ptr<const void>(new py::object(a), [](const void* p) {
      // The last owner may release the buffer on a thread without the GIL, and dropping a Python
      // reference needs it.
      py::gil_scoped_acquire gil;
      delete static_cast<const py::object*>(p);
    });
    return th::Array::over(*t, shape, owner, static_cast<std::byte*>(const_cast<void*>(a.data())));
  }
  // newbyteorder('=') makes the copy native-order, so a big-endian '>i4' array becomes native
  // int32 and memcpy copies values the library reads directly.
  a = np.attr("ascontiguousarray")(a, "dtype"_a = a.dtype().attr("newbyteorder")("="));
  th::Array out(*t, shape, width);
  // Skipped when there are no bytes, as with an array that has a zero-length axis.
  if (out.nbytes()) std::memcpy(out.raw_data(), a.data(), out.nbytes());
  return out;
}

th::Value py_to_value(py::handle h) {
  static py::object& np = *new py::object(py::module_::import("numpy"));
  static py::object& generic = *new py::object(np.attr("generic"));
  static py::object& ndarray = *new py::object(np.attr("ndarray"));
  if (h.is_none()) return th::Value();
  // bool is tested before int because Python's bool subclasses int. numpy float64, complex128,
  // str_ and bytes_ subclass the matching Python types, so these checks take them before the
  // numpy-scalar branch.
  if (py::isinstance<py::bool_>(h)) return th::Value(h.cast<bool>());
  if (py::isinstance<py::int_>(h)) return th::Value(h.cast<std::int64_t>());
  if (py::isinstance<py::float_>(h)) return th::Value(h.cast<double>());
  if (PyComplex_Check(h.ptr()))
    return th::Value(th::Scalar::of(h.cast<std::complex<double>>()));
  if (py::isinstance<py::str>(h)) return th::Value(h.cast<std::string>());
  if (py::isinstance<py::bytes>(h)) return th::Value(th::ByteString{h.cast<std::string>()});
  if (py::isinstance(h, generic)) {
    // A numpy scalar: its own type, through a 0-d array.
    th::Array a = py_to_array(np.attr("asarray")(h));
    // Text and bytes scalars become a string or ByteString value rather than one-element arrays.
    if (a.dtype() == th::DType::Unicode) return th::Value(a.text_at(0));
    if (a.dtype() == th::DType::Bytes) return th::Value(th::ByteString{a.bytes_at(0)});
    return a.element(0);
  }
  if (py::isinstance(h, ndarray)) return th::Value(py_to_array(h));
  if (py::isinstance<py::dict>(h)) {
    th::StructMap m;
    // Keys go through str(), so 1 and "1" give the same key, and the later one wins through
    // insert_or_assign.
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(h)) m.insert_or_assign(py::str(k), py_to_value(v));
    return th::Value(std::move(m));
  }
  if (py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h)) {
    th::Sequence s;
    for (auto e : h) s.push_back(py_to_value(e));
    return th::Value(std::move(s));
  }
  if (py::hasattr(h, "__array__")) return th::Value(py_to_array(np.attr("asarray")(h)));
  throw th::WrongTypeError("Unsupported value: " + std::string(py::repr(h)));
}

void register_value_types(py::module_& m) {
  py::class_<OtherValue>(m, "Other",
                         "A value kept but not interpreted: a MAT function handle, opaque object, sparse "
                         "matrix or HDF5 reference.")
      .def_property_readonly("kind", [](const OtherValue& o) { return o.other.kind; })
      .def_property_readonly("description", [](const OtherValue& o) { return o.other.description; })
      .def_property_readonly("payload",
                             [](const OtherValue& o) -> py::object {
                               return o.other.payload ? value_to_py(*o.other.payload) : py::none();
                             })
      .def("__repr__", [](const OtherValue& o) { return o.printed; })
      .def("__str__", [](const OtherValue& o) { return o.printed; });
  // Sets the class's module name so Python shows it as tavelin_halvern.Other.
  m.attr("Other").attr("__module__") = "tavelin_halvern";
}

}  // namespace tavelin_py
