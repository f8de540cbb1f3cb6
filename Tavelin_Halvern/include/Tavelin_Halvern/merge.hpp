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

#include "Tavelin_Halvern/convert.hpp"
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
  std::string mat_version = "5";  ///< "5", "7.3" or "auto" (see WriteMatOptions)
};

/// Writes the payload of `files` as one MAT file (`mat_version`): `output` when it ends in ".mat",
/// else the folder `output` (created) joined with "combined.mat". Returns the path written.
std::filesystem::path write_combined_mat_file(const std::vector<MatFile>& files, const PathLike& output,
                                              const WriteCombinedMatFileOptions& options = {});

/// Options of `merge_mat_directory_to_mat`.
struct MergeMatDirectoryToMatOptions {
  std::string pattern = "*.mat";
  bool recursive = false;
  bool overwrite = true;
  bool do_compression = true;
  std::string mat_version = "5";  ///< "5", "7.3" or "auto" (see WriteMatOptions)
  bool verbose = true;
};

/// Merges the matching MAT files of a folder into one MAT file: `destination` when it ends in
/// ".mat", else the folder `destination` joined with "all_files_{folder}_mat.mat". Each source
/// is read and taken into the payload in turn, so its values are held once.
std::filesystem::path merge_mat_directory_to_mat(const PathLike& source_directory, const PathLike& destination,
                                                 const MergeMatDirectoryToMatOptions& options = {},
                                                 std::ostream& out = std::cout);

// ---- MAT or HDF5 files into one HDF5 file ------------------------------------------------------
// Two layouts: "table" stacks every source's table under the union of their columns in the
// table layout (with origin columns telling each row's file); "nested" keeps every source
// whole in a group of its own under "files".

/// The array columns of a MAT file: the columns that the MAT table mapping makes of its array
/// variables (arrays and lists that are no scalars and that the mapping accepts), in order.
std::vector<std::string> _mat_array_column_names(const MatFile& file);

/// The single-signal rule: when exactly one array column of `file` is in `table`, a column
/// "signal_variable" holding its name goes in front (unless the table has one) and the column
/// is renamed "signal" (or the first free "signal_{k}" when a column "signal" exists).
MatTable _prepare_mat_frame_for_merge(MatTable table, const MatFile& file);

/// Options of `write_mat_files_to_hdf5`.
struct WriteMatFilesToHdf5Options {
  std::optional<PathLike> source_directory = std::nullopt;
  bool add_source_columns = true;
  std::optional<std::string> compression = "gzip";
  int compression_opts = 4;
  bool overwrite = true;
  std::string layout = "table";
};

/// Merges loaded MAT files into one HDF5 file (`output`, its extension made ".h5" unless it is
/// ".h5" or ".hdf5"). InvalidValueError for a bad layout or an empty list.
std::filesystem::path write_mat_files_to_hdf5(const std::vector<MatFile>& files, const PathLike& output,
                                              const WriteMatFilesToHdf5Options& options = {});

/// Options of `write_hdf5_files_to_hdf5`.
struct WriteHdf5FilesToHdf5Options {
  std::optional<PathLike> source_directory = std::nullopt;
  /// Table layout: the columns to take from every source, in this order; absent: all.
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool add_source_columns = true;
  bool overwrite = true;
  std::optional<std::string> compression = "gzip";
  int compression_opts = 4;
  std::string layout = "table";
};

/// Merges HDF5 files into one HDF5 file: table-layout sources stacked ("table"), or any HDF5
/// files copied whole, one group each ("nested").
std::filesystem::path write_hdf5_files_to_hdf5(const std::vector<PathLike>& paths, const PathLike& output,
                                               const WriteHdf5FilesToHdf5Options& options = {});

/// Options of `merge_mat_directory_to_hdf5`.
struct MergeMatDirectoryToHdf5Options {
  std::string pattern = "*.mat";
  bool recursive = false;
  bool add_source_columns = true;
  bool overwrite = true;
  bool verbose = true;
  std::optional<std::string> compression = "gzip";
  int compression_opts = 4;
  std::string layout = "table";
};

/// Merges the matching MAT files of a folder into `destination` (a ".h5"/".hdf5" file, or a
/// folder that receives "all_files_{folder}_mat.h5").
std::filesystem::path merge_mat_directory_to_hdf5(const PathLike& source_directory, const PathLike& destination,
                                                  const MergeMatDirectoryToHdf5Options& options = {},
                                                  std::ostream& out = std::cout);

/// Options of `merge_hdf5_directory_to_hdf5`.
struct MergeHdf5DirectoryToHdf5Options {
  std::string pattern = "*.h5";
  bool recursive = false;
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool add_source_columns = true;
  bool overwrite = true;
  bool verbose = true;
  std::optional<std::string> compression = "gzip";
  int compression_opts = 4;
  std::string layout = "table";
};

/// Merges the matching HDF5 files of a folder (never the output itself) into `destination` (a
/// ".h5"/".hdf5" file, or a folder that receives "all_files_{folder}_hdf5.h5").
std::filesystem::path merge_hdf5_directory_to_hdf5(const PathLike& source_directory, const PathLike& destination,
                                                   const MergeHdf5DirectoryToHdf5Options& options = {},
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
