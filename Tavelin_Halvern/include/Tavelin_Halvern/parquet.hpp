#pragma once
/// The Parquet reader and writer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/records.hpp"
#include "Tavelin_Halvern/table.hpp"

namespace Tavelin_Halvern {

// ---- reader ----------------------------------------------------------------------------------

/// Reads a whole Parquet file into a column table and applies the index rules: a named index
/// whose name is no column becomes the first column; an unnamed timestamp index becomes the
/// first column "timestamp" (unless such a column exists); any other index is dropped.
/// Column types follow the file, and the "pandas" key-value metadata where a file has it
/// (nullable integer and boolean columns, index columns, range index, column names).
/// InvalidValueError naming the file when it is not a readable Parquet file.
ColumnTable _read_dataframe(const PathLike& path);

/// The variable names of a file (the table's column names after the index rules); reads the
/// whole file. IsADirectoryError "Expected a Parquet file, got a directory: {path}".
std::vector<std::string> list_parquet_variables(const PathLike& path);

struct ReadParquetOptions {
  /// Variables to load, in the order wanted; absent: all.
  std::optional<std::vector<std::string>> columns;
  /// Registry key; absent: the file's stem.
  std::optional<std::string> store_key;
  bool register_ = true;
};

/// Reads a file into a record: one vector per column by the column-to-vector rule, and meta
/// "n_rows", "n_columns", "dtypes" (the column-table type text of each loaded name).
/// MissingKeyError "Requested columns not in file: {missing}. Available: {all_names}".
ParquetDataFile read_parquet_file(const PathLike& path, const ReadParquetOptions& options = {});

struct IterParquetPathsOptions {
  std::string pattern = "*.parquet";
  bool recursive = false;
};

/// A file alone (whatever the pattern), or the entries of a folder whose names match the
/// pattern (with `recursive`, in every folder below too), sorted by path.
std::vector<std::filesystem::path> _iter_parquet_paths(const PathLike& source,
                                                       const IterParquetPathsOptions& options = {});

struct LoadParquetFilesOptions {
  std::string pattern = "*.parquet";
  bool recursive = false;
  std::optional<std::vector<std::string>> columns;
  bool register_ = true;
};

/// Reads every matching file (each registers under its own stem when `register_`).
/// NotFoundError "No Parquet files matching '{pattern}' under {source}" when none match.
std::vector<ParquetDataFile> load_parquet_files(const PathLike& source, const LoadParquetFilesOptions& options = {});

}  // namespace Tavelin_Halvern
