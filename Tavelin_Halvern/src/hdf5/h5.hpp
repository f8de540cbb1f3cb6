#pragma once
// A thin RAII layer over the HDF5 C API, shared by the table layout, the generic walker, the
// nested value writer and the MAT v7.3 decoder. The handle types and the error rules are in
// h5_handles.hpp; the operations are implemented by unit:
//   h5_handles.cpp     errors, handles, files, groups, links, visiting
//   h5_types.cpp       dataspaces, datatypes, property lists
//   h5_write.cpp       creating and writing datasets
//   h5_read.cpp        reading datasets and attributes, references
//   h5_attributes.cpp  attributes and the shared decoders
//   heap_guard.cpp     the global heap check before variable-length reads
// Callbacks handed to HDF5 never let an exception cross the C frames.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tavelin_Halvern/value.hpp"
#include "hdf5/h5_handles.hpp"

namespace Tavelin_Halvern {
namespace h5 {

// ---- files ----------------------------------------------------------------------------------

/// Creates a file, truncating an existing one. Attribute and link creation order are tracked
/// on the root group when `track_order` is set; attribute order alone with `track_attr_order`.
/// `user_block` bytes (0, or a power of two from 512) are left free before the HDF5 data.
File create_file(const std::filesystem::path& path, bool track_order = false, bool track_attr_order = false,
                 hsize_t user_block = 0);
File open_read(const std::filesystem::path& path);
/// Opens an existing file for reading and writing (writers adding members afterwards).
File open_append(const std::filesystem::path& path);
/// Closes the file after checking that none of its objects are still open (they would keep
/// it open past the call).
void close_file(File& file);

// ---- groups, objects, links -----------------------------------------------------------------

Group create_group(Location loc, const std::string& name, bool track_order = false);
Group open_group(Location loc, const std::string& name);
/// Opens any object (group, dataset, named type) by path.
Object open_object(Location loc, const std::string& name);
/// The dataset an object handle refers to, as a handle of its own; WrongTypeError when the
/// object is not a dataset.
Dataset as_dataset(const Object& obj);
/// Whether `path` names a link below `loc`, checking each component (no failure for a
/// missing intermediate group).
bool link_exists(Location loc, const std::string& path);
/// Copies an object with everything below it (attributes, members) to `dst`/`dst_name`, also
/// between files.
void copy_object(Location src, const std::string& src_name, Location dst, const std::string& dst_name);
/// Type of the object behind a name (H5O_TYPE_GROUP, H5O_TYPE_DATASET, ...).
H5O_type_t object_type(Location loc, const std::string& name);
/// Type of an open object.
H5O_type_t object_type(Node obj);
/// The object's path in its file as HDF5 names it ("/a/b"), "" when it has none.
std::string object_name(Node obj);

/// Iteration order for member listings.
enum class Order { Name, Creation };
/// Whether a group (or the root of a file) tracks link creation order.
bool tracks_link_order(Location group);
/// Names of a group's members (links of every kind) in name order, or in creation order when
/// asked and the group tracks it (falls back to name order otherwise).
std::vector<std::string> member_names(Location group, Order order = Order::Name);

/// One object reached by a recursive visit: its path from the start (no leading "/").
struct VisitEntry {
  std::string path;
  H5O_type_t type;
};
/// Every object reachable from `loc` through hard links, each once, depth first, members in
/// name (or creation) order, a group before its members; `loc` itself is left out.
std::vector<VisitEntry> visit(Location loc, Order order = Order::Name);

// ---- dataspaces and datatypes ---------------------------------------------------------------

Dataspace scalar_space();
Dataspace simple_space(const Shape& dims);
Dataspace space_of(const Dataset& dataset);
Dataspace space_of(const Attribute& attribute);
/// Dimensions of a dataspace; empty for a scalar; a null dataspace gives nullopt.
std::optional<Shape> dims_of(const Dataspace& space);
Datatype type_of(const Dataset& dataset);
Datatype type_of(const Attribute& attribute);
/// A modifiable copy of a predefined type (H5T_NATIVE_*, H5T_C_S1, ...) or of an open one.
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
std::optional<DType> plain_dtype(const Datatype& file_type);
/// The dtype text of a stored element type, as numpy would name what h5py gives: "float64",
/// "int16", "bool", "complex128", "|S5" for fixed-length strings, "object" for variable-length
/// strings, references, compounds and everything else.
std::string dtype_text(const Datatype& file_type);
bool is_string_type(const Datatype& type);
bool is_vlen_string(const Datatype& type);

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
ChunkLayout chunk_layout(const Dataset& dataset);

// ---- datasets -------------------------------------------------------------------------------

Dataset create_dataset(Location loc, const std::string& name, const Datatype& type, const Dataspace& space,
                       const PropList& dcpl);
/// Opens a dataset; a member that is a group (or anything else) gives WrongTypeError
/// "'{name}' is a group, not a dataset".
Dataset open_dataset(Location loc, const std::string& name);

class DeferredTexts;
/// Writes a whole dataset from an Array: plain dtypes, bool (as the boolean enumeration),
/// datetime (as int64), Unicode/Object (as variable-length UTF-8 via `_h5_as_str`), Bytes (fixed
/// length). With `deflate_level` and more than zero elements the dataset is chunked (about 1 MiB
/// per chunk) and deflate-compressed; plain numeric chunks are compressed on every core and
/// handed over with direct chunk writes. A 0-d array is written as a scalar, never filtered.
Dataset write_array_dataset(Location loc, const std::string& name, const Array& data,
                            std::optional<int> deflate_level = std::nullopt, DeferredTexts* deferred = nullptr);
/// Variable-length string datasets whose texts are written after the file is closed, straight
/// into its global heap in libhdf5's own format (see text_heap.cpp): the same file as through
/// H5Dwrite, without a heap insertion through the library per element. Used for files made by
/// `create_file`; `finish` must follow `close_file` before the file is used.
class DeferredTexts {
 public:
  /// Usable for a file of the plain layout (superblock 0, no user block, 8-byte offsets).
  explicit DeferredTexts(const File& file);
  /// Takes over the elements of a new variable-length string dataset: contiguous (its storage is
  /// allocated here), or one-dimensional, chunked and deflate-compressed at `level` (its chunks
  /// are written by `finish`); false when it cannot (the caller then writes them itself).
  bool take(const Dataset& dataset, const Array& texts, std::optional<int> level = std::nullopt);
  /// After the file is closed: writes the texts taken and moves the end of the file past them.
  void finish(const std::filesystem::path& path);

 private:
  struct Pending {
    haddr_t offset;       // contiguous: where the descriptors go
    std::string dataset;  // chunked: the dataset's path, its chunk length and deflate level
    hsize_t chunk;
    int level;
    Array keep;  // holds `column` alive
    const TextColumn* column;
    std::shared_ptr<TextColumn> own;  // the text forms of generic values
  };
  bool usable_ = false;
  std::vector<Pending> pending_;
};

/// Writes rows [first, first + n) of a matrix, row-major, to dst.
using RowFill = std::function<void(std::size_t first, std::size_t n, std::byte* dst)>;
/// Writes a rows × cols matrix of a plain numeric (or bool) dtype whose rows come from `fill` a
/// slab at a time: the same dataset as `write_array_dataset` of the whole matrix (chunks,
/// filter, values), without the matrix ever existing as one buffer.
Dataset write_matrix_dataset(Location loc, const std::string& name, DType dtype, std::size_t rows, std::size_t cols,
                             const RowFill& fill, std::optional<int> deflate_level = std::nullopt);
/// Writes a list of texts as a one-dimensional variable-length UTF-8 dataset.
/// A dataset of variable-length sequences of bytes (h5py: `vlen_dtype(uint8)`), one per element
/// of an object vector of byte strings; absent elements are empty sequences. Every byte is kept,
/// NULs included.
Dataset write_bytes_dataset(Location loc, const std::string& name, const Array& data, std::optional<int> level);
Dataset write_text_dataset(Location loc, const std::string& name, const std::vector<std::string>& texts,
                           std::optional<int> deflate_level = std::nullopt);
/// Writes a generic value as a dataset: text (scalar vlen UTF-8), scalar (int64/float64/bool
/// scalar), Array, a sequence of texts (vlen strings) or of numbers (float64/int64 vector).
/// Other kinds give WrongTypeError.
Dataset write_value_dataset(Location loc, const std::string& name, const Value& value,
                            std::optional<int> deflate_level = std::nullopt);

// ---- reading --------------------------------------------------------------------------------

/// Reads a whole dataset as stored ("raw", as h5py gives it): plain numbers and booleans as an
/// Array of their dtype (a scalar dataspace as a Scalar value); fixed-length strings as a Bytes
/// array (scalar: a ByteString); variable-length strings as an Object array of texts (scalar:
/// a text); references, compounds, opaque data and sequences as an Object array of Values
/// (scalar: that Value). A null dataspace gives Absent.
Value read_raw(const Dataset& dataset);
/// The same for an attribute.
Value read_attribute_raw(const Attribute& attribute);
/// Reads every element of a dataset converted to `dtype` (a plain numeric dtype; datetime as
/// int64), with the dataset's shape. Deflate-only chunked 1-D datasets are inflated on every
/// core.
Array read_as(const Dataset& dataset, DType dtype);
/// Object references of a dataset or attribute (1.10 object references).
std::vector<hobj_ref_t> read_object_references(const Dataset& dataset);
std::vector<hobj_ref_t> read_object_references(const Attribute& attribute);
/// Opens the object an object reference points to.
Object dereference(Location loc, const hobj_ref_t& ref);
/// The path of the object a reference points to, "" when it cannot be resolved.
std::string reference_target(Location loc, const hobj_ref_t& ref);

// ---- attributes -----------------------------------------------------------------------------

/// Attribute names in the order HDF5 lists them: creation order when the object tracks it,
/// else by name.
std::vector<std::string> attribute_names(Node obj);
Attribute open_attribute(Node obj, const std::string& name);
bool has_attribute(Node obj, const std::string& name);
/// Writes (or replaces) an attribute from a generic value: text as a scalar vlen UTF-8 string,
/// byte string as fixed-length, Scalar by its type (bool as the boolean enumeration), Array by
/// its dtype and shape, Sequence of texts as a vlen string vector, Sequence of numbers as an
/// int64 vector when all are integers else float64. Other kinds give WrongTypeError.
void write_attribute(Node obj, const std::string& name, const Value& value);
void write_string_attribute(Node obj, const std::string& name, std::string_view text);
void write_int_attribute(Node obj, const std::string& name, std::int64_t v);
void write_int_array_attribute(Node obj, const std::string& name, const std::vector<std::int64_t>& v);

// ---- chunk helpers (exposed for the benchmark and tests) ------------------------------------

/// Chunk length for a 1-D dataset of `n` elements of `itemsize` bytes: about 1 MiB of data.
hsize_t chunk_length(std::size_t n, std::size_t itemsize);

}  // namespace h5

// ---- shared decoders (the table layout, the walker and the MAT v7.3 decoder use these) ------

/// A byte string decoded as UTF-8 (invalid sequences become U+FFFD); a text unchanged; any other
/// value by its text form (numbers shortest round trip, booleans "True"/"False").
std::string _h5_as_str(const Value& value);
/// Every element of a raw array as its text (`_h5_as_str`), kept compact, with its shape.
Array _h5_texts(const Array& raw);
/// One raw attribute value decoded: byte strings to texts, string/object arrays to lists of
/// texts, 0-d arrays to their element, typed scalars to plain numbers (int64/uint64/float64/
/// complex128/bool); everything else unchanged.
Value _decode_h5_attr_value(const Value& value);
/// Every attribute of an open file, group or dataset, in HDF5's listing order, decoded. A value
/// that fails to decode is kept as read; a failure to read passes on.
StructMap _read_h5_attrs(h5::Node obj);

}  // namespace Tavelin_Halvern
