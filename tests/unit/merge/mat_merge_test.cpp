// MAT files merged into one MAT file: the payload's structs and variables, the struct names,
// the folder rules and the failures.
#include <gtest/gtest.h>

#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

namespace th = Tavelin_Halvern;
namespace fs = std::filesystem;
using th::test::message_of;
using th::test::TempDir;
using Strings = std::vector<std::string>;

namespace {

th::Value vec(std::vector<double> v) { return th::Value(th::Array::from_vector(v)); }

fs::path write_mat(const fs::path& path, th::StructMap vars) {
  fs::create_directories(path.parent_path());
  th::write_mat_file(path, vars);
  return path;
}

th::MatFile record(const std::string& path, th::StructMap vars) {
  th::MatFile f;
  f.path = path;
  f.format = "classic";
  f.variables = std::move(vars);
  return f;
}

/// The texts of a cell array as read back (a sequence or an object array).
Strings texts_of(const th::Value& v) {
  Strings out;
  if (v.is_sequence())
    for (const auto& e : v.sequence()) out.push_back(e.text());
  else
    for (std::size_t i = 0; i < v.array().size(); ++i) out.push_back(v.array().element(i).text());
  return out;
}

/// A number held as a scalar or a one-element array.
double number(const th::Value& v) { return v.is_scalar() ? v.scalar().to_double() : v.array().as_double(0); }

}  // namespace

// Writes two sources into a folder, merges the folder with an empty output name, then reads the
// result back to check its layout, the report text and the bookkeeping variables.
TEST(MatMerge, FolderIntoOneFileWithAStructPerSource) {
  TempDir tmp;
  const fs::path src = tmp.path / "TP_2";
  // The variables are listed in this order on purpose: the merged struct for a.mat is expected to
  // keep x before dt.
  write_mat(src / "a.mat", {{"x", vec({1, 2, 3})}, {"dt", th::Value(0.5)}});
  write_mat(src / "b.mat", {{"y", vec({4, 5})}});

  std::ostringstream report;
  // The output argument is a folder, so the file name is built from the source folder's name: TP_2
  // gives all_files_TP_2_mat.mat inside it.
  const fs::path out = th::merge_mat_directory_to_mat(src, tmp.path / "out", {}, report);
  EXPECT_EQ(out, tmp.path / "out" / "all_files_TP_2_mat.mat");
  EXPECT_EQ(report.str(), "Source MATLAB directory : " + th::path_text(src) +
                              "\nFiles to merge          : 2\n  [1/2] a.mat (2 vars, format=classic)\n"
                              "  [2/2] b.mat (1 vars, format=classic)\nSaved combined MATLAB file: " +
                              th::path_text(out) + "\n");

  const th::MatFile m = th::read_mat_file(out, {.register_ = false});
  // One struct per source comes first, in file order, then the four variables the folder merge
  // adds.
  EXPECT_EQ(m.variable_names(), (Strings{"a", "b", "n_files", "file_names", "source_paths", "source_directory"}));
  const th::StructMap& a = m.variables.at("a").map();
  // The source's own variables keep their order, and the three origin fields are appended after
  // them.
  EXPECT_EQ(a.keys(), (Strings{"x", "dt", "source_name", "source_path", "mat_format"}));
  EXPECT_EQ(a.at("x").array().size(), 3u);
  EXPECT_EQ(a.at("source_name").text(), "a.mat");
  EXPECT_EQ(a.at("source_path").text(), th::path_text(src / "a.mat"));
  EXPECT_EQ(a.at("mat_format").text(), "classic");
  EXPECT_EQ(m.variables.at("b").map().keys(), (Strings{"y", "source_name", "source_path", "mat_format"}));
  EXPECT_EQ(number(m.variables.at("n_files")), 2.0);  // stored as int32 (the peers' tests check the class)
  // file_names holds the struct names (the stems), not the file names with their extension.
  EXPECT_EQ(texts_of(m.variables.at("file_names")), (Strings{"a", "b"}));
  EXPECT_EQ(texts_of(m.variables.at("source_paths")),
            (Strings{th::path_text(src / "a.mat"), th::path_text(src / "b.mat")}));
  EXPECT_EQ(m.variables.at("source_directory").text(), th::path_text(src));

  // An output path that already ends in .mat is used as given, and with verbose off no report
  // stream is needed.
  EXPECT_EQ(th::merge_mat_directory_to_mat(src, tmp.path / "out" / "merged.mat", {.verbose = false}),
            tmp.path / "out" / "merged.mat");
}

// Traces the naming rules. x/a.mat takes "a". y/a.mat finds "a" taken and gets "a_2". a_2.mat then
// finds its own stem taken and gets "a_2_2". 1.mat starts with a digit and becomes v_1. data-1 has
// its dash replaced and becomes data_1. n_files.mat clashes with a reserved name and becomes
// n_files_2.
TEST(MatMerge, StructNamesNeverCollide) {
  // Counter-made names meeting real stems, and stems equal to the merge's own variables.
  const std::vector<th::MatFile> files = {
      record("x/a.mat", {{"v", th::Value(1.0)}}),    record("y/a.mat", {{"v", th::Value(2.0)}}),
      record("a_2.mat", {{"v", th::Value(3.0)}}),    record("1.mat", {{"v", th::Value(4.0)}}),
      record("data-1.mat", {{"v", th::Value(5.0)}}), record("n_files.mat", {{"v", th::Value(6.0)}}),
  };
  // A payload built from a file list has three bookkeeping variables; source_directory is added
  // only by the folder merge.
  const th::StructMap p = th::_combined_mat_payload(files);
  const Strings names = {"a", "a_2", "a_2_2", "v_1", "data_1", "n_files_2"};
  Strings expected = names;
  for (const char* own : {"n_files", "file_names", "source_paths"}) expected.push_back(own);
  EXPECT_EQ(p.keys(), expected);
  EXPECT_EQ(texts_of(p.at("file_names")), names);
  // Value 3 came from a_2.mat, which shows the counter name "a_2" was already given to y/a.mat.
  EXPECT_EQ(number(p.at("a_2_2").map().at("v")), 3.0);
  // n_files is read as int32 and counts all six records.
  EXPECT_EQ(p.at("n_files").array().data<std::int32_t>()[0], 6);
}

// Source variables that already use the origin field names stay in place but get the merge's
// values. Invalid names are sanitised, so two names can collide.
TEST(MatMerge, SourceFieldsKeepTheirPlaceAndNameTheFile) {
  const th::MatFile f = record("runs/sig.mat", {{"source_name", th::Value("sig.sig")},
                                                {"x", vec({1})},
                                                {"source_path", th::Value("raw/sig.sig")},
                                                {"bad-name", th::Value(1.0)},
                                                {"bad_name", th::Value(2.0)}});
  // The struct name is the stem of runs/sig.mat; the folder part is dropped.
  const th::StructMap s = th::_combined_mat_payload({f}).at("sig").map();
  // bad-name and bad_name collapse into one key at the first one's position; mat_format is still
  // appended last.
  EXPECT_EQ(s.keys(), (Strings{"source_name", "x", "source_path", "bad_name", "mat_format"}));
  EXPECT_EQ(s.at("source_name").text(), "sig.mat");
  EXPECT_EQ(s.at("source_path").text(), "runs/sig.mat");
  EXPECT_EQ(number(s.at("bad_name")), 2.0);  // the later of two colliding names
}

TEST(MatMerge, Failures) {
  TempDir tmp;
  const fs::path src = tmp.path / "src";
  write_mat(src / "a.mat", {{"x", vec({1})}});
  const fs::path out = tmp.path / "out" / "m.mat";
  // Quiet by default; message_of returns "(no error)" when the call succeeds, which the checks
  // below rely on.
  auto merge = [&](th::MergeMatDirectoryToMatOptions o = {.verbose = false}) {
    return message_of([&] { th::merge_mat_directory_to_mat(src, out, o); });
  };
  // Both the payload builder and the writer reject an empty list with the same message.
  EXPECT_EQ(message_of([] { th::_combined_mat_payload({}); }),
            "InvalidValueError: No .mat files to combine (empty list).");
  EXPECT_EQ(message_of([&] { th::write_combined_mat_file({}, out); }),
            "InvalidValueError: No .mat files to combine (empty list).");
  EXPECT_EQ(message_of([&] { th::merge_mat_directory_to_mat(src / "a.mat", out); }),
            "NotADirectoryError: source_directory must be a directory: " + th::path_text(src / "a.mat"));
  // a.mat exists, yet the pattern '*.MAT' matches nothing here, so the error names both the
  // pattern and the folder.
  EXPECT_EQ(merge({.pattern = "*.MAT", .verbose = false}),
            "NotFoundError: No .mat files matching '*.MAT' under " + th::path_text(src));

  ASSERT_EQ(merge(), "(no error)");
  // The write time is kept to prove that the refused and failed merges below never rewrite the
  // output.
  const auto before = fs::last_write_time(out);
  EXPECT_EQ(merge({.overwrite = false, .verbose = false}),
            "AlreadyExistsError: Output already exists: " + th::path_text(out));

  // An unreadable source, or a name the writer refuses, ends the merge; the earlier output stays.
  write_mat(src / "long.mat", {{"a_variable_name_longer_than_31_chars", th::Value(1.0)}});
  // 17 is the length of "InvalidValueError", so only the error type is compared.
  EXPECT_EQ(merge().substr(0, 17), "InvalidValueError");
  fs::remove(src / "long.mat");
  // The header text is present but no data follows, so reading this source fails.
  tmp.file("src/broken.mat", "MATLAB 5.0 MAT-file, but nothing after");
  EXPECT_NE(merge(), "(no error)");
  EXPECT_EQ(fs::last_write_time(out), before);
  Strings left;
  // Only the earlier output is left in its folder; a failed merge leaves no other file beside it.
  for (const auto& e : fs::directory_iterator(out.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, Strings{"m.mat"});
}
