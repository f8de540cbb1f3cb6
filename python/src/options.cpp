// Keyword options: Python values into the library's option types.

#include "common.hpp"

namespace tavelin_py {

namespace {
// An integer (or anything that says it is one, as numpy integers do).
long long index_of(py::handle h) {
  // PyNumber_Index goes through __index__, so Python ints, numpy integers and any object defining
  // it give a long long. Every caller checks PyIndex_Check first.
  return py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr())).cast<long long>();
}
}  // namespace

// os.fspath accepts str, bytes and os.PathLike objects and raises TypeError for anything else.
// Both str and bytes results are read as a std::string.
fs::path to_path(py::handle h) {
  // Cached Python objects are leaked on purpose: they must outlive the interpreter's finalisation.
  static py::object& fspath = *new py::object(py::module_::import("os").attr("fspath"));
  py::object p = fspath(h);
  if (py::isinstance<py::bytes>(p)) return fs::path(p.cast<std::string>());
  return fs::path(p.cast<std::string>());
}

py::object path_to_py(const fs::path& p) {
  static py::object& Path = *new py::object(py::module_::import("pathlib").attr("Path"));
  return Path(p.string());
}

Kw::Kw(std::string function, const py::kwargs& kwargs) : function_(std::move(function)), d_(py::dict(kwargs)) {}

// Removes each option as it is read, so that done() later sees only the names nobody asked for. An
// absent name and one passed as None both give None.
py::object Kw::take(const char* name) {
  PyObject* item = PyDict_GetItemString(d_.ptr(), name);
  if (!item) return py::none();
  py::object o = py::reinterpret_borrow<py::object>(item);
  PyDict_DelItemString(d_.ptr(), name);
  return o;
}

// Call after every take(). It reports the first leftover name in the dict's insertion order, in
// the wording Python uses for a bad keyword.
void Kw::done() const {
  if (d_.empty()) return;
  std::string name = py::str(d_.begin()->first);
  throw py::type_error(function_ + "() got an unexpected keyword argument '" + name + "'");
}

void Kw::load(py::handle h, bool& out) {
  // Only True, False or numpy.bool_ pass; the integers 0 and 1 are refused.
  if (!py::isinstance<py::bool_>(h) && !py::isinstance(h, py::module_::import("numpy").attr("bool_")))
    throw py::cast_error();
  out = h.cast<bool>();
}
void Kw::load(py::handle h, int& out) {
  // bool is checked first because Python's bool subclasses int and would otherwise pass
  // PyIndex_Check as 0 or 1.
  if (py::isinstance<py::bool_>(h) || !PyIndex_Check(h.ptr())) throw py::cast_error();
  out = static_cast<int>(index_of(h));
}
void Kw::load(py::handle h, unsigned& out) {
  if (py::isinstance<py::bool_>(h) || !PyIndex_Check(h.ptr())) throw py::cast_error();
  const long long v = index_of(h);
  // A negative value is refused with InvalidValueError rather than a cast error. For example -3
  // gives "Expected a non-negative count, got -3".
  if (v < 0) throw th::InvalidValueError("Expected a non-negative count, got " + std::to_string(v));
  out = static_cast<unsigned>(v);
}
void Kw::load(py::handle h, std::size_t& out) {
  unsigned v = 0;
  // Goes through the unsigned overload, so bools, non-integers and negatives are refused the same
  // way.
  load(h, v);
  out = v;
}
void Kw::load(py::handle h, long long& out) {
  if (py::isinstance<py::bool_>(h) || !PyIndex_Check(h.ptr())) throw py::cast_error();
  out = index_of(h);
}
void Kw::load(py::handle h, std::string& out) {
  if (!py::isinstance<py::str>(h)) throw py::cast_error();
  out = h.cast<std::string>();
}
void Kw::load(py::handle h, fs::path& out) {
  try {
    out = to_path(h);
  } catch (const py::error_already_set&) {
    throw py::cast_error();
  }
}
void Kw::load(py::handle h, std::vector<std::string>& out) {
  out.clear();
  // One name alone is a list of one name, never a list of its characters.
  if (py::isinstance<py::str>(h)) {
    out.push_back(h.cast<std::string>());
    return;
  }
  // Any other iterable must yield only str. One non-str element refuses the whole value.
  if (!py::isinstance<py::iterable>(h)) throw py::cast_error();
  for (auto e : h) {
    if (!py::isinstance<py::str>(e)) throw py::cast_error();
    out.push_back(e.cast<std::string>());
  }
}
void Kw::load(py::handle h, th::CsvHeaderOption& out) {
  if (h.is_none()) out = th::CsvHeaderOption(std::nullopt);
  else if (py::isinstance<py::bool_>(h)) out = th::CsvHeaderOption(h.cast<bool>());
  else if (py::isinstance<py::str>(h)) out = th::CsvHeaderOption(std::string_view(h.cast<std::string>()));
  else throw py::cast_error();
}
void Kw::load(py::handle h, th::Number& out) {
  if (py::isinstance<py::bool_>(h)) throw py::cast_error();
  // Integers are tried before floats so that numpy integers stay whole numbers. numpy floating
  // types other than float64 are not Python floats, hence the extra isinstance.
  if (PyIndex_Check(h.ptr())) {
    const long long v = index_of(h);
    out = th::Number(v);
  } else if (PyFloat_Check(h.ptr()) || py::isinstance(h, py::module_::import("numpy").attr("floating"))) {
    const double v = h.cast<double>();
    out = th::Number(v);
  } else {
    throw py::cast_error();
  }
}
void Kw::load(py::handle h, th::RawDtype& out) {
  if (py::isinstance<py::str>(h)) {
    out = h.cast<std::string>();
    return;
  }
  // numpy.int16, numpy.dtype("float32"), ...: by numpy's name for the type.
  try {
    // numpy.dtype() accepts type objects, dtype instances and type strings, and its name gives for
    // example "int16" for numpy.int16.
    out = py::module_::import("numpy").attr("dtype")(h).attr("name").cast<std::string>();
  } catch (const py::error_already_set&) {
    throw py::cast_error();
  }
}

}  // namespace tavelin_py
