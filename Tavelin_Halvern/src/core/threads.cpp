#include "core/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace Tavelin_Halvern {

namespace {

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// CPUs allowed by a cgroup v2 "cpu.max" ("max 100000" or "150000 100000"), 0 when unlimited.
double cpu_max_limit(const std::string& file) {
  std::ifstream in(file);
  std::string quota;
  double period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
  const double q = std::strtod(quota.c_str(), nullptr);
  return q > 0 ? q / period : 0;
}

// CPUs allowed by a cgroup v1 CFS quota, 0 when unlimited.
double cfs_limit(const std::string& dir) {
  std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
  double quota = 0, period = 0;
  if (!(q >> quota) || !(p >> period) || quota <= 0 || period <= 0) return 0;
  return quota / period;
}

// The tightest CPU quota on the way from this process's cgroup up to the root; 0 when none.
double cgroup_cpu_limit() {
  std::ifstream self("/proc/self/cgroup");
  double best = 0;
  auto take = [&](double limit) {
    if (limit > 0 && (best == 0 || limit < best)) best = limit;
  };
  for (std::string line; std::getline(self, line);) {
    // "hierarchy-id:controllers:path"
    const auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (controllers.empty()) {  // v2
      for (;;) {
        take(cpu_max_limit("/sys/fs/cgroup" + path + "/cpu.max"));
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.rfind('/'));
      }
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {  // v1
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        std::string p = path;
        for (;;) {
          take(cfs_limit(mount + p));
          if (p.empty() || p == "/") break;
          p = p.substr(0, p.rfind('/'));
        }
      }
    }
  }
  return best;
}

// A positive integer held by the environment variable `name`; 0 when unset or anything else.
long positive_env(const char* name) {
  const char* env = std::getenv(name);
  if (!env) return 0;
  char* end = nullptr;
  const long n = std::strtol(env, &end, 10);
  return end != env && *end == '\0' && n > 0 ? n : 0;
}

unsigned compute_budget() {
  if (const long n = positive_env("TAVELIN_THREADS")) return static_cast<unsigned>(std::min<long>(n, 1024));
  unsigned n = affinity_cpus();
  if (const double limit = cgroup_cpu_limit(); limit > 0)
    n = std::min(n, static_cast<unsigned>(std::max(1.0, std::ceil(limit - 1e-9))));
  // A Slurm task's CPUs: a cluster without CPU binding or cgroups says so only here.
  if (const long slurm = positive_env("SLURM_CPUS_PER_TASK")) n = std::min<long>(n, slurm);
  return std::max(1u, n);
}

}  // namespace

unsigned thread_budget() {
  static const unsigned budget = compute_budget();
  return budget;
}

namespace core {

namespace {
std::atomic<unsigned> g_in_use{0};
thread_local JobControl t_control{};
}  // namespace

ThreadLease::ThreadLease(unsigned wanted) {
  const unsigned spare = thread_budget() - 1;
  unsigned used = g_in_use.load(std::memory_order_relaxed);
  for (;;) {
    const unsigned take = used >= spare ? 0 : std::min(wanted, spare - used);
    if (take == 0) return;
    if (g_in_use.compare_exchange_weak(used, used + take, std::memory_order_acq_rel)) {
      count_ = take;
      return;
    }
  }
}

ThreadLease::~ThreadLease() {
  if (count_) g_in_use.fetch_sub(count_, std::memory_order_acq_rel);
}

unsigned threads_in_use() { return g_in_use.load(std::memory_order_relaxed); }

unsigned compute_thread_budget() { return compute_budget(); }

namespace {
// Joins the helpers on every way out, so that no thread outlives the work it references.
struct Helpers {
  std::vector<std::thread> threads;
  ~Helpers() {
    for (auto& t : threads) t.join();
  }
  template <class F>
  void start(unsigned count, F&& body) {
    // Helpers share the starter's token and note sink, not its observer: only the job itself
    // reports its progress.
    const CancelToken* token = t_control.cancel;
    NoteSink* notes = t_control.notes;
    threads.reserve(count);
    for (unsigned k = 0; k < count; ++k)
      threads.emplace_back([token, notes, &body] {
        t_control = JobControl{nullptr, token, notes};
        body();
      });
  }
};
unsigned wanted_helpers(std::size_t n, unsigned max_threads, std::size_t callers_share) {
  std::size_t cap = max_threads ? max_threads : thread_budget();
  cap = std::min(cap, n);
  return cap > callers_share ? static_cast<unsigned>(cap - callers_share) : 0;
}
}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, unsigned max_threads) {
  if (n == 0) return;
  ThreadLease lease(wanted_helpers(n, max_threads, 1));
  if (lease.count() == 0) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::size_t error_index = n;
  std::exception_ptr error;
  auto work = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(m);
        if (i < error_index) {
          error_index = i;
          error = std::current_exception();
        }
        failed = true;
      }
    }
  };
  {
    Helpers helpers;
    helpers.start(lease.count(), work);
    work();
  }
  if (error) std::rethrow_exception(error);
}

void detail::ordered_pipeline(std::size_t n, std::size_t window, unsigned max_threads,
                              const std::function<void(std::size_t)>& produce,
                              const std::function<void(std::size_t)>& consume) {
  if (n == 0) return;
  window = std::max<std::size_t>(window, 1);
  // The caller only consumes, so its share of the budget goes to a producer: one producer
  // thread more than the lease.
  ThreadLease lease(wanted_helpers(n, max_threads, 1));
  if (lease.count() == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      produce(i);
      consume(i);
    }
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  std::size_t next = 0, consumed = 0;
  bool stop = false;
  std::vector<char> done(n, 0);
  std::vector<std::exception_ptr> errors(n);

  auto producer = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stop || next >= n || next < consumed + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      std::exception_ptr e;
      try {
        produce(i);
      } catch (...) {
        e = std::current_exception();
      }
      {
        std::lock_guard lock(m);
        done[i] = 1;
        if (e) {
          errors[i] = e;
          stop = true;
        }
      }
      cv.notify_all();
    }
  };

  Helpers helpers;
  struct Stopper {  // runs before the helpers are joined, so that none waits for a window
    std::mutex& m;
    std::condition_variable& cv;
    bool& stop;
    ~Stopper() {
      {
        std::lock_guard lock(m);
        stop = true;
      }
      cv.notify_all();
    }
  };
  Stopper stopper{m, cv, stop};
  helpers.start(lease.count() + 1, producer);
  for (std::size_t i = 0; i < n; ++i) {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done[i] || (stop && next <= i); });
      if (!done[i]) {
        // Stopped by a failure after i's turn: the failure is that of a later index, but every
        // earlier one has been consumed, so it is the first.
        for (std::size_t k = i; k < n; ++k)
          if (errors[k]) {
            auto e = errors[k];
            lock.unlock();
            std::rethrow_exception(e);
          }
        return;
      }
      if (errors[i]) {
        auto e = errors[i];
        lock.unlock();
        std::rethrow_exception(e);
      }
    }
    consume(i);
    {
      std::lock_guard lock(m);
      consumed = i + 1;
    }
    cv.notify_all();
  }
}

const JobControl& current_job_control() { return t_control; }

void emit_note(const Note& note) {
  if (t_control.notes) t_control.notes->on_note(note);
}

void check_cancelled() {
  if (t_control.cancel && t_control.cancel->cancelled()) throw Cancelled();
}

}  // namespace core

JobScope::JobScope(JobControl control) : previous_(core::t_control) { core::t_control = control; }
JobScope::~JobScope() { core::t_control = previous_; }

}  // namespace Tavelin_Halvern
