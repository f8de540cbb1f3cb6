#pragma once
/// Long jobs: the thread budget every operation shares, cancellation, and the progress events of
/// folder jobs.

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "Tavelin_Halvern/notes.hpp"

namespace Tavelin_Halvern {

/// The CPUs this process may use: the environment variable TAVELIN_THREADS when it holds a
/// positive integer, else the CPUs of the process's affinity mask, lowered to its cgroup CPU
/// quota (rounded up; the quota is what a scheduler's job slot gives). Read once; every parallel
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

/// What a long job is given to report to and to be stopped through; all optional.
struct JobControl {
  FolderObserver* observer = nullptr;
  const CancelToken* cancel = nullptr;
  NoteSink* notes = nullptr;  ///< receives the notes of every operation in the scope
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
