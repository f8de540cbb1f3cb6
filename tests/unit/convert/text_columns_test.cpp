// Text columns in their compact form through the writers and the CSV conversions: every output
// must be what the generic values of the same texts give, and read back as written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "hdf5/h5.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {

using Tavelin_Halvern::test::Texts;  // nullopt: absent (or NaN)

const std::string kLong = std::string(70000, 'L') + "\xc3\xa9";

// Many texts of every length up to 40, some absent: their cells span several of the writers'
// slices, so slices cut cells.
Texts many_texts() {
  Texts t;
  for (int i = 0; i < 60000; ++i)
    t.push_back(i % 11 ? std::optional<std::string>(std::string(static_cast<std::size_t>(i % 41), 'a' + i % 26))
                       : std::nullopt);
  return t;
}

// The test texts: empty, the MAT small-element sizes (1 and 2 UTF-16 units), non-ASCII in one
// and two units, long, and many.
const std::vector<Texts> kCases = {
    {"alpha", std::nullopt, "", "b", "cd", "efg", std::nullopt},
    {"", "", ""},
    {"\xc2\xb5V",
     "\xc2\xb0"
     "C",
     "\xf0\x9f\x98\x80", "\xe6\xb8\xa9\xe5\xba\xa6 x", "\xc3\xa9"},
    {kLong, std::nullopt, "short"},
    {std::nullopt, "only one"},
    many_texts(),
};

Array compact(const Texts& texts, bool nan) {
  return Array::from_text_column(Tavelin_Halvern::test::plain_text_column(texts, nan));
}

Array generic(const Texts& texts, bool nan) {
  std::vector<Value> v;
  for (const auto& t : texts)
    v.push_back(t ? Value(*t) : nan ? Value(std::numeric_limits<double>::quiet_NaN()) : Value());
  return Array::from_values(std::move(v));
}

std::string bytes_of(const fs::path& p, std::size_t from = 0) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return s.size() > from ? s.substr(from) : std::string();
}

// A MAT file past its 116-byte description (which holds the time of writing).
std::string mat_body(const fs::path& p) { return bytes_of(p, 116); }

// What f returns, or the failure line of what it throws.
std::string outcome(const std::function<std::string()>& f) {
  std::string result;
  const std::string error = message_of([&] { result = f(); });
  return error == "(no error)" ? result : error;
}

}  // namespace

TEST(CompactTexts, WritersTakeThemAsTheirGenericValues) {
  TempDir d;
  for (const bool nan : {true, false}) {
    for (std::size_t k = 0; k < kCases.size(); ++k) {
      SCOPED_TRACE("case " + std::to_string(k) + (nan ? " (absent as NaN)" : ""));
      const Array a = compact(kCases[k], nan), g = generic(kCases[k], nan);
      ASSERT_NE(a.text_column(), nullptr);
      for (const bool deflate : {true, false}) {
        auto mat = [&](const Array& v, const std::string& name) {
          return outcome([&] {
            StructMap vars;
            vars.insert_or_assign("v", Value(v));
            write_mat_file(d.path / name, vars, {.do_compression = deflate});
            return mat_body(d.path / name);
          });
        };
        const std::string got = mat(a, "a.mat");
        EXPECT_EQ(got, mat(g, "g.mat"));
        if (nan) {  // absent alone cannot be stored
          EXPECT_EQ(got.find("Error: "), std::string::npos) << got;
        }
      }
      auto parquet = [&](const Array& v, const std::string& name) {
        return outcome([&] {
          VariableMap cols;
          cols.insert_or_assign("v", v);
          write_parquet_table({"v"}, cols, d.path / name);
          return bytes_of(d.path / name);
        });
      };
      const std::string got = parquet(a, "a.parquet");
      EXPECT_EQ(got.substr(0, 4), "PAR1");
      EXPECT_EQ(got, parquet(g, "g.parquet"));
      auto hdf5 = [&](const Array& v, const std::string& name) {
        {
          h5::File f = h5::create_file(d.path / name);
          h5::write_array_dataset(f, "v", v);
        }
        h5::File f = h5::open_read(d.path / name);
        Value back = h5::read_raw(h5::open_dataset(f, "v"));
        std::string out;
        for (std::size_t i = 0; i < back.array().size(); ++i) out += value_form(back.array().element(i)) + ";";
        return out;
      };
      EXPECT_EQ(hdf5(a, "a.h5"), hdf5(g, "g.h5"));
      EXPECT_NE(a.text_column(), nullptr);  // no writer ended the compact form
    }
  }
}

TEST(CsvTexts, ConversionsEqualTheGenericPayloadAndReadBack) {
  TempDir d;
  const std::string csv =
      "id,label,x,flag,mixed,big,note\n"
      "1,alpha,1.5,True,True,18446744073709551615,\xc2\xb5V\n"
      "2,,2.5,,1,,\n"
      "3,NA,,False,x,5,\"quoted, with \"\"quotes\"\"\"\n"
      "4,\xf0\x9f\x98\x80 smile,4,True,,-1," +
      kLong +
      "\n"
      "5\n";
  const fs::path src = d.file("t.csv", csv);
  const CsvDataFile item = read_csv_file(src, {.register_ = false});
  ASSERT_EQ(item.variable_names.size(), 7u);
  for (const char* name : {"label", "mixed", "big", "note"}) EXPECT_NE(item.get(name).text_column(), nullptr) << name;
  EXPECT_TRUE(item.get("label").element(1).is_nan());

  // MAT: the "data" cell matrix and the columns, written from the columns, are the bytes the
  // stacked generic payload gives.
  for (const bool deflate : {true, false}) {
    write_csv_to_mat(item, {.output = d.path / "a.mat", .overwrite = true, .do_compression = deflate});
    write_mat_file(d.path / "g.mat", _csv_to_mat_payload(item), {.do_compression = deflate});
    EXPECT_EQ(mat_body(d.path / "a.mat"), mat_body(d.path / "g.mat")) << deflate;
  }
  const MatFile m = read_mat_file(d.path / "a.mat", {.register_ = false});
  const Value label_value = m.get("label");
  const Array& label = label_value.array();
  ASSERT_EQ(label.size(), 5u);
  EXPECT_EQ(value_form(label.element(0)), "'alpha'");
  EXPECT_TRUE(label.element(1).is_nan() || (label.element(1).is_array() && label.element(1).array().size() == 1 &&
                                            std::isnan(label.element(1).array().as_double(0))));
  EXPECT_EQ(value_form(m.get("note").array().element(3)), quoted_form(kLong));
  EXPECT_EQ(value_form(m.get("label").array().element(3)), "'\xf0\x9f\x98\x80 smile'");

  // Parquet: absent texts are nulls; HDF5: absent texts are stored empty.
  write_csv_to_parquet(item, {.output = d.path / "t.parquet", .overwrite = true});
  const ParquetDataFile pq = read_parquet_file(d.path / "t.parquet", {.register_ = false});
  write_csv_to_hdf5(item, {.output = d.path / "t.h5", .overwrite = true});
  const ParquetDataFile h = read_hdf5_file(d.path / "t.h5", {.register_ = false});
  for (const char* name : {"label", "mixed", "note"}) {
    SCOPED_TRACE(name);
    const Array& want = item.get(name);
    const Array& p = pq.get(name);
    const Array& hv = h.get(name);
    ASSERT_EQ(p.size(), want.size());
    ASSERT_EQ(hv.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Value w = want.element(i);
      if (w.is_nan()) {
        EXPECT_TRUE(p.element(i).is_absent()) << i;
        EXPECT_EQ(hv.element(i).text(), "") << i;
      } else {
        EXPECT_EQ(p.element(i).text(), w.text()) << i;
        EXPECT_EQ(hv.element(i).text(), w.text()) << i;
      }
    }
  }
}
