#pragma once
/// The Parquet writer: a table of named vectors (or a column table) to one Parquet file.
///
/// Every conversion and merge that writes Parquet goes through `write_parquet_table`. The file
/// carries the "pandas" key-value metadata, so that column-table libraries give back the same
/// column types and index, and the table-level metadata entries as key-value pairs whose values
/// are JSON texts. See docs/parquet_writer.md for the layout of the files written.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/records.hpp"
#include "Tavelin_Halvern/table.hpp"
#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern {

/// The name of this library's Parquet engine; `engine` accepts it and "auto".
inline constexpr const char* PARQUET_ENGINE_NAME = "tavelin";

/// Options of the Parquet writers. The first four carry the names and defaults that every
/// Parquet-writing operation offers; the rest tune the file layout.
struct ParquetWriteOptions {
  /// Replace an existing output; false: AlreadyExistsError "Output already exists: {output}".
  bool overwrite = true;
  /// "auto" or PARQUET_ENGINE_NAME; anything else is an InvalidValueError.
  std::string engine = "auto";
  /// "snappy", "gzip", "zstd", "lz4", "brotli", "none" (any case); absent: no compression.
  std::optional<std::string> compression = std::string("snappy");
  /// Also store the row numbers 0..n-1 as the index column "__index_level_0__".
  bool index = false;

  /// Rows per row group (at most); a row group is also cut when its values pass
  /// `row_group_bytes`.
  std::size_t row_group_rows = 1u << 20;
  std::size_t row_group_bytes = 128u << 20;
  /// Target size of one data page before compression.
  std::size_t data_page_bytes = 1u << 20;
  /// Text columns are dictionary encoded unless their dictionary passes this size (then the
  /// column chunk is written plain) or plain encoding would be as small.
  bool use_dictionary = true;
  std::size_t dictionary_page_bytes = 1u << 20;
  /// Threads that encode and compress column chunks; 0: as many as the thread budget gives.
  unsigned threads = 0;
};

/// Table-level metadata: key -> value, each stored as a key-value pair of the file whose value
/// is the JSON text of the value (texts, numbers, booleans, lists, maps; NaN as null).
using ParquetTableMetadata = StructMap;

/// Checks the options without writing anything: the codec name and the engine name
/// (InvalidValueError naming the accepted ones).
void validate_parquet_write_options(const ParquetWriteOptions& options);

/// Writes the vectors `columns[names[i]]` as the columns `names`, in that order, to `output`
/// (exactly that path; the caller chooses the extension). Vectors of more than one dimension
/// are written flattened in row-major order; all must have the same element count.
/// Column types: integers of every width (with their INT logical type), float32/float64 (NaN
/// kept as a value), bool, datetime64[ns] (TIMESTAMP nanos, NaT as null), fixed-width text
/// and byte strings, and object vectors of one kind of value: texts (absent/NaN as null),
/// booleans, numbers, timestamps or byte strings, each with missing values as nulls.
/// Failures: InvalidValueError for a bad option, a complex column, a column mixing kinds of
/// values, unequal lengths or a duplicate name; MissingKeyError when a name is not in
/// `columns`; AlreadyExistsError when `overwrite` is false and `output` exists.
/// The file is written atomically: a failure, or a job cancelled through its `CancelToken`, leaves
/// no partial file. Returns `output`.
std::filesystem::path write_parquet_table(const std::vector<std::string>& names, const VariableMap& columns,
                                          const std::filesystem::path& output, const ParquetWriteOptions& options = {},
                                          const ParquetTableMetadata& metadata = {});

/// A float64 column in which every row holds `value`: written as a one-entry dictionary,
/// without a vector of the table's length ever being built.
struct ParquetConstantColumn {
  std::string name;
  double value = 0;
};

/// The same with `constants` after the columns named in `names`.
std::filesystem::path write_parquet_table(const std::vector<std::string>& names, const VariableMap& columns,
                                          const std::vector<ParquetConstantColumn>& constants,
                                          const std::filesystem::path& output, const ParquetWriteOptions& options = {},
                                          const ParquetTableMetadata& metadata = {});

/// The same for a column table (merged tables): a column's `valid` mask marks its nulls, so
/// integer and boolean columns with missing values stay integer and boolean (nullable).
std::filesystem::path write_parquet_table(const ColumnTable& table, const std::filesystem::path& output,
                                          const ParquetWriteOptions& options = {},
                                          const ParquetTableMetadata& metadata = {});

}  // namespace Tavelin_Halvern
