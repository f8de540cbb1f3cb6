// The table layout: round trips, naming, output paths, and hostile or foreign files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/heap_guard.hpp"
#include "hdf5/internal.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace Tavelin_Halvern;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {

// Builds a record whose variables and variable_names follow the order of cols; the source path
// sets the default output name and the source_path attribute.
ParquetDataFile record(const fs::path& source, std::vector<std::pair<std::string, Array>> cols) {
  ParquetDataFile r;
  r.path = source;
  for (auto& [n, a] : cols) {
    r.variables.insert_or_assign(n, a);
    r.variable_names.push_back(n);
  }
  return r;
}

// Collects each element's text through objects(), which lets compact text columns and generic
// arrays be compared as plain strings.
std::vector<std::string> texts(const Array& a) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.objects()[i].text());
  return out;
}
}  // namespace

TEST(Hdf5Table, SafeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"P/T:1", "P_T_1"}, {" .temp. ", "temp"}, {"...", "unnamed"}, {"", "unnamed"}, {"a\\b\nc\td\re", "a_b_c_d_e"},
      {" x y ", "x y"},   {"\t.", "_"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(_safe_h5_name(in), want) << in;
}

TEST(Hdf5Table, RoundTripKeepsNamesTypesAndValues) {
  TempDir t;
  // Nanoseconds since 1970, so t0 + 1 checks that single-nanosecond precision survives.
  const std::int64_t t0 = 1'700'000'000'000'000'000;
  Array objects = Array::from_values({Value("a"), Value(Absent{}), Value(std::nan("")), Value(true), Value(false),
                                      Value(std::int64_t{7}), Value(0.1), Value(1e-05)});
  // "P/T" and "P:T" both clean to "P_T", so the second becomes "P_T_2", and "..." becomes
  // "unnamed"; the original names are kept for reading back.
  ParquetDataFile rec =
      record(t.path / "src.parquet",
             {{"time", Array::datetime_vector({t0, kNaT, t0 + 1, 0, 1, 2, 3, 4})},
              {"P/T", Array::from_vector(std::vector<double>{1.5, NAN, -0.0, 1e300, 5, 6, 7, 8})},
              {"P:T", objects},
              {"flag", Array::from_vector(std::vector<bool>{true, false, true, true, false, false, true, false})},
              {"f32", Array::from_vector(std::vector<float>{0.1f, 2, 3, 4, 5, 6, 7, 8})},
              {"i16", Array::from_vector(std::vector<std::int16_t>{-3, 2, 3, 4, 5, 6, 7, 32767})},
              {"...", Array::from_vector(std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, UINT64_MAX})}});
  // The same round trip runs once with gzip and once with no filter.
  for (std::optional<std::string> compression : {std::optional<std::string>("gzip"), std::optional<std::string>()}) {
    // An output path with no extension gets ".h5".
    fs::path out = write_parquet_to_hdf5(rec, {.output = t.path / "out", .compression = compression});
    EXPECT_EQ(out, t.path / "out.h5");
    // The listed names are the originals, not the cleaned dataset names.
    EXPECT_EQ(list_hdf5_variables(out), rec.variable_names);
    {
      h5::File f = h5::open_read(out);
      h5::Group vars = h5::open_group(f, "variables");
      EXPECT_EQ(h5::member_names(vars),
                (std::vector<std::string>{"P_T", "P_T_2", "f32", "flag", "i16", "time", "unnamed"}));
      EXPECT_EQ(_read_h5_attrs(f).keys(), (std::vector<std::string>{"description", "source_format", "source_path",
                                                                    "source_name", "n_samples", "n_variables"}));
      h5::Dataset d = h5::open_dataset(vars, "time");
      StructMap a = _read_h5_attrs(d);
      EXPECT_EQ(a.at("units").text(), "ns since 1970-01-01");
      EXPECT_EQ(a.at("dtype_original").text(), "datetime64[ns]");
      // The shape attribute is stored as a one-element int64 array.
      EXPECT_EQ(value_form(a.at("shape")), "array(shape=(1,), dtype=int64)");
      // Datasets are deflate-filtered exactly when a compression was asked for.
      EXPECT_EQ(h5::chunk_layout(d).deflate_only, compression.has_value());
    }
    clear_data_vectors();
    ParquetDataFile back = read_hdf5_file(out);
    ASSERT_EQ(back.variable_names, rec.variable_names);
    EXPECT_EQ(back.get("time").dtype(), DType::DateTime64ns);
    EXPECT_EQ(back.get("time").data<std::int64_t>()[1], kNaT);
    EXPECT_EQ(back.get("time").data<std::int64_t>()[2], t0 + 1);
    EXPECT_TRUE(std::isnan(back.get("P/T").data<double>()[1]));
    // The sign of -0.0 survives the round trip.
    EXPECT_TRUE(std::signbit(back.get("P/T").data<double>()[2]));
    EXPECT_EQ(texts(back.get("P:T")), (std::vector<std::string>{"a", "", "", "True", "False", "7", "0.1", "1e-05"}));
    EXPECT_EQ(back.get("flag").dtype(), DType::Bool);
    EXPECT_EQ(back.get("flag").data<bool>()[2], true);
    EXPECT_EQ(back.get("f32").dtype(), DType::Float32);
    EXPECT_EQ(back.get("i16").data<std::int16_t>()[7], 32767);
    EXPECT_EQ(back.get("...").data<std::uint64_t>()[7], UINT64_MAX);
    EXPECT_EQ(value_form(back.meta.at("source_format")), "'parquet'");
    // Read-side keys (n_rows, n_columns, dtypes) come first, followed by the file's root
    // attributes, in this order.
    EXPECT_EQ(back.meta.keys(),
              (std::vector<std::string>{"n_rows", "n_columns", "dtypes", "source_format", "description", "source_path",
                                        "source_name", "n_samples", "n_variables"}));
    EXPECT_EQ(back.meta.at("n_samples").scalar().i64, 8);
    EXPECT_EQ(value_form(back.meta.at("dtypes")).substr(0, 44), "{'time': 'datetime64[ns]', 'P/T': 'float64',");
    ASSERT_NE(DATA_VECTORS.find("out"), nullptr);
    // The registry entry holds the same buffer as the returned array, not a copy.
    EXPECT_TRUE(DATA_VECTORS.find("out")->at("P/T").array().shares_buffer_with(back.get("P/T")));
  }
}

// Zero-length numeric and text columns read back with shape {0}, and the record reports 0 samples.
TEST(Hdf5Table, EmptyAndScalarVectorsWithFilter) {
  TempDir t;
  Array zero_d = Array::scalar(3.5);
  ParquetDataFile rec =
      record(t.path / "e.csv", {{"empty", Array::from_vector(std::vector<double>{})}, {"none", Array::from_texts({})}});
  fs::path out = write_parquet_to_hdf5(rec, {.output = t.path / "e.h5"});
  ParquetDataFile back = read_hdf5_file(out, {.register_ = false});
  EXPECT_EQ(back.get("empty").shape(), (Shape{0}));
  EXPECT_EQ(back.get("none").shape(), (Shape{0}));
  EXPECT_EQ(back.n_samples(), 0u);

  // A 0-d value (as other writers store scalars) is never filtered and reads back 0-d.
  ParquetDataFile s = record(t.path / "s.mat", {{"k", zero_d}});
  out = write_parquet_to_hdf5(s, {.output = t.path / "s.h5"});
  {
    h5::File f = h5::open_read(out);
    h5::Dataset d = h5::open_dataset(f, "variables/k");
    EXPECT_FALSE(h5::chunk_layout(d).chunked);
  }
  back = read_hdf5_file(out, {.register_ = false});
  EXPECT_EQ(back.get("k").ndim(), 0u);
  EXPECT_EQ(back.get("k").data<double>()[0], 3.5);
}

// The output extension is kept only when it is .h5 or .hdf5, in any case; any other extension, or
// none, becomes .h5.
TEST(Hdf5Table, OutputPathsAndOverwrite) {
  TempDir t;
  ParquetDataFile rec = record(t.path / "run.parquet", {{"x", Array::from_vector(std::vector<double>{1})}});
  EXPECT_EQ(default_hdf5_path("a/run.parquet"), fs::path("a/run.h5"));
  EXPECT_EQ(default_hdf5_path("run"), fs::path("run.h5"));
  EXPECT_EQ(write_parquet_to_hdf5(rec), t.path / "run.h5");
  EXPECT_EQ(write_parquet_to_hdf5(rec, {.output = t.path / "result.txt"}), t.path / "result.h5");
  EXPECT_EQ(write_parquet_to_hdf5(rec, {.output = t.path / "sub/dir/data.HDF5"}), t.path / "sub/dir/data.HDF5");
  EXPECT_EQ(write_parquet_to_hdf5(rec, {.output = t.path / "run.old"}), t.path / "run.h5");

  // The timestamp proves the refused write with overwrite=false left the existing file untouched.
  auto before = fs::last_write_time(t.path / "run.h5");
  EXPECT_EQ(message_of([&] { write_parquet_to_hdf5(rec, {.output = t.path / "run.h5", .overwrite = false}); }),
            "AlreadyExistsError: Output already exists: " + (t.path / "run.h5").string());
  EXPECT_EQ(fs::last_write_time(t.path / "run.h5"), before);
  ParquetDataFile empty;
  empty.path = "in/none.parquet";
  // A record with no variables is rejected, and the message names its source path.
  EXPECT_EQ(message_of([&] { write_parquet_to_hdf5(empty); }),
            "InvalidValueError: No variables to write from in/none.parquet");
  // Only the prefix is compared, because the rest of the message is not fixed here.
  EXPECT_EQ(message_of([&] { write_parquet_to_hdf5(rec, {.compression = "lzf"}); }).substr(0, 46),
            "InvalidValueError: Unsupported HDF5 compressio");
  // Nothing but the outputs: temporary files are gone.
  std::size_t files = 0;
  // Counts every regular file left under the directory, so any leftover temporary file would raise
  // the count above 3.
  for (auto& e : fs::recursive_directory_iterator(t.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);  // run.h5 (written twice), result.h5, data.HDF5
}

// write_hdf5_table adds caller-supplied root attributes and root datasets next to the table. The
// extra datasets read back as quantities but not as variables.
TEST(Hdf5Table, GeneralWriterAddsRootAttributesAndDatasets) {
  TempDir t;
  ParquetDataFile rec = record(t.path / "sig.csv", {{"a", Array::from_vector(std::vector<std::int64_t>{1, 2})}});
  Hdf5TableWriteOptions w;
  w.output = t.path / "sig.h5";
  w.root_attributes = common_hdf5_root_attributes(rec, "Data vectors converted from CSV", "csv");
  w.root_attributes.insert_or_assign("delimiter", Value(","));
  w.root_datasets.insert_or_assign("header", Value(Sequence{Value("a")}));
  w.root_datasets.insert_or_assign("fs", Value(1000.0));
  write_hdf5_table(rec, w);
  Hdf5Contents c = read_hdf5_quantities(t.path / "sig.h5", {.register_ = false});
  EXPECT_EQ(c.dataset_names(), (std::vector<std::string>{"fs", "header", "variable_names", "variables/a"}));
  EXPECT_EQ(value_form(c.get("fs")), "1000.0");
  ParquetDataFile back = read_hdf5_file(t.path / "sig.h5", {.register_ = false});
  EXPECT_EQ(value_form(back.meta.at("source_format")), "'csv'");
  EXPECT_EQ(back.variable_names, (std::vector<std::string>{"a"}));
}

// Without a variable_names dataset, the members of "variables" are named by their original_name
// attribute, or by their own name. a_ds and b_ds both map to "a"; b_ds comes after a_ds in name
// order, so its value 2 is kept.
TEST(Hdf5Table, ColumnsOrderAndFilesWithoutNameList) {
  TempDir t;
  fs::path p = t.path / "ab.h5";
  {
    h5::File f = h5::create_file(p);
    h5::Group v = h5::create_group(f, "variables");
    h5::Dataset b = h5::write_array_dataset(v, "b_ds", Array::from_vector(std::vector<double>{2}));
    h5::write_string_attribute(b, "original_name", "a");  // later member with the same name wins
    h5::Dataset a = h5::write_array_dataset(v, "a_ds", Array::from_vector(std::vector<double>{1}));
    h5::write_string_attribute(a, "original_name", "a");
    h5::write_array_dataset(v, "c", Array::from_vector(std::vector<double>{3}));
  }
  EXPECT_EQ(list_hdf5_variables(p), (std::vector<std::string>{"a", "c"}));
  ParquetDataFile r = read_hdf5_file(p, {.register_ = false});
  EXPECT_EQ(r.get("a").data<double>()[0], 2.0);
  // Selecting columns also narrows the n_columns metadata, here to 1.
  r = read_hdf5_file(p, {.columns = std::vector<std::string>{"c"}, .register_ = false});
  EXPECT_EQ(r.variable_names, (std::vector<std::string>{"c"}));
  EXPECT_EQ(r.meta.at("n_columns").scalar().i64, 1);
  // Only the missing name 'z' is reported. The present 'a' is not, and the available list follows
  // the file's order.
  EXPECT_EQ(message_of([&] {
              read_hdf5_file(p, {.columns = std::vector<std::string>{"z", "a"}});
            }),
            "MissingKeyError: Requested columns not in HDF5 file: ['z']. Available: ['a', 'c']");
}

// Both .h5 and .hdf5 files are loaded, each registered under its stem; a pattern narrows the
// match, and a pattern with no match is an error.
TEST(Hdf5Table, LoadFilesMatchesBothExtensions) {
  TempDir t;
  ParquetDataFile rec = record(t.path / "x.parquet", {{"v", Array::from_vector(std::vector<double>{1})}});
  write_parquet_to_hdf5(rec, {.output = t.path / "x.h5"});
  write_parquet_to_hdf5(rec, {.output = t.path / "y.hdf5"});
  clear_data_vectors();
  auto all = load_hdf5_files(t.path);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(DATA_VECTORS.keys(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(load_hdf5_files(t.path, {.pattern = "x*"}).size(), 1u);
  EXPECT_EQ(message_of([&] { load_hdf5_files(t.path, {.pattern = "*.nc"}); }),
            "NotFoundError: No HDF5 files matching '*.nc' under " + t.path.string());
}

TEST(Hdf5Table, HostileAndForeignFilesFailCleanly) {
  TempDir t;
  // A valid table file whose bytes are the source for the truncated and flipped-byte variants
  // below.
  ParquetDataFile rec = record(t.path / "g.parquet", {{"x", Array::from_vector(std::vector<double>(5000, 1.25))}});
  fs::path good = write_parquet_to_hdf5(rec, {.output = t.path / "good.h5"});
  std::string bytes = read_file_bytes(good);

  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(t.path / name, std::ios::binary) << content;
    return t.path / name;
  };
  fs::path text = write("text.h5", "not an HDF5 file at all");
  fs::path truncated = write("trunc.h5", bytes.substr(0, bytes.size() / 2));
  fs::path empty = write("empty.h5", "");

  // A member of "variables" that is a group; a name without a dataset; the nested layout.
  fs::path group_member = t.path / "group_member.h5", missing = t.path / "missing.h5", nested = t.path / "nested.h5";
  {
    h5::File f = h5::create_file(group_member);
    h5::Group v = h5::create_group(f, "variables");
    h5::Group s = h5::create_group(v, "s");
  }
  {
    h5::File f = h5::create_file(missing);
    h5::Group v = h5::create_group(f, "variables");
    h5::write_text_dataset(f, "variable_names", {"ghost"});
  }
  {
    h5::File f = h5::create_file(nested);
    h5::Group g = h5::create_group(f, "run_01");
    h5::write_array_dataset(g, "x", Array::from_vector(std::vector<double>{1}));
  }

  testing::internal::CaptureStderr();
  for (const fs::path& p : {text, truncated, empty}) {
    std::string m = message_of([&] { read_hdf5_file(p); });
    // A non-HDF5, half-length or empty file gives an Hdf5Error naming the path, from both the
    // table reader and the generic reader.
    EXPECT_EQ(m.rfind("Hdf5Error: Unable to open file " + p.string(), 0), 0u) << m;
    EXPECT_EQ(message_of([&] { read_hdf5_quantities(p); }).rfind("Hdf5Error: ", 0), 0u);
  }
  EXPECT_EQ(message_of([&] { read_hdf5_file(group_member); }), "WrongTypeError: 's' is a group, not a dataset");
  EXPECT_EQ(message_of([&] { read_hdf5_file(missing); }), "MissingKeyError: 'ghost'");
  // A file without the table layout is rejected with the same layout message by both the reader
  // and the lister.
  EXPECT_EQ(message_of([&] { read_hdf5_file(nested); }), std::string("InvalidValueError: ") + kHdf5LayoutError);
  EXPECT_EQ(message_of([&] { list_hdf5_variables(nested); }), std::string("InvalidValueError: ") + kHdf5LayoutError);
  // A damaged global heap collection would make HDF5 loop forever on the first string read.
  const fs::path heap = fs::path(TAVELIN_TEST_DATA) / "hdf5" / "damaged_global_heap.h5";
  // The damaged heap is reported with its byte offset instead of being handed to libhdf5 to read.
  EXPECT_EQ(message_of([&] { read_hdf5_quantities(heap, {.register_ = false}); }),
            "Hdf5Error: Unable to read variable-length data of " + heap.string() +
                ": damaged global heap collection at byte 2048");
  EXPECT_EQ(message_of([&] { read_hdf5_file(t.path); }),
            "IsADirectoryError: Expected an HDF5 file, got a directory: " + t.path.string());
  EXPECT_EQ(message_of([&] { read_hdf5_file(t.path / "nope.h5"); }),
            "NotFoundError: Path not found: " + (t.path / "nope.h5").string());

  // Flipped bytes across the whole file: any outcome but a crash, a hang or noise.
  for (std::size_t pos = 0; pos < bytes.size(); pos += 97) {
    std::string bad = bytes;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x5A);
    fs::path p = write("corrupt.h5", bad);
    try {
      read_hdf5_file(p, {.register_ = false});
      read_hdf5_quantities(p, {.register_ = false});
    } catch (const Error&) {}
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Compact text columns, both plain and dictionary-coded, must write the same stored texts as a
// generic column holding the same values.
TEST(Hdf5Table, CompactTextColumnsWriteAsTheirGenericValues) {
  TempDir t;
  const std::vector<Value> values = {Value("Grüße"), Value(), Value(""), Value(std::string(5000, 'L')),
                                     Value("a"),     Value()};
  TextColumn plain;
  // offsets records each row's end position in bytes; an absent row adds no bytes and is marked 0
  // in valid.
  for (const auto& v : values) {
    if (!v.is_absent()) plain.bytes += v.text();
    plain.offsets.push_back(plain.bytes.size());
    plain.valid.push_back(v.is_absent() ? 0 : 1);
  }
  TextColumn coded;  // absent rows point at a non-empty entry: they must still be written empty
  coded.bytes = "aGrüße";
  // Dictionary entry 0 is "a" (byte 0 to 1) and entry 1 is "Grüße" (byte 1 to the end), where
  // size() counts UTF-8 bytes, not characters.
  coded.offsets = {0, 1, coded.bytes.size()};
  coded.codes = {1, 0, 1, 0, 0, 1};
  coded.valid = {1, 0, 1, 1, 1, 0};
  ParquetDataFile rec = record(t.path / "src.parquet", {{"plain", Array::from_text_column(plain)},
                                                        {"coded", Array::from_text_column(coded)},
                                                        {"generic", Array::from_values(values)},
                                                        {"full", Array::from_texts({"x", "", "y", "z", "w", "v"})}});
  fs::path out = write_parquet_to_hdf5(rec, {.output = t.path / "out"});
  ParquetDataFile back = read_hdf5_file(out);
  // Absent rows and the empty string both read back as "".
  EXPECT_EQ(texts(back.get("plain")), texts(back.get("generic")));
  // Traced: row 0 has code 1 → "Grüße"; row 1 is invalid → ""; row 2 → "Grüße"; rows 3 and 4 have
  // code 0 → "a"; row 5 is invalid → "".
  EXPECT_EQ(texts(back.get("coded")), (std::vector<std::string>{"Grüße", "", "Grüße", "a", "a", ""}));
  EXPECT_EQ(texts(back.get("full")), (std::vector<std::string>{"x", "", "y", "z", "w", "v"}));
}

// Text datasets get their heap objects from the writer itself, after libhdf5 has closed the
// file; a compressed one then has its chunks of descriptors written by libhdf5 reopening it.
// Both must read back the same through libhdf5, pass the global heap check, be read compact,
// and leave a file libhdf5 can still add to.
TEST(Hdf5Table, TextsWrittenIntoTheHeapReadAsThroughTheLibrary) {
  TempDir t;
  // Includes an empty text, multibyte text, and a 70000-byte text that is larger than one 64 KiB
  // heap collection.
  const std::string kTexts[] = {"", "a", "Grüße, 日本", std::string(5000, 'L'), std::string(70000, 'W'), "z"};
  TextColumn plain, coded;
  // Dictionary: entry 0 is "red" (bytes 0 to 3), entry 1 is "green" (bytes 3 to 8).
  coded.bytes = "redgreen";
  coded.offsets = {0, 3, 8};
  std::vector<std::string> want_plain, want_coded;
  for (std::size_t i = 0; i < 30000; ++i) {  // spans thousands of 64 KiB collections
    const std::string& s = kTexts[i % 6];
    plain.bytes += s;
    plain.offsets.push_back(plain.bytes.size());
    want_plain.push_back(s);
    coded.codes.push_back(i % 3 == 0 ? 1 : 0);
    coded.valid.push_back(i % 7 == 3 ? 0 : 1);
    // Row i takes kTexts[i % 6]. In coded, i % 3 == 0 picks "green", and i % 7 == 3 marks the row
    // invalid: i = 0 → "green", i = 1 → "red", i = 3 → "".
    want_coded.push_back(i % 7 == 3 ? "" : i % 3 == 0 ? "green" : "red");
  }
  ParquetDataFile rec = record(t.path / "src.parquet", {{"plain", Array::from_text_column(plain)},
                                                        {"coded", Array::from_text_column(coded)},
                                                        {"one", Array::from_texts({"only"})},
                                                        {"none", Array::from_texts({})}});
  // Many chunks of descriptors, the last one partly filled.
  TextColumn many;
  std::vector<std::string> want_many;
  for (std::size_t i = 0; i < 300001; ++i) {
    want_many.push_back("row " + std::to_string(i));
    many.bytes += want_many.back();
    many.offsets.push_back(many.bytes.size());
  }
  ParquetDataFile long_rec = record(t.path / "long.parquet", {{"many", Array::from_text_column(many)}});
  // Three outputs: no filter, the default compression, and a deflate level of 1 on the long
  // column.
  const fs::path heap = write_parquet_to_hdf5(rec, {.output = t.path / "heap", .compression = std::nullopt});
  const fs::path gzip = write_parquet_to_hdf5(rec, {.output = t.path / "gzip"});
  const fs::path chunks = write_parquet_to_hdf5(long_rec, {.output = t.path / "chunks", .compression_opts = 1});
  for (const fs::path& p : {heap, gzip, chunks}) {
    SCOPED_TRACE(p.string());
    ParquetDataFile back = read_hdf5_file(p, {.register_ = false});
    if (p == chunks) {
      EXPECT_EQ(texts(back.get("many")), want_many);
    } else {
      // A non-null text_column shows the strings came back in compact form, not as generic values.
      ASSERT_NE(back.get("plain").text_column(), nullptr);
      EXPECT_EQ(texts(back.get("plain")), want_plain);
      EXPECT_EQ(texts(back.get("coded")), want_coded);
      EXPECT_EQ(texts(back.get("one")), std::vector<std::string>{"only"});
      EXPECT_EQ(back.get("none").size(), 0u);
    }
    {
      std::ifstream in(p, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // damaged_global_heap returns nullopt when it finds nothing wrong in the written heap
      // collections.
      EXPECT_EQ(h5::damaged_global_heap({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
                std::nullopt);
    }
    {  // libhdf5 appends after the heaps: the end of the file covers them
      // Reopens the file through libhdf5 and adds a dataset. Both the new dataset and the earlier
      // columns must still read correctly afterwards.
      h5::File f = h5::open_append(p);
      h5::write_text_dataset(f, "added", {"p", std::string(9000, 'q')});
      h5::close_file(f);
    }
    Hdf5Contents c = read_hdf5_quantities(p, {.register_ = false});
    EXPECT_EQ(texts(c.get("added").array()), (std::vector<std::string>{"p", std::string(9000, 'q')}));
    EXPECT_EQ(texts(c.get(p == chunks ? "variables/many" : "variables/plain").array()),
              p == chunks ? want_many : want_plain);
  }
  {  // the filter stays what the options asked for
    h5::File f = h5::open_read(chunks);
    h5::Dataset d = h5::open_dataset(f, "variables/many");
    h5::PropList dcpl(H5Dget_create_plist(d));
    unsigned flags = 0, level = 0;
    // nelem is the capacity of the array that receives the filter's client value, here the deflate
    // level.
    std::size_t nelem = 1;
    ASSERT_EQ(H5Pget_filter2(dcpl, 0, &flags, &nelem, &level, 0, nullptr, nullptr), H5Z_FILTER_DEFLATE);
    EXPECT_EQ(level, 1u);
  }
}

// Large string datasets are read a slab of leading rows at a time: every element lands in its
// place, in two dimensions too.
TEST(Hdf5Table, StringDatasetsReadInSlabsKeepEveryElement) {
  // 120000 strings, every ninth one empty, each of the others ending in a non-ASCII character.
  TempDir t;
  std::vector<std::string> all;
  for (std::size_t i = 0; i < 3 * 40000; ++i) all.push_back(i % 9 == 0 ? "" : "t" + std::to_string(i) + "é");
  const fs::path p = t.path / "slabs.h5";
  {
    h5::File f = h5::create_file(p);
    // The same texts stored once as a 3 × 40000 grid and once as a 1-D dataset.
    h5::write_array_dataset(f, "grid", Array::from_texts(all).reshaped(Shape{3, 40000}));
    h5::write_text_dataset(f, "long", std::vector<std::string>(all.begin(), all.end()));
    h5::close_file(f);
  }
  h5::File f = h5::open_read(p);
  for (const char* name : {"grid", "long"}) {
    SCOPED_TRACE(name);
    // read_raw must return a compact text column with the stored shape, holding the texts in
    // row-major order.
    const Value v = h5::read_raw(h5::open_dataset(f, name));
    ASSERT_TRUE(v.is_array());
    ASSERT_NE(v.array().text_column(), nullptr);
    EXPECT_EQ(v.array().shape(), (name == std::string("grid") ? Shape{3, 40000} : Shape{120000}));
    EXPECT_EQ(texts(v.array()), all);
  }
}
