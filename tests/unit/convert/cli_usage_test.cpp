// The command line as people use it: exit statuses scripts rely on, help and completion, what it
// infers from the paths it is given, the spellings it accepts, and the failures it explains.
#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <hdf5.h>

#include <fstream>
#include <iterator>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "parquet/file_reader.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;
using Tavelin_Halvern::test::TempDir;

namespace {

// What one child process produced: its exit status, mapped as run_program maps it, and everything
// it wrote to standard output and standard error. The status stays -1 until run_program fills it
// in.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `program` with `args` (no shell between), from the folder `cwd`.
Outcome run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
  // One pipe per output stream. EXPECT_EQ only records a failed pipe() and the test carries on, so
  // a failure here shows up as a test failure rather than an abort.
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // In the child, descriptors 1 and 2 are pointed at the write ends and all four pipe descriptors
  // are closed. The parent then closes its copies of the write ends, so each read end reports end
  // of file once the child and its descendants have closed them.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
    // A failed chdir exits with 126 and a failed execv with 127, so the status tells which step
    // went wrong. Every relative path in `args` resolves against `cwd`.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // argv[0] is the program path itself. The pointers from c_str stay valid because `program` and
    // `args` live in the child's copy of memory until execv replaces it.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]), ::close(err[1]);
  // Filled only after both pipes are drained and the child has been reaped.
  Outcome r;
  // Standard error first would block a child that fills the output pipe: read both by turns.
  char buf[4096];
  // Each flag stays true until its pipe gives end of file or a read error. The loop ends when both
  // are false.
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // The set is rebuilt on every pass because select leaves only the ready descriptors in it. A
    // pipe already at end of file is left out, so select cannot keep reporting it as readable.
    fd_set fds;
    FD_ZERO(&fds);
    if (out_open) FD_SET(out[0], &fds);
    if (err_open) FD_SET(err[0], &fds);
    // select blocks with no timeout until at least one pipe is readable. If select fails,
    // collection stops and `r` keeps whatever had been read so far.
    if (::select(std::max(out[0], err[0]) + 1, &fds, nullptr, nullptr, nullptr) < 0) break;
    // Each tuple holds a descriptor, a pointer to its open flag and a pointer to its text. The
    // structured binding copies the pointers, so writes through them reach `r` and the two flags.
    for (auto [fd, open, text] : {std::tuple{out[0], &out_open, &r.out}, std::tuple{err[0], &err_open, &r.err}}) {
      if (!*open || !FD_ISSET(fd, &fds)) continue;
      // At most one read of up to 4096 bytes per ready pipe per pass, which keeps both pipes
      // moving. A result of 0 (end of file) or below 0 (error) closes that side.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0)
        *open = false;
      else
        text->append(buf, n);
    }
  }
  ::close(out[0]), ::close(err[0]);
  // Reaped only after both outputs are closed, so every byte the child wrote is already in `r`.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its own code. A death by signal gives 128 plus the signal number, as a
  // shell reports it, so SIGINT (2) becomes 130.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Runs the command-line binary whose path TAVELIN_CLI holds.
Outcome run(const std::vector<std::string>& args, const fs::path& cwd) { return run_program(TAVELIN_CLI, args, cwd); }

// Splits on blanks outside single quotes. The quote characters are dropped and only toggle
// quoting, so "--columns 'c, a'" gives the words "--columns" and "c, a". A run of blanks adds no
// empty word, and neither does a pair of quotes with nothing between them. A backslash is kept as
// written.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (c == ' ' && !quoted) {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

// One command line, its exit status, and a line that standard error must hold ("" when it must be
// empty). Paths are relative to the case's folder; '...' keeps blanks inside a word.
struct Case {
  // Split into words by split_words; no shell is involved, so a pattern such as *.csv.* reaches
  // the program unexpanded.
  std::string args;
  // The codes these cases use: 0 for success, 1 for a failure the library reports, 2 for a usage
  // error, and 3 for a folder job that skipped files.
  int status;
  // Must match one whole line of standard error. Other lines, such as further notes, may surround
  // it.
  std::string err_line;
  std::string out_part = "";  ///< text standard output must contain
};

// Each case is a separate run in `cwd`, so one case's outputs can still be on disk when a later
// case runs. Every failure message names the command line.
void check_cases(const std::vector<Case>& cases, const fs::path& cwd) {
  for (const auto& c : cases) {
    Outcome r = run(split_words(c.args), cwd);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    if (c.err_line.empty()) {
      EXPECT_EQ(r.err, "") << c.args;
    } else {
      // Putting "\n" in front of the output and around the expected text makes the match cover
      // whole lines. For example, "\nnote: x\n" is found in "\nnote: x\n", but a line that only
      // begins with "note: x" is not. This also requires the program to end that line with a
      // newline.
      EXPECT_NE(("\n" + r.err).find("\n" + c.err_line + "\n"), std::string::npos) << c.args << "\nstderr:\n" << r.err;
    }
    if (!c.out_part.empty()) {
      EXPECT_NE(r.out.find(c.out_part), std::string::npos) << c.args << "\n" << r.out;
    }
  }
}

}  // namespace

// Exit status 3 marks a folder job that finished but left out invalid files. Help for each command
// documents it.
TEST(CliUsage, SkippedFilesGiveExitStatus3) {
  TempDir d;
  d.file("in/a.csv", "x,y\n1,2\n");
  // An empty CSV is the invalid file that --skip-invalid passes over and that otherwise fails the
  // batch.
  d.file("in/bad.csv", "");
  d.file("good/a.csv", "x,y\n1,2\n");
  check_cases(
      {
          {"batch in out --from csv --to parquet --skip-invalid", 3, "", "Skipped 1 invalid CSV file(s)."},
          {"batch in out2 --from csv --to parquet --skip-invalid --quiet", 3, ""},
          {"batch good out3 --from csv --to parquet --skip-invalid", 0, ""},
          // Without --skip-invalid the bad file is a failure.
          {"batch in out4 --from csv --to parquet", 1, "InvalidValueError: Empty CSV file: in/bad.csv"},
      },
      d.path);
  // The valid file next to the skipped one is still written.
  EXPECT_TRUE(fs::exists(d.path / "out/a.parquet"));
  // Help for each of these commands must mention status 3 on standard output and exit with 0.
  for (const char* cmd : {"batch", "convert", "merge", "read"}) {
    Outcome r = run({cmd, "--help"}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("3 finished, but --skip-invalid skipped files"), std::string::npos) << cmd << r.out;
  }
}

// Checks the version line, the help texts and the shell completion scripts. The bash script is
// tested by running it in a real bash.
TEST(CliUsage, VersionHelpAndCompletion) {
  TempDir d;
  check_cases(
      {
          {"--version", 0, "", "tavelin "},
          {"help", 0, "", "  completion"},
          {"help", 0, "", "Exit status: 0 success"},
          {"help batch", 0, "", "--skip-invalid"},
          {"help nosuch", 2,
           "COMMAND: no command 'nosuch'; the commands are: read convert batch batch-collect merge merge-collect help "
           "completion"},
          {"completion zsh", 0, "", "#compdef tavelin"},
          // A flag takes no value; an option with fixed words offers them.
          {"completion zsh", 0, "", "'--recursive[Also search every subfolder]' \\"},
          {"completion zsh", 0, "",
           "'--layout[HDF5  table (stacked rows, default) or nested (one group per file)]"
           ":layout:(table nested)'"},
      },
      d.path);
  // Only bash and zsh scripts exist, so asking for another shell is a usage error.
  EXPECT_EQ(run({"completion", "fish"}, d.path).status, 2);
  // The bash script completes commands, options and option words when bash runs it.
  const Outcome script = run({"completion", "bash"}, d.path);
  ASSERT_EQ(script.status, 0);
  // Saved to a file so that bash can source it.
  const fs::path file = d.file("tavelin.bash", script.out);
  // Each pair is the words typed so far and the candidates the script must offer, joined by single
  // blanks in the order it produces them.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"tavelin con", "convert"},
      {"tavelin batch in --sk", "--skip-invalid --skip-existing"},
      {"tavelin convert a.csv --to ''", "mat hdf5 parquet"},
      {"tavelin help me", "merge merge-collect"},
      {"tavelin completion ", "bash zsh"},
  };
  for (const auto& [words, expected] : cases) {
    // Builds a bash command that sources the script, sets COMP_WORDS to the typed words, points
    // COMP_CWORD at the last word, calls _tavelin and prints COMPREPLY. A line ending in a blank
    // gets an empty last word: "tavelin completion " becomes (tavelin completion '') with
    // COMP_CWORD 2.
    const std::string cmd = "source " + file.string() + "; COMP_WORDS=(" + words + (words.ends_with(" ") ? "''" : "") +
                            "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _tavelin; echo \"${COMPREPLY[*]}\"";
    // bash gets the whole command as one argument after -c, so its quotes reach bash untouched.
    const Outcome r = run_program("/bin/bash", {"-c", cmd}, d.path);
    // An exact comparison, so the order of the candidates matters as well as the set.
    EXPECT_EQ(r.out, expected + "\n") << words << "\n" << r.err;
  }
}

// Shows how convert and batch pick the target from the destination's extension or --to, and the
// source from the files a folder holds.
TEST(CliUsage, TargetAndSourceFromThePaths) {
  TempDir d;
  d.file("run.csv", "x,y\n1,2\n3,4\n");
  d.file("in/a.csv", "x,y\n1,2\n");
  d.file("in/b.csv", "x,y\n5,6\n");
  // A file that matches no source pattern, which batch must name in a note.
  d.file("in/notes.md", "not a source");
  // A folder holding two source kinds, which cannot be resolved without --from.
  d.file("mixed/a.csv", "x\n1\n");
  d.file("mixed/b.mat", "");
  // A folder with no source files at all.
  d.file("none/readme.md", "");
  // Builds pqs/a.parquet and pqs/b.parquet through the library, for the merge cases.
  for (const char* name : {"a", "b"})
    convert_csv_file_to_parquet(d.path / "in" / (std::string(name) + ".csv"), d.path / "pqs",
                                {.verbose = false, .register_ = false});
  // --to accepts other spellings, as h5 and PQ show. A destination extension that contradicts
  // --to, names an unwritten format, or is missing with no --to is a usage error (status 2).
  check_cases(
      {{"convert run.csv o1/run.parquet", 0, ""},
       {"convert run.csv o2/run.h5 --to h5", 0, ""},
       {"convert run.csv o3/run.pq --to PQ", 0, ""},
       {"convert run.csv o4/run.mat --to mat --quiet", 0, ""},
       {"convert run.csv o5/run.parquet --to hdf5", 2,
        "--to: the destination o5/run.parquet names a Parquet file but --to is hdf5: give a matching extension, "
        "or a folder"},
       {"convert run.csv o6/run.csv", 2,
        "--to: the destination o6/run.csv names a CSV file, which is not written: give --to mat, hdf5 or parquet"},
       {"convert run.csv o7", 2,
        "--to: give --to mat, hdf5 or parquet, or a destination file whose extension names one (.mat, .h5, "
        ".parquet)"},
       {"convert run.csv o8 --to xlsx", 2, "--to: xlsx not in {mat,hdf5,parquet}"},
       // The file that is no source is named, not passed over in silence.
       {"batch in b1 --to parquet", 0, "note: in: 1 file(s) not matching '*.csv' left out: 'notes.md'"},
       {"batch in b2 --from csv --to h5 --quiet", 0, ""},
       {"batch mixed b3 --to parquet", 2, "--from: mixed holds csv and mat files: give --from to choose"},
       {"batch nosuch b5 --to parquet", 1, "NotFoundError: Path not found: nosuch"},
       {"merge nosuch all3.parquet", 1, "NotFoundError: Path not found: nosuch"},
       {"batch none b4 --to parquet", 2, "--from: no csv, hdf5, mat, parquet or raw files in none: give --from"},
       {"merge pqs all.parquet", 0, ""},
       // Parquet files merge into Parquet only: the library's answer, not a usage error.
       {"merge pqs all2.h5 --from pq", 1,
        "InvalidValueError: Merging parquet files into hdf5 is not supported (mat into mat or hdf5, hdf5 into "
        "hdf5, parquet into parquet)"}},
      d.path);
  // The outputs of the successful cases, including b2/b.h5, the second file of the batch with --to
  // h5.
  for (const char* out :
       {"o1/run.parquet", "o2/run.h5", "o3/run.pq", "o4/run.mat", "b1/a.parquet", "b2/b.h5", "all.parquet"})
    EXPECT_TRUE(fs::is_regular_file(d.path / out)) << out;
  // A usage error stops before the destination folder is made.
  for (const char* out : {"o5", "o6", "o7", "b3"}) EXPECT_FALSE(fs::exists(d.path / out)) << out;
  // The merge stacks two one-row files, giving 2 samples.
  EXPECT_EQ(read_parquet_file(d.path / "all.parquet", {.register_ = false}).n_samples(), 2u);
}

// Delimiters and header answers are accepted under several spellings and in any letter case. An
// answer outside the accepted words is a usage error.
TEST(CliUsage, SpellingsOfDelimitersHeadersAndColumns) {
  TempDir d;
  d.file("tab.csv", "a\tb\tc\n1\t2\t3\n");
  d.file("semi.csv", "1;2\n3;4\n");
  d.file("pipe.csv", "a|b\n1|2\n");
  // Two blanks between fields, for the whitespace delimiter.
  d.file("blank.csv", "a  b\n1  2\n");
  check_cases(
      {
          {"convert tab.csv o1.parquet --delimiter tab --columns 'c, a'", 0, ""},
          {"convert tab.csv o2.parquet --delimiter \\t --has-header YES", 0, ""},
          {"convert semi.csv o3.parquet --delimiter semicolon --has-header False", 0, ""},
          {"convert pipe.csv o4.parquet --delimiter PIPE --has-header no", 0, ""},
          {"convert blank.csv o5.parquet --delimiter whitespace --has-header True", 0, ""},
          {"convert semi.csv o6.parquet --has-header maybe", 2, "--has-header: maybe not in {auto,true,false}"},
      },
      d.path);
  // The column names the library reads back from a Parquet output.
  auto names = [&](const char* file) { return read_parquet_file(d.path / file, {.register_ = false}).variable_names; };
  using V = std::vector<std::string>;
  // --columns both picks and orders the columns, and the blank after the comma in 'c, a' is not
  // part of a name.
  EXPECT_EQ(names("o1.parquet"), (V{"c", "a"}));
  EXPECT_EQ(names("o2.parquet"), (V{"a", "b", "c"}));
  // With no header, both lines of semi.csv are data: 2 samples.
  EXPECT_EQ(read_parquet_file(d.path / "o3.parquet", {.register_ = false}).n_samples(), 2u);  // no header row
  // Without a header the columns still get names; only their count is checked.
  EXPECT_EQ(names("o3.parquet").size(), 2u);
  // Here too the first line "a|b" counts as a data row, making 2 samples.
  EXPECT_EQ(read_parquet_file(d.path / "o4.parquet", {.register_ = false}).n_samples(), 2u);
  // The two blanks act as a single separator: the result is two names, with no empty column
  // between them.
  EXPECT_EQ(names("o5.parquet"), (V{"a", "b"}));
}

// Damaged MAT 7.3 files that once crashed the process or made it take gigabytes: a compact dataset
// holding fewer bytes than its elements, an integer type 1.9 GB wide, and an attribute message
// that libhdf5 1.10 copies past its block (a crash inside the library, which the supervising
// process turns into an error). Each ends with an error line and status 1, in little memory.
TEST(CliUsage, DamagedFilesEndWithAnErrorNeverACrash) {
  // Each damaged file, read or converted, must end with status 1 and an error line, and must leave
  // no output behind.
  TempDir d;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reports libhdf5's own overflow (the point of that file) and needs more
  // address space than the limit allows.
  const bool sanitized = true;
#else
  const bool sanitized = false;
#endif
  // The three damaged files named in the comment above.
  for (const char* name :
       {"damaged_v73_compact_size.mat", "damaged_v73_integer_width.mat", "damaged_v73_attribute_message.mat"}) {
    // Adds the file name to every failure reported inside this pass of the loop.
    SCOPED_TRACE(name);
    // Under AddressSanitizer the file that overflows inside libhdf5 is skipped, for the reason
    // given above.
    if (sanitized && std::string(name) == "damaged_v73_attribute_message.mat") continue;
    const std::string file = std::string(TAVELIN_TEST_DATA) + "/mat/" + name;
    // --force skips the memory check (see MemoryWarningAndForce), so the damaged metadata itself
    // is what gets exercised.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"read", "--force", file},
          std::vector<std::string>{"convert", "--force", "--quiet", file, (d.path / "out.h5").string()}}) {
      // Outside sanitizer builds, prlimit caps the process's address space at 1073741824 bytes (1
      // GiB). A run that tries to take gigabytes therefore fails inside the limit, which is what
      // "in little memory" above means.
      const Outcome r = sanitized ? run(args, d.path)
                                  : run_program(
                                        "/usr/bin/prlimit",
                                        [&] {
                                          // prlimit's own option comes first, then the CLI path
                                          // and its arguments, which prlimit runs under the limit.
                                          std::vector<std::string> a{"--as=1073741824", TAVELIN_CLI};
                                          a.insert(a.end(), args.begin(), args.end());
                                          return a;
                                        }(),
                                        d.path);
      // A crash would appear as 128 plus the signal number, never as 1.
      EXPECT_EQ(r.status, 1) << r.err;
      // Any "Kind: message" line whose kind ends in "Error" contains this text, for example
      // "InvalidValueError: ".
      EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
      // The convert pass must leave no output, complete or partial.
      EXPECT_FALSE(fs::exists(d.path / "out.h5"));
    }
  }
}

// Each failure names the path and the reason, and where it fits, the command to use instead.
TEST(CliUsage, FailuresExplained) {
  TempDir d;
  d.file("run.csv", "x,y\n1,2\n");
  d.file("in/a.csv", "x\n1\n");
  // Two files with the same name in different subfolders. With --recursive and no --keep-tree both
  // map to out/a.parquet, and that clash is reported.
  d.file("deep/one/a.mat", "");
  d.file("deep/two/a.mat", "");
  check_cases(
      {
          {"convert in out --to parquet", 1,
           "IsADirectoryError: Is a folder: in (convert takes one file; use 'tavelin batch' for a folder)"},
          {"batch run.csv out --from csv --to parquet", 1,
           "NotADirectoryError: Not a folder: run.csv (batch takes a folder; use 'tavelin convert' for one file)"},
          {"merge run.csv all.parquet --from parquet", 1,
           "NotADirectoryError: Not a folder: run.csv (merge takes a folder; use 'tavelin convert' for one file)"},
          // A folder that cannot be made (a file is in the way): the path and the reason, no C++ wording.
          {"convert run.csv run.csv/sub/x.parquet", 1, "NotADirectoryError: Cannot write run.csv/sub: not a directory"},
          {"batch deep out --recursive --to parquet", 1,
           "AlreadyExistsError: Output already exists: out/a.parquet (deep/one/a.mat and deep/two/a.mat in different "
           "subfolders map to it: pass --keep-tree to mirror the source tree)"},
      },
      d.path);
}

// --head prints the first rows tab-separated under the header, with --max-names limiting the
// columns shown, for CSV and Parquet alike.
TEST(CliUsage, ReadHeadShowsTheFirstRows) {
  TempDir d;
  d.file("run.csv", "x,y,name\n1,2.5,ab\n3,4.5,cd\n5,6.5,ef\n");
  const Outcome two = run({"read", "run.csv", "--head", "2"}, d.path);
  ASSERT_EQ(two.status, 0) << two.err;
  // The block starts with "First N row(s):", then the header row, then one line per row.
  EXPECT_NE(two.out.find("First 2 row(s):\nx\ty\tname\n1\t2.5\tab\n3\t4.5\tcd\n"), std::string::npos) << two.out;
  // The third row falls outside --head 2.
  EXPECT_EQ(two.out.find("5\t6.5"), std::string::npos);
  const Outcome narrow = run({"read", "run.csv", "--head", "9", "--max-names", "1"}, d.path);
  // A head larger than the file shows all 3 rows. --max-names 1 keeps the first column and puts
  // "..." in place of the rest.
  EXPECT_NE(narrow.out.find("First 3 row(s):\nx\t...\n1\t...\n3\t...\n5\t...\n"), std::string::npos) << narrow.out;
  convert_csv_file_to_parquet(d.path / "run.csv", d.path / "run.parquet", {.verbose = false, .register_ = false});
  const Outcome pq = run({"read", "run.parquet", "--head", "1"}, d.path);
  EXPECT_NE(pq.out.find("First 1 row(s):\nx\ty\tname\n1\t2.5\tab\n"), std::string::npos) << pq.out;
  // A negative count gives status 1, an error from the library, rather than the usage status 2.
  check_cases({{"read run.csv --head -1", 1, "InvalidValueError: --head takes a row count of 0 or more"}}, d.path);
}

// The output options reach the file: compression and gzip level on the HDF5 datasets, the Parquet
// codec in the footer, MAT elements stored compressed or not; --columns picks and orders;
// --no-overwrite leaves the earlier output as it was; each wrong value is refused.
TEST(CliUsage, OutputOptionsReachTheFile) {
  TempDir d;
  // The whole file as bytes, used to compare files and to look at the Parquet footer and the MAT
  // header.
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // 5000 rows of three columns, the source of every output in this test.
  std::string csv = "a,b,c\n";
  for (int i = 0; i < 5000; ++i)
    csv += std::to_string(i % 7) + "," + std::to_string(i * 0.5) + "," + std::to_string(i % 3) + "\n";
  d.file("run.csv", csv);
  check_cases(
      {
          {"convert run.csv plain.h5 --compression none --quiet", 0, ""},
          {"convert run.csv l9.h5 --level 9 --quiet", 0, ""},
          {"convert run.csv z.parquet --compression zstd --columns c,a --quiet", 0, ""},
          {"convert run.csv plain.parquet --compression none --quiet", 0, ""},
          {"convert run.csv plain.mat --compression none --quiet", 0, ""},
          {"convert run.csv packed.mat --quiet", 0, ""},
      },
      d.path);
  // A snapshot of l9.h5, used to show that the refused --no-overwrite run leaves it byte for byte
  // as it was.
  const std::string before = slurp(d.path / "l9.h5");
  // "abc" cannot be read as a number, which is a usage error (2). "12" is a number but outside 0
  // to 9, which the library refuses (1).
  check_cases(
      {
          {"convert run.csv l9.h5 --no-overwrite --level 1 --quiet", 1,
           "AlreadyExistsError: Output already exists: l9.h5"},
          {"convert run.csv x.h5 --level abc", 2, "Could not convert: --level = abc"},
          {"convert run.csv x.h5 --level 12", 1, "InvalidValueError: gzip level must be 0 to 9, got 12"},
          {"convert run.csv x.parquet --compression bogus", 1,
           "InvalidValueError: Unsupported Parquet compression 'bogus'. Accepted: ['snappy', 'gzip', 'zstd', 'lz4', "
           "'brotli', 'none']"},
          {"convert run.csv x.parquet --columns c,zz", 1,
           "MissingKeyError: Requested columns not in file: ['zz']. Available: ['a', 'b', 'c']"},
      },
      d.path);
  // The output that --no-overwrite refused to replace is unchanged.
  EXPECT_EQ(slurp(d.path / "l9.h5"), before);
  // None of the refused runs left an output.
  EXPECT_FALSE(fs::exists(d.path / "x.h5") || fs::exists(d.path / "x.parquet"));

  // Opens variables/a in the HDF5 output and walks its filter pipeline. For the deflate filter the
  // first client value is the gzip level; with no deflate filter the result stays -1.
  auto gzip_level = [&](const char* file) {  // -1: not compressed
    int level = -1;
    hid_t f = H5Fopen((d.path / file).c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t ds = H5Dopen2(f, "variables/a", H5P_DEFAULT);
    hid_t dcpl = H5Dget_create_plist(ds);
    for (int i = 0; i < H5Pget_nfilters(dcpl); ++i) {
      unsigned flags = 0, config = 0, cd[4] = {};
      // On input, the number of slots in `cd`; H5Pget_filter2 writes back how many values the
      // filter has.
      std::size_t n = 4;
      if (H5Pget_filter2(dcpl, unsigned(i), &flags, &n, cd, 0, nullptr, &config) == H5Z_FILTER_DEFLATE)
        level = int(cd[0]);
    }
    H5Pclose(dcpl), H5Dclose(ds), H5Fclose(f);
    return level;
  };
  EXPECT_EQ(gzip_level("plain.h5"), -1);
  EXPECT_EQ(gzip_level("l9.h5"), 9);

  // Decodes the Parquet footer from the file's bytes and returns the codec of the first column
  // chunk in the first row group.
  auto codec = [&](const char* file) {
    const std::string bytes = slurp(d.path / file);
    const auto meta = parquet::read_footer({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return meta.row_groups.at(0).columns.at(0).meta_data->codec;
  };
  // That first column is c, because --columns c,a put it first, as the next check confirms.
  EXPECT_EQ(codec("z.parquet"), parquet::CompressionCodec::ZSTD);
  EXPECT_EQ(codec("plain.parquet"), parquet::CompressionCodec::UNCOMPRESSED);
  EXPECT_EQ(read_parquet_file(d.path / "z.parquet", {.register_ = false}).variable_names,
            (std::vector<std::string>{"c", "a"}));

  // A level-5 file's first element follows the 128-byte header: 15 compressed, 14 a plain matrix.
  auto first_element = [&](const char* file) { return std::uint8_t(slurp(d.path / file).at(128)); };
  // --compression none writes a plain matrix.
  EXPECT_EQ(first_element("plain.mat"), 14);
  // The default compresses each element.
  EXPECT_EQ(first_element("packed.mat"), 15);
}

// --mat-version picks the MAT form on convert, batch and merge ("auto" by default: level 5 for
// anything under 4 GiB); any other value is a usage error.
TEST(CliUsage, MatVersionPicksTheForm) {
  // Runs each command, then reads the MAT form back from the output. Invalid values must be
  // refused without writing anything.
  TempDir d;
  d.file("in/run.csv", "a,b\n1,2.5\n3,4.5\n");
  // Sixteen bytes with no tabular form, converted as raw samples with --fs.
  d.file("in/s.sig", std::string(16, '\x01'));
  // Each entry holds a command, the output it must write, and the `format` string read_mat_file
  // must report for that output.
  const struct {
    const char* args;
    const char* output;
    const char* format;
  } cases[] = {
      {"convert in/run.csv auto.mat --quiet", "auto.mat", "classic"},
      {"convert in/run.csv five.mat --mat-version 5 --quiet", "five.mat", "classic"},
      {"convert in/run.csv v73.mat --mat-version 7.3 --quiet", "v73.mat", "v7.3"},
      {"convert in/s.sig sig.mat --fs 10 --mat-version 7.3 --quiet", "sig.mat", "v7.3"},
      {"batch in out --from csv --to mat --mat-version 7.3 --quiet", "out/run.mat", "v7.3"},
      {"merge out merged.mat --mat-version 7.3 --quiet", "merged.mat", "v7.3"},
      {"merge out merged5.mat --quiet", "merged5.mat", "classic"},
  };
  // Each command runs as a case of its own. The merges read the v7.3 files that the batch entry
  // wrote into out.
  for (const auto& c : cases) {
    check_cases({{c.args, 0, ""}}, d.path);
    EXPECT_EQ(read_mat_file(d.path / c.output, {.register_ = false}).format, c.format) << c.args;
  }
  // "7" and "v7.3" are not among the accepted words, so both are usage errors.
  check_cases({{"convert in/run.csv x.mat --mat-version 7", 2, "--mat-version: 7 not in {5,7.3,auto}"},
               {"merge out x.mat --mat-version v7.3", 2, "--mat-version: v7.3 not in {5,7.3,auto}"}},
              d.path);
  EXPECT_FALSE(fs::exists(d.path / "x.mat"));
}

// Each rule that changes data adds a note on standard error. --quiet hides the notes, and --strict
// turns the first one into a failure before anything is written.
TEST(CliUsage, NotesSayWhatTheRulesChangedAndStrictRefuses) {
  TempDir d;
  const std::string text = "zip,n,city,note\n007,1,A,x\n010,NA,B,y # cut\n020,3,null,z\n";
  d.file("a.csv", text);
  d.file("in/a.csv", text);
  d.file("in/b.csv", "x\n1\n");
  // Column names with a blank and a slash, both of which become a_b in MAT; the second gets a
  // suffix so the names stay unique.
  d.file("names.csv", "a b,a/b\n1,2\n");
  const std::string cut =
      "note: a.csv: 1 row cut short by an unquoted '#' (first on line 3): the rest of each line was dropped "
      "(--comment none reads it as data)";
  // The first three cases run the same command. The whole-line match lets each one check a
  // different note of the same output.
  check_cases(
      {
          {"convert a.csv o1.parquet", 0, cut},
          {"convert a.csv o2.parquet", 0,
           "note: a.csv: 2 cells read as missing values from the words 'NA' (1), 'null' (1) (--na-values none keeps "
           "the words as text)"},
          {"convert a.csv o3.parquet", 0,
           "note: a.csv: column(s) ['zip'] read as numbers although their texts have leading zeros (\"007\" is 7) "
           "(--text-columns zip keeps them as text)"},
          {"read a.csv", 0,
           "note: a.csv: column(s) ['n'] hold whole numbers but are float64 because of missing values"},
          {"convert names.csv o4.mat", 0,
           "note: names.csv: 2 name(s) changed to be safe and unique in MAT: 'a b' -> 'a_b', 'a/b' -> 'a_b_2'"},
          // --quiet silences the notes; --strict turns the first into a failure, before writing.
          {"convert a.csv o5.parquet --quiet", 0, ""},
          {"read a.csv --quiet", 0, ""},
          {"convert a.csv o6.parquet --strict", 1,
           "InvalidValueError: Stopped by --strict before writing: a.csv: 1 row cut short by an unquoted '#' (first "
           "on line 3): the rest of each line was dropped"},
          {"convert names.csv o7.mat --strict --quiet", 1,
           "InvalidValueError: Stopped by --strict before writing: names.csv: 2 name(s) changed to be safe and unique "
           "in MAT: 'a b' -> 'a_b', 'a/b' -> 'a_b_2'"},
          {"batch in b1 --to parquet --strict", 1,
           "InvalidValueError: Stopped by --strict before writing: in/a.csv: 1 row cut short by an unquoted '#' (first "
           "on line 3): the rest of each line was dropped"},
          {"batch in b2 --to parquet --strict --skip-invalid --quiet", 3, ""},
          // With the options that keep the data there is nothing to note.
          {"convert a.csv o8.parquet --comment none --na-values none --text-columns zip --strict", 0, ""},
          {"convert a.csv o9.parquet --decimal ;", 2, "--decimal: ; not in {.,,}"},
          {"convert a.csv o10.parquet --comment ab", 1,
           "InvalidValueError: comment must be one character other than a quote, blank or line break, or absent; got "
           "'ab'"},
      },
      d.path);
  // --strict writes nothing for a refused file. In b2, --skip-invalid treats in/a.csv as skipped,
  // giving status 3.
  for (const char* out : {"o6.parquet", "o7.mat", "b1/a.parquet", "b2/a.parquet"})
    EXPECT_FALSE(fs::exists(d.path / out)) << out;
  // The file --strict had nothing against is still converted.
  EXPECT_TRUE(fs::exists(d.path / "b2/b.parquet"));
  // With --comment none, --na-values none and --text-columns zip, every text survives as written.
  const ParquetDataFile kept = read_parquet_file(d.path / "o8.parquet", {.register_ = false});
  EXPECT_EQ(value_form(kept.get("zip").element(0)), "'007'");
  EXPECT_EQ(value_form(kept.get("note").element(1)), "'y # cut'");
  EXPECT_EQ(value_form(kept.get("n").element(1)), "'NA'");
}

// Merges say what they changed as conversions do: a file name made safe for a struct or group name,
// whole numbers made float by a file that lacks their column; --strict stops before writing.
TEST(CliUsage, MergesNoteWhatTheyChange) {
  // Merges produce the same kinds of notes as conversions, and --strict stops them before writing.
  TempDir d;
  fs::create_directories(d.path / "mats");
  // A file name that starts with a digit and holds a blank, so it cannot serve unchanged as a name
  // in the merged MAT file.
  write_mat_file(d.path / "mats/2 run.mat", StructMap{{"v", Value(Array::from_vector(std::vector<double>{1, 2}))}});
  write_mat_file(d.path / "mats/b.mat", StructMap{{"v", Value(Array::from_vector(std::vector<double>{3}))}});
  // a.csv has a whole-number column n that b.csv lacks, so the merged n needs missing values.
  d.file("a.csv", "t,n\n1,10\n2,20\n");
  d.file("b.csv", "t\n3\n");
  for (const char* name : {"a", "b"})
    convert_csv_file_to_hdf5(d.path / (std::string(name) + ".csv"), d.path / "h5s" / (std::string(name) + ".h5"),
                             {.verbose = false, .register_ = false});
  // The expected new name comes from _safe_mat_name itself, so the test follows the library's
  // renaming rule.
  const std::string renamed = "mats/2 run.mat: 1 name(s) changed to be safe and unique in MAT: '2 run' -> '" +
                              _safe_mat_name(std::string("2 run")) + "'";
  const std::string floated = "all.h5: column(s) ['n'] hold whole numbers but are float64 because some files lack them";
  check_cases(
      {
          {"merge mats all.mat", 0, "note: " + renamed},
          {"merge mats quiet.mat --quiet", 0, ""},
          {"merge mats strict.mat --strict", 1, "InvalidValueError: Stopped by --strict before writing: " + renamed},
          {"merge h5s all.h5", 0, "note: " + floated},
          {"merge h5s all.h5 --strict --quiet", 1, "InvalidValueError: Stopped by --strict before writing: " + floated},
      },
      d.path);
  // Without --strict the merge writes its output despite the note.
  EXPECT_TRUE(fs::exists(d.path / "all.mat"));
  EXPECT_FALSE(fs::exists(d.path / "strict.mat"));
  // Because b.h5 has no n, the merged n is float64.
  EXPECT_EQ(read_hdf5_file(d.path / "all.h5", {.register_ = false}).get("n").dtype_name(), "float64");
}

// Encoding, decimal comma and compressed input are all read correctly, and --strict finds nothing
// to note.
TEST(CliUsage, ReaderOptionsRoundTrip) {
  TempDir d;
  // Fields separated by semicolons, with commas as decimal marks.
  d.file("dec.csv", "t;v\n0,5;1,25\n1,5;-2,5\n");
  d.file("w.csv", "v\ncaf\xe9\n");
  check_cases({{"read w.csv", 1,
                "InvalidValueError: Cannot decode w.csv as 'utf-8': byte 0xe9 at offset 5 (line 2); it looks like "
                "cp1252 text: pass --encoding cp1252"},
               {"convert w.csv w.parquet --encoding cp1252 --strict", 0, ""},
               {"convert dec.csv dec.parquet --decimal , --strict", 0, ""},
               {"convert dec.csv dec2.parquet --decimal , --delimiter comma", 1,
                "InvalidValueError: decimal ',' needs a delimiter other than ','"}},
              d.path);
  // Compressed text reads directly (gzip is everywhere; zstd and bzip2 are checked in the CSV tests).
  d.file("z.csv", "x,y\n1,2\n");
  // gzip replaces z.csv with z.csv.gz.
  ASSERT_EQ(run_program("/bin/gzip", {"z.csv"}, d.path).status, 0);
  check_cases({{"convert z.csv.gz z.parquet --strict", 0, ""}}, d.path);
  EXPECT_EQ(read_parquet_file(d.path / "z.parquet", {.register_ = false}).variable_names,
            (std::vector<std::string>{"x", "y"}));
  const ParquetDataFile rec = read_parquet_file(d.path / "dec.parquet", {.register_ = false});
  // With --decimal , the column reads as numbers: "-2,5" becomes -2.5.
  EXPECT_EQ(rec.get("v").dtype_name(), "float64");
  EXPECT_EQ(value_form(rec.get("v").element(1)), "-2.5");
}

// A compressed text file's outputs are named after the text file inside ("run.csv.gz" gives
// "run.parquet"), and two sources that come to one name are caught as before.
TEST(CliUsage, CompressedTextKeepsItsStem) {
  // Covers gzip, zstd and bzip2 inputs in batch and convert, and two stem collisions.
  TempDir d;
  const std::vector<std::pair<std::string, std::string>> packers{
      {"a", "/bin/gzip"}, {"b", "/usr/bin/zstd"}, {"c", "/usr/bin/bzip2"}};
  for (const auto& [name, packer] : packers) {
    d.file("in/" + name + ".csv", "x,y\n1,2\n");
    // Each compressor runs inside in/ on its own file.
    ASSERT_EQ(run_program(packer, {"-q", name + ".csv"}, d.path / "in").status, 0) << packer;
    fs::remove(d.path / "in" / (name + ".csv"));  // zstd keeps its input
  }
  // gzip -k keeps a.csv beside a.csv.gz, so both give the stem a and clash in one output folder.
  d.file("dup/a.csv", "x\n1\n");
  d.file("deep/one/a.csv", "x\n1\n");
  d.file("deep/two/a.csv", "x\n2\n");
  ASSERT_EQ(run_program("/bin/gzip", {"-kq", "a.csv"}, d.path / "dup").status, 0);
  // deep/two now holds only a.csv.gz while deep/one keeps a.csv: one stem in two subfolders.
  ASSERT_EQ(run_program("/bin/gzip", {"-q", "two/a.csv"}, d.path / "deep").status, 0);
  // The pattern *.csv.* selects only the compressed files, and each output keeps the stem of the
  // text file inside.
  check_cases(
      {
          {"batch in o1 --from csv --to parquet --pattern *.csv.* --quiet", 0, ""},
          {"batch in o2 --from csv --to mat --pattern *.csv.* --quiet", 0, ""},
          {"convert in/c.csv.bz2 o3 --to hdf5 --quiet", 0, ""},
          {"batch dup o4 --from csv --to parquet --pattern a.csv*", 1,
           "AlreadyExistsError: Output already exists: o4/a.parquet"},
          {"batch deep o5 --from csv --to parquet --pattern a.csv* --recursive", 1,
           "AlreadyExistsError: Output already exists: o5/a.parquet (deep/one/a.csv and deep/two/a.csv.gz in "
           "different subfolders map to it)"},
      },
      d.path);
  for (const char* out : {"o1/a.parquet", "o1/b.parquet", "o1/c.parquet", "o2/a.mat", "o2/c.mat", "o3/c.h5"})
    EXPECT_TRUE(fs::is_regular_file(d.path / out)) << out;
  // Exactly three outputs, one per compressed source.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path / "o1"), fs::directory_iterator()), 3);
  // The clash in dup is found before anything is written.
  EXPECT_FALSE(fs::exists(d.path / "o4/a.parquet"));
}

// Files are recognised by their content rather than their name. A known non-table format is
// refused with what it holds, and --from csv overrides the check.
TEST(CliUsage, FilesRecognisedByContent) {
  TempDir d;
  d.file("run.csv", "x,y\n1,2\n");
  convert_csv_file_to_parquet(d.path / "run.csv", d.path / "run.parquet", {.verbose = false, .register_ = false});
  // A Parquet file under a name that tells nothing.
  fs::copy_file(d.path / "run.parquet", d.path / "export.data");
  // Each of these three files begins with the bytes that the expected messages below identify.
  d.file("sheet.xlsx", std::string("PK\x03\x04\x14\0\x06\0", 8));
  d.file("plot.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  d.file("blob.xyz", std::string("\x01\x02\0\x03\0\0\x04\x05", 8));
  // Leading blanks do not hide the JSON.
  d.file("config.json", "  {\"rate\": 10}\n");
  d.file("page.txt", "<html><body>1,2</body></html>\n");
  // Blank-separated text with no CSV name is still read as a table.
  d.file("table.txt", "x y\n1 2\n");
  // The advice that ends each refusal.
  const std::string advice = ": save it as CSV, or give --from to read it as one of the formats";
  check_cases(
      {
          // A Parquet file under another name is read as Parquet, by its signature.
          {"read export.data", 0, "", "x: shape=(1,), dtype=int64"},
          {"read sheet.xlsx", 1,
           "InvalidValueError: Not a supported file: sheet.xlsx holds a ZIP archive (an Excel .xlsx or Word .docx file "
           "is one)" +
               advice},
          {"convert plot.png p.parquet", 1,
           "InvalidValueError: Not a supported file: plot.png holds a PNG image" + advice},
          {"read blob.xyz", 1, "InvalidValueError: Not a supported file: blob.xyz holds binary data" + advice},
          {"convert config.json c.parquet", 1,
           "InvalidValueError: Not a supported file: config.json holds JSON, not a table" + advice},
          {"read page.txt", 1,
           "InvalidValueError: Not a supported file: page.txt holds XML or HTML, not a table" + advice},
          {"read table.txt", 0, "", "header      : ['x', 'y']"},
          // Asked for, it is read as delimited text all the same.
          {"read config.json --from csv", 0, "", "samples     : 0"},
      },
      d.path);
  // A refused conversion writes nothing.
  EXPECT_FALSE(fs::exists(d.path / "p.parquet"));
  EXPECT_FALSE(fs::exists(d.path / "c.parquet"));
}

// A file whose name says nothing (or says raw samples) converts by what it holds, to every target
// its format has; a target the format lacks is refused as such, not read as raw samples.
TEST(CliUsage, ConversionChosenByContent) {
  // Copies under uninformative names convert by their content. A target the source format cannot
  // be converted to gives that format's own refusal.
  TempDir d;
  d.file("run.csv", "x,y\n1,2.5\n3,4.5\n");
  // The same two columns in Parquet, HDF5 and MAT, under k/.
  convert_csv_file_to_parquet(d.path / "run.csv", d.path / "k/run.parquet", {.verbose = false, .register_ = false});
  convert_csv_file_to_hdf5(d.path / "run.csv", d.path / "k/run.h5", {.verbose = false, .register_ = false});
  write_mat_file(d.path / "k/run.mat", StructMap{{"x", Value(Array::from_vector(std::vector<double>{1, 3}))},
                                                 {"y", Value(Array::from_vector(std::vector<double>{2.5, 4.5}))}});
  // pq.bin and pq.dat are both Parquet, so both of those extensions are checked.
  const std::vector<std::pair<std::string, std::string>> copies{
      {"run.parquet", "pq.bin"}, {"run.parquet", "pq.dat"}, {"run.h5", "h5.dat"}, {"run.mat", "m.data"}};
  for (const auto& [from, to] : copies) fs::copy_file(d.path / "k" / from, d.path / to);
  check_cases(
      {
          {"convert pq.bin o1 --to hdf5 --quiet", 0, ""},
          {"convert pq.dat o2 --to hdf5 --quiet", 0, ""},
          {"convert h5.dat o3 --to parquet --quiet", 0, ""},
          {"convert m.data o4 --to parquet --quiet", 0, ""},
          {"convert m.data o5 --to hdf5 --quiet", 0, ""},
          {"convert pq.bin o6 --to mat", 1, "InvalidValueError: Converting parquet files to mat is not supported"},
          {"convert h5.dat o7 --to mat", 1, "InvalidValueError: Converting hdf5 files to mat is not supported"},
          {"read m.data", 0, "", "x"},
      },
      d.path);
  // Each output is named after the copy's stem with the target's extension.
  const std::vector<std::pair<std::string, std::string>> outputs{{"o1/pq.h5", "hdf5"},
                                                                 {"o2/pq.h5", "hdf5"},
                                                                 {"o3/h5.parquet", "parquet"},
                                                                 {"o4/m.parquet", "parquet"},
                                                                 {"o5/m.h5", "hdf5"}};
  for (const auto& [out, kind] : outputs) {
    ASSERT_TRUE(fs::is_regular_file(d.path / out)) << out;
    const auto names = kind == "parquet" ? read_parquet_file(d.path / out, {.register_ = false}).variable_names
                                         : read_hdf5_file(d.path / out, {.register_ = false}).variable_names;
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y"})) << out;
  }
  // The refused conversions made no destination folder.
  EXPECT_FALSE(fs::exists(d.path / "o6") || fs::exists(d.path / "o7"));
}

// --ignore-case applies to the default pattern, to given patterns, to recursive search and to
// merges.
TEST(CliUsage, PatternsWithoutRegardToCase) {
  TempDir d;
  d.file("in/a.csv", "x\n1\n");
  d.file("in/B.CSV", "x\n2\n");
  d.file("in/c.Csv", "x\n3\n");
  d.file("in/readme.txt", "hello\n");
  // A hidden file, which the note in the first case does not list.
  d.file("in/.hidden", "");
  d.file("sub/one/Run_1.CSV", "x\n4\n");
  d.file("sub/two/run_2.csv", "x\n5\n");
  // Two Parquet files with an upper-case extension, found by a merge only with --ignore-case.
  for (const char* name : {"p", "Q"})
    convert_csv_file_to_parquet(d.path / "in/a.csv", d.path / "pq" / (std::string(name) + ".PARQUET"),
                                {.verbose = false, .register_ = false});
  check_cases(
      {
          {"batch in o1 --to parquet", 0,
           "note: in: 3 file(s) not matching '*.csv' left out: 'B.CSV', 'c.Csv', 'readme.txt' (--ignore-case matches "
           "2 of them)"},
          {"batch in o2 --to parquet --ignore-case", 0,
           "note: in: 1 file(s) not matching '*.csv' left out: 'readme.txt'"},
          {"batch sub o3 --to parquet --recursive --pattern run_* --ignore-case --quiet", 0, ""},
          {"batch in o4 --to parquet --pattern [ab].csv --ignore-case --quiet", 0, ""},
          {"merge pq all.parquet --ignore-case --quiet", 0, ""},
      },
      d.path);
  // Counts the entries in an output folder.
  auto count = [&](const char* dir) {
    return std::distance(fs::directory_iterator(d.path / dir), fs::directory_iterator());
  };
  // Only a.csv matches '*.csv' when case matters.
  EXPECT_EQ(count("o1"), 1);
  // With --ignore-case all three CSV files convert.
  EXPECT_EQ(count("o2"), 3);
  // run_* matches Run_1.CSV and run_2.csv across both subfolders.
  EXPECT_EQ(count("o3"), 2);
  EXPECT_EQ(count("o4"), 2);  // a.csv and B.CSV
  // P.PARQUET and Q.PARQUET each hold one row, so the merge has 2 samples.
  EXPECT_EQ(read_parquet_file(d.path / "all.parquet", {.register_ = false}).n_samples(), 2u);
}

// A read that cannot fit in the memory left to the process stops before it starts, unless forced.
// TAVELIN_MEMORY stands in for a small machine.
TEST(CliUsage, MemoryWarningAndForce) {
  // Estimates of decoded size come from each file's metadata and are compared with the limit that
  // TAVELIN_MEMORY sets.
  TempDir d;
  std::string text = "t,v\n";
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + "," + std::to_string(i * 0.5) + "\n";
  d.file("run.csv", text);
  convert_csv_file_to_parquet(d.path / "run.csv", d.path / "run.parquet", {.verbose = false, .register_ = false});
  // What the files decode to, from their own metadata: two columns of 1000 eight-byte values.
  EXPECT_GE(decoded_size(d.path / "run.parquet").value_or(0), 16000u);
  // For plain text, the estimate is the file size.
  EXPECT_EQ(decoded_size(d.path / "run.csv"), text.size());
  // A missing file has no estimate.
  EXPECT_EQ(decoded_size(d.path / "nosuch.csv"), std::nullopt);
  ::setenv("TAVELIN_MEMORY", "2K", 1);
  // "2K" means 2048 bytes; the check allows for less.
  EXPECT_LE(available_memory().value_or(UINT64_MAX), 2048u);
  // The CSV figure is formatted from text.size(): the integer part of size/1024, then one digit of
  // size%1024*10/1024 with no rounding. A 15000-byte text, for example, would give 14 and 6,
  // "14.6".
  check_cases(
      {
          {"read run.csv", 1,
           "RuntimeError: Reading run.csv needs about " + std::to_string(text.size() / 1024) + "." +
               std::to_string(text.size() % 1024 * 10 / 1024) +
               " KiB of memory, more than the 2.0 KiB available to this process: pass --force to read it anyway"},
          {"convert run.parquet run.h5", 1,
           "RuntimeError: Reading run.parquet needs about 15.7 KiB of memory, more than the 2.0 KiB available to this "
           "process: pass --force to read it anyway"},
          {"read run.parquet --force", 0, ""},
          {"convert run.csv forced.parquet --force --quiet", 0, ""},
      },
      d.path);
  ::unsetenv("TAVELIN_MEMORY");
  // The refused conversion wrote nothing.
  EXPECT_FALSE(fs::exists(d.path / "run.h5"));
  // --force lets the conversion run past the limit.
  EXPECT_TRUE(fs::exists(d.path / "forced.parquet"));
}

// What a file decodes to, from what it records: a MAT file's array headers (inflated only as far as
// a compressed element's header), a gzip trailer, a zstd frame header; bzip2 and a zstd stream
// without a size are taken at eight times their size.
TEST(CliUsage, DecodedSizesFromTheFilesRecords) {
  // Compares decoded sizes with the bytes the data holds, for MAT files, each compressed text
  // form, and a damaged MAT file.
  TempDir d;
  StructMap vars{{"zeros", Value(Array::from_vector(std::vector<double>(100000, 0.0)))},
                 {"ints", Value(Array::from_vector(std::vector<std::int16_t>(3000, 7)))},
                 {"name", Value(std::string(500, 'a'))}};
  // 100000 doubles of 8 bytes, 3000 int16 values of 2 bytes and 500 characters at 4 bytes each:
  // 808000 bytes.
  const std::uint64_t held = 100000 * 8 + 3000 * 2 + 500 * 4;
  write_mat_file(d.path / "packed.mat", vars);
  write_mat_file(d.path / "plain.mat", vars, {.do_compression = false});
  std::string text = "t,v\n";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + "," + std::to_string(i % 10) + "\n";
  // Four copies of one text, one per compression form below.
  for (const char* name : {"g", "z", "zs", "b"}) d.file(std::string(name) + ".csv", text);
  ASSERT_EQ(run_program("/bin/gzip", {"-q", "g.csv"}, d.path).status, 0);
  // zstd on a named file, with its size recorded in the frame header.
  ASSERT_EQ(run_program("/usr/bin/zstd", {"-q", "--rm", "z.csv"}, d.path).status, 0);
  // zstd reading a pipe, so its frame carries no size and the estimate falls back to eight times
  // the file size.
  ASSERT_EQ(run_program("/bin/sh", {"-c", "zstd -q -c < zs.csv > zs.csv.zst"}, d.path).status, 0);
  ASSERT_EQ(run_program("/usr/bin/bzip2", {"-q", "b.csv"}, d.path).status, 0);
  auto size = [&](const char* f) { return fs::file_size(d.path / f); };
  // The compressed file is far smaller than its data, so a correct estimate cannot come from its
  // size.
  ASSERT_LT(size("packed.mat"), held / 10);
  for (const char* mat : {"packed.mat", "plain.mat"}) {
    const std::uint64_t n = decoded_size(d.path / mat).value_or(0);
    EXPECT_GE(n, held) << mat;
    // Up to 1024 bytes are allowed above `held` for headers and names.
    EXPECT_LE(n, held + 1024) << mat;  // headers and names
  }
  EXPECT_EQ(decoded_size(d.path / "g.csv.gz"), text.size());
  EXPECT_EQ(decoded_size(d.path / "z.csv.zst"), text.size());
  EXPECT_EQ(decoded_size(d.path / "zs.csv.zst"), 8 * size("zs.csv.zst"));
  EXPECT_EQ(decoded_size(d.path / "b.csv.bz2"), 8 * size("b.csv.bz2"));
  // A damaged compressed element still gives a figure, from the bytes that are there.
  std::string bytes(size("packed.mat"), '\0');
  std::ifstream(d.path / "packed.mat", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flips every seventh byte from offset 136, past the 128-byte header and the first 8 bytes after
  // it, so the compressed data is damaged.
  for (std::size_t i = 136; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  d.file("damaged.mat", bytes);
  // Even damaged, the estimate is at least the file size.
  EXPECT_GE(decoded_size(d.path / "damaged.mat").value_or(0), bytes.size());
}

// A folder job holds the largest file once per job; a Parquet merge one row group at a time, a
// table merge everything it stacks, a nested HDF5 merge one file at a time.
TEST(CliUsage, FolderJobsAndMergesCheckMemory) {
  // A folder job's memory need is compared with the limit per number of jobs, and a merge's by its
  // kind. --force overrides both.
  TempDir d;
  // Formats bytes as KiB with one decimal, as the messages print them.
  auto kib = [](std::uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
    return std::string(buf);
  };
  // Adds rows while the text is more than 20 bytes short of `size`, then fills up with a line of
  // '9's so the text is exactly `size` bytes.
  auto csv_of_size = [](std::size_t size) {
    std::string text = "t,v\n";
    for (int i = 0; text.size() + 20 < size; ++i) text += std::to_string(i) + "," + std::to_string(i * 0.5) + "\n";
    return text + std::string(size - text.size() - 1, '9') + "\n";
  };
  d.file("in/a.csv", csv_of_size(1000));
  // b.csv is the largest file at 1536 bytes, the 1.5 KiB in the message below.
  d.file("in/b.csv", csv_of_size(1536));
  d.file("in/c.csv", csv_of_size(1200));
  std::string rows = "t,v\n";
  for (int i = 0; i < 1000; ++i) rows += std::to_string(i) + "," + std::to_string(i * 0.5) + "\n";
  d.file("run.csv", rows);
  // Three equal Parquet files, but only a.h5 and b.h5.
  for (const char* name : {"a", "b", "c"}) {
    convert_csv_file_to_parquet(d.path / "run.csv", d.path / "pqs" / (std::string(name) + ".parquet"),
                                {.verbose = false, .register_ = false});
    if (name[0] != 'c')
      convert_csv_file_to_hdf5(d.path / "run.csv", d.path / "h5s" / (std::string(name) + ".h5"),
                               {.verbose = false, .register_ = false});
  }
  // The size of one decoded row group; a Parquet merge holds one at a time.
  const std::uint64_t pq = decoded_row_group_size(d.path / "pqs/a.parquet").value_or(0);
  const std::uint64_t h5 = decoded_size(d.path / "h5s/a.h5").value_or(0);
  EXPECT_EQ(pq, decoded_size(d.path / "pqs/a.parquet"));  // one row group
  // h5 stays under the 40 KiB limit, so a nested merge, which holds one file at a time, fits.
  ASSERT_GE(h5, 16000u);
  ASSERT_LT(h5, 40960u);
  // The three row groups together exceed 40 KiB, so the Parquet merge passes only because it takes
  // one at a time.
  ASSERT_GT(3 * pq, 40960u);  // all three at once would not fit
  ::setenv("TAVELIN_MEMORY", "2K", 1);
  // With one job only the largest file is held, 1.5 KiB within 2.0 KiB. Two jobs need 2 × 1.5 =
  // 3.0 KiB.
  check_cases(
      {
          {"batch in o1 --to parquet --quiet", 0, ""},
          {"batch in o2 --to parquet --jobs 2", 1,
           "RuntimeError: Converting in, 2 file(s) at a time (the largest, in/b.csv, about 1.5 KiB), needs about 3.0 "
           "KiB of memory, more than the 2.0 KiB available to this process: pass --force to convert anyway"},
          {"batch in o3 --to parquet --jobs 2 --force --quiet", 0, ""},
      },
      d.path);
  ::setenv("TAVELIN_MEMORY", "40K", 1);
  // The table merge stacks both files and is checked against twice h5; --layout nested and --force
  // both pass.
  check_cases(
      {
          {"merge pqs all.parquet --quiet", 0, ""},
          {"merge h5s all.h5", 1,
           "RuntimeError: Merging h5s needs about " + kib(2 * h5) +
               " of memory, more than the 40.0 KiB available to this process: pass --force to merge anyway"},
          {"merge h5s nested.h5 --layout nested --quiet", 0, ""},
          {"merge h5s forced.h5 --force --quiet", 0, ""},
      },
      d.path);
  ::unsetenv("TAVELIN_MEMORY");
  // Runs refused for memory left no outputs.
  EXPECT_FALSE(fs::exists(d.path / "o2") || fs::exists(d.path / "all.h5"));
  for (const char* out : {"o1/b.parquet", "o3/b.parquet", "all.parquet", "nested.h5", "forced.h5"})
    EXPECT_TRUE(fs::exists(d.path / out)) << out;
}

// Shards of one batch, each writing a results file, are collected into the report of a single run.
// Slurm array numbering maps onto shards, and bad shard specs and bad results files are refused.
TEST(CliUsage, ShardedBatchCollectsIntoTheReportOfOneRun) {
  TempDir d;
  // Seven valid files of different lengths plus one empty file: 8 files in all.
  for (int i = 0; i < 7; ++i)
    d.file("in/f" + std::to_string(i) + ".csv", "x,y\n" + std::string(i * 5 + 1, '3') + ",2\n");
  d.file("in/bad.csv", "");
  const Outcome whole = run({"batch", "in", "out", "--to", "parquet", "--skip-invalid"}, d.path);
  ASSERT_EQ(whole.status, 3) << whole.err;
  // Emptied so the shard runs write every output again.
  fs::remove_all(d.path / "out");
  std::vector<std::string> collect{"batch-collect"};
  // The shards run in the order 2, 1, 0, so batch-collect must restore the order of the single run
  // for the outputs to match.
  for (int k = 2; k >= 0; --k) {
    const std::string results = "r" + std::to_string(k) + ".jsonl";
    Outcome r = run({"batch", "in", "out", "--to", "parquet", "--skip-invalid", "--shard", std::to_string(k) + "/3",
                     "--results", results},
                    d.path);
    EXPECT_LE(r.status, 3) << r.err;
    collect.push_back(results);
  }
  Outcome c = run(collect, d.path);
  // batch-collect is expected to exit with 1 here.
  EXPECT_EQ(c.status, 1) << "a file failed";
  EXPECT_EQ(c.out, whole.out);

  // The array's own numbering: task 5 of an array from 4 with 2 tasks is shard 1 of 2.
  ::setenv("SLURM_ARRAY_TASK_ID", "5", 1);
  ::setenv("SLURM_ARRAY_TASK_MIN", "4", 1);
  ::setenv("SLURM_ARRAY_TASK_COUNT", "2", 1);
  // setenv changes the test's environment, which the forked child keeps through execv. Task 5 of
  // an array starting at 4 gives shard 5 − 4 = 1 of 2.
  Outcome slurm = run({"batch", "in", "out", "--to", "parquet", "--skip-invalid", "--shard", "slurm"}, d.path);
  ::setenv("SLURM_ARRAY_TASK_ID", "6", 1);
  // Task 6 gives 6 − 4 = 2, outside shards 0 and 1, a usage error.
  Outcome outside = run({"batch", "in", "out", "--to", "parquet", "--shard", "slurm"}, d.path);
  // Cleared so no later run inherits the array settings.
  for (const char* v : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT"}) ::unsetenv(v);
  // The same shard given as K/N must produce the same output as the Slurm form.
  Outcome explicit_shard = run({"batch", "in", "out", "--to", "parquet", "--skip-invalid", "--shard", "1/2"}, d.path);
  EXPECT_EQ(slurm.out, explicit_shard.out);
  EXPECT_EQ(outside.status, 2);

  // A results line lacking the other fields.
  d.file("junk.jsonl", "{\"status\": \"done\"}\n");
  // A damaged count must not make the collection endless.
  d.file(
      "huge.jsonl",
      "{\"status\":\"done\",\"error_kind\":\"\",\"error_message\":\"\",\"line\":\"x\",\"header\":\"\","
      "\"source_noun\":\"CSV\",\"target_noun\":\"Parquet\",\"dest\":\"o\",\"number\":1,\"total\":999999999999999}\n");
  // r1.jsonl is not given, so its shard's files have no results. huge.jsonl's total is one line of
  // 999999999999999, which leaves 999999999999998 missing, and that count must be reported without
  // end.
  check_cases(
      {
          {"batch in o --to parquet --shard 3/3", 2, "--shard: expected K of K/N from 0 to N-1 (2), got '3/3'"},
          {"batch in o --to parquet --shard 0/0", 2, "--shard: expected N of K/N to be at least 1, got '0/0'"},
          {"batch in o --to parquet --shard 1", 2,
           "--shard: expected K/N (shard K of N, counted from 0) or slurm, got '1'"},
          {"batch in o --to parquet --shard -1/2", 2,
           "--shard: expected K/N (shard K of N, counted from 0) or slurm, got '-1/2'"},
          {"batch in o --to parquet --shard slurm", 2,
           "--shard: slurm: expected SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_COUNT (set in the "
           "tasks of a job array: sbatch --array=0-N); they are not all set"},
          {"batch-collect r0.jsonl r2.jsonl", 1,
           "RuntimeError: No results for 3 of 8 file(s): a task did not finish (run the job again with "
           "--skip-existing)"},
          {"batch-collect junk.jsonl", 1, "InvalidValueError: Not a results line of tavelin batch: junk.jsonl:1"},
          {"batch-collect missing.jsonl", 1, "NotFoundError: Cannot read results file missing.jsonl"},
          {"batch-collect huge.jsonl", 1,
           "RuntimeError: No results for 999999999999998 of 999999999999999 file(s): a task did not finish (run the "
           "job again with --skip-existing)"},
      },
      d.path);
}
