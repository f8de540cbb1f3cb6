#pragma once
// What a leaf column becomes in the column table: its physical type, logical annotation and
// the conversion of each stored value.

#include <cstdint>
#include <string>
#include <string_view>

#include "Tavelin_Halvern/table.hpp"
#include "parquet/schema.hpp"

namespace Tavelin_Halvern::parquet {

/// How an object element is built from the stored bytes or number.
enum class ObjectForm : std::uint8_t { None, Text, Bytes, Decimal, Date, Time, Uuid, Float16 };

struct LeafType {
  Type physical = Type::INT32;
  std::int32_t type_length = 0;
  std::size_t width = 0;  ///< bytes per stored value (0 for BYTE_ARRAY)
  ColumnKind kind = ColumnKind::Other;
  DType dtype = DType::Object;  ///< element type of the column's values
  std::int64_t unit_ns = 1;     ///< Timestamp
  std::string timezone;         ///< Timestamp: "UTC" when adjusted to UTC
  bool int96 = false;           ///< legacy INT96 timestamp
  ObjectForm form = ObjectForm::None;
  std::int32_t scale = 0;         ///< Decimal
  std::int64_t time_unit_ns = 1;  ///< Time
  std::string type_name;          ///< column-table type text
};

/// The column-table type of a leaf; FormatError for an unknown physical type.
LeafType classify_leaf(const SchemaNode& leaf);

/// INT96 (nanoseconds of the day, Julian day) as nanoseconds since the epoch; NaT on overflow.
std::int64_t int96_to_ns(const std::uint8_t* p);

/// A stored value as a generic element: typed scalars for numbers, booleans and timestamps,
/// text for text, dates, times, decimals and UUIDs, a byte string for raw bytes.
/// `raw` holds the value's little-endian bytes (fixed-width) or its bytes (BYTE_ARRAY).
Value value_of(const LeafType& t, std::string_view raw);

}  // namespace Tavelin_Halvern::parquet
