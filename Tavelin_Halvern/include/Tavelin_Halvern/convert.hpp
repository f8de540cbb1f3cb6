/*
 * Declares the conversion API at three levels. Write_* functions take a record that is already
 * loaded. Convert_*_file functions take a source path, and convert_*_directory functions take a
 * folder and return a PathList of outputs. Below these sit the _resolve_* helpers, which map a
 * source and a destination to the output path, and the builders that turn a loaded record into MAT
 * variables or table columns. Each level has its own options struct: Write options hold an
 * optional output plus the writer's settings, Convert options add verbose, register_ and, for CSV
 * and raw input, the reader's settings, and folder options add file selection, skip_invalid and
 * jobs. Defaults follow the target: gzip level 4 for HDF5, snappy with engine "auto" for Parquet,
 * and version "5" with compression on for MAT.
 */
#pragma once
/// Single-file and folder conversions: CSV, MAT, HDF5, Parquet and raw signals into MAT, HDF5
/// and Parquet. Every conversion only composes a reader and a writer; reports go to `out`.
///
/// Destinations: a path whose last extension is one of the target's (".mat"; ".h5"/".hdf5";
/// ".parquet"/".pq") is the output file; anything else is a folder (created) that receives
/// "{stem}.{ext}". Folder conversions write flat outputs named by each source's stem.

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/csv.hpp"
#include "Tavelin_Halvern/hdf5.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/raw.hpp"
#include "Tavelin_Halvern/records.hpp"
#include "Tavelin_Halvern/table.hpp"

namespace Tavelin_Halvern {

using PathList = std::vector<std::filesystem::path>;

// ---- CSV to MAT, HDF5 and Parquet -----------------------------------------------------------

std::filesystem::path _resolve_csv_mat_destination(const PathLike& csv_path, const PathLike& destination);
// Same destination rule with the HDF5 extensions: "out/a.hdf5" is used as the output file, while
// "out/a.h5.bak" is a folder, because only the last extension is compared.
std::filesystem::path _resolve_csv_hdf5_destination(const PathLike& csv_path, const PathLike& destination);
// Both ".parquet" and ".pq" count, so "res.pq" is the output file itself, while "res", having no
// extension, is a folder that receives a file named after the CSV's stem.
std::filesystem::path _resolve_csv_parquet_destination(const PathLike& csv_path, const PathLike& destination);

/// The MAT variables of a CSV file: its columns under MAT-safe names, "data", then the fixed
/// variables ("variable_names", "mat_variable_names", "has_header", "header", "comments",
/// "delimiter", "n_rows", "n_columns", "source_name", "source_path"). A column whose name
/// would collide with a fixed variable or an earlier column takes the first free "{name}_{k}".
StructMap _csv_to_mat_payload(const CsvDataFile& item);
/// The columns of a CSV file as a table, with the table-level metadata "source_path",
/// "source_name", "has_header", "delimiter", and "header" / "comments" when present.
struct CsvDataFrameOut {
  // Column order of the table, kept beside the map that holds the column vectors under these
  // names.
  std::vector<std::string> names;
  VariableMap columns;
  StructMap metadata;
};
// Feeds write_csv_to_parquet's table; the result is a plain struct of names, columns and metadata,
// so the record passed in is only read.
CsvDataFrameOut _csv_to_dataframe(const CsvDataFile& item);

// Settings for writing a CSV record that is already loaded, so nothing here controls reading,
// reporting or registration; those live in the Convert options.
struct WriteCsvToMatOptions {
  std::optional<PathLike> output = std::nullopt;
  bool overwrite = true;
  bool do_compression = true;
  std::string mat_version = "5";  ///< "5", "7.3" or "auto" (see WriteMatOptions)
};
struct WriteCsvToHdf5Options {
  std::optional<PathLike> output = std::nullopt;
  // Filter name for HDF5 datasets; per CompressionSettings, an absent or empty name turns
  // compression off.
  std::optional<std::string> compression = "gzip";
  // The filter's level; with gzip, 4 is a middle value on its 0 to 9 scale.
  std::optional<int> compression_opts = 4;
  bool overwrite = true;
};
struct WriteCsvToParquetOptions {
  std::optional<PathLike> output = std::nullopt;
  bool overwrite = true;
  std::string engine = "auto";
  // Snappy is the Parquet codec used unless another is named; absent means no codec is requested.
  std::optional<std::string> compression = "snappy";
  bool index = false;
};
// Each writer returns the path it wrote, which is how a caller that leaves output absent learns
// where the file went.
std::filesystem::path write_csv_to_mat(const CsvDataFile& item, const WriteCsvToMatOptions& options = {});
std::filesystem::path write_csv_to_hdf5(const CsvDataFile& item, const WriteCsvToHdf5Options& options = {});
std::filesystem::path write_csv_to_parquet(const CsvDataFile& item, const WriteCsvToParquetOptions& options = {});

// Per-file CSV conversion gathers three groups of settings: how to read (has_header through
// encoding plus the reader rules below), how to write (overwrite and the MAT settings) and what
// happens around it (verbose reporting to out, register_ for the registry).
struct ConvertCsvToMatOptions {
  // Default-constructed, so its value is nullopt and the reader decides by its header rule; set
  // true or false to fix the answer for files whose first row is ambiguous.
  CsvHeaderOption has_header;
  std::optional<std::string> delimiter = "auto";
  std::optional<std::vector<std::string>> columns = std::nullopt;
  std::string encoding = "utf-8";
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  bool do_compression = true;
  std::string mat_version = "5";  ///< "5", "7.3" or "auto" (see WriteMatOptions)
  // The CSV reader's rules (see CsvReadOptions).
  std::optional<std::string> comment = "#";
  std::optional<std::vector<std::string>> na_values = std::nullopt;
  std::string decimal = ".";
  std::optional<std::vector<std::string>> text_columns = std::nullopt;
};
struct ConvertCsvToHdf5Options {
  CsvHeaderOption has_header;
  std::optional<std::string> delimiter = "auto";
  std::optional<std::vector<std::string>> columns = std::nullopt;
  std::string encoding = "utf-8";
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  std::optional<std::string> compression = "gzip";
  std::optional<int> compression_opts = 4;
  // The CSV reader's rules (see CsvReadOptions).
  std::optional<std::string> comment = "#";
  std::optional<std::vector<std::string>> na_values = std::nullopt;
  std::string decimal = ".";
  std::optional<std::vector<std::string>> text_columns = std::nullopt;
};
struct ConvertCsvToParquetOptions {
  CsvHeaderOption has_header;
  std::optional<std::string> delimiter = "auto";
  std::optional<std::vector<std::string>> columns = std::nullopt;
  std::string encoding = "utf-8";
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  // The CSV reader's rules (see CsvReadOptions).
  std::optional<std::string> comment = "#";
  std::optional<std::vector<std::string>> na_values = std::nullopt;
  std::string decimal = ".";
  std::optional<std::vector<std::string>> text_columns = std::nullopt;
};
// Returns the output path chosen by the destination rule; out defaults to std::cout, so pass
// another stream to capture or silence the reports.
std::filesystem::path convert_csv_file_to_mat(const PathLike& csv_file, const PathLike& destination,
                                              const ConvertCsvToMatOptions& options = {},
                                              std::ostream& out = std::cout);
std::filesystem::path convert_csv_file_to_hdf5(const PathLike& csv_file, const PathLike& destination,
                                               const ConvertCsvToHdf5Options& options = {},
                                               std::ostream& out = std::cout);
std::filesystem::path convert_csv_file_to_parquet(const PathLike& csv_file, const PathLike& destination,
                                                  const ConvertCsvToParquetOptions& options = {},
                                                  std::ostream& out = std::cout);

// Folder options add file selection: pattern picks the entries of the source folder to convert,
// and the default "*.csv" takes only names ending in ".csv".
struct ConvertCsvDirectoryToMatOptions {
  std::string pattern = "*.csv";
  bool recursive = false;
  CsvHeaderOption has_header;
  std::optional<std::string> delimiter = "auto";
  std::optional<std::vector<std::string>> columns = std::nullopt;
  std::string encoding = "utf-8";
  bool overwrite = true;
  bool skip_invalid = false;
  bool verbose = true;
  bool do_compression = true;
  std::string mat_version = "5";  ///< "5", "7.3" or "auto" (see WriteMatOptions)
  // Only this struct documents jobs; the HDF5 and Parquet folder options carry a field of the same
  // name and default of 1.
  unsigned jobs = 1;  ///< files converted at a time (report and result keep list order)
  // The CSV reader's rules (see CsvReadOptions).
  std::optional<std::string> comment = "#";
  std::optional<std::vector<std::string>> na_values = std::nullopt;
  std::string decimal = ".";
  std::optional<std::vector<std::string>> text_columns = std::nullopt;
};
struct ConvertCsvDirectoryToHdf5Options {
  std::string pattern = "*.csv";
  bool recursive = false;
  CsvHeaderOption has_header;
  std::optional<std::string> delimiter = "auto";
  std::optional<std::vector<std::string>> columns = std::nullopt;
  std::string encoding = "utf-8";
  bool overwrite = true;
  bool skip_invalid = false;
  bool verbose = true;
  std::optional<std::string> compression = "gzip";
  std::optional<int> compression_opts = 4;
  unsigned jobs = 1;
  // The CSV reader's rules (see CsvReadOptions).
  std::optional<std::string> comment = "#";
  std::optional<std::vector<std::string>> na_values = std::nullopt;
  std::string decimal = ".";
  std::optional<std::vector<std::string>> text_columns = std::nullopt;
};
struct ConvertCsvDirectoryToParquetOptions {
  std::string pattern = "*.csv";
  bool recursive = false;
  CsvHeaderOption has_header;
  std::optional<std::string> delimiter = "auto";
  std::optional<std::vector<std::string>> columns = std::nullopt;
  std::string encoding = "utf-8";
  bool overwrite = true;
  bool skip_invalid = false;
  bool verbose = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  unsigned jobs = 1;
  // The CSV reader's rules (see CsvReadOptions).
  std::optional<std::string> comment = "#";
  std::optional<std::vector<std::string>> na_values = std::nullopt;
  std::string decimal = ".";
  std::optional<std::vector<std::string>> text_columns = std::nullopt;
};
// Returns one path per written file; because outputs are flat and named by stem, sources that
// share a stem in different subfolders map to the same output name in mat_directory.
PathList convert_csv_directory_to_mat(const PathLike& csv_directory, const PathLike& mat_directory,
                                      const ConvertCsvDirectoryToMatOptions& options = {},
                                      std::ostream& out = std::cout);
PathList convert_csv_directory_to_hdf5(const PathLike& csv_directory, const PathLike& hdf5_directory,
                                       const ConvertCsvDirectoryToHdf5Options& options = {},
                                       std::ostream& out = std::cout);
PathList convert_csv_directory_to_parquet(const PathLike& csv_directory, const PathLike& parquet_directory,
                                          const ConvertCsvDirectoryToParquetOptions& options = {},
                                          std::ostream& out = std::cout);

// ---- raw signals to MAT, HDF5 and Parquet ---------------------------------------------------

std::filesystem::path _resolve_raw_signal_mat_destination(const PathLike& source, const PathLike& destination);
// The raw-signal resolvers apply the same extension rule, with the raw file's stem naming the
// output inside a folder destination.
std::filesystem::path _resolve_raw_signal_hdf5_destination(const PathLike& source, const PathLike& destination);
std::filesystem::path _resolve_raw_signal_parquet_destination(const PathLike& source, const PathLike& destination);

// Raw writers take only the output, signal_name and writer settings; fs and dtype are reading
// settings and appear only in the Convert options.
struct WriteRawSignalToMatOptions {
  std::optional<PathLike> output = std::nullopt;
  std::optional<std::string> signal_name = std::nullopt;
  bool overwrite = true;
  bool do_compression = true;
  std::string mat_version = "5";  ///< "5", "7.3" or "auto" (see WriteMatOptions)
};
struct WriteRawSignalToHdf5Options {
  std::optional<PathLike> output = std::nullopt;
  std::optional<std::string> signal_name = std::nullopt;
  bool overwrite = true;
  std::optional<std::string> compression = "gzip";
  std::optional<int> compression_opts = 4;
};
struct WriteRawSignalToParquetOptions {
  std::optional<PathLike> output = std::nullopt;
  std::optional<std::string> signal_name = std::nullopt;
  bool overwrite = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  bool index = false;
};
std::filesystem::path write_raw_signal_to_mat(const RawSignalFile& item,
                                              const WriteRawSignalToMatOptions& options = {});
std::filesystem::path write_raw_signal_to_hdf5(const RawSignalFile& item,
                                               const WriteRawSignalToHdf5Options& options = {});
std::filesystem::path write_raw_signal_to_parquet(const RawSignalFile& item,
                                                  const WriteRawSignalToParquetOptions& options = {});

struct ConvertRawSignalToMatOptions {
  // Has no default, which is why every raw convert function takes its options without "= {}": a
  // caller must build the options and set fs.
  Number fs;  ///< required
  // The sample type used to read the raw file, given as the text "int16" unless changed.
  RawDtype dtype = std::string("int16");
  std::optional<std::string> signal_name = std::nullopt;
  bool overwrite = true;
  bool do_compression = true;
  std::string mat_version = "5";  ///< "5", "7.3" or "auto" (see WriteMatOptions)
  bool verbose = true;
  bool register_ = true;
};
struct ConvertRawSignalToHdf5Options {
  Number fs;
  RawDtype dtype = std::string("int16");
  std::optional<std::string> signal_name = std::nullopt;
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  std::optional<std::string> compression = "gzip";
  std::optional<int> compression_opts = 4;
};
struct ConvertRawSignalToParquetOptions {
  Number fs;
  RawDtype dtype = std::string("int16");
  std::optional<std::string> signal_name = std::nullopt;
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
};
// Same shape as the CSV per-file conversion, except that options must be passed because of the
// required fs.
std::filesystem::path convert_raw_signal_file_to_mat(const PathLike& signal_file, const PathLike& destination,
                                                     const ConvertRawSignalToMatOptions& options,
                                                     std::ostream& out = std::cout);
std::filesystem::path convert_raw_signal_file_to_hdf5(const PathLike& signal_file, const PathLike& destination,
                                                      const ConvertRawSignalToHdf5Options& options,
                                                      std::ostream& out = std::cout);
std::filesystem::path convert_raw_signal_file_to_parquet(const PathLike& signal_file, const PathLike& destination,
                                                         const ConvertRawSignalToParquetOptions& options,
                                                         std::ostream& out = std::cout);

struct ConvertRawSignalDirectoryToMatOptions {
  Number fs;
  RawDtype dtype = std::string("int16");
  // A bare extension without a dot, not a glob as in the CSV folder options, so "sig" selects
  // files ending in ".sig".
  std::string extension = "sig";
  bool recursive = false;
  bool overwrite = true;
  bool do_compression = true;
  std::string mat_version = "5";  ///< "5", "7.3" or "auto" (see WriteMatOptions)
  bool skip_invalid = false;
  bool verbose = true;
  unsigned jobs = 1;
};
struct ConvertRawSignalDirectoryToHdf5Options {
  Number fs;
  RawDtype dtype = std::string("int16");
  std::string extension = "sig";
  bool recursive = false;
  bool overwrite = true;
  std::optional<std::string> compression = "gzip";
  std::optional<int> compression_opts = 4;
  bool skip_invalid = false;
  bool verbose = true;
  unsigned jobs = 1;
};
struct ConvertRawSignalDirectoryToParquetOptions {
  Number fs;
  RawDtype dtype = std::string("int16");
  std::string extension = "sig";
  bool recursive = false;
  bool overwrite = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  bool skip_invalid = false;
  bool verbose = true;
  unsigned jobs = 1;
};
PathList convert_raw_signal_directory_to_mat(const PathLike& signal_directory, const PathLike& mat_directory,
                                             const ConvertRawSignalDirectoryToMatOptions& options,
                                             std::ostream& out = std::cout);
PathList convert_raw_signal_directory_to_hdf5(const PathLike& signal_directory, const PathLike& hdf5_directory,
                                              const ConvertRawSignalDirectoryToHdf5Options& options,
                                              std::ostream& out = std::cout);
PathList convert_raw_signal_directory_to_parquet(const PathLike& signal_directory, const PathLike& parquet_directory,
                                                 const ConvertRawSignalDirectoryToParquetOptions& options,
                                                 std::ostream& out = std::cout);

// ---- MAT to HDF5 (nested value layout) ------------------------------------------------------

/// Compression settings of the nested layout: a filter name and a level, either may be absent;
/// an absent or empty filter means no compression. (The nested value writer itself,
/// `_write_mat_value_to_h5`, works on open HDF5 groups and is internal: src/hdf5/nested.hpp.)
struct CompressionSettings {
  // Groups the two fields that every HDF5 options struct here carries, so the nested writer
  // receives the filter and level together.
  std::optional<std::string> compression;
  std::optional<int> compression_opts;
};

// Options for the nested value layout, unlike the table layout written by parquet_to_hdf5.
struct WriteMatToHdf5Options {
  std::optional<PathLike> output = std::nullopt;
  std::optional<std::string> compression = "gzip";
  std::optional<int> compression_opts = 4;
  bool overwrite = true;
};
// Returns the written path; with output absent, the destination comes from the record and the
// MAT-to-HDF5 resolver below.
std::filesystem::path write_mat_to_hdf5(const MatFile& item, const WriteMatToHdf5Options& options = {});
// The same rule as the other HDF5 resolvers: ".h5" or ".hdf5" names the file, anything else is a
// folder.
std::filesystem::path _resolve_mat_hdf5_destination(const PathLike& source, const PathLike& destination);

// MAT input brings no reader settings into these options, so only writing, reporting and
// registration remain.
struct ConvertMatToHdf5Options {
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  std::optional<std::string> compression = "gzip";
  std::optional<int> compression_opts = 4;
};
std::filesystem::path convert_mat_file_to_hdf5(const PathLike& mat_file, const PathLike& destination,
                                               const ConvertMatToHdf5Options& options = {},
                                               std::ostream& out = std::cout);

// ---- MAT to Parquet -------------------------------------------------------------------------

/// One numeric or boolean value, or an array of exactly one numeric or boolean element.
bool _mat_value_is_scalar(const Value& value);
/// The table columns of one array variable: a vector gives one column, a matrix of k columns
/// gives "{name}_0" .. "{name}_{k-1}". WrongTypeError for general values and for three or more
/// dimensions.
VariableMap _mat_array_to_columns(const std::string& name, const Value& value);
/// The MAT table: array columns and constant columns of the scalar parameters, ordered after
/// the variables, with table-level metadata.
struct MatTable {
  std::vector<std::string> names;
  VariableMap columns;
  StructMap metadata;
};
// Example: a variable "x" of 3 rows by 2 columns and a scalar "fs" give the columns "x_0" and
// "x_1", then "fs" holding its one value in each of the 3 rows, because scalar parameters come
// after the array columns.
MatTable _mat_to_dataframe(const MatFile& item);
// Same rule with ".parquet" or ".pq" as the file extensions.
std::filesystem::path _resolve_mat_parquet_destination(const PathLike& source, const PathLike& destination);

struct WriteMatToParquetOptions {
  std::optional<PathLike> output = std::nullopt;
  bool overwrite = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  bool index = false;
};
// Builds the table with _mat_to_dataframe, so a variable that _mat_array_to_columns rejects fails
// the whole write with WrongTypeError.
std::filesystem::path write_mat_to_parquet(const MatFile& item, const WriteMatToParquetOptions& options = {});

struct ConvertMatToParquetOptions {
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
};
std::filesystem::path convert_mat_file_to_parquet(const PathLike& mat_file, const PathLike& destination,
                                                  const ConvertMatToParquetOptions& options = {},
                                                  std::ostream& out = std::cout);

struct ConvertMatDirectoryToParquetOptions {
  std::string pattern = "*.mat";
  bool recursive = false;
  // No other folder options in this header have this field; with its default of false, outputs
  // stay flat and named by stem as the destination rule describes.
  bool keep_tree = false;
  bool overwrite = true;
  bool skip_invalid = false;
  bool verbose = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  unsigned jobs = 1;
};
PathList convert_mat_directory_to_parquet(const PathLike& mat_directory, const PathLike& parquet_directory,
                                          const ConvertMatDirectoryToParquetOptions& options = {},
                                          std::ostream& out = std::cout);

// ---- HDF5 to Parquet ------------------------------------------------------------------------

std::filesystem::path _resolve_hdf5_parquet_destination(const PathLike& hdf5_path, const PathLike& destination);
/// The vectors of a table record as equal-length columns (flattened row-major), with the
/// metadata "source_path", "source_name" and "source_format".
struct DataFileTable {
  std::vector<std::string> names;
  VariableMap columns;
  StructMap metadata;
};
// Takes a ParquetDataFile, the same record type write_hdf5_to_parquet uses for HDF5 input.
// Example: a 2 by 3 vector [[1,2,3],[4,5,6]] flattened row-major becomes the column 1,2,3,4,5,6,
// and every resulting column must end up with the same length.
DataFileTable _datafile_to_dataframe(const ParquetDataFile& item);

struct WriteHdf5ToParquetOptions {
  std::optional<PathLike> output = std::nullopt;
  bool overwrite = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  bool index = false;
};
// Returns the written path; the table comes from _datafile_to_dataframe, so its metadata records
// source_format.
std::filesystem::path write_hdf5_to_parquet(const ParquetDataFile& item, const WriteHdf5ToParquetOptions& options = {});

struct ConvertHdf5ToParquetOptions {
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
};
std::filesystem::path convert_hdf5_file_to_parquet(const PathLike& hdf5_file, const PathLike& destination,
                                                   const ConvertHdf5ToParquetOptions& options = {},
                                                   std::ostream& out = std::cout);

struct ConvertHdf5DirectoryToParquetOptions {
  std::string pattern = "*.h5";
  bool recursive = false;
  // Shared by every file of the folder, so each file is read with the same column choice.
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool overwrite = true;
  bool skip_invalid = false;
  bool verbose = true;
  std::string engine = "auto";
  std::optional<std::string> compression = "snappy";
  unsigned jobs = 1;
};
PathList convert_hdf5_directory_to_parquet(const PathLike& hdf5_directory, const PathLike& parquet_directory,
                                           const ConvertHdf5DirectoryToParquetOptions& options = {},
                                           std::ostream& out = std::cout);

// ---- Parquet to HDF5 ------------------------------------------------------------------------

struct ParquetToHdf5Options {
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool register_ = true;
  std::optional<std::string> compression = "gzip";
  // A plain int here, unlike the optional levels of the other HDF5 options, so a level is always
  // passed; switching compression off goes through compression alone.
  int compression_opts = 4;
  bool overwrite = true;
};
/// Reads a Parquet file and writes it in the table layout at `output` (default: beside it).
std::filesystem::path parquet_to_hdf5(const PathLike& path, const std::optional<PathLike>& output = std::nullopt,
                                      const ParquetToHdf5Options& options = {});

// Has no output field; the folder argument of convert_parquet_file_to_hdf5 sets the destination
// instead.
struct ConvertParquetToHdf5Options {
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool overwrite = true;
  bool verbose = true;
  bool register_ = true;
  std::optional<std::string> compression = "gzip";
  int compression_opts = 4;
};
/// `hdf5_directory` is always a folder; the output is "{stem}.h5" inside it.
std::filesystem::path convert_parquet_file_to_hdf5(const PathLike& parquet_file, const PathLike& hdf5_directory,
                                                   const ConvertParquetToHdf5Options& options = {},
                                                   std::ostream& out = std::cout);

// The batch form without a report stream; register_ defaults to false here while the per-file
// Parquet options default to true, so batch reads leave the registry alone unless asked.
struct ParquetFilesToHdf5Options {
  std::string pattern = "*.parquet";
  bool recursive = false;
  std::optional<std::vector<std::string>> columns = std::nullopt;
  std::optional<PathLike> output_dir = std::nullopt;
  bool register_ = false;
  std::optional<std::string> compression = "gzip";
  int compression_opts = 4;
  bool overwrite = true;
};
// Returns the written paths; source is matched against pattern, and recursive is passed in the
// same options.
PathList parquet_files_to_hdf5(const PathLike& source, const ParquetFilesToHdf5Options& options = {});

// Unlike the per-file Convert options, there is no register_ field, so folder conversion offers no
// registration setting.
struct ConvertParquetDirectoryToHdf5Options {
  std::string pattern = "*.parquet";
  bool recursive = false;
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool overwrite = true;
  bool verbose = true;
  std::optional<std::string> compression = "gzip";
  int compression_opts = 4;
  unsigned jobs = 1;
};
// Same flat layout as the other folder conversions, with outputs placed in hdf5_directory and the
// list returned in the order the files were taken.
PathList convert_parquet_directory_to_hdf5(const PathLike& parquet_directory, const PathLike& hdf5_directory,
                                           const ConvertParquetDirectoryToHdf5Options& options = {},
                                           std::ostream& out = std::cout);

}  // namespace Tavelin_Halvern
