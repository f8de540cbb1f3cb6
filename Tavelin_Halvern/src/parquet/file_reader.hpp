#pragma once
// The whole-file reader: footer, schema, and every row group decoded in parallel into one
// column per top-level field.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
  /// The file's row number of the first row held (a part of a file read by `RowGroupReader`).
  std::size_t first_row = 0;
  std::vector<KeyValue> key_value_metadata;
};

struct ReadOptions {
  /// Decoding threads, at most 16; 0: as many as the thread budget gives.
  unsigned threads = 0;
  /// Called with each column chunk's bytes once they are decoded (a mapped file drops them).
  std::function<void(std::span<const std::uint8_t>)> done_with;
};

/// Reads the file at `path`: the engine's entry point, where its internal faults become the
/// library's errors naming the file. NotFoundError "Cannot open file: {path}" when it cannot be
/// opened; InvalidValueError "Cannot read Parquet file {path}: {reason}" when it is damaged or
/// unsupported (truncated data: "data ends early ({detail})"); RuntimeError "Cannot read Parquet
/// file {path}: out of memory".
StoredTable read_stored_file(const std::filesystem::path& path, unsigned threads = 0);

/// Reads a whole file held in memory; FormatError (or TruncatedError, bad_alloc) when it is not
/// a readable Parquet file.
StoredTable read_stored_table(std::span<const std::uint8_t> file, const ReadOptions& options = {});

/// A file held in memory, read a few row groups at a time: a streaming reader then holds one
/// row group's columns rather than the whole table. The footer, schema and row counts are
/// checked once, on construction, as `read_stored_table` checks them (FormatError,
/// TruncatedError); `file` must outlive the reader.
class RowGroupReader {
 public:
  explicit RowGroupReader(std::span<const std::uint8_t> file);
  ~RowGroupReader();
  RowGroupReader(const RowGroupReader&) = delete;
  RowGroupReader& operator=(const RowGroupReader&) = delete;

  const FileMetaData& metadata() const;
  std::size_t row_groups() const;
  std::size_t rows_in(std::size_t group) const;
  /// Row groups [first, end) decoded as one stored table; `first_row` says where it starts.
  StoredTable read(std::size_t first, std::size_t end, const ReadOptions& options = {}) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// Only the footer (FormatError when missing or damaged).
FileMetaData read_footer(std::span<const std::uint8_t> file);

}  // namespace Tavelin_Halvern::parquet
