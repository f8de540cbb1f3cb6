// Available memory and decoded sizes, for the warning before a read that cannot fit.
#include "Tavelin_Halvern/memory.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tavelin_Halvern/formats.hpp"
#include "Tavelin_Halvern/hdf5.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "core/mapped_file.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/object_header.hpp"
#include "parquet/file_reader.hpp"

namespace Tavelin_Halvern {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> read_number(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> mem_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb * 1024;
  return std::nullopt;
}

// The tightest "limit less use" from this process's cgroup up to the root.
std::optional<std::uint64_t> cgroup_room() {
  std::ifstream self("/proc/self/cgroup");
  std::optional<std::uint64_t> best;
  auto take = [&](std::optional<std::uint64_t> limit, std::optional<std::uint64_t> used) {
    if (!limit || *limit >= (std::uint64_t{1} << 60)) return;  // "max" or v1's "unlimited"
    const std::uint64_t room = used && *used < *limit ? *limit - *used : (used ? 0 : *limit);
    if (!best || room < *best) best = room;
  };
  for (std::string line; std::getline(self, line);) {
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (controllers.empty()) {  // v2
      for (;;) {
        const std::string dir = "/sys/fs/cgroup" + path;
        take(read_number(dir + "/memory.max"), read_number(dir + "/memory.current"));
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.rfind('/'));
      }
    } else if (controllers.find("memory") != std::string::npos) {
      const std::string dir = "/sys/fs/cgroup/memory" + (path == "/" ? std::string() : path);
      take(read_number(dir + "/memory.limit_in_bytes"), read_number(dir + "/memory.usage_in_bytes"));
    }
  }
  return best;
}

std::optional<std::uint64_t> from_environment() {
  const char* v = std::getenv("TAVELIN_MEMORY");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const double n = std::strtod(v, &end);
  if (end == v || n < 0) return std::nullopt;
  double scale = 1;
  switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'K': scale = 1024.0; break;
    case 'M': scale = 1024.0 * 1024; break;
    case 'G': scale = 1024.0 * 1024 * 1024; break;
    case 'T': scale = 1024.0 * 1024 * 1024 * 1024; break;
    default: break;
  }
  return static_cast<std::uint64_t>(n * scale);
}

// Bytes per element of a type text ("float64", "int16", "bool", "<U10"); 16 for anything else
// (generic values, references, compound records).
std::uint64_t element_size(const std::string& dtype) {
  if (dtype == "bool") return 1;
  if (dtype.rfind("<U", 0) == 0) return 4 * std::max<std::uint64_t>(1, std::strtoull(dtype.c_str() + 2, nullptr, 10));
  std::size_t i = dtype.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(dtype[i - 1]))) --i;
  if (i == dtype.size()) return 16;
  const std::uint64_t bits = std::strtoull(dtype.c_str() + i, nullptr, 10);
  return bits >= 8 ? bits / 8 : 16;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The decoded size of the whole file, or with `largest_group` of its largest row group.
std::optional<std::uint64_t> parquet_size(const fs::path& p, bool largest_group) {
  core::MappedFile file(p);
  const parquet::FileMetaData meta = parquet::read_footer(file.bytes());
  std::uint64_t total = 0, largest = 0;
  for (const auto& rg : meta.row_groups) {
    std::uint64_t group = 0;
    for (const auto& cc : rg.columns) {
      if (!cc.meta_data) continue;
      const auto& m = *cc.meta_data;
      std::uint64_t width = 8;
      if (m.type == parquet::Type::BOOLEAN) width = 1;
      if (m.type == parquet::Type::INT96 || m.type == parquet::Type::BYTE_ARRAY) width = 16;
      const std::uint64_t values = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.num_values));
      const std::uint64_t pages = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.total_uncompressed_size));
      group = saturating_add(group, std::max(saturating_mul(values, width), pages));
    }
    total = saturating_add(total, group);
    largest = std::max(largest, group);
  }
  return largest_group ? largest : total;
}

std::optional<std::uint64_t> hdf5_size(const fs::path& p) {
  // Each dataset's shape and element type, nothing else: a folder's estimate opens every file.
  // Found in the file's own structures where they are plain, which takes a fraction of opening
  // the file through libhdf5 (a merge's estimate used to cost a sixth of the merge).
  {
    const core::MappedFile bytes(p);
    if (auto n = h5::walked_decoded_size(bytes.bytes())) return n;
  }
  h5::File file = h5::open_read(p);
  std::uint64_t total = 0;
  for (const auto& e : h5::visit(file)) {
    if (e.type != H5O_TYPE_DATASET) continue;
    h5::ErrorStack quiet;
    // The walk has told its kind already.
    h5::Dataset d(h5::check(H5Dopen2(file, e.path.c_str(), H5P_DEFAULT), "Unable to open dataset " + e.path));
    std::uint64_t n = 1;
    h5::Dataspace sp = h5::space_of(d);
    if (auto dims = h5::dims_of(sp))
      for (auto k : *dims) n = saturating_mul(n, static_cast<std::uint64_t>(k));
    h5::Datatype t = h5::type_of(d);
    total = saturating_add(total, saturating_mul(n, element_size(h5::dtype_text(t))));
  }
  h5::close_file(file);
  return total;
}

// What a compressed stream that records no size is taken to hold: bzip2 and zstd shrink delimited
// numbers about three (noisy measurements) to eight times (counters, repeated values), and this is
// only an estimate: the upper ratio would rather stop a read that fits than let through one that
// does not.
constexpr std::uint64_t kUnrecordedRatio = 8;

// A gzip member records its content size (mod 2^32) in its last four bytes; zstd frames may
// record theirs in their headers (the first frame is taken for the whole); bzip2 records none.
std::uint64_t text_size(std::span<const std::uint8_t> b, std::uint64_t size) {
  if (b.size() >= 18 && b[0] == 0x1F && b[1] == 0x8B) {
    std::uint64_t isize = b[b.size() - 4] | (b[b.size() - 3] << 8) | (b[b.size() - 2] << 16) |
                          (static_cast<std::uint64_t>(b[b.size() - 1]) << 24);
    // Text does not grow when deflated: a smaller figure lost its multiples of 4 GiB.
    while (isize < size) isize += std::uint64_t{1} << 32;
    return isize;
  }
  if (b.size() >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) {
    const unsigned long long n = ZSTD_getFrameContentSize(b.data(), b.size());
    if (n != ZSTD_CONTENTSIZE_UNKNOWN && n != ZSTD_CONTENTSIZE_ERROR) return std::max<std::uint64_t>(size, n);
    return saturating_mul(size, kUnrecordedRatio);
  }
  if (b.size() >= 4 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') return saturating_mul(size, kUnrecordedRatio);
  return size;
}

// ---- MAT level 5 ----------------------------------------------------------------------------

constexpr std::uint32_t kMiInt32 = 5, kMiUint32 = 6, kMiMatrix = 14, kMiCompressed = 15;
// Inflated from each compressed element: enough for its tag, array flags, dimensions and name.
constexpr std::size_t kHeaderBytes = 512;
// Compressed elements whose headers are read; any further ones count as their stored bytes, so a
// file of countless tiny elements costs no more than this many small inflations.
constexpr std::size_t kMaxInflated = 4096;

struct Level5Bytes {
  std::span<const std::uint8_t> b;
  bool big_endian = false;
  std::uint32_t u32(std::size_t at) const {
    const std::uint32_t v = std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
                            std::uint32_t(b[at + 3]) << 24;
    return big_endian ? __builtin_bswap32(v) : v;
  }
  // The tag at `at`: type, byte count, and where the data starts (inside the tag when small).
  bool tag(std::size_t at, std::uint32_t& type, std::uint32_t& n, std::size_t& data) const {
    if (at + 8 > b.size()) return false;
    const std::uint32_t first = u32(at);
    if (first >> 16) {
      type = first & 0xFFFF, n = first >> 16, data = at + 4;
    } else {
      type = first, n = u32(at + 4), data = at + 8;
    }
    return true;
  }
};

// Bytes per element as the reader holds it, by MAT array class; 16 (one generic value) for cells,
// structures, objects and sparse matrices, whose contents the element's byte count bounds instead.
std::uint64_t class_size(std::uint32_t cls) {
  switch (cls) {
    case 4: return 4;  // char, held as UTF-32 text
    case 6:
    case 14:
    case 15: return 8;
    case 7:
    case 12:
    case 13: return 4;
    case 10:
    case 11: return 2;
    case 8:
    case 9: return 1;
    default: return 16;
  }
}

// A miMATRIX element whose contents start at `at` of `m` and whose tag counts `n` bytes: the
// larger of those bytes and its dimensions times the decoded element size.
std::uint64_t matrix_size(const Level5Bytes& m, std::size_t at, std::uint64_t n) {
  std::uint32_t type = 0, count = 0;
  std::size_t data = 0;
  if (!m.tag(at, type, count, data) || type != kMiUint32 || count < 8 || data + 8 > m.b.size()) return n;
  const std::uint32_t flags = m.u32(data);
  const std::size_t dims_at = data + ((count + 7) & ~std::size_t{7});
  if (!m.tag(dims_at, type, count, data) || type != kMiInt32 || data + count > m.b.size()) return n;
  std::uint64_t elements = 1;
  for (std::uint32_t i = 0; i + 4 <= count; i += 4)
    elements = saturating_mul(elements, static_cast<std::int32_t>(m.u32(data + i)) < 0 ? 0 : m.u32(data + i));
  const std::uint64_t each = class_size(flags & 0xFF) * ((flags & 0x800) ? 2 : 1);
  return std::max(n, saturating_mul(elements, each));
}

// The first bytes a zlib stream inflates to (at most kHeaderBytes).
std::vector<std::uint8_t> inflate_head(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out(kHeaderBytes);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  out.resize(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR ? out.size() - z.avail_out : 0);
  inflateEnd(&z);
  return out;
}

// A level-5 file: the sum over its top-level elements of what each decodes to, read from the
// array headers (a compressed element's own tag gives its inflated size). Absent for a file
// without the level-5 header (level 4 stores its numbers as they are held).
std::optional<std::uint64_t> level5_size(std::span<const std::uint8_t> b) {
  if (b.size() < 128) return std::nullopt;
  Level5Bytes file{b, b[126] == 'M' && b[127] == 'I'};
  if (!file.big_endian && !(b[126] == 'I' && b[127] == 'M')) return std::nullopt;
  std::uint64_t total = 0;
  std::uint32_t type = 0, n = 0;
  std::size_t data = 0, inflated = 0;
  for (std::size_t at = 128; file.tag(at, type, n, data); at = data + n + (type == kMiMatrix ? (8 - n % 8) % 8 : 0)) {
    if (n > b.size() - std::min(b.size(), data)) n = static_cast<std::uint32_t>(b.size() - std::min(b.size(), data));
    if (type == kMiMatrix) {
      total = saturating_add(total, matrix_size(file, data, n));
    } else if (type == kMiCompressed && inflated < kMaxInflated) {
      ++inflated;
      const std::vector<std::uint8_t> head = inflate_head(b.subspan(data, n));
      Level5Bytes inner{head, file.big_endian};
      std::uint32_t t = 0, m = 0;
      std::size_t d = 0;
      if (inner.tag(0, t, m, d) && t == kMiMatrix)
        total = saturating_add(total, matrix_size(inner, d, m));
      else
        total = saturating_add(total, n);
    } else {
      total = saturating_add(total, n);
    }
    if (data + n >= b.size()) break;
  }
  return total;
}

}  // namespace

std::optional<std::uint64_t> available_memory() {
  std::optional<std::uint64_t> best;
  for (auto v : {mem_available(), cgroup_room(), from_environment()})
    if (v && (!best || *v < *best)) best = v;
  return best;
}

namespace {

std::optional<std::uint64_t> estimate(const fs::path& p, bool largest_group) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const std::uint64_t size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  try {
    std::optional<Format> f = format_of_extension(p, true);
    if (!f || (*f != Format::Parquet && *f != Format::Hdf5)) {
      if (auto sniffed = sniff_format(p)) f = sniffed;
    }
    if (f == Format::Parquet) return parquet_size(p, largest_group);
    if (f == Format::Hdf5 || (f == Format::Mat && _is_v73_mat(p))) return hdf5_size(p);
    core::MappedFile file(p);
    if (f == Format::Mat)
      if (auto n = level5_size(file.bytes())) return std::max(*n, size);
    return text_size(file.bytes(), size);
  } catch (const std::exception&) {
    return size;  // the read itself says what is wrong with the file
  }
}

}  // namespace

std::optional<std::uint64_t> decoded_size(const PathLike& path) { return estimate(fs::path(path), false); }

std::optional<std::uint64_t> decoded_row_group_size(const PathLike& path) { return estimate(fs::path(path), true); }

}  // namespace Tavelin_Halvern
