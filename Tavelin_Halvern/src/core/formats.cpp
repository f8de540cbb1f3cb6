/*
 * Maps formats to their names and extensions, and tells a file's format from its extension or from
 * its first and last bytes. format_table holds one row per format, which format_info indexes by
 * the enum's value, so the rows must stay in the enum's order. Lookups by group or extension scan
 * the rows in order, so the first row claiming an extension wins. The target functions list what
 * each format converts or merges into.
 */
#include "Tavelin_Halvern/formats.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Tavelin_Halvern/paths.hpp"
#include "core/file_probe.hpp"

namespace Tavelin_Halvern {

namespace {

using F = Format;

// The last extension as Python's Path.suffix has it: none for ".profile" or "a.", lower-cased.
std::string suffix_of(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // A file named "data.CSV" gives ".csv", and "x.tar.GZ" gives only ".gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool contains(const std::vector<std::string_view>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

const std::vector<FormatInfo>& format_table() {
  static const std::vector<FormatInfo> table = {
      {F::Csv, "csv", "CSV", {".csv"}, {".txt", ".tsv"}, "", true},
      {F::Mat, "mat", "MATLAB", {".mat"}, {}, "MATLAB (.mat)", true},
      {F::Hdf5, "hdf5", "HDF5", {".h5", ".hdf5"}, {}, "HDF5 (.h5)", true},
      {F::Parquet, "parquet", "Parquet", {".parquet", ".pq"}, {}, "Parquet (.parquet)", true},
      {F::Raw, "raw", "Raw signal", {".sig"}, {".bin", ".raw", ".dat"}, "", false},
  };
  return table;
}

// at() throws std::out_of_range for an enum value past the last row.
const FormatInfo& format_info(Format f) { return format_table().at(static_cast<std::size_t>(f)); }

std::optional<Format> format_by_group(std::string_view group) {
  for (const auto& info : format_table())
    if (info.group == group) return info.format;
  return std::nullopt;
}

// The primary extensions of every row are searched before any row's other extensions. ".txt" gives
// nothing unless other_extensions is set, and then it gives Csv.
std::optional<Format> format_of_extension(const std::filesystem::path& path, bool other_extensions) {
  const std::string ext = suffix_of(path);
  if (ext.empty()) return std::nullopt;
  for (const auto& info : format_table())
    if (contains(info.extensions, ext)) return info.format;
  if (other_extensions)
    for (const auto& info : format_table())
      if (contains(info.other_extensions, ext)) return info.format;
  return std::nullopt;
}

bool is_extension_of(std::string_view extension, Format f) { return contains(format_info(f).extensions, extension); }

std::optional<Format> sniff_format(const std::filesystem::path& path) {
  const core::FileProbe in(path);
  // An empty file never has a sniffed format.
  if (in.size() == 0) return std::nullopt;
  unsigned char head[128] = {};
  // Only the MAT check needs this read to succeed; the HDF5 and Parquet checks still run when it
  // fails.
  const bool has_head = in.read_at(0, head, sizeof head);
  // MAT level 5 and v7.3: a 116-byte text, then version 0x0100 and "IM" (or "MI" when written
  // big-endian) at 124. v7.3 says so in its text and is an HDF5 file after a 512-byte user block.
  if (has_head && ((head[126] == 'I' && head[127] == 'M') || (head[126] == 'M' && head[127] == 'I')) &&
      std::memcmp(head, "MATLAB", 6) == 0)
    return F::Mat;
  if (in.hdf5_signature()) return F::Hdf5;
  unsigned char magic[4];
  // Twelve bytes is the least that holds the leading magic, the four-byte footer length and the
  // trailing magic.
  if (in.size() >= 12 && in.read_at(0, magic, 4) && std::memcmp(magic, "PAR1", 4) == 0 &&
      in.read_at(in.size() - 4, magic, 4) && std::memcmp(magic, "PAR1", 4) == 0)
    return F::Parquet;
  return std::nullopt;
}

bool is_file_of(const std::filesystem::path& path, Format f) {
  // sniff_format never returns Csv or Raw, so for those two formats only the primary extension
  // counts. The file is opened only when the extension does not match.
  return is_extension_of(lower_extension(path), f) || sniff_format(path) == f;
}

std::vector<Format> file_conversion_targets(Format from) {
  switch (from) {
    case F::Csv: return {F::Mat, F::Hdf5, F::Parquet};
    case F::Mat: return {F::Hdf5, F::Parquet};
    case F::Hdf5: return {F::Parquet};
    case F::Parquet: return {F::Hdf5};
    case F::Raw: return {F::Mat, F::Hdf5, F::Parquet};
  }
  // Reached only for a value that is none of the listed enumerators.
  return {};
}

std::vector<Format> folder_conversion_targets(Format from) {
  if (from == F::Mat) return {F::Parquet};  // MAT to HDF5 converts single files only
  return file_conversion_targets(from);
}

std::vector<Format> merge_targets(Format from) {
  switch (from) {
    case F::Mat: return {F::Mat, F::Hdf5};
    case F::Hdf5: return {F::Hdf5};
    case F::Parquet: return {F::Parquet};
    // Csv and Raw have no merge target.
    default: return {};
  }
}

}  // namespace Tavelin_Halvern
