// The shared engine: the thread budget, parallel work, cancellation and the folder engine.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"
#include "core/folder_job.hpp"
#include "core/threads.hpp"
#include "support/test_support.hpp"

using namespace Tavelin_Halvern;
namespace fs = std::filesystem;
using Tavelin_Halvern::test::message_of;
using Tavelin_Halvern::test::TempDir;

// ---- the budget -------------------------------------------------------------------------------

TEST(ThreadBudget, FollowsTheAffinityMaskAndTheEnvironment) {
  // The mask is a thread's own: set it on a fresh thread so the test process keeps its CPUs.
  unsigned masked = 0, overridden = 0, ignored = 0;
  // The mask is set to the one CPU this thread runs on (CPU 0 if sched_getcpu fails), so the
  // budget computed on this thread sees exactly one CPU.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    // ASSERT_EQ inside the lambda only leaves the lambda; if the mask cannot be set, the three
    // results stay 0 and the checks after the join fail.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ::unsetenv("TAVELIN_THREADS");
    // With no variable set, the budget follows the one-CPU mask, so 1 is expected.
    masked = core::compute_thread_budget();
    ::setenv("TAVELIN_THREADS", "6", 1);
    overridden = core::compute_thread_budget();  // the variable wins over the mask
    ::setenv("TAVELIN_THREADS", "lots", 1);
    // A value that is not a number is ignored, and the budget falls back to the mask, giving 1
    // again.
    ignored = core::compute_thread_budget();
    ::unsetenv("TAVELIN_THREADS");
  });
  // The join must come before the checks, because the three results are written on the other
  // thread through the reference capture.
  t.join();
  EXPECT_EQ(masked, 1u);
  EXPECT_EQ(overridden, 6u);
  EXPECT_EQ(ignored, 1u);
  // The process-wide budget, taken outside the masked thread, only has to be at least one.
  EXPECT_GE(thread_budget(), 1u);
}

TEST(ThreadBudget, ASlurmTaskTakesTheCpusItWasGiven) {
  ::unsetenv("TAVELIN_THREADS");
  // The reference budget is taken before the loop sets the task variable, so the cases can say
  // which values change it.
  const unsigned free_budget = core::compute_thread_budget();
  struct Case {
    const char* cpus_per_task;
    unsigned budget;
  };
  // Only "1" narrows the budget; "100000" does not raise it above the free budget, and "0" or
  // "two" are not usable counts, so all three leave the free budget.
  for (const Case& c : {Case{"1", 1u}, Case{"100000", free_budget}, Case{"0", free_budget}, Case{"two", free_budget}}) {
    ::setenv("SLURM_CPUS_PER_TASK", c.cpus_per_task, 1);
    EXPECT_EQ(core::compute_thread_budget(), c.budget) << c.cpus_per_task;
  }
  ::setenv("TAVELIN_THREADS", "3", 1);
  ::setenv("SLURM_CPUS_PER_TASK", "1", 1);
  // The program's own variable beats the scheduler's: 3 wins over a task given 1 CPU.
  EXPECT_EQ(core::compute_thread_budget(), 3u) << "the explicit setting wins";
  ::unsetenv("TAVELIN_THREADS");
  ::unsetenv("SLURM_CPUS_PER_TASK");
}

TEST(ThreadBudget, NestedWorkSharesItInsteadOfMultiplyingIt) {
  // The calling thread counts as one of the budget, so helpers may reach at most budget - 1;
  // thread_budget() is at least 1, so this never wraps.
  const unsigned spare = thread_budget() - 1;
  std::atomic<unsigned> peak{0}, inner_helpers{0};
  core::parallel_for(64, [&](std::size_t) {
    unsigned now = core::threads_in_use();
    // compare_exchange_weak reloads p on failure, so the loop keeps trying until peak holds a
    // value no smaller than now.
    for (unsigned p = peak; now > p && !peak.compare_exchange_weak(p, now);) {}
    // Each index asks for 8 more helpers; count() is what it was actually granted, and the lease's
    // destructor gives them back, which the zero check below relies on.
    core::ThreadLease inner(8);
    inner_helpers += inner.count();
  });
  // The outer loop's helpers and the inner leases together never go over the spare threads.
  EXPECT_LE(peak.load(), spare);
  EXPECT_EQ(core::threads_in_use(), 0u);  // every lease given back
  if (spare >= 1) {
    // 64 × 8 = 512 would mean every inner lease got its full request; with helpers already held by
    // the outer loop, fewer must be granted.
    EXPECT_LT(inner_helpers.load(), 64u * 8);
  }
}

// ---- parallel_for and the ordered pipeline ----------------------------------------------------

TEST(ParallelFor, RunsEveryIndexOnceAndRethrowsTheLowestFailure) {
  // Value-initialised atomics start at zero, so each counter should end at exactly 1.
  std::vector<std::atomic<int>> hits(1000);
  core::parallel_for(hits.size(), [&](std::size_t i) { ++hits[i]; });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);

  // Twenty rounds give the scheduler many orderings in which index 50 may fail before 40.
  for (int round = 0; round < 20; ++round) {
    std::atomic<std::size_t> started_after{0};
    try {
      core::parallel_for(200, [&](std::size_t i) {
        if (i > 60) ++started_after;
        // Two indices fail; the error from the lower index is the one rethrown, whichever is
        // thrown first.
        if (i == 40 || i == 50) throw InvalidValueError("bad " + std::to_string(i));
      });
      FAIL() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "bad 40");
    }
    // Indices 61 to 199 are 139 in all; fewer than that means the remaining indices were not all
    // started once a failure was seen.
    EXPECT_LT(started_after.load(), 139u);  // the rest is not started
  }
}

TEST(OrderedPipeline, ConsumesInOrderWithinTheWindowAndStopsAtTheFirstFailure) {
  for (unsigned threads : {1u, 2u, 4u}) {
    std::vector<std::size_t> order;
    std::atomic<std::size_t> made{0};
    std::size_t consumed = 0, worst_lead = 0;
    core::ordered_pipeline(
        100, 3, threads,
        [&](std::size_t i) {
          // Sleeps of (i × 37) mod 200 microseconds make later items finish before earlier ones,
          // so the ordering is really tested.
          std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 200));
          ++made;
          return i * i;
        },
        [&](std::size_t i, std::size_t v) {
          EXPECT_EQ(v, i * i);
          order.push_back(i);
          // made minus consumed is how far production ran ahead of consumption; order and consumed
          // have no lock, so the test relies on consume being called one at a time.
          worst_lead = std::max(worst_lead, made.load() - consumed);
          ++consumed;
        });
    ASSERT_EQ(order.size(), 100u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    // The lead never passes the window of 3, at any thread count.
    EXPECT_LE(worst_lead, 3u) << threads;
  }

  std::vector<std::size_t> seen;
  EXPECT_EQ(message_of([&] {
              // 50 items, a window of 4 and 2 threads, with failures at items 7 and 9.
              core::ordered_pipeline(
                  50, 4, 2,
                  [](std::size_t i) {
                    if (i == 7 || i == 9) throw RuntimeError("piece " + std::to_string(i));
                    return i;
                  },
                  [&](std::size_t i, std::size_t) { seen.push_back(i); });
            }),
            "RuntimeError: piece 7");
  // Items 0 to 6 are consumed, then the error from 7 ends the run; 8 and later are never consumed.
  EXPECT_EQ(seen.size(), 7u);  // everything before the failure, nothing after
}

TEST(Cancellation, TheTokenTravelsToHelperThreads) {
  CancelToken token;
  // The scope carries no observer and the token, so work run under it, including on helper
  // threads, checks this token.
  JobScope scope({nullptr, &token});
  std::atomic<int> cancelled{0};
  // The token is cancelled before the loop starts, so every check inside should throw.
  token.cancel();
  try {
    core::parallel_for(8, [&](std::size_t) {
      try {
        core::check_cancelled();
      } catch (const Cancelled&) {
        ++cancelled;
      }
    });
  } catch (...) {}
  // All 8 indices saw the cancellation, so the token reached every thread that ran one.
  EXPECT_EQ(cancelled.load(), 8);
}

// A single-file read stops through the token of its scope, as a folder job does, and registers
// nothing; the same read without a cancelled token succeeds.
TEST(Cancellation, ReadsStopThroughTheirScopesToken) {
  TempDir dir;
  const fs::path csv = dir.file("c.csv", "a,b,c\n1,2.5,x\n2,3.5,y\n"), mat = dir.path / "m.mat",
                 pq = dir.path / "p.parquet", h5 = dir.path / "h.h5";
  VariableMap cols;
  cols.insert_or_assign("a", Array::from_vector(std::vector<double>{1, 2, 3}));
  // The MAT file holds two fields, both the same vector.
  write_mat_file(mat, StructMap{{"a", Value(cols.at("a"))}, {"b", Value(cols.at("a"))}});
  write_parquet_table({"a"}, cols, pq);
  ParquetDataFile table;
  table.path = h5;
  table.variable_names = {"a"};
  table.variables = cols;
  Hdf5TableWriteOptions ho;
  ho.output = h5;
  write_hdf5_table(table, ho);

  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"csv", [&] { read_csv_file(csv); }},
      {"mat", [&] { read_mat_file(mat); }},
      {"parquet", [&] { read_parquet_file(pq); }},
      {"hdf5", [&] { read_hdf5_file(h5); }},
  };
  // The registry is emptied first, so the count at the end reflects only the reads in this loop.
  clear_data_vectors();
  for (const auto& [name, read] : reads) {
    CancelToken token;
    JobScope scope({nullptr, &token});
    // Under a live token the read succeeds; cancelling the same token then makes the next read
    // throw Cancelled.
    EXPECT_NO_THROW(read()) << name;
    token.cancel();
    EXPECT_THROW(read(), Cancelled) << name;
  }
  // Had a cancelled read registered its data, the count would exceed the four good reads.
  EXPECT_EQ(DATA_VECTORS.entries().size(), 4u);  // the four good reads only (one key each)
}

// ---- the folder engine --------------------------------------------------------------------------

namespace {
// Converts "ok*" names, fails others; later files finish first to shake the ordering.
core::FileResult fake(const fs::path& p, const fs::path& output) {
  std::string n = p.filename().string();
  // File names longer than four characters sleep 1 ms, others 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(n.size() > 4 ? 1 : 20));
  // rfind with position 0 is a starts-with test: any name not starting with "ok" fails.
  if (n.rfind("ok", 0) != 0) throw InvalidValueError("Empty CSV file: " + p.string());
  return {output, "2 vars, 10 samples"};
}
// The output sits under "out" whatever the source folder: "in/ok1.csv" maps to "out/ok1.h5".
fs::path fake_output(const fs::path& p) { return fs::path("out") / (p.stem().string() + ".h5"); }

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  // Directories are listed too, and sorting makes the result independent of iteration order.
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct Recorder : FolderObserver {
  std::vector<std::string> events;
  std::function<void(const FolderEvent&)> also;
  void on_event(const FolderEvent& e) override {
    static const char* names[] = {"total", "started", "done", "failed", "kept"};
    // The names array is indexed by the kind's integer value, so its order has to follow the
    // enumeration.
    events.push_back(std::string(names[static_cast<int>(e.kind)]) + " " + std::to_string(e.index));
    // The optional hook lets a test act on an event, as the cancellation test does.
    if (also) also(e);
  }
};
}  // namespace

TEST(FolderJob, ReportLinesSkipAndOrderAtAnyJobCount) {
  for (unsigned jobs : {1u, 2u, 4u}) {
    core::FolderJob job{.sources = {"in/ok1.csv", "in/bad.csv", "in/ok22.csv"},
                        .skip_invalid = true,
                        .verbose = true,
                        .source_noun = "CSV",
                        .target_noun = "HDF5",
                        .dest_text = "out",
                        .jobs = jobs,
                        .output_of = fake_output};
    std::ostringstream out;
    auto written = core::run_folder_job(job, fake, out);
    // Only the two "ok" sources give outputs, in source order, for every job count.
    EXPECT_EQ(written, (std::vector<fs::path>{"out/ok1.h5", "out/ok22.h5"})) << jobs;
    // The report is identical at 1, 2 and 4 jobs: numbered in source order, with the skipped
    // file's error type and message.
    EXPECT_EQ(out.str(),
              "  [1/3] ok1.csv -> ok1.h5 (2 vars, 10 samples)\n"
              "  [2/3] SKIP bad.csv (InvalidValueError: Empty CSV file: in/bad.csv)\n"
              "  [3/3] ok22.csv -> ok22.h5 (2 vars, 10 samples)\n"
              "Done. Wrote 2 HDF5 file(s) to out\n"
              "Skipped 1 invalid CSV file(s).\n")
        << jobs;
  }
}

TEST(FolderJob, FirstFailureEndsTheRunUnchanged) {
  for (unsigned jobs : {1u, 2u}) {
    core::FolderJob job{.sources = {"ok1.csv", "bad.csv", "ok2.csv"},
                        .source_noun = "CSV",
                        .target_noun = "MATLAB",
                        .dest_text = "d",
                        .jobs = jobs,
                        .output_of = fake_output};
    std::ostringstream out;
    Recorder rec;
    JobScope scope({&rec, nullptr});
    // Without skip_invalid, the bad file's error propagates out of the job.
    EXPECT_THROW(core::run_folder_job(job, fake, out), InvalidValueError);
    // Only the line before the failure is printed, even when a second job had already converted
    // ok2.csv.
    EXPECT_EQ(out.str(), "  [1/3] ok1.csv -> ok1.h5 (2 vars, 10 samples)\n") << jobs;
    // The total event comes first and carries index 0.
    EXPECT_EQ(rec.events.front(), "total 0");
    // The failure is reported against index 1, the 0-based position of bad.csv.
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "failed 1"), rec.events.end());
  }
}

TEST(FolderJob, WorkersAheadOfAFailureLeaveNothingUnreported) {
  // With two jobs the files after the bad one may already be written when it fails: one job
  // would never have written them, so they go.
  TempDir d;
  // Twelve files f100 to f111, with f103 left empty so it fails.
  for (int i = 0; i < 12; ++i) d.file("in/f" + std::to_string(100 + i) + ".csv", i == 3 ? "" : "a,b\n1,2\n");
  for (unsigned jobs : {1u, 2u}) {
    const fs::path dest = d.path / ("out" + std::to_string(jobs));
    EXPECT_EQ(message_of([&] {
                convert_csv_directory_to_parquet(d.path / "in", dest, {.verbose = false, .jobs = jobs});
              }).rfind("InvalidValueError: ", 0),
              0u);
    // Only the three files before the failure remain, at both job counts.
    EXPECT_EQ(files_in(dest),
              (std::vector<fs::path>{dest / "f100.parquet", dest / "f101.parquet", dest / "f102.parquet"}))
        << jobs;
  }
}

TEST(FolderJob, TwoSourcesForOneOutputAreCaughtBeforeEitherIsWritten) {
  TempDir d;
  d.file("in/a.csv", "x\n1\n");
  // Both sources map to the same a.parquet when the folder is read recursively.
  d.file("in/sub/a.csv", "x\n2\n");
  for (unsigned jobs : {1u, 2u}) {
    const fs::path dest = d.path / ("out" + std::to_string(jobs));
    EXPECT_EQ(message_of([&] {
                convert_csv_directory_to_parquet(d.path / "in", dest,
                                                 {.recursive = true, .verbose = false, .jobs = jobs});
              }),
              "AlreadyExistsError: Output already exists: " + path_text(dest / "a.parquet"));
    // The collision is found before any file is written, so the destination holds nothing.
    EXPECT_TRUE(files_in(dest).empty()) << jobs;

    std::ostringstream out;
    auto written = convert_csv_directory_to_parquet(d.path / "in", dest,
                                                    {.recursive = true, .skip_invalid = true, .jobs = jobs}, out);
    EXPECT_EQ(written, std::vector<fs::path>{dest / "a.parquet"});
    EXPECT_NE(out.str().find("  [2/2] SKIP a.csv (AlreadyExistsError: Output already exists: "), std::string::npos);
    // The first source's values, not the second's.
    EXPECT_EQ(read_parquet_file(dest / "a.parquet", {.register_ = false}).variables.at("x").as_double(0), 1.0);
  }
}

// ---- jobs spread over several processes ------------------------------------------------------

TEST(Shards, BalancedBySizeAndContiguousRuns) {
  struct Case {
    std::vector<std::uintmax_t> sizes;
    std::size_t count;
    std::vector<std::size_t> balanced, contiguous;
  };
  const std::vector<Case> cases{
      {{5, 1, 4, 2, 3}, 2, {0, 0, 1, 0, 1}, {0, 0, 1, 1, 1}},
      {{0, 0, 0, 0, 0}, 2, {0, 1, 0, 1, 0}, {0, 0, 1, 1, 1}},  // empty files spread by count
      {{1, 1, 1, 100}, 2, {1, 1, 1, 0}, {0, 0, 0, 1}},         // a run keeps one file for the last shard
      {{10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {{1, 1, 1, 1, 1, 1}, 3, {0, 1, 2, 0, 1, 2}, {0, 0, 1, 1, 2, 2}},
      {{7, 3}, 4, {0, 1}, {0, 1}},  // more shards than files: some stay empty
      {{9, 9, 9}, 1, {0, 0, 0}, {0, 0, 0}},
      {{}, 3, {}, {}},
  };
  for (const auto& c : cases) {
    // Printing the case's size and shard count tells which case failed.
    EXPECT_EQ(balanced_shards(c.sizes, c.count), c.balanced) << c.sizes.size() << " of " << c.count;
    EXPECT_EQ(contiguous_shards(c.sizes, c.count), c.contiguous) << c.sizes.size() << " of " << c.count;
  }
  // A shard count of zero is refused by both functions.
  EXPECT_THROW(balanced_shards({1}, 0), InvalidValueError);
  EXPECT_THROW(contiguous_shards({1}, 0), InvalidValueError);
}

namespace {
// Runs the CSV-to-Parquet folder conversion as shard k of n; its report and results lines.
std::pair<std::string, std::vector<nlohmann::json>> run_slice(const fs::path& src, const fs::path& dest,
                                                              FolderSlice slice, bool recursive = false) {
  std::ostringstream out, results;
  // slice is a by-value copy, so pointing its results stream at a local leaves the caller's slice
  // untouched.
  slice.results = &results;
  {
    // The slice goes in the fourth slot of the scope; the inner block ends the scope before the
    // results are parsed.
    JobScope scope({nullptr, nullptr, nullptr, &slice});
    convert_csv_directory_to_parquet(src, dest, {.recursive = recursive}, out);
  }
  std::vector<nlohmann::json> lines;
  std::istringstream in(results.str());
  // Each results line is one JSON object; parse throws on a malformed line, which fails the test.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return {out.str(), lines};
}
}  // namespace

TEST(FolderJob, ShardsConvertEveryFileOnceNamedAndNumberedAsOneRun) {
  TempDir d;
  for (int i = 0; i < 9; ++i)
    d.file("in/f" + std::to_string(i) + ".csv", "a,b\n" + std::string(i * 37 % 11 + 1, '1') + ",2\n");
  d.file("in/q\"u\\te.csv", "a\n1\n");  // a name that JSON must escape
  std::ostringstream whole;
  // A whole unsharded run into "one" gives the reference lines and files.
  convert_csv_directory_to_parquet(d.path / "in", d.path / "one", {}, whole);
  std::set<std::string> whole_lines, shard_lines;
  std::istringstream wl(whole.str());
  for (std::string l; std::getline(wl, l);)
    if (l.rfind("  [", 0) == 0) whole_lines.insert(l);
  // Entries are 1-based numbers shifted down by one; .at throws on a number outside 1 to 10.
  std::vector<int> seen(10, 0);
  for (std::size_t k = 0; k < 3; ++k) {
    // All three shards write into the same "many" folder.
    auto [report, lines] = run_slice(d.path / "in", d.path / "many", {.shard = k, .shards = 3});
    for (const auto& j : lines) {
      ++seen.at(j.at("number").get<std::size_t>() - 1);
      EXPECT_EQ(j.at("status"), "done");
      EXPECT_EQ(j.at("total"), 10);
      // A shard's line for a file is word for word the whole run's line, including its [n/10]
      // numbering.
      EXPECT_TRUE(whole_lines.count(j.at("line").get<std::string>())) << j.at("line");
      EXPECT_NE(report.find(j.at("line").get<std::string>() + "\n"), std::string::npos);
      EXPECT_TRUE(fs::exists(j.at("source").get<std::string>())) << j.at("source");
      // bytes_out matches the size of the output on disk.
      EXPECT_EQ(j.at("bytes_out"), fs::file_size(j.at("output").get<std::string>()));
    }
    // The whole job's header: its destination, and every file counted.
    EXPECT_EQ(report.find("Destination Parquet directory: " + path_text(d.path / "many") +
                          "\n"
                          "Files to convert            : 10\n"),
              report.find('\n') + 1)
        << report;
  }
  // Every file was converted by exactly one shard.
  EXPECT_EQ(seen, std::vector<int>(10, 1));
  for (const auto& e : fs::directory_iterator(d.path / "one")) {
    const fs::path twin = d.path / "many" / e.path().filename();
    ASSERT_TRUE(fs::exists(twin)) << twin;
    // Each sharded output matches the size of the same file from the whole run.
    EXPECT_EQ(fs::file_size(twin), fs::file_size(e.path()));
  }
}

TEST(FolderJob, ShardsRefuseACollisionAnywhereInTheList) {
  TempDir d;
  d.file("in/a.csv", "x\n1\n");
  d.file("in/b.csv", "x\n1\n");
  d.file("in/sub/a.csv", "x\n2\n");
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_THROW(run_slice(d.path / "in", d.path / "out", {.shard = k, .shards = 3}, true), AlreadyExistsError) << k;
  // No shard got as far as writing b.parquet.
  EXPECT_FALSE(fs::exists(d.path / "out" / "b.parquet"));
}

TEST(FolderJob, SkipExistingLeavesWhatIsWrittenAndSaysSo) {
  TempDir d;
  for (const char* name : {"a", "b", "c"}) d.file(std::string("in/") + name + ".csv", "x\n1\n");
  // A first full run writes all three outputs; removing b leaves one to redo.
  run_slice(d.path / "in", d.path / "out", {});
  fs::remove(d.path / "out" / "b.parquet");
  const auto a_time = fs::last_write_time(d.path / "out" / "a.parquet");
  auto [report, lines] = run_slice(d.path / "in", d.path / "out", {.skip_existing = true});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("status"), "skipped");
  EXPECT_EQ(lines[1].at("status"), "done");
  EXPECT_EQ(lines[2].at("status"), "skipped");
  // a.parquet keeps its write time, so it was left as it was.
  EXPECT_EQ(fs::last_write_time(d.path / "out" / "a.parquet"), a_time);
  EXPECT_NE(
      report.find("  [1/3] a.csv -> a.parquet (already written)\n  [2/3] b.csv -> b.parquet (1 vars, 1 samples)\n"),
      std::string::npos)
      << report;
  EXPECT_NE(report.find("Done. Wrote 1 Parquet file(s) to "), std::string::npos);
  EXPECT_NE(report.find("Skipped 2 file(s) already written.\n"), std::string::npos);
}

TEST(FolderJob, CancellingA200FileJobLeavesCompleteOutputsAndNoTemporaryFile) {
  TempDir d;
  std::string rows = "t,a,b\n";
  for (int r = 0; r < 2000; ++r)
    rows += std::to_string(r) + "," + std::to_string(r * 2) + ",x" + std::to_string(r) + "\n";
  for (int i = 0; i < 200; ++i) d.file("in/f" + std::to_string(1000 + i) + ".csv", rows);
  for (unsigned jobs : {1u, 2u}) {
    const fs::path dest = d.path / ("out" + std::to_string(jobs));
    CancelToken token;
    Recorder rec;
    std::size_t done = 0;
    rec.also = [&](const FolderEvent& e) {
      // The token is cancelled on the 50th Done event, while the job is still running.
      if (e.kind == FolderEvent::Kind::Done && ++done == 50) token.cancel();
    };
    std::vector<fs::path> written;
    try {
      JobScope scope({&rec, &token});  // only over the job: a read in a cancelled scope stops too
      convert_csv_directory_to_parquet(d.path / "in", dest, {.verbose = false, .jobs = jobs});
      FAIL() << "not cancelled";
    } catch (const Cancelled& c) {
      // Cancelled carries the outputs finished before the stop.
      written = c.written();
    }
    EXPECT_GE(written.size(), 50u);
    // At least the 50 reported files are kept, and fewer than all 200 shows the job stopped.
    EXPECT_LT(written.size(), 200u);
    // Exactly the reported files are there, each complete; no temporary file.
    std::vector<fs::path> sorted = written;
    std::sort(sorted.begin(), sorted.end());
    // The folder holds exactly the reported files, so nothing partial or temporary was left.
    EXPECT_EQ(files_in(dest), sorted) << jobs;
    // Each kept output has all 2000 rows.
    for (const auto& p : written) EXPECT_EQ(read_parquet_file(p, {.register_ = false}).n_samples(), 2000u) << p;
  }
}

// ---- the format table ---------------------------------------------------------------------------

TEST(FormatTable, EveryExtension) {
  struct Case {
    const char* path;
    std::optional<Format> desktop, command_line;
  };
  // The second column passes true; .txt, .tsv, .dat, .bin and .raw are only recognised there.
  const Case cases[] = {
      {"a.csv", Format::Csv, Format::Csv},        {"A.CSV", Format::Csv, Format::Csv},
      {"a.txt", std::nullopt, Format::Csv},       {"a.tsv", std::nullopt, Format::Csv},
      {"a.mat", Format::Mat, Format::Mat},        {"a.h5", Format::Hdf5, Format::Hdf5},
      {"a.HDF5", Format::Hdf5, Format::Hdf5},     {"a.parquet", Format::Parquet, Format::Parquet},
      {"a.pq", Format::Parquet, Format::Parquet}, {"a.sig", Format::Raw, Format::Raw},
      {"a.dat", std::nullopt, Format::Raw},       {"a.bin", std::nullopt, Format::Raw},
      {"a.raw", std::nullopt, Format::Raw},       {"a.nc", std::nullopt, std::nullopt},
      {"noext", std::nullopt, std::nullopt},      {".csv", std::nullopt, std::nullopt},
      {"dir.h5/a.mat", Format::Mat, Format::Mat}, {"a.csv.gz", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_of_extension(c.path), c.desktop) << c.path;
    EXPECT_EQ(format_of_extension(c.path, true), c.command_line) << c.path;
  }
  EXPECT_EQ(format_info(Format::Hdf5).target_label, "HDF5 (.h5)");
  EXPECT_EQ(format_by_group("raw"), Format::Raw);
  // MAT files can convert to HDF5 or Parquet one at a time, but folders only to Parquet; CSV has
  // no merge target.
  EXPECT_EQ(file_conversion_targets(Format::Mat), (std::vector<Format>{Format::Hdf5, Format::Parquet}));
  EXPECT_EQ(folder_conversion_targets(Format::Mat), std::vector<Format>{Format::Parquet});
  EXPECT_EQ(merge_targets(Format::Mat), (std::vector<Format>{Format::Mat, Format::Hdf5}));
  EXPECT_TRUE(merge_targets(Format::Csv).empty());
}

TEST(FormatTable, SignaturesTellTheFormatWhateverTheName) {
  TempDir d;
  std::string hdf5(1024, '\0');
  const char sig[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
  // The signature sits at offset 512 rather than 0, and the ".nc" name alone would give no format.
  hdf5.replace(512, 8, sig, 8);  // behind a 512-byte user block
  std::string mat(128, ' ');
  mat.replace(0, 10, "MATLAB 5.0");
  mat[124] = 0, mat[125] = 1, mat[126] = 'I', mat[127] = 'M';
  const struct {
    std::string name, bytes;
    std::optional<Format> format;
  } cases[] = {
      {"x.nc", hdf5, Format::Hdf5},
      {"x.data", mat + std::string(64, '\0'), Format::Mat},
      {"x.bin", "PAR1" + std::string(20, '\0') + "PAR1", Format::Parquet},
      {"x.weird", "PAR1 but no end", std::nullopt},
      {"x.txt", "a,b\n1,2\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_format(d.file(c.name, c.bytes)), c.format) << c.name;
  // A missing file gives no format rather than an error.
  EXPECT_EQ(sniff_format(d.path / "missing"), std::nullopt);
}
