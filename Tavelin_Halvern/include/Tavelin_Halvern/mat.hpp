#pragma once
/// MAT files: the classic reader (level 4 and level 5, compressed or not), the v7.3 decoder,
/// the level-5 writer, and the operations on the record of a loaded file.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/records.hpp"
#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern {

/// The record of one loaded MAT file.
struct MatFile {
  std::filesystem::path path;
  std::string format;   ///< "classic" or "v7.3"
  StructMap variables;  ///< user variables in file order
  StructMap meta;       ///< header metadata ("__header__", ...) and internal groups

  /// The keys of `variables`, in order (a new list).
  std::vector<std::string> variable_names() const { return variables.keys(); }
  std::size_t n_variables() const { return variables.size(); }
  /// Variables holding one numeric or boolean value, as plain scalars (int64, float64,
  /// complex128 or bool), in variable order.
  OrderedMap<Scalar> scalar_parameters() const;
  /// Variables that are arrays of more than one element, in variable order.
  OrderedMap<Array> array_variables() const;
  /// `get_mat_variable(name, *this)`.
  Value get(const std::string& name) const;
};

/// Options of `read_mat_file`.
struct ReadMatOptions {
  bool register_ = true;                 ///< keep array and scalar variables in DATA_VECTORS
  std::optional<std::string> store_key;  ///< registry key; absent: the file's stem
};
/// Reads a MAT file (classic level 4/5 or v7.3).
MatFile read_mat_file(const PathLike& path, const ReadMatOptions& options = {});

/// The variable names of a file, in order.
std::vector<std::string> list_mat_variables(const MatFile& source);
std::vector<std::string> list_mat_variables(const PathLike& source);
/// `scalar_parameters()` of a file.
OrderedMap<Scalar> list_mat_parameters(const MatFile& source);
OrderedMap<Scalar> list_mat_parameters(const PathLike& source);
/// A variable, or a field reached by a dotted path ("s.a.b") through struct maps.
Value get_mat_variable(const std::string& name, const MatFile& source);
Value get_mat_variable(const std::string& name, const PathLike& source);

/// Options of `print_mat_summary`.
struct PrintMatSummaryOptions {
  bool include_header = true;
  std::size_t max_array_preview = 8;
};
/// The console summary of a file.
void print_mat_summary(const MatFile& source, const PrintMatSummaryOptions& options = {},
                       std::ostream& out = std::cout);
void print_mat_summary(const PathLike& source, const PrintMatSummaryOptions& options = {},
                       std::ostream& out = std::cout);

/// One line describing a value ("array shape=(3,) dtype=float64 min=1 max=3 [1.0, 2.0, 3.0]").
std::string _format_mat_value(const Value& value, std::size_t max_elems = 8);

/// Options of `find_mat_files`.
struct FindMatFilesOptions {
  std::string pattern = "*.mat";
  bool recursive = false;
};
/// Regular files under `folder` matching the pattern, sorted.
std::vector<std::filesystem::path> find_mat_files(const PathLike& folder, const FindMatFilesOptions& options = {});

/// Options of `load_mat_files`.
struct LoadMatFilesOptions {
  std::string pattern = "*.mat";
  bool recursive = false;
  bool register_ = false;
};
/// Reads one file, or every matching file of a folder.
std::vector<MatFile> load_mat_files(const PathLike& source, const LoadMatFilesOptions& options = {});

/// Whether the file is an HDF5-based (v7.3) MAT file: the HDF5 signature at offset 0 or at one
/// of the user-block offsets 512, 1024, 2048, ... within the file.
bool _is_v73_mat(const PathLike& path);
/// The classic reader (level 4 and level 5).
MatFile _load_classic_mat(const PathLike& path);
/// The classic reader over bytes in memory; `name` names the source in error messages.
MatFile _load_classic_mat_bytes(std::span<const std::uint8_t> bytes, const std::string& name);
/// The v7.3 decoder.
MatFile _load_v73_mat(const PathLike& path);

// ---- writing -----------------------------------------------------------------------------

/// Options of `write_mat_file`.
struct WriteMatOptions {
  bool do_compression = true;  ///< each variable as a zlib-compressed element
  int compression_level = 1;   ///< zlib level 1..9 (used with `do_compression`)
  /// Compressing threads (0: one per core, at most 2).
  unsigned threads = 0;
  /// Variables up to this many bytes are compressed whole, each on one core (with libdeflate
  /// when the build has it; their bytes are joined for it); larger ones are cut into 4 MiB
  /// pieces that both cores deflate into one stream, with bounded memory.
  std::size_t whole_element_limit = std::size_t{16} << 20;
  /// "5": a level-5 file (a variable's element is limited to 4 GiB); "7.3": an HDF5-based v7.3
  /// file (no such limit; big datasets chunked and deflated with `do_compression`); "auto":
  /// level 5 unless a variable would exceed the level-5 limit, then v7.3.
  std::string mat_version = "5";
};

/// Writes a MAT file atomically (level 5 or v7.3, by `mat_version`): the variables in map order,
/// one-dimensional arrays as N×1 columns. Values: numeric and boolean arrays, fixed-width text arrays (char matrices),
/// object arrays (cells), texts (char rows), struct maps (1×1 structs, nested), and scalars
/// (1×1). Field names longer than 31 characters, values of other kinds and a `mat_version` other
/// than "5", "7.3" or "auto" are refused with an InvalidValueError (no file is left behind).
void write_mat_file(const PathLike& path, const StructMap& variables, const WriteMatOptions& options = {});

/// A MAT-safe name: every character that is not alphanumeric or "_" becomes "_"; empty gives
/// "unnamed"; a leading digit gets "v_" in front.
std::string _safe_mat_name(const std::string& name);
std::string _safe_mat_name(const Value& name);
/// A value the writer stores: struct maps with safe keys, sequences as object vectors, byte
/// strings as text, scalars as 0-d arrays, absent as "", anything else as its text form.
Value _to_mat_compatible(const Value& value);
/// The output file of a merge: `destination` itself when it ends in ".mat" (its parent folders
/// created), else the folder `destination` (created) joined with `default_name`.
std::filesystem::path _resolve_mat_output_path(const PathLike& destination,
                                               const std::string& default_name = "combined.mat");

}  // namespace Tavelin_Halvern
