#pragma once
// A thin RAII layer over the HDF5 C API, shared by the table layout, the generic walker and
// the MAT v7.3 decoder.
//
// Every call that can fail goes through `check`, which turns a negative result into an
// `Hdf5Error` carrying HDF5's own messages (read from its error stack). HDF5's automatic error
// printing is switched off for each thread that uses this layer (`init`, called by every entry
// point that opens or creates something), so nothing reaches stderr. Handles close themselves;
// callbacks handed to HDF5 never let an exception cross the C frames.

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern {

/// A failure reported by the HDF5 library: its message is `what` followed by HDF5's own
/// descriptions, outermost first.
class Hdf5Error : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "Hdf5Error"; }
};

namespace h5 {

/// Switches HDF5's automatic error printing off for the calling thread (once per thread;
/// thread-safe builds keep that setting per thread).
void init();

/// HDF5's messages from the calling thread's error stack, outermost first, joined by ": ";
/// clears the stack.
std::string error_stack_text();
/// Throws Hdf5Error "{what}: {HDF5's messages}".
[[noreturn]] void raise(const std::string& what);
/// Returns `id` when it is valid (>= 0), else raises with `what`.
inline hid_t check(hid_t id, const std::string& what) {
  if (id < 0) raise(what);
  return id;
}
inline herr_t check_status(herr_t status, const std::string& what) {
  if (status < 0) raise(what);
  return status;
}
inline htri_t check_tri(htri_t v, const std::string& what) {
  if (v < 0) raise(what);
  return v;
}

// ---- handles --------------------------------------------------------------------------------

/// Owns one HDF5 identifier of any kind and releases it on destruction (move-only).
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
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
  /// Releases the identifier without reporting failures (destructors, error paths).
  void reset() noexcept;
  /// Releases the identifier and reports a failure (a file close flushes: it can fail).
  void close();
  hid_t release() { return std::exchange(id_, H5I_INVALID_HID); }

 private:
  hid_t id_ = H5I_INVALID_HID;
};

using File = Handle;
using Group = Handle;
using Dataset = Handle;
using Dataspace = Handle;
using Datatype = Handle;
using Attribute = Handle;
using PropList = Handle;
using Object = Handle;

// ---- files ----------------------------------------------------------------------------------

/// Creates a file, truncating an existing one. Attribute and link creation order are tracked
/// on the root group when `track_order` is set; attribute order alone with `track_attr_order`.
File create_file(const std::filesystem::path& path, bool track_order = false, bool track_attr_order = false);
File open_read(const std::filesystem::path& path);
/// Opens an existing file for reading and writing (writers adding members afterwards).
File open_append(const std::filesystem::path& path);
/// Closes the file after checking that none of its objects are still open (they would keep
/// it open past the call).
void close_file(File& file);

// ---- groups, objects, links -----------------------------------------------------------------

Group create_group(hid_t loc, const std::string& name, bool track_order = false);
Group open_group(hid_t loc, const std::string& name);
/// Opens any object (group, dataset, named type) by path.
Object open_object(hid_t loc, const std::string& name);
/// Whether `path` names a link below `loc`, checking each component (no failure for a
/// missing intermediate group).
bool link_exists(hid_t loc, const std::string& path);
/// Copies an object with everything below it (attributes, members) to `dst_loc`/`dst_name`,
/// also between files.
void copy_object(hid_t src_loc, const std::string& src_name, hid_t dst_loc, const std::string& dst_name);
/// Type of the object behind a name (H5O_TYPE_GROUP, H5O_TYPE_DATASET, ...).
H5O_type_t object_type(hid_t loc, const std::string& name);
/// Type of an open object.
H5O_type_t object_type(hid_t obj);
/// The object's path in its file as HDF5 names it ("/a/b"), "" when it has none.
std::string object_name(hid_t obj);

/// Iteration order for member listings.
enum class Order { Name, Creation };
/// Whether a group (or the root of a file) tracks link creation order.
bool tracks_link_order(hid_t group);
/// Names of a group's members (links of every kind) in name order, or in creation order when
/// asked and the group tracks it (falls back to name order otherwise).
std::vector<std::string> member_names(hid_t group, Order order = Order::Name);

/// One object reached by a recursive visit: its path from the start (no leading "/").
struct VisitEntry {
  std::string path;
  H5O_type_t type;
};
/// Every object reachable from `loc` through hard links, each once, depth first, members in
/// name (or creation) order, a group before its members; `loc` itself is left out.
std::vector<VisitEntry> visit(hid_t loc, Order order = Order::Name);

// ---- dataspaces and datatypes ---------------------------------------------------------------

Dataspace scalar_space();
Dataspace simple_space(const Shape& dims);
Dataspace space_of(hid_t dataset_or_attribute);
/// Dimensions of a dataspace; empty for a scalar; a null dataspace gives nullopt.
std::optional<Shape> dims_of(hid_t space);
Datatype type_of(hid_t dataset_or_attribute);
Datatype copy_type(hid_t type);
/// Variable-length UTF-8 string type.
Datatype vlen_utf8();
/// The boolean enumeration: FALSE = 0, TRUE = 1 over a signed 8-bit integer.
Datatype bool_enum();
/// The native memory type of a plain numeric dtype (bool as the boolean enumeration, datetime
/// as int64, complex as the compound {r, i}).
Datatype native_type(DType dtype);
/// The element dtype a file type maps to when read into an Array; nullopt for types that read
/// as generic values (strings, references, compounds other than complex, vlen sequences, ...).
std::optional<DType> plain_dtype(hid_t file_type);
/// The dtype text of a stored element type, as numpy would name what h5py gives: "float64",
/// "int16", "bool", "complex128", "|S5" for fixed-length strings, "object" for variable-length
/// strings, references, compounds and everything else.
std::string dtype_text(hid_t file_type);
bool is_string_type(hid_t type);
bool is_vlen_string(hid_t type);

// ---- property lists -------------------------------------------------------------------------

/// Dataset creation list tracking attribute creation order; chunked with `chunk` (when not
/// empty) and deflate at `deflate_level` when set.
PropList dataset_create_plist(const Shape& chunk, std::optional<int> deflate_level);
/// Whether a dataset's pipeline holds exactly the deflate filter (and its chunk shape).
struct ChunkLayout {
  bool chunked = false;
  Shape chunk;
  bool deflate_only = false;
  int filter_count = 0;
};
ChunkLayout chunk_layout(hid_t dataset);

// ---- datasets -------------------------------------------------------------------------------

Dataset create_dataset(hid_t loc, const std::string& name, hid_t type, hid_t space, hid_t dcpl = H5P_DEFAULT);
/// Opens a dataset; a member that is a group (or anything else) gives WrongTypeError
/// "'{name}' is a group, not a dataset".
Dataset open_dataset(hid_t loc, const std::string& name);

/// Writes a whole dataset from an Array: plain dtypes, bool (as the boolean enumeration),
/// datetime (as int64), Unicode/Object (as variable-length UTF-8 via `_h5_as_str`), Bytes (fixed
/// length). With `deflate_level` and more than zero elements the dataset is chunked (about 1 MiB
/// per chunk) and deflate-compressed; plain numeric chunks are compressed on every core and
/// handed over with direct chunk writes. A 0-d array is written as a scalar, never filtered.
Dataset write_array_dataset(hid_t loc, const std::string& name, const Array& data,
                            std::optional<int> deflate_level = std::nullopt);
/// Writes rows [first, first + n) of a matrix, row-major, to dst.
using RowFill = std::function<void(std::size_t first, std::size_t n, std::byte* dst)>;
/// Writes a rows × cols matrix of a plain numeric (or bool) dtype whose rows come from `fill` a
/// slab at a time: the same dataset as `write_array_dataset` of the whole matrix (chunks,
/// filter, values), without the matrix ever existing as one buffer.
Dataset write_matrix_dataset(hid_t loc, const std::string& name, DType dtype, std::size_t rows, std::size_t cols,
                             const RowFill& fill, std::optional<int> deflate_level = std::nullopt);
/// Writes a list of texts as a one-dimensional variable-length UTF-8 dataset.
Dataset write_text_dataset(hid_t loc, const std::string& name, const std::vector<std::string>& texts,
                           std::optional<int> deflate_level = std::nullopt);
/// Writes a generic value as a dataset: text (scalar vlen UTF-8), scalar (int64/float64/bool
/// scalar), Array, a sequence of texts (vlen strings) or of numbers (float64/int64 vector).
/// Other kinds give WrongTypeError.
Dataset write_value_dataset(hid_t loc, const std::string& name, const Value& value,
                            std::optional<int> deflate_level = std::nullopt);

/// Reads a whole dataset as stored ("raw", as h5py gives it): plain numbers and booleans as an
/// Array of their dtype (a scalar dataspace as a Scalar value); fixed-length strings as a Bytes
/// array (scalar: a ByteString); variable-length strings as an Object array of texts (scalar:
/// a text); references, compounds, opaque data and sequences as an Object array of Values
/// (scalar: that Value). A null dataspace gives Absent.
Value read_raw(hid_t dataset);
/// The same for an attribute.
Value read_attribute_raw(hid_t attribute);
/// Reads every element of a dataset converted to `dtype` (a plain numeric dtype; datetime as
/// int64), with the dataset's shape. Deflate-only chunked 1-D datasets are inflated on every
/// core.
Array read_as(hid_t dataset, DType dtype);
/// Object references of a dataset or attribute (1.10 object references).
std::vector<hobj_ref_t> read_object_references(hid_t dataset_or_attribute, bool is_attribute = false);
/// Opens the object an object reference points to.
Object dereference(hid_t loc, const hobj_ref_t& ref);
/// The path of the object a reference points to, "" when it cannot be resolved.
std::string reference_target(hid_t loc, const hobj_ref_t& ref);

// ---- attributes -----------------------------------------------------------------------------

/// Attribute names in the order HDF5 lists them: creation order when the object tracks it,
/// else by name.
std::vector<std::string> attribute_names(hid_t obj);
Attribute open_attribute(hid_t obj, const std::string& name);
bool has_attribute(hid_t obj, const std::string& name);
/// Writes (or replaces) an attribute from a generic value: text as a scalar vlen UTF-8 string,
/// byte string as fixed-length, Scalar by its type (bool as the boolean enumeration), Array by
/// its dtype and shape, Sequence of texts as a vlen string vector, Sequence of numbers as an
/// int64 vector when all are integers else float64. Other kinds give WrongTypeError.
void write_attribute(hid_t obj, const std::string& name, const Value& value);
void write_string_attribute(hid_t obj, const std::string& name, std::string_view text);
void write_int_attribute(hid_t obj, const std::string& name, std::int64_t v);
void write_int_array_attribute(hid_t obj, const std::string& name, const std::vector<std::int64_t>& v);

// ---- chunk helpers (exposed for the benchmark and tests) ------------------------------------

/// Chunk length for a 1-D dataset of `n` elements of `itemsize` bytes: about 1 MiB of data.
hsize_t chunk_length(std::size_t n, std::size_t itemsize);

}  // namespace h5

// ---- shared decoders (the table layout, the walker and the MAT v7.3 decoder use these) ------

/// A byte string decoded as UTF-8 (invalid sequences become U+FFFD); a text unchanged; any other
/// value by its text form (numbers shortest round trip, booleans "True"/"False").
std::string _h5_as_str(const Value& value);
/// One raw attribute value decoded: byte strings to texts, string/object arrays to lists of
/// texts, 0-d arrays to their element, typed scalars to plain numbers (int64/uint64/float64/
/// complex128/bool); everything else unchanged.
Value _decode_h5_attr_value(const Value& value);
/// Every attribute of an open file, group or dataset, in HDF5's listing order, decoded. A value
/// that fails to decode is kept as read; a failure to read passes on.
StructMap _read_h5_attrs(hid_t obj);

}  // namespace Tavelin_Halvern
