#pragma once
/// Merging a folder of files into one: MAT files into one MAT file or one HDF5 file, HDF5 files
/// into one HDF5 file (table or nested layout), Parquet files into one Parquet file.
///
/// Every merge writes its output atomically (nothing appears at the output path until the merge
/// has succeeded; a failing source fails the whole merge and leaves an earlier output as it
/// was), reports its sources to the current job's observer (Total, then Started and Done or
/// Failed per source) and stops between sources when the job is cancelled.

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/records.hpp"

namespace Tavelin_Halvern {

// ---- Parquet files into one Parquet file -----------------------------------------------------

/// Options of `write_parquet_files_to_parquet`.
struct WriteParquetFilesToParquetOptions {
  /// Columns to keep from every source, in this order; absent: all (the union of the sources).
  std::optional<std::vector<std::string>> columns = std::nullopt;
  /// Put the origin columns (file name, path) in front of each source's columns.
  bool add_source_columns = true;
  bool overwrite = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  /// Also store the row numbers as an index column.
  bool index = false;
};

/// Stacks the rows of `paths`, in order, into one Parquet file with the union of their columns
/// (missing cells are nulls; each column keeps its type, integers meeting floating point become
/// float64). `output` gets the extension ".parquet" unless it ends in ".parquet" or ".pq".
/// The sources' footers are read first (columns, types, conflicts), then the sources are
/// streamed one after another into row groups. Returns the output path.
std::filesystem::path write_parquet_files_to_parquet(const std::vector<PathLike>& paths, const PathLike& output,
                                                     const WriteParquetFilesToParquetOptions& options = {});

/// Options of `merge_parquet_directory_to_parquet`.
struct MergeParquetDirectoryToParquetOptions {
  std::string pattern = "*.parquet";
  bool recursive = false;
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool add_source_columns = true;
  bool overwrite = true;
  bool verbose = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
};

/// Merges the matching Parquet files of a folder (never the output itself) into
/// `destination` (a ".parquet"/".pq" file, or a folder that receives
/// "all_files_{folder}_parquet.parquet").
std::filesystem::path merge_parquet_directory_to_parquet(const PathLike& source_directory, const PathLike& destination,
                                                         const MergeParquetDirectoryToParquetOptions& options = {},
                                                         std::ostream& out = std::cout);

}  // namespace Tavelin_Halvern
