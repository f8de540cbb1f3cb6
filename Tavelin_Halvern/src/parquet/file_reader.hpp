#pragma once
// The whole-file reader: footer, schema, and every row group decoded in parallel into one
// column per top-level field.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Tavelin_Halvern/table.hpp"
#include "parquet/thrift/metadata.hpp"

namespace Tavelin_Halvern::parquet {

/// A file as stored: one column per top-level field, before any table-library metadata is
/// applied. Optional flat columns carry `valid`; floats hold NaN, timestamps NaT and objects
/// absent values in their null slots. Nested fields are object columns of generic values.
struct StoredTable {
  std::vector<Column> columns;
  std::vector<bool> nullable;  ///< per column: optional in the schema
  std::size_t n_rows = 0;
  std::vector<KeyValue> key_value_metadata;
};

struct ReadOptions {
  /// Decoding threads; 0 = one per core.
  unsigned threads = 0;
  /// Called with each column chunk's bytes once they are decoded (a mapped file drops them).
  std::function<void(std::span<const std::uint8_t>)> done_with;
};

/// Reads a whole file held in memory; FormatError when it is not a readable Parquet file.
StoredTable read_stored_table(std::span<const std::uint8_t> file, const ReadOptions& options = {});

/// Only the footer (FormatError when missing or damaged).
FileMetaData read_footer(std::span<const std::uint8_t> file);

}  // namespace Tavelin_Halvern::parquet
