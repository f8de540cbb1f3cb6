/*
 * Exercises the conversions between CSV, MAT, HDF5, Parquet and raw signal files, both single
 * files and whole folders, and three internal table-building helpers that are called directly.
 * Each test writes its inputs into a TempDir, converts them, reads the outputs back with the
 * matching reader and compares values, shapes and dtypes. Progress reports go to an ostringstream
 * so their exact text can be checked. Failures are checked through message_of, which yields the
 * error's type name and message as one string. Most calls pass register_ false.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {
// Turns an array value into its text elements, writing "?" for any element that is not text, so a
// comparison still shows where a non-text element sits.
std::vector<std::string> texts(const Value& v) {
  std::vector<std::string> out;
  const Array& a = v.array();
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.element(i).is_text() ? a.element(i).text() : "?");
  return out;
}
}  // namespace

TEST(CsvToMat, PayloadNamesDataAndFixedVariables) {
  TempDir d;
  // "a b" and "a-b" both become a_b, so the second gets a_b_2; "2x" starts with a digit and
  // becomes v_2x.
  auto csv = d.file("run1.csv", "# Device: X\ntime,a b,a-b,data,2x\n0.5,1,2,3,4\n1.5,5,6,7,8\n");
  CsvDataFile item = read_csv_file(csv, {.register_ = false});
  StructMap p = _csv_to_mat_payload(item);
  // "data" collides with the fixed variable and keeps its column under the first free name.
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"time", "a_b", "a_b_2", "data_2", "v_2x", "data", "variable_names",
                                                "mat_variable_names", "has_header", "header", "comments", "delimiter",
                                                "n_rows", "n_columns", "source_name", "source_path"}));
  EXPECT_EQ(texts(p.at("mat_variable_names")), (std::vector<std::string>{"time", "a_b", "a_b_2", "data_2", "v_2x"}));
  const Array& data = p.at("data").array();
  EXPECT_EQ(data.shape(), (Shape{2, 5}));
  EXPECT_EQ(data.dtype(), DType::Float64);  // one floating column makes the matrix double
  // Index 5 + 2 is row 1, column 2 of the 2 by 5 matrix read row by row: the a_b_2 value 6 from
  // the second data row.
  EXPECT_EQ(data.data<double>()[5 + 2], 6.0);

  fs::path out = convert_csv_file_to_mat(csv, d.path / "out", {.verbose = false, .register_ = false});
  EXPECT_EQ(out, d.path / "out/run1.mat");
  MatFile m = read_mat_file(out, {.register_ = false});
  // In the written file, the a_b_2 column keeps an int64 type of its own, although the data matrix
  // is double.
  EXPECT_EQ(m.get("a_b_2").array().data<std::int64_t>()[1], 6);
  // n_rows is accepted either as a scalar or as the first element of an array.
  EXPECT_EQ(
      m.get("n_rows").is_scalar() ? m.get("n_rows").scalar().i64 : m.get("n_rows").array().data<std::int64_t>()[0], 2);
}

TEST(CsvConversions, ReportsAndErrors) {
  TempDir d;
  // Three leading comment lines, a header and one data row, matching "3 leading line(s)",
  // "samples: 1" and "has_header: True" in the report.
  auto csv = d.file("run1.csv", "# a\n# b\n# c\ntime,x\n1,2\n");
  std::ostringstream out;
  // A destination ending in .H5 is taken as the output file name as given, upper-case extension
  // included.
  fs::path written = convert_csv_file_to_hdf5(csv, d.path / "o/x.H5", {.register_ = false}, out);
  EXPECT_EQ(written, d.path / "o/x.H5");
  EXPECT_EQ(out.str(), "Source CSV file           : " + csv.string() +
                           "\nDestination HDF5 file     : " + written.string() +
                           "\n  variables : 2\n  samples   : 1\n  has_header: True\n  header    : ['time', 'x']\n"
                           "  comments  : 3 leading line(s)\n");
  ParquetDataFile back = read_hdf5_file(written, {.register_ = false});
  EXPECT_EQ(back.variable_names, (std::vector<std::string>{"time", "x"}));
  EXPECT_EQ(back.meta.at("source_format").text(), "csv");

  // The first call creates run1.parquet, so the second call, with overwrite false, fails on it.
  EXPECT_EQ(message_of([&] {
              convert_csv_file_to_parquet(csv, d.path / "o", {.overwrite = false, .verbose = false});
              convert_csv_file_to_parquet(csv, d.path / "o", {.overwrite = false, .verbose = false});
            }),
            "AlreadyExistsError: Output already exists: " + (d.path / "o/run1.parquet").string());
  // A directory given as the CSV source is reported as a missing CSV file.
  EXPECT_EQ(message_of([&] { convert_csv_file_to_hdf5(d.path, d.path / "o"); }),
            "NotFoundError: CSV file not found: " + d.path.string());
  EXPECT_EQ(message_of([&] {
              // An empty columns list selects nothing, which is an error rather than an empty
              // output.
              convert_csv_file_to_parquet(csv, d.path / "o", {.columns = std::vector<std::string>{}, .verbose = false});
            }),
            "InvalidValueError: No variables to write from " + csv.string());
  // A destination with a foreign extension is a folder.
  EXPECT_EQ(convert_csv_file_to_mat(csv, d.path / "o/x.csv", {.verbose = false, .register_ = false}),
            d.path / "o/x.csv/run1.mat");
}

TEST(CsvFolderConversion, SortedSkipsAndReport) {
  TempDir d;
  // b.csv is created before a.csv, yet the report lists a.csv first, so the folder run sorts its
  // inputs; c.txt is not counted among the files to convert.
  d.file("src/b.csv", "x\n1\n");
  d.file("src/a.csv", "x,y\n1,2\n");
  d.file("src/c.txt", "x\n1\n");
  // An empty CSV fails, and with skip_invalid it shows up as a SKIP line and in the closing count
  // instead of stopping the run.
  d.file("src/bad.csv", "");
  std::ostringstream out;
  auto written = convert_csv_directory_to_parquet(d.path / "src", d.path / "dst", {.skip_invalid = true}, out);
  EXPECT_EQ(written.size(), 2u);
  const std::string s = d.path.string();
  EXPECT_EQ(out.str(), "Source CSV directory        : " + s + "/src\nDestination Parquet directory: " + s +
                           "/dst\nFiles to convert            : 3\n  [1/3] a.csv -> a.parquet (2 vars, 1 samples)\n"
                           "  [2/3] b.csv -> b.parquet (1 vars, 1 samples)\n"
                           "  [3/3] SKIP bad.csv (InvalidValueError: Empty CSV file: " +
                           s +
                           "/src/bad.csv)\n"
                           "Done. Wrote 2 Parquet file(s) to " +
                           s + "/dst\nSkipped 1 invalid CSV file(s).\n");
  // A pattern that matches nothing is a NotFoundError naming the pattern and the source folder.
  EXPECT_EQ(message_of([&] { convert_csv_directory_to_mat(d.path / "src", d.path / "m", {.pattern = "*.none"}); }),
            "NotFoundError: No CSV files matching '*.none' under " + s + "/src");
  // The destination folder exists after the run even though no file was converted.
  EXPECT_TRUE(fs::is_directory(d.path / "m"));
}

TEST(RawConversions, OutputsAndReport) {
  TempDir d;
  std::string bytes;
  // 2048 two-byte pairs give a 4096-byte file, read as 2048 int16 samples.
  for (int i = 0; i < 2048; ++i) bytes += std::string("\x01\x00", 2);
  auto sig = d.file("01_run.sig", bytes);
  std::ostringstream out;
  // With fs 1024, dt is 1/1024 = 0.0009765625 s and T is 2048 / 1024 = 2.0 s, the figures in the
  // report.
  fs::path mat = convert_raw_signal_file_to_mat(sig, d.path / "o", {.fs = 1024, .register_ = false}, out);
  EXPECT_EQ(out.str(), "Source raw signal file    : " + sig.string() + "\nDestination MATLAB file   : " + mat.string() +
                           "\n  dtype     : int16\n  samples   : 2048\n  fs        : 1024.0 Hz\n"
                           "  dt        : 0.0009765625 s\n  T         : 2.0 s\n");
  MatFile m = read_mat_file(mat, {.register_ = false});
  // The MAT variable for the signal is v_01_run, since its name starts with a digit; HDF5 keeps
  // "01_run" as it is.
  EXPECT_EQ(m.variable_names(), (std::vector<std::string>{"v_01_run", "fs", "dt", "T", "n_samples", "dtype",
                                                          "source_name", "source_path"}));
  fs::path h5 = convert_raw_signal_file_to_hdf5(sig, d.path / "o", {.fs = 1024, .verbose = false, .register_ = false});
  ParquetDataFile t = read_hdf5_file(h5, {.register_ = false});
  EXPECT_EQ(t.variable_names, std::vector<std::string>{"01_run"});
  EXPECT_EQ(t.get("01_run").dtype(), DType::Int16);
  // A signal named like a parameter keeps its own column.
  fs::path pq = convert_raw_signal_file_to_parquet(
      sig, d.path / "o", {.fs = 1024, .signal_name = "fs", .verbose = false, .register_ = false});
  ParquetDataFile p = read_parquet_file(pq, {.register_ = false});
  // The signal's own column comes first as fs_2, followed by the fs, dt and T columns.
  EXPECT_EQ(p.variable_names, (std::vector<std::string>{"fs_2", "fs", "dt", "T"}));
  EXPECT_EQ(p.n_samples(), 2048u);

  // Unregistered, a signal of more than 1 MiB is converted as a view of the mapped file: every
  // sample arrives, in each format.
  std::vector<std::int16_t> samples(700000);
  // Multiplying by 7919 and wrapping to int16 gives varied values, so a shifted or dropped sample
  // shows up in the comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7919);
  auto big = d.file("big.sig", std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
  // Checks the length, the int16 type and every sample of one converted signal.
  auto same = [&](const Array& a) {
    ASSERT_EQ(a.size(), samples.size());
    ASSERT_EQ(a.dtype(), DType::Int16);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), a.data<std::int16_t>()));
  };
  const fs::path b = d.path / "b";
  same(read_hdf5_file(convert_raw_signal_file_to_hdf5(big, b, {.fs = 1000, .verbose = false, .register_ = false}),
                      {.register_ = false})
           .get("big"));
  same(read_parquet_file(convert_raw_signal_file_to_parquet(big, b, {.fs = 1000, .verbose = false, .register_ = false}),
                         {.register_ = false})
           .get("big"));
  same(read_mat_file(convert_raw_signal_file_to_mat(big, b, {.fs = 1000, .verbose = false, .register_ = false}),
                     {.register_ = false})
           .variables.at("big")
           .array());
  // Clears the outputs of the large signal before the folder run below.
  fs::remove_all(b);

  std::ostringstream fo;
  // fs 0 makes every raw file fail; with skip_invalid each one is reported as SKIP and the
  // returned list is empty.
  auto none = convert_raw_signal_directory_to_mat(d.path, d.path / "m", {.fs = 0, .skip_invalid = true}, fo);
  EXPECT_TRUE(none.empty());
  EXPECT_NE(fo.str().find("Extension / dtype / fs      : .sig / int16 / 0\n"), std::string::npos);
  EXPECT_NE(fo.str().find("SKIP 01_run.sig (InvalidValueError: fs must be positive, got 0)"), std::string::npos);
}

TEST(MatToParquet, TableColumnsOrderAndErrors) {
  MatFile f;
  f.path = "m.mat";
  f.format = "classic";
  // A 3 by 2 double matrix holding 0 to 5; element 5 is the last of the six values.
  Array x(DType::Float64, Shape{3, 2});
  for (int i = 0; i < 6; ++i) x.data<double>()[i] = i;
  f.variables.insert_or_assign("x", Value(x));
  f.variables.insert_or_assign("dt", Value(0.5));
  f.variables.insert_or_assign("x_rate", Value(std::int64_t{7}));
  f.variables.insert_or_assign("name", Value("probe"));
  // The matrix splits into x_0 and x_1, the int64 scalar x_rate keeps its type, dt is repeated
  // once per row, and the text variable name is left out. dt was inserted before x_rate but is
  // listed after it.
  MatTable t = _mat_to_dataframe(f);
  EXPECT_EQ(t.names, (std::vector<std::string>{"x_0", "x_1", "x_rate", "dt"}));
  EXPECT_EQ(t.columns.at("x_1").data<double>()[2], 5.0);  // column 1, bottom row
  EXPECT_EQ(t.columns.at("x_rate").dtype(), DType::Int64);
  EXPECT_EQ(t.columns.at("dt").size(), 3u);

  MatFile g;
  g.path = "g.mat";
  // x has 1000 samples while z, a 1 by 500 row, counts as 500, so the columns cannot be aligned.
  g.variables.insert_or_assign("x", Value(Array(DType::Float64, Shape{1000})));
  g.variables.insert_or_assign("z", Value(Array(DType::Float64, Shape{1, 500})));
  EXPECT_EQ(message_of([&] { _mat_to_dataframe(g); }),
            "InvalidValueError: MATLAB arrays have unequal lengths in g.mat: {'x': 1000, 'z': 500}. Parquet requires "
            "equal-length columns.");
  MatFile h;
  h.path = "h.mat";
  // A struct and a three-dimensional array are both skipped; with nothing left, the error lists
  // the skipped names in insertion order.
  h.variables.insert_or_assign("s", Value(StructMap{}));
  h.variables.insert_or_assign("cube", Value(Array(DType::Float64, Shape{2, 2, 2})));
  EXPECT_EQ(message_of([&] { _mat_to_dataframe(h); }),
            "InvalidValueError: No Parquet-compatible variables in h.mat. Skipped: ['s', 'cube']");
}

TEST(Hdf5ToParquet, LengthsAndFlattening) {
  ParquetDataFile item;
  item.path = "t.h5";
  item.variable_names = {"a", "b"};
  item.variables.insert_or_assign("a", Array(DType::Float64, Shape{100}));
  item.variables.insert_or_assign("b", Array(DType::Float64, Shape{50}));
  // 100 and 50 samples give unequal column lengths.
  EXPECT_EQ(message_of([&] { _datafile_to_dataframe(item); }),
            "InvalidValueError: Variables have unequal lengths in t.h5: {'a': 100, 'b': 50}. Parquet requires "
            "equal-length columns.");
  // A 10 by 10 array has 100 elements, flattens to length 100 and then matches a.
  item.variables.insert_or_assign("b", Array(DType::Float64, Shape{10, 10}));
  DataFileTable t = _datafile_to_dataframe(item);
  EXPECT_EQ(t.columns.at("b").shape(), Shape{100});
  EXPECT_EQ(t.metadata.at("source_format").text(), "hdf5");
}

TEST(MatToHdf5, NestedLayoutReadsBack) {
  TempDir d;
  MatFile f;
  f.path = d.path / "src.mat";
  f.format = "classic";
  f.variables.insert_or_assign("x", Value(Array::from_vector(std::vector<double>{1, 2, 3})));
  f.variables.insert_or_assign("fs", Value(1000.0));
  // The slash in "a/b" is replaced, so the variable appears as a_b in the HDF5 layout.
  f.variables.insert_or_assign("a/b", Value("text"));
  StructMap s;
  s.insert_or_assign("v", Value(Sequence{Value(1.0), Value(2.0)}));
  // A sequence that mixes text and a struct is still written, under variables/s/mixed.
  s.insert_or_assign("mixed", Value(Sequence{Value("a"), Value(StructMap{})}));
  f.variables.insert_or_assign("s", Value(s));
  // The .out extension of the requested output is replaced by .h5.
  fs::path out = write_mat_to_hdf5(f, {.output = d.path / "results.out"});
  EXPECT_EQ(out, d.path / "results.h5");
  Hdf5Contents c = read_hdf5_quantities(out, {.register_ = false});
  std::ostringstream report;
  print_hdf5_quantities(c, {}, report);
  for (const char* name : {"variables/x", "variables/fs", "variables/a_b", "variables/s/v", "variables/s/mixed"})
    EXPECT_NE(report.str().find(name), std::string::npos) << name << "\n" << report.str();
}

// The folder conversions of MAT, HDF5, Parquet and raw sources: outputs where the rules put them,
// values read back, report lines, and what a failing source does to the run.
TEST(FolderConversions, OutputsValuesAndFailures) {
  TempDir d;
  const std::string s = d.path.string();
  constexpr auto npos = std::string::npos;
  // Builds a one-entry map holding a double vector under the given name, which is the content of a
  // MAT file.
  auto one_vector = [](const std::string& name, std::vector<double> v) {
    StructMap m;
    m.insert_or_assign(name, Value(Array::from_vector(v)));
    return m;
  };

  // MAT → Parquet, recursive with keep_tree: sub/b.mat gives sub/b.parquet.
  write_mat_file(d.path / "mats/a.mat", one_vector("x", {1, 2}));
  write_mat_file(d.path / "mats/sub/b.mat", one_vector("z", {5, 6, 7}));
  std::ostringstream mat_report;
  // keep_tree mirrors the source subfolders, so sub/b.mat becomes sub/b.parquet under the
  // destination.
  PathList pq = convert_mat_directory_to_parquet(d.path / "mats", d.path / "pq", {.recursive = true, .keep_tree = true},
                                                 mat_report);
  ASSERT_EQ(pq, (PathList{d.path / "pq/a.parquet", d.path / "pq/sub/b.parquet"}));
  EXPECT_NE(mat_report.str().find("recursive / keep_tree       : True / True\n"), npos) << mat_report.str();
  EXPECT_NE(mat_report.str().find("  [2/2] sub/b.mat -> sub/b.parquet (1 vars, format=classic)\n"), npos)
      << mat_report.str();
  EXPECT_EQ(read_parquet_file(pq[1], {.register_ = false}).get("z").as_double(2), 7.0);

  // Parquet → HDF5: each source once, values kept; a damaged source in the middle ends the run
  // with its error, keeping the outputs before it and writing none after it.
  PathList h5 = convert_parquet_directory_to_hdf5(d.path / "pq", d.path / "h5", {.recursive = true, .verbose = false});
  ASSERT_EQ(h5, (PathList{d.path / "h5/a.h5", d.path / "h5/b.h5"}));
  EXPECT_EQ(read_hdf5_file(h5[1], {.register_ = false}).get("z").as_double(1), 6.0);
  // The non-recursive run below sees a, b_bad and c in sorted order: a.h5 is written, b_bad fails,
  // and c.h5 is never reached.
  fs::copy_file(pq[0], d.path / "pq/c.parquet");
  d.file("pq/b_bad.parquet", "PAR1 not really");
  EXPECT_NE(message_of([&] { convert_parquet_directory_to_hdf5(d.path / "pq", d.path / "h5_cut", {.verbose = false}); })
                .find("Cannot read Parquet file " + s + "/pq/b_bad.parquet"),
            npos);
  EXPECT_TRUE(fs::exists(d.path / "h5_cut/a.h5"));
  EXPECT_FALSE(fs::exists(d.path / "h5_cut/c.h5"));

  // HDF5 → Parquet: "*.h5" also takes "*.hdf5"; skip_invalid reports and goes on.
  fs::copy_file(h5[1], d.path / "h5/b2.hdf5");
  d.file("h5/broken.h5", "not HDF5");
  std::ostringstream h5_report;
  PathList back =
      convert_hdf5_directory_to_parquet(d.path / "h5", d.path / "back", {.skip_invalid = true}, h5_report);
  ASSERT_EQ(back, (PathList{d.path / "back/a.parquet", d.path / "back/b.parquet", d.path / "back/b2.parquet"}));
  EXPECT_EQ(read_parquet_file(back[2], {.register_ = false}).get("z").as_double(0), 5.0);
  EXPECT_NE(h5_report.str().find("  [3/4] b2.hdf5 -> b2.parquet (1 vars, 3 samples)\n"), npos) << h5_report.str();
  EXPECT_NE(h5_report.str().find("  [4/4] SKIP broken.h5 ("), npos) << h5_report.str();
  EXPECT_NE(h5_report.str().find("Skipped 1 invalid HDF5 file(s).\n"), npos) << h5_report.str();

  // Raw signals → HDF5 and → Parquet: every sample, in the signal's own type.
  std::string samples;
  // Three int16 samples, -3, 0 and 32767; r2.sig holds them twice, so it has 6 samples and the
  // last one is 32767.
  for (std::int16_t v : {-3, 0, 32767}) samples.append(reinterpret_cast<const char*>(&v), 2);
  d.file("sig/r1.sig", samples);
  d.file("sig/r2.sig", samples + samples);
  PathList raw_h5 = convert_raw_signal_directory_to_hdf5(d.path / "sig", d.path / "raw_h5", {.fs = 10, .verbose = false});
  ASSERT_EQ(raw_h5, (PathList{d.path / "raw_h5/r1.h5", d.path / "raw_h5/r2.h5"}));
  const Array r2 = read_hdf5_file(raw_h5[1], {.register_ = false}).get("r2");
  EXPECT_EQ(r2.dtype(), DType::Int16);
  EXPECT_EQ(r2.size(), 6u);
  EXPECT_EQ(r2.data<std::int16_t>()[5], 32767);
  PathList raw_pq =
      convert_raw_signal_directory_to_parquet(d.path / "sig", d.path / "raw_pq", {.fs = 10, .verbose = false});
  ASSERT_EQ(raw_pq.size(), 2u);
  const ParquetDataFile r1 = read_parquet_file(raw_pq[0], {.register_ = false});
  EXPECT_EQ(r1.get("r1").data<std::int16_t>()[0], -3);
  // The fs column holds one value per sample, so index 2 of the three-sample r1 is still 10.
  EXPECT_EQ(r1.get("fs").as_double(2), 10.0);
}
