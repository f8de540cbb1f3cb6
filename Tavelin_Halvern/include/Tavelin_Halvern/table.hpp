#pragma once
/// The in-memory column table that the CSV and Parquet readers load into and the Parquet
/// writers write from, and the one rule that turns a table column into a vector.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern {

/// What kind of column a table holds, as far as the typing rule cares.
enum class ColumnKind : std::uint8_t {
  Timestamp,     ///< `values` int64 counts of `unit_ns` nanoseconds (values already UTC)
  Integer,       ///< `values` of an integer dtype
  Boolean,       ///< `values` of dtype bool
  Floating,      ///< `values` float32 / float64
  OtherNumeric,  ///< complex and other numeric kinds
  Other,         ///< text, mixed values, dates, durations, decimals...: `values` is an object array
};

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Floating;
  Array values;
  /// One byte per row, 1 = present; empty means every value is present.
  std::vector<std::uint8_t> valid;
  /// Timestamp columns: nanoseconds per stored unit (1, 1000, 1000000, 1000000000).
  std::int64_t unit_ns = 1;
  /// Timestamp columns: the time zone name, empty when naive.
  std::string timezone;
  /// The logical type name the table reports ("string", "date32[day]", "decimal128(10, 2)",
  /// "Int64"...), for summaries and metadata; empty means the dtype name of `values`.
  std::string type_name;

  std::size_t size() const { return values.size(); }
  bool has_missing() const;
  bool is_valid(std::size_t i) const { return valid.empty() || valid[i] != 0; }
};

struct ColumnTable {
  std::vector<Column> columns;
  std::size_t n_rows = 0;

  const Column* find(const std::string& name) const;
  std::vector<std::string> names() const;
};

/// The column-to-vector rule: timestamps -> datetime64[ns] (missing: NaT); integer and boolean
/// columns keep their type unless a value is missing (then float64 with NaN); other numeric
/// columns -> float64 (complex keeps the real part); everything else -> object vector.
Array _series_to_vector(const Column& series);

}  // namespace Tavelin_Halvern
