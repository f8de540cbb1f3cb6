#pragma once
// The process's one thread budget and the two ways work uses it.
//
// Threads beyond the caller's are leased from the budget for the length of one call and given
// back when it returns, so nested parallel work (a folder job's files, each compressing its
// chunks) shares the CPUs instead of multiplying them: whatever an outer level has taken, an
// inner level finds gone and runs on its own thread. Nothing busy-waits; idle threads sleep on a
// condition variable.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Tavelin_Halvern/jobs.hpp"

namespace Tavelin_Halvern::core {

/// Up to `wanted` helper threads taken from the budget (fewer, or none, when others hold them),
/// given back on destruction.
class ThreadLease {
 public:
  explicit ThreadLease(unsigned wanted);
  ~ThreadLease();
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;
  unsigned count() const { return count_; }

 private:
  unsigned count_ = 0;
};

/// Helper threads leased right now across the process (for tests).
unsigned threads_in_use();

/// The budget as it would be read now, from this thread's affinity mask, the cgroup quota and
/// TAVELIN_THREADS (thread_budget() reads it once; tests read it again).
unsigned compute_thread_budget();

/// Runs fn(i) for every i in [0, n): on the calling thread and on up to `max_threads - 1` leased
/// helpers (0: as many as the budget gives). Indices are taken in increasing order. When calls
/// fail, no further index starts, the running calls finish, and the failure of the lowest index
/// is rethrown, so the error a caller sees does not depend on timing.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, unsigned max_threads = 0);

namespace detail {
void ordered_pipeline(std::size_t n, std::size_t window, unsigned max_threads,
                      const std::function<void(std::size_t)>& produce, const std::function<void(std::size_t)>& consume);
}

/// Runs produce(i) for every i on leased helper threads and consume(i, result) on the calling
/// thread in increasing i, with at most `window` results made but not yet consumed. The caller's
/// own slot of the budget goes to a producer, since it mostly waits (max_threads caps the
/// producers; 0: the budget). Without a helper it alternates produce and consume itself. A
/// failed produce(i) is rethrown when i's turn to be consumed comes (earlier results are still
/// consumed); after any failure no new index starts.
template <class Produce, class Consume>
void ordered_pipeline(std::size_t n, std::size_t window, unsigned max_threads, Produce&& produce, Consume&& consume) {
  using R = decltype(produce(std::size_t{}));
  std::vector<std::optional<R>> slots(n);
  detail::ordered_pipeline(
      n, window, max_threads, [&](std::size_t i) { slots[i].emplace(produce(i)); },
      [&](std::size_t i) {
        R r = std::move(*slots[i]);
        slots[i].reset();
        consume(i, std::move(r));
      });
}

// ---- the job's control ---------------------------------------------------------------------
// The control of the job running on this thread (see JobScope) travels with the work: threads
// started by parallel_for and ordered_pipeline see their starter's token, so a writer deep inside a
// job can look at it without every signature carrying it.

/// The current thread's job control (both members may be null).
const JobControl& current_job_control();

/// Throws `Cancelled` when the current thread's job has been cancelled.
void check_cancelled();

/// Hands `note` to the current job's note sink, if any (the sink may throw to stop the work).
void emit_note(const Note& note);

}  // namespace Tavelin_Halvern::core
