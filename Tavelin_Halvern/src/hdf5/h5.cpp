/*
 * Wraps the HDF5 C library for the rest of the program: opening and creating files, groups and
 * links; writing Arrays and Values as datasets and attributes; and reading them back. HDF5
 * failures become exceptions through raise, which attaches the text of HDF5's error stack. Calls
 * that only probe, such as link_exists and tracks_link_order, clear that stack so a later message
 * does not carry stale frames. Writing picks a file type (native_type or vlen_utf8), a dataspace
 * (space_for) and a creation list (create_plist_for), then writes everything at once, by row
 * slabs, or through the parallel deflate chunk writer. Reading goes through read_any, which first
 * screens declared sizes with check_allocation and the file's heap blocks with guard_global_heaps.
 */
#include "hdf5/h5.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "hdf5/h5_chunks.hpp"

namespace Tavelin_Halvern::h5 {

// ---- errors ---------------------------------------------------------------------------------

void init() {
  // The flag is per thread, so each thread that calls init turns HDF5's automatic error printing
  // off once. Failures are then reported only through error_stack_text and raise, and expected
  // failures of probes print nothing.
  thread_local bool done = false;
  if (!done) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    done = true;
  }
}

namespace {
// One frame of HDF5's error stack: the frame's description and the text of its minor error code.
struct StackEntry {
  std::string desc;
  std::string minor;
};

// Walk callback that copies each frame in the order H5Ewalk2 gives them. A minor message longer
// than 255 bytes is cut to fit buf, and one that cannot be fetched leaves minor empty. Returning 0
// continues the walk.
herr_t collect_error(unsigned, const H5E_error2_t* err, void* data) {
  auto* out = static_cast<std::vector<StackEntry>*>(data);
  StackEntry e;
  if (err->desc) e.desc = err->desc;
  char buf[256];
  if (H5Eget_msg(err->min_num, nullptr, buf, sizeof buf) > 0) e.minor = buf;
  out->push_back(std::move(e));
  return 0;
}
}  // namespace

// Reads and then clears the thread's default error stack, so a later failure does not repeat these
// frames. Returns an empty string when no frame was recorded.
std::string error_stack_text() {
  std::vector<StackEntry> entries;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &entries);
  H5Eclear2(H5E_DEFAULT);
  if (entries.empty()) return "";
  // The outermost description says what failed, the innermost why.
  std::vector<std::string> parts;
  // add keeps only the first occurrence of each non-empty text. Example: frames described A, B, C,
  // where C's minor text is M, give "A: C: M". A single frame appears once.
  auto add = [&](const std::string& s) {
    if (!s.empty() && std::find(parts.begin(), parts.end(), s) == parts.end()) parts.push_back(s);
  };
  add(entries.front().desc);
  add(entries.back().desc);
  add(entries.back().minor);
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ": ") + p;
  return text;
}

// Always throws. The message is the caller's text, followed by ": " and the stack detail when
// there is any.
void raise(const std::string& what) {
  std::string detail = error_stack_text();
  throw Hdf5Error(detail.empty() ? what : what + ": " + detail);
}

// ---- handles --------------------------------------------------------------------------------

void Handle::reset() noexcept {
  // Releases without checking the result and clears any error the decrement leaves, so it can be
  // used where no exception may escape. Afterwards the handle is invalid, and a second reset does
  // nothing.
  if (id_ >= 0) {
    H5Idec_ref(id_);
    H5Eclear2(H5E_DEFAULT);
    id_ = H5I_INVALID_HID;
  }
}

// The id is cleared before the decrement is checked. The handle is therefore invalid even when
// closing fails, and the failure is reported once.
void Handle::close() {
  if (id_ < 0) return;
  hid_t id = std::exchange(id_, H5I_INVALID_HID);
  check_status(H5Idec_ref(id), "Unable to close an HDF5 object");
}

// ---- files ----------------------------------------------------------------------------------

namespace {
// A fresh access list for each call of create_file, open_read and open_append.
PropList file_access() {
  PropList fapl(check(H5Pcreate(H5P_FILE_ACCESS), "Unable to create a file access list"));
  // Locks only get in the way here: outputs are private temporary files, and a reader must
  // not fail because another program holds a file open.
  H5Pset_file_locking(fapl, false, true);
  return fapl;
}
}  // namespace

// Truncates any existing file at path. track_order records and indexes both link and attribute
// creation order on the root group. track_attr_order does so for attributes only, so
// attribute_names can list them in write order.
File create_file(const std::filesystem::path& path, bool track_order, bool track_attr_order) {
  init();
  PropList fcpl(check(H5Pcreate(H5P_FILE_CREATE), "Unable to create a file creation list"));
  if (track_order)
    check_status(H5Pset_link_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
                 "Unable to track creation order");
  if (track_order || track_attr_order)
    check_status(H5Pset_attr_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
                 "Unable to track creation order");
  PropList fapl = file_access();
  return File(check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl), "Unable to create file " + path.string()));
}

// Read-only open. open_append below opens read-write instead and needs the file to exist.
File open_read(const std::filesystem::path& path) {
  init();
  PropList fapl = file_access();
  return File(check(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl), "Unable to open file " + path.string()));
}

File open_append(const std::filesystem::path& path) {
  init();
  PropList fapl = file_access();
  return File(check(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl), "Unable to open file " + path.string()));
}

// Refuses to close while other ids of this file are open. With H5F_OBJ_LOCAL the count covers ids
// opened through this file id, the file itself included, so 3 means two other objects remain. In
// that case the file handle is dropped with reset and the error gives how many remain. An invalid
// file is left alone.
void close_file(File& file) {
  if (!file.valid()) return;
  ssize_t open = H5Fget_obj_count(file, H5F_OBJ_ALL | H5F_OBJ_LOCAL);
  if (open > 1) {
    file.reset();
    throw Hdf5Error("Unable to close file: " + std::to_string(open - 1) + " object(s) still open");
  }
  hid_t id = file.release();
  check_status(H5Fclose(id), "Unable to close file");
}

// ---- groups, objects, links -----------------------------------------------------------------

namespace {
/// Link and attribute names are stored marked as UTF-8, as h5py and other writers mark theirs.
PropList utf8_names(hid_t cls) {
  // Used for the link creation lists of groups and datasets and for attribute creation lists.
  PropList p(check(H5Pcreate(cls), "Unable to create a property list"));
  check_status(H5Pset_char_encoding(p, H5T_CSET_UTF8), "Unable to set the name encoding");
  return p;
}
}  // namespace

// track_order tracks and indexes both link and attribute creation order on the new group, so
// member_names and visit with Order::Creation follow write order.
Group create_group(hid_t loc, const std::string& name, bool track_order) {
  init();
  PropList gcpl(check(H5Pcreate(H5P_GROUP_CREATE), "Unable to create a group creation list"));
  if (track_order) {
    check_status(H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
                 "Unable to track creation order");
    check_status(H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
                 "Unable to track creation order");
  }
  // The link is created through a UTF-8 list, so the group's name is marked UTF-8.
  PropList lcpl = utf8_names(H5P_LINK_CREATE);
  return Group(
      check(H5Gcreate2(loc, name.c_str(), lcpl, gcpl, H5P_DEFAULT), "Unable to create group " + quoted_form(name)));
}

Group open_group(hid_t loc, const std::string& name) {
  init();
  return Group(check(H5Gopen2(loc, name.c_str(), H5P_DEFAULT), "Unable to open group " + quoted_form(name)));
}

// H5Oopen opens a group, a dataset or a named datatype alike.
Object open_object(hid_t loc, const std::string& name) {
  init();
  return Object(check(H5Oopen(loc, name.c_str(), H5P_DEFAULT), "Unable to open object " + quoted_form(name)));
}

// Tests each prefix of path in turn ("a", then "a/b", ...), because H5Lexists fails rather than
// answering false when an intermediate component is missing. Empty components are skipped.
// "/a//b/" tests "a" then "a/b", and the trailing slash also requires "a/b" to be a group. Errors
// are cleared and read as absence.
bool link_exists(hid_t loc, const std::string& path) {
  init();
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string comp = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!comp.empty()) {
      prefix += (prefix.empty() ? "" : "/") + comp;
      htri_t e = H5Lexists(loc, prefix.c_str(), H5P_DEFAULT);
      if (e < 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
      }
      if (e == 0) return false;
      if (slash != std::string::npos) {
        // An intermediate component must resolve to a group for the next test to make sense.
        H5O_info_t info;
        if (H5Oget_info_by_name2(loc, prefix.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
          H5Eclear2(H5E_DEFAULT);
          return false;
        }
        if (info.type != H5O_TYPE_GROUP) return false;
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // prefix is empty only when every component was empty, as for "" or "/", which therefore give
  // false.
  return !prefix.empty();
}

// Copies with the default copy and link-creation lists, within one file or across files.
void copy_object(hid_t src_loc, const std::string& src_name, hid_t dst_loc, const std::string& dst_name) {
  init();
  check_status(H5Ocopy(src_loc, src_name.c_str(), dst_loc, dst_name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
               "Unable to copy " + quoted_form(src_name) + " to " + quoted_form(dst_name));
}

H5O_type_t object_type(hid_t loc, const std::string& name) {
  init();
  H5O_info_t info;
  check_status(H5Oget_info_by_name2(loc, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT),
               "Unable to get object info for " + quoted_form(name));
  return info.type;
}

H5O_type_t object_type(hid_t obj) {
  H5O_info_t info;
  check_status(H5Oget_info2(obj, &info, H5O_INFO_BASIC), "Unable to get object info");
  return info.type;
}

// Two calls. The first, with no buffer, returns the name's length. The second fills a buffer one
// byte longer for the terminator, which is then cut off. An anonymous object or a failed query
// gives an empty string.
std::string object_name(hid_t obj) {
  ssize_t n = H5Iget_name(obj, nullptr, 0);
  if (n <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return "";
  }
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  H5Iget_name(obj, s.data(), s.size());
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// True only when creation order is both tracked and indexed, which iterating by H5_INDEX_CRT_ORDER
// needs. Failures count as false, and their errors are cleared.
bool tracks_link_order(hid_t group) {
  PropList gcpl(H5Gget_create_plist(group));
  if (!gcpl.valid()) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  unsigned flags = 0;
  if (H5Pget_link_creation_order(gcpl, &flags) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  return (flags & H5P_CRT_ORDER_TRACKED) && (flags & H5P_CRT_ORDER_INDEXED);
}

namespace {
struct LinkEntry {
  std::string name;
  H5L_type_t type;
};

// H5Literate calls this once for each link. Only the name and the link type are kept, and a
// negative return makes the iteration fail.
herr_t collect_link(hid_t, const char* name, const H5L_info_t* info, void* data) {
  try {
    static_cast<std::vector<LinkEntry>*>(data)->push_back({name, info->type});
    return 0;
  } catch (...) {
    return -1;  // an exception must not cross HDF5's C frames
  }
}

// Order::Creation falls back to name order when the group does not index creation order, because
// iterating an absent creation-order index fails. Lists the links of this one group only.
std::vector<LinkEntry> links_of(hid_t group, Order order) {
  H5_index_t idx = (order == Order::Creation && tracks_link_order(group)) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
  std::vector<LinkEntry> out;
  hsize_t pos = 0;
  check_status(H5Literate(group, idx, H5_ITER_INC, &pos, collect_link, &out), "Unable to list group members");
  return out;
}
}  // namespace

// Names of direct members only, whether hard, soft or external links.
std::vector<std::string> member_names(hid_t group, Order order) {
  init();
  std::vector<std::string> names;
  for (auto& l : links_of(group, order)) names.push_back(std::move(l.name));
  return names;
}

std::vector<VisitEntry> visit(hid_t loc, Order order) {
  init();
  // An explicit stack instead of recursion: a hostile file may nest groups very deeply.
  // Objects are identified by address so that each is visited once (hard links may repeat).
  struct Frame {
    Group group;
    std::string prefix;
    std::vector<LinkEntry> links;
    std::size_t next = 0;
  };
  // Paths in out are relative to loc, joined with "/" (for example "a", then "a/b"). The order is
  // depth-first: each group comes before its members.
  std::vector<VisitEntry> out;
  std::unordered_set<haddr_t> seen;
  {
    H5O_info_t info;
    check_status(H5Oget_info2(loc, &info, H5O_INFO_BASIC), "Unable to get object info");
    // loc's own address is marked seen first, so a hard link back to loc is neither listed nor
    // entered.
    seen.insert(info.addr);
  }
  std::vector<Frame> stack;
  {
    Frame root;
    // Opening "." gives an id for loc itself, so loc may be a file or a group.
    root.group = Group(check(H5Oopen(loc, ".", H5P_DEFAULT), "Unable to open group"));
    root.links = links_of(root.group, order);
    stack.push_back(std::move(root));
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.links.size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before any push, since pushing a child may move the frame that f refers to.
    const LinkEntry& link = f.links[f.next++];
    if (link.type != H5L_TYPE_HARD) continue;  // soft and external links are not followed
    H5O_info_t info;
    check_status(H5Oget_info_by_name2(f.group, link.name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT),
                 "Unable to get object info for " + quoted_form(f.prefix + link.name));
    // The insert fails for an address already seen. A second hard link to the same object is
    // skipped, and cycles of hard links end here.
    if (!seen.insert(info.addr).second) continue;
    std::string path = f.prefix + link.name;
    out.push_back({path, info.type});
    if (info.type == H5O_TYPE_GROUP) {
      Frame child;
      child.group =
          Group(check(H5Gopen2(f.group, link.name.c_str(), H5P_DEFAULT), "Unable to open group " + quoted_form(path)));
      child.prefix = path + "/";
      child.links = links_of(child.group, order);
      stack.push_back(std::move(child));  // f is invalid from here on
    }
  }
  return out;
}

// ---- dataspaces and datatypes ---------------------------------------------------------------

Dataspace scalar_space() { return Dataspace(check(H5Screate(H5S_SCALAR), "Unable to create a dataspace")); }

// An empty Shape gives a scalar space. No maximum is passed, so the extent is fixed at dims.
Dataspace simple_space(const Shape& dims) {
  std::vector<hsize_t> d(dims.begin(), dims.end());
  if (d.empty()) return scalar_space();
  return Dataspace(
      check(H5Screate_simple(static_cast<int>(d.size()), d.data(), nullptr), "Unable to create a dataspace"));
}

// Chooses the attribute or the dataset call by the id's type. Every id that is not an attribute
// goes to the dataset call. type_of below does the same.
Dataspace space_of(hid_t obj) {
  hid_t id = H5Iget_type(obj) == H5I_ATTR ? H5Aget_space(obj) : H5Dget_space(obj);
  return Dataspace(check(id, "Unable to get a dataspace"));
}

// A null dataspace, which holds no data at all, gives nullopt. A scalar space gives an empty
// Shape; otherwise the current extent is returned.
std::optional<Shape> dims_of(hid_t space) {
  H5S_class_t cls = H5Sget_simple_extent_type(space);
  if (cls == H5S_NULL) return std::nullopt;
  if (cls == H5S_SCALAR) return Shape{};
  int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0) raise("Unable to get the dataspace rank");
  std::vector<hsize_t> d(static_cast<std::size_t>(rank));
  if (rank > 0) check_status(H5Sget_simple_extent_dims(space, d.data(), nullptr), "Unable to get dimensions");
  return Shape(d.begin(), d.end());
}

Datatype type_of(hid_t obj) {
  hid_t id = H5Iget_type(obj) == H5I_ATTR ? H5Aget_type(obj) : H5Dget_type(obj);
  return Datatype(check(id, "Unable to get a datatype"));
}

Datatype copy_type(hid_t type) { return Datatype(check(H5Tcopy(type), "Unable to copy a datatype")); }

// Variable-length C strings marked UTF-8. A memory buffer of this type is an array of char
// pointers.
Datatype vlen_utf8() {
  Datatype t = copy_type(H5T_C_S1);
  check_status(H5Tset_size(t, H5T_VARIABLE), "Unable to make a string type");
  check_status(H5Tset_cset(t, H5T_CSET_UTF8), "Unable to make a string type");
  return t;
}

// A one-byte enumeration with FALSE = 0 and TRUE = 1, the layout is_bool_enum accepts.
Datatype bool_enum() {
  Datatype t(check(H5Tenum_create(H5T_NATIVE_INT8), "Unable to create the boolean type"));
  std::int8_t v = 0;
  check_status(H5Tenum_insert(t, "FALSE", &v), "Unable to create the boolean type");
  v = 1;
  check_status(H5Tenum_insert(t, "TRUE", &v), "Unable to create the boolean type");
  return t;
}

namespace {
// Two members, "r" and "i", of the part type, with the imaginary part right after the real one.
// For double parts the compound is 16 bytes with "i" at offset 8. complex_dtype recognizes this
// layout when reading.
Datatype complex_type(hid_t part) {
  std::size_t sz = H5Tget_size(part);
  Datatype t(check(H5Tcreate(H5T_COMPOUND, 2 * sz), "Unable to create the complex type"));
  check_status(H5Tinsert(t, "r", 0, part), "Unable to create the complex type");
  check_status(H5Tinsert(t, "i", sz, part), "Unable to create the complex type");
  return t;
}

// Accepts only a two-member enum with a one-byte base, where each member is FALSE with value 0 or
// TRUE with value 1. The class test runs before H5Tget_super. Errors left by the member queries
// are cleared before returning.
bool is_bool_enum(hid_t type) {
  if (H5Tget_class(type) != H5T_ENUM || H5Tget_nmembers(type) != 2) return false;
  Datatype base(H5Tget_super(type));
  if (!base.valid() || H5Tget_size(base) != 1) return false;
  bool ok = true;
  for (unsigned i = 0; i < 2 && ok; ++i) {
    char* name = H5Tget_member_name(type, i);
    std::int8_t v = -1;
    // The member value comes in the enum's base type; it is one byte here.
    if (!name || H5Tget_member_value(type, i, &v) < 0)
      ok = false;
    else
      ok = (std::strcmp(name, "FALSE") == 0 && v == 0) || (std::strcmp(name, "TRUE") == 0 && v == 1);
    if (name) H5free_memory(name);
  }
  H5Eclear2(H5E_DEFAULT);
  return ok;
}

// Needs exactly two float members named "r" then "i", of equal size. Four bytes each gives
// Complex64 and eight each gives Complex128; any other size gives nullopt.
std::optional<DType> complex_dtype(hid_t type) {
  if (H5Tget_class(type) != H5T_COMPOUND || H5Tget_nmembers(type) != 2) return std::nullopt;
  char* n0 = H5Tget_member_name(type, 0);
  char* n1 = H5Tget_member_name(type, 1);
  bool names = n0 && n1 && std::strcmp(n0, "r") == 0 && std::strcmp(n1, "i") == 0;
  if (n0) H5free_memory(n0);
  if (n1) H5free_memory(n1);
  if (!names) return std::nullopt;
  Datatype a(H5Tget_member_type(type, 0)), b(H5Tget_member_type(type, 1));
  if (!a.valid() || !b.valid() || H5Tget_class(a) != H5T_FLOAT || H5Tget_class(b) != H5T_FLOAT) return std::nullopt;
  std::size_t sa = H5Tget_size(a), sb = H5Tget_size(b);
  if (sa != sb) return std::nullopt;
  if (sa == 4) return DType::Complex64;
  if (sa == 8) return DType::Complex128;
  return std::nullopt;
}
}  // namespace

// DateTime64ns is stored as a native int64. Any dtype not listed, such as text or object, throws
// WrongTypeError.
Datatype native_type(DType dtype) {
  switch (dtype) {
    case DType::Float64: return copy_type(H5T_NATIVE_DOUBLE);
    case DType::Float32: return copy_type(H5T_NATIVE_FLOAT);
    case DType::Int8: return copy_type(H5T_NATIVE_INT8);
    case DType::Int16: return copy_type(H5T_NATIVE_INT16);
    case DType::Int32: return copy_type(H5T_NATIVE_INT32);
    case DType::Int64:
    case DType::DateTime64ns: return copy_type(H5T_NATIVE_INT64);
    case DType::UInt8: return copy_type(H5T_NATIVE_UINT8);
    case DType::UInt16: return copy_type(H5T_NATIVE_UINT16);
    case DType::UInt32: return copy_type(H5T_NATIVE_UINT32);
    case DType::UInt64: return copy_type(H5T_NATIVE_UINT64);
    case DType::Bool: return bool_enum();
    case DType::Complex64: return complex_type(H5T_NATIVE_FLOAT);
    case DType::Complex128: return complex_type(H5T_NATIVE_DOUBLE);
    default: throw WrongTypeError("No HDF5 element type for dtype " + dtype_name(dtype));
  }
}

// Maps a file type to the dtype it can be read into directly, or nullopt when elements need
// decoding one by one. Bitfields always read as unsigned. An integer's sign comes from
// H5Tget_sign, so a 2-byte unsigned integer gives UInt16.
std::optional<DType> plain_dtype(hid_t type) {
  H5T_class_t cls = H5Tget_class(type);
  std::size_t size = H5Tget_size(type);
  switch (cls) {
    case H5T_INTEGER:
    case H5T_BITFIELD: {
      bool sign = cls == H5T_INTEGER && H5Tget_sign(type) == H5T_SGN_2;
      switch (size) {
        case 1: return sign ? DType::Int8 : DType::UInt8;
        case 2: return sign ? DType::Int16 : DType::UInt16;
        case 4: return sign ? DType::Int32 : DType::UInt32;
        case 8: return sign ? DType::Int64 : DType::UInt64;
        default: return std::nullopt;
      }
    }
    case H5T_FLOAT:
      if (size <= 4) return DType::Float32;  // half floats widen to float32
      if (size == 8) return DType::Float64;
      return std::nullopt;
    case H5T_ENUM: {
      if (is_bool_enum(type)) return DType::Bool;
      Datatype base(H5Tget_super(type));
      if (!base.valid()) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
      }
      return plain_dtype(base);  // other enumerations read as their integers, as h5py gives them
    }
    case H5T_COMPOUND: return complex_dtype(type);
    default: return std::nullopt;
  }
}

bool is_string_type(hid_t type) { return H5Tget_class(type) == H5T_STRING; }
bool is_vlen_string(hid_t type) { return is_string_type(type) && H5Tis_variable_str(type) > 0; }

// A fixed string type of width 10 gives the Bytes name with width 10. Variable strings, and
// compounds that are not complex, give "object".
std::string dtype_text(hid_t type) {
  if (auto d = plain_dtype(type)) return dtype_name(*d);
  if (is_string_type(type) && !is_vlen_string(type)) return dtype_name(DType::Bytes, H5Tget_size(type));
  return "object";
}

// ---- property lists -------------------------------------------------------------------------

PropList dataset_create_plist(const Shape& chunk, std::optional<int> deflate_level) {
  // An empty chunk shape keeps the contiguous layout and ignores deflate_level, since HDF5 filters
  // need chunked storage.
  PropList dcpl(check(H5Pcreate(H5P_DATASET_CREATE), "Unable to create a dataset creation list"));
  // Attributes list in the order written, for every reader.
  check_status(H5Pset_attr_creation_order(dcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
               "Unable to track attribute order");
  if (!chunk.empty()) {
    std::vector<hsize_t> c(chunk.begin(), chunk.end());
    check_status(H5Pset_chunk(dcpl, static_cast<int>(c.size()), c.data()), "Unable to set the chunk shape");
    if (deflate_level)
      check_status(H5Pset_deflate(dcpl, static_cast<unsigned>(*deflate_level)), "Unable to set the deflate filter");
  }
  return dcpl;
}

// Reports whether the dataset is chunked, the chunk shape, the number of filters, and whether a
// single filter is deflate. Errors from these queries are cleared before returning.
ChunkLayout chunk_layout(hid_t dataset) {
  ChunkLayout out;
  PropList dcpl(check(H5Dget_create_plist(dataset), "Unable to get the dataset creation list"));
  if (H5Pget_layout(dcpl) != H5D_CHUNKED) return out;
  out.chunked = true;
  int rank = H5Pget_chunk(dcpl, 0, nullptr);
  // 32 is HDF5's largest rank. Any other value leaves chunked set with an empty chunk shape.
  if (rank <= 0 || rank > 32) {
    H5Eclear2(H5E_DEFAULT);
    return out;
  }
  std::vector<hsize_t> c(static_cast<std::size_t>(rank));
  H5Pget_chunk(dcpl, rank, c.data());
  out.chunk.assign(c.begin(), c.end());
  out.filter_count = H5Pget_nfilters(dcpl);
  // Only a pipeline of exactly one filter is inspected for deflate.
  if (out.filter_count == 1) {
    unsigned flags = 0;
    std::size_t nelem = 0;
    unsigned filter_config = 0;
    H5Z_filter_t f = H5Pget_filter2(dcpl, 0, &flags, &nelem, nullptr, 0, nullptr, &filter_config);
    out.deflate_only = f == H5Z_FILTER_DEFLATE;
  }
  H5Eclear2(H5E_DEFAULT);
  return out;
}

// ---- datasets -------------------------------------------------------------------------------

Dataset create_dataset(hid_t loc, const std::string& name, hid_t type, hid_t space, hid_t dcpl) {
  // Dataset names are marked UTF-8 like group names. dcpl normally comes from create_plist_for or
  // dataset_create_plist.
  init();
  PropList lcpl = utf8_names(H5P_LINK_CREATE);
  return Dataset(check(H5Dcreate2(loc, name.c_str(), type, space, lcpl, dcpl, H5P_DEFAULT),
                       "Unable to create dataset " + quoted_form(name)));
}

Dataset open_dataset(hid_t loc, const std::string& name) {
  init();
  // The type is checked first, so a group or named datatype at name gives a WrongTypeError saying
  // what it is. A missing name fails inside object_type.
  H5O_type_t t = object_type(loc, name);
  if (t != H5O_TYPE_DATASET)
    throw WrongTypeError(quoted_form(name) + " is a " + (t == H5O_TYPE_GROUP ? "group" : "named datatype") +
                         ", not a dataset");
  return Dataset(check(H5Dopen2(loc, name.c_str(), H5P_DEFAULT), "Unable to open dataset " + quoted_form(name)));
}

// Rows per chunk for about 1 MiB: 1 MiB divided by the row size, capped at n and at least 1.
// Example: 8-byte rows with n = 1,000,000 give 131072. n = 1000 gives 1000, a 4 MiB row gives 1,
// and n = 0 gives 1.
hsize_t chunk_length(std::size_t n, std::size_t itemsize) {
  const std::size_t target = 1u << 20;
  std::size_t len = std::max<std::size_t>(1, target / std::max<std::size_t>(1, itemsize));
  return static_cast<hsize_t>(std::max<std::size_t>(1, std::min(n, len)));
}

namespace {

// Unicode arrays give their text. Every other dtype goes element by element through _h5_as_str, so
// numbers become their printed form and absent values become "None".
std::vector<std::string> texts_of(const Array& a) {
  std::vector<std::string> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.dtype() == DType::Unicode)
      out[i] = a.text_at(i);
    else
      out[i] = _h5_as_str(a.element(i));
  }
  return out;
}

/// Chunk shape for an n-D dataset: whole trailing dimensions, leading rows to about 1 MiB.
Shape chunk_shape(const Shape& dims, std::size_t itemsize) {
  // A row covers every dimension after the first. Example: dims {100000, 3, 4} with 8-byte items
  // give 96-byte rows, 1 MiB / 96 = 10922, so the chunk is {10922, 3, 4}. Zero dims count as 1
  // here and in the chunk, since chunk dims must be positive.
  std::size_t row = itemsize;
  for (std::size_t i = 1; i < dims.size(); ++i) row = std::max<std::size_t>(1, row * std::max<std::size_t>(1, dims[i]));
  Shape c = dims;
  for (auto& d : c) d = std::max<std::size_t>(1, d);
  c[0] = chunk_length(dims[0], row);
  return c;
}

// Writes every element at once as an array of pointers into texts, which stay alive for the call.
// An empty list writes nothing, which also covers an empty dataspace.
void write_texts(hid_t dset, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  std::vector<const char*> ptrs(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ptrs[i] = texts[i].c_str();
  Datatype mt = vlen_utf8();
  check_status(H5Dwrite(dset, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()), "Unable to write strings");
}

// No level, or a scalar, gives a contiguous layout without filters. Otherwise the chunks come from
// chunk_shape and are deflated at level.
PropList create_plist_for(const Shape& dims, std::size_t itemsize, std::optional<int> level) {
  if (!level || dims.empty()) return dataset_create_plist(Shape{}, std::nullopt);
  return dataset_create_plist(chunk_shape(dims, itemsize), level);
}

/// A filtered dataset without elements still needs a chunk shape: an extendible dataspace
/// allows a chunk larger than the (empty) extent.
Dataspace space_for(const Shape& dims, bool filtered) {
  bool empty = false;
  for (auto d : dims) empty |= d == 0;
  // Example: dims {0, 5} with filtering give extent {0, 5} and an unlimited maximum in every
  // dimension. Unfiltered or non-empty dims keep a fixed extent.
  if (!filtered || !empty) return simple_space(dims);
  std::vector<hsize_t> d(dims.begin(), dims.end()), maxd(dims.size(), H5S_UNLIMITED);
  return Dataspace(
      check(H5Screate_simple(static_cast<int>(d.size()), d.data(), maxd.data()), "Unable to create a dataspace"));
}

}  // namespace

// Unicode and Object arrays become variable UTF-8 strings. Bytes arrays become fixed, null-padded
// strings of the array's width. Every other dtype goes through native_type. A level turns on
// chunked deflate, and scalars drop it.
Dataset write_array_dataset(hid_t loc, const std::string& name, const Array& data, std::optional<int> level) {
  init();
  const Shape& dims = data.shape();
  if (dims.empty()) level.reset();  // scalars are never filtered
  const bool filtered = level.has_value();
  switch (data.dtype()) {
    case DType::Unicode:
    case DType::Object: {
      Datatype ft = vlen_utf8();
      Dataspace sp = space_for(dims, filtered);
      PropList dcpl = create_plist_for(dims, sizeof(char*), level);
      Dataset d = create_dataset(loc, name, ft, sp, dcpl);
      write_texts(d, texts_of(data));
      return d;
    }
    case DType::Bytes: {
      Datatype ft = copy_type(H5T_C_S1);
      // A width of 0 still gets a one-byte type, since string sizes must be positive. Such arrays
      // are not written, so their elements keep the fill value.
      check_status(H5Tset_size(ft, std::max<std::size_t>(1, data.width())), "Unable to make a string type");
      check_status(H5Tset_strpad(ft, H5T_STR_NULLPAD), "Unable to make a string type");
      Dataspace sp = space_for(dims, filtered);
      PropList dcpl = create_plist_for(dims, std::max<std::size_t>(1, data.width()), level);
      Dataset d = create_dataset(loc, name, ft, sp, dcpl);
      if (data.size() > 0 && data.width() > 0)
        check_status(H5Dwrite(d, ft, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.raw_data()),
                     "Unable to write dataset " + quoted_form(name));
      return d;
    }
    default: break;
  }
  Datatype mt = native_type(data.dtype());
  const std::size_t isz = data.itemsize();
  Dataspace sp = space_for(dims, filtered);
  PropList dcpl = create_plist_for(dims, isz, level);
  Dataset d = create_dataset(loc, name, mt, sp, dcpl);
  if (data.size() == 0) return d;
  if (filtered) {
    // Compressed on every core and handed over chunk by chunk; the file keeps the standard
    // deflate filter, so every reader inflates it as usual. Chunks span whole rows (see
    // chunk_shape), so each chunk is one contiguous slab of rows.
    const std::size_t row_bytes = data.size() / dims[0] * isz;
    // This chunk length equals the one chunk_shape gave the creation list. Both come from
    // chunk_length with the same row size, because zero-sized data has already returned above.
    write_deflate_chunks(d, data.raw_data(), dims[0], row_bytes, chunk_length(dims[0], row_bytes), *level,
                         static_cast<int>(dims.size()));
  } else {
    check_status(H5Dwrite(d, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.raw_data()),
                 "Unable to write dataset " + quoted_form(name));
  }
  return d;
}

// A rows × cols dataset whose contents come from fill. fill is given a first row, a row count and
// a buffer, so the whole matrix is never held at once. An empty matrix is created, but fill is
// never called.
Dataset write_matrix_dataset(hid_t loc, const std::string& name, DType dtype, std::size_t rows, std::size_t cols,
                             const RowFill& fill, std::optional<int> level) {
  init();
  const Shape dims{rows, cols};
  const bool filtered = level.has_value();
  Datatype mt = native_type(dtype);
  const std::size_t row_bytes = cols * dtype_size(dtype);
  Dataspace sp = space_for(dims, filtered);
  PropList dcpl = create_plist_for(dims, dtype_size(dtype), level);
  Dataset d = create_dataset(loc, name, mt, sp, dcpl);
  if (rows == 0 || cols == 0) return d;
  if (filtered) {  // the chunks of write_array_dataset, each filled when it is compressed
    write_deflate_chunks(d, rows, row_bytes, chunk_length(rows, row_bytes), *level, 2,
                         [&](std::size_t first, std::size_t n, std::byte* dst) -> const std::byte* {
                           // The callback fills dst only when it is given one and returns no
                           // source pointer.
                           if (dst) fill(first, n, dst);
                           return nullptr;
                         });
    return d;
  }
  // Unfiltered: slabs of rows of about 4 MiB into the contiguous dataset.
  const std::size_t slab = std::max<std::size_t>(1, (std::size_t{4} << 20) / row_bytes);
  // Example: 1000 float64 columns make 8000-byte rows and slabs of 4194304 / 8000 = 524 rows; a
  // row wider than 4 MiB is written alone. The buffer holds one slab, or fewer rows for a small
  // matrix, and is reused for every slab.
  std::vector<std::byte> buffer(std::min(slab, rows) * row_bytes);
  for (std::size_t first = 0; first < rows; first += slab) {
    const std::size_t n = std::min(slab, rows - first);
    fill(first, n, buffer.data());
    const hsize_t start[2] = {first, 0}, count[2] = {n, cols};
    // Each pass selects rows first to first+n, all columns, in a fresh copy of the file space. The
    // memory space matches the n × cols rows filled, so a short last slab writes only those.
    Dataspace file_space(check(H5Dget_space(d), "Unable to get a dataspace"));
    check_status(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr),
                 "Unable to select rows");
    Dataspace mem_space = simple_space(Shape{n, cols});
    check_status(H5Dwrite(d, mt, mem_space, file_space, H5P_DEFAULT, buffer.data()),
                 "Unable to write dataset " + quoted_form(name));
  }
  return d;
}

// A one-dimensional dataset of variable UTF-8 strings. An empty list gives a zero-length dataset,
// through an extendible space when level is set.
Dataset write_text_dataset(hid_t loc, const std::string& name, const std::vector<std::string>& texts,
                           std::optional<int> level) {
  init();
  Shape dims{texts.size()};
  Datatype ft = vlen_utf8();
  Dataspace sp = space_for(dims, level.has_value());
  PropList dcpl = create_plist_for(dims, sizeof(char*), level);
  Dataset d = create_dataset(loc, name, ft, sp, dcpl);
  write_texts(d, texts);
  return d;
}

// Text becomes a scalar string dataset and a number a scalar dataset, while arrays go to
// write_array_dataset. A sequence becomes a 1-D text dataset when every item is text or bytes; an
// empty sequence passes that test too. Otherwise it becomes a 1-D number dataset when every item
// is a number. Anything else throws WrongTypeError.
Dataset write_value_dataset(hid_t loc, const std::string& name, const Value& value, std::optional<int> level) {
  init();
  if (value.is_text()) {
    Datatype ft = vlen_utf8();
    Dataspace sp = scalar_space();
    PropList dcpl = dataset_create_plist(Shape{}, std::nullopt);
    Dataset d = create_dataset(loc, name, ft, sp, dcpl);
    // A variable-string write takes the address of a char pointer. p points into value's own text,
    // which outlives the write.
    const char* p = value.text().c_str();
    check_status(H5Dwrite(d, ft, H5S_ALL, H5S_ALL, H5P_DEFAULT, &p), "Unable to write dataset " + quoted_form(name));
    return d;
  }
  if (value.is_scalar()) {
    const Scalar& s = value.scalar();
    // DateTime64ns is written as int64, the same type native_type gives it.
    Array a(s.dtype == DType::DateTime64ns ? DType::Int64 : s.dtype, Shape{});
    if (s.dtype == DType::Bool)
      a.data<bool>()[0] = s.b;
    else if (is_complex(s.dtype)) {
      if (s.dtype == DType::Complex64)
        a.data<std::complex<float>>()[0] = {s.f32, static_cast<float>(s.imag)};
      else
        a.data<std::complex<double>>()[0] = {s.f64, s.imag};
    } else
      std::memcpy(a.raw_data(), &s.f64, a.itemsize());  // the union keeps every width at offset 0
    return write_array_dataset(loc, name, a, std::nullopt);
  }
  if (value.is_array()) return write_array_dataset(loc, name, value.array(), level);
  if (value.is_sequence()) {
    const Sequence& seq = value.sequence();
    bool all_text = std::all_of(seq.begin(), seq.end(), [](const Value& v) { return v.is_text() || v.is_bytes(); });
    if (all_text) {
      std::vector<std::string> texts;
      for (const auto& v : seq) texts.push_back(_h5_as_str(v));
      return write_text_dataset(loc, name, texts, level);
    }
    bool all_num = std::all_of(seq.begin(), seq.end(), [](const Value& v) { return v.is_scalar(); });
    if (all_num) {
      // Only when every item is an integer dtype do the items keep their int64 values. A single
      // float makes them all doubles, so [1, 2.5] gives float64 [1.0, 2.5].
      bool ints = std::all_of(seq.begin(), seq.end(), [](const Value& v) { return is_integer(v.scalar().dtype); });
      Array a(ints ? DType::Int64 : DType::Float64, Shape{seq.size()});
      for (std::size_t i = 0; i < seq.size(); ++i) {
        if (ints)
          a.data<std::int64_t>()[i] = seq[i].scalar().i64;
        else
          a.data<double>()[i] = seq[i].scalar().to_double();
      }
      return write_array_dataset(loc, name, a, level);
    }
  }
  throw WrongTypeError("Cannot store this value as an HDF5 dataset: " + quoted_form(name));
}

// ---- reading --------------------------------------------------------------------------------

namespace {

// Product of dims, with an overflow test before each multiplication. An empty Shape gives 1, for a
// scalar, and any zero dim gives 0.
std::size_t element_count(const Shape& dims) {
  std::size_t n = 1;
  for (auto d : dims) {
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d) throw Hdf5Error("Dataset dimensions overflow");
    n *= d;
  }
  return n;
}

/// A hostile header can declare a huge extent over a few stored bytes. Deflate expands at most
/// about 1032:1, so more than that over the stored size (plus a generous floor for fill values
/// and small objects) cannot be genuine data.
void check_allocation(hid_t obj, std::size_t count, std::size_t itemsize) {
  if (itemsize != 0 && count > std::numeric_limits<std::size_t>::max() / itemsize)
    throw Hdf5Error("Dataset size overflows memory");
  // Example: 1 GiB declared over 512 KiB stored gives a limit of 524288 × 1100 + 268435456 bytes,
  // about 806 MiB, so the read is refused. Anything up to 256 MiB passes without asking for the
  // storage size.
  const std::size_t bytes = count * itemsize;
  const std::size_t floor = std::size_t{256} << 20;
  if (bytes <= floor) return;
  hsize_t stored = H5Iget_type(obj) == H5I_ATTR ? H5Aget_storage_size(obj) : H5Dget_storage_size(obj);
  // A failed storage query returns 0 and its error is cleared, so only the floor then applies.
  H5Eclear2(H5E_DEFAULT);
  if (static_cast<double>(bytes) > static_cast<double>(stored) * 1100.0 + static_cast<double>(floor))
    throw Hdf5Error("Declared size of " + quoted_form(object_name(obj)) + " (" + std::to_string(bytes) +
                    " bytes) is far beyond its stored data (" + std::to_string(stored) + " bytes)");
}

// Reads the whole object into buf through memtype, as an attribute or a dataset by the id's type.
// A failure raises with the object's path.
void read_into(hid_t obj, hid_t memtype, void* buf) {
  herr_t st = H5Iget_type(obj) == H5I_ATTR ? H5Aread(obj, memtype, buf)
                                           : H5Dread(obj, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);
  if (st < 0) raise("Unable to read " + quoted_form(object_name(obj)));
}

/// Frees the variable-length parts HDF5 allocated during a read, on every path.
struct VlenGuard {
  // type and space describe buf as it was read. A null buf means nothing was read, so nothing is
  // reclaimed.
  hid_t type, space;
  void* buf;
  ~VlenGuard() {
    if (buf) {
      H5Dvlen_reclaim(type, space, H5P_DEFAULT, buf);
      // Errors from reclaiming are cleared, because the destructor also runs while an exception
      // unwinds.
      H5Eclear2(H5E_DEFAULT);
    }
  }
};

// A null pointer reads as an empty string.
std::string c_string(const char* p) { return p ? std::string(p) : std::string(); }

// Declared here because decode_element and decode_elements call each other for arrays, sequences
// and compounds.
Value decode_element(hid_t loc, hid_t type, const unsigned char* p, int depth);

// Plain-typed elements are copied as one block into an Array of that dtype. Other types are
// decoded element by element, sz bytes apart, into an Object array. p may be null only when dims
// hold no elements.
Array decode_elements(hid_t loc, hid_t type, const unsigned char* p, const Shape& dims, int depth) {
  const std::size_t n = element_count(dims);
  const std::size_t sz = H5Tget_size(type);
  if (auto d = plain_dtype(type)) {
    Array a(*d, dims);
    if (n) std::memcpy(a.raw_data(), p, n * sz);
    // The int8 bytes already copied are rewritten as bool, and any nonzero value counts as true.
    if (*d == DType::Bool)
      for (std::size_t i = 0; i < n; ++i) a.data<bool>()[i] = reinterpret_cast<const std::int8_t*>(p)[i] != 0;
    return a;
  }
  Array a(DType::Object, dims);
  for (std::size_t i = 0; i < n; ++i) a.objects()[i] = decode_element(loc, type, p + i * sz, depth + 1);
  return a;
}

Value decode_element(hid_t loc, hid_t type, const unsigned char* p, int depth) {
  // depth grows with each nested compound, array or sequence. Past 64 it throws, which bounds the
  // recursion however deeply the file nests its types.
  if (depth > 64) throw Hdf5Error("Datatype nesting too deep");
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
        // A variable string's element is a char pointer. It is copied out with memcpy because p
        // need not be aligned.
        std::memcpy(&s, p, sizeof s);
        return Value(utf8::replace_invalid(c_string(s)));
      }
      std::size_t sz = H5Tget_size(type);
      // Fixed strings keep their width minus trailing NUL padding, as bytes: a 4-byte field
      // holding "ab" and two NULs gives "ab".
      std::string s(reinterpret_cast<const char*>(p), sz);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return Value(ByteString{std::move(s)});
    }
    case H5T_COMPOUND: {
      // Members become a map keyed by member name, each decoded at its own offset. A repeated name
      // replaces the earlier value, and a null name becomes the empty key. Complex compounds never
      // get here, because plain_dtype takes them first.
      StructMap m;
      int nm = H5Tget_nmembers(type);
      for (int i = 0; i < nm; ++i) {
        char* name = H5Tget_member_name(type, static_cast<unsigned>(i));
        std::string key = c_string(name);
        if (name) H5free_memory(name);
        Datatype mt(check(H5Tget_member_type(type, static_cast<unsigned>(i)), "Unable to get a member type"));
        std::size_t off = H5Tget_member_offset(type, static_cast<unsigned>(i));
        m.insert_or_assign(key, decode_element(loc, mt, p + off, depth + 1));
      }
      return Value(std::move(m));
    }
    case H5T_ARRAY: {
      // A fixed-size array member: its dims and base type give a nested Array decoded from the
      // same bytes.
      int rank = H5Tget_array_ndims(type);
      if (rank < 0 || rank > 32) raise("Unable to get array type dimensions");
      std::vector<hsize_t> d(static_cast<std::size_t>(rank));
      check_status(H5Tget_array_dims2(type, d.data()), "Unable to get array type dimensions");
      Datatype base(check(H5Tget_super(type), "Unable to get the array base type"));
      return Value(decode_elements(loc, base, p, Shape(d.begin(), d.end()), depth + 1));
    }
    case H5T_VLEN: {
      hvl_t v;
      // A sequence element holds a length and a pointer to its elements, which are decoded from
      // that pointer. A null pointer gives an empty array.
      std::memcpy(&v, p, sizeof v);
      Datatype base(check(H5Tget_super(type), "Unable to get the sequence base type"));
      // A sequence of one-byte characters is a string (MATLAB writes its field names so).
      if (is_string_type(base) && !is_vlen_string(base) && H5Tget_size(base) == 1)
        return Value(ByteString{v.p ? std::string(static_cast<const char*>(v.p), v.len) : std::string()});
      if (!v.p) return Value(decode_elements(loc, base, nullptr, Shape{0}, depth + 1));
      return Value(decode_elements(loc, base, static_cast<const unsigned char*>(v.p), Shape{v.len}, depth + 1));
    }
    case H5T_REFERENCE: {
      // Object references are resolved to a path with reference_target. The Other keeps that path
      // as its value, empty for a null reference. Other reference kinds are not resolved.
      if (H5Tequal(type, H5T_STD_REF_OBJ) > 0) {
        hobj_ref_t ref;
        std::memcpy(&ref, p, sizeof ref);
        std::string target = reference_target(loc, ref);
        Other o{"reference",
                target.empty() ? "<HDF5 object reference (null)>" : "<HDF5 object reference to " + target + ">",
                std::make_shared<const Value>(Value(target))};
        return Value(std::move(o));
      }
      return Value(Other{"region_reference", "<HDF5 region reference>", nullptr});
    }
    // Opaque elements are kept as their raw bytes, the full size of the type.
    case H5T_OPAQUE: return Value(ByteString{std::string(reinterpret_cast<const char*>(p), H5Tget_size(type))});
    default: return Value(Other{"unsupported", "<unsupported HDF5 type>", nullptr});
  }
}

/// Variable-length data live in global heap collections, which libhdf5 1.10 decodes without
/// bounds: a damaged collection makes it loop forever or copy past its end. Before the first
/// variable-length read from a file, every collection in it ("GCOL") is checked the way HDF5
/// walks it; a damaged one refuses the read. The result is kept per open file.
bool scan_ok(const std::string& bytes_path, std::string& problem) {
  // Reads the file in 4 MiB blocks and finds each collection header. It then reads the whole
  // collection and steps through its objects. At the first step that cannot fit, it returns false
  // with problem set.
  std::ifstream in(bytes_path, std::ios::binary);
  if (!in) return true;  // HDF5 has the file open; if we cannot read it, HDF5 reports for itself
  in.seekg(0, std::ios::end);
  const std::uint64_t file_size = static_cast<std::uint64_t>(in.tellg());
  // u16 and u64 read little-endian fields, the byte order of these headers.
  auto u16 = [](const unsigned char* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); };
  auto u64 = [](const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  const std::size_t block = 4u << 20;
  std::vector<unsigned char> buf(block + 16);
  for (std::uint64_t base = 0; base < file_size; base += block) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(base));
    // Each read takes 16 bytes beyond the block, so a header starting in a block's last bytes is
    // seen whole. Only starts inside the block are searched, so no header is counted twice.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block + 16, file_size - base));
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(want));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i + 16 <= got && i < block; ++i) {
      const void* g = std::memchr(&buf[i], 'G', std::min(got - 15, block) - i);
      if (!g) break;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(g) - buf.data());
      // Anything that does not begin with the full 8-byte header is skipped. The next 8 bytes hold
      // the collection's size.
      if (std::memcmp(&buf[i], "GCOL\x01\0\0\0", 8) != 0) continue;
      const std::uint64_t at = base + i, size = u64(&buf[i + 8]);
      if (size < 16 || size > file_size - at) continue;  // HDF5 itself fails to read such a block
      std::vector<unsigned char> col(static_cast<std::size_t>(size));
      in.clear();
      in.seekg(static_cast<std::streamoff>(at));
      in.read(reinterpret_cast<char*>(col.data()), static_cast<std::streamsize>(size));
      // Objects follow the collection's 16-byte header. Each object starts with an index (u16 at
      // offset 0) and its size (u64 at offset 8).
      for (std::uint64_t p = 16; p < size;) {
        if (p + 16 > size) break;  // trailing free space
        const unsigned idx = u16(&col[p]);
        const std::uint64_t obj = u64(&col[p + 8]);
        // need is the number of bytes the object takes. A used object (idx > 0) takes 16 header
        // bytes plus its size rounded up to 8: size 13 takes 16 + 16 = 32. An oversized size is
        // made larger than the collection so the test below fails. For idx 0, the free space, it
        // is the size as written.
        const std::uint64_t need = idx > 0 ? (obj > size ? size + 1 : 16 + ((obj + 7) & ~std::uint64_t{7})) : obj;
        // A zero step would loop forever, and a step past the end would read beyond the
        // collection, so either marks the collection damaged.
        if (need == 0 || need > size - p || (idx > 0 && obj > size - p - 16)) {
          problem = "damaged global heap collection at byte " + std::to_string(at);
          return false;
        }
        p += need;
      }
    }
  }
  return true;
}

// An object whose file has no name, or whose file cannot be sized or dated, is not scanned. Only a
// passing scan is remembered, so a damaged file is refused on every read.
void guard_global_heaps(hid_t obj) {
  // Checked once per file version (name, size, modification time) and thread.
  thread_local std::unordered_set<std::string> checked;
  hid_t fid = H5Iget_file_id(obj);
  Handle file(fid);
  ssize_t n = fid < 0 ? -1 : H5Fget_name(file, nullptr, 0);
  if (n <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  std::string name(static_cast<std::size_t>(n) + 1, '\0');
  H5Fget_name(file, name.data(), name.size());
  name.resize(static_cast<std::size_t>(n));
  std::error_code ec;
  auto size = std::filesystem::file_size(name, ec);
  auto mtime = std::filesystem::last_write_time(name, ec);
  if (ec) return;
  std::string key = name + '\0' + std::to_string(size) + '\0' + std::to_string(mtime.time_since_epoch().count());
  if (checked.count(key)) return;
  std::string problem;
  if (!scan_ok(name, problem)) throw Hdf5Error("Unable to read variable-length data of " + name + ": " + problem);
  checked.insert(key);
}

/// The shared reading core of datasets and attributes.
Value read_any(hid_t obj) {
  init();
  Dataspace space = space_of(obj);
  auto dims = dims_of(space);
  // A null dataspace reads as Absent. A scalar returns its single element as a Value, and anything
  // else an Array.
  if (!dims) return Value(Absent{});
  Datatype ft = type_of(obj);
  const std::size_t n = element_count(*dims);
  const bool scalar = dims->empty();
  const bool is_attr = H5Iget_type(obj) == H5I_ATTR;

  if (auto d = plain_dtype(ft)) {
    // Datasets of a plain type go through read_as. Attributes are read here into an Array of the
    // same dtype, after the size check.
    Array a = is_attr ? Array() : read_as(obj, *d);
    if (is_attr) {
      a = Array(*d, *dims);
      check_allocation(obj, n, a.itemsize());
      Datatype mt = native_type(*d);
      if (n) read_into(obj, mt, a.raw_data());
      if (*d == DType::Bool)
        for (std::size_t i = 0; i < n; ++i)
          a.data<bool>()[i] = reinterpret_cast<const std::int8_t*>(a.raw_data())[i] != 0;
    }
    return scalar ? a.element(0) : Value(a);
  }
  // Fixed strings are read with a copy of their own file type, width bytes per element, into a
  // Bytes array.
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
    // The heap scan runs before the read, because reading a variable string makes HDF5 follow the
    // file's heap pointers.
    if (n) guard_global_heaps(obj);
    std::vector<char*> ptrs(n, nullptr);
    Datatype mt = copy_type(ft);
    // The memory type keeps the file's character set, so HDF5 is not asked to convert between
    // ASCII and UTF-8. Bytes that are not valid UTF-8 are replaced after the read.
    H5Tset_cset(mt, H5Tget_cset(ft));
    if (n) read_into(obj, mt, ptrs.data());
    // The guard is set right after the read, so the strings HDF5 allocated are freed however this
    // function leaves.
    VlenGuard guard{mt, space, n ? ptrs.data() : nullptr};
    Array a(DType::Object, *dims);
    for (std::size_t i = 0; i < n; ++i) a.objects()[i] = Value(utf8::replace_invalid(c_string(ptrs[i])));
    return scalar ? a.objects()[0] : Value(a);
  }
  // Everything else through the native memory layout, element by element.
  Datatype mt(check(H5Tget_native_type(ft, H5T_DIR_DEFAULT), "Unable to get a memory type"));
  const std::size_t msz = H5Tget_size(mt);
  // A zero native size is refused before the buffer is sized from it.
  if (msz == 0) throw Hdf5Error("Invalid element size");
  check_allocation(obj, n, msz);
  // H5Tdetect_class finds a sequence or a string nested anywhere in the type, such as a compound
  // with a string member, so those reads are screened too.
  if (n && (H5Tdetect_class(ft, H5T_VLEN) > 0 || H5Tdetect_class(ft, H5T_STRING) > 0)) guard_global_heaps(obj);
  std::vector<unsigned char> buf(n * msz);
  if (n) read_into(obj, mt, buf.data());
  VlenGuard guard{mt, space, n ? buf.data() : nullptr};
  // References are resolved against the file's id, so their paths run from the file's root.
  hid_t file = H5Iget_file_id(obj);
  Handle file_handle(file);
  if (scalar) return decode_element(file, mt, buf.data(), 0);
  return Value(decode_elements(file, mt, buf.data(), *dims, 0));
}

}  // namespace

Value read_raw(hid_t dataset) { return read_any(dataset); }
Value read_attribute_raw(hid_t attribute) { return read_any(attribute); }

// HDF5 converts the stored type to dtype during the read. A null dataspace gives an empty 1-D
// array. A one-dimensional dataset first tries read_deflate_chunks and falls back to a plain whole
// read when that returns false.
Array read_as(hid_t dataset, DType dtype) {
  init();
  Dataspace space = space_of(dataset);
  auto dims = dims_of(space);
  if (!dims) return Array(dtype, Shape{0});
  const std::size_t n = element_count(*dims);
  Datatype mt = native_type(dtype);
  const std::size_t isz = H5Tget_size(mt);
  check_allocation(dataset, n, isz);
  Array a(dtype, *dims);
  if (n == 0) return a;
  if (dims->size() == 1 && read_deflate_chunks(dataset, mt, a.raw_data(), n, isz)) {
    // inflated on every core
  } else {
    read_into(dataset, mt, a.raw_data());
  }
  // Bool was read as int8 and is rewritten in place, with any nonzero value true.
  if (dtype == DType::Bool)
    for (std::size_t i = 0; i < n; ++i) a.data<bool>()[i] = reinterpret_cast<const std::int8_t*>(a.raw_data())[i] != 0;
  return a;
}

// Raw object references in stored order, and none for a null dataspace. is_attribute, not the id's
// type, picks H5Aread or H5Dread.
std::vector<hobj_ref_t> read_object_references(hid_t obj, bool is_attribute) {
  init();
  Dataspace space = space_of(obj);
  auto dims = dims_of(space);
  if (!dims) return {};
  std::size_t n = element_count(*dims);
  check_allocation(obj, n, sizeof(hobj_ref_t));
  std::vector<hobj_ref_t> refs(n);
  if (n == 0) return refs;
  herr_t st = is_attribute ? H5Aread(obj, H5T_STD_REF_OBJ, refs.data())
                           : H5Dread(obj, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, refs.data());
  if (st < 0) raise("Unable to read object references");
  return refs;
}

// Opens the object a reference points to. loc is an id in the file the reference came from.
Object dereference(hid_t loc, const hobj_ref_t& ref) {
  init();
  return Object(
      check(H5Rdereference2(loc, H5P_DEFAULT, H5R_OBJECT, &ref), "Unable to dereference an object reference"));
}

// Same two-call pattern as object_name. The null reference 0 gives an empty string, as does a
// failed lookup.
std::string reference_target(hid_t loc, const hobj_ref_t& ref) {
  if (ref == 0) return "";
  ssize_t n = H5Rget_name(loc, H5R_OBJECT, &ref, nullptr, 0);
  if (n <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return "";
  }
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  H5Rget_name(loc, H5R_OBJECT, &ref, s.data(), s.size());
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// ---- attributes -----------------------------------------------------------------------------

namespace {
// Attribute iteration callback. An exception is turned into -1 so it does not cross HDF5's C
// frames.
herr_t collect_attr(hid_t, const char* name, const H5A_info_t*, void* data) {
  try {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
  } catch (...) {
    return -1;
  }
}

// Takes the creation list that fits the kind of id. A file uses its root group's list, while
// groups, datasets and named datatypes use their own. Any other id counts as untracked.
bool tracks_attr_order(hid_t obj) {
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
  PropList p(plist);
  unsigned flags = 0;
  bool ok = p.valid() && H5Pget_attr_creation_order(p, &flags) >= 0;
  H5Eclear2(H5E_DEFAULT);
  return ok && (flags & H5P_CRT_ORDER_TRACKED) && (flags & H5P_CRT_ORDER_INDEXED);
}
}  // namespace

// Creation order when the object tracks and indexes it, otherwise name order, the same choice
// links_of makes for members.
std::vector<std::string> attribute_names(hid_t obj) {
  init();
  std::vector<std::string> names;
  hsize_t pos = 0;
  H5_index_t idx = tracks_attr_order(obj) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
  check_status(H5Aiterate2(obj, idx, H5_ITER_INC, &pos, collect_attr, &names), "Unable to list attributes");
  return names;
}

Attribute open_attribute(hid_t obj, const std::string& name) {
  init();
  return Attribute(check(H5Aopen(obj, name.c_str(), H5P_DEFAULT), "Unable to open attribute " + quoted_form(name)));
}

bool has_attribute(hid_t obj, const std::string& name) {
  init();
  return check_tri(H5Aexists(obj, name.c_str()), "Unable to test attribute " + quoted_form(name)) > 0;
}

namespace {
// An existing attribute of the same name is deleted first, since H5Acreate2 fails on a name in
// use. The new attribute may have a different type and shape from the old one.
void write_attr_raw(hid_t obj, const std::string& name, hid_t type, hid_t space, const void* buf) {
  if (has_attribute(obj, name))
    check_status(H5Adelete(obj, name.c_str()), "Unable to replace attribute " + quoted_form(name));
  PropList acpl = utf8_names(H5P_ATTRIBUTE_CREATE);
  Attribute a(check(H5Acreate2(obj, name.c_str(), type, space, acpl, H5P_DEFAULT),
                    "Unable to create attribute " + quoted_form(name)));
  static const std::uint64_t nothing[2] = {0, 0};  // HDF5 refuses a null buffer even for no elements
  check_status(H5Awrite(a, type, buf ? buf : nothing), "Unable to write attribute " + quoted_form(name));
}

// dims may have several dimensions. texts holds the elements in the array's order, as many as dims
// hold.
void write_text_array_attr(hid_t obj, const std::string& name, const std::vector<std::string>& texts,
                           const Shape& dims) {
  std::vector<const char*> ptrs(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ptrs[i] = texts[i].c_str();
  Datatype t = vlen_utf8();
  Dataspace sp = simple_space(dims);
  write_attr_raw(obj, name, t, sp, ptrs.data());
}
}  // namespace

// text is copied into a std::string so it ends in a NUL. The attribute is a scalar variable UTF-8
// string.
void write_string_attribute(hid_t obj, const std::string& name, std::string_view text) {
  init();
  std::string s(text);
  const char* p = s.c_str();
  Datatype t = vlen_utf8();
  Dataspace sp = scalar_space();
  write_attr_raw(obj, name, t, sp, &p);
}

void write_int_attribute(hid_t obj, const std::string& name, std::int64_t v) {
  init();
  Datatype t = copy_type(H5T_NATIVE_INT64);
  Dataspace sp = scalar_space();
  write_attr_raw(obj, name, t, sp, &v);
}

// An empty vector gives a zero-length attribute. Its data pointer may then be null, which
// write_attr_raw replaces.
void write_int_array_attribute(hid_t obj, const std::string& name, const std::vector<std::int64_t>& v) {
  init();
  Datatype t = copy_type(H5T_NATIVE_INT64);
  Dataspace sp = simple_space(Shape{v.size()});
  write_attr_raw(obj, name, t, sp, v.data());
}

// Picks the attribute's type from the Value. Text becomes a variable UTF-8 string and bytes a
// fixed, null-padded string. Numbers become scalars, arrays follow their dtype, and sequences
// become text or number arrays.
void write_attribute(hid_t obj, const std::string& name, const Value& value) {
  init();
  if (value.is_text()) return write_string_attribute(obj, name, value.text());
  if (value.is_bytes()) {
    const std::string& b = value.bytes().data;
    Datatype t = copy_type(H5T_C_S1);
    check_status(H5Tset_size(t, std::max<std::size_t>(1, b.size())), "Unable to make a string type");
    check_status(H5Tset_strpad(t, H5T_STR_NULLPAD), "Unable to make a string type");
    // An empty byte string is stored as a single NUL, since a string type holds at least one byte.
    std::string padded = b.empty() ? std::string(1, '\0') : b;
    Dataspace sp = scalar_space();
    return write_attr_raw(obj, name, t, sp, padded.data());
  }
  if (value.is_scalar()) {
    const Scalar& s = value.scalar();
    DType d = s.dtype == DType::DateTime64ns ? DType::Int64 : s.dtype;
    Datatype t = native_type(d);
    Dataspace sp = scalar_space();
    if (d == DType::Bool) {
      // Bool is stored as int8 0 or 1 in the enum type from native_type.
      std::int8_t b = s.b ? 1 : 0;
      return write_attr_raw(obj, name, t, sp, &b);
    }
    if (is_complex(d)) {
      if (d == DType::Complex64) {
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
    if (a.dtype() == DType::Object || a.dtype() == DType::Unicode)
      return write_text_array_attr(obj, name, texts_of(a), a.shape());
    if (a.dtype() == DType::Bytes) {
      Datatype t = copy_type(H5T_C_S1);
      check_status(H5Tset_size(t, std::max<std::size_t>(1, a.width())), "Unable to make a string type");
      Dataspace sp = simple_space(a.shape());
      if (a.width() == 0) {
        // A zero-width Bytes array is stored as one-byte strings, all NUL. The buffer holds at
        // least one byte, so its pointer is never null.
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
    // An empty sequence skips this text branch and the integer branch below. It ends as a
    // zero-length float64 attribute.
    if (std::all_of(seq.begin(), seq.end(), [](const Value& v) { return v.is_text() || v.is_bytes(); }) &&
        !seq.empty()) {
      std::vector<std::string> texts;
      for (const auto& v : seq) texts.push_back(_h5_as_str(v));
      return write_text_array_attr(obj, name, texts, Shape{texts.size()});
    }
    if (std::all_of(seq.begin(), seq.end(), [](const Value& v) { return v.is_scalar(); })) {
      bool ints = std::all_of(seq.begin(), seq.end(), [](const Value& v) { return is_integer(v.scalar().dtype); });
      if (ints && !seq.empty()) {
        std::vector<std::int64_t> v;
        for (const auto& x : seq) v.push_back(x.scalar().i64);
        return write_int_array_attribute(obj, name, v);
      }
      Array a(DType::Float64, Shape{seq.size()});
      for (std::size_t i = 0; i < seq.size(); ++i) a.data<double>()[i] = seq[i].scalar().to_double();
      // Written through the array branch above as float64: [1, 2.5] becomes [1.0, 2.5].
      return write_attribute(obj, name, Value(a));
    }
  }
  throw WrongTypeError("Cannot store this value as an HDF5 attribute: " + quoted_form(name));
}

}  // namespace Tavelin_Halvern::h5

namespace Tavelin_Halvern {

// Text is returned as it is, and bytes with invalid UTF-8 replaced. Numbers use their printed
// form, absent is "None", and Other gives its description. Anything else goes through value_form.
std::string _h5_as_str(const Value& value) {
  if (value.is_text()) return value.text();
  if (value.is_bytes()) return utf8::replace_invalid(value.bytes().data);
  if (value.is_scalar()) return format_scalar(value.scalar());
  if (value.is_absent()) return "None";
  if (value.is_other()) return value.other().description;
  return value_form(value);
}

namespace {
// Narrows a scalar to the kinds attributes are returned as: bool, double, complex double or int64.
// DateTime64ns stays as read. A UInt64 stays unsigned only above INT64_MAX, so UInt64 5 gives
// int64 5, and Float32 0.5 gives double 0.5.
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
    case DType::DateTime64ns: return Value(s);
    default: return Value(Scalar::of(s.i64));
  }
}
}  // namespace

// Bytes become text, and text-like arrays become a Sequence of strings; a 0-d text array gives a
// one-item Sequence. A 0-d numeric array is unwrapped and narrowed. Other arrays stay as they are,
// and scalars are narrowed.
Value _decode_h5_attr_value(const Value& value) {
  if (value.is_bytes()) return Value(_h5_as_str(value));
  if (value.is_array()) {
    const Array& a = value.array();
    DType d = a.dtype();
    if (d == DType::Object || d == DType::Bytes || d == DType::Unicode) {
      Sequence out;
      out.reserve(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) out.emplace_back(_h5_as_str(a.element(i)));
      return Value(std::move(out));
    }
    if (a.ndim() == 0) return _decode_h5_attr_value(a.element(0));
    return value;
  }
  if (value.is_scalar()) return plain_scalar(value.scalar());
  return value;
}

// Each attribute is read raw, then decoded. If decoding throws, the raw value is kept, while
// errors from opening or reading still propagate.
StructMap _read_h5_attrs(hid_t obj) {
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
