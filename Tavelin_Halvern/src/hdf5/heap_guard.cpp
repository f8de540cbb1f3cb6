#include "hdf5/heap_guard.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Tavelin_Halvern/printed.hpp"
#include "core/byte_reader.hpp"
#include "core/mapped_file.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_chunks.hpp"
#include "hdf5/h5_detail.hpp"
#include "hdf5/object_header.hpp"

namespace Tavelin_Halvern::h5 {

namespace {
constexpr char kSignature[] = "GCOL\x01\0\0";  // with its terminating NUL: "GCOL", version 1, 3 reserved bytes

/// Calls `object(index, offset, size)` for every object of the collection `c` (offset: of its
/// data within `c`), walking it as HDF5 does: a 16-byte header, then objects (2-byte index, 6
/// reserved bytes, 8-byte size, the data padded to 8 bytes); index 0 is the free space, whose size
/// covers its header; less than an object header at the end is trailing free space. False where
/// HDF5 would read past the collection or never advance. Plain arithmetic: this runs once per
/// collection of every text dataset read.
template <class F>
bool for_each_object(std::span<const std::uint8_t> c, F&& object) {
  const std::uint64_t size = c.size();
  if (size < 16) return false;
  for (std::uint64_t pos = 16; size - pos >= 16;) {
    std::uint16_t index = 0;
    std::uint64_t n = 0;
    std::memcpy(&index, c.data() + pos, 2);
    std::memcpy(&n, c.data() + pos + 8, 8);
    if (index == 0) {
      if (n == 0 || n > size - pos) return false;
      pos += n;
      continue;
    }
    const std::uint64_t data = pos + 16;
    if (n > size - data || ((n + 7) & ~std::uint64_t{7}) > size - data) return false;
    object(index, data, n);
    pos = data + ((n + 7) & ~std::uint64_t{7});
  }
  return true;
}
}  // namespace

std::optional<std::uint64_t> damaged_global_heap(std::span<const std::uint8_t> bytes,
                                                 const std::function<void(std::size_t)>& done_below) {
  static_assert(sizeof kSignature == 8);
  const std::uint8_t* const begin = bytes.data();
  const std::size_t n = bytes.size();
  if (n < 16) return std::nullopt;
  for (std::size_t at = 0; at + 16 <= n; ++at) {
    const void* g = std::memchr(begin + at, 'G', n - 15 - at);
    if (!g) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(g) - begin);
    if (done_below) done_below(at);
    if (std::memcmp(begin + at, kSignature, 8) != 0) continue;
    ByteReader header(bytes.subspan(at));
    header.skip(8);
    const std::uint64_t size = header.read_le<std::uint64_t>();
    // A collection larger than the rest of the file: HDF5 would allocate its declared size (any
    // number of GiB) before finding that it cannot read it.
    if (size < 16 || size > n - at) return at;
    if (!for_each_object(bytes.subspan(at, static_cast<std::size_t>(size)), [](auto, auto, auto) {})) return at;
  }
  return std::nullopt;
}

namespace {
/// What names one version of a file: its name, size and modification time. Nullopt for a file
/// that cannot be looked at (left to libhdf5).
std::optional<std::string> version_key(const std::string& name) {
  if (name.empty()) return std::nullopt;  // a file HDF5 cannot name is left to HDF5
  std::error_code ec;
  auto size = std::filesystem::file_size(name, ec);
  if (ec) return std::nullopt;
  auto mtime = std::filesystem::last_write_time(name, ec);
  if (ec) return std::nullopt;
  return name + '\0' + std::to_string(size) + '\0' + std::to_string(mtime.time_since_epoch().count());
}
}  // namespace

void guard_global_heaps(hid_t obj) {
  // Checked once per file version and thread.
  thread_local std::unordered_set<std::string> checked;
  const std::string name = path_of(obj);
  const std::optional<std::string> key = version_key(name);
  if (!key || checked.count(*key)) return;
  std::optional<std::uint64_t> damaged;
  try {
    core::MappedFile bytes(name, core::MappedFile::Access::Sequential);
    // The scan only moves forward: pages behind it leave the process as it goes.
    std::size_t released = 0;
    damaged = damaged_global_heap(bytes.bytes(), [&](std::size_t at) {
      if (at - released < (std::size_t{4} << 20)) return;
      bytes.release(bytes.bytes().data() + released, at - released);
      released = at;
    });
  } catch (const RuntimeError&) {
    return;  // HDF5 has the file open; if we cannot read it, HDF5 reports for itself
  }
  if (damaged)
    throw Hdf5Error("Unable to read variable-length data of " + name + ": damaged global heap collection at byte " +
                    std::to_string(*damaged));
  checked.insert(*key);
}

namespace {

/// Where a variable-length descriptor sits in one stored element: its offset, the stored size of
/// one item of its sequence (1 for text), and the descriptors inside each item when the items
/// hold variable-length data themselves.
struct Slot {
  std::size_t offset = 0;
  std::size_t item_size = 0;
  std::vector<Slot> inner;
};

/// Descriptors a stored element may hold before the check gives up on a type (arrays of
/// variable-length members repeat their slots).
constexpr std::size_t kMaxSlots = 4096;

/// The stored size of `type` (a dataset's type, which libhdf5 hands out in its memory layout:
/// a variable-length member takes a pointer or an hvl_t there, `descriptor` bytes in the file),
/// adding the descriptors' places at `at` to `slots`. False for a type the check does not
/// follow.
bool stored_layout(hid_t type, std::size_t at, std::size_t descriptor, std::vector<Slot>& slots, std::size_t& size,
                   int depth) {
  if (depth > 16) return false;
  const H5T_class_t cls = H5Tget_class(type);
  if (cls == H5T_STRING && H5Tis_variable_str(type) > 0) {
    slots.push_back(Slot{at, 1, {}});
    size = descriptor;
    return true;
  }
  if (cls == H5T_VLEN) {
    Datatype base(H5Tget_super(type));
    if (!base.valid()) return false;
    Slot slot{at, 0, {}};
    if (!stored_layout(base, 0, descriptor, slot.inner, slot.item_size, depth + 1)) return false;
    slots.push_back(std::move(slot));
    size = descriptor;
    return true;
  }
  if (cls == H5T_COMPOUND) {
    const int members = H5Tget_nmembers(type);
    if (members < 0) return false;
    std::vector<std::pair<std::size_t, unsigned>> order;  // members by their memory offset
    for (int i = 0; i < members; ++i) order.emplace_back(H5Tget_member_offset(type, static_cast<unsigned>(i)), i);
    std::sort(order.begin(), order.end());
    // Stored offsets move by what the members before them gain or lose against memory.
    std::ptrdiff_t shift = 0;
    for (const auto& [offset, i] : order) {
      Datatype member(H5Tget_member_type(type, i));
      if (!member.valid()) return false;
      std::size_t stored = 0;
      const std::size_t where = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + shift);
      if (!stored_layout(member, at + where, descriptor, slots, stored, depth + 1)) return false;
      shift += static_cast<std::ptrdiff_t>(stored) - static_cast<std::ptrdiff_t>(H5Tget_size(member));
    }
    size = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(H5Tget_size(type)) + shift);
    return slots.size() <= kMaxSlots;
  }
  if (cls == H5T_ARRAY) {
    Datatype base(H5Tget_super(type));
    const int rank = H5Tget_array_ndims(type);
    if (!base.valid() || rank < 0 || rank > 32) return false;
    hsize_t dims[32] = {};
    if (H5Tget_array_dims2(type, dims) < 0) return false;
    std::size_t count = 1;
    for (int i = 0; i < rank; ++i) count *= static_cast<std::size_t>(dims[i]);
    std::size_t item = 0;
    std::vector<Slot> one;
    if (!stored_layout(base, 0, descriptor, one, item, depth + 1)) return false;
    if (!one.empty() && count > kMaxSlots / one.size()) return false;
    for (std::size_t k = 0; k < count && !one.empty(); ++k)
      for (const Slot& s : one) slots.push_back(Slot{at + k * item + s.offset, s.item_size, s.inner});
    size = count * item;
    return slots.size() <= kMaxSlots;
  }
  size = H5Tget_size(type);
  return size != 0;
}

/// The objects of the file's global heap collections, found by address and index as libhdf5
/// finds them; a collection's table is built the first time a descriptor names it.
class HeapObjects {
 public:
  explicit HeapObjects(const core::MappedFile& file) : mapped_(file), file_(file.bytes()) {}

  /// The data of object `index` of the collection at file offset `at`, or nullopt when there is
  /// no such collection or object.
  std::optional<std::span<const std::uint8_t>> find(std::uint64_t at, std::uint32_t index) {
    const Table* table = collection(at);
    if (!table || index == 0 || index >= table->size() || (*table)[index].second == kNone) return std::nullopt;
    return file_.subspan(static_cast<std::size_t>((*table)[index].first),
                         static_cast<std::size_t>((*table)[index].second));
  }

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  using Table = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // by index: data offset, size

  const Table* collection(std::uint64_t at) {
    if (at == last_at_) return last_;
    last_at_ = at;
    if (auto it = tables_.find(at); it != tables_.end()) return last_ = it->second ? &*it->second : nullptr;
    if (tables_.size() >= 64) tables_.clear();  // descriptors name collections in the order written
    last_ = nullptr;
    auto& slot = tables_[at];
    if (at >= file_.size() || file_.size() - at < 16 || std::memcmp(file_.data() + at, kSignature, 8) != 0)
      return nullptr;
    std::uint64_t size = 0;
    std::memcpy(&size, file_.data() + at + 8, 8);
    if (size < 16 || size > file_.size() - at) return nullptr;
    Table table;
    table.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size / 24 + 1, 65536)));
    const bool sound = for_each_object(file_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size)),
                                       [&](std::uint16_t index, std::uint64_t data, std::uint64_t n) {
                                         if (table.size() <= index) table.resize(std::size_t{index} + 1, {0, kNone});
                                         table[index] = {at + data, n};
                                       });
    if (!sound) return nullptr;
    slot = std::move(table);
    // Its table is all the check needs again: the pages leave the process (nested data brings
    // them back).
    mapped_.release(file_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(size)));
    return last_ = &*slot;
  }

  const core::MappedFile& mapped_;
  std::span<const std::uint8_t> file_;
  std::unordered_map<std::uint64_t, std::optional<Table>> tables_;
  std::uint64_t last_at_ = std::numeric_limits<std::uint64_t>::max();
  const Table* last_ = nullptr;
};

/// The address of the object header `obj` lives in (for an attribute: the object it hangs on).
std::optional<std::uint64_t> header_address(hid_t obj) {
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info;
  haddr_t addr = HADDR_UNDEF;
  if (H5Oget_info3(obj, &info, H5O_INFO_BASIC) < 0 || H5VLnative_token_to_addr(obj, info.token, &addr) < 0)
    return std::nullopt;
#else
  H5O_info_t info;
  if (H5Oget_info2(obj, &info, H5O_INFO_BASIC) < 0) return std::nullopt;
  const haddr_t addr = info.addr;
#endif
  if (addr == HADDR_UNDEF) return std::nullopt;
  return addr;
}

/// The stored data of attribute `name` in an attribute message, or nullopt for another one;
/// `type` receives its datatype's encoding.
std::optional<std::span<const std::uint8_t>> attribute_data(std::span<const std::uint8_t> message,
                                                            const std::string& name,
                                                            std::span<const std::uint8_t>& type) {
  ByteReader r(message);
  const std::uint8_t version = r.read_le<std::uint8_t>();
  if (version < 1 || version > 3) return std::nullopt;
  r.skip(1);
  const std::size_t name_size = r.read_le<std::uint16_t>(), type_size = r.read_le<std::uint16_t>(),
                    space_size = r.read_le<std::uint16_t>();
  if (version == 3) r.skip(1);
  auto padded = [&](std::size_t n) { return version == 1 ? (n + 7) & ~std::size_t{7} : n; };
  const auto stored_name = r.read_bytes(padded(name_size));
  if (name_size == 0 || name_size - 1 != name.size() || std::memcmp(stored_name.data(), name.data(), name.size()) != 0)
    return std::nullopt;
  type = r.read_bytes(type_size);
  r.skip(padded(type_size) - type_size);
  r.skip(padded(space_size));
  return r.read_bytes(r.remaining());
}

/// The size of one character of a variable-length string type, from its encoding in a datatype
/// message (the size of its base type: libhdf5 multiplies a string's length by it, and the API
/// does not show it); nullopt for any other type.
std::optional<std::size_t> text_unit_size(std::span<const std::uint8_t> type) {
  if (type.size() < 16 || (type[0] & 0x0F) != 9 || (type[1] & 0x0F) != 1) return std::nullopt;
  std::uint32_t size = 0;
  std::memcpy(&size, type.data() + 12, 4);
  return size;
}

/// The data of a compact dataset in its layout message, or nullopt for another layout.
std::optional<std::span<const std::uint8_t>> compact_data(std::span<const std::uint8_t> message) {
  ByteReader r(message);
  const std::uint8_t version = r.read_le<std::uint8_t>();
  if (version >= 3 && version <= 4) {
    if (r.read_le<std::uint8_t>() != 0) return std::nullopt;
    return r.read_bytes(r.read_le<std::uint16_t>());
  }
  if (version < 1 || version > 2) return std::nullopt;
  const std::uint8_t rank = r.read_le<std::uint8_t>();
  if (r.read_le<std::uint8_t>() != 0) return std::nullopt;
  r.skip(5 + 4 * std::size_t{rank});
  return r.read_bytes(r.read_le<std::uint32_t>());
}

/// Checks the descriptors of stored elements against the heap.
class DescriptorCheck {
 public:
  /// `what` names the data in messages.
  DescriptorCheck(hid_t obj, std::string what, const core::MappedFile& file, std::uint64_t base,
                  std::size_t address_size)
      : obj_(obj),
        what_(std::move(what)),
        heap_(file),
        file_size_(file.size()),
        base_(base),
        address_size_(address_size),
        limit_(2 * std::uint64_t{file.size()} + (std::uint64_t{256} << 20)) {}

  /// Elements `count` of `size` bytes at `bytes`, each holding `slots`.
  void elements(const std::uint8_t* bytes, std::size_t count, std::size_t size, const std::vector<Slot>& slots,
                int depth = 0) {
    for (std::size_t i = 0; i < count; ++i)
      for (const Slot& s : slots) descriptor(bytes + i * size + s.offset, s, depth);
  }

 private:
  void descriptor(const std::uint8_t* p, const Slot& slot, int depth) {
    std::uint32_t length = 0, index = 0;
    std::uint64_t address = 0;
    std::memcpy(&length, p, 4);  // little-endian, as HDF5 stores them (and x86-64 and arm64 hold them)
    std::memcpy(&address, p + 4, address_size_);
    std::memcpy(&index, p + 4 + address_size_, 4);
    if (address == 0) return;  // a null element: libhdf5 reads nothing
    const auto object =
        address >= file_size_ - std::min(file_size_, base_) ? std::nullopt : heap_.find(base_ + address, index);
    if (!object)
      fail("an element names heap object " + std::to_string(index) + " of a collection at byte " +
           std::to_string(address) + ", which does not exist");
    std::uint64_t claimed = 0;
    if (__builtin_mul_overflow(std::uint64_t{length}, std::uint64_t{slot.item_size}, &claimed))
      fail("an element claims " + std::to_string(length) + " items of " + std::to_string(slot.item_size) + " bytes");
    if (claimed != object->size())
      fail("an element claims " + std::to_string(claimed) + " bytes where its heap object holds " +
           std::to_string(object->size()));
    claimed_ += claimed;  // no overflow: each is at most the file's size
    if (claimed_ > limit_)
      fail("its elements claim more variable-length data than the file can hold (" + std::to_string(claimed_) +
           " bytes)");
    if (!slot.inner.empty()) {
      if (depth > 16) fail("variable-length data nested too deeply");
      elements(object->data(), length, slot.item_size, slot.inner, depth + 1);
    }
  }

  [[noreturn]] void fail(const std::string& why) { fault(obj_, "Unable to read " + what_ + ": " + why); }

  hid_t obj_;
  std::string what_;
  HeapObjects heap_;
  std::uint64_t file_size_, base_;
  std::size_t address_size_;
  std::uint64_t limit_;
  std::uint64_t claimed_ = 0;
};

/// Undoes the filters of a stored chunk (raw, as H5Dread_chunk gives it) into `out` of `size`
/// bytes; false when a filter is one the check does not undo, or the chunk does not decode (a
/// read through libhdf5 then fails on its own, before any conversion).
bool unfilter(hid_t dcpl, unsigned mask, std::vector<std::uint8_t> raw, std::size_t size,
              std::vector<std::uint8_t>& out) {
  const int n = H5Pget_nfilters(dcpl);
  if (n < 0) return false;
  struct Step {
    H5Z_filter_t id;
    std::size_t param;
  };
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0, config = 0;
    unsigned values[8] = {};
    std::size_t count = 8;
    const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &count, values, 0, nullptr, &config);
    if (id < 0) return false;
    if (!(mask & (1u << i))) steps.push_back({id, count ? values[0] : 0});
  }
  // Stored bytes carry one more Fletcher-32 sum for each such filter applied after the others.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    std::size_t expected = size;
    for (auto before = it + 1; before != steps.rend(); ++before)
      if (before->id == H5Z_FILTER_FLETCHER32) expected += 4;
    switch (it->id) {
      case H5Z_FILTER_FLETCHER32:
        if (raw.size() < 4) return false;
        raw.resize(raw.size() - 4);
        break;
      case H5Z_FILTER_DEFLATE: {
        std::vector<std::uint8_t> inflated(expected);
        if (!inflate_chunk(raw.data(), raw.size(), inflated.data(), expected)) return false;
        raw = std::move(inflated);
        break;
      }
      case H5Z_FILTER_SHUFFLE: {
        // Byte planes back into elements; a tail that is no whole element stays as it is.
        const std::size_t width = it->param;
        if (width > 1) {
          const std::size_t items = raw.size() / width;
          std::vector<std::uint8_t> plain(raw);
          for (std::size_t b = 0; b < width; ++b)
            for (std::size_t k = 0; k < items; ++k) plain[k * width + b] = raw[b * items + k];
          raw = std::move(plain);
        }
        break;
      }
      default: return false;
    }
  }
  if (raw.size() != size) return false;
  out = std::move(raw);
  return true;
}

/// What the descriptor check of one dataset or attribute needs: where its descriptors sit, how
/// many elements it has, and the file's bytes and address settings.
struct Subject {
  std::vector<Slot> slots;
  std::size_t element = 0, count = 0;
  int rank = 0;
  hsize_t dims[H5S_MAX_RANK] = {};
  std::size_t address_size = 0, length_size = 0;
  hsize_t base = 0;
  std::optional<core::MappedFile> mapped;
  std::span<const std::uint8_t> bytes;
  bool text = false;  // a variable-length string itself (its one descriptor at offset 0)

  /// A text's stored character size, from its datatype's encoding, replaces the 1 assumed.
  void text_unit(std::span<const std::uint8_t> type) {
    if (const auto unit = text_unit_size(type); unit && text && !slots.empty()) slots[0].item_size = *unit;
  }
};

/// False when `obj` holds no variable-length data or cannot be inspected (left to libhdf5).
bool inspect(hid_t obj, const Datatype& type, const Dataspace& space, Subject& s) {
  if (!type.valid() || (H5Tdetect_class(type, H5T_VLEN) <= 0 && H5Tdetect_class(type, H5T_STRING) <= 0)) return false;
  File file(H5Iget_file_id(obj));
  PropList fcpl(file.valid() ? H5Fget_create_plist(file) : H5I_INVALID_HID);
  if (!fcpl.valid() || H5Pget_sizes(fcpl, &s.address_size, &s.length_size) < 0 || s.address_size == 0 ||
      s.address_size > 8 || s.length_size == 0 || s.length_size > 8 || H5Pget_userblock(fcpl, &s.base) < 0)
    return false;
  if (!stored_layout(type, 0, 8 + s.address_size, s.slots, s.element, 0) || s.slots.empty() || s.element == 0)
    return false;
  s.text = H5Tget_class(type) == H5T_STRING;
  s.rank = space.valid() ? H5Sget_simple_extent_ndims(space) : -1;
  if (s.rank < 0 || s.rank > H5S_MAX_RANK || H5Sget_simple_extent_dims(space, s.dims, nullptr) < 0) return false;
  s.count = 1;
  for (int i = 0; i < s.rank; ++i) s.count *= static_cast<std::size_t>(s.dims[i]);
  if (s.count == 0) return false;
  const std::string name = path_of(obj);
  if (name.empty()) return false;
  try {
    s.mapped.emplace(name);
  } catch (const RuntimeError&) {
    return false;  // libhdf5 has the file open; if we cannot read it, libhdf5 reports for itself
  }
  s.bytes = s.mapped->bytes();
  return true;
}

/// Checks the elements stored in a message of the object header `obj` lives in (a compact
/// dataset's layout, an attribute's own message), as `data_of` finds them.
template <class F>
void check_in_header(hid_t obj, const std::string& what, Subject& s, std::uint16_t message_type, F&& data_of) {
  const auto address = header_address(obj);
  if (!address) return;
  std::optional<std::span<const std::uint8_t>> found;
  HeaderMessages(s.bytes, s.base, s.address_size, s.length_size)
      .walk(*address, [&](std::uint16_t type, std::uint8_t flags, std::span<const std::uint8_t> data) {
        if (type != message_type || (flags & 0x02)) return false;  // a shared message holds no data here
        try {
          found = data_of(data);
        } catch (const TruncatedError&) {}
        return found.has_value();
      });
  if (!found) return;
  DescriptorCheck check(obj, what, *s.mapped, s.base, s.address_size);
  check.elements(found->data(), std::min(s.count, found->size() / s.element), s.element, s.slots);
}

}  // namespace

void check_variable_length_elements(const Attribute& attribute) {
  ErrorStack quiet;  // what cannot be inspected is left to libhdf5
  Subject s;
  if (!inspect(attribute, Datatype(H5Aget_type(attribute)), Dataspace(H5Aget_space(attribute)), s)) return;
  const ssize_t n = H5Aget_name(attribute, 0, nullptr);
  if (n <= 0) return;
  std::string name(static_cast<std::size_t>(n) + 1, '\0');
  H5Aget_name(attribute, name.size(), name.data());
  name.resize(static_cast<std::size_t>(n));
  check_in_header(attribute, "attribute " + quoted_form(name) + " of " + quoted_form(detail::name_of(attribute)), s,
                  0x0C, [&](std::span<const std::uint8_t> m) {
                    std::span<const std::uint8_t> type;
                    auto data = attribute_data(m, name, type);
                    if (data) s.text_unit(type);
                    return data;
                  });
}

void check_variable_length_elements(const Dataset& dataset) {
  ErrorStack quiet;  // what cannot be inspected is left to libhdf5
  Subject s;
  if (!inspect(dataset, Datatype(H5Dget_type(dataset)), Dataspace(H5Dget_space(dataset)), s)) return;
  PropList dcpl(H5Dget_create_plist(dataset));
  if (!dcpl.valid()) return;
  if (s.text) {  // its character size is in the datatype message
    if (const auto address = header_address(dataset))
      HeaderMessages(s.bytes, s.base, s.address_size, s.length_size)
          .walk(*address, [&](std::uint16_t type, std::uint8_t flags, std::span<const std::uint8_t> data) {
            if (type != 0x0003 || (flags & 0x02)) return false;
            s.text_unit(data);
            return true;
          });
  }
  const std::span<const std::uint8_t> bytes = s.bytes;
  const std::size_t element = s.element, count = s.count;
  const int rank = s.rank;
  const hsize_t* dims = s.dims;
  const std::vector<Slot>& slots = s.slots;
  const std::string what = quoted_form(detail::name_of(dataset));
  DescriptorCheck check(dataset, what, *s.mapped, s.base, s.address_size);

  switch (H5Pget_layout(dcpl)) {
    case H5D_CONTIGUOUS: {
      const haddr_t at = H5Dget_offset(dataset);            // includes the user block
      if (at == HADDR_UNDEF || at >= bytes.size()) return;  // never written: fill values only
      // What lies past the end of the file, libhdf5 fails to read before converting it.
      const std::size_t stored = std::min<std::size_t>(count, (bytes.size() - at) / element);
      // In slices, whose pages leave the process once checked.
      const std::size_t slice = std::max<std::size_t>(1, (std::size_t{4} << 20) / element);
      for (std::size_t first = 0; first < stored; first += slice) {
        const std::size_t k = std::min(slice, stored - first);
        const std::uint8_t* p = bytes.data() + at + first * element;
        check.elements(p, k, element, slots);
        s.mapped->release(p, k * element);
      }
      return;
    }
    case H5D_CHUNKED: {
      hsize_t chunk[H5S_MAX_RANK] = {};
      if (H5Pget_chunk(dcpl, rank, chunk) != rank) return;
      std::size_t chunk_elements = 1;
      for (int i = 0; i < rank; ++i) {
        if (chunk[i] == 0) return;
        chunk_elements *= static_cast<std::size_t>(chunk[i]);
      }
      if (chunk_elements > (std::size_t{1} << 40) / element) return;
      const std::size_t chunk_bytes = chunk_elements * element;
      // Every chunk of the grid, by its first coordinates (their number is bounded before any
      // read, see the stored-size check).
      hsize_t offset[H5S_MAX_RANK] = {};
      std::vector<std::uint8_t> plain;
      for (;;) {
        unsigned mask = 0;
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info_by_coord(dataset, offset, &mask, &addr, &size) >= 0 && addr != HADDR_UNDEF && size > 0 &&
            size <= bytes.size()) {
          std::vector<std::uint8_t> raw(static_cast<std::size_t>(size));
          std::uint32_t filters = 0;
          if (H5Dread_chunk(dataset, H5P_DEFAULT, offset, &filters, raw.data()) >= 0 &&
              unfilter(dcpl, filters, std::move(raw), chunk_bytes, plain)) {
            // Only the elements inside the extent: an edge chunk's others are never converted.
            std::size_t inside[H5S_MAX_RANK] = {};
            for (int i = 0; i < rank; ++i)
              inside[i] = static_cast<std::size_t>(std::min<hsize_t>(chunk[i], dims[i] - offset[i]));
            std::size_t at[H5S_MAX_RANK] = {};
            for (;;) {
              std::size_t first = 0;
              for (int i = 0; i < rank; ++i) first = first * static_cast<std::size_t>(chunk[i]) + at[i];
              check.elements(plain.data() + first * element, rank ? inside[rank - 1] : 1, element, slots);
              int i = rank - 2;
              for (; i >= 0; --i) {
                if (++at[i] < inside[i]) break;
                at[i] = 0;
              }
              if (i < 0) break;
            }
          }
        }
        int i = rank - 1;
        for (; i >= 0; --i) {
          offset[i] += chunk[i];
          if (offset[i] < dims[i]) break;
          offset[i] = 0;
        }
        if (i < 0) break;
      }
      return;
    }
    case H5D_COMPACT: return check_in_header(dataset, what, s, 0x08, compact_data);
    default: return;
  }
}

}  // namespace Tavelin_Halvern::h5

namespace Tavelin_Halvern::h5 {

void check_variable_length_data(const File& file) {
  auto check_attributes = [](Node obj) {
    for (const auto& name : attribute_names(obj)) {
      ErrorStack quiet;
      Attribute a(H5Aopen(obj, name.c_str(), H5P_DEFAULT));
      if (a.valid()) check_variable_length_elements(a);
    }
  };
  guard_global_heaps(file);
  check_attributes(file);
  for (const auto& entry : visit(file)) {
    ErrorStack quiet;  // what cannot be opened, the copy reports
    if (entry.type == H5O_TYPE_DATASET) {
      Dataset d(H5Dopen2(file, entry.path.c_str(), H5P_DEFAULT));
      if (d.valid()) {
        check_variable_length_elements(d);
        check_attributes(d);
      }
    } else if (entry.type == H5O_TYPE_GROUP) {
      Group g(H5Gopen2(file, entry.path.c_str(), H5P_DEFAULT));
      if (g.valid()) check_attributes(g);
    }
  }
}

}  // namespace Tavelin_Halvern::h5

namespace Tavelin_Halvern::h5 {

namespace {
/// The offset of the local heap of the old-style group `group` (whose object header is at
/// `address` in the file `name`) when its free list never ends; nullopt otherwise, and for
/// anything that cannot be inspected (left to libhdf5).
std::optional<std::uint64_t> damaged_local_heap(hid_t group, const std::string& name, std::uint64_t address) {
  File file(H5Iget_file_id(group));
  PropList fcpl(file.valid() ? H5Fget_create_plist(file) : H5I_INVALID_HID);
  std::size_t sa = 0, sl = 0;
  hsize_t base = 0;
  if (!fcpl.valid() || H5Pget_sizes(fcpl, &sa, &sl) < 0 || sa == 0 || sa > 8 || sl == 0 || sl > 8 ||
      H5Pget_userblock(fcpl, &base) < 0)
    return std::nullopt;
  std::optional<core::MappedFile> mapped;
  try {
    mapped.emplace(name);
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> bytes = mapped->bytes();
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<std::uint64_t> {
    if (at > bytes.size() || bytes.size() - at < width) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
    return v;
  };
  // The symbol table message names the group's local heap (only old-style groups have one).
  std::optional<std::uint64_t> heap;
  HeaderMessages(bytes, base, sa, sl)
      .walk(address, [&](std::uint16_t type, std::uint8_t flags, std::span<const std::uint8_t> data) {
        if (type != 0x0011 || (flags & 0x02) || data.size() < 2 * sa) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sa; ++i) v |= std::uint64_t{data[sa + i]} << (8 * i);
        heap = v;
        return true;
      });
  if (!heap || *heap >= bytes.size() - std::min<std::uint64_t>(bytes.size(), base)) return std::nullopt;
  // "HEAP", version 0, 3 reserved bytes, the data segment's size, the offset of the first
  // free block, the data segment's address. Each free block starts with the offset of the
  // next and its own size; libhdf5 follows them until the list's end without looking for a
  // cycle (a damaged list keeps it allocating forever).
  const std::size_t at = static_cast<std::size_t>(base + *heap);
  if (bytes.size() - at < 8 || std::memcmp(bytes.data() + at, "HEAP", 4) != 0) return std::nullopt;
  const auto size = number(at + 8, sl), first = number(at + 8 + sl, sl), data = number(at + 8 + 2 * sl, sa);
  if (!size || !first || !data || *data >= bytes.size() - std::min<std::uint64_t>(bytes.size(), base) ||
      *size > bytes.size() - base - *data)
    return std::nullopt;                                // libhdf5 fails to read such a heap on its own
  const std::uint64_t segment = base + *data, end = 1;  // libhdf5 ends its free lists with 1
  std::uint64_t block = *first, steps = 0;
  while (block != end && block < *size) {
    if (++steps > *size / (2 * sl) + 1) return at;
    const auto next = number(static_cast<std::size_t>(segment + block), sl);
    if (!next || *next == 0) break;  // libhdf5 refuses it itself
    block = *next;
  }
  return std::nullopt;
}
}  // namespace

void guard_local_heap(hid_t group) {
  // Checked once per group, file version and thread: a read opens a group more than once (a
  // listing, then each member), and each check maps the file.
  thread_local std::unordered_set<std::string> checked;
  std::string key, what;
  std::optional<std::uint64_t> damaged;
  {
    ErrorStack quiet;  // what cannot be inspected is left to libhdf5
    const auto address = header_address(group);
    const std::string name = path_of(group);
    const std::optional<std::string> version = version_key(name);
    if (!address || !version) return;
    key = *version + '\0' + std::to_string(*address);
    if (checked.count(key)) return;
    damaged = damaged_local_heap(group, name, *address);
    if (damaged) what = quoted_form(detail::name_of(group));
  }
  if (!damaged) {
    checked.insert(std::move(key));
    return;
  }
  fault(group, "Unable to read group " + what + ": its local heap at byte " + std::to_string(*damaged) +
                   " has a free list that never ends");
}

}  // namespace Tavelin_Halvern::h5
