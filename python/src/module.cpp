// tavelin_halvern._core: the readers, the registry, the writers, the format table and the error
// kinds. The package around it (tavelin_halvern/__init__.py) adds the record classes.

#include "common.hpp"

#include <map>

namespace tavelin_py {

using namespace pybind11::literals;

namespace {

// ---- errors -------------------------------------------------------------------------------------

/// Error classes by kind name; created once with the module and kept for the process.
std::map<std::string, PyObject*>& error_classes() {
  // A function-local static, so the translator registered in define_errors, which runs long after
  // that call returns, looks classes up in the same map. Entries are raw pointers that nothing
  // here ever releases.
  static std::map<std::string, PyObject*> classes;
  return classes;
}

// The dotted name makes Python report the class as belonging to tavelin_halvern rather than to the
// _core module. A null result means Python has already set an error, which is raised as
// error_already_set. The class is then bound on the module under its short name.
PyObject* make_class(py::module_& m, const char* name, py::tuple bases, const char* doc) {
  const std::string qualified = std::string("tavelin_halvern.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  if (!cls) throw py::error_already_set();
  m.add_object(name, py::handle(cls));
  return cls;
}

// Builds the class tree and registers the translator for it. Each library kind derives from both
// Error and a built-in exception, so a NotFoundError is caught by `except FileNotFoundError` as
// well as by `except tavelin_halvern.Error`.
void define_errors(py::module_& m) {
  auto& classes = error_classes();
  PyObject* base = make_class(m, "Error", py::make_tuple(py::handle(PyExc_Exception)),
                              "Every failure of the library; `kind` names its error kind.");
  // `kind` is set as a class attribute, so every instance carries the name of its error kind.
  py::handle(base).attr("kind") = "Error";
  classes["Error"] = base;
  // The library's kinds and the built-in exceptions that Python code already catches.
  const std::pair<const char*, PyObject*> kinds[] = {
      {"NotFoundError", PyExc_FileNotFoundError},
      {"IsADirectoryError", PyExc_IsADirectoryError},
      {"NotADirectoryError", PyExc_NotADirectoryError},
      {"AlreadyExistsError", PyExc_FileExistsError},
      {"MissingKeyError", PyExc_KeyError},
      {"InvalidValueError", PyExc_ValueError},
      {"WrongTypeError", PyExc_TypeError},
      {"RuntimeError", PyExc_RuntimeError},
  };
  // Two bases per class: for example, InvalidValueError has bases (Error, ValueError).
  for (const auto& [name, builtin] : kinds) {
    PyObject* cls = make_class(m, name, py::make_tuple(py::handle(base), py::handle(builtin)), nullptr);
    py::handle(cls).attr("kind") = name;
    classes[name] = cls;
  }
  // Derives only from the library's RuntimeError class, which already derives from Error and
  // Python's RuntimeError, so catching either of those also catches Hdf5Error.
  PyObject* h5 = make_class(m, "Hdf5Error", py::make_tuple(py::handle(classes["RuntimeError"])),
                            "A failure of the HDF5 library or a fault in an HDF5 file.");
  py::handle(h5).attr("kind") = "Hdf5Error";
  classes["Hdf5Error"] = h5;
  // Derives from Exception and not from Error, so `except Error` does not swallow a stopped job.
  // No `kind` is set on this class.
  PyObject* cancelled = make_class(m, "Cancelled", py::make_tuple(py::handle(PyExc_Exception)),
                                   "A job stopped on request; `written` lists the complete outputs it wrote.");
  classes["Cancelled"] = cancelled;

  // Rethrowing is how a pybind11 translator inspects the exception type. Any exception that none
  // of the handlers below catches leaves this function, and pybind11 passes it on to its other
  // translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const th::Error& e) {
      auto& cls = error_classes();
      auto it = cls.find(e.kind());
      // A kind with no class of its own falls back to RuntimeError. For example, kind
      // "NotFoundError" raises the NotFoundError class, which Python code can catch as
      // FileNotFoundError.
      PyErr_SetString(it != cls.end() ? it->second : cls["RuntimeError"], e.what());
    } catch (const th::Cancelled& c) {
      // The paths of the complete outputs are converted while the GIL is held, so that Python code
      // can inspect them as `err.written`.
      py::list written;
      for (const auto& w : c.written()) written.append(path_to_py(w));
      // Builds an instance rather than passing a message string, so that the `written` attribute
      // survives when the exception is raised.
      py::object err = py::handle(error_classes()["Cancelled"])("Cancelled");
      err.attr("written") = written;
      PyErr_SetObject(error_classes()["Cancelled"], err.ptr());
    } catch (const fs::filesystem_error& e) {
      // As the operating system's error, which Python turns into FileNotFoundError and its kin.
      py::object err = py::handle(PyExc_OSError)(e.code().value(), e.code().message(), e.path1().string());
      // Called with errno, message and filename, OSError returns the matching subclass
      // (FileNotFoundError for ENOENT). Raising it under its own type keeps that subclass.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    }
  });
}

// ---- readers ------------------------------------------------------------------------------------

/// Runs a read with the GIL released, stoppable by Ctrl-C (see run_stoppable), then registers its
/// vectors under the registry's lock: the reader itself never touches the registry, so reads on
/// several threads overlap, and an interrupted read registers nothing.
template <class Read, class Register>
auto read_then_register(bool do_register, Read&& read, Register&& reg) {
  // A fresh token for each read. No observer is passed, because a single-file read emits no folder
  // events.
  th::CancelToken token;
  // If the read fails or is interrupted, this throws, so registration happens only after a
  // complete read.
  auto rec = run_stoppable(token, nullptr, std::forward<Read>(read));
  if (do_register) {
    // The GIL is released before locking the registry mutex, because that mutex is only ever taken
    // without the GIL. This prevents a deadlock in which one thread holds the mutex while waiting
    // for the GIL, and another holds the GIL while waiting for the mutex. As a result, `reg` must
    // not touch Python objects.
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(registry_mutex());
    reg(rec);
  }
  return rec;
}

// These are the fields shared by every table record. `kind` is the format label that the caller
// passes in.
py::dict table_fields(const th::ParquetDataFile& rec, const char* kind) {
  return py::dict("kind"_a = kind, "path"_a = path_to_py(rec.path), "variables"_a = vectors_to_py(rec.variables),
                  "variable_names"_a = rec.variable_names, "meta"_a = map_to_py(rec.meta));
}

// Each option is taken by its library name, and `done` rejects any keyword left over. For example,
// read_csv(p, delim=",") raises a TypeError.
py::dict read_csv(py::object path, py::kwargs kwargs) {
  Kw k("read_csv", kwargs);
  th::CsvReadOptions o;
  k.get("has_header", o.has_header);
  k.get("delimiter", o.delimiter);
  k.get("columns", o.columns);
  k.get("encoding", o.encoding);
  k.get("store_key", o.store_key);
  k.get_register(o.register_);
  k.done();
  const fs::path p = to_path(path);
  // The reader's own registration is switched off so that it never touches the registry.
  // Registration runs afterwards, under the lock, in read_then_register.
  const bool reg = o.register_;
  o.register_ = false;
  auto rec = read_then_register(
      reg, [&] { return th::read_csv_file(p, o); },
      [&](const th::CsvDataFile& r) {
        // The registry key is built from the record's path and the optional `store_key` option.
        th::DATA_VECTORS.register_vectors(th::store_key_for(r.path, o.store_key), r.variables);
      });
  py::dict d("kind"_a = "csv", "path"_a = path_to_py(rec.path), "variables"_a = vectors_to_py(rec.variables),
             "variable_names"_a = rec.variable_names, "meta"_a = map_to_py(rec.meta));
  // `header` becomes None when the file had no header line.
  d["header"] = rec.header ? py::cast(*rec.header) : py::none();
  d["has_header"] = rec.has_header;
  d["comments"] = rec.comments;
  d["delimiter"] = rec.delimiter;
  return d;
}

// The two table readers take the same options and give the same record.
template <class Options, class Reader>
py::dict read_table(const char* name, Reader reader, const char* format, py::object path, py::kwargs kwargs) {
  // Options are an explicit template argument because they cannot be deduced. The reader arrives
  // as a lambda so that both formats share this one body.
  Kw k(name, kwargs);
  Options o;
  k.get("columns", o.columns);
  k.get("store_key", o.store_key);
  k.get_register(o.register_);
  k.done();
  const fs::path p = to_path(path);
  const bool reg = o.register_;
  o.register_ = false;
  auto rec = read_then_register(
      reg, [&] { return reader(p, o); },
      [&](const th::ParquetDataFile& r) {
        th::DATA_VECTORS.register_vectors(th::store_key_for(r.path, o.store_key), r.variables);
      });
  return table_fields(rec, format);
}

// Parquet and HDF5 differ here only in their options type, their reader and the label stored under
// "kind".
py::dict read_parquet(py::object path, py::kwargs kwargs) {
  return read_table<th::ReadParquetOptions>(
      "read_parquet", [](const fs::path& p, const th::ReadParquetOptions& o) { return th::read_parquet_file(p, o); },
      "parquet", std::move(path), std::move(kwargs));
}

py::dict read_hdf5(py::object path, py::kwargs kwargs) {
  return read_table<th::ReadHdf5FileOptions>(
      "read_hdf5", [](const fs::path& p, const th::ReadHdf5FileOptions& o) { return th::read_hdf5_file(p, o); }, "hdf5",
      std::move(path), std::move(kwargs));
}

/// The MAT record kept whole, for the table mapping of `to_pandas`.
struct NativeMat {
  // The whole record is kept so that `_NativeMat.table()` can build the table mapping later, after
  // the dict has been returned.
  th::MatFile file;
};

py::dict read_mat(py::object path, py::kwargs kwargs) {
  Kw k("read_mat", kwargs);
  th::ReadMatOptions o;
  k.get("store_key", o.store_key);
  k.get_register(o.register_);
  k.done();
  const fs::path p = to_path(path);
  const bool reg = o.register_;
  o.register_ = false;
  auto rec = read_then_register(
      reg, [&] { return th::read_mat_file(p, o); },
      [&](const th::MatFile& r) {
        // What the MAT reader registers: array variables, and scalars as 0-d arrays.
        th::RegistryEntry entry;
        // Only array and scalar variables are registered; scalars are first converted by
        // _to_mat_compatible. Any other value is left out of the registry but still appears in the
        // returned `variables`.
        for (const auto& [name, v] : r.variables) {
          if (v.is_array())
            entry.insert_or_assign(name, v);
          else if (v.is_scalar())
            entry.insert_or_assign(name, th::_to_mat_compatible(v));
        }
        th::DATA_VECTORS.register_entry(th::store_key_for(r.path, o.store_key), std::move(entry));
      });
  py::dict d("kind"_a = "mat", "path"_a = path_to_py(rec.path), "format"_a = rec.format,
             "variables"_a = map_to_py(rec.variables), "variable_names"_a = rec.variable_names(),
             "meta"_a = map_to_py(rec.meta));
  // The record is moved only after every field above has been converted from it. Moving it earlier
  // would convert a moved-from record.
  d["native"] = py::cast(NativeMat{std::move(rec)});
  return d;
}

py::dict read_raw(py::object path, py::kwargs kwargs) {
  Kw k("read_raw", kwargs);
  th::RawReadOptions o;
  // This check comes before `get` because `get` returns silently when a key is absent, which would
  // leave `fs` at its default.
  if (!k.has("fs")) throw py::type_error("read_raw() missing required keyword argument 'fs'");
  k.get("fs", o.fs);
  k.get("dtype", o.dtype);
  k.get("store_key", o.store_key);
  k.get_register(o.register_);
  k.done();
  const fs::path p = to_path(path);
  const bool reg = o.register_;
  o.register_ = false;
  auto rec = read_then_register(
      reg, [&] { return th::read_raw_signal_file(p, o); },
      [&](const th::RawSignalFile& r) {
        th::RegistryEntry entry;
        // Registers the signal together with fs, dt and T as 0-d arrays, in one entry under one
        // store key.
        entry.insert_or_assign("signal", th::Value(r.signal));
        entry.insert_or_assign("fs", th::Value(th::Array::scalar(r.fs)));
        entry.insert_or_assign("dt", th::Value(th::Array::scalar(r.dt())));
        entry.insert_or_assign("T", th::Value(th::Array::scalar(r.T())));
        th::DATA_VECTORS.register_entry(th::store_key_for(r.path, o.store_key), std::move(entry));
      });
  return py::dict("kind"_a = "raw", "path"_a = path_to_py(rec.path), "signal"_a = array_to_py(rec.signal),
                  "fs"_a = rec.fs, "dt"_a = rec.dt(), "T"_a = rec.T(), "dtype_name"_a = rec.dtype_name,
                  "meta"_a = map_to_py(rec.meta));
}

py::dict read_quantities(py::object path, py::kwargs kwargs) {
  Kw k("read_quantities", kwargs);
  th::ReadHdf5QuantitiesOptions o;
  k.get("names", o.names);
  k.get("load_data", o.load_data);
  k.get("store_key", o.store_key);
  k.get_register(o.register_);
  k.done();
  const fs::path p = to_path(path);
  // When data is not loaded, there are no quantity values to register, so registration also needs
  // load_data.
  const bool reg = o.register_ && o.load_data;
  o.register_ = false;
  auto rec = read_then_register(
      reg, [&] { return th::read_hdf5_quantities(p, o); },
      [&](const th::Hdf5Contents& c) {
        // Unique leaf names, else full paths, as the walker registers them.
        auto leaf = [](const std::string& s) { return s.substr(s.rfind('/') + 1); };
        std::map<std::string, std::size_t> count;
        for (const auto& key : c.quantities.keys()) ++count[leaf(key)];
        th::RegistryEntry entry;
        // Keys are chosen by counting leaf names. For example, with "/a/x", "/b/x" and "/a/y",
        // both x entries count 2 and keep their full paths, while the y entry is registered as
        // "y".
        for (const auto& [key, v] : c.quantities) entry.insert_or_assign(count[leaf(key)] == 1 ? leaf(key) : key, v);
        th::DATA_VECTORS.register_entry(th::store_key_for(c.path, o.store_key), std::move(entry));
      });
  py::dict attrs;
  for (const auto& [key, m] : rec.attributes) attrs[py::str(key)] = map_to_py(m);
  py::dict quantities;
  for (const auto& [key, v] : rec.quantities) quantities[py::str(key)] = value_to_py(v);
  return py::dict("kind"_a = "quantities", "path"_a = path_to_py(rec.path), "variables"_a = quantities,
                  "variable_names"_a = rec.dataset_names(), "attributes"_a = attrs, "groups"_a = rec.groups,
                  "meta"_a = map_to_py(rec.meta));
}

// ---- registry -----------------------------------------------------------------------------------

py::object get_data_vector(const std::string& name, std::optional<std::string> store_key) {
  th::Value v;
  {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(registry_mutex());
    // With no store_key, the single-argument lookup is used. The lookup runs under the lock, and
    // conversion to Python waits until the GIL is back.
    v = store_key ? th::get_data_vector(name, *store_key) : th::get_data_vector(name);
  }
  return value_to_py(v);
}

py::dict data_vectors() {
  th::OrderedMap<th::RegistryEntry> entries;
  {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(registry_mutex());
    // The entries are copied while the lock is held, so the slower conversion to Python below runs
    // without blocking the registry.
    entries = th::DATA_VECTORS.entries();
  }
  py::dict out;
  for (const auto& [key, entry] : entries) out[py::str(key)] = map_to_py(entry);
  return out;
}

void clear_data_vectors(std::optional<std::string> key) {
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> lock(registry_mutex());
  // The optional key is passed through unchanged, and the clear runs under the registry lock with
  // the GIL released.
  th::clear_data_vectors(key);
}

// ---- writers from Python values ------------------------------------------------------------------

/// Named columns from a dict of arrays or a DataFrame, in their order.
std::pair<std::vector<std::string>, th::VariableMap> columns_from(py::handle columns) {
  std::vector<std::string> names;
  th::VariableMap vars;
  // Both a dict and a pandas DataFrame provide `items()`; a DataFrame yields (label, Series)
  // pairs. `to_numpy` turns a Series into an array, while a plain numpy array passes through
  // unchanged.
  py::object items = columns.attr("items")();
  for (auto item : items) {
    auto pair = item.cast<py::tuple>();
    // Labels are converted with str(), so a DataFrame column labelled 0 becomes "0".
    std::string name = py::str(pair[0]);
    py::object values = pair[1];
    if (py::hasattr(values, "to_numpy")) values = values.attr("to_numpy")();
    names.push_back(name);
    vars.insert_or_assign(name, py_to_array(values));
  }
  return {names, vars};
}

py::object write_mat(py::object path, py::dict variables, py::kwargs kwargs) {
  Kw k("write_mat", kwargs);
  th::WriteMatOptions o;
  k.get("do_compression", o.do_compression);
  k.get("compression_level", o.compression_level);
  k.get("threads", o.threads);
  k.get("mat_version", o.mat_version);
  k.done();
  const fs::path p = to_path(path);
  th::StructMap m;
  // Keys are converted with str(), and values are converted while the GIL is still held, because
  // the write below runs without it.
  for (auto [key, v] : variables) m.insert_or_assign(py::str(key), py_to_value(v));
  {
    py::gil_scoped_release nogil;
    th::write_mat_file(p, m, o);
  }
  return path_to_py(p);
}

py::object write_parquet(py::object path, py::handle columns, py::kwargs kwargs) {
  Kw k("write_parquet", kwargs);
  th::ParquetWriteOptions o;
  k.get("overwrite", o.overwrite);
  k.get("engine", o.engine);
  k.get("compression", o.compression);
  k.get("index", o.index);
  k.get("row_group_rows", o.row_group_rows);
  k.get("data_page_bytes", o.data_page_bytes);
  k.get("use_dictionary", o.use_dictionary);
  k.get("threads", o.threads);
  // `metadata` is taken as a raw Python object, because Kw::get has no loader for arbitrary
  // mappings.
  py::object metadata = k.take("metadata");
  k.done();
  const fs::path p = to_path(path);
  auto [names, vars] = columns_from(columns);
  // Without metadata, an empty map is used. When metadata is given, it must convert to a struct
  // map, which in practice means a dict.
  th::StructMap meta = metadata.is_none() ? th::StructMap{} : py_to_value(metadata).map();
  fs::path written;
  {
    py::gil_scoped_release nogil;
    // The path returned is whatever the writer reports having written, not necessarily `p`.
    written = th::write_parquet_table(names, vars, p, o, meta);
  }
  return path_to_py(written);
}

py::object write_hdf5_table(py::object path, py::handle columns, py::kwargs kwargs) {
  Kw k("write_hdf5_table", kwargs);
  th::Hdf5TableWriteOptions o;
  k.get("compression", o.compression);
  k.get("compression_opts", o.compression_opts);
  k.get("overwrite", o.overwrite);
  k.done();
  // A table record is assembled by hand as the writer's input: its path, then the column names and
  // variables from columns_from.
  th::ParquetDataFile item;
  item.path = to_path(path);
  std::tie(item.variable_names, item.variables) = columns_from(columns);
  o.output = item.path;
  // Root attributes are derived from the assembled record, so they reflect the columns being
  // written.
  o.root_attributes = th::common_hdf5_root_attributes(item, "Table written from Python", "python");
  fs::path written;
  {
    py::gil_scoped_release nogil;
    written = th::write_hdf5_table(item, o);
  }
  return path_to_py(written);
}

// ---- formats --------------------------------------------------------------------------------------

py::list format_table() {
  // Maps each target format to its group name, giving Python plain strings instead of enum values.
  auto groups = [](const std::vector<th::Format>& fs) {
    std::vector<std::string> out;
    for (auto f : fs) out.emplace_back(th::format_info(f).group);
    return out;
  };
  py::list out;
  // One dict per format row, including its file, folder and merge conversion targets.
  for (const auto& f : th::format_table()) {
    std::vector<std::string> ext(f.extensions.begin(), f.extensions.end());
    std::vector<std::string> other(f.other_extensions.begin(), f.other_extensions.end());
    out.append(py::dict("group"_a = std::string(f.group), "label"_a = std::string(f.label), "extensions"_a = ext,
                        "other_extensions"_a = other, "file_targets"_a = groups(th::file_conversion_targets(f.format)),
                        "folder_targets"_a = groups(th::folder_conversion_targets(f.format)),
                        "merge_targets"_a = groups(th::merge_targets(f.format))));
  }
  return out;
}

/// The source group of a file as the command line decides it: its extension (the wider reading),
/// else its first bytes. None when neither tells.
py::object source_group(py::object path) {
  const fs::path p = to_path(path);
  std::optional<th::Format> f;
  {
    py::gil_scoped_release nogil;
    // The extension is tried first; the `true` argument selects the wider reading. File contents
    // are sniffed only when the extension says nothing.
    f = th::format_of_extension(p, true);
    if (!f) f = th::sniff_format(p);
  }
  if (!f) return py::none();
  return py::str(std::string(th::format_info(*f).group));
}

}  // namespace

}  // namespace tavelin_py

PYBIND11_MODULE(_core, m) {
  using namespace tavelin_py;
  m.doc() = "The compiled core of tavelin_halvern.";
  // The errors come first, so the exception translator is in place before any other binding can
  // raise.
  define_errors(m);
  register_value_types(m);
  // `table()` converts the kept MAT record only when called, returning (names, columns).
  py::class_<NativeMat>(m, "_NativeMat").def("table", [](const NativeMat& n) {
    th::MatTable t = th::_mat_to_dataframe(n.file);
    return py::make_tuple(t.names, vectors_to_py(t.columns));
  });

  // Only `path` is a named parameter. Every other option travels through **kwargs and is checked
  // by Kw.
  m.def("read_csv", &read_csv, py::arg("path"));
  m.def("read_parquet", &read_parquet, py::arg("path"));
  m.def("read_hdf5", &read_hdf5, py::arg("path"));
  m.def("read_mat", &read_mat, py::arg("path"));
  m.def("read_raw", &read_raw, py::arg("path"));
  m.def("read_quantities", &read_quantities, py::arg("path"));

  // A None store_key arrives as an empty optional, which selects the single-argument lookup.
  m.def("get_data_vector", &get_data_vector, py::arg("name"), py::arg("store_key") = py::none());
  m.def("data_vectors", &data_vectors);
  m.def("clear_data_vectors", &clear_data_vectors, py::arg("key") = py::none());

  m.def("write_mat", &write_mat, py::arg("path"), py::arg("variables"));
  m.def("write_parquet", &write_parquet, py::arg("path"), py::arg("columns"));
  m.def("write_hdf5_table", &write_hdf5_table, py::arg("path"), py::arg("columns"));

  m.def("format_table", &format_table);
  m.def("source_group", &source_group, py::arg("path"));
  m.def("is_hdf5_table_file", [](py::object p) { return th::is_hdf5_table_file(to_path(p)); });
  m.def("as_path", [](py::object p) { return path_to_py(th::_as_path(to_path(p))); });
  // Looks `name` up in an empty map, so the library's handling of a missing variable, given the
  // listed names, decides what Python sees.
  m.def("missing_variable", [](const std::string& name, const std::vector<std::string>& names) {
    th::get_variable_or_throw(th::VariableMap{}, names, name);
  });
  m.def("printed_form", [](py::handle v) { return th::value_form(py_to_value(v)); });
  // The conversion and merge functions are defined in operations.cpp.
  register_operations(m);
}
