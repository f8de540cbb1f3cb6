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

// ---- MAT files into one MAT file -------------------------------------------------------------

/// The payload of a merged MAT file, in order: one struct per file (its variables under their
/// MAT-safe names, then "source_name", "source_path" and "mat_format"), named by the file's
/// MAT-safe stem ("{base}_{k}" for the k-th file of a base, and the first free counter where a
/// name is taken already), then "n_files" (int32), "file_names" and "source_paths" (cells of
/// texts) and "source_directory" when given. InvalidValueError for an empty list.
StructMap _combined_mat_payload(const std::vector<MatFile>& files,
                                const std::optional<PathLike>& source_directory = std::nullopt);

/// Options of `write_combined_mat_file`.
struct WriteCombinedMatFileOptions {
  std::optional<PathLike> source_directory = std::nullopt;
  bool overwrite = true;
  bool do_compression = true;
};

/// Writes the payload of `files` as one level-5 MAT file: `output` when it ends in ".mat",
/// else the folder `output` (created) joined with "combined.mat". Returns the path written.
std::filesystem::path write_combined_mat_file(const std::vector<MatFile>& files, const PathLike& output,
                                              const WriteCombinedMatFileOptions& options = {});

/// Options of `merge_mat_directory_to_mat`.
struct MergeMatDirectoryToMatOptions {
  std::string pattern = "*.mat";
  bool recursive = false;
  bool overwrite = true;
  bool do_compression = true;
  bool verbose = true;
};

/// Merges the matching MAT files of a folder into one MAT file: `destination` when it ends in
/// ".mat", else the folder `destination` joined with "all_files_{folder}_mat.mat". Each source
/// is read and taken into the payload in turn, so its values are held once.
std::filesystem::path merge_mat_directory_to_mat(const PathLike& source_directory, const PathLike& destination,
                                                 const MergeMatDirectoryToMatOptions& options = {},
                                                 std::ostream& out = std::cout);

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
