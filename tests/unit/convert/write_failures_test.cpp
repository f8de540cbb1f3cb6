// Writes that fail midway: a file-size limit that the output crosses (as a full disk would), and
// a process killed while it writes. The earlier output at the target must stay byte for byte,
// the failure must be reported as one, and no temporary file may be left behind by a failure
// the process sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;
using Tavelin_Halvern::test::TempDir;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Random numbers compress poorly, so the outputs are about as large as the data.
std::string numbers_csv(std::size_t rows) {
  std::mt19937_64 rng(rows);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  std::string s = "a,b,c\n";
  for (std::size_t i = 0; i < rows; ++i) s += std::to_string(u(rng)) + "," + std::to_string(u(rng)) + "," + std::to_string(u(rng)) + "\n";
  return s;
}

std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
  return out;
}

// Runs `work` in a child process under a file-size limit; the child's exit status (0: it
// returned, 1: it threw).
int run_limited(const std::function<void()>& work, rlim_t limit) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead of killing
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    try {
      work();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Writer {
  const char* name;
  std::function<void(const fs::path& src, const fs::path& dest)> convert;
  const char* extension;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"MAT", [](auto& s, auto& d) { convert_csv_file_to_mat(s, d, {.verbose = false, .register_ = false}); }, ".mat"},
      {"HDF5", [](auto& s, auto& d) { convert_csv_file_to_hdf5(s, d, {.verbose = false, .register_ = false}); }, ".h5"},
      {"Parquet", [](auto& s, auto& d) { convert_csv_file_to_parquet(s, d, {.verbose = false, .register_ = false}); },
       ".parquet"},
  };
  return all;
}

}  // namespace

TEST(WriteFailures, AWriteThatFailsMidwayKeepsTheEarlierOutput) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir d;
    const fs::path src = d.file("run.csv", numbers_csv(10));
    w.convert(src, d.path / "out");
    const fs::path target = d.path / "out" / (std::string("run") + w.extension);
    const std::string earlier = slurp(target);
    ASSERT_FALSE(earlier.empty());
    d.file("run.csv", numbers_csv(200'000));  // about 5 MB of output
    EXPECT_EQ(run_limited([&] { w.convert(src, d.path / "out"); }, 512 << 10), 1);
    EXPECT_EQ(slurp(target), earlier);
    EXPECT_EQ(temporaries(d.path / "out"), std::vector<fs::path>{});
  }
}

TEST(WriteFailures, AFolderJobStopsAtTheFileItCannotWrite) {
  TempDir d;
  d.file("src/a.csv", numbers_csv(10));
  d.file("src/b.csv", numbers_csv(10));
  convert_csv_directory_to_parquet(d.path / "src", d.path / "out", {.verbose = false});
  const std::string earlier_b = slurp(d.path / "out/b.parquet");
  d.file("src/a.csv", numbers_csv(20));
  d.file("src/b.csv", numbers_csv(200'000));
  EXPECT_EQ(run_limited([&] { convert_csv_directory_to_parquet(d.path / "src", d.path / "out", {.verbose = false}); },
                        512 << 10),
            1);
  EXPECT_EQ(read_parquet_file(d.path / "out/a.parquet", {.register_ = false}).n_samples(), 20u);  // complete, new
  EXPECT_EQ(slurp(d.path / "out/b.parquet"), earlier_b);
  EXPECT_EQ(temporaries(d.path / "out"), std::vector<fs::path>{});
}

TEST(WriteFailures, AProcessKilledWhileWritingLeavesTheTargetAsItWas) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir d;
    const fs::path src = d.file("run.csv", numbers_csv(10));
    w.convert(src, d.path / "out");
    const fs::path target = d.path / "out" / (std::string("run") + w.extension);
    const std::string earlier = slurp(target);
    d.file("run.csv", numbers_csv(400'000));
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        w.convert(src, d.path / "out");
      } catch (...) {
      }
      ::_exit(0);
    }
    // Kill it as soon as its temporary output exists (or after 30 s if it never appears).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (temporaries(d.path / "out").empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the write ended before it could be killed";
    EXPECT_EQ(slurp(target), earlier);
  }
}
