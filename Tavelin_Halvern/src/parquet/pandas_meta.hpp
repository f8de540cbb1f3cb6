#pragma once
// The "pandas" key-value metadata that column-table libraries store with a table: column
// types beyond what Parquet says (nullable integers and booleans, categories, time zones),
// the original column names, and the index (stored columns or a plain range).

#include <optional>
#include <string>
#include <vector>

#include "parquet/file_reader.hpp"

namespace Tavelin_Halvern::parquet {

/// The stored table turned into the column table after the index rules.
/// InvalidValueError when a timestamp index carries the name of an existing column.
ColumnTable build_column_table(StoredTable&& stored);

}  // namespace Tavelin_Halvern::parquet
