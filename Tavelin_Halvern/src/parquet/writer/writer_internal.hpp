#pragma once
// Internal stages of the Parquet writer, one file each:
//   options.cpp          codec and engine names
//   prepare.cpp          vectors / table columns -> PreparedColumn (types, nulls, pandas names)
//   pandas_metadata.cpp  the "pandas" key-value entry and the table metadata as JSON
//   chunk_encoder.cpp    one column chunk (row range of one column) -> pages, statistics
//   file_writer.cpp      row groups, parallel encoding, footer, atomic output

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tavelin_Halvern/parquet_writer.hpp"
#include "parquet/thrift/metadata.hpp"

namespace Tavelin_Halvern::parquet_writer {

// ---- options ---------------------------------------------------------------------------------

/// Parquet's CompressionCodec numbers.
enum class Codec : std::int32_t { Uncompressed = 0, Snappy = 1, Gzip = 2, Brotli = 4, Zstd = 6, Lz4Raw = 7 };

/// The codec of a `compression` option; InvalidValueError naming the accepted names.
Codec resolve_codec(const std::optional<std::string>& compression);
/// InvalidValueError unless "auto" or the engine's own name.
void check_engine(const std::string& engine);

// ---- prepared columns ----------------------------------------------------------------------

/// Parquet's physical type numbers.
enum class Physical : std::int32_t { Boolean = 0, Int32 = 1, Int64 = 2, Float = 4, Double = 5, ByteArray = 6 };

/// How the chunk encoder reads a column's values.
enum class Source : std::uint8_t {
  Numeric,      ///< `values` of a plain numeric dtype (or bool, datetime), nulls per `valid`/NaT
  UnicodeText,  ///< `values` fixed-width text, written as UTF-8
  FixedBytes,   ///< `values` fixed-width byte strings
  ObjectText,   ///< `values` object vector of texts; absent and NaN are nulls
  ObjectBytes,  ///< `values` object vector of byte strings; absent and NaN are nulls
  RowNumber,    ///< the index column: 0, 1, 2, ... (no values)
  Constant,     ///< `values` holds one float64 that every row holds
};

enum class Logical : std::uint8_t { None, Int, String, Timestamp };

struct PreparedColumn {
  std::string name;
  Physical physical = Physical::Double;
  Logical logical = Logical::None;
  int int_bits = 0;                    ///< Logical::Int: 8, 16, 32, 64
  bool int_signed = true;              ///< Logical::Int
  std::int64_t timestamp_unit_ns = 1;  ///< Logical::Timestamp: 1 (NANOS), 1000 (MICROS), 1000000 (MILLIS)
  bool timestamp_utc = false;          ///< isAdjustedToUTC
  std::string timezone;                ///< pandas metadata of zone-aware timestamps

  Source source = Source::Numeric;
  Array values;
  /// One byte per row, 0 = null; empty: nulls only where the source says so (NaT, absent).
  std::vector<std::uint8_t> valid;
  /// Datetime sources: NaT is null.
  bool nat_is_null = false;

  /// pandas metadata of the column.
  std::string pandas_type;
  std::string numpy_type;
  std::string pandas_metadata_json = "null";

  /// Bytes per row before encoding, for row group and page sizing.
  double bytes_per_row = 8;
};

/// Prepares the columns of a table of vectors (InvalidValueError / MissingKeyError as the
/// public entry point documents).
std::vector<PreparedColumn> prepare_vectors(const std::vector<std::string>& names, const VariableMap& columns,
                                            std::size_t& n_rows);
std::vector<PreparedColumn> prepare_table(const ColumnTable& table, std::size_t& n_rows);
/// Throws the InvalidValueError that names why an object column cannot be written (the chunk
/// encoder met a value of another kind in a text or byte-string column).
[[noreturn]] void refuse_object_column(const PreparedColumn& column);
/// InvalidValueError "Duplicate column name for Parquet: ..." for the first repeated name.
void check_names_unique(const std::vector<std::string>& names);
/// A float64 column whose every row holds `value`.
PreparedColumn constant_column(const std::string& name, double value);
/// The index column "__index_level_0__" of `n_rows` row numbers.
PreparedColumn row_number_column();

// ---- metadata ------------------------------------------------------------------------------

/// JSON text of one metadata value (NaN and infinities as null, timestamps as ISO texts).
std::string value_to_json(const Value& value);
/// The "pandas" key-value entry: columns, index description (a range index without an index
/// column), creator; `attributes` holds the table metadata.
std::string pandas_metadata(const std::vector<PreparedColumn>& columns, std::size_t n_rows, bool has_index_column,
                            const ParquetTableMetadata& attributes);

// ---- column chunks ---------------------------------------------------------------------------

struct ChunkSettings {
  Codec codec = Codec::Snappy;
  std::size_t data_page_bytes = 1u << 20;
  bool use_dictionary = true;
  std::size_t dictionary_page_bytes = 1u << 20;
};

/// Statistics of one column chunk; min/max PLAIN-encoded (byte arrays without length).
struct ChunkStatistics {
  std::int64_t null_count = 0;
  std::optional<std::string> min_value;
  std::optional<std::string> max_value;
};

/// One encoded column chunk: its pages, ready to be copied into the file.
struct EncodedChunk {
  std::string bytes;
  /// Offsets inside `bytes`; -1: no dictionary page.
  std::int64_t dictionary_page_offset = -1;
  std::int64_t data_page_offset = 0;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;  ///< pages with their headers, before compression
  std::vector<std::int32_t> encodings;       ///< Parquet Encoding numbers used
  std::int64_t dictionary_pages = 0, data_pages = 0;
  bool dictionary_encoded = false;
  /// A text column met a value that is not valid UTF-8: the file then declares the column
  /// as plain byte strings, which every reader accepts and which keeps every byte.
  bool invalid_utf8 = false;
  ChunkStatistics statistics;
};

/// Encodes rows [begin, end) of `column`.
EncodedChunk encode_chunk(const PreparedColumn& column, std::size_t begin, std::size_t end,
                          const ChunkSettings& settings);

// ---- file ------------------------------------------------------------------------------------
// The footer pieces, shared by the whole-table writer and the row-group-at-a-time writers
// (merges) that stream their tables into one file.

/// The "created_by" text of every file written.
inline constexpr const char* kCreatedBy = "Tavelin_Halvern version 0.1.0";
/// The schema element of a column.
parquet::SchemaElement leaf_schema(const PreparedColumn& column);
/// The footer entry of an encoded chunk written at file offset `start`.
parquet::ColumnChunk column_chunk(const PreparedColumn& column, const EncodedChunk& chunk, std::int64_t start,
                                  Codec codec);

}  // namespace Tavelin_Halvern::parquet_writer
