/*
 * Drives run_folder_loop at several job counts with a converter that succeeds or throws depending
 * on the file name. The tests compare both the returned paths and the printed report character for
 * character. With skip_invalid, a failure becomes a SKIP line and is counted in the summary.
 * Without it, the first failure is rethrown and only the lines before it are printed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "convert/common.hpp"

using namespace Tavelin_Halvern;
using namespace Tavelin_Halvern::convert;
namespace fs = std::filesystem;

namespace {
// Converts "ok*" names, fails others; later files finish first to shake the ordering.
FileResult fake(const fs::path& p) {
  std::string n = p.filename().string();
  std::this_thread::sleep_for(std::chrono::milliseconds(n.size() > 4 ? 1 : 20));
  // rfind with position 0 tests only the prefix, so every name not starting with "ok" throws.
  if (n.rfind("ok", 0) != 0) throw InvalidValueError("Empty CSV file: " + p.string());
  // The output is out/<stem>.h5 whatever the source folder is, which is what the report and the
  // returned list show.
  return {fs::path("out") / (p.stem().string() + ".h5"), "2 vars, 10 samples"};
}
}  // namespace

TEST(FolderLoop, ReportLinesSkipAndOrderAtAnyJobCount) {
  // Every job count must give the same list and the same text, so parallel work may not reorder
  // either one.
  for (unsigned jobs : {1u, 2u, 4u}) {
    FolderLoop loop{.sources = {"in/ok1.csv", "in/bad.csv", "in/ok22.csv"},
                    .skip_invalid = true,
                    .verbose = true,
                    .source_noun = "CSV",
                    .target_noun = "HDF5",
                    .dest_text = "out",
                    .jobs = jobs};
    std::ostringstream out;
    // The skipped source is missing from the returned list, and the two written paths keep source
    // order.
    auto written = run_folder_loop(loop, fake, out);
    EXPECT_EQ(written, (std::vector<fs::path>{"out/ok1.h5", "out/ok22.h5"})) << jobs;
    // Report lines show file names without folders. The SKIP line carries the exception type and
    // message. The closing lines use the nouns and dest_text.
    EXPECT_EQ(out.str(),
              "  [1/3] ok1.csv -> ok1.h5 (2 vars, 10 samples)\n"
              "  [2/3] SKIP bad.csv (InvalidValueError: Empty CSV file: in/bad.csv)\n"
              "  [3/3] ok22.csv -> ok22.h5 (2 vars, 10 samples)\n"
              "Done. Wrote 2 HDF5 file(s) to out\n"
              "Skipped 1 invalid CSV file(s).\n")
        << jobs;
  }
}

TEST(FolderLoop, FirstFailureEndsTheRunUnchanged) {
  for (unsigned jobs : {1u, 2u}) {
    // skip_invalid is left unset here, so bad.csv is not skipped.
    FolderLoop loop{.sources = {"ok1.csv", "bad.csv", "ok2.csv"},
                    .source_noun = "CSV",
                    .target_noun = "MATLAB",
                    .dest_text = "d",
                    .jobs = jobs};
    std::ostringstream out;
    // The converter's own exception type reaches the caller.
    EXPECT_THROW(run_folder_loop(loop, fake, out), InvalidValueError);
    // Even with two jobs, nothing at or after the failing item is reported.
    EXPECT_EQ(out.str(), "  [1/3] ok1.csv -> ok1.h5 (2 vars, 10 samples)\n") << jobs;
  }
}

TEST(Destinations, FileOrFolderRule) {
  fs::path base = fs::temp_directory_path() / ("th_dest_" + std::to_string(::getpid()));
  fs::remove_all(base);
  EXPECT_EQ(resolve_destination("data/run1.csv", base / "out", Target::Mat), base / "out/run1.mat");
  EXPECT_TRUE(fs::is_directory(base / "out"));
  EXPECT_EQ(resolve_destination("run1.csv", base / "o2/x.MAT", Target::Mat), base / "o2/x.MAT");
  EXPECT_TRUE(fs::is_directory(base / "o2"));
  EXPECT_FALSE(fs::exists(base / "o2/x.MAT"));
  // The extension belongs to another format, so the destination is treated as a folder and gets
  // the stem with .h5.
  EXPECT_EQ(resolve_destination("run1.csv", base / "out/x.csv", Target::Hdf5), base / "out/x.csv/run1.h5");
  EXPECT_EQ(resolve_destination("a.b.csv", base / "q.PQ", Target::Parquet), base / "q.PQ");
  EXPECT_EQ(replace_extension("dir/run", ".mat"), fs::path("dir/run.mat"));
  std::ofstream(base / "out/run1.mat") << "x";
  EXPECT_THROW(prepare_output(base / "out/run1.mat", false), AlreadyExistsError);
  fs::remove_all(base);
}
