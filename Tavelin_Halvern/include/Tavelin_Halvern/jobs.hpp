#pragma once
/// Long jobs: the thread budget every operation shares, cancellation, and the progress events of
/// folder jobs.

#include <atomic>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "Tavelin_Halvern/notes.hpp"

namespace Tavelin_Halvern {

/// The CPUs this process may use: the environment variable TAVELIN_THREADS when it holds a
/// positive integer, else the CPUs of the process's affinity mask, lowered to its cgroup CPU
/// quota (rounded up; the quota is what a scheduler's job slot gives) and to SLURM_CPUS_PER_TASK
/// when that holds a positive integer (a Slurm task's CPUs). Read once; every parallel
/// piece of work in the process, folder jobs included, draws its threads from this one budget.
unsigned thread_budget();

/// A flag that a caller sets to stop a running job. Jobs look at it between files and, in long
/// writes, between chunks; a stopped job throws `Cancelled`. Safe to set from any thread and
/// from a signal handler.
class CancelToken {
 public:
  void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }
  void reset() noexcept { flag_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

/// Thrown by a job stopped through its `CancelToken`. Not an `Error`: nothing failed. Every
/// output in `written()` is complete; no partial or temporary file is left.
class Cancelled : public std::exception {
 public:
  explicit Cancelled(std::vector<std::filesystem::path> written = {}) : written_(std::move(written)) {}
  const char* what() const noexcept override { return "Cancelled"; }
  /// The outputs the job wrote before it stopped, in the order of its sources.
  const std::vector<std::filesystem::path>& written() const noexcept { return written_; }

 private:
  std::vector<std::filesystem::path> written_;
};

/// What a folder job reports while it runs.
struct FolderEvent {
  enum class Kind {
    Total,    ///< `total` files will be processed (sent first)
    Started,  ///< file `index` started
    Done,     ///< file `index` written to `output`
    Failed,   ///< file `index` failed with `error` (skipped or fatal)
    Kept,     ///< file `index` not converted: its output `output` was already there
  };
  Kind kind = Kind::Total;
  std::size_t index = 0;  ///< counted from 0, in the order of the listing
  std::size_t total = 0;
  std::filesystem::path source;
  std::filesystem::path output;
  std::exception_ptr error;
};

/// Receives a folder job's events. Calls never overlap (the job serialises them), but they may
/// come from any of the job's threads.
class FolderObserver {
 public:
  virtual ~FolderObserver() = default;
  virtual void on_event(const FolderEvent& event) = 0;
};

/// The shard of each item of a list split into `count` shards, balanced by the items' `sizes`:
/// the largest item first (the earlier one among equal sizes) goes to the least-loaded shard (the
/// lower-numbered one on a tie). The same list always gives the same shards, and every item is in
/// exactly one. InvalidValueError when `count` is 0.
std::vector<std::size_t> balanced_shards(const std::vector<std::uintmax_t>& sizes, std::size_t count);

/// The shard of each item when every shard must be one run of consecutive items (a merge keeps its
/// sources' order): shard k ends where the running total of `sizes` comes nearest to k + 1
/// count-ths of the whole, and no shard is empty while items last. InvalidValueError when `count`
/// is 0.
std::vector<std::size_t> contiguous_shards(const std::vector<std::uintmax_t>& sizes, std::size_t count);

/// The part of a folder job that this process does, when the job is spread over several
/// processes (the tasks of a cluster job array).
struct FolderSlice {
  std::size_t shard = 0;   ///< this process's shard, counted from 0
  std::size_t shards = 1;  ///< the number of shards (`balanced_shards` by file size)
  /// Leave a source whose output is already there: outputs are written whole or not at all, so
  /// an existing one is complete (a re-run resumes where a stopped one ended).
  bool skip_existing = false;
  /// Receives one JSON line per source of the shard as it ends: "source", "output", "status"
  /// ("done", "skipped" or "failed"), "error_kind", "error_message", "seconds", "bytes_in",
  /// "bytes_out", and what the job's report needs to be put together again from every shard's
  /// lines: "number" and "total" (the file's place in the whole list), "line" (its report
  /// line), "header", "source_noun", "target_noun" and "dest".
  std::ostream* results = nullptr;
};

/// What a long job is given to report to and to be stopped through; all optional.
struct JobControl {
  FolderObserver* observer = nullptr;
  const CancelToken* cancel = nullptr;
  NoteSink* notes = nullptr;           ///< receives the notes of every operation in the scope
  const FolderSlice* slice = nullptr;  ///< folder jobs: only this part of the files
};

/// Makes `control` the control of every operation this thread runs while the object lives: folder
/// jobs and merges report their files to its observer, and every operation, single-file ones
/// included, stops through its token at the next check. Threads that an operation starts for its
/// own work see the same token (but report nothing). Scopes nest; the previous control returns
/// when the object is destroyed.
class JobScope {
 public:
  explicit JobScope(JobControl control);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  JobControl previous_;
};

}  // namespace Tavelin_Halvern
