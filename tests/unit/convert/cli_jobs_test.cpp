// The command line's folder jobs as a user meets them: the progress line on a terminal, Ctrl-C,
// and files recognised by their contents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;
using Tavelin_Halvern::test::TempDir;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  ///< standard output (a pipe)
  int err = -1;  ///< standard error (a pipe, or a terminal's master side)
};

// Starts the command line with `args`; standard error on a pseudo-terminal when `tty`.
Child start(const std::vector<std::string>& args, bool tty) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  if (tty) {
    EXPECT_EQ(::openpty(&err[0], &err[1], nullptr, nullptr, nullptr), 0);
  } else {
    EXPECT_EQ(::pipe(err), 0);
  }
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
    std::vector<char*> argv{const_cast<char*>(TAVELIN_CLI)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TAVELIN_CLI, argv.data());
    ::_exit(127);
  }
  ::close(out[1]), ::close(err[1]);
  c.out = out[0], c.err = err[0];
  return c;
}

// Reads both outputs to their end (a terminal's end is EIO) and returns the exit status.
int finish(Child& c, std::string& out, std::string& err) {
  char buf[4096];
  for (int* fd : {&c.out, &c.err}) {
    for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) (fd == &c.out ? out : err).append(buf, n);
    ::close(*fd);
  }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path csv_folder(const TempDir& d, int files, int rows) {
  std::string text = "t,a,b\n";
  for (int r = 0; r < rows; ++r) text += std::to_string(r) + "," + std::to_string(r % 7) + "," + std::to_string(r * 0.5) + "\n";
  for (int i = 0; i < files; ++i) d.file("in/f" + std::to_string(1000 + i) + ".csv", text);
  return d.path / "in";
}

}  // namespace

TEST(CliJobs, ProgressLineOnATerminalOnlyAndNeverWithQuiet) {
  TempDir d;
  const fs::path in = csv_folder(d, 5, 10);
  for (bool quiet : {false, true}) {
    std::vector<std::string> args{"batch", in.string(), (d.path / "out").string(), "--from", "csv", "--to", "parquet"};
    if (quiet) args.push_back("--quiet");
    Child c = start(args, true);
    std::string out, err;
    EXPECT_EQ(finish(c, out, err), 0);
    if (quiet) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(err.find("\r\033[K[5/5]"), std::string::npos) << err;
      EXPECT_EQ(err.substr(err.size() - 4), "\r\033[K");  // the line is taken away at the end
      EXPECT_NE(out.find("  [5/5] f1004.csv -> f1004.parquet (3 vars, 10 samples)\n"), std::string::npos);
    }
  }
  // Not a terminal: no progress line at all.
  Child c = start({"batch", in.string(), (d.path / "out2").string(), "--from", "csv", "--to", "hdf5"}, false);
  std::string out, err;
  EXPECT_EQ(finish(c, out, err), 0);
  EXPECT_EQ(err, "");
}

TEST(CliJobs, CtrlCStopsCleanlyWithStatus130) {
  TempDir d;
  const fs::path in = csv_folder(d, 200, 20000), dest = d.path / "out";
  Child c = start({"batch", in.string(), dest.string(), "--from", "csv", "--to", "hdf5", "--jobs", "2"}, false);
  // Interrupt once a few files are there.
  for (int waited = 0; waited < 6000; waited += 10) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dest, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    if (n >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(c.pid, SIGINT);
  std::string out, err;
  ASSERT_EQ(finish(c, out, err), 130) << err;
  EXPECT_NE(err.find("Cancelled: "), std::string::npos) << err;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dest)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "temporary file left: " << name;
    EXPECT_EQ(read_hdf5_file(e.path(), {.register_ = false}).n_samples(), 20000u) << name;
    ++files;
  }
  EXPECT_GT(files, 0u);
  EXPECT_LT(files, 200u);
  EXPECT_EQ(out.find("Done."), std::string::npos);
}

TEST(CliJobs, AnUnknownExtensionIsReadByItsSignature) {
  TempDir d;
  const fs::path nc = d.path / "climate.nc";
  fs::copy_file(fs::path(TAVELIN_TEST_DATA) / "hdf5/h5py_generic.h5", nc);
  Child c = start({"read", nc.string()}, false);
  std::string out, err;
  EXPECT_EQ(finish(c, out, err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("climate.nc"), std::string::npos) << out;
}
