#pragma once
// The handle types of the HDF5 layer and the one way its failures become errors.
//
// Files, groups, datasets, attributes, types, spaces and property lists each have their own
// move-only type that releases its identifier on destruction; none converts to another, so a
// group cannot be passed where a dataset is expected. Each converts to `hid_t` for calls into the
// C API. Functions that take "a file or a group" take a `Location`, functions that take anything
// attributes hang on take a `Node`; both are views made from the handles.
//
// Every failure of the library and every fault found in a file's bytes is thrown as `Hdf5Error`
// naming the file: "{what} in {file}: {HDF5's messages}" (or "{what}: ..." where `what` already
// names it, as "Unable to open file {file}" does). An `ErrorStack` guard keeps HDF5 from printing
// and clears its error stack when the guard ends.

#include <hdf5.h>

#include <filesystem>
#include <string>
#include <utility>

#include "Tavelin_Halvern/errors.hpp"

namespace Tavelin_Halvern {

/// A failure reported by the HDF5 library or found in an HDF5 file's bytes: its message names the
/// file and carries HDF5's own descriptions, outermost first.
class Hdf5Error : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "Hdf5Error"; }
};

namespace h5 {

// ---- errors ---------------------------------------------------------------------------------

/// Held by the layer's functions that call into HDF5 on open files and objects. Switches HDF5's automatic error printing
/// off for the calling thread (it stays off: the setting is per thread in thread-safe builds, and
/// a later direct C call must not print either) and clears the thread's error stack when the
/// guard ends, on every path, so a failure that a function tolerates leaves nothing behind.
class ErrorStack {
 public:
  ErrorStack();
  ~ErrorStack();
  ErrorStack(const ErrorStack&) = delete;
  ErrorStack& operator=(const ErrorStack&) = delete;
  /// HDF5's messages from the calling thread's error stack, outermost first, joined by ": ".
  static std::string text();
};

/// While it lives, messages about the file HDF5 knows as `actual` name `shown` instead (a
/// writer's temporary file is named by the output it becomes). Scoped to the calling thread.
class ShownFile {
 public:
  ShownFile(const std::filesystem::path& actual, const std::filesystem::path& shown);
  ~ShownFile();
  ShownFile(const ShownFile&) = delete;
  ShownFile& operator=(const ShownFile&) = delete;
};

/// A file's path as messages name it (see ShownFile).
std::string shown_name(const std::string& actual);

/// The path of the file `obj` belongs to, as it was opened; "" when HDF5 cannot tell.
std::string path_of(hid_t obj);
/// The file `obj` belongs to, as messages name it; "" when HDF5 cannot tell.
std::string file_of(hid_t obj);

/// Throws Hdf5Error "{what}: {HDF5's messages}"; `what` names the file already.
[[noreturn]] void raise(const std::string& what);
/// Throws Hdf5Error "{what} in {file of obj}: {HDF5's messages}".
[[noreturn]] void raise(hid_t obj, const std::string& what);
/// Throws Hdf5Error "{what} in {file of obj}" (": {detail}" appended when given): a fault found
/// in the file's contents by this layer, not by HDF5.
[[noreturn]] void fault(hid_t obj, const std::string& what, const std::string& detail = "");

/// Returns `id` when it is valid (>= 0), else raises with `what` (which names the file, or
/// concerns no file: property lists, types).
inline hid_t check(hid_t id, const std::string& what) {
  if (id < 0) raise(what);
  return id;
}
/// Returns `id` when it is valid, else raises with `what` in the file of `where`.
inline hid_t check(hid_t id, hid_t where, const std::string& what) {
  if (id < 0) raise(where, what);
  return id;
}
inline herr_t check_status(herr_t status, const std::string& what) {
  if (status < 0) raise(what);
  return status;
}
inline herr_t check_status(herr_t status, hid_t where, const std::string& what) {
  if (status < 0) raise(where, what);
  return status;
}

// ---- handles --------------------------------------------------------------------------------

namespace detail {
/// Releases an identifier without reporting a failure (destructors, error paths).
void release(hid_t id) noexcept;
/// Releases an identifier and reports a failure (a file close flushes: it can fail).
void close(hid_t id);
}  // namespace detail

/// Owns one HDF5 identifier and releases it on destruction (move-only). `Kind` is the handle
/// type itself, so that every kind of handle is a type of its own.
template <class Kind>
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  /// A handle of another kind never becomes one of this kind (through its identifier, two
  /// handles would own it).
  template <class Other>
  Handle(const Handle<Other>&) = delete;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
    }
    return *this;
  }
  ~Handle() { reset(); }

  hid_t id() const { return id_; }
  operator hid_t() const { return id_; }  // NOLINT: handles go straight into C calls
  bool valid() const { return id_ >= 0; }
  /// Releases the identifier without reporting failures.
  void reset() noexcept {
    if (id_ >= 0) detail::release(std::exchange(id_, H5I_INVALID_HID));
  }
  /// Releases the identifier and reports a failure.
  void close() {
    if (id_ >= 0) detail::close(std::exchange(id_, H5I_INVALID_HID));
  }
  hid_t release() { return std::exchange(id_, H5I_INVALID_HID); }

 private:
  hid_t id_ = H5I_INVALID_HID;
};

class File final : public Handle<File> {
 public:
  using Handle::Handle;
};
class Group final : public Handle<Group> {
 public:
  using Handle::Handle;
};
class Dataset final : public Handle<Dataset> {
 public:
  using Handle::Handle;
};
class Attribute final : public Handle<Attribute> {
 public:
  using Handle::Handle;
};
class Datatype final : public Handle<Datatype> {
 public:
  using Handle::Handle;
};
class Dataspace final : public Handle<Dataspace> {
 public:
  using Handle::Handle;
};
class PropList final : public Handle<PropList> {
 public:
  using Handle::Handle;
};
/// Any object opened by path whose kind is not known in advance (group, dataset, named type).
class Object final : public Handle<Object> {
 public:
  using Handle::Handle;
};

/// Where paths are resolved: a file (its root group), a group, or an object opened by path.
/// A view: the handle it is made from must outlive it.
class Location {
 public:
  Location(const File& f) : id_(f.id()) {}    // NOLINT: implicit by design
  Location(const Group& g) : id_(g.id()) {}   // NOLINT
  Location(const Object& o) : id_(o.id()) {}  // NOLINT
  hid_t id() const { return id_; }
  operator hid_t() const { return id_; }  // NOLINT

 private:
  hid_t id_;
};

/// What attributes hang on: a file (its root group), a group, a dataset or an object opened by
/// path. A view: the handle it is made from must outlive it.
class Node {
 public:
  Node(const File& f) : id_(f.id()) {}     // NOLINT: implicit by design
  Node(const Group& g) : id_(g.id()) {}    // NOLINT
  Node(const Dataset& d) : id_(d.id()) {}  // NOLINT
  Node(const Object& o) : id_(o.id()) {}   // NOLINT
  hid_t id() const { return id_; }
  operator hid_t() const { return id_; }  // NOLINT

 private:
  hid_t id_;
};

}  // namespace h5
}  // namespace Tavelin_Halvern
