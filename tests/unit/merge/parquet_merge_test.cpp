// Parquet files merged into one: the union of the columns, the origin columns, the types of
// merged columns with gaps, the folder rules, the failures, and the progress of a merge.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "core/mapped_file.hpp"
#include "parquet/file_reader.hpp"
#include "support/test_support.hpp"

namespace th = Tavelin_Halvern;
namespace fs = std::filesystem;
using th::test::message_of;
using th::test::TempDir;

namespace {

// Builds an int64 column with an optional validity mask; the tests pass an empty mask for a column
// with no nulls.
th::Column int_column(const std::string& name, std::vector<std::int64_t> v, std::vector<std::uint8_t> valid = {}) {
  th::Column c;
  c.name = name;
  c.kind = th::ColumnKind::Integer;
  c.values = th::Array::from_vector(v);
  c.valid = std::move(valid);
  return c;
}

// Leaves the mask empty, so every value counts as present unless the caller sets valid afterwards.
th::Column typed_column(const std::string& name, th::Array values, th::ColumnKind kind) {
  th::Column c;
  c.name = name;
  c.kind = kind;
  c.values = std::move(values);
  return c;
}

// Text columns use ColumnKind::Other.
th::Column text_column(const std::string& name, const std::vector<std::string>& v) {
  return typed_column(name, th::Array::from_texts(v), th::ColumnKind::Other);
}

// The row count comes from the first column, or 0 when there are none. The default row_group_rows
// of 1<<20 (1048576) keeps every small table in a single row group.
fs::path write_table(const fs::path& path, std::vector<th::Column> columns, std::size_t row_group_rows = 1u << 20) {
  th::ColumnTable t;
  t.n_rows = columns.empty() ? 0 : columns.front().size();
  t.columns = std::move(columns);
  fs::create_directories(path.parent_path());
  return th::write_parquet_table(t, path, {.row_group_rows = row_group_rows});
}

/// The row counts of a file's row groups.
std::vector<std::int64_t> row_groups_of(const fs::path& path) {
  th::core::MappedFile file(path);
  std::vector<std::int64_t> rows;
  for (const auto& g : Tavelin_Halvern::parquet::read_footer(file.bytes()).row_groups) rows.push_back(g.num_rows);
  return rows;
}

/// Cell i of a column as text ("null" when missing).
std::string cell(const th::Column& c, std::size_t i) {
  if (!c.is_valid(i)) return "null";
  const th::Value v = c.values.element(i);
  if (v.is_absent() || v.is_nan()) return "null";
  return v.is_text() ? v.text() : th::value_form(v);
}

// A missing column is recorded as a test failure, but the call still returns an empty list so the
// test can go on.
std::vector<std::string> cells(const th::ColumnTable& t, const std::string& name) {
  const th::Column* c = t.find(name);
  EXPECT_NE(c, nullptr) << name;
  std::vector<std::string> out;
  if (c)
    for (std::size_t i = 0; i < c->size(); ++i) out.push_back(cell(*c, i));
  return out;
}

// Paths are relative to dir and sorted, so the comparisons do not depend on the order the folder
// is walked in.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(ParquetMerge, StacksRowsUnderTheUnionOfColumnsWithOriginColumns) {
  TempDir tmp;
  const fs::path a =
      write_table(tmp.path / "runs" / "a.parquet", {int_column("t", {1, 2, 3}), int_column("a", {10, 20, 30})});
  const fs::path b = write_table(tmp.path / "runs" / "b.parquet", {int_column("t", {4, 5}), int_column("b", {7, 8})});

  // a has t and a; b has t and b. The union takes the names in first-seen order, with the two
  // origin columns placed in front.
  const fs::path out = th::write_parquet_files_to_parquet({a, b}, tmp.path / "m.parquet");
  const th::ColumnTable t = th::_read_dataframe(out);
  EXPECT_EQ(t.names(), (Strings{"source_name", "source_path", "t", "a", "b"}));
  EXPECT_EQ(t.n_rows, 5u);
  EXPECT_EQ(cells(t, "source_name"), (Strings{"a.parquet", "a.parquet", "a.parquet", "b.parquet", "b.parquet"}));
  // Row 3 is b's first row.
  EXPECT_EQ(cells(t, "source_path")[3], th::path_text(b));
  EXPECT_EQ(cells(t, "t"), (Strings{"1", "2", "3", "4", "5"}));
  // Integer columns with gaps stay integers (nullable), so large values survive.
  EXPECT_EQ(cells(t, "a"), (Strings{"10", "20", "30", "null", "null"}));
  EXPECT_EQ(cells(t, "b"), (Strings{"null", "null", "null", "7", "8"}));
  EXPECT_EQ(t.find("a")->kind, th::ColumnKind::Integer);
  EXPECT_EQ(t.find("a")->type_name, "Int64");

  // The .csv extension is replaced: the output is always written with .parquet.
  const fs::path bare =
      th::write_parquet_files_to_parquet({a, b}, tmp.path / "bare.csv", {.add_source_columns = false});
  EXPECT_EQ(bare, tmp.path / "bare.parquet");
  EXPECT_EQ(th::_read_dataframe(bare).names(), (Strings{"t", "a", "b"}));
}

// a already has source_name and _merge_source_name. For a's rows, the origin name goes to the
// first free name, _merge_source_name_2. b has no source_name column, so its origin name fills
// source_name. source_path is free in both, so both use it.
TEST(ParquetMerge, OriginColumnsTakeTheFirstFreeName) {
  TempDir tmp;
  const fs::path a = write_table(tmp.path / "a.parquet",
                                 {text_column("source_name", {"own"}), text_column("_merge_source_name", {"older"})});
  const fs::path b = write_table(tmp.path / "b.parquet", {text_column("x", {"y"})});
  const th::ColumnTable t = th::_read_dataframe(th::write_parquet_files_to_parquet({a, b}, tmp.path / "m.parquet"));
  EXPECT_EQ(t.names(), (Strings{"_merge_source_name_2", "source_path", "source_name", "_merge_source_name", "x"}));
  EXPECT_EQ(cells(t, "_merge_source_name_2"), (Strings{"a.parquet", "null"}));
  EXPECT_EQ(cells(t, "source_name"), (Strings{"own", "b.parquet"}));
  EXPECT_EQ(cells(t, "_merge_source_name"), (Strings{"older", "null"}));
}

TEST(ParquetMerge, MergedColumnsKeepTheirTypesWithNulls) {
  TempDir tmp;
  // 2^62+1 needs more than float64's 53-bit mantissa, so any detour through float would change it.
  const std::int64_t big = (std::int64_t{1} << 62) + 1;  // not exact in float64
  const fs::path a = write_table(
      tmp.path / "a.parquet",
      {int_column("i", {big, 0}, {1, 0}),
       typed_column("n", th::Array::from_vector(std::vector<std::int32_t>{1, 2}), th::ColumnKind::Integer),
       typed_column("flag", th::Array::from_vector(std::vector<bool>{true, false}), th::ColumnKind::Boolean),
       text_column("s", {"x", "y"}),
       typed_column("ts", th::Array::datetime_vector({1000, 2000}), th::ColumnKind::Timestamp),
       typed_column("w", th::Array::from_vector(std::vector<std::uint32_t>{7, 8}), th::ColumnKind::Integer)});
  // b has n as float and w as int8, and lacks i, flag, s and ts, so those columns get a gap in its
  // row.
  const fs::path b =
      write_table(tmp.path / "b.parquet",
                  {typed_column("n", th::Array::from_vector(std::vector<double>{2.5}), th::ColumnKind::Floating),
                   typed_column("w", th::Array::from_vector(std::vector<std::int8_t>{-1}), th::ColumnKind::Integer)});
  const th::ColumnTable t = th::_read_dataframe(
      th::write_parquet_files_to_parquet({a, b}, tmp.path / "m.parquet", {.add_source_columns = false}));

  struct Case {
    const char* name;
    th::ColumnKind kind;
    std::optional<th::DType> dtype;
    Strings values;
  };
  // The expected outcomes: i stays Int64 with nulls. int32 meeting float64 becomes Float64,
  // printed as "1.0". flag keeps the Boolean kind with a null. Texts stay Object. uint32 meeting
  // int8 becomes Int64, so both 8 and -1 fit.
  const Case cases[] = {
      {"i", th::ColumnKind::Integer, th::DType::Int64, {std::to_string(big), "null", "null"}},
      {"n", th::ColumnKind::Floating, th::DType::Float64, {"1.0", "2.0", "2.5"}},
      {"flag", th::ColumnKind::Boolean, th::DType::Bool, {"True", "False", "null"}},
      {"s", th::ColumnKind::Other, th::DType::Object, {"x", "y", "null"}},
      {"ts", th::ColumnKind::Timestamp, std::nullopt, {"1000", "2000", "null"}},  // in nanoseconds
      {"w", th::ColumnKind::Integer, th::DType::Int64, {"7", "8", "-1"}},         // uint32 meeting int8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const th::Column* col = t.find(c.name);
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col->kind, c.kind);
    if (c.dtype) {
      EXPECT_EQ(col->values.dtype(), *c.dtype);
    }
    Strings got;
    for (std::size_t i = 0; i < col->size(); ++i) {
      if (c.kind != th::ColumnKind::Timestamp) {
        got.push_back(cell(*col, i));
        continue;
      }
      // Timestamps are compared in nanoseconds: the raw value times unit_ns. An invalid cell or
      // kNaT counts as null.
      const std::int64_t v = col->values.data<std::int64_t>()[i];
      got.push_back(!col->is_valid(i) || v == th::kNaT ? "null" : std::to_string(v * col->unit_ns));
    }
    EXPECT_EQ(got, c.values);
  }
}

TEST(ParquetMerge, RowsAcrossRowGroupsAndSources) {
  TempDir tmp;
  const std::size_t n = 150000;  // more than one row group
  std::vector<std::int64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int64_t>(i) * 3;
  // The default row-group size keeps this source in a single row group.
  const fs::path a = write_table(tmp.path / "a.parquet", {int_column("v", v)});
  const fs::path b = write_table(tmp.path / "b.parquet", {text_column("s", {"last"})});
  const fs::path out = th::write_parquet_files_to_parquet({a, b}, tmp.path / "m.parquet", {.index = true});
  const th::ColumnTable t = th::_read_dataframe(out);
  ASSERT_EQ(t.n_rows, n + 1);
  const th::Column& col = *t.find("v");
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(col.values.data<std::int64_t>()[i], v[i]) << i;
  // Row n is b's only row; b has no v, so the cell there is a gap.
  EXPECT_FALSE(col.is_valid(n));
  EXPECT_EQ(cell(*t.find("source_name"), n - 1), "a.parquet");
  EXPECT_EQ(cell(*t.find("s"), n), "last");
  // s is null across all of a's rows.
  EXPECT_EQ(cell(*t.find("s"), 0), "null");
}

// Sources read a few row groups at a time: small pieces (small files, small row groups) are
// gathered into one output row group, large ones written as they come, and every row keeps its
// values, nulls and types whatever piece it arrived in.
TEST(ParquetMerge, StreamsRowGroupsAndGathersSmallPieces) {
  // Five sources exercise every piece size: several tiny row groups, an empty file, a column only
  // one file has, large row groups, and a small tail.
  TempDir tmp;
  const fs::path dir = tmp.path / "src";
  // a: three row groups of two rows; its int column has nulls in one row group only.
  const fs::path a = write_table(
      dir / "a.parquet",
      {int_column("i", {1, 2, 3, 4, 5, 6}, {1, 1, 0, 1, 1, 1}), text_column("s", {"x", "y", "x", "x", "z", "y"}),
       typed_column("ts", th::Array::datetime_vector({1, 2, 3, 4, 5, 6}), th::ColumnKind::Timestamp)},
      2);
  // b: no rows at all; c: a column the others lack, texts with a null, an int column as float.
  const fs::path b = write_table(dir / "b.parquet", {int_column("i", {})});
  // The empty text is masked out, so c's second s value must read back as null, not as "".
  th::Column s_c = text_column("s", {"q", ""});
  s_c.valid = {1, 0};
  const fs::path c =
      write_table(dir / "c.parquet",
                  {typed_column("i", th::Array::from_vector(std::vector<double>{0.5, 1.5}), th::ColumnKind::Floating),
                   s_c, text_column("only_c", {"u", "v"})});
  // d: large row groups, read one or more at a time (up to an output row group's rows).
  const std::size_t n_d = 200000;
  std::vector<std::int64_t> big(n_d);
  for (std::size_t k = 0; k < n_d; ++k) big[k] = static_cast<std::int64_t>(k);
  const fs::path d = write_table(dir / "d.parquet", {int_column("i", big)}, 70000);
  // e: after the large one, small again.
  const fs::path e = write_table(dir / "e.parquet", {text_column("only_c", {"w"})});

  const fs::path out = th::write_parquet_files_to_parquet({a, b, c, d, e}, tmp.path / "m.parquet", {.index = true});
  const th::ColumnTable t = th::_read_dataframe(out);
  // That is 6 + 2 + 200000 + 1 = 200009 rows; b contributes none.
  ASSERT_EQ(t.n_rows, 6 + 2 + n_d + 1);
  auto head = [&](const std::string& name, std::size_t n) {
    Strings v = cells(t, name);
    v.resize(std::min(v.size(), n));
    return v;
  };
  struct Case {
    const char* column;
    Strings first_eight;
  } cases[] = {
      {"i", {"1.0", "2.0", "null", "4.0", "5.0", "6.0", "0.5", "1.5"}},
      {"s", {"x", "y", "x", "x", "z", "y", "q", "null"}},
      {"ts", {"1", "2", "3", "4", "5", "6", "null", "null"}},
      {"only_c", {"null", "null", "null", "null", "null", "null", "u", "v"}},
      {"source_name",
       {"a.parquet", "a.parquet", "a.parquet", "a.parquet", "a.parquet", "a.parquet", "c.parquet", "c.parquet"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.column);
    Strings got = head(k.column, 8);
    if (std::string(k.column) == "ts") {  // nanoseconds, whatever unit the file keeps
      for (std::size_t r = 0; r < got.size(); ++r) {
        if (const std::int64_t ts = t.find("ts")->values.data<std::int64_t>()[r]; got[r] != "null" && ts != th::kNaT)
          got[r] = std::to_string(ts * t.find("ts")->unit_ns);
        else
          got[r] = "null";
      }
    }
    EXPECT_EQ(got, k.first_eight);
  }
  const th::Column& i = *t.find("i");
  // d's rows begin at row 8 (6 from a, 0 from b, 2 from c) and are read as doubles, since i became
  // float.
  for (std::size_t k = 0; k < n_d; ++k) ASSERT_EQ(i.values.data<double>()[8 + k], static_cast<double>(k)) << k;
  EXPECT_EQ(cells(t, "only_c").back(), "w");
  // e has no i column, so its row is null there.
  EXPECT_EQ(cells(t, "i").back(), "null");
  EXPECT_EQ(cells(t, "source_name").back(), "e.parquet");
  EXPECT_EQ(cells(t, "source_path").back(), th::path_text(e));
  // a, b and c gathered into one row group; d's first row group alone, its last two together; e.
  EXPECT_EQ(row_groups_of(out), (std::vector<std::int64_t>{8, 70000, 130000, 1}));

  // Many small files make few row groups; the index counts on across them.
  std::vector<th::PathLike> small;
  // 40 files of two rows each give 80 rows, which are expected to land in a single row group.
  for (int k = 0; k < 40; ++k)
    small.push_back(write_table(dir / ("p" + std::to_string(k) + ".parquet"),
                                {int_column("v", {k, k}), text_column("s", {"r" + std::to_string(k % 3), "same"})}));
  const fs::path gathered = th::write_parquet_files_to_parquet(small, tmp.path / "g.parquet", {.index = true});
  EXPECT_EQ(row_groups_of(gathered), std::vector<std::int64_t>{80});
  const th::ColumnTable g = th::_read_dataframe(gathered);
  // Row 78 is p39's first row, and 39 % 3 is 0, giving "r0". Row 79 is p39's second row. Row 41 is
  // p20's second row (p20 holds rows 40 and 41).
  EXPECT_EQ(cells(g, "s")[78], "r0");
  EXPECT_EQ(cells(g, "v")[79], "39");
  EXPECT_EQ(cells(g, "source_name")[41], "p20.parquet");

  // Large sources of one length, one after another: each row keeps its own source's texts.
  const std::vector<std::int64_t> same(70000, 7);
  const fs::path x = write_table(dir / "x.parquet", {int_column("v", same)});
  const fs::path y = write_table(dir / "y.parquet", {int_column("v", same)});
  const Strings names =
      cells(th::_read_dataframe(th::write_parquet_files_to_parquet({x, y}, tmp.path / "xy.parquet")), "source_name");
  // Row 69999 is x's last row and row 70000 is y's first, so the source name must switch exactly
  // at that boundary.
  EXPECT_EQ((Strings{names[0], names[69999], names[70000], names.back()}),
            (Strings{"x.parquet", "x.parquet", "y.parquet", "y.parquet"}));
}

// A source whose footer is sound but whose second row group is damaged fails the merge while
// it streams: nothing at the output path, an earlier output unchanged.
TEST(ParquetMerge, SourceFailingMidStreamLeavesEarlierOutput) {
  TempDir tmp;
  std::vector<std::int64_t> v(50);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<std::int64_t>(k);
  const fs::path a = write_table(tmp.path / "a.parquet", {int_column("t", {1, 2})});
  // 50 rows in groups of 10 give five row groups, so the second one exists to be damaged.
  const fs::path b = write_table(tmp.path / "b.parquet", {int_column("t", v)}, 10);
  const fs::path out = tmp.path / "m.parquet";
  th::write_parquet_files_to_parquet({a}, out);
  const auto before = fs::last_write_time(out);
  {
    std::int64_t at = 0;
    {
      th::core::MappedFile file(b);
      at = Tavelin_Halvern::parquet::read_footer(file.bytes())
               .row_groups.at(1)
               .columns.at(0)
               .meta_data->data_page_offset;
    }
    std::fstream f(b, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    // Overwrites 8 bytes at the start of the second row group's first data page; the footer is
    // untouched, so the source fails only once reading reaches that page.
    f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  }
  const std::string failure = message_of([&] { th::write_parquet_files_to_parquet({a, b}, out); });
  // rfind with position 0 is a prefix test, because the reader's own detail follows the colon.
  EXPECT_EQ(failure.rfind("InvalidValueError: Cannot read Parquet file " + th::path_text(b) + ": ", 0), 0u) << failure;
  EXPECT_EQ(fs::last_write_time(out), before);
  EXPECT_EQ(cells(th::_read_dataframe(out), "t"), (Strings{"1", "2"}));
  // No temporary file is left beside the output.
  EXPECT_EQ(files_in(tmp.path), (Strings{"a.parquet", "b.parquet", "m.parquet"}));
}

TEST(ParquetMerge, FailuresLeaveNoOutput) {
  TempDir tmp;
  const fs::path a = write_table(tmp.path / "src" / "a.parquet", {int_column("t", {1}), int_column("v", {2})});
  // v is an integer in a but text in b, so these two cannot be stacked.
  const fs::path b = write_table(tmp.path / "src" / "b.parquet", {int_column("t", {1}), text_column("v", {"x"})});
  // The file starts with "PAR1" but is not valid Parquet.
  const fs::path broken = tmp.file("src/broken.parquet", "PAR1 not really");
  // A folder with a .parquet name is reported as a missing Parquet file, which is a different
  // message from a path that does not exist.
  fs::create_directories(tmp.path / "src" / "dir.parquet");
  const fs::path out = tmp.path / "out" / "m.parquet";
  auto merge = [&](std::vector<th::PathLike> paths, th::WriteParquetFilesToParquetOptions o = {}) {
    return message_of([&] { th::write_parquet_files_to_parquet(paths, out, o); });
  };
  EXPECT_EQ(merge({a, tmp.path / "nope.parquet"}),
            "NotFoundError: Path not found: " + th::path_text(tmp.path / "nope.parquet"));
  EXPECT_EQ(merge({}), "InvalidValueError: No Parquet files to write (empty list).");
  EXPECT_EQ(merge({a, tmp.path / "src" / "dir.parquet"}),
            "NotFoundError: Parquet file not found: " + th::path_text(tmp.path / "src" / "dir.parquet"));
  EXPECT_EQ(merge({a, b}), "InvalidValueError: Cannot merge column 'v': it holds numbers in " + th::path_text(a) +
                               " and text in " + th::path_text(b));
  // The column check runs against a first. It names only the missing column and lists a's
  // available columns.
  EXPECT_EQ(merge({a, b}, {.columns = Strings{"b", "t"}}),
            "MissingKeyError: Requested columns not in a.parquet: ['b']. Available: ['t', 'v']");
  EXPECT_EQ(merge({a, broken}).rfind("InvalidValueError: Cannot read Parquet file " + th::path_text(broken), 0), 0u);
  // None of the failures above leaves a file in the output folder.
  EXPECT_EQ(files_in(tmp.path / "out"), Strings{});  // folders made for the output stay, nothing else

  th::write_parquet_files_to_parquet({a}, out);
  const auto before = fs::last_write_time(out);
  EXPECT_EQ(merge({a}, {.overwrite = false}), "AlreadyExistsError: Output already exists: " + th::path_text(out));
  // A later failing merge also leaves the existing output as it was.
  EXPECT_EQ(merge({a, broken}).substr(0, 17), "InvalidValueError");
  EXPECT_EQ(fs::last_write_time(out), before);
  EXPECT_EQ(files_in(tmp.path / "out"), Strings{"m.parquet"});
}

TEST(ParquetMerge, FolderMergeOutputsListingAndReport) {
  TempDir tmp;
  const fs::path runs = tmp.path / "runs";
  write_table(runs / "a.parquet", {int_column("t", {1, 2}), int_column("a", {3, 4})});
  write_table(runs / "b.parquet", {int_column("t", {5})});
  write_table(runs / "c.pq", {int_column("t", {6})});

  std::ostringstream report;
  // Without a pattern only *.parquet files are taken, so c.pq is skipped. The output name is built
  // from the folder name "runs".
  const fs::path out = th::merge_parquet_directory_to_parquet(runs, tmp.path / "out", {}, report);
  EXPECT_EQ(out, tmp.path / "out" / "all_files_runs_parquet.parquet");
  EXPECT_EQ(report.str(), "Source Parquet directory : " + th::path_text(runs) +
                              "\nDestination Parquet file : " + th::path_text(out) +
                              "\nFiles to merge           : 2\n  [1/2] a.parquet (2 variables)\n"
                              "  [2/2] b.parquet (1 variables)\nSaved combined Parquet file: " +
                              th::path_text(out) + "\n");
  EXPECT_EQ(th::_read_dataframe(out).n_rows, 3u);  // c.pq needs a pattern of its own

  // An output inside the source folder is never one of its own sources.
  const fs::path inside = runs / "all.PQ";
  // Running twice with "*" shows the output is skipped even when a pattern matches it. 4 rows = 2
  // from a, 1 from b, 1 from c.pq, never the previous all.PQ. The path is returned unchanged.
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(th::merge_parquet_directory_to_parquet(runs, inside, {.pattern = "*", .verbose = false}), inside);
  EXPECT_EQ(th::_read_dataframe(inside).n_rows, 4u);

  // The only file present is the output itself; once it is excluded, nothing matches.
  const fs::path lonely = tmp.path / "lonely";
  write_table(lonely / "m.parquet", {int_column("t", {1})});
  EXPECT_EQ(
      message_of([&] { th::merge_parquet_directory_to_parquet(lonely, lonely / "m.parquet", {.verbose = false}); }),
      "NotFoundError: No Parquet files matching '*.parquet' under " + th::path_text(lonely));
  EXPECT_EQ(message_of([&] { th::merge_parquet_directory_to_parquet(runs / "a.parquet", tmp.path / "o"); }),
            "NotADirectoryError: source_directory must be a directory: " + th::path_text(runs / "a.parquet"));

  tmp.file("runs/broken.parquet", "not parquet at all");
  std::ostringstream failing;
  const std::string failure =
      message_of([&] { th::merge_parquet_directory_to_parquet(runs, tmp.path / "out2", {}, failing); });
  // broken.parquet sorts third. Its variable count cannot be read, so the report shows "?" before
  // the merge fails.
  EXPECT_NE(failing.str().find("  [3/3] broken.parquet (? variables)\n"), std::string::npos);
  EXPECT_EQ(failure.rfind("InvalidValueError: Cannot read Parquet file", 0), 0u);
  EXPECT_EQ(files_in(tmp.path / "out2"), Strings{});
}

namespace {
// Logs each event as a line. The kinds array is indexed by the enum value, so it assumes the order
// Total, Started, Done, Failed. It can cancel a token after the first Done.
struct Recorder : th::FolderObserver {
  std::vector<std::string> events;
  th::CancelToken* cancel_after_first = nullptr;
  void on_event(const th::FolderEvent& e) override {
    static const char* kinds[] = {"Total", "Started", "Done", "Failed"};
    std::string line = kinds[static_cast<int>(e.kind)];
    if (e.kind == th::FolderEvent::Kind::Total)
      line += " " + std::to_string(e.total);
    else
      line += " " + std::to_string(e.index) + " " + e.source.filename().string();
    if (e.kind == th::FolderEvent::Kind::Done) line += " -> " + e.output.filename().string();
    events.push_back(line);
    if (cancel_after_first && e.kind == th::FolderEvent::Kind::Done) cancel_after_first->cancel();
  }
};
}  // namespace

TEST(ParquetMerge, ReportsProgressAndStopsWhenCancelled) {
  TempDir tmp;
  const fs::path a = write_table(tmp.path / "src" / "a.parquet", {int_column("t", {1})});
  const fs::path b = write_table(tmp.path / "src" / "b.parquet", {int_column("t", {2})});
  const fs::path bad = tmp.file("src/c.parquet", "garbage");
  const fs::path out = tmp.path / "out" / "m.parquet";

  Recorder rec;
  {
    // Events from calls made while this scope lives go to rec.
    th::JobScope scope({.observer = &rec});
    th::write_parquet_files_to_parquet({a, b}, out);
    EXPECT_THROW(th::write_parquet_files_to_parquet({a, b, bad}, tmp.path / "out" / "n.parquet"), th::Error);
  }
  // A source that fails while the footers are read reports Failed before any source starts.
  EXPECT_EQ(rec.events,
            (Strings{"Total 2", "Started 0 a.parquet", "Done 0 a.parquet -> m.parquet", "Started 1 b.parquet",
                     "Done 1 b.parquet -> m.parquet", "Total 3", "Failed 2 c.parquet"}));

  // With the old output and the garbage file removed, only the cancel can stop the next merge.
  fs::remove(out);
  fs::remove(bad);
  th::CancelToken token;
  Recorder stopper;
  stopper.cancel_after_first = &token;
  th::JobScope scope({.observer = &stopper, .cancel = &token});
  // The cancel comes after a's Done, so b never starts, Cancelled is thrown, and no output is
  // written.
  EXPECT_THROW(th::write_parquet_files_to_parquet({a, b}, out), th::Cancelled);
  EXPECT_EQ(stopper.events, (Strings{"Total 2", "Started 0 a.parquet", "Done 0 a.parquet -> m.parquet"}));
  EXPECT_EQ(files_in(tmp.path / "out"), Strings{});
}

// A cancel that arrives while a long source streams stops it between its row groups.
TEST(ParquetMerge, CancelStopsWithinALongSource) {
  TempDir tmp;
  // 300000 rows in groups of 100000, so the source needs several reads and there is a point
  // between them where the cancel can be seen.
  std::vector<std::int64_t> v(300000);  // three reads of one row group each
  const fs::path a = write_table(tmp.path / "src" / "a.parquet", {int_column("t", v)}, 100000);
  const fs::path b = write_table(tmp.path / "src" / "b.parquet", {int_column("t", {2})});
  struct CancelOnStart : th::FolderObserver {
    th::CancelToken token;
    std::vector<std::string> events;
    void on_event(const th::FolderEvent& e) override {
      events.push_back(std::to_string(static_cast<int>(e.kind)));
      if (e.kind == th::FolderEvent::Kind::Started) token.cancel();
    }
  } observer;
  th::JobScope scope({.observer = &observer, .cancel = &observer.token});
  EXPECT_THROW(th::write_parquet_files_to_parquet({a, b}, tmp.path / "out" / "m.parquet"), th::Cancelled);
  // 0 is Total and 1 is Started, by enum value.
  EXPECT_EQ(observer.events, (Strings{"0", "1"}));  // Total, Started a; never Done
  EXPECT_FALSE(fs::exists(tmp.path / "out" / "m.parquet"));
}
