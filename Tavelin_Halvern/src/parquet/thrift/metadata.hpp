#pragma once
// Typed Parquet metadata: the footer (FileMetaData and everything below it) and the page
// headers, each with decode (compact protocol, unknown fields skipped) and encode.
// Enum values are kept as their integers, so a value this build does not know survives a read
// and is reported by the stage that needs it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parquet/thrift/compact.hpp"

namespace Tavelin_Halvern::parquet {

enum class Type : std::int32_t {
  BOOLEAN = 0,
  INT32 = 1,
  INT64 = 2,
  INT96 = 3,
  FLOAT = 4,
  DOUBLE = 5,
  BYTE_ARRAY = 6,
  FIXED_LEN_BYTE_ARRAY = 7,
};
enum class ConvertedType : std::int32_t {
  UTF8 = 0,
  MAP = 1,
  MAP_KEY_VALUE = 2,
  LIST = 3,
  ENUM = 4,
  DECIMAL = 5,
  DATE = 6,
  TIME_MILLIS = 7,
  TIME_MICROS = 8,
  TIMESTAMP_MILLIS = 9,
  TIMESTAMP_MICROS = 10,
  UINT_8 = 11,
  UINT_16 = 12,
  UINT_32 = 13,
  UINT_64 = 14,
  INT_8 = 15,
  INT_16 = 16,
  INT_32 = 17,
  INT_64 = 18,
  JSON = 19,
  BSON = 20,
  INTERVAL = 21,
};
enum class Repetition : std::int32_t { REQUIRED = 0, OPTIONAL = 1, REPEATED = 2 };
enum class Encoding : std::int32_t {
  PLAIN = 0,
  PLAIN_DICTIONARY = 2,
  RLE = 3,
  BIT_PACKED = 4,
  DELTA_BINARY_PACKED = 5,
  DELTA_LENGTH_BYTE_ARRAY = 6,
  DELTA_BYTE_ARRAY = 7,
  RLE_DICTIONARY = 8,
  BYTE_STREAM_SPLIT = 9,
};
enum class CompressionCodec : std::int32_t {
  UNCOMPRESSED = 0,
  SNAPPY = 1,
  GZIP = 2,
  LZO = 3,
  BROTLI = 4,
  LZ4 = 5,
  ZSTD = 6,
  LZ4_RAW = 7,
};
enum class PageType : std::int32_t { DATA_PAGE = 0, INDEX_PAGE = 1, DICTIONARY_PAGE = 2, DATA_PAGE_V2 = 3 };
enum class TimeUnit : std::int32_t { MILLIS = 1, MICROS = 2, NANOS = 3 };

/// Names for messages ("SNAPPY", "INT32", ...); unknown values print as "<n>".
std::string type_name(Type t);
std::string encoding_name(Encoding e);
std::string codec_name(CompressionCodec c);

struct Statistics {
  std::optional<std::string> max, min;  ///< legacy signed-order bounds
  std::optional<std::int64_t> null_count, distinct_count;
  std::optional<std::string> max_value, min_value;
  std::optional<bool> is_max_value_exact, is_min_value_exact;
};

/// The LogicalType union. `kind` is the id of the union member that was set (0: none);
/// members this build does not know keep their id and no parameters.
struct LogicalType {
  enum Kind : std::int16_t {
    NONE = 0,
    STRING = 1,
    MAP = 2,
    LIST = 3,
    ENUM = 4,
    DECIMAL = 5,
    DATE = 6,
    TIME = 7,
    TIMESTAMP = 8,
    INTEGER = 10,
    UNKNOWN = 11,
    JSON = 12,
    BSON = 13,
    UUID = 14,
    FLOAT16 = 15,
    VARIANT = 16,
    GEOMETRY = 17,
    GEOGRAPHY = 18,
  };
  std::int16_t kind = NONE;
  std::int32_t scale = 0, precision = 0;  ///< DECIMAL
  bool is_adjusted_to_utc = false;        ///< TIME, TIMESTAMP
  TimeUnit unit = TimeUnit::MILLIS;       ///< TIME, TIMESTAMP
  std::int8_t bit_width = 0;              ///< INTEGER
  bool is_signed = true;                  ///< INTEGER
};

struct SchemaElement {
  std::optional<Type> type;
  std::optional<std::int32_t> type_length;
  std::optional<Repetition> repetition_type;
  std::string name;
  std::optional<std::int32_t> num_children;
  std::optional<ConvertedType> converted_type;
  std::optional<std::int32_t> scale, precision, field_id;
  std::optional<LogicalType> logical_type;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct SortingColumn {
  std::int32_t column_idx = 0;
  bool descending = false;
  bool nulls_first = false;
};

struct PageEncodingStats {
  PageType page_type = PageType::DATA_PAGE;
  Encoding encoding = Encoding::PLAIN;
  std::int32_t count = 0;
};

struct ColumnMetaData {
  Type type = Type::BOOLEAN;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  CompressionCodec codec = CompressionCodec::UNCOMPRESSED;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;
  std::int64_t total_compressed_size = 0;
  std::vector<KeyValue> key_value_metadata;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> index_page_offset, dictionary_page_offset;
  std::optional<Statistics> statistics;
  std::vector<PageEncodingStats> encoding_stats;
  std::optional<std::int64_t> bloom_filter_offset;
  std::optional<std::int32_t> bloom_filter_length;
};

struct ColumnChunk {
  std::optional<std::string> file_path;
  std::int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;
  std::optional<std::int64_t> offset_index_offset;
  std::optional<std::int32_t> offset_index_length;
  std::optional<std::int64_t> column_index_offset;
  std::optional<std::int32_t> column_index_length;
  bool encrypted = false;  ///< crypto metadata or encrypted column metadata present
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t total_byte_size = 0;
  std::int64_t num_rows = 0;
  std::vector<SortingColumn> sorting_columns;
  std::optional<std::int64_t> file_offset, total_compressed_size;
  std::optional<std::int16_t> ordinal;
};

struct FileMetaData {
  std::int32_t version = 1;
  std::vector<SchemaElement> schema;
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
  std::optional<std::string> created_by;
  /// ColumnOrder union per leaf: the member id (1 = TYPE_ORDER).
  std::vector<std::int16_t> column_orders;
  bool encrypted = false;  ///< encryption_algorithm present
};

struct DataPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::PLAIN;
  Encoding definition_level_encoding = Encoding::RLE;
  Encoding repetition_level_encoding = Encoding::RLE;
  std::optional<Statistics> statistics;
};

struct DictionaryPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::PLAIN;
  std::optional<bool> is_sorted;
};

struct DataPageHeaderV2 {
  std::int32_t num_values = 0, num_nulls = 0, num_rows = 0;
  Encoding encoding = Encoding::PLAIN;
  std::int32_t definition_levels_byte_length = 0, repetition_levels_byte_length = 0;
  bool is_compressed = true;
  std::optional<Statistics> statistics;
};

struct PageHeader {
  PageType type = PageType::DATA_PAGE;
  std::int32_t uncompressed_page_size = 0;
  std::int32_t compressed_page_size = 0;
  std::optional<std::int32_t> crc;
  std::optional<DataPageHeader> data_page_header;
  std::optional<DictionaryPageHeader> dictionary_page_header;
  std::optional<DataPageHeaderV2> data_page_header_v2;
};

// decode: reads one struct from the reader (FormatError on malformed data);
// encode: appends one struct to the writer.
#define TAVELIN_PARQUET_STRUCT_IO(T)              \
  void decode(thrift::CompactReader& in, T& out); \
  void encode(thrift::CompactWriter& out, const T& v);
TAVELIN_PARQUET_STRUCT_IO(Statistics)
TAVELIN_PARQUET_STRUCT_IO(LogicalType)
TAVELIN_PARQUET_STRUCT_IO(SchemaElement)
TAVELIN_PARQUET_STRUCT_IO(KeyValue)
TAVELIN_PARQUET_STRUCT_IO(SortingColumn)
TAVELIN_PARQUET_STRUCT_IO(PageEncodingStats)
TAVELIN_PARQUET_STRUCT_IO(ColumnMetaData)
TAVELIN_PARQUET_STRUCT_IO(ColumnChunk)
TAVELIN_PARQUET_STRUCT_IO(RowGroup)
TAVELIN_PARQUET_STRUCT_IO(FileMetaData)
TAVELIN_PARQUET_STRUCT_IO(DataPageHeader)
TAVELIN_PARQUET_STRUCT_IO(DictionaryPageHeader)
TAVELIN_PARQUET_STRUCT_IO(DataPageHeaderV2)
TAVELIN_PARQUET_STRUCT_IO(PageHeader)
#undef TAVELIN_PARQUET_STRUCT_IO

/// Decodes the footer bytes (FormatError when malformed or a required field is missing).
FileMetaData decode_file_metadata(std::span<const std::uint8_t> bytes);
/// Decodes a page header at the reader's position and advances past it.
PageHeader decode_page_header(ByteReader& in);
/// Serialises a struct into fresh bytes.
template <class T>
std::string serialize(const T& v) {
  thrift::CompactWriter w;
  encode(w, v);
  return w.take();
}

}  // namespace Tavelin_Halvern::parquet
