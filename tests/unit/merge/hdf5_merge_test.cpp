// MAT and HDF5 files merged into one HDF5 file: the table layout (single-signal rule, origin
// columns, stacking with gaps, root attributes) and the nested layout (one group per source).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

namespace th = Tavelin_Halvern;
namespace fs = std::filesystem;
using th::test::message_of;
using th::test::TempDir;
using Strings = std::vector<std::string>;

namespace {

// Builds a Float64 vector of n samples whose value at row i is i * scale, so a stacked row can be
// traced back to its source row; for example, ramp(500, 2) holds 0, 2, …, 998.
th::Value ramp(std::size_t n, double scale = 1) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * scale;
  return th::Value(th::Array::from_vector(v));
}

// Creates the parent directories before writing, because the MAT writer is given only the file
// path. The path is returned so a test can keep it.
fs::path write_mat(const fs::path& path, th::StructMap vars) {
  fs::create_directories(path.parent_path());
  th::write_mat_file(path, vars);
  return path;
}

// Column order in the written file follows the order of the given pairs, since each name is
// appended to variable_names as it is inserted. The path returned is the one the HDF5 writer
// reports.
fs::path write_table(const fs::path& path, std::vector<std::pair<std::string, std::vector<double>>> cols) {
  th::ParquetDataFile item;
  item.path = path;
  for (auto& [name, v] : cols) {
    item.variables.insert_or_assign(name, th::Array::from_vector(v));
    item.variable_names.push_back(name);
  }
  fs::create_directories(path.parent_path());
  return th::write_parquet_to_hdf5(item, {.output = path});
}

th::StructMap root_attributes(const fs::path& p) {
  // The attributes map is keyed by group path, and the empty key holds the root group's
  // attributes; .at throws if the root has none.
  return th::read_hdf5_quantities(p, {.register_ = false}).attributes.at("");
}

Strings texts(const th::Array& a) {
  Strings out;
  // Each element is read as text, so this only suits arrays of strings such as the origin columns.
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.element(i).text());
  return out;
}

Strings file_names(const fs::path& p) {
  // Merged outputs keep a "file_names" dataset listing the sources, or in the nested layout the
  // group names given to them.
  const th::Value v = th::get_hdf5_quantity("file_names", p);
  return texts(v.array());
}

}  // namespace

// Three MAT sources give 1000 + 500 + 3 = 1503 rows. a.mat and b.mat each hold one vector beside
// the scalar fs, so that vector goes into "signal". c.mat holds two vectors, so they keep their
// own columns "u" and "v" instead.
TEST(Hdf5Merge, MatTablesFollowTheSingleSignalRule) {
  TempDir tmp;
  const fs::path src = tmp.path / "mats";
  write_mat(src / "a.mat", {{"x", ramp(1000)}, {"fs", th::Value(1000.0)}});
  write_mat(src / "b.mat", {{"y", ramp(500, 2)}, {"fs", th::Value(500.0)}});
  write_mat(src / "c.mat", {{"u", ramp(3)}, {"v", ramp(3)}});

  std::ostringstream report;
  // The output name is built from the source directory's name "mats" and the format "mat", inside
  // the given destination directory.
  const fs::path out = th::merge_mat_directory_to_hdf5(src, tmp.path / "out", {}, report);
  EXPECT_EQ(out, tmp.path / "out" / "all_files_mats_mat.h5");
  // The report must match byte for byte: the padded labels, one "[k/n]" line per file with its
  // variable count and MAT format, then the saved path.
  EXPECT_EQ(report.str(), "Source MATLAB directory : " + th::path_text(src) + "\nDestination HDF5 file   : " +
                              th::path_text(out) + "\nMerge layout            : table\nFiles to merge          : 3\n" +
                              "  [1/3] a.mat (2 vars, format=classic)\n  [2/3] b.mat (2 vars, format=classic)\n"
                              "  [3/3] c.mat (2 vars, format=classic)\nSaved combined HDF5 file: " +
                              th::path_text(out) + "\n");

  const th::ParquetDataFile t = th::read_hdf5_file(out, {.register_ = false});
  // The two origin columns come first, then the signal pair, then the remaining columns in the
  // order they are first seen across files.
  EXPECT_EQ(t.variable_names, (Strings{"source_name", "source_path", "signal_variable", "signal", "fs", "u", "v"}));
  ASSERT_EQ(t.n_samples(), 1503u);
  const th::Array& sv = t.get("signal_variable");
  EXPECT_EQ(sv.element(0).text(), "x");
  EXPECT_EQ(sv.element(1000).text(), "y");
  EXPECT_EQ(sv.element(1500).text(), "");  // c.mat has two signals: no value, an empty text
  const th::Array& signal = t.get("signal");
  // Row 999 is a.mat's last sample. Row 1001 is b.mat's second sample, 1 * 2 = 2, which shows b
  // was stacked straight after a's 1000 rows.
  EXPECT_EQ(signal.as_double(999), 999.0);
  EXPECT_EQ(signal.as_double(1001), 2.0);
  EXPECT_TRUE(std::isnan(signal.as_double(1502)));
  // Rows from files without "u" are NaN. Row 1502 is c.mat's third sample, ramp(3)[2] = 2.
  EXPECT_TRUE(std::isnan(t.get("u").as_double(0)));
  EXPECT_EQ(t.get("u").as_double(1502), 2.0);
  EXPECT_EQ(t.get("source_name").element(1500).text(), "c.mat");

  const th::StructMap root = root_attributes(out);
  // The root attribute keys are checked in their stored order, not just as a set.
  EXPECT_EQ(root.keys(), (Strings{"description", "source_format", "source_path", "source_name", "n_samples",
                                  "n_variables", "n_files", "source_directory"}));
  EXPECT_EQ(root.at("description").text(), "Multiple MATLAB .mat files combined into one HDF5 table");
  EXPECT_EQ(root.at("source_format").text(), "mat");
  // value_form renders the stored count as text, so the check holds whatever integer type the
  // attribute has.
  EXPECT_EQ(th::value_form(root.at("n_files")), "3");
  EXPECT_EQ(th::value_form(root.at("n_samples")), "1503");
  EXPECT_EQ(root.at("source_directory").text(), th::path_text(src));
  EXPECT_EQ(file_names(out), (Strings{"a.mat", "b.mat", "c.mat"}));
}

// Checks the column names produced for one MAT file before merging, without writing any file. The
// names must stay distinct when a variable already uses a name the single-signal rule wants.
TEST(Hdf5Merge, SingleSignalRuleNamesNeverCollide) {
  struct Case {
    const char* what;
    th::StructMap vars;
    Strings names;
  };
  const Case cases[] = {
      {"a matrix is no single signal", {{"m", th::Value(th::Array(th::DType::Float64, {4, 2}))}}, {"m_0", "m_1"}},
      {"a scalar named signal keeps its name",
       {{"x", ramp(4)}, {"signal", th::Value(1.0)}},
       {"signal_variable", "signal_2", "signal"}},
      {"the signal already named so", {{"signal", ramp(4)}}, {"signal_variable", "signal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The MAT file exists only in memory; its path and format are just the values the preparation
    // step reads.
    th::MatFile f;
    f.path = "f.mat";
    f.format = "classic";
    f.variables = c.vars;
    EXPECT_EQ(th::_prepare_mat_frame_for_merge(th::_mat_to_dataframe(f), f).names, c.names);
  }
}

// Source a has 2 rows of t and p, and source b has 1 row of t and q. The merged table takes the
// union of their columns, and the gaps are filled with NaN.
TEST(Hdf5Merge, HdfTablesStackWithColumnsAndOriginColumns) {
  TempDir tmp;
  const fs::path dir = tmp.path / "runs";
  const fs::path a = write_table(dir / "a.h5", {{"t", {1, 2}}, {"p", {3, 4}}});
  const fs::path b = write_table(dir / "b.h5", {{"t", {5}}, {"q", {6}}});
  const fs::path out = th::write_hdf5_files_to_hdf5({a, b}, tmp.path / "merged.hdf");
  // The ".hdf" extension asked for is replaced by ".h5" in the path returned.
  EXPECT_EQ(out, tmp.path / "merged.h5");
  const th::ParquetDataFile t = th::read_hdf5_file(out, {.register_ = false});
  EXPECT_EQ(t.variable_names, (Strings{"source_name", "source_path", "t", "p", "q"}));
  EXPECT_EQ(texts(t.get("source_path")), (Strings{th::path_text(a), th::path_text(a), th::path_text(b)}));
  EXPECT_TRUE(std::isnan(t.get("p").as_double(2)));
  EXPECT_EQ(root_attributes(out).at("description").text(), "Multiple HDF5 (.h5) tables combined into one HDF5 file");

  // Restricting columns to "t" keeps only that column plus the two origin columns.
  EXPECT_EQ(th::read_hdf5_file(th::write_hdf5_files_to_hdf5({a, b}, tmp.path / "t.h5", {.columns = Strings{"t"}}),
                               {.register_ = false})
                .variable_names,
            (Strings{"source_name", "source_path", "t"}));
  // "p" is missing from b, so the merge fails. The message lists the columns b does have.
  EXPECT_EQ(message_of([&] {
              th::write_hdf5_files_to_hdf5({a, b}, tmp.path / "p.h5", {.columns = Strings{"p"}});
            }),
            "MissingKeyError: Requested columns not in HDF5 file: ['p']. Available: ['t', 'q']");

  // A merged file among the sources keeps its origin columns; its rows' own origin goes beside.
  fs::copy_file(out, dir / "earlier.h5");
  std::ostringstream report;
  // The directory now holds a.h5, b.h5 and earlier.h5, and the report lists earlier.h5 third. Its
  // 5 variables include its own source_name and source_path, so the new origin is written to the
  // "_merge_" columns. Rows from a and b get empty text there.
  const fs::path again = th::merge_hdf5_directory_to_hdf5(dir, dir, {}, report);
  EXPECT_EQ(again, dir / "all_files_runs_hdf5.h5");
  const th::ParquetDataFile m = th::read_hdf5_file(again, {.register_ = false});
  EXPECT_EQ(m.variable_names,
            (Strings{"source_name", "source_path", "t", "p", "q", "_merge_source_name", "_merge_source_path"}));
  EXPECT_EQ(texts(m.get("_merge_source_name")), (Strings{"", "", "", "earlier.h5", "earlier.h5", "earlier.h5"}));
  EXPECT_NE(report.str().find("  [3/3] earlier.h5 (5 variables)\n"), std::string::npos);
  // The output is never its own source.
  th::merge_hdf5_directory_to_hdf5(dir, dir, {.verbose = false});
  // 6 rows is 2 + 1 + 3. Had the previous output been read back as a source, the count would have
  // grown.
  EXPECT_EQ(th::read_hdf5_file(again, {.register_ = false}).n_samples(), 6u);

  // A file of another layout shows its failure's kind, then ends the merge.
  th::MatFile nested;
  nested.path = dir / "n.mat";
  nested.format = "classic";
  nested.variables.insert_or_assign("x", ramp(2));
  // other.h5 is written in the nested layout inside the same directory, so a table merge of that
  // directory meets it as a source.
  th::write_mat_files_to_hdf5({nested}, dir / "other.h5", {.layout = "nested"});
  std::ostringstream failing;
  // 17 is the length of "InvalidValueError". The report line gives the failing file and its error
  // kind, and the destination file is never created.
  EXPECT_EQ(message_of([&] { th::merge_hdf5_directory_to_hdf5(dir, tmp.path / "o", {}, failing); }).substr(0, 17),
            "InvalidValueError");
  EXPECT_NE(failing.str().find("] other.h5 (InvalidValueError)\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp.path / "o" / "all_files_runs_hdf5.h5"));
}

TEST(Hdf5Merge, ColumnsCompressedWhileReadingAreTheStackedColumns) {
  // Sources long enough to fill 1 MiB chunks: "x" is in every source (its chunks are compressed
  // while the next sources are read), "n" is int64 until the last source holds float64 and "y" has a
  // gap at the end, so chunks made from their first sources' bytes must not stand for the
  // stacked column.
  TempDir tmp;
  // 1 MiB / 8 bytes = 131072 doubles per chunk. The rows, 131062, 131072 and 65536, make source
  // boundaries fall just before, on and between chunk edges.
  const std::size_t per_chunk = (std::size_t{1} << 20) / sizeof(double);
  const std::vector<std::size_t> rows = {per_chunk - 10, per_chunk, per_chunk / 2};
  std::vector<double> x, y, n;
  std::vector<fs::path> paths;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    th::ParquetDataFile item;
    item.path = tmp.path / ("s" + std::to_string(k) + ".h5");
    std::vector<double> xs(rows[k]), ys(rows[k]), ns(rows[k]);
    std::vector<std::int64_t> ints(rows[k]);
    for (std::size_t i = 0; i < rows[k]; ++i) {
      // Values are indexed by the global row, x.size() before this source is appended, so a row
      // copied from the wrong offset would not match.
      xs[i] = std::sin(static_cast<double>(x.size() + i));
      ys[i] = std::cos(static_cast<double>(x.size() + i));
      ints[i] = static_cast<std::int64_t>(x.size() + i) * 3;
      // In the expected column, the integer rows 3 * global row are stored as doubles, and the
      // last source's rows are i + 0.5. The merged "n" must therefore be Float64 all the way
      // through.
      ns[i] = k < 2 ? static_cast<double>(ints[i]) : static_cast<double>(i) + 0.5;
    }
    item.variables.insert_or_assign("x", th::Array::from_vector(xs));
    if (k < 2) item.variables.insert_or_assign("y", th::Array::from_vector(ys));
    item.variables.insert_or_assign("n", k < 2 ? th::Array::from_vector(ints) : th::Array::from_vector(ns));
    item.variable_names = item.variables.keys();
    paths.push_back(th::write_parquet_to_hdf5(item, {.output = item.path}));
    x.insert(x.end(), xs.begin(), xs.end());
    n.insert(n.end(), ns.begin(), ns.end());
    if (k < 2)
      y.insert(y.end(), ys.begin(), ys.end());
    else
      y.insert(y.end(), rows[k], std::nan(""));
  }
  const fs::path out = th::write_hdf5_files_to_hdf5(std::vector<th::PathLike>(paths.begin(), paths.end()),
                                                    tmp.path / "merged.h5", {.add_source_columns = false});
  const th::ParquetDataFile t = th::read_hdf5_file(out, {.register_ = false});
  for (const auto& [name, want] : {std::pair{"x", &x}, {"y", &y}, {"n", &n}}) {
    const th::Array& a = t.get(name);
    ASSERT_EQ(a.dtype(), th::DType::Float64) << name;
    ASSERT_EQ(a.size(), want->size()) << name;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const double got = a.data<double>()[i], w = (*want)[i];
      // NaN never compares equal to itself, so the gap rows are matched with isnan on both sides.
      ASSERT_TRUE(got == w || (std::isnan(got) && std::isnan(w))) << name << " row " << i;
    }
  }
}

// Both sources are named run.h5 in different subdirectories. Their groups would collide, so the
// second is named run_2.
TEST(Hdf5Merge, NestedLayoutKeepsEverySourceWhole) {
  TempDir tmp;
  const fs::path x = write_table(tmp.path / "src" / "x" / "run.h5", {{"t", {1, 2}}});
  const fs::path y = write_table(tmp.path / "src" / "y" / "run.h5", {{"u", {3}}});
  const fs::path out = th::merge_hdf5_directory_to_hdf5(tmp.path / "src", tmp.path / "n.h5",
                                                        {.recursive = true, .verbose = false, .layout = " Nested "});
  EXPECT_EQ(file_names(out), (Strings{"run", "run_2"}));
  const th::Hdf5Contents c = th::read_hdf5_quantities(out, {.register_ = false});
  EXPECT_EQ(c.get("files/run/variables/t").array().as_double(1), 2.0);
  EXPECT_EQ(c.get("files/run_2/variables/u").array().as_double(0), 3.0);
  EXPECT_EQ(c.get("files/run_2/variable_names").array().size(), 1u);
  const th::StructMap& g = c.attributes.at("files/run_2");
  EXPECT_EQ(g.at("description").text(), "Data vectors converted from Apache Parquet");  // copied from the root
  EXPECT_EQ(g.at("source_path").text(), th::path_text(y));
  EXPECT_EQ(g.at("source_name").text(), "run.h5");
  // n_top_items counts the source's top-level objects, "variables" and "variable_names".
  EXPECT_EQ(th::value_form(g.at("n_top_items")), "2");
  const th::StructMap root = root_attributes(out);
  EXPECT_EQ(root.keys(), (Strings{"description", "source_format", "layout", "n_files", "source_directory"}));
  EXPECT_EQ(root.at("description").text(), "Multiple HDF5 (.h5) files nested into one HDF5 file");

  // MAT files nested: a struct becomes a subgroup (the table layout refuses it).
  th::MatFile s;
  s.path = "only_struct.mat";
  s.format = "classic";
  s.variables.insert_or_assign("cfg", th::Value(th::StructMap{{"gain", th::Value(2.0)}}));
  // The group is named after the file stem, and the struct field becomes a dataset under the
  // struct's subgroup.
  const fs::path nested = th::write_mat_files_to_hdf5({s}, tmp.path / "m.h5", {.layout = "nested"});
  EXPECT_EQ(th::get_hdf5_quantity("files/only_struct/cfg/gain", nested).scalar().to_double(), 2.0);
  EXPECT_EQ(root_attributes(nested).at("layout").text(), "nested");
  // The default table layout rejects a file holding only a struct.
  EXPECT_EQ(message_of([&] { th::write_mat_files_to_hdf5({s}, tmp.path / "t.h5"); }).substr(0, 17),
            "InvalidValueError");
}

TEST(Hdf5Merge, Failures) {
  TempDir tmp;
  const fs::path a = write_table(tmp.path / "a.h5", {{"t", {1}}});
  const fs::path out = tmp.path / "out" / "m.h5";
  // Each message is the error kind, a colon, then the text.
  EXPECT_EQ(message_of([&] { th::write_hdf5_files_to_hdf5({a}, out, {.layout = "flat"}); }),
            "InvalidValueError: layout must be 'table' or 'nested', got 'flat'");
  EXPECT_EQ(message_of([&] { th::write_hdf5_files_to_hdf5({}, out); }),
            "InvalidValueError: No HDF5 files to write (empty list).");
  EXPECT_EQ(message_of([&] { th::write_mat_files_to_hdf5({}, out); }),
            "InvalidValueError: No .mat files to write (empty list).");
  EXPECT_EQ(message_of([&] {
              // tmp.path is a directory, not a file, so it is reported as not found.
              th::write_hdf5_files_to_hdf5({a, tmp.path}, out, {.layout = "nested"});
            }),
            "NotFoundError: HDF5 file not found: " + th::path_text(tmp.path));
  EXPECT_EQ(message_of([&] { th::merge_hdf5_directory_to_hdf5(tmp.path / "out", out); }),
            "NotFoundError: No HDF5 files matching '*.h5' under " + th::path_text(tmp.path / "out"));
  EXPECT_EQ(message_of([&] { th::merge_mat_directory_to_hdf5(tmp.path, out, {.verbose = false}); }),
            "NotFoundError: No .mat files matching '*.mat' under " + th::path_text(tmp.path));
  // None of the failures above created the output file.
  EXPECT_FALSE(fs::exists(out));

  th::write_hdf5_files_to_hdf5({a}, out);
  EXPECT_EQ(message_of([&] { th::write_hdf5_files_to_hdf5({a}, out, {.overwrite = false}); }),
            "AlreadyExistsError: Output already exists: " + th::path_text(out));
  // A broken source fails the nested merge too, and the earlier output stays.
  const fs::path broken = tmp.file("broken.h5", "not hdf5");
  const auto before = fs::last_write_time(out);
  for (const char* layout : {"table", "nested"})
    EXPECT_NE(message_of([&] { th::write_hdf5_files_to_hdf5({a, broken}, out, {.layout = layout}); }), "(no error)");
  // The existing output keeps its modification time, showing it was not rewritten.
  EXPECT_EQ(fs::last_write_time(out), before);
  Strings left;
  for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
  // The output directory holds only m.h5 after the failed merges.
  EXPECT_EQ(left, Strings{"m.h5"});
}

// A cancel that arrives while a nested merge copies a source stops it between the source's
// top-level objects: no Done for it, no output.
TEST(Hdf5Merge, CancelStopsWithinANestedSource) {
  TempDir tmp;
  const fs::path a = write_table(tmp.path / "src" / "a.h5", {{"t", {1, 2}}});  // "variables", "variable_names"
  const fs::path b = write_table(tmp.path / "src" / "b.h5", {{"u", {3}}});
  // Records each event kind as an int and cancels on the first Started event, which comes while
  // a.h5 is being copied.
  struct CancelOnStart : th::FolderObserver {
    th::CancelToken token;
    std::vector<int> kinds;
    void on_event(const th::FolderEvent& e) override {
      kinds.push_back(static_cast<int>(e.kind));
      if (e.kind == th::FolderEvent::Kind::Started) token.cancel();
    }
  } observer;
  // The scope supplies the observer and cancel token to the merge call made inside it.
  th::JobScope scope({.observer = &observer, .cancel = &observer.token});
  EXPECT_THROW(th::write_hdf5_files_to_hdf5({a, b}, tmp.path / "out" / "n.h5", {.layout = "nested"}), th::Cancelled);
  EXPECT_EQ(observer.kinds, (std::vector<int>{0, 1}));  // Total, Started a; never Done
  // The cancelled merge leaves no output at the destination.
  EXPECT_FALSE(fs::exists(tmp.path / "out" / "n.h5"));
}
