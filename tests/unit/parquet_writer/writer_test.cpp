// The Parquet writer: option and column errors, file layout (schema, row groups, pages,
// dictionary, statistics), pandas and table metadata. Round trips through the reader are in
// round_trip_test.cpp; DuckDB reads our files in tests/interop/parquet_write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "parquet/thrift/metadata.hpp"

namespace th = Tavelin_Halvern;
namespace pq = Tavelin_Halvern::parquet;
namespace fs = std::filesystem;

namespace {

// Same per-test directory scheme as the round-trip tests, with its own prefix; it is cleared
// before and after each test.
class ParquetWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavelin_pw_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A Parquet file begins and ends with "PAR1"; the 4 bytes before the trailing magic give the
// footer length, and the footer sits right before them. For a 1000-byte file with length 200, the
// footer spans bytes 792 to 991. Twelve bytes is the smallest file that holds both magics and the
// length.
pq::FileMetaData footer(const fs::path& p) {
  const std::string bytes = th::read_file_bytes(p);
  EXPECT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 4), "PAR1");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
  std::uint32_t len;
  std::memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  const auto* start = reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 8 - len;
  return pq::decode_file_metadata({start, len});
}

// Returns the value of the first entry with that key, or "" for an entry without a value. A key
// that is missing records a test failure and also returns "".
std::string kv(const pq::FileMetaData& md, const std::string& key) {
  for (const auto& e : md.key_value_metadata)
    if (e.key == key) return e.value.value_or("");
  ADD_FAILURE() << "no key-value entry " << key;
  return "";
}

// Uses at() on both indexes, so an out-of-range group or column throws instead of reading past the
// end, then dereferences the chunk's metadata.
const pq::ColumnMetaData& chunk(const pq::FileMetaData& md, std::size_t group, std::size_t col) {
  return *md.row_groups.at(group).columns.at(col).meta_data;
}

// Statistics hold raw little-endian bytes; they are copied only when the size matches T, otherwise
// the zero value comes back and the comparison fails.
template <class T>
T le(const std::optional<std::string>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  T v{};
  if (bytes && bytes->size() == sizeof(T)) std::memcpy(&v, bytes->data(), sizeof(T));
  return v;
}

th::VariableMap one(const std::string& name, th::Array a) {
  th::VariableMap m;
  m.insert_or_assign(name, std::move(a));
  return m;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Refusal happens before any output exists: the exact message, no file at the target, and
// validate_parquet_write_options rejects the same options on its own.
TEST_F(ParquetWriter, UnknownCodecOrEngineIsRefusedBeforeWriting) {
  struct Case {
    std::optional<std::string> compression;
    std::string engine;
    std::string message;
  } cases[] = {
      {"lzo", "auto",
       "Unsupported Parquet compression 'lzo'. Accepted: ['snappy', 'gzip', 'zstd', 'lz4', 'brotli', 'none']"},
      {"", "auto", "Unsupported Parquet compression ''. Accepted: ['snappy', 'gzip', 'zstd', 'lz4', 'brotli', 'none']"},
      {"snappy", "pyarrow", "Unsupported Parquet engine 'pyarrow'. Accepted: ['auto', 'tavelin']"},
  };
  for (const auto& c : cases) {
    th::ParquetWriteOptions o;
    o.compression = c.compression;
    o.engine = c.engine;
    const fs::path out = dir_ / "x.parquet";
    try {
      th::write_parquet_table({"a"}, one("a", th::Array::from_vector<double>({1.0})), out, o);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const th::InvalidValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_THROW(th::validate_parquet_write_options(o), th::InvalidValueError);
  }
}

TEST_F(ParquetWriter, EveryCodecNameSelectsItsCodec) {
  // Names match regardless of case ("GZIP", "Brotli"); "lz4" selects LZ4_RAW, and an absent name
  // means uncompressed.
  const std::pair<std::optional<std::string>, pq::CompressionCodec> cases[] = {
      {"snappy", pq::CompressionCodec::SNAPPY},
      {"GZIP", pq::CompressionCodec::GZIP},
      {"zstd", pq::CompressionCodec::ZSTD},
      {"lz4", pq::CompressionCodec::LZ4_RAW},
      {"Brotli", pq::CompressionCodec::BROTLI},
      {"none", pq::CompressionCodec::UNCOMPRESSED},
      {std::nullopt, pq::CompressionCodec::UNCOMPRESSED},
  };
  std::vector<double> values(5000);
  // A repetitive column (values 0 to 16) gives each codec something to compress.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 17);
  for (const auto& [name, codec] : cases) {
    th::ParquetWriteOptions o;
    o.compression = name;
    o.engine = th::PARQUET_ENGINE_NAME;
    const fs::path out = dir_ / "c.parquet";
    th::write_parquet_table({"a"}, one("a", th::Array::from_vector(values)), out, o);
    EXPECT_EQ(chunk(footer(out), 0, 0).codec, codec) << name.value_or("absent");
  }
}

// Each bad column is named 'z' and placed after a valid column, so the error must name it and no
// file may be left behind.
TEST_F(ParquetWriter, ColumnsParquetCannotHoldAreRefusedByName) {
  using V = th::Value;
  struct Case {
    th::Array column;
    std::string message;
  } cases[] = {
      {th::Array(th::DType::Complex128, th::Shape{2}),
       "Cannot write column 'z' to Parquet: complex values are not supported (complex128)"},
      {th::Array::from_values({V("a"), V(th::Scalar::of(std::complex<double>(1, 2)))}),
       "Cannot write column 'z' to Parquet: complex values are not supported"},
      {th::Array::from_values({V("a"), V(1.5)}), "Cannot write column 'z' to Parquet: it mixes text and numbers"},
      {th::Array::from_values({V(true), V(2)}), "Cannot write column 'z' to Parquet: it mixes booleans and numbers"},
      {th::Array::from_values({V("a"), V(th::Sequence{V(1)})}),
       "Cannot write column 'z' to Parquet: element 1 is not a single value ([1])"},
  };
  for (const auto& c : cases) {
    th::VariableMap m = one("ok", th::Array::from_vector<double>({1, 2}));
    m.insert_or_assign("z", c.column);
    try {
      th::write_parquet_table({"ok", "z"}, m, dir_ / "x.parquet");
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const th::InvalidValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(fs::exists(dir_ / "x.parquet"));
  }
}

TEST_F(ParquetWriter, TableShapeErrors) {
  th::VariableMap m = one("a", th::Array::from_vector<double>({1, 2, 3}));
  m.insert_or_assign("b", th::Array::from_vector<std::int64_t>({1, 2}));
  // Columns of 3 and 2 rows cannot form a table.
  EXPECT_THROW(th::write_parquet_table({"a", "b"}, m, dir_ / "x.parquet"), th::InvalidValueError);
  // A duplicated name is refused.
  EXPECT_THROW(th::write_parquet_table({"a", "a"}, m, dir_ / "x.parquet"), th::InvalidValueError);
  try {
    // An unknown name raises MissingKeyError, listing the columns that are available.
    th::write_parquet_table({"a", "c"}, m, dir_ / "x.parquet");
    ADD_FAILURE();
  } catch (const th::MissingKeyError& e) {
    EXPECT_EQ(std::string(e.what()), "Column 'c' not in the table to write. Available: ['a', 'b']");
  }
  th::ParquetTableMetadata meta;
  meta.insert_or_assign("pandas", th::Value("x"));
  // "pandas" is the key the writer fills itself, so table metadata may not supply it.
  EXPECT_THROW(th::write_parquet_table({"a"}, m, dir_ / "x.parquet", {}, meta), th::InvalidValueError);
  EXPECT_FALSE(fs::exists(dir_ / "x.parquet"));
}

TEST_F(ParquetWriter, OverwriteFalseKeepsAnExistingOutput) {
  const fs::path out = dir_ / "sub" / "x.parquet";
  fs::create_directories(out.parent_path());
  // An existing file whose content must survive the refused write.
  std::ofstream(out) << "precious";
  th::ParquetWriteOptions o;
  o.overwrite = false;
  try {
    th::write_parquet_table({"a"}, one("a", th::Array::from_vector<double>({1})), out, o);
    ADD_FAILURE();
  } catch (const th::AlreadyExistsError& e) {
    EXPECT_EQ(std::string(e.what()), "Output already exists: " + th::path_text(out));
  }
  EXPECT_EQ(th::read_file_bytes(out), "precious");
  o.overwrite = true;
  // With overwrite on, the same call replaces the file and returns the output path.
  EXPECT_EQ(th::write_parquet_table({"a"}, one("a", th::Array::from_vector<double>({1})), out, o), out);
  EXPECT_EQ(footer(out).num_rows, 1);
  // A refused column leaves the earlier file as it was and no temporary file beside it.
  const std::string before = th::read_file_bytes(out);
  EXPECT_THROW(th::write_parquet_table({"z"}, one("z", th::Array(th::DType::Complex64, th::Shape{1})), out),
               th::InvalidValueError);
  EXPECT_EQ(th::read_file_bytes(out), before);
  // After the failed write, the directory holds only x.parquet, so no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ParquetWriter, CancelledJobLeavesNoFile) {
  // Several row groups, written by one thread and by the pipeline: the write stops at its first
  // check, the new target never appears, the existing one keeps its bytes, no temporary file stays.
  const fs::path fresh = dir_ / "fresh.parquet", existing = dir_ / "existing.parquet";
  std::ofstream(existing) << "precious";
  // 1000 rows at 100 rows per group give ten row groups, so a cancellation has several chances to
  // be checked.
  const auto columns = one("a", th::Array::from_vector<double>(std::vector<double>(1000, 1.5)));
  th::CancelToken token;
  // The token is cancelled before the call, so the write must stop at its first check.
  token.cancel();
  // threads 1 writes on a single thread; 0 takes the pipeline path, as the comment above says.
  for (unsigned threads : {1u, 0u}) {
    SCOPED_TRACE(threads);
    th::ParquetWriteOptions o;
    o.row_group_rows = 100;
    o.threads = threads;
    // The token is attached for the duration of this scope, and each write inside it throws
    // Cancelled.
    th::JobScope scope({.cancel = &token});
    for (const auto& out : {fresh, existing})
      EXPECT_THROW(th::write_parquet_table({"a"}, columns, out, o), th::Cancelled);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(th::read_file_bytes(existing), "precious");
    // Only existing.parquet is left in the test directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

// Every column is OPTIONAL. int8, int16 and all unsigned types carry an INTEGER logical type with
// width and sign, while int32 and int64 are plain. Timestamps are nanoseconds without UTC
// adjustment, and text is STRING with UTF8. An all-null generic column is typed as string with
// pandas type "empty", and generic integers, booleans and datetimes with nulls keep their own
// physical types.
TEST_F(ParquetWriter, SchemaCarriesEachTypeWithItsAnnotations) {
  using V = th::Value;
  struct Case {
    th::Array column;
    pq::Type type;
    std::int16_t logical;  // LogicalType kind, 0 none
    int bits;
    bool is_signed;
    std::optional<pq::ConvertedType> converted;
    std::string pandas_type;
  } cases[] = {
      {th::Array::from_vector<double>({1}), pq::Type::DOUBLE, 0, 0, true, {}, "float64"},
      {th::Array::from_vector<float>({1}), pq::Type::FLOAT, 0, 0, true, {}, "float32"},
      {th::Array::from_vector<std::int8_t>({1}), pq::Type::INT32, pq::LogicalType::INTEGER, 8, true,
       pq::ConvertedType::INT_8, "int8"},
      {th::Array::from_vector<std::int16_t>({1}), pq::Type::INT32, pq::LogicalType::INTEGER, 16, true,
       pq::ConvertedType::INT_16, "int16"},
      {th::Array::from_vector<std::int32_t>({1}), pq::Type::INT32, 0, 0, true, {}, "int32"},
      {th::Array::from_vector<std::int64_t>({1}), pq::Type::INT64, 0, 0, true, {}, "int64"},
      {th::Array::from_vector<std::uint8_t>({1}), pq::Type::INT32, pq::LogicalType::INTEGER, 8, false,
       pq::ConvertedType::UINT_8, "uint8"},
      {th::Array::from_vector<std::uint16_t>({1}), pq::Type::INT32, pq::LogicalType::INTEGER, 16, false,
       pq::ConvertedType::UINT_16, "uint16"},
      {th::Array::from_vector<std::uint32_t>({1}), pq::Type::INT32, pq::LogicalType::INTEGER, 32, false,
       pq::ConvertedType::UINT_32, "uint32"},
      {th::Array::from_vector<std::uint64_t>({1}), pq::Type::INT64, pq::LogicalType::INTEGER, 64, false,
       pq::ConvertedType::UINT_64, "uint64"},
      {th::Array::from_vector<bool>({true}), pq::Type::BOOLEAN, 0, 0, true, {}, "bool"},
      {th::Array::datetime_vector({1}), pq::Type::INT64, pq::LogicalType::TIMESTAMP, 0, true, {}, "datetime"},
      {th::Array::from_values({V("a")}), pq::Type::BYTE_ARRAY, pq::LogicalType::STRING, 0, true,
       pq::ConvertedType::UTF8, "unicode"},
      {th::Array::from_values({V()}), pq::Type::BYTE_ARRAY, pq::LogicalType::STRING, 0, true, pq::ConvertedType::UTF8,
       "empty"},
      {th::Array::from_values({V(th::ByteString{"\x01"})}), pq::Type::BYTE_ARRAY, 0, 0, true, {}, "bytes"},
      {th::Array::from_values({V(2), V()}), pq::Type::INT64, 0, 0, true, {}, "int64"},
      {th::Array::from_values({V(true), V()}), pq::Type::BOOLEAN, 0, 0, true, {}, "bool"},
      {th::Array::from_values({V(th::Scalar::datetime(5)), V()}),
       pq::Type::INT64,
       pq::LogicalType::TIMESTAMP,
       0,
       true,
       {},
       "datetime"},
  };
  for (const auto& c : cases) {
    const fs::path out = dir_ / "s.parquet";
    th::write_parquet_table({"c"}, one("c", c.column), out);
    const auto md = footer(out);
    // Two schema entries: the root and the single column.
    ASSERT_EQ(md.schema.size(), 2u);
    const auto& e = md.schema[1];
    SCOPED_TRACE(c.column.dtype_name() + " " + c.pandas_type);
    EXPECT_EQ(e.name, "c");
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.repetition_type, pq::Repetition::OPTIONAL);
    EXPECT_EQ(e.converted_type, c.converted);
    // A logical kind of 0 stands for no logical type at all.
    EXPECT_EQ(e.logical_type ? e.logical_type->kind : 0, c.logical);
    if (c.logical == pq::LogicalType::INTEGER) {
      EXPECT_EQ(e.logical_type->bit_width, c.bits);
      EXPECT_EQ(e.logical_type->is_signed, c.is_signed);
    }
    if (c.logical == pq::LogicalType::TIMESTAMP) {
      EXPECT_EQ(e.logical_type->unit, pq::TimeUnit::NANOS);
      EXPECT_FALSE(e.logical_type->is_adjusted_to_utc);
    }
    const auto pandas = nlohmann::json::parse(kv(md, "pandas"));
    EXPECT_EQ(pandas["columns"][0]["pandas_type"], c.pandas_type);
  }
}

TEST_F(ParquetWriter, RowGroupsPagesAndStatistics) {
  using V = th::Value;
  const std::size_t n = 25;
  std::vector<std::int8_t> i8(n);
  std::vector<std::uint32_t> u32(n);
  std::vector<double> f(n);
  std::vector<V> text(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Group 0 holds -12 to -3.
    i8[i] = static_cast<std::int8_t>(static_cast<int>(i) - 12);
    u32[i] = i == 3 ? 4000000000u : static_cast<std::uint32_t>(i);  // above INT32_MAX: unsigned order
    // Rows 0, 4, 8 and so on are NaN. Group 0's other rows give -19 to -11. In group 2, rows 20
    // and 24 are NaN, row 21 is set to 0 below, and rows 22 and 23 give 2 and 3.
    f[i] = i % 4 == 0 ? kNaN : static_cast<double>(i) - 20.0;
    // In group 0, rows 0 and 5 are absent (null_count 2); the others map i % 7 to letters
    // 'c','d','e','f','h','b','c','d', so the minimum is "b" and the maximum "h".
    text[i] = i % 5 == 0 ? V() : V(std::string(1, static_cast<char>('b' + i % 7)));
  }
  f[21] = 0.0;
  th::VariableMap m;
  m.insert_or_assign("i8", th::Array::from_vector(i8));
  m.insert_or_assign("u32", th::Array::from_vector(u32));
  m.insert_or_assign("f", th::Array::from_vector(f));
  m.insert_or_assign("t", th::Array::from_values(text));
  // Group 0 holds one NaT and a minimum of -7 at row 2. Group 2 (rows 20-24) holds 17, 18, 19, 20
  // and a NaT.
  m.insert_or_assign("ts", th::Array::datetime_vector({5,  th::kNaT, -7, 9,  1,  2,  3,  4,  5,  6,  7,  8,       9,
                                                       10, 11,       12, 13, 14, 15, 16, 17, 18, 19, 20, th::kNaT}));
  th::ParquetWriteOptions o;
  // 25 rows at 10 per group give groups of 10, 10 and 5 rows.
  o.row_group_rows = 10;
  o.data_page_bytes = 16;  // several pages per chunk
  const fs::path out = dir_ / "rg.parquet";
  th::write_parquet_table({"i8", "u32", "f", "t", "ts"}, m, out, o);
  const auto md = footer(out);

  EXPECT_EQ(md.num_rows, 25);
  ASSERT_EQ(md.row_groups.size(), 3u);
  EXPECT_EQ(md.row_groups[0].num_rows, 10);
  EXPECT_EQ(md.row_groups[2].num_rows, 5);
  for (const auto& rg : md.row_groups) ASSERT_EQ(rg.columns.size(), 5u);

  // Group 0: rows 0-9.
  EXPECT_EQ(le<std::int32_t>(chunk(md, 0, 0).statistics->min_value), -12);
  EXPECT_EQ(le<std::int32_t>(chunk(md, 0, 0).statistics->max_value), -3);
  EXPECT_EQ(chunk(md, 0, 0).statistics->null_count, 0);
  EXPECT_EQ(le<std::uint32_t>(chunk(md, 0, 1).statistics->min_value), 0u);
  EXPECT_EQ(le<std::uint32_t>(chunk(md, 0, 1).statistics->max_value), 4000000000u);
  EXPECT_EQ(le<double>(chunk(md, 0, 2).statistics->min_value), -19.0);  // NaN left out
  EXPECT_EQ(le<double>(chunk(md, 0, 2).statistics->max_value), -11.0);
  EXPECT_EQ(chunk(md, 0, 2).statistics->null_count, 0);  // NaN is a value
  EXPECT_EQ(chunk(md, 0, 3).statistics->min_value, "b");
  EXPECT_EQ(chunk(md, 0, 3).statistics->max_value, "h");
  EXPECT_EQ(chunk(md, 0, 3).statistics->null_count, 2);
  EXPECT_EQ(le<std::int64_t>(chunk(md, 0, 4).statistics->min_value), -7);
  EXPECT_EQ(chunk(md, 0, 4).statistics->null_count, 1);
  // Group 2: rows 20-24; a zero maximum is written as +0, the NaT is a null.
  EXPECT_EQ(le<double>(chunk(md, 2, 2).statistics->max_value), 3.0);
  EXPECT_EQ(le<double>(chunk(md, 2, 2).statistics->min_value), 0.0);
  // The zero minimum is stored as -0.0, which compares equal to 0.0; only the sign bit shows it.
  EXPECT_TRUE(std::signbit(le<double>(chunk(md, 2, 2).statistics->min_value)));
  EXPECT_EQ(chunk(md, 2, 4).statistics->null_count, 1);
  // num_values counts the null row too, so it equals the 5 rows of the group.
  EXPECT_EQ(chunk(md, 2, 4).num_values, 5);

  // Chunks lie one after the other, and every chunk starts where its metadata says.
  std::int64_t expect = 4;
  for (const auto& rg : md.row_groups)
    for (const auto& cc : rg.columns) {
      const auto& cm = *cc.meta_data;
      EXPECT_EQ(cm.dictionary_page_offset.value_or(cm.data_page_offset), expect);
      expect += cm.total_compressed_size;
    }
}

TEST_F(ParquetWriter, TextIsDictionaryEncodedOnlyWhereItPays) {
  using V = th::Value;
  std::vector<V> few(3000), distinct(3000);
  for (std::size_t i = 0; i < few.size(); ++i) {
    // Three distinct words over 3000 rows make a dictionary worthwhile; 3000 distinct texts do
    // not.
    few[i] = V(i % 3 == 0 ? "alpha" : i % 3 == 1 ? "beta" : "gamma");
    distinct[i] = V("value number " + std::to_string(i));
  }
  th::VariableMap m;
  m.insert_or_assign("few", th::Array::from_values(few));
  m.insert_or_assign("distinct", th::Array::from_values(distinct));
  auto encodings = [](const pq::ColumnMetaData& c) {
    std::vector<pq::Encoding> e = c.encodings;
    return std::find(e.begin(), e.end(), pq::Encoding::RLE_DICTIONARY) != e.end();
  };
  const fs::path out = dir_ / "d.parquet";
  th::write_parquet_table({"few", "distinct"}, m, out);
  auto md = footer(out);
  EXPECT_TRUE(encodings(chunk(md, 0, 0)));
  EXPECT_TRUE(chunk(md, 0, 0).dictionary_page_offset.has_value());
  EXPECT_FALSE(encodings(chunk(md, 0, 1)));
  EXPECT_FALSE(chunk(md, 0, 1).dictionary_page_offset.has_value());

  th::ParquetWriteOptions o;  // a dictionary beyond its limit falls back to plain
  // The three words alone take 14 bytes, beyond a 12-byte dictionary limit, so the chunk is
  // written plain.
  o.dictionary_page_bytes = 12;
  th::write_parquet_table({"few"}, m, out, o);
  EXPECT_FALSE(encodings(chunk(footer(out), 0, 0)));
  // Resets to defaults first, so only use_dictionary differs from a default write.
  o = {};
  o.use_dictionary = false;
  th::write_parquet_table({"few"}, m, out, o);
  EXPECT_FALSE(encodings(chunk(footer(out), 0, 0)));
}

TEST_F(ParquetWriter, PandasMetadataDescribesColumnsIndexAndTableMetadata) {
  using V = th::Value;
  th::VariableMap m;
  m.insert_or_assign("x", th::Array::from_vector<double>({1, 2, 3}));
  m.insert_or_assign("name", th::Array::from_values({V("a"), V(), V("c")}));
  th::ParquetTableMetadata meta;
  meta.insert_or_assign("source_path", V("data/run 1.csv"));
  meta.insert_or_assign("has_header", V(true));
  meta.insert_or_assign("header", V(th::Sequence{V("x"), V("name")}));
  meta.insert_or_assign("fs", V(kNaN));
  meta.insert_or_assign("n", V(std::int64_t{3}));
  const fs::path out = dir_ / "p.parquet";
  th::write_parquet_table({"x", "name"}, m, out, {}, meta);
  auto md = footer(out);
  using nlohmann::json;
  auto pandas = json::parse(kv(md, "pandas"));
  // Without an index column, the pandas index is a range from 0 to the row count of 3.
  EXPECT_EQ(pandas["index_columns"], json::parse(R"([{"kind":"range","name":null,"start":0,"stop":3,"step":1}])"));
  EXPECT_EQ(pandas["columns"].size(), 2u);
  EXPECT_EQ(pandas["columns"][1], json::parse(R"({"name":"name","field_name":"name","pandas_type":"unicode",
                                                   "numpy_type":"object","metadata":null})"));
  EXPECT_EQ(pandas["column_indexes"][0]["pandas_type"], "unicode");
  EXPECT_EQ(pandas["attributes"]["header"], json::parse(R"(["x","name"])"));
  // Each table metadata entry is also stored under its own key as JSON: text quoted, a boolean as
  // true, a sequence as an array, NaN as null and an integer as a bare number.
  EXPECT_EQ(kv(md, "source_path"), R"("data/run 1.csv")");
  EXPECT_EQ(kv(md, "has_header"), "true");
  EXPECT_EQ(kv(md, "header"), R"(["x","name"])");
  EXPECT_EQ(kv(md, "fs"), "null");
  EXPECT_EQ(kv(md, "n"), "3");

  th::ParquetWriteOptions o;
  o.index = true;
  th::write_parquet_table({"x", "name"}, m, out, o);
  md = footer(out);
  pandas = json::parse(kv(md, "pandas"));
  // With index on, the index becomes a real column named __index_level_0__. It is third in the
  // schema, holds 0 to 2 for the 3 rows, and has a null name in the pandas column list.
  EXPECT_EQ(pandas["index_columns"], json::parse(R"(["__index_level_0__"])"));
  EXPECT_EQ(pandas["columns"][2], json::parse(R"({"name":null,"field_name":"__index_level_0__",
                                                   "pandas_type":"int64","numpy_type":"int64","metadata":null})"));
  ASSERT_EQ(md.schema.size(), 4u);
  EXPECT_EQ(md.schema[3].name, "__index_level_0__");
  EXPECT_EQ(le<std::int64_t>(chunk(md, 0, 2).statistics->max_value), 2);
}

TEST_F(ParquetWriter, ColumnTableKeepsNullableIntegersAndZones) {
  th::ColumnTable t;
  t.n_rows = 3;
  th::Column a;
  a.name = "a";
  a.kind = th::ColumnKind::Integer;
  a.values = th::Array::from_vector<std::int16_t>({1, 0, 3});
  // The invalid middle row must appear as a null in the statistics, and the int16 values are
  // stored as INT32.
  a.valid = {1, 0, 1};
  th::Column ts;
  ts.name = "ts";
  ts.kind = th::ColumnKind::Timestamp;
  ts.values = th::Array::from_vector<std::int64_t>({1, 2, 3});
  // unit_ns 1000 selects microseconds, and the UTC timezone sets is_adjusted_to_utc.
  ts.unit_ns = 1000;
  ts.timezone = "UTC";
  th::Column sec;
  sec.name = "sec";
  sec.kind = th::ColumnKind::Timestamp;
  sec.values = th::Array::from_vector<std::int32_t>({-2, 7, 1});
  sec.unit_ns = 1000000000;  // seconds: written as milliseconds
  t.columns = {a, ts, sec};
  const fs::path out = dir_ / "t.parquet";
  th::write_parquet_table(t, out);
  const auto md = footer(out);
  EXPECT_EQ(md.schema[1].type, pq::Type::INT32);
  EXPECT_EQ(chunk(md, 0, 0).statistics->null_count, 1);
  EXPECT_EQ(md.schema[2].logical_type->unit, pq::TimeUnit::MICROS);
  EXPECT_TRUE(md.schema[2].logical_type->is_adjusted_to_utc);
  EXPECT_EQ(md.schema[3].logical_type->unit, pq::TimeUnit::MILLIS);
  EXPECT_FALSE(md.schema[3].logical_type->is_adjusted_to_utc);
  // Second values are multiplied by 1000 into milliseconds: -2 becomes -2000 and 7 becomes 7000.
  EXPECT_EQ(le<std::int64_t>(chunk(md, 0, 2).statistics->min_value), -2000);
  EXPECT_EQ(le<std::int64_t>(chunk(md, 0, 2).statistics->max_value), 7000);
  const auto pandas = nlohmann::json::parse(kv(md, "pandas"));
  // A nullable int16 column is described to pandas as "Int16" rather than "int16".
  EXPECT_EQ(pandas["columns"][0]["numpy_type"], "Int16");
  EXPECT_EQ(pandas["columns"][1]["pandas_type"], "datetimetz");
  EXPECT_EQ(pandas["columns"][1]["metadata"]["timezone"], "UTC");
}

TEST_F(ParquetWriter, TextWithInvalidUtf8IsDeclaredAsByteStrings) {
  using V = th::Value;
  th::VariableMap m;
  m.insert_or_assign("ok", th::Array::from_values({V("a"), V("b")}));
  // One invalid UTF-8 byte is enough for the whole column to lose its STRING and UTF8 annotations
  // and become "bytes" for pandas. The valid column keeps UTF8.
  m.insert_or_assign("bad", th::Array::from_values({V("fine"), V(std::string("caf\xe9"))}));
  const fs::path out = dir_ / "u.parquet";
  th::ParquetWriteOptions o;
  // The declaration must be the same whether or not the column is dictionary-encoded.
  for (bool dictionary : {true, false}) {
    o.use_dictionary = dictionary;
    th::write_parquet_table({"ok", "bad"}, m, out, o);
    const auto md = footer(out);
    EXPECT_EQ(md.schema[1].converted_type, pq::ConvertedType::UTF8);
    EXPECT_FALSE(md.schema[2].converted_type.has_value());
    EXPECT_FALSE(md.schema[2].logical_type.has_value());
    const auto pandas = nlohmann::json::parse(kv(md, "pandas"));
    EXPECT_EQ(pandas["columns"][1]["pandas_type"], "bytes");
    EXPECT_EQ(chunk(md, 0, 1).statistics->max_value, "fine");  // unsigned byte order
  }
}
