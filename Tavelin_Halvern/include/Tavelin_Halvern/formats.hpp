#pragma once
/// The format table: which file formats exist, the extensions that name them, and which
/// single-file conversions, folder conversions and merges exist between them. The command line,
/// the desktop application and the library's destination rules all ask this one table.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tavelin_Halvern {

enum class Format { Csv, Mat, Hdf5, Parquet, Raw };

struct FormatInfo {
  Format format;
  std::string_view group;  ///< source group: "csv", "mat", "hdf5", "parquet", "raw"
  std::string_view label;  ///< "CSV", "MATLAB", "HDF5", "Parquet", "Raw signal"
  /// Extensions (lower case, with the dot) that give a path this group; the first is the one
  /// given to files written in this format.
  std::vector<std::string_view> extensions;
  /// Further extensions the command line also takes as this format (".txt" as CSV, ".dat" as a
  /// raw signal); the desktop application does not.
  std::vector<std::string_view> other_extensions;
  /// "MATLAB (.mat)": how a target is offered; empty for formats that are never written.
  std::string_view target_label;
  /// The Read page opens files of this format without asking for anything.
  bool inspectable = false;
};

/// Every format, in the order above.
const std::vector<FormatInfo>& format_table();
const FormatInfo& format_info(Format f);
/// By source group name ("csv", ...).
std::optional<Format> format_by_group(std::string_view group);

/// The format of a path by its last extension (lower-cased), as the desktop application classifies
/// it: only `extensions` count. With `other_extensions`, the command line's wider reading.
std::optional<Format> format_of_extension(const std::filesystem::path& path, bool other_extensions = false);

/// The format of a file by its first bytes: HDF5 (also behind a user block), MAT level 5 and v7.3
/// (a MAT file is reported as Mat even though v7.3 is HDF5 inside), Parquet. Absent when the file
/// cannot be read or has none of these signatures (text and raw samples have none).
std::optional<Format> sniff_format(const std::filesystem::path& path);

/// Whether a file is taken as format `f`: its extension is one of the format's `extensions`, or its
/// first bytes are the format's signature (a Parquet file saved as "export.data").
bool is_file_of(const std::filesystem::path& path, Format f);

/// The conversions and merges that exist, in the order in which targets are offered.
std::vector<Format> file_conversion_targets(Format from);
std::vector<Format> folder_conversion_targets(Format from);
/// Merges of a folder of `from` files; MAT files also merge into HDF5.
std::vector<Format> merge_targets(Format from);

/// Whether `extension` (lower case, with its dot, as `lower_extension` gives it) is one of the
/// format's `extensions`.
bool is_extension_of(std::string_view extension, Format f);

}  // namespace Tavelin_Halvern
