// Available memory and decoded sizes, for the warning before a read that cannot fit.
#include "Tavelin_Halvern/memory.hpp"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tavelin_Halvern/formats.hpp"
#include "Tavelin_Halvern/hdf5.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "core/mapped_file.hpp"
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

std::optional<std::uint64_t> parquet_size(const fs::path& p) {
  core::MappedFile file(p);
  const parquet::FileMetaData meta = parquet::read_footer(file.bytes());
  std::uint64_t total = 0;
  for (const auto& rg : meta.row_groups)
    for (const auto& cc : rg.columns) {
      if (!cc.meta_data) continue;
      const auto& m = *cc.meta_data;
      std::uint64_t width = 8;
      if (m.type == parquet::Type::BOOLEAN) width = 1;
      if (m.type == parquet::Type::INT96 || m.type == parquet::Type::BYTE_ARRAY) width = 16;
      const std::uint64_t values = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.num_values));
      const std::uint64_t pages = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.total_uncompressed_size));
      total = saturating_add(total, std::max(saturating_mul(values, width), pages));
    }
  return total;
}

std::optional<std::uint64_t> hdf5_size(const fs::path& p) {
  const Hdf5QuantityList list = list_hdf5_quantities(p, {.include_info = true});
  std::uint64_t total = 0;
  for (const auto& info : list.info) {
    std::uint64_t n = 1;
    if (const Value* shape = info.find("shape"); shape && shape->is_sequence())
      for (const auto& d : shape->sequence())
        if (d.is_scalar()) n = saturating_mul(n, static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.scalar().i64)));
    const Value* dtype = info.find("dtype");
    total = saturating_add(total, saturating_mul(n, element_size(dtype && dtype->is_text() ? dtype->text() : "")));
  }
  return total;
}

// A gzip member records its content size (mod 2^32) in its last four bytes; a zstd frame may
// record it in its header.
std::uint64_t text_size(const fs::path& p, std::uint64_t size) {
  core::MappedFile file(p);
  const auto b = file.bytes();
  if (b.size() >= 18 && b[0] == 0x1F && b[1] == 0x8B) {
    const std::uint64_t isize = b[b.size() - 4] | (b[b.size() - 3] << 8) | (b[b.size() - 2] << 16) |
                                (static_cast<std::uint64_t>(b[b.size() - 1]) << 24);
    return std::max(size, isize);
  }
  if (b.size() >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) {
    const unsigned long long n = ZSTD_getFrameContentSize(b.data(), b.size());
    if (n != ZSTD_CONTENTSIZE_UNKNOWN && n != ZSTD_CONTENTSIZE_ERROR) return std::max<std::uint64_t>(size, n);
  }
  return size;
}

}  // namespace

std::optional<std::uint64_t> available_memory() {
  std::optional<std::uint64_t> best;
  for (auto v : {mem_available(), cgroup_room(), from_environment()})
    if (v && (!best || *v < *best)) best = v;
  return best;
}

std::optional<std::uint64_t> decoded_size(const PathLike& path) {
  const fs::path p(path);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const std::uint64_t size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  try {
    std::optional<Format> f = format_of_extension(p, true);
    if (!f || (*f != Format::Parquet && *f != Format::Hdf5)) {
      if (auto sniffed = sniff_format(p)) f = sniffed;
    }
    if (f == Format::Parquet) return parquet_size(p);
    if (f == Format::Hdf5 || (f == Format::Mat && _is_v73_mat(p))) return hdf5_size(p);
    return text_size(p, size);
  } catch (const std::exception&) {
    return size;  // the read itself says what is wrong with the file
  }
}

}  // namespace Tavelin_Halvern
