/*
 * Tests the core layer: the DATA_VECTORS registry and its lookup errors, ParquetDataFile's derived
 * counts, the way _series_to_vector turns typed columns into arrays, path checks, sorted listings
 * and file_stem, write_atomically, and pause. Many checks compare the exact failure text through
 * message_of, so the message formats are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;

using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

namespace {}  // namespace

TEST(Registry, LookupMessagesAndOrder) {
  clear_data_vectors();
  // With nothing registered, the lookup fails before the name is looked at.
  EXPECT_EQ(message_of([] { get_data_vector("x"); }),
            "RuntimeError: No Parquet data in memory. Call read_parquet_file(...) first.");
  VariableMap a;
  a.insert_or_assign("x", Array::from_vector(std::vector<double>{1, 2}));
  DATA_VECTORS.register_vectors("first", a);
  // One entry: found without a key, sharing the buffer.
  EXPECT_TRUE(get_data_vector("x").array().shares_buffer_with(a.at("x")));
  DATA_VECTORS.register_vectors("second", a);
  DATA_VECTORS.register_vectors("first", a);  // re-registering keeps the first place
  // With two loads a store key is required, even though both hold x. The keys are listed in
  // first-registered order.
  EXPECT_EQ(message_of([] { get_data_vector("x"); }),
            "RuntimeError: Multiple loads in DATA_VECTORS; pass a store key. Keys: ['first', 'second']");
  EXPECT_EQ(message_of([] { get_data_vector("x", std::string("nope")); }),
            "MissingKeyError: Store key 'nope' not found. Keys: ['first', 'second']");
  EXPECT_EQ(message_of([] { get_data_vector("y", std::string("first")); }),
            "MissingKeyError: Variable 'y' not found. Available: ['x']");
  // Clearing an unknown key is silent and leaves both entries.
  clear_data_vectors(std::string("unknown"));
  EXPECT_EQ(DATA_VECTORS.size(), 2u);
  clear_data_vectors(std::string("first"));
  EXPECT_EQ(DATA_VECTORS.keys(), std::vector<std::string>{"second"});
  clear_data_vectors();
  EXPECT_TRUE(DATA_VECTORS.empty());
}

TEST(Records, ParquetDataFileDerivedAndGet) {
  ParquetDataFile f;
  f.variable_names = {"time", "pressure"};
  // With no stored array, n_samples is 0 even though two names are listed. Afterwards it follows
  // the stored array: three values give 3.
  EXPECT_EQ(f.n_samples(), 0u);
  EXPECT_EQ(f.n_variables(), 2u);
  f.variables.insert_or_assign("time", Array::from_vector(std::vector<double>{1, 2, 3}));
  EXPECT_EQ(f.n_samples(), 3u);
  // The error lists variable_names in their order, not the stored variables.
  EXPECT_EQ(message_of([&] { f.get("x"); }),
            "MissingKeyError: Variable 'x' not found. Available: ['time', 'pressure']");
}

TEST(ColumnTyping, SeriesToVectorRules) {
  auto col = [](ColumnKind k, Array v, std::vector<std::uint8_t> valid = {}) {
    Column c;
    c.kind = k;
    c.values = std::move(v);
    c.valid = std::move(valid);
    return c;
  };
  auto ints = Array::from_vector(std::vector<std::int16_t>{1, 2, 3});
  // With no mask, an integer column keeps Int16 and shares the buffer.
  Array v = _series_to_vector(col(ColumnKind::Integer, ints));
  EXPECT_EQ(v.dtype(), DType::Int16);
  EXPECT_TRUE(v.shares_buffer_with(ints));
  // A mask with a zero turns the integers into Float64, so the masked entry can hold NaN.
  v = _series_to_vector(col(ColumnKind::Integer, ints, {1, 0, 1}));
  ASSERT_EQ(v.dtype(), DType::Float64);
  EXPECT_TRUE(std::isnan(v.data<double>()[1]));
  EXPECT_EQ(v.data<double>()[2], 3.0);
  // A masked boolean column becomes Float64, with true as 1.0.
  v = _series_to_vector(col(ColumnKind::Boolean, Array::from_vector(std::vector<bool>{true, false}), {1, 0}));
  EXPECT_EQ(v.dtype(), DType::Float64);
  EXPECT_EQ(v.data<double>()[0], 1.0);
  // Float32 is widened to Float64 even without a mask.
  v = _series_to_vector(col(ColumnKind::Floating, Array::from_vector(std::vector<float>{0.5f})));
  EXPECT_EQ(v.dtype(), DType::Float64);
  Column ts = col(ColumnKind::Timestamp, Array::from_vector(std::vector<std::int64_t>{5, 7}), {1, 0});
  // unit_ns scales each stored count to nanoseconds, so 5 × 1000 gives 5000. The masked entry
  // becomes kNaT.
  ts.unit_ns = 1000;
  v = _series_to_vector(ts);
  EXPECT_EQ(v.dtype(), DType::DateTime64ns);
  EXPECT_EQ(v.data<std::int64_t>()[0], 5000);
  EXPECT_EQ(v.data<std::int64_t>()[1], kNaT);
  // Other columns become Object arrays holding the texts.
  v = _series_to_vector(col(ColumnKind::Other, Array::from_texts({"a", "b"})));
  EXPECT_EQ(v.dtype(), DType::Object);
  EXPECT_EQ(v.objects()[1].text(), "b");
}

TEST(Paths, AsPathAndListing) {
  TempDir d;
  EXPECT_EQ(message_of([&] { _as_path(d.path / "missing.csv"); }),
            "NotFoundError: Path not found: " + (d.path / "missing.csv").string());
  // A symlink whose target does not exist counts as missing.
  fs::create_symlink(d.path / "nowhere", d.path / "dangling");
  EXPECT_THROW(_as_path(d.path / "dangling"), NotFoundError);
  // An existing directory is accepted.
  EXPECT_NO_THROW(_as_path(d.path));
  d.file("b.csv");
  d.file("a.csv");
  d.file(".hidden.csv");
  d.file("A.CSV");
  d.file("sub/c.csv");
  d.file("sub-x/d.csv");
  auto names = [&](const std::vector<fs::path>& ps) {
    std::vector<std::string> out;
    for (auto& p : ps) out.push_back(fs::relative(p, d.path).string());
    return out;
  };
  // Without recursion, the match is case-sensitive, so A.CSV is left out. Dot files are included,
  // and subfolders are not entered.
  EXPECT_EQ(names(list_matching(d.path, "*.csv", false)), (std::vector<std::string>{".hidden.csv", "a.csv", "b.csv"}));
  // Component-wise order: "sub/c.csv" sorts before "sub-x/d.csv" although '-' < '/'.
  EXPECT_EQ(names(list_matching(d.path, "*.csv", true)),
            (std::vector<std::string>{".hidden.csv", "a.csv", "b.csv", "sub/c.csv", "sub-x/d.csv"}));
  // A compressed file loses its compression's extension and the one under it.
  for (const auto& [path, stem] : std::vector<std::pair<std::string, std::string>>{{"x/a.b.parquet", "a.b"},
                                                                                   {"run.csv.gz", "run"},
                                                                                   {"run.CSV.ZST", "run"},
                                                                                   {"a.b.tsv.bz2", "a.b"},
                                                                                   {"run.gz", "run"},
                                                                                   {"run.gzip", "run"},
                                                                                   {".gz", ".gz"}})
    EXPECT_EQ(file_stem(path), stem) << path;
}

TEST(AtomicOutput, FailedWriteKeepsEarlierFile) {
  TempDir d;
  fs::path target = d.file("out.bin", "earlier");
  // The writer fills the temporary path and then throws, so the target must keep its earlier
  // bytes.
  EXPECT_THROW(write_atomically(target,
                                [](const fs::path& tmp) {
                                  std::ofstream(tmp) << "partial";
                                  throw RuntimeError("disk full");
                                }),
               RuntimeError);
  EXPECT_EQ(read_file_bytes(target), "earlier");
  // Only the target remains, so the partial temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
  // Missing parent folders are created before the write.
  write_atomically(d.path / "new/dir/out.bin", [](const fs::path& tmp) { std::ofstream(tmp) << "done"; });
  EXPECT_EQ(read_file_bytes(d.path / "new/dir/out.bin"), "done");
}

TEST(Pause, PromptsAndConsumesOneLine) {
  std::istringstream in("first\nsecond\n");
  std::ostringstream out;
  // pause prints its prompt with no newline and consumes exactly one line, leaving "second" to be
  // read.
  pause(in, out);
  EXPECT_EQ(out.str(), "Press the <ENTER> key to continue...");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "second");
}
