// Merges spread over the tasks of a job array: each task stacks its shard of the folder
// (`merge --shard K/N --partial`), and `merge-collect` stacks the parts in shard order. The
// result must be the merge of the whole folder: the same columns, types, rows and values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

namespace th = Tavelin_Halvern;
namespace fs = std::filesystem;
using th::test::TempDir;
using Strings = std::vector<std::string>;

namespace {

// Tests that a merge split across job-array tasks, followed by merge-collect of the parts, gives
// the same table as one merge of the whole folder. Helpers build small Parquet or HDF5 inputs, run
// the command-line tool through the shell with standard output discarded, and flatten a read-back
// table into per-column lists of strings, so two whole results compare with a single equality.
// sharded_merge runs each shard's partial merge in turn and gathers only the parts that were
// written. It passes them to merge-collect in shard order. Each format test merges the folder
// whole first and compares every shard count against it, and a last test checks exit codes for bad
// flag combinations and mismatched formats.
int tavelin(const std::string& args) {
  const int status = std::system((std::string(TAVELIN_CLI) + " " + args + " >/dev/null").c_str());
  // A status that is not a normal exit, such as death by a signal, maps to -1, which none of the
  // expected codes in these tests match.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

th::Column column(const std::string& name, th::Array values, th::ColumnKind kind,
                  std::vector<std::uint8_t> valid = {}) {
  th::Column c;
  c.name = name;
  c.kind = kind;
  c.values = std::move(values);
  c.valid = std::move(valid);
  return c;
}
// Consecutive integers starting at from: ints("t", 5, 40) gives 40..44, so the t columns of the
// Parquet inputs form one rising run, 0..39, 40..44, 45..53 and so on up to 92.
th::Column ints(const std::string& name, std::size_t n, std::int64_t from) {
  std::vector<std::int64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<std::int64_t>(i);
  return column(name, th::Array::from_vector(v), th::ColumnKind::Integer);
}
// Cells cycle through three values: stem "x" gives x0, x1, x2, x0, and so on, so text columns
// repeat within a file.
th::Column texts(const std::string& name, std::size_t n, const std::string& stem) {
  Strings v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = stem + std::to_string(i % 3);
  return column(name, th::Array::from_texts(v), th::ColumnKind::Other);
}

// The row count is taken from the first column, so the list must not be empty and every column
// must have that many rows; parent folders are created before writing.
void write_parquet(const fs::path& path, std::vector<th::Column> columns) {
  th::ColumnTable t;
  t.n_rows = columns.front().size();
  t.columns = std::move(columns);
  fs::create_directories(path.parent_path());
  th::write_parquet_table(t, path);
}

// Every column of a file as its kind, element type and cells.
std::vector<std::pair<std::string, Strings>> contents(const th::ColumnTable& t) {
  std::vector<std::pair<std::string, Strings>> out;
  for (const auto& c : t.columns) {
    // The first cell holds the column kind and element type as integers joined by a slash, so two
    // tables that differ only in type also compare unequal.
    Strings cells{std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(static_cast<int>(c.values.dtype()))};
    for (std::size_t i = 0; i < c.size(); ++i) {
      const th::Value v = c.values.element(i);
      // Validity is checked first, so an invalid row prints as null whatever its stored value;
      // text is kept as is and other values go through value_form.
      cells.push_back(!c.is_valid(i) ? "null" : v.is_text() ? v.text() : th::value_form(v));
    }
    out.emplace_back(c.name, std::move(cells));
  }
  return out;
}
// The HDF5 read form has no column kind, so only the element type heads each list; columns follow
// variable_names, so a change of column order also fails the comparison.
std::vector<std::pair<std::string, Strings>> contents(const th::ParquetDataFile& f) {
  std::vector<std::pair<std::string, Strings>> out;
  for (const auto& name : f.variable_names) {
    const th::Array a = f.get(name);
    Strings cells{std::to_string(static_cast<int>(a.dtype()))};
    for (std::size_t i = 0; i < a.size(); ++i) {
      const th::Value v = a.element(i);
      cells.push_back(v.is_text() ? v.text() : th::value_form(v));
    }
    out.emplace_back(name, std::move(cells));
  }
  return out;
}

// The partial merges of `shards` tasks, then merge-collect of those that were written.
fs::path sharded_merge(const fs::path& dir, const fs::path& work, std::size_t shards, const std::string& ext) {
  std::string parts;
  for (std::size_t k = 0; k < shards; ++k) {
    const fs::path part = work / ("part" + std::to_string(k) + ext);
    // Every task must exit 0 even when its shard gets no files, which happens with 10 shards over
    // 7 inputs.
    EXPECT_EQ(tavelin("merge " + dir.string() + " " + part.string() + " --shard " + std::to_string(k) + "/" +
                      std::to_string(shards) + " --partial"),
              0);
    // Parts are appended in shard order, and only those that exist, because merge-collect receives
    // exactly this list.
    if (fs::exists(part)) parts += " " + part.string();
  }
  const fs::path out = work / ("collected" + ext);
  // parts starts with a space whenever it is non-empty, so no separator is needed after
  // merge-collect.
  EXPECT_EQ(tavelin("merge-collect" + parts + " " + out.string()), 0);
  return out;
}

}  // namespace

// The inputs vary the column sets, make t a float column in f4 only, and add text, boolean and
// timestamp columns; 1, 2, 3 and 10 shards cover a single task, uneven splits and more tasks than
// files.
TEST(ShardedMerge, ParquetPartsCollectIntoTheWholeMerge) {
  TempDir tmp;
  const fs::path dir = tmp.path / "runs";
  using K = th::ColumnKind;
  write_parquet(dir / "f0.parquet", {ints("t", 40, 0), ints("a", 40, 100), texts("s", 40, "x")});
  write_parquet(
      dir / "f1.parquet",
      {ints("t", 5, 40), column("b", th::Array::from_vector(std::vector<double>{.5, 1, 2, 4, 8}), K::Floating)});
  write_parquet(dir / "f2.parquet", {ints("t", 9, 45), ints("a", 9, 7), texts("s", 9, "y")});
  write_parquet(dir / "f3.parquet", {ints("t", 3, 54), texts("source_name", 3, "own")});  // origin names move aside
  write_parquet(dir / "f4.parquet", {column("t", th::Array::from_vector(std::vector<double>{57.5, 58.5}), K::Floating),
                                     texts("s", 2, "z")});
  write_parquet(dir / "f5.parquet",
                {ints("t", 30, 59), column("flag", th::Array::from_vector(std::vector<bool>(30, true)), K::Boolean)});
  write_parquet(dir / "f6.parquet",
                {ints("t", 4, 89), column("ts", th::Array::datetime_vector({1, 2, 3, 4}), K::Timestamp)});
  // The unsharded merge is the reference, and its first column must be source_name, which f3's own
  // source_name column must not displace.
  ASSERT_EQ(tavelin("merge " + dir.string() + " " + (tmp.path / "whole.parquet").string()), 0);
  const auto whole = contents(th::_read_dataframe(tmp.path / "whole.parquet"));
  ASSERT_EQ(whole.front().first, "source_name");
  for (std::size_t shards : {1u, 2u, 3u, 10u}) {
    SCOPED_TRACE(shards);
    // Each shard count gets its own work folder, so parts left by an earlier count cannot be
    // collected again.
    const fs::path work = tmp.path / ("w" + std::to_string(shards));
    EXPECT_EQ(contents(th::_read_dataframe(sharded_merge(dir, work, shards, ".parquet"))), whole);
  }
}

// Five HDF5 inputs whose columns p, q and label each appear in only some files; 6 shards exceed
// the five files.
TEST(ShardedMerge, Hdf5TablePartsCollectIntoTheWholeMerge) {
  TempDir tmp;
  const fs::path dir = tmp.path / "runs";
  // Names are appended to variable_names in call order, which is the order contents() later reads
  // them back.
  auto write = [&](const std::string& name, std::vector<std::pair<std::string, th::Array>> cols) {
    th::ParquetDataFile item;
    item.path = dir / name;
    for (auto& [n, a] : cols) {
      item.variables.insert_or_assign(n, a);
      item.variable_names.push_back(n);
    }
    fs::create_directories(dir);
    th::write_parquet_to_hdf5(item, {.output = dir / name});
  };
  auto ramp = [](std::size_t n, double from) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<double>(i);
    return th::Array::from_vector(v);
  };
  write("a.h5", {{"t", ramp(50, 0)}, {"p", ramp(50, 10)}});
  write("b.h5", {{"t", ramp(3, 50)}, {"q", ramp(3, 1)}, {"label", th::Array::from_texts({"u", "v", "w"})}});
  write("c.h5", {{"t", ramp(20, 53)}, {"p", ramp(20, 0)}});
  write("d.h5", {{"t", ramp(2, 73)}, {"label", th::Array::from_texts({"v", "x"})}});
  write("e.h5", {{"t", ramp(9, 75)}});
  ASSERT_EQ(tavelin("merge " + dir.string() + " " + (tmp.path / "whole.h5").string()), 0);
  const auto whole = contents(th::read_hdf5_file(tmp.path / "whole.h5", {.register_ = false}));
  ASSERT_EQ(whole.front().first, "source_name");
  for (std::size_t shards : {2u, 3u, 6u}) {
    SCOPED_TRACE(shards);
    const fs::path work = tmp.path / ("w" + std::to_string(shards));
    EXPECT_EQ(contents(th::read_hdf5_file(sharded_merge(dir, work, shards, ".h5"), {.register_ = false})), whole);
  }
}

// Exit code 2 marks usage errors: a lone --shard or --partial, a shard index not below the count,
// or no destination. Code 1 marks a Parquet folder sharded into an .h5 part and a Parquet part
// collected into .h5.
TEST(ShardedMerge, UsageAndWrongSources) {
  TempDir tmp;
  const fs::path dir = tmp.path / "runs";
  write_parquet(dir / "a.parquet", {ints("t", 2, 0)});
  const std::string src = dir.string(), part = (tmp.path / "p.parquet").string();
  EXPECT_EQ(tavelin("merge " + src + " " + part + " --shard 0/2 2>/dev/null"), 2) << "--shard without --partial";
  EXPECT_EQ(tavelin("merge " + src + " " + part + " --partial 2>/dev/null"), 2) << "--partial without --shard";
  EXPECT_EQ(tavelin("merge " + src + " " + part + " --shard 2/2 --partial 2>/dev/null"), 2);
  EXPECT_EQ(tavelin("merge " + src + " " + (tmp.path / "p.h5").string() + " --shard 0/2 --partial 2>/dev/null"), 1);
  EXPECT_EQ(tavelin("merge-collect " + part + " 2>/dev/null"), 2) << "no destination";
  EXPECT_EQ(
      tavelin("merge-collect " + (dir / "a.parquet").string() + " " + (tmp.path / "o.h5").string() + " 2>/dev/null"),
      1);
}
