#pragma once
// Shared by the parts of the compiled core `tavelin_halvern._core`.

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <Tavelin_Halvern/Tavelin_Halvern.hpp>

namespace tavelin_py {

namespace py = pybind11;
namespace th = Tavelin_Halvern;
namespace fs = std::filesystem;

// ---- values (values.cpp) ------------------------------------------------------------------------

/// A numpy array over the library array's own buffer (no copy): the array's base holds a copy of
/// the `Array`, which shares and so keeps alive the buffer. Object arrays become numpy object
/// arrays of converted elements (compact text: str or None).
py::object array_to_py(const th::Array& a);
/// Any value: None, numpy scalars, str, bytes, numpy arrays, dicts, lists, `Other` objects.
py::object value_to_py(const th::Value& v);
/// An ordered mapping of values as a dict in the same order.
py::dict map_to_py(const th::StructMap& m);
py::dict vectors_to_py(const th::VariableMap& m);
/// Python values into library values (for the writers): numpy arrays keep their buffer where
/// their layout allows; dicts become struct maps, lists sequences.
th::Value py_to_value(py::handle h);
th::Array py_to_array(py::handle h);
void register_value_types(py::module_& m);

// ---- options (options.cpp) ----------------------------------------------------------------------

fs::path to_path(py::handle h);
py::object path_to_py(const fs::path& p);

/// The keyword options of one call: each option is taken by its library name; what is left at
/// the end is a TypeError, as for any Python function.
class Kw {
 public:
  Kw(std::string function, const py::kwargs& kwargs);
  template <class T>
  void get(const char* name, T& out) {
    PyObject* item = PyDict_GetItemString(d_.ptr(), name);
    if (!item) return;
    py::handle h(item);
    try {
      load(h, out);
    } catch (const py::cast_error&) {
      throw py::type_error(function_ + "(): option '" + name + "' got " +
                           std::string(py::str(py::type::handle_of(h).attr("__name__"))));
    }
    PyDict_DelItemString(d_.ptr(), name);
  }
  /// The library's `register_` under its own name `register` (also accepted with the underscore).
  void get_register(bool& out) {
    get("register_", out);
    get("register", out);
  }
  /// Takes a Python object option as it is (None when absent).
  py::object take(const char* name);
  bool has(const char* name) const { return PyDict_GetItemString(d_.ptr(), name) != nullptr; }
  void done() const;

 private:
  static void load(py::handle h, bool& out);
  static void load(py::handle h, int& out);
  static void load(py::handle h, unsigned& out);
  static void load(py::handle h, std::size_t& out);
  static void load(py::handle h, long long& out);
  static void load(py::handle h, std::string& out);
  static void load(py::handle h, fs::path& out);
  static void load(py::handle h, std::vector<std::string>& out);
  static void load(py::handle h, th::CsvHeaderOption& out);
  static void load(py::handle h, th::Number& out);
  static void load(py::handle h, th::RawDtype& out);
  template <class T>
  static void load(py::handle h, std::optional<T>& out) {
    if (h.is_none()) {
      out.reset();
      return;
    }
    T v{};
    load(h, v);
    out = std::move(v);
  }
  std::string function_;
  py::dict d_;
};

// ---- long calls ---------------------------------------------------------------------------------

/// Runs `work()` on a thread of its own inside a JobScope of `observer` and `token`, with the GIL
/// released, while the calling thread waits and looks for Ctrl-C every 20 ms (only the
/// main thread sees signals). A KeyboardInterrupt cancels the work through `token` and is raised
/// once the work has stopped, whatever it ended with: a cancelled writer leaves no partial file.
/// Called with the GIL held; returns the work's result or rethrows its failure.
template <class F>
auto run_stoppable(th::CancelToken& token, th::FolderObserver* observer, F&& work) {
  using R = decltype(work());
  std::optional<R> result;
  std::exception_ptr failure;
  std::optional<py::error_already_set> interrupt;
  {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    py::gil_scoped_release nogil;
    std::thread worker([&] {
      try {
        th::JobScope scope({observer, &token});
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> g(m);
      finished = true;
      cv.notify_all();
    });
    for (;;) {
      std::unique_lock<std::mutex> l(m);
      // The wait sleeps; it ends as soon as the work does.
      if (cv.wait_for(l, std::chrono::milliseconds(20), [&] { return finished; })) break;
      l.unlock();
      if (interrupt) continue;
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        interrupt.emplace();
        token.cancel();
      }
    }
    worker.join();
  }
  if (interrupt) throw *interrupt;
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// ---- operations (operations.cpp) ----------------------------------------------------------------

/// Held while the process-wide registry changes: the library's registry takes one writer at a
/// time, and Python threads read side by side. Only ever taken with the GIL released.
std::mutex& registry_mutex();
void register_operations(py::module_& m);

}  // namespace tavelin_py
