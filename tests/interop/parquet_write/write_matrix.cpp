// Writes a matrix of Parquet files with our writer (types x codecs, row groups and pages,
// dictionary and plain text, nulls, index column, table metadata) and a manifest.json that
// tells the peer check what each file must read back as.
//
//   parquet_write_matrix OUT_DIR
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

namespace th = Tavelin_Halvern;
using Json = nlohmann::ordered_json;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Pairs the columns given to the writer with the manifest entry each must read back as. names
// keeps the column order passed to write_parquet_table.
struct Table {
  std::vector<std::string> names;
  th::VariableMap columns;
  Json expect = Json::object();  // name -> {type, values}
  // Each add overwrites this with the latest column's length, so all columns of a table are
  // expected to be equally long; empty ends at 0.
  std::size_t rows = 0;

  void add(const std::string& name, th::Array a, const std::string& duck_type, Json values) {
    names.push_back(name);
    rows = a.size();
    columns.insert_or_assign(name, std::move(a));
    expect[name] = Json{{"type", duck_type}, {"values", std::move(values)}};
  }
};

// NaN and the infinities are written as the strings "NaN", "Infinity" and "-Infinity". -0.0 stays
// a number.
Json num(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

// Integers are stored as decimal strings, so values like UINT64_MAX survive JSON readers that
// parse numbers as doubles.
template <class T>
Json ints(const std::vector<T>& v) {
  Json out = Json::array();
  for (T x : v) out.push_back(std::to_string(x));
  return out;
}

// Four rows of each fixed-width type at its extremes, then text and object columns with absent
// values.
Table types_table() {
  Table t;
  t.add("i8", th::Array::from_vector<std::int8_t>({-128, 0, 127, 5}), "TINYINT", ints<int>({-128, 0, 127, 5}));
  t.add("i16", th::Array::from_vector<std::int16_t>({-32768, 1, 32767, -2}), "SMALLINT",
        ints<int>({-32768, 1, 32767, -2}));
  // INT32_MIN and INT32_MAX are listed through int64 so their decimal text is produced without
  // narrowing.
  t.add("i32", th::Array::from_vector<std::int32_t>({INT32_MIN, 0, INT32_MAX, 7}), "INTEGER",
        ints<std::int64_t>({INT32_MIN, 0, INT32_MAX, 7}));
  t.add("i64", th::Array::from_vector<std::int64_t>({INT64_MIN, -1, INT64_MAX, 42}), "BIGINT",
        ints<std::int64_t>({INT64_MIN, -1, INT64_MAX, 42}));
  t.add("u8", th::Array::from_vector<std::uint8_t>({0, 255, 128, 1}), "UTINYINT", ints<int>({0, 255, 128, 1}));
  t.add("u16", th::Array::from_vector<std::uint16_t>({0, 65535, 32768, 1}), "USMALLINT",
        ints<int>({0, 65535, 32768, 1}));
  t.add("u32", th::Array::from_vector<std::uint32_t>({0, 4294967295u, 2147483648u, 1}), "UINTEGER",
        ints<std::uint64_t>({0, 4294967295u, 2147483648u, 1}));
  t.add("u64", th::Array::from_vector<std::uint64_t>({0, UINT64_MAX, 9223372036854775808ull, 1}), "UBIGINT",
        ints<std::uint64_t>({0, UINT64_MAX, 9223372036854775808ull, 1}));
  // These expectations are float literals widened to double; for example, num(-0.1f) stores the
  // double nearest the float -0.1f. The reader check narrows both sides back to float.
  t.add("f32", th::Array::from_vector<float>({1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN(), 3e38f}), "FLOAT",
        Json::array({num(1.5f), num(-0.1f), num(kNaN), num(3e38f)}));
  t.add("f64", th::Array::from_vector<double>({0.1, kNaN, -kInf, -0.0}), "DOUBLE",
        Json::array({num(0.1), num(kNaN), num(-kInf), num(-0.0)}));
  t.add("flag", th::Array::from_vector<bool>({true, false, false, true}), "BOOLEAN",
        Json::array({true, false, false, true}));
  // kNaT is expected as null, and -1 checks a timestamp before the epoch.
  t.add("ts", th::Array::datetime_vector({0, th::kNaT, 1700000000123456789LL, -1}), "TIMESTAMP_NS",
        Json::array({"0", nullptr, "1700000000123456789", "-1"}));
  // In this object column, both the absent value and the NaN value are expected back as null.
  t.add("text", th::Array::from_values({th::Value("a"), th::Value(), th::Value(kNaN), th::Value("é ü ∑")}), "VARCHAR",
        Json::array({"a", nullptr, nullptr, "é ü ∑"}));
  th::Array fixed(th::DType::Unicode, th::Shape{4}, 3);
  fixed.set_text(0, "abc");
  // The empty string in row 1 must come back as "", not as null.
  fixed.set_text(1, "");
  fixed.set_text(2, "ñ");
  fixed.set_text(3, "x y");
  t.add("fixed_text", fixed, "VARCHAR", Json::array({"abc", "", "ñ", "x y"}));
  t.add("obj_int", th::Array::from_values({th::Value(1), th::Value(), th::Value(-3), th::Value(4)}), "BIGINT",
        Json::array({"1", nullptr, "-3", "4"}));
  t.add("obj_bool", th::Array::from_values({th::Value(true), th::Value(false), th::Value(), th::Value(true)}),
        "BOOLEAN", Json::array({true, false, nullptr, true}));
  // Unlike f64, where NaN is kept as "NaN", a NaN inside an object column is expected as null,
  // like the absent row. The integer 1 is expected as the double 1.
  t.add("obj_num", th::Array::from_values({th::Value(1), th::Value(2.5), th::Value(), th::Value(kNaN)}), "DOUBLE",
        Json::array({num(1), num(2.5), nullptr, nullptr}));
  return t;
}

/// 2500 rows, cut into row groups of 1000 and small pages; a dictionary text column, a text
/// column of distinct long values (plain), nullable integers.
Table paged_table() {
  Table t;
  const std::size_t n = 2500;
  std::vector<std::int64_t> id(n);
  std::vector<double> x(n);
  std::vector<th::Value> cat(n), mid(n), uniq(n), maybe(n);
  Json jid = Json::array(), jx = Json::array(), jcat = Json::array(), jmid = Json::array(), juniq = Json::array(),
       jmaybe = Json::array();
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  for (std::size_t i = 0; i < n; ++i) {
    // Multiplying by 7919 modulo 10007 scatters the ids, and subtracting 5000 adds negatives. For
    // example, i=2 gives 15838 mod 10007 = 5831, so id 831.
    id[i] = static_cast<std::int64_t>(i * 7919 % 10007) - 5000;
    x[i] = std::sin(static_cast<double>(i)) * 1e3;
    // Every 11th row is absent, and five repeated words keep the column small enough for a
    // dictionary.
    cat[i] = i % 11 == 0 ? th::Value() : th::Value(words[i % 5]);
    mid[i] = th::Value("m" + std::to_string(i * 7 % 300));  // 9-bit indices over several pages
    jmid.push_back(mid[i].text());
    // The row number plus a 40-character run makes each value distinct and long, so no dictionary
    // is expected for this column.
    uniq[i] = th::Value("row " + std::to_string(i) + " " + std::string(40, static_cast<char>('a' + i % 26)));
    // Every third row is absent, and the others are expected as the decimal text of i.
    maybe[i] = i % 3 == 0 ? th::Value() : th::Value(static_cast<std::int64_t>(i));
    jid.push_back(std::to_string(id[i]));
    jx.push_back(num(x[i]));
    jcat.push_back(cat[i].is_absent() ? Json(nullptr) : Json(cat[i].text()));
    juniq.push_back(uniq[i].text());
    jmaybe.push_back(maybe[i].is_absent() ? Json(nullptr) : Json(std::to_string(i)));
  }
  t.add("id", th::Array::from_vector(id), "BIGINT", jid);
  t.add("x", th::Array::from_vector(x), "DOUBLE", jx);
  t.add("cat", th::Array::from_values(cat), "VARCHAR", jcat);
  t.add("mid", th::Array::from_values(mid), "VARCHAR", jmid);
  t.add("uniq", th::Array::from_values(uniq), "VARCHAR", juniq);
  t.add("maybe", th::Array::from_values(maybe), "BIGINT", jmaybe);
  return t;
}

// Writes the table and returns its manifest entry, built from the table's expectations and the
// options used.
Json write(const Table& t, const std::filesystem::path& dir, const std::string& file, th::ParquetWriteOptions o,
           const th::ParquetTableMetadata& meta, Json extra = Json::object()) {
  th::write_parquet_table(t.names, t.columns, dir / file, o, meta);
  Json entry{{"file", file},
             {"rows", t.rows},
             {"columns", t.expect},
             {"index", o.index},
             {"compression", o.compression ? *o.compression : "none"}};
  // Extra keys are copied last, so a key with a base name would replace that base entry.
  for (auto& [k, v] : extra.items()) entry[k] = v;
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: parquet_write_matrix OUT_DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // OUT_DIR is created if it does not exist yet.
  std::filesystem::create_directories(dir);
  Json manifest = Json::array();
  try {
    const Table types = types_table();
    // The types table is written once per codec name, and once more below with compression left
    // unset.
    for (const char* codec : {"snappy", "gzip", "zstd", "lz4", "brotli", "none"}) {
      th::ParquetWriteOptions o;
      o.compression = std::string(codec);
      manifest.push_back(write(types, dir, std::string("types_") + codec + ".parquet", o, {}));
    }
    th::ParquetWriteOptions none;
    none.compression = std::nullopt;
    manifest.push_back(write(types, dir, "types_absent_codec.parquet", none, {}));

    const Table paged = paged_table();
    th::ParquetWriteOptions small;
    // 2500 rows in groups of 1000 make 3 row groups (1000, 1000, 500), the count recorded below.
    // 512-byte pages split each column chunk into several pages.
    small.row_group_rows = 1000;
    small.data_page_bytes = 512;
    th::ParquetTableMetadata meta;
    // Each of these keys must read back as listed in the entry's "metadata".
    meta.insert_or_assign("source_name", th::Value("run_01.csv"));
    meta.insert_or_assign("has_header", th::Value(true));
    meta.insert_or_assign("header", th::Value(th::Sequence{th::Value("id"), th::Value("x")}));
    meta.insert_or_assign("fs", th::Value(1000.0));
    manifest.push_back(write(paged, dir, "paged.parquet", small, meta,
                             Json{{"row_groups", 3},
                                  {"dictionary", Json::array({"cat", "mid"})},
                                  {"plain", Json::array({"uniq"})},
                                  {"metadata", Json{{"source_name", "run_01.csv"},
                                                    {"has_header", true},
                                                    {"header", Json::array({"id", "x"})},
                                                    {"fs", 1000.0}}}}));
    // Keeps small's row groups and pages, adds the index column and zstd, and turns off
    // dictionaries, so cat and mid are expected plain too.
    th::ParquetWriteOptions with_index = small;
    with_index.index = true;
    with_index.use_dictionary = false;
    with_index.compression = std::string("zstd");
    manifest.push_back(write(paged, dir, "paged_index_plain.parquet", with_index, {},
                             Json{{"row_groups", 3}, {"plain", Json::array({"cat", "mid", "uniq"})}}));

    // A text column holding bytes that are not UTF-8 is declared as byte strings.
    Table blob;
    // The byte E9 in "caf\xe9" does not form valid UTF-8, so the whole column is expected as BLOB.
    // Even "ok" is expected as hex 6F6B, and "caf\xe9" as 636166E9.
    blob.add("bad", th::Array::from_values({th::Value("ok"), th::Value(std::string("caf\xe9")), th::Value()}), "BLOB",
             Json::array({"6F6B", "636166E9", nullptr}));
    blob.add("bytes",
             th::Array::from_values(
                 {th::Value(th::ByteString{std::string("\0\x01", 2)}), th::Value(), th::Value(th::ByteString{"z"})}),
             "BLOB", Json::array({"0001", nullptr, "7A"}));
    manifest.push_back(write(blob, dir, "blob.parquet", {}, {}));

    // A merged table (column table): integers and booleans with missing values, a zoned
    // timestamp in microseconds and one in seconds.
    {
      th::ColumnTable ct;
      ct.n_rows = 3;
      // Builds a Column in which each 0 in valid marks that row as missing.
      auto column = [](const char* name, th::ColumnKind kind, th::Array values, std::vector<std::uint8_t> valid) {
        th::Column c;
        c.name = name;
        c.kind = kind;
        c.values = std::move(values);
        c.valid = std::move(valid);
        return c;
      };
      ct.columns.push_back(
          column("n", th::ColumnKind::Integer, th::Array::from_vector<std::int16_t>({7, 0, -3}), {1, 0, 1}));
      ct.columns.push_back(
          column("b", th::ColumnKind::Boolean, th::Array::from_vector<bool>({true, false, true}), {1, 1, 0}));
      ct.columns.push_back(
          column("x", th::ColumnKind::Floating, th::Array::from_vector<double>({0.5, 0, 2}), {1, 0, 1}));
      // The valid mask is empty, yet all three rows are expected present.
      ct.columns.push_back(
          column("zoned", th::ColumnKind::Timestamp, th::Array::from_vector<std::int64_t>({1, 2, 3}), {}));
      // unit_ns 1000 makes the values microseconds, so 1, 2, 3 are expected as 1000, 2000, 3000
      // ns. The timezone makes the column TIMESTAMP WITH TIME ZONE.
      ct.columns.back().unit_ns = 1000;
      ct.columns.back().timezone = "UTC";
      ct.columns.push_back(column("sec", th::ColumnKind::Timestamp,
                                  th::Array::from_vector<std::int64_t>({-1, 0, 1700000000}), {1, 1, 0}));
      // Seconds: -1 is expected as -1000000000 ns, and row 2 is masked, so 1700000000 is expected
      // as null.
      ct.columns.back().unit_ns = 1000000000;
      // Row 0 is masked out, and row 2 is an absent value, so only "q" is expected.
      ct.columns.push_back(column("s", th::ColumnKind::Other,
                                  th::Array::from_values({th::Value("p"), th::Value("q"), th::Value()}), {0, 1, 1}));
      th::write_parquet_table(ct, dir / "column_table.parquet");
      Json cols = Json::object();
      cols["n"] = Json{{"type", "SMALLINT"}, {"values", Json::array({"7", nullptr, "-3"})}};
      cols["b"] = Json{{"type", "BOOLEAN"}, {"values", Json::array({true, false, nullptr})}};
      cols["x"] = Json{{"type", "DOUBLE"}, {"values", Json::array({0.5, nullptr, 2.0})}};
      cols["zoned"] = Json{{"type", "TIMESTAMP WITH TIME ZONE"}, {"values", Json::array({"1000", "2000", "3000"})}};
      cols["sec"] = Json{{"type", "TIMESTAMP"}, {"values", Json::array({"-1000000000", "0", nullptr})}};
      cols["s"] = Json{{"type", "VARCHAR"}, {"values", Json::array({nullptr, "q", nullptr})}};
      // Built by hand, because the write helper takes a Table and this file comes from the
      // ColumnTable overload.
      manifest.push_back(Json{{"file", "column_table.parquet"},
                              {"rows", 3},
                              {"columns", cols},
                              {"index", false},
                              {"compression", "snappy"}});
    }

    // Columns that repeat one number on every row (a raw signal's fs, dt and T), over
    // several row groups, beside an ordinary column.
    {
      Table sig;
      std::vector<std::int16_t> v(2500);
      Json jv = Json::array();
      for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<std::int16_t>(i % 300 - 150);
        jv.push_back(std::to_string(v[i]));
      }
      sig.add("signal", th::Array::from_vector(v), "SMALLINT", jv);
      // Each constant is written as a column repeating one double on every row. -0.0 and NaN check
      // that the sign and the NaN survive.
      const std::vector<th::ParquetConstantColumn> constants{{"fs", 1000.0}, {"zero", -0.0}, {"none", kNaN}};
      th::write_parquet_table(sig.names, sig.columns, constants, dir / "constants.parquet", small, {});
      for (const auto& c : constants) sig.expect[c.name] = Json{{"type", "DOUBLE"}, {"values", Json::array()}};
      // The expectation for every constant gets one copy of its value per signal row, 2500 in all.
      for (std::size_t i = 0; i < v.size(); ++i)
        for (const auto& c : constants) sig.expect[c.name]["values"].push_back(num(c.value));
      manifest.push_back(Json{{"file", "constants.parquet"},
                              {"rows", v.size()},
                              {"columns", sig.expect},
                              {"index", false},
                              {"compression", "snappy"},
                              {"row_groups", 3},
                              {"dictionary", Json::array({"fs", "zero", "none"})}});
    }

    Table empty;
    // A zero-row table with a float64 column of shape {0} and an empty object column; no row
    // groups are expected.
    empty.add("a", th::Array(th::DType::Float64, th::Shape{0}), "DOUBLE", Json::array());
    empty.add("s", th::Array::from_values({}), "VARCHAR", Json::array());
    manifest.push_back(write(empty, dir, "empty.parquet", {}, {}, Json{{"row_groups", 0}}));
  } catch (const std::exception& e) {
    std::cerr << th::failure_line(e) << "\n";
    return 1;
  }
  // Written only after every file succeeded, because a failure returns status 1 first and leaves
  // no manifest.
  std::ofstream(dir / "manifest.json") << manifest.dump(2) << "\n";
  return 0;
}
