// Files we write, read back by our own reader: names, types, values and nulls, across row
// groups, pages, dictionary and plain text, every codec.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

namespace th = Tavelin_Halvern;
namespace fs = std::filesystem;

namespace {

using V = th::Value;
// Quiet NaN shared by the fixture and the checks: it fills float gaps, marks NaN text entries, and
// stands for the nulls that nullable integers must read back as.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// names holds the write order, which the reader's variable_names must repeat exactly; n is the row
// count that every column in columns shares.
struct Fixture {
  std::vector<std::string> names;
  th::VariableMap columns;
  std::size_t n = 0;
};

/// 2500 rows of every writable type; nulls and NaN scattered; a text column of few values
/// (dictionary) and one of distinct values (plain).
Fixture table() {
  Fixture f;
  // With row_group_rows set to 1000 in the codec test, 2500 rows split into groups of 1000, 1000
  // and 500, so the last group is partial.
  f.n = 2500;
  const std::size_t n = f.n;
  std::vector<std::int8_t> i8(n);
  std::vector<std::int16_t> i16(n);
  std::vector<std::int32_t> i32(n);
  std::vector<std::int64_t> i64(n);
  std::vector<std::uint8_t> u8(n);
  std::vector<std::uint16_t> u16(n);
  std::vector<std::uint32_t> u32(n);
  std::vector<std::uint64_t> u64(n);
  std::vector<float> f32(n);
  std::vector<double> f64(n);
  std::vector<bool> flag(n);
  std::vector<std::int64_t> ts(n);
  std::vector<V> cat(n), uniq(n), maybe_int(n), maybe_bool(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::int64_t>(i);
    // Cycles through the whole int8 range: row 0 gives -128 and row 255 gives 127, then it
    // repeats.
    i8[i] = static_cast<std::int8_t>(k % 256 - 128);
    i16[i] = static_cast<std::int16_t>(k * 31 - 30000);
    // Runs from -100000000 at row 0 to 2499*123457-100000000 = 208519043 at the last row, which is
    // inside int32 and crosses zero.
    i32[i] = static_cast<std::int32_t>(k * 123457 - 100000000);
    // Starts at -2^62; even the last row adds only about 7.6e12, so every value is negative and
    // large in magnitude.
    i64[i] = k * 3037000493LL - (INT64_C(1) << 62);
    u8[i] = static_cast<std::uint8_t>(k % 256);
    u16[i] = static_cast<std::uint16_t>(65535 - k);
    // The last row gives 4294967295-2499000 = 4292468295, so every value is above INT32_MAX and
    // survives only if it is kept unsigned.
    u32[i] = static_cast<std::uint32_t>(4294967295u - static_cast<std::uint32_t>(k) * 1000u);
    // Every value is above INT64_MAX, so a signed read would turn them negative; the byte
    // comparison in expect_read_back catches that.
    u64[i] = UINT64_MAX - static_cast<std::uint64_t>(k);
    // Row 0 and every 97th row are NaN; the others are k/8, which float holds exactly, so widening
    // to double compares equal.
    f32[i] = i % 97 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(k) / 8.0f;
    f64[i] = i % 89 == 0 ? kNaN : std::sin(static_cast<double>(k));
    flag[i] = i % 3 == 0;
    // Every 50th row, row 0 included, is the NaT sentinel, which must come back with the same
    // bits.
    ts[i] = i % 50 == 0 ? th::kNaT : 1700000000000000000LL + k * 1000003;
    // Row 0 and multiples of 13 are absent; other multiples of 17 are NaN. Even rows give "beta0"
    // or "beta2" and odd rows "α1" or "α3", so only four distinct texts exist and the writer
    // chooses dictionary encoding.
    cat[i] = i % 13 == 0 ? V() : i % 17 == 0 ? V(kNaN) : V(std::string(i % 2 ? "α" : "beta") + std::to_string(i % 4));
    // Every row is distinct, and the 0 to 6 trailing '!' vary the lengths, so this column is
    // written plain.
    uniq[i] = V("distinct value " + std::to_string(i) + std::string(i % 7, '!'));
    // Absent every 5th row, otherwise an int64 scalar; the typing rule turns it into float64 with
    // NaN.
    maybe_int[i] = i % 5 == 0 ? V() : V(k);
    // Absent every 7th row; booleans with nulls stay a generic Object column.
    maybe_bool[i] = i % 7 == 0 ? V() : V(i % 2 == 0);
  }
  // The name is pushed and the column inserted in one step, so the order of names matches the add
  // calls. Each name here is used once.
  auto add = [&](const std::string& name, th::Array a) {
    f.names.push_back(name);
    f.columns.insert_or_assign(name, std::move(a));
  };
  add("i8", th::Array::from_vector(i8));
  add("i16", th::Array::from_vector(i16));
  add("i32", th::Array::from_vector(i32));
  add("i64", th::Array::from_vector(i64));
  add("u8", th::Array::from_vector(u8));
  add("u16", th::Array::from_vector(u16));
  add("u32", th::Array::from_vector(u32));
  add("u64", th::Array::from_vector(u64));
  add("f32", th::Array::from_vector(f32));
  add("f64", th::Array::from_vector(f64));
  add("flag", th::Array::from_vector(flag));
  add("ts", th::Array::datetime_vector(ts));
  add("cat", th::Array::from_values(cat));
  add("uniq", th::Array::from_values(uniq));
  add("maybe_int", th::Array::from_values(maybe_int));
  add("maybe_bool", th::Array::from_values(maybe_bool));
  return f;
}

// NaN never equals itself, so two NaNs count as a match. Otherwise plain ==, under which 0.0 and
// -0.0 are equal.
bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

/// What the reader must give back for `in`: the typing rule turns float32 into float64,
/// integers with nulls into float64 with NaN; text and booleans with nulls stay generic.
void expect_read_back(const std::string& name, const th::Array& in, const th::Array& out) {
  SCOPED_TRACE(name);
  ASSERT_EQ(out.size(), in.size());
  if (in.dtype() == th::DType::Object) {
    // One integer scalar anywhere makes the whole Object column a nullable-integer column; text
    // and boolean columns hold none.
    bool any_null_int = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const V& v = in.objects()[i];
      if (v.is_scalar() && th::is_integer(v.scalar().dtype)) any_null_int = true;
    }
    if (any_null_int) {  // integers with nulls: float64, NaN for nulls
      ASSERT_EQ(out.dtype(), th::DType::Float64);
      for (std::size_t i = 0; i < in.size(); ++i) {
        const V& v = in.objects()[i];
        // Integers up to 2499 are exact in double, so an exact comparison with to_double is sound.
        // An absent input is expected to come back as NaN.
        ASSERT_TRUE(same_double(out.data<double>()[i], v.is_absent() ? kNaN : v.scalar().to_double())) << i;
      }
      return;
    }
    ASSERT_EQ(out.dtype(), th::DType::Object);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const V& v = in.objects()[i];
      const V& r = out.objects()[i];
      if (v.is_text()) {
        ASSERT_TRUE(r.is_text()) << i;
        ASSERT_EQ(r.text(), v.text()) << i;
      } else if (v.is_scalar() && v.scalar().dtype == th::DType::Bool) {
        ASSERT_TRUE(r.is_scalar()) << i;
        ASSERT_EQ(r.scalar().b, v.scalar().b) << i;
      } else {  // absent or NaN: a null
        // Absent and NaN entries in a text column are both nulls in the file, and the reader may
        // hand back either form.
        ASSERT_TRUE(r.is_absent() || r.is_nan()) << i << " " << th::value_form(r);
      }
    }
    return;
  }
  // Only float32 is widened; every other typed column, uint64 and datetime included, must keep its
  // dtype.
  const th::DType want = in.dtype() == th::DType::Float32 ? th::DType::Float64 : in.dtype();
  ASSERT_EQ(out.dtype(), want);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (th::is_floating(in.dtype())) {
      // Compares through as_double, so a float32 input checks against its widened float64 output
      // with NaNs matched.
      ASSERT_TRUE(same_double(out.as_double(i), in.as_double(i))) << i;
    } else if (in.dtype() == th::DType::Bool) {
      ASSERT_EQ(out.data<bool>()[i], in.data<bool>()[i]) << i;
    } else {
      // Integers and datetimes are compared byte for byte at their item size, so sign, width and
      // the NaT bits must all be preserved.
      ASSERT_EQ(std::memcmp(out.raw_data() + i * out.itemsize(), in.raw_data() + i * in.itemsize(), in.itemsize()), 0)
          << i;
    }
  }
}

// Each test gets its own directory under the temp path, named from the process id and the test
// name so parallel runs do not collide. It is removed both before and after the test.
class ParquetRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavelin_prt_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and test name before the directory
    // is recreated.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(ParquetRoundTrip, EveryTypeAcrossRowGroupsPagesAndCodecs) {
  const Fixture f = table();
  struct Case {
    const char* codec;
    bool dictionary;
    bool index;
  } cases[] = {{"snappy", true, false}, {"gzip", false, true},    {"zstd", true, true},
               {"lz4", true, false},    {"brotli", false, false}, {"none", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    th::ParquetWriteOptions o;
    o.compression = std::string(c.codec);
    o.use_dictionary = c.dictionary;
    // index adds an extra index column to the file; the assertion below checks that it does not
    // show up among the variables.
    o.index = c.index;
    o.row_group_rows = 1000;
    // A 700-byte page limit forces several data pages in every 1000-row chunk.
    o.data_page_bytes = 700;
    const fs::path out = dir_ / (std::string(c.codec) + ".parquet");
    th::write_parquet_table(f.names, f.columns, out, o);

    th::ReadParquetOptions ro;
    ro.register_ = false;
    const auto rec = th::read_parquet_file(out, ro);
    ASSERT_EQ(rec.variable_names, f.names);  // the index column is not a variable
    EXPECT_EQ(rec.n_samples(), f.n);
    for (const auto& name : f.names) expect_read_back(name, f.columns.at(name), rec.variables.at(name));
    // The dtypes metadata keeps the written types, so f32 is still reported as float32 although it
    // reads back as Float64.
    const auto& dtypes = rec.meta.at("dtypes").map();
    EXPECT_EQ(dtypes.at("f32").text(), "float32");
    EXPECT_EQ(dtypes.at("u64").text(), "uint64");
  }
}

TEST_F(ParquetRoundTrip, FixedWidthTextEmptyTablesAndColumnTables) {
  // Fixed-width Unicode array of 3 entries, each up to 4 characters; "ñü€x" fills the width with
  // multi-byte UTF-8 characters, and entry 1 is empty.
  th::Array fixed(th::DType::Unicode, th::Shape{3}, 4);
  fixed.set_text(0, "ab");
  fixed.set_text(1, "");
  fixed.set_text(2, "ñü€x");
  th::VariableMap m;
  m.insert_or_assign("fixed", fixed);
  // A 3x1 column is accepted and reads back flattened to shape {3}.
  m.insert_or_assign("matrix", th::Array::from_vector<double>({1, 2, 3}).reshaped(th::Shape{3, 1}));
  const fs::path out = dir_ / "f.parquet";
  th::write_parquet_table({"fixed", "matrix"}, m, out);
  th::ReadParquetOptions ro;
  ro.register_ = false;
  auto rec = th::read_parquet_file(out, ro);
  ASSERT_EQ(rec.variables.at("fixed").dtype(), th::DType::Object);
  EXPECT_EQ(rec.variables.at("fixed").objects()[1].text(), "");
  EXPECT_EQ(rec.variables.at("fixed").objects()[2].text(), "ñü€x");
  EXPECT_EQ(rec.variables.at("matrix").shape(), th::Shape{3});

  th::VariableMap empty;
  // A zero-row table must still write its schema: the int32 column keeps Int32 and both names come
  // back in order.
  empty.insert_or_assign("a", th::Array(th::DType::Int32, th::Shape{0}));
  empty.insert_or_assign("s", th::Array::from_values({}));
  th::write_parquet_table({"a", "s"}, empty, out);
  rec = th::read_parquet_file(out, ro);
  EXPECT_EQ(rec.variable_names, (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(rec.n_samples(), 0u);
  EXPECT_EQ(rec.variables.at("a").dtype(), th::DType::Int32);

  // A merged table: integers and booleans with missing values come back with missing values.
  th::ColumnTable t;
  t.n_rows = 3;
  th::Column a;
  a.name = "a";
  a.kind = th::ColumnKind::Integer;
  a.values = th::Array::from_vector<std::int32_t>({1, 0, 3});
  // The value at an invalid slot (0 here, false for b) is ignored; only the mask marks it missing.
  a.valid = {1, 0, 1};
  th::Column b;
  b.name = "b";
  b.kind = th::ColumnKind::Boolean;
  b.values = th::Array::from_vector<bool>({true, false, false});
  b.valid = {1, 1, 0};
  t.columns = {a, b};
  th::write_parquet_table(t, out);
  rec = th::read_parquet_file(out, ro);
  const auto& ra = rec.variables.at("a");
  // A merged integer column with a missing value follows the same rule as generic integers:
  // float64 with NaN for the missing row.
  ASSERT_EQ(ra.dtype(), th::DType::Float64);
  EXPECT_EQ(ra.data<double>()[0], 1.0);
  EXPECT_TRUE(std::isnan(ra.data<double>()[1]));
  const auto& rb = rec.variables.at("b");
  // Booleans with a missing value come back as Object, with the missing row absent rather than
  // false.
  ASSERT_EQ(rb.dtype(), th::DType::Object);
  EXPECT_TRUE(rb.objects()[0].scalar().b);
  EXPECT_FALSE(rb.objects()[1].scalar().b);
  EXPECT_TRUE(rb.objects()[2].is_absent());
}

TEST_F(ParquetRoundTrip, TextColumnsReadBackCompactAcrossRowGroups) {
  // With row_group_rows at 1000, the 6000 rows make six row groups.
  const std::size_t n = 6000;
  // The words cover an empty text, multi-byte UTF-8 and a 3000-byte entry that is close to the
  // 4000-byte page limit.
  const std::vector<std::string> words = {"", "alpha", "Grüße", "温度 µV", std::string(3000, 'L')};
  // Each row group meets the words in another order, so their dictionaries differ.
  std::vector<V> cat(n), many(n), distinct(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t group = i / 1000;
    // The word index is (i*(group+1)+group) % 5. Row 0 in group 0 gives 0, the empty word; row
    // 1000 in group 1 gives 2001 % 5 = 1, "alpha". Rows with i % 11 == 3 are absent.
    cat[i] = i % 11 == 3 ? V() : V(words[(i * (group + 1) + group) % words.size()]);
    // (i*7919) % 2500 gives at most 2500 distinct entries, each repeated across groups.
    many[i] = V("entry " + std::to_string((i * 7919) % 2500));
    // Every 5th row is absent; the others are unique, with up to 299 'x' padding, so lengths vary
    // widely.
    distinct[i] = i % 5 == 0 ? V() : V(std::to_string(i) + std::string(i % 300, 'x'));
  }
  th::VariableMap columns;
  columns.insert_or_assign("cat", th::Array::from_values(cat));
  columns.insert_or_assign("many", th::Array::from_values(many));
  columns.insert_or_assign("distinct", th::Array::from_values(distinct));
  const std::vector<std::string> names = {"cat", "many", "distinct"};
  th::ParquetWriteOptions o;
  o.row_group_rows = 1000;
  o.data_page_bytes = 4000;
  const fs::path out = dir_ / "texts.parquet";
  th::write_parquet_table(names, columns, out, o);
  th::ReadParquetOptions ro;
  ro.register_ = false;
  const auto rec = th::read_parquet_file(out, ro);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const th::Array& a = rec.variables.at(name);
    // The reader must hand back every text column in its compact text form, not as generic
    // objects.
    ASSERT_NE(a.text_column(), nullptr);
    const th::Array& in = columns.at(name);
    ASSERT_EQ(a.size(), in.size());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(th::value_form(a.element(i)), th::value_form(in.element(i))) << i;
  }
  // The cat column stays dictionary-encoded after reading even though each row group carried a
  // different dictionary.
  EXPECT_TRUE(rec.variables.at("cat").text_column()->dictionary_encoded());
}

// A dictionary-encoded compact column is written from its codes: the file must be the one its
// texts give as generic values, byte for byte, whatever the dictionary holds.
TEST_F(ParquetRoundTrip, CodedTextColumnsWriteTheBytesOfTheirTexts) {
  // Builds a compact text column: the dictionary bytes are concatenated and each entry's end
  // offset is appended. Codes index the dictionary, and valid marks the nulls; an empty valid is
  // passed for the no-nulls case.
  auto coded = [](std::vector<std::string> dict, std::vector<std::uint32_t> codes, std::vector<std::uint8_t> valid) {
    th::TextColumn c;
    for (const auto& d : dict) {
      c.bytes += d;
      c.offsets.push_back(c.bytes.size());
    }
    c.codes = std::move(codes);
    c.valid = std::move(valid);
    return th::Array::from_text_column(std::move(c));
  };
  const std::size_t n = 5000;
  std::vector<std::uint32_t> dup_codes(n), wide_codes(n), huge_codes(n);
  std::vector<std::uint8_t> valid(n);
  std::vector<std::string> huge_dict;
  // 60000 entries, far more than the 1000 rows of any row group can use.
  for (std::size_t i = 0; i < 60000; ++i) huge_dict.push_back("entry " + std::to_string(i * 7));
  for (std::size_t i = 0; i < n; ++i) {
    // (i*7) % 4 cycles through 3, 2, 1, 0, so the rows use both copies of the duplicated text "a".
    dup_codes[i] = static_cast<std::uint32_t>((i * 7) % 4);
    wide_codes[i] = static_cast<std::uint32_t>(i % 300);
    huge_codes[i] = static_cast<std::uint32_t>((i * 7919) % huge_dict.size());
    // Rows with i % 9 == 4 (4, 13, 22, and so on) are nulls.
    valid[i] = i % 9 == 4 ? 0 : 1;
  }
  std::vector<std::string> wide_dict;
  // 300 distinct entries padded with up to 39 'x', large enough that the 2000-byte dictionary
  // limit is crossed within a chunk.
  for (std::size_t i = 0; i < 300; ++i) wide_dict.push_back("w" + std::to_string(i) + std::string(i % 40, 'x'));
  struct Case {
    const char* name;
    th::Array column;
    std::size_t dictionary_page_bytes;
  } cases[] = {
      // Entries 0 and 2 are the same text (a reader replacing invalid UTF-8 can make such pairs).
      {"duplicates", coded({"a", "Grüße", "a", ""}, dup_codes, valid), 1u << 20},
      {"no_nulls", coded({"a", "Grüße", "a", ""}, dup_codes, {}), 1u << 20},
      // The chunk dictionary passes its byte limit part-way: the chunk falls back to plain.
      {"over_the_limit", coded(wide_dict, wide_codes, valid), 2000},
      // A dictionary far larger than a row group: rows are looked up by their texts instead.
      {"huge_dictionary", coded(huge_dict, huge_codes, valid), 1u << 20},
  };
  // Reads a whole file as bytes for the byte-for-byte comparison.
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<V> values;
    // The generic twin is built from the compact column's own elements, so both hold the same
    // texts and nulls in the same rows.
    for (std::size_t i = 0; i < c.column.size(); ++i) values.push_back(c.column.element(i));
    th::ParquetWriteOptions o;
    o.row_group_rows = 1000;
    o.dictionary_page_bytes = c.dictionary_page_bytes;
    th::VariableMap compact, generic;
    compact.insert_or_assign("s", c.column);
    generic.insert_or_assign("s", th::Array::from_values(values));
    th::write_parquet_table({"s"}, compact, dir_ / "compact.parquet", o);
    th::write_parquet_table({"s"}, generic, dir_ / "generic.parquet", o);
    // Same options and same content: the compact path must produce exactly the file that the
    // generic path produces.
    EXPECT_EQ(slurp(dir_ / "compact.parquet"), slurp(dir_ / "generic.parquet"));
    th::ReadParquetOptions ro;
    ro.register_ = false;
    const th::Array back = th::read_parquet_file(dir_ / "compact.parquet", ro).variables.at("s");
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(th::value_form(back.element(i)), th::value_form(values[i])) << i;
  }
}
