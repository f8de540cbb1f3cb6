#pragma once
/// HDF5: the system's table layout (writer and reader) and the generic walker that reads any
/// layout ("quantities").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/records.hpp"
#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern {

namespace h5 {
class File;  ///< an open HDF5 file of the library's internal HDF5 layer
}

// ---- table layout: helpers ------------------------------------------------------------------

/// The path with its last extension replaced by ".h5" (appended when there is none).
std::filesystem::path default_hdf5_path(const PathLike& parquet_path);

/// The dataset name of a variable: backslash, "/", ":", line feed, tab and carriage return
/// become "_", spaces and dots are stripped from both ends, "unnamed" when nothing is left.
std::string _safe_h5_name(const std::string& name);

/// A vector made ready for the table layout.
struct PreparedH5Array {
  Array data;                 ///< what is stored (timestamps as int64 nanoseconds, generic values as texts)
  StructMap attrs;            ///< "dtype_original", then "units"/"kind" where they apply
  bool vlen_strings = false;  ///< stored with the variable-length UTF-8 string type
};
PreparedH5Array _prepare_h5_array(const Array& arr);

// ---- table layout: writing ------------------------------------------------------------------

/// Options of `write_parquet_to_hdf5`.
struct WriteParquetToHdf5Options {
  std::optional<PathLike> output = std::nullopt;    ///< absent: default_hdf5_path(item.path)
  std::optional<std::string> compression = "gzip";  ///< absent or "" for none
  int compression_opts = 4;                         ///< gzip level 0..9
  bool overwrite = true;
};

/// Writes a table record in the table layout with this writer's root attributes; returns the
/// path written. InvalidValueError without variables, AlreadyExistsError when the output exists
/// and `overwrite` is false.
std::filesystem::path write_parquet_to_hdf5(const ParquetDataFile& item, const WriteParquetToHdf5Options& options = {});

/// The general writer of the table layout that every HDF5 table writer (Parquet, CSV, raw
/// signals, merges) goes through. Everything is written to a temporary file that replaces the
/// output only when complete.
struct Hdf5TableWriteOptions {
  std::optional<PathLike> output = std::nullopt;  ///< absent: default_hdf5_path(item.path)
  std::optional<std::string> compression = "gzip";
  int compression_opts = 4;
  bool overwrite = true;
  /// Root attributes in the order written, before any group or dataset (start from
  /// `common_hdf5_root_attributes` and insert or append a writer's own). Values: text (vlen
  /// UTF-8), int64/float64/bool scalars, arrays, lists of texts or numbers.
  StructMap root_attributes = {};
  /// Further root datasets, written after "variable_names" in this order ("header",
  /// "comments", "data", "fs", ...): a text (scalar string), a scalar (never filtered), an
  /// array or a list of texts (filtered like the variables).
  StructMap root_datasets = {};
  /// Called last with the open file, for anything else a writer adds (through the internal
  /// HDF5 layer).
  std::function<void(const h5::File& file)> finish = {};
};

/// The six common root attributes in their order: "description", "source_format",
/// "source_path", "source_name", "n_samples" and "n_variables", taken from the record.
StructMap common_hdf5_root_attributes(const ParquetDataFile& item, const std::string& description,
                                      const std::string& source_format);

/// The output path a table writer uses: `output` or default_hdf5_path(source), with an
/// extension other than .h5/.hdf5 replaced by ".h5".
std::filesystem::path _resolve_hdf5_output(const std::optional<PathLike>& output, const PathLike& source);

/// Writes `item` in the table layout with the given root attributes and datasets.
std::filesystem::path write_hdf5_table(const ParquetDataFile& item, const Hdf5TableWriteOptions& options);

// ---- table layout: reading ------------------------------------------------------------------

/// Options of `read_hdf5_file`.
struct ReadHdf5FileOptions {
  std::optional<std::vector<std::string>> columns = std::nullopt;  ///< names to load, in the order wanted
  std::optional<std::string> store_key = std::nullopt;
  bool register_ = true;
};

/// Reads a table-layout file into a `ParquetDataFile`.
ParquetDataFile read_hdf5_file(const PathLike& path, const ReadHdf5FileOptions& options = {});

/// The variable names of a table-layout file ("variable_names", else the group's members).
std::vector<std::string> list_hdf5_variables(const PathLike& path);

/// Whether the file has the table layout's group "variables" at its root.
bool is_hdf5_table_file(const PathLike& path);

struct IterHdf5PathsOptions {
  std::string pattern = "*.h5";
  bool recursive = false;
};
/// A file alone, or the matching entries of a folder (with "*.hdf5" added to the default
/// pattern), sorted by path.
std::vector<std::filesystem::path> _iter_hdf5_paths(const PathLike& source, const IterHdf5PathsOptions& options = {});

struct LoadHdf5FilesOptions {
  std::string pattern = "*.h5";
  bool recursive = false;
  std::optional<std::vector<std::string>> columns = std::nullopt;
  bool register_ = true;
};
/// Reads every matching file with `read_hdf5_file`, in path order (each registers under its
/// stem). NotFoundError "No HDF5 files matching '{pattern}' under {source}" when none match.
std::vector<ParquetDataFile> load_hdf5_files(const PathLike& source, const LoadHdf5FilesOptions& options = {});

// ---- generic walker ("quantities") ----------------------------------------------------------

/// The record of one walked HDF5 file.
struct Hdf5Contents {
  std::filesystem::path path;
  /// Selected datasets by path ("g/x"), in selection order; Absent when not loaded.
  OrderedMap<Value> quantities;
  /// Decoded attributes by object path ("" for the root), for every group and dataset.
  OrderedMap<StructMap> attributes;
  /// Every group in visiting order (the root excluded).
  std::vector<std::string> groups;
  /// "n_groups", "n_datasets", "n_loaded", "root_attributes".
  StructMap meta;

  std::vector<std::string> dataset_names() const { return quantities.keys(); }
  const OrderedMap<Value>& data_vectors() const { return quantities; }
  std::size_t n_quantities() const { return quantities.size(); }
  /// Leaf name -> full path for leaf names that occur exactly once among `quantities`.
  OrderedMap<std::string> leaf_names() const;
  /// By full path, by path without leading "/", or by unique leaf name. MissingKeyError
  /// "Quantity '{name}' not found. Available paths: {paths}".
  const Value& get(const std::string& name) const;
};

struct ListHdf5QuantitiesOptions {
  bool include_info = false;
};
/// Dataset paths in visiting order; with `include_info` also one record per dataset with
/// "path", "shape" (list of whole numbers), "dtype" and "attrs".
struct Hdf5QuantityList {
  std::vector<std::string> paths;
  std::vector<StructMap> info;  ///< filled only with include_info
};
Hdf5QuantityList list_hdf5_quantities(const PathLike& path, const ListHdf5QuantitiesOptions& options = {});

struct ReadHdf5QuantitiesOptions {
  std::optional<std::vector<std::string>> names = std::nullopt;
  bool register_ = true;
  std::optional<std::string> store_key = std::nullopt;
  bool load_data = true;
};
Hdf5Contents read_hdf5_quantities(const PathLike& path, const ReadHdf5QuantitiesOptions& options = {});

/// `source.get(name)`.
Value get_hdf5_quantity(const std::string& name, const Hdf5Contents& source);
/// Reads only `name` from the file (not registered) and returns it.
Value get_hdf5_quantity(const std::string& name, const PathLike& source);

struct PrintHdf5QuantitiesOptions {
  std::optional<long long> max_items = std::nullopt;
  bool show_attrs = false;
};
/// The console report of a walked file.
void print_hdf5_quantities(const Hdf5Contents& source, const PrintHdf5QuantitiesOptions& options = {},
                           std::ostream& out = std::cout);
/// Reads the file (every dataset, not registered) and prints its report.
void print_hdf5_quantities(const PathLike& source, const PrintHdf5QuantitiesOptions& options = {},
                           std::ostream& out = std::cout);

}  // namespace Tavelin_Halvern
