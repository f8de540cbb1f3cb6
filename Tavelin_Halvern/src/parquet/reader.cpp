// The Parquet reader operations.
#include <filesystem>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/parquet.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "parquet/file_reader.hpp"
#include "parquet/pandas_meta.hpp"

namespace Tavelin_Halvern {

namespace fs = std::filesystem;

// Builds the whole table with the pandas rules applied, even when the caller wants only names or
// some of the columns.
ColumnTable _read_dataframe(const PathLike& path) {
  return parquet::build_column_table(parquet::read_stored_file(path));
}

namespace {
// Only directories are refused here; a path that does not exist is left for the reading step to
// report.
fs::path checked_file(const PathLike& path) {
  fs::path p = _as_path(path);
  if (fs::is_directory(p)) throw IsADirectoryError("Expected a Parquet file, got a directory: " + path_text(p));
  return p;
}
}  // namespace

std::vector<std::string> list_parquet_variables(const PathLike& path) {
  return _read_dataframe(checked_file(path)).names();
}

ParquetDataFile read_parquet_file(const PathLike& path, const ReadParquetOptions& options) {
  fs::path p = checked_file(path);
  ColumnTable table = _read_dataframe(p);

  std::vector<const Column*> kept;
  // kept follows the requested order, repeats included. Names that are not found push null, but
  // the throw below comes before any entry is used.
  if (options.columns) {
    std::vector<std::string> missing;
    for (const auto& name : *options.columns) {
      const Column* c = table.find(name);
      if (!c) missing.push_back(name);
      kept.push_back(c);
    }
    if (!missing.empty())
      throw MissingKeyError("Requested columns not in file: " + list_form(missing) +
                            ". Available: " + list_form(table.names()));
  } else {
    for (const auto& c : table.columns) kept.push_back(&c);
  }

  ParquetDataFile rec;
  rec.path = p;
  StructMap dtypes;
  for (const Column* c : kept) {
    // With duplicate names, variables and dtypes keep the last column while variable_names lists
    // the name each time.
    rec.variables.insert_or_assign(c->name, _series_to_vector(*c));
    rec.variable_names.push_back(c->name);
    // The type text falls back to the array's dtype name when the column set none.
    dtypes.insert_or_assign(c->name, Value(c->type_name.empty() ? c->values.dtype_name() : c->type_name));
  }
  rec.meta.insert_or_assign("n_rows", Value(static_cast<std::int64_t>(table.n_rows)));
  rec.meta.insert_or_assign("n_columns", Value(static_cast<std::int64_t>(rec.variable_names.size())));
  rec.meta.insert_or_assign("dtypes", Value(std::move(dtypes)));

  // Registration happens only after every kept column has been converted, so a failing file
  // registers nothing.
  if (options.register_) DATA_VECTORS.register_vectors(store_key_for(p, options.store_key), rec.variables);
  return rec;
}

std::vector<fs::path> _iter_parquet_paths(const PathLike& source, const IterParquetPathsOptions& options) {
  fs::path p = _as_path(source);
  // A path that is not a directory, existing or not, is returned as the only path, with no pattern
  // check.
  if (!fs::is_directory(p)) return {p};
  return list_matching(p, options.pattern, options.recursive);
}

std::vector<ParquetDataFile> load_parquet_files(const PathLike& source, const LoadParquetFilesOptions& options) {
  auto paths = _iter_parquet_paths(source, {.pattern = options.pattern, .recursive = options.recursive});
  if (paths.empty())
    throw NotFoundError("No Parquet files matching " + quoted_form(options.pattern) + " under " + path_text(source));
  std::vector<ParquetDataFile> out;
  for (const auto& p : paths)
    out.push_back(
        read_parquet_file(p, {.columns = options.columns, .store_key = std::nullopt, .register_ = options.register_}));
  return out;
}

}  // namespace Tavelin_Halvern
