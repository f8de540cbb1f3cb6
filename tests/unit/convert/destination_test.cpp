/*
 * Checks how resolve_destination chooses between a file and a folder, using a scratch folder under
 * the system temporary directory that is named by process id. It also checks that prepare_output
 * with false refuses an existing file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "convert/common.hpp"

using namespace Tavelin_Halvern;
using namespace Tavelin_Halvern::convert;
namespace fs = std::filesystem;

TEST(Destinations, FileOrFolderRule) {
  fs::path base = fs::temp_directory_path() / ("th_dest_" + std::to_string(::getpid()));
  fs::remove_all(base);
  // A destination with no extension is a folder. It is created, and the source's stem gets the
  // target's extension.
  EXPECT_EQ(resolve_destination("data/run1.csv", base / "out", Target::Mat), base / "out/run1.mat");
  EXPECT_TRUE(fs::is_directory(base / "out"));
  // An extension that matches the target, in any letter case, makes the destination a file. Only
  // its parent folder is created.
  EXPECT_EQ(resolve_destination("run1.csv", base / "o2/x.MAT", Target::Mat), base / "o2/x.MAT");
  EXPECT_TRUE(fs::is_directory(base / "o2"));
  EXPECT_FALSE(fs::exists(base / "o2/x.MAT"));
  // An extension of another format still means a folder, so run1.h5 goes inside x.csv.
  EXPECT_EQ(resolve_destination("run1.csv", base / "out/x.csv", Target::Hdf5), base / "out/x.csv/run1.h5");
  EXPECT_EQ(resolve_destination("a.b.csv", base / "q.PQ", Target::Parquet), base / "q.PQ");
  EXPECT_EQ(replace_extension("dir/run", ".mat"), fs::path("dir/run.mat"));
  std::ofstream(base / "out/run1.mat") << "x";
  EXPECT_THROW(prepare_output(base / "out/run1.mat", false), AlreadyExistsError);
  fs::remove_all(base);
}
