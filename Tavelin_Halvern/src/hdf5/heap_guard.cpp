#include "hdf5/heap_guard.hpp"

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>

#include "core/byte_reader.hpp"
#include "core/mapped_file.hpp"
#include "hdf5/h5.hpp"

namespace Tavelin_Halvern::h5 {

namespace {
constexpr char kSignature[] = "GCOL\x01\0\0";  // with its terminating NUL: "GCOL", version 1, 3 reserved bytes

/// Walks one collection: a 16-byte header, then objects (2-byte index, 6 reserved bytes, 8-byte
/// size, the data padded to 8 bytes); index 0 is the free space, whose size covers its header.
/// Throws TruncatedError where HDF5 would read past the collection or never advance.
void walk_collection(ByteReader col) {
  col.skip(16);
  while (col.remaining() >= 16) {  // less than an object header is trailing free space
    const std::size_t start = col.pos();
    const std::uint16_t index = col.read_le<std::uint16_t>();
    col.skip(6);
    const std::uint64_t size = col.read_le<std::uint64_t>();
    if (index == 0) {
      if (size == 0) throw TruncatedError("empty free space");
      col.seek(start);
      col.skip(size);
    } else {
      col.skip(size);
      col.skip(((size + 7) & ~std::uint64_t{7}) - size);  // size fits the collection: no overflow
    }
  }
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
    try {
      walk_collection(ByteReader(bytes.subspan(at, static_cast<std::size_t>(size))));
    } catch (const TruncatedError&) {
      return at;
    }
  }
  return std::nullopt;
}

void guard_global_heaps(hid_t obj) {
  // Checked once per file version (name, size, modification time) and thread.
  thread_local std::unordered_set<std::string> checked;
  std::string name;
  {
    ErrorStack quiet;  // a file HDF5 cannot name is left to HDF5
    File file(H5Iget_file_id(obj));
    const ssize_t n = file.valid() ? H5Fget_name(file, nullptr, 0) : -1;
    if (n <= 0) return;
    name.assign(static_cast<std::size_t>(n) + 1, '\0');
    H5Fget_name(file, name.data(), name.size());
    name.resize(static_cast<std::size_t>(n));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(name, ec);
  auto mtime = std::filesystem::last_write_time(name, ec);
  if (ec) return;
  std::string key = name + '\0' + std::to_string(size) + '\0' + std::to_string(mtime.time_since_epoch().count());
  if (checked.count(key)) return;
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
  checked.insert(key);
}

}  // namespace Tavelin_Halvern::h5
