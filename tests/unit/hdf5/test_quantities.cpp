// The generic walker: visiting order, selection by path and leaf name, loading rules, registry
// entries and the console report.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/internal.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace Tavelin_Halvern;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {

// Runs print_hdf5_quantities into a string stream so a test can compare the whole console report
// at once; with no options given it prints with the defaults.
std::string report(const Hdf5Contents& c, PrintHdf5QuantitiesOptions o = {}) {
  std::ostringstream s;
  print_hdf5_quantities(c, o, s);
  return s.str();
}

// Builds a float64 array from doubles, to keep dataset contents short in the tests below.
Array vec(std::vector<double> v) { return Array::from_vector(v); }
}  // namespace

// A file from the table writer is read with the generic walker, which sees the "variables" group,
// its members and the root "variable_names" list as plain datasets.
TEST(Hdf5Quantities, TableLayoutFileByPathAndLeaf) {
  TempDir t;
  ParquetDataFile rec;
  rec.path = t.path / "tx.parquet";
  rec.variables.insert_or_assign("t", Array::datetime_vector({1, 2}));
  rec.variables.insert_or_assign("x", vec({1.5, 2.5}));
  rec.variable_names = {"t", "x"};
  fs::path p = write_parquet_to_hdf5(rec);
  // Empties the registry first, so the lookup of "tx" below sees only what this read registered.
  clear_data_vectors();
  Hdf5Contents c = read_hdf5_quantities(p);
  EXPECT_EQ(c.groups, (std::vector<std::string>{"variables"}));
  // Dataset names are listed as full paths without a leading slash, in sorted order.
  EXPECT_EQ(c.dataset_names(), (std::vector<std::string>{"variable_names", "variables/t", "variables/x"}));
  // A unique leaf name, a relative path and paths with one or more leading slashes all resolve to
  // the same dataset, here giving element 1 = 2.5.
  for (const char* name : {"x", "variables/x", "/variables/x", "//variables/x"})
    EXPECT_EQ(c.get(name).array().data<double>()[1], 2.5) << name;
  EXPECT_EQ(c.get("t").array().dtype(), DType::DateTime64ns);  // from the "units" attribute
  // Reads one quantity straight from the file; "/x" resolves because only one dataset in the file
  // has the leaf "x".
  EXPECT_EQ(get_hdf5_quantity("/x", PathLike(p)).array().data<double>()[0], 1.5);
  // The registry entry is named after the file stem "tx". Its keys are leaf names because no two
  // leaves clash, in the order "variable_names", "t", "x".
  EXPECT_EQ(DATA_VECTORS.find("tx")->keys(), (std::vector<std::string>{"variable_names", "t", "x"}));
  // n_datasets counts the three datasets and not the "variables" group.
  EXPECT_EQ(c.meta.at("n_datasets").scalar().i64, 3);
  // Attributes are keyed by path, with "" standing for the root, and groups get an entry alongside
  // the datasets.
  EXPECT_EQ(c.attributes.keys(),
            (std::vector<std::string>{"", "variable_names", "variables", "variables/t", "variables/x"}));
}

// Two groups each hold a dataset "x", so the leaf "x" alone names neither of them.
TEST(Hdf5Quantities, AmbiguousLeavesAndSelection) {
  TempDir t;
  fs::path p = t.path / "ab.h5";
  {
    h5::File f = h5::create_file(p);
    h5::Group a = h5::create_group(f, "a");
    h5::Group b = h5::create_group(f, "b");
    h5::write_array_dataset(a, "x", vec({1}));
    h5::write_array_dataset(b, "x", vec({2}));
  }
  clear_data_vectors();
  Hdf5Contents all = read_hdf5_quantities(p);
  // An ambiguous leaf fails the lookup, and the error lists every full path that matched.
  EXPECT_EQ(message_of([&] { all.get("x"); }),
            "MissingKeyError: Quantity 'x' not found. Available paths: ['a/x', 'b/x']");
  // Because the leaves clash, the registry keeps the full paths as keys.
  EXPECT_EQ(DATA_VECTORS.find("ab")->keys(), (std::vector<std::string>{"a/x", "b/x"}));
  // Asking for an ambiguous leaf by name fails the whole read, not just that one name.
  EXPECT_EQ(message_of([&] { read_hdf5_quantities(p, {.names = std::vector<std::string>{"x"}}); }),
            "MissingKeyError: Requested quantities not found or ambiguous: ['x']. Available paths: ['a/x', 'b/x']");

  // "/b/x" and "b/x" name the same dataset, so only one is loaded. store_key replaces the file
  // stem as the registry name.
  Hdf5Contents one = read_hdf5_quantities(p, {.names = std::vector<std::string>{"/b/x", "b/x"}, .store_key = "k"});
  EXPECT_EQ(one.dataset_names(), (std::vector<std::string>{"b/x"}));
  EXPECT_EQ(one.get("x").array().data<double>()[0], 2.0);
  // With a single dataset selected nothing clashes, so its registry key is the leaf "x".
  EXPECT_EQ(DATA_VECTORS.find("k")->keys(), (std::vector<std::string>{"x"}));
  // rfind with position 0 tests only whether the message starts with the error name.
  EXPECT_EQ(message_of([&] { get_hdf5_quantity("/x", PathLike(p)); }).rfind("MissingKeyError", 0), 0u);
  EXPECT_EQ(get_hdf5_quantity("/b/x", PathLike(p)).array().data<double>()[0], 2.0);

  // With load_data off, n_loaded still reports the two datasets, their values stay absent, and
  // nothing is registered under "inv".
  Hdf5Contents inv = read_hdf5_quantities(p, {.store_key = "inv", .load_data = false});
  EXPECT_EQ(inv.meta.at("n_loaded").scalar().i64, 2);
  EXPECT_TRUE(inv.get("a/x").is_absent());
  EXPECT_EQ(DATA_VECTORS.find("inv"), nullptr);
}

// Covers how the "kind" attribute, text and number scalars, and attributes of several types are
// read and then reported.
TEST(Hdf5Quantities, LoadingRulesAndReport) {
  TempDir t;
  fs::path p = t.path / "mix.h5";
  {
    h5::File f = h5::create_file(p, false, true);
    h5::write_attribute(f, "description", Value("demo"));
    h5::write_attribute(f, "source_format", Value("x"));
    h5::write_value_dataset(f, "a_scalar_text", Value("hello"));
    // The "kind" attribute changes how the scalar is read. The report below shows it as a 0-d
    // object array, while a_scalar_text is shown as a plain text value.
    h5::Dataset k = h5::write_value_dataset(f, "b_kind_text", Value("hi"));
    h5::write_string_attribute(k, "kind", "string");
    h5::write_array_dataset(f, "c_texts", Array::from_texts({"u", "v"}));
    h5::Dataset ns = h5::write_array_dataset(f, "d_ns_plain", Array::from_vector(std::vector<std::int64_t>{5}));
    h5::write_array_dataset(f, "e_num", Array::scalar(std::int64_t{7}));
    h5::Dataset attrs = h5::write_array_dataset(f, "f_attrs", vec({1, 2, 3}));
    h5::write_attribute(attrs, "one", Value(ByteString{"fixed"}));
    h5::write_attribute(attrs, "list", Value(Array::from_texts({"p", "q"})));
    h5::write_attribute(attrs, "n", Value(Array::from_vector(std::vector<std::int32_t>{4})));
    h5::write_attribute(attrs, "nums", Value(Array::from_vector(std::vector<float>{1, 2})));
  }
  // register_ off keeps this read out of the registry.
  Hdf5Contents c = read_hdf5_quantities(p, {.register_ = false});
  EXPECT_EQ(c.get("d_ns_plain").array().dtype(), DType::Int64);  // no "kind"/"units": raw numbers
  const StructMap& fa = c.attributes.at("f_attrs");
  // A fixed-length byte-string attribute prints as quoted text, and a text array prints as a list.
  // The one-element int32 array stays an array and is not unwrapped to a number.
  EXPECT_EQ(value_form(fa.at("one")), "'fixed'");
  EXPECT_EQ(value_form(fa.at("list")), "['p', 'q']");
  EXPECT_EQ(value_form(fa.at("n")), "array(shape=(1,), dtype=int32)");
  EXPECT_EQ(fa.at("nums").array().dtype(), DType::Float32);
  // max_items 5 prints the first five of the six quantities in name order, then "... (1 more)".
  // With show_attrs, an attrs line appears only under b_kind_text, because f_attrs is the one cut
  // off. Root attributes are listed by name only.
  EXPECT_EQ(report(c, {.max_items = 5, .show_attrs = true}), "HDF5 file : " + p.string() +
                                                                 "\n"
                                                                 "  groups     : 0\n"
                                                                 "  quantities : 6\n"
                                                                 "  root attrs : ['description', 'source_format']\n"
                                                                 "  quantities :\n"
                                                                 "    - a_scalar_text: type=text, value='hello'\n"
                                                                 "    - b_kind_text: shape=(), dtype=object\n"
                                                                 "        attrs: {'kind': 'string'}\n"
                                                                 "    - c_texts: shape=(2,), dtype=object\n"
                                                                 "    - d_ns_plain: shape=(1,), dtype=int64\n"
                                                                 "    - e_num: type=int64, value=7\n"
                                                                 "    ... (1 more)\n");
  // The substring starts at the list header; the count line "  quantities : 6" does not match
  // because a count follows the colon. With max_items 0 no items are printed, only "(6 more)".
  EXPECT_EQ(report(c, {.max_items = 0}).substr(report(c, {.max_items = 0}).rfind("  quantities :\n")),
            "  quantities :\n    ... (6 more)\n");

  // include_info gives one map per dataset in path order, so f_attrs, sixth alphabetically, is
  // index 5.
  auto info = list_hdf5_quantities(p, {.include_info = true});
  ASSERT_EQ(info.info.size(), 6u);
  EXPECT_EQ(value_form(Value(info.info[5])),
            "{'path': 'f_attrs', 'shape': [3], 'dtype': 'float64', 'attrs': {'one': 'fixed', 'list': ['p', 'q'], "
            "'n': array(shape=(1,), dtype=int32), 'nums': array(shape=(2,), dtype=float32)}}");
  // Index 0 is the scalar a_scalar_text, whose shape is an empty list.
  EXPECT_EQ(value_form(Value(info.info[0].at("shape"))), "[]");
}

// A file with no objects still prints every header line, with zero counts and an empty quantities
// list.
TEST(Hdf5Quantities, EmptyFile) {
  TempDir t;
  fs::path p = t.path / "empty.h5";
  { h5::File f = h5::create_file(p); }
  Hdf5Contents c = read_hdf5_quantities(p, {.register_ = false});
  EXPECT_EQ(report(c), "HDF5 file : " + p.string() + "\n  groups     : 0\n  quantities : 0\n  quantities :\n");
  // A directory passed as the path is rejected by kind before any HDF5 open.
  EXPECT_EQ(message_of([&] { read_hdf5_quantities(t.path); }),
            "IsADirectoryError: Expected an HDF5 file, got a directory: " + t.path.string());
}

// The CLI "read" command prints the table report ("File: ...") for a table-layout file and the
// generic quantities report for any other file.
TEST(Hdf5Cli, ReadPicksTheReportByLayout) {
  TempDir t;
  ParquetDataFile rec;
  rec.path = t.path / "r.parquet";
  rec.variables.insert_or_assign("x", vec({1, 2}));
  rec.variable_names = {"x"};
  fs::path table = write_parquet_to_hdf5(rec);
  fs::path generic = t.path / "g.hdf5";
  {
    h5::File f = h5::create_file(generic);
    h5::Dataset d = h5::write_array_dataset(f, "y", vec({1}));
    h5::write_string_attribute(d, "unit", "V");
  }
  // Runs the CLI through the shell with stdout and stderr sent to files. It returns the exit
  // status decoded with the POSIX WEXITSTATUS macro, along with both outputs.
  auto run = [&](const std::string& args) {
    fs::path out = t.path / "out.txt", err = t.path / "err.txt";
    int rc =
        std::system((std::string(TAVELIN_CLI) + " read " + args + " >" + out.string() + " 2>" + err.string()).c_str());
    return std::make_tuple(WEXITSTATUS(rc), read_file_bytes(out), read_file_bytes(err));
  };
  auto [rc1, out1, err1] = run(table.string());
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(out1.rfind("File: ", 0), 0u) << out1;
  EXPECT_NE(out1.find("    - x: shape=(2,), dtype=float64"), std::string::npos) << out1;
  auto [rc2, out2, err2] = run(generic.string() + " --attrs --max-names 1");
  EXPECT_EQ(rc2, 0);
  EXPECT_NE(out2.find("    - y: shape=(1,), dtype=float64\n        attrs: {'unit': 'V'}\n"), std::string::npos) << out2;
  // A text file with an .h5 name cannot be opened as HDF5.
  std::ofstream(t.path / "bad.h5") << "nope";
  auto [rc3, out3, err3] = run((t.path / "bad.h5").string());
  EXPECT_EQ(rc3, 1);
  EXPECT_EQ(err3.rfind("Hdf5Error: Unable to open file", 0), 0u) << err3;
  // Exactly one newline in stderr means the failure line is the only thing the CLI printed.
  EXPECT_EQ(std::count(err3.begin(), err3.end(), '\n'), 1) << "nothing but the failure line: " << err3;
}
