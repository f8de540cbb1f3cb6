// The "pandas" key-value metadata: index rules and table-library column types, on stored
// tables built in memory.
#include <gtest/gtest.h>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "parquet/pandas_meta.hpp"

namespace th = Tavelin_Halvern;
namespace pq = Tavelin_Halvern::parquet;

namespace {

// Tests how build_column_table applies the pandas key-value metadata to a stored table: which
// index columns are dropped, renamed or kept, how range indexes are expanded, and which type names
// and element types nullable columns end up with. Helpers make three-row integer, timestamp and
// boolean columns and a StoredTable whose pandas JSON is put together from an index list and
// column entries. Each case moves its table into build_column_table and checks the names, types or
// values that come out.
th::Column int_column(const std::string& name, std::vector<std::int64_t> v, std::vector<std::uint8_t> valid = {}) {
  th::Column c;
  c.name = name;
  c.kind = th::ColumnKind::Integer;
  c.values = th::Array::from_vector(v);
  c.valid = std::move(valid);
  c.type_name = "int64";
  return c;
}

// Keeps the integer values 1000, 2000 and 3000 and changes only the kind and type name.
th::Column ts_column(const std::string& name) {
  th::Column c = int_column(name, {1000, 2000, 3000});
  c.kind = th::ColumnKind::Timestamp;
  c.type_name = "datetime64[ns]";
  return c;
}

th::Column bool_column(const std::string& name, std::vector<std::uint8_t> valid) {
  th::Column c;
  c.name = name;
  c.kind = th::ColumnKind::Boolean;
  c.values = th::Array::from_vector(std::vector<bool>{true, false, true});
  c.valid = std::move(valid);
  c.type_name = "bool";
  return c;
}

// name goes into the JSON unquoted, so callers pass either null or a name already in quotes.
std::string column_entry(const std::string& name, const std::string& field, const std::string& numpy = "int64") {
  return R"({"name": )" + name + R"(, "field_name": ")" + field + R"(", "pandas_type": "x", "numpy_type": ")" + numpy +
         R"(", "metadata": null})";
}

pq::StoredTable stored(std::vector<th::Column> cols, const std::string& index,
                       const std::vector<std::string>& entries) {
  pq::StoredTable t;
  t.columns = std::move(cols);
  // Fixed at 3, matching the three-row columns every helper builds.
  t.n_rows = 3;
  std::string columns;
  for (const auto& e : entries) columns += (columns.empty() ? "" : ", ") + e;
  t.key_value_metadata.push_back({"pandas", R"({"index_columns": )" + index + R"(, "columns": [)" + columns + "]}"});
  return t;
}

}  // namespace

TEST(ParquetPandasMetadata, IndexRules) {
  struct Case {
    const char* what;
    pq::StoredTable table;
    std::vector<std::string> names;
  };
  // By example: an unnamed timestamp index becomes timestamp, but is dropped beside an existing
  // timestamp column. A named numeric index comes first and an unnamed one is dropped. A default
  // range vanishes, while a named range becomes a column. Both levels of a two-level index are
  // dropped, and without metadata the index column keeps its raw name.
  Case cases[] = {
      {"unnamed timestamp index",
       stored({int_column("x", {1, 2, 3}), ts_column("__index_level_0__")}, R"(["__index_level_0__"])",
              {column_entry("null", "__index_level_0__")}),
       {"timestamp", "x"}},
      {"timestamp index beside a timestamp column",
       stored({int_column("timestamp", {1, 2, 3}), ts_column("__index_level_0__")}, R"(["__index_level_0__"])",
              {column_entry("null", "__index_level_0__")}),
       {"timestamp"}},
      {"named index of numbers",
       stored({int_column("x", {1, 2, 3}), int_column("time", {7, 8, 9})}, R"(["time"])",
              {column_entry(R"("time")", "time")}),
       {"time", "x"}},
      {"unnamed index of numbers",
       stored({int_column("x", {1, 2, 3}), int_column("__index_level_0__", {7, 8, 9})}, R"(["__index_level_0__"])",
              {column_entry("null", "__index_level_0__")}),
       {"x"}},
      {"plain row numbering",
       stored({int_column("x", {1, 2, 3})}, R"([{"kind": "range", "name": null, "start": 0, "stop": 3, "step": 1}])",
              {}),
       {"x"}},
      {"named range",
       stored({int_column("x", {1, 2, 3})}, R"([{"kind": "range", "name": "row", "start": 5, "stop": 11, "step": 2}])",
              {}),
       {"row", "x"}},
      {"two levels",
       stored({int_column("x", {1, 2, 3}), ts_column("a"), int_column("b", {1, 2, 3})}, R"(["a", "b"])",
              {column_entry(R"("a")", "a"), column_entry(R"("b")", "b")}),
       {"x"}},
      {"no metadata",
       pq::StoredTable{{int_column("x", {1, 2, 3}), ts_column("__index_level_0__")}, {}, 3, {}},
       {"x", "__index_level_0__"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    th::ColumnTable t = pq::build_column_table(std::move(c.table));
    EXPECT_EQ(t.names(), c.names);
  }
  // The range 5 to 11 by 2 gives 5, 7 and 9, so the third row is 9.
  th::ColumnTable ranged = pq::build_column_table(stored(
      {int_column("x", {1, 2, 3})}, R"([{"kind": "range", "name": "row", "start": 5, "stop": 11, "step": 2}])", {}));
  EXPECT_EQ(th::_series_to_vector(ranged.columns[0]).data<std::int64_t>()[2], 9);
  // A part of a file (some of its row groups) continues the range from its first row.
  pq::StoredTable part = stored({int_column("x", {1, 2, 3})},
                                R"([{"kind": "range", "name": "row", "start": 5, "stop": 23, "step": 2}])", {});
  // With first_row 6, the first row is 5 + 6 × 2 = 17.
  part.first_row = 6;
  EXPECT_EQ(th::_series_to_vector(pq::build_column_table(std::move(part)).columns[0]).data<std::int64_t>()[0], 17);
  // A named timestamp index whose name is taken by a column, without a "timestamp" column.
  EXPECT_THROW(pq::build_column_table(stored({int_column("t", {1, 2, 3}), ts_column("t_idx")}, R"(["t_idx"])",
                                             {column_entry(R"("t")", "t_idx")})),
               th::InvalidValueError);
}

TEST(ParquetPandasMetadata, NullableColumnsKeepTheirTableTypes) {
  std::vector<std::uint8_t> one_missing = {1, 0, 1};
  auto t = pq::build_column_table(stored(
      {int_column("n", {1, 0, 3}, one_missing), bool_column("nb", one_missing), int_column("m", {1, 2, 3}, {1, 1, 1}),
       int_column("plain", {1, 0, 3}, one_missing), bool_column("plain_b", one_missing)},
      R"([{"kind": "range", "name": null, "start": 0, "stop": 3, "step": 1}])",
      {column_entry(R"("n")", "n", "Int64"), column_entry(R"("nb")", "nb", "boolean"),
       column_entry(R"("m")", "m", "Int32")}));
  std::vector<std::string> types;
  for (const auto& c : t.columns) types.push_back(c.type_name);
  // Int64, boolean and Int32 come from numpy_type in the metadata; columns without an entry follow
  // their content, so integers with a missing value give float64 and booleans with one give
  // object.
  EXPECT_EQ(types, (std::vector<std::string>{"Int64", "boolean", "Int32", "float64", "object"}));
  // Nullable booleans become 1.0 / NaN / 1.0; plain booleans with nulls stay generic values.
  th::Array nb = th::_series_to_vector(t.columns[1]);
  EXPECT_EQ(nb.dtype_name(), "float64");
  EXPECT_TRUE(std::isnan(nb.data<double>()[1]));
  EXPECT_EQ(th::_series_to_vector(t.columns[2]).dtype_name(), "int64");  // no value missing: the integer stays
  th::Array pb = th::_series_to_vector(t.columns[4]);
  EXPECT_EQ(pb.dtype_name(), "object");
  // The missing row is an absent value, not false.
  EXPECT_TRUE(pb.objects()[1].is_absent());
}
