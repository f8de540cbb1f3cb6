// Errors, handles, files, groups, links and visiting.
#include <algorithm>
#include <unordered_set>

#include "Tavelin_Halvern/printed.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_detail.hpp"
#include "hdf5/heap_guard.hpp"

namespace Tavelin_Halvern::h5 {

// ---- errors ---------------------------------------------------------------------------------

namespace {
// Per thread, the automatic printing of HDF5 errors is switched off once, by the first ErrorStack
// made on that thread; nothing here turns it back on, so later ErrorStacks skip the call.
thread_local bool t_quiet = false;
// Names of files as messages show them (the innermost ShownFile last).
thread_local std::vector<std::pair<std::string, std::string>> t_shown;

// One frame of the HDF5 error stack as collect_error records it: its description, the text of its
// minor error number, and whether its major class is the plugin one.
struct StackEntry {
  std::string desc;
  std::string minor;
  bool plugin_search = false;
};

// Callback for H5Ewalk2, which visits the frames outermost first here; it appends one StackEntry
// per frame, and returning 0 lets the walk go on.
herr_t collect_error(unsigned, const H5E_error2_t* err, void* data) {
  try {
    auto* out = static_cast<std::vector<StackEntry>*>(data);
    StackEntry e;
    if (err->desc) e.desc = err->desc;
    e.plugin_search = err->maj_num == H5E_PLUGIN;
    char buf[256];
    // A minor message longer than the buffer is cut to 255 characters; a zero or negative length
    // leaves minor empty.
    if (H5Eget_msg(err->min_num, nullptr, buf, sizeof buf) > 0) e.minor = buf;
    out->push_back(std::move(e));
    return 0;
  } catch (...) {
    return -1;  // an exception must not cross HDF5's C frames
  }
}

// Suffix such as " in data.h5" for messages, with the name as shown_name maps it; empty when the
// object has no file name.
std::string in_file(hid_t obj) {
  std::string file = file_of(obj);
  return file.empty() ? std::string() : " in " + file;
}
}  // namespace

// Searches from the innermost ShownFile outwards, so with entries (a, x) then (a, y) the actual
// path a is shown as y; a path with no entry comes back unchanged.
std::string shown_name(const std::string& actual) {
  for (auto it = t_shown.rbegin(); it != t_shown.rend(); ++it)
    if (it->first == actual) return it->second;
  return actual;
}

ErrorStack::ErrorStack() {
  if (!t_quiet) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    t_quiet = true;
  }
}

// Clearing the default stack on exit keeps errors from this scope out of a later text() call.
ErrorStack::~ErrorStack() { H5Eclear2(H5E_DEFAULT); }

std::string ErrorStack::text() {
  std::vector<StackEntry> entries;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &entries);
  // A filter that is not registered makes HDF5 search its plugin folders; the failures of that
  // search (a folder that does not exist) lie innermost but are not the reason.
  while (entries.size() > 1 && entries.back().plugin_search) entries.pop_back();
  // No frames at all means HDF5 recorded nothing, and the callers then use their own message
  // alone.
  if (entries.empty()) return "";
  // The outermost description says what failed, the innermost why.
  std::vector<std::string> parts;
  // Skips empty and repeated parts, so a single frame (front and back the same) adds its
  // description once; a frame with description "can't open" and minor "file not found" gives
  // "can't open: file not found".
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

// Pushes the pair; it is popped in the destructor, so ShownFiles on one thread must end in the
// reverse order of their creation.
ShownFile::ShownFile(const std::filesystem::path& actual, const std::filesystem::path& shown) {
  t_shown.emplace_back(actual.string(), path_text(shown));
}

ShownFile::~ShownFile() { t_shown.pop_back(); }

// The first H5Fget_name call only sizes the name; the buffer gets one extra byte for the
// terminator the second call writes, and resize drops it again. Any failure gives "" rather than
// an error.
std::string path_of(hid_t obj) {
  ErrorStack quiet;
  File file(H5Iget_file_id(obj));
  if (!file.valid()) return "";
  const ssize_t n = H5Fget_name(file, nullptr, 0);
  if (n <= 0) return "";
  std::string name(static_cast<std::size_t>(n) + 1, '\0');
  H5Fget_name(file, name.data(), name.size());
  name.resize(static_cast<std::size_t>(n));
  return name;
}

std::string file_of(hid_t obj) {
  const std::string name = path_of(obj);
  return name.empty() ? name : shown_name(name);
}

// Reads the current error stack, so it must be called while the ErrorStack of the failing call is
// still alive, before its destructor clears the stack.
void raise(const std::string& what) {
  const std::string detail = ErrorStack::text();
  throw Hdf5Error(detail.empty() ? what : what + ": " + detail);
}

void raise(hid_t obj, const std::string& what) {
  const std::string detail = ErrorStack::text();  // before file_of, which calls into HDF5
  const std::string context = what + in_file(obj);
  throw Hdf5Error(detail.empty() ? context : context + ": " + detail);
}

// Like raise, but with the detail given by the caller instead of HDF5's error stack.
void fault(hid_t obj, const std::string& what, const std::string& detail) {
  const std::string context = what + in_file(obj);
  throw Hdf5Error(detail.empty() ? context : context + ": " + detail);
}

// ---- handles --------------------------------------------------------------------------------

void detail::release(hid_t id) noexcept {
  // Failures are ignored here so this can run where nothing may throw.
  ErrorStack quiet;
  H5Idec_ref(id);
}

// Unlike release, a failed decrement is reported as an Hdf5Error.
void detail::close(hid_t id) {
  ErrorStack quiet;
  if (H5Idec_ref(id) < 0) raise(id, "Unable to close an HDF5 object");
}

// ---- files ----------------------------------------------------------------------------------

namespace {
PropList file_access() {
  PropList fapl(check(H5Pcreate(H5P_FILE_ACCESS), "Unable to create a file access list"));
  // Locks only get in the way here: outputs are private temporary files, and a reader must
  // not fail because another program holds a file open.
  H5Pset_file_locking(fapl, false, true);
  return fapl;
}
}  // namespace

// A user_block of 0 sets none. track_order tracks and indexes both link and attribute creation
// order, track_attr_order only attribute order. H5F_ACC_TRUNC replaces any file already at path.
File create_file(const std::filesystem::path& path, bool track_order, bool track_attr_order, hsize_t user_block) {
  ErrorStack quiet;
  PropList fcpl(check(H5Pcreate(H5P_FILE_CREATE), "Unable to create a file creation list"));
  if (user_block) check_status(H5Pset_userblock(fcpl, user_block), "Unable to set the user block size");
  if (track_order)
    check_status(H5Pset_link_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
                 "Unable to track creation order");
  if (track_order || track_attr_order)
    check_status(H5Pset_attr_creation_order(fcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
                 "Unable to track creation order");
  PropList fapl = file_access();
  return File(
      check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl), "Unable to create file " + shown_name(path.string())));
}

File open_read(const std::filesystem::path& path) {
  ErrorStack quiet;
  PropList fapl = file_access();
  File file(check(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl), "Unable to open file " + path.string()));
  guard_local_heap(file);  // every path below the root is looked up through it
  return file;
}

File open_append(const std::filesystem::path& path) {
  ErrorStack quiet;
  PropList fapl = file_access();
  return File(check(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl), "Unable to open file " + path.string()));
}

// Closing is refused while other objects of this file are open: the count includes the file handle
// itself, so 1 means only the file.
void close_file(File& file) {
  if (!file.valid()) return;
  ErrorStack quiet;
  const std::string name = file_of(file);
  const std::string what = name.empty() ? "Unable to close file" : "Unable to close file " + name;
  ssize_t open = H5Fget_obj_count(file, H5F_OBJ_ALL | H5F_OBJ_LOCAL);
  if (open > 1) {
    // The handle is reset before the throw, so the caller's File no longer refers to the file.
    file.reset();
    throw Hdf5Error(what + ": " + std::to_string(open - 1) + " object(s) still open");
  }
  // Taking the id out of the handle leaves H5Fclose as its only close; a failure there throws with
  // the same message.
  hid_t id = file.release();
  check_status(H5Fclose(id), what);
}

// ---- groups, objects, links -----------------------------------------------------------------

Group create_group(Location loc, const std::string& name, bool track_order) {
  // With track_order both link and attribute creation order are tracked and indexed on the new
  // group; its link is stored with a UTF-8 name.
  ErrorStack quiet;
  PropList gcpl(check(H5Pcreate(H5P_GROUP_CREATE), "Unable to create a group creation list"));
  if (track_order) {
    check_status(H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
                 "Unable to track creation order");
    check_status(H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
                 "Unable to track creation order");
  }
  PropList lcpl = detail::utf8_names(H5P_LINK_CREATE);
  return Group(check(H5Gcreate2(loc, name.c_str(), lcpl, gcpl, H5P_DEFAULT), loc,
                     "Unable to create group " + quoted_form(name)));
}

Group open_group(Location loc, const std::string& name) {
  ErrorStack quiet;
  Group group(check(H5Gopen2(loc, name.c_str(), H5P_DEFAULT), loc, "Unable to open group " + quoted_form(name)));
  guard_local_heap(group);  // its members are looked up through it
  return group;
}

Object open_object(Location loc, const std::string& name) {
  ErrorStack quiet;
  return Object(check(H5Oopen(loc, name.c_str(), H5P_DEFAULT), loc, "Unable to open object " + quoted_form(name)));
}

// The extra reference lets the returned Dataset and obj each own one reference to the same
// identifier, so either may be closed first.
Dataset as_dataset(const Object& obj) {
  ErrorStack quiet;
  if (H5Iget_type(obj) != H5I_DATASET) throw WrongTypeError(quoted_form(object_name(obj)) + " is not a dataset");
  check_status(H5Iinc_ref(obj), obj, "Unable to open dataset " + quoted_form(object_name(obj)));
  return Dataset(obj.id());
}

// Each prefix is tested in turn, so "a/b/c" tests "a", checks it is a group, then "a/b", checks
// it, then "a/b/c". Empty components are skipped, so "/a//b" is tested as "a" then "a/b", relative
// to loc. The last component may be any kind of object.
bool link_exists(Location loc, const std::string& path) {
  ErrorStack quiet;  // a failed test is an answer here, not an error
  std::string prefix;
  std::size_t start = 0;
  // The bound includes path.size() so the text after the last slash is still tested; a path ending
  // in "/" yields an empty last component and stops.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string comp = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!comp.empty()) {
      prefix += (prefix.empty() ? "" : "/") + comp;
      if (H5Lexists(loc, prefix.c_str(), H5P_DEFAULT) <= 0) return false;
      if (slash != std::string::npos) {
        // An intermediate component must resolve to a group for the next test to make sense.
        H5O_info_t info;
        if (H5Oget_info_by_name2(loc, prefix.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return false;
        if (info.type != H5O_TYPE_GROUP) return false;
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // "" or a path of only slashes leaves prefix empty and answers false.
  return !prefix.empty();
}

void copy_object(Location src, const std::string& src_name, Location dst, const std::string& dst_name) {
  ErrorStack quiet;
  check_status(H5Ocopy(src, src_name.c_str(), dst, dst_name.c_str(), H5P_DEFAULT, H5P_DEFAULT), src,
               "Unable to copy " + quoted_form(src_name) + " to " + quoted_form(dst_name));
}

H5O_type_t object_type(Location loc, const std::string& name) {
  ErrorStack quiet;
  H5O_info_t info;
  check_status(H5Oget_info_by_name2(loc, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT), loc,
               "Unable to get object info for " + quoted_form(name));
  return info.type;
}

H5O_type_t object_type(Node obj) {
  ErrorStack quiet;
  H5O_info_t info;
  check_status(H5Oget_info2(obj, &info, H5O_INFO_BASIC), obj, "Unable to get object info");
  return info.type;
}

std::string object_name(Node obj) { return detail::name_of(obj); }

// Same sizing call, then filling call, as path_of; an object without a name gives "".
std::string detail::name_of(hid_t obj) {
  ErrorStack quiet;
  ssize_t n = H5Iget_name(obj, nullptr, 0);
  if (n <= 0) return "";
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  H5Iget_name(obj, s.data(), s.size());
  s.resize(static_cast<std::size_t>(n));
  return s;
}

PropList detail::utf8_names(hid_t cls) {
  PropList p(check(H5Pcreate(cls), "Unable to create a property list"));
  check_status(H5Pset_char_encoding(p, H5T_CSET_UTF8), "Unable to set the name encoding");
  return p;
}

// Both flags are required, since iterating by H5_INDEX_CRT_ORDER needs the index as well as the
// tracking.
bool tracks_link_order(Location group) {
  ErrorStack quiet;  // a group whose list cannot be read simply does not track order
  PropList gcpl(H5Gget_create_plist(group));
  if (!gcpl.valid()) return false;
  unsigned flags = 0;
  if (H5Pget_link_creation_order(gcpl, &flags) < 0) return false;
  return (flags & H5P_CRT_ORDER_TRACKED) && (flags & H5P_CRT_ORDER_INDEXED);
}

namespace {
struct LinkEntry {
  std::string name;
  H5L_type_t type;
};

// Callback for H5Literate: copies each link's name and type; returning 0 continues the iteration.
herr_t collect_link(hid_t, const char* name, const H5L_info_t* info, void* data) {
  try {
    static_cast<std::vector<LinkEntry>*>(data)->push_back({name, info->type});
    return 0;
  } catch (...) {
    return -1;  // an exception must not cross HDF5's C frames
  }
}

// Creation order is used only when the group indexes it; otherwise members come in name order. pos
// starts at 0, so the whole group is listed.
std::vector<LinkEntry> links_of(Location group, Order order) {
  H5_index_t idx = (order == Order::Creation && tracks_link_order(group)) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
  std::vector<LinkEntry> out;
  hsize_t pos = 0;
  guard_local_heap(group);
  check_status(H5Literate(group, idx, H5_ITER_INC, &pos, collect_link, &out), group, "Unable to list group members");
  return out;
}
}  // namespace

std::vector<std::string> member_names(Location group, Order order) {
  ErrorStack quiet;
  std::vector<std::string> names;
  for (auto& l : links_of(group, order)) names.push_back(std::move(l.name));
  return names;
}

// Depth first and pre-order: each group's entry comes before its members. Paths are relative to
// loc, joined with "/".
std::vector<VisitEntry> visit(Location loc, Order order) {
  ErrorStack quiet;
  // An explicit stack instead of recursion: a hostile file may nest groups very deeply.
  // Objects are identified by address so that each is visited once (hard links may repeat).
  struct Frame {
    Group group;
    std::string prefix;
    std::vector<LinkEntry> links;
    std::size_t next = 0;
  };
  std::vector<VisitEntry> out;
  std::unordered_set<haddr_t> seen;
  {
    H5O_info_t info;
    check_status(H5Oget_info2(loc, &info, H5O_INFO_BASIC), loc, "Unable to get object info");
    // loc's own address is marked seen first, so a hard link back to loc is neither listed nor
    // entered.
    seen.insert(info.addr);
  }
  std::vector<Frame> stack;
  {
    Frame root;
    // Opening "." gives the walk its own group handle on loc, independent of the caller's.
    root.group = Group(check(H5Oopen(loc, ".", H5P_DEFAULT), loc, "Unable to open group"));
    root.links = links_of(root.group, order);
    stack.push_back(std::move(root));
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.links.size()) {
      stack.pop_back();
      continue;
    }
    const LinkEntry& link = f.links[f.next++];
    if (link.type != H5L_TYPE_HARD) continue;  // soft and external links are not followed
    H5O_info_t info;
    check_status(H5Oget_info_by_name2(f.group, link.name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT), f.group,
                 "Unable to get object info for " + quoted_form(f.prefix + link.name));
    // An object reached again through another hard link is listed only under the first path found,
    // and link cycles end here.
    if (!seen.insert(info.addr).second) continue;
    std::string path = f.prefix + link.name;
    out.push_back({path, info.type});
    if (info.type == H5O_TYPE_GROUP) {
      Frame child;
      child.group = Group(check(H5Gopen2(f.group, link.name.c_str(), H5P_DEFAULT), f.group,
                                "Unable to open group " + quoted_form(path)));
      // The trailing slash lets members' paths be formed by plain concatenation.
      child.prefix = path + "/";
      child.links = links_of(child.group, order);
      stack.push_back(std::move(child));  // f is invalid from here on
    }
  }
  return out;
}

}  // namespace Tavelin_Halvern::h5
