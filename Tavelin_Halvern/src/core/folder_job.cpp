#include "core/folder_job.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/jobs.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/threads.hpp"

namespace Tavelin_Halvern::core {

namespace {

struct Outcome {
  enum class State { NotRun, Written, Failed, Cancelled } state = State::NotRun;
  FileResult result;
  std::exception_ptr error;
};

// Calls never overlap, whichever thread they come from.
class Reporter {
 public:
  explicit Reporter(FolderObserver* observer) : observer_(observer) {}
  void emit(FolderEvent::Kind kind, std::size_t index, std::size_t total, const fs::path& source,
            const fs::path& output = {}, std::exception_ptr error = nullptr) {
    if (!observer_) return;
    std::lock_guard lock(m_);
    observer_->on_event(FolderEvent{kind, index, total, source, output, error});
  }
  bool active() const { return observer_ != nullptr; }

 private:
  FolderObserver* observer_;
  std::mutex m_;
};

std::string key_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

}  // namespace

std::vector<fs::path> run_folder_job(const FolderJob& job,
                                     const std::function<FileResult(const fs::path&, const fs::path&)>& convert_one,
                                     std::ostream& out) {
  using State = Outcome::State;
  const std::size_t n = job.sources.size();
  const JobControl control = current_job_control();
  Reporter reporter(control.observer);
  reporter.emit(FolderEvent::Kind::Total, 0, n, {});

  // ---- plan: every output before any is written
  std::vector<fs::path> outputs(n);
  std::vector<char> existed(n, 0);
  std::vector<std::exception_ptr> clash(n);
  std::map<std::string, std::size_t> taken;
  for (std::size_t i = 0; i < n; ++i) {
    outputs[i] = job.output_of(job.sources[i]);
    std::error_code ec;
    existed[i] = fs::exists(fs::symlink_status(outputs[i], ec));
    if (!taken.emplace(key_of(outputs[i]), i).second) {
      // Writing it would replace the output of an earlier file of the same run.
      auto e = std::make_exception_ptr(AlreadyExistsError("Output already exists: " + path_text(outputs[i])));
      if (!job.skip_invalid) std::rethrow_exception(e);
      clash[i] = e;
    }
  }

  // ---- convert: workers in any order, the report in list order
  std::atomic<bool> stop{false};
  auto produce = [&](std::size_t i) {
    Outcome o;
    if (stop.load()) return o;
    if (control.cancel && control.cancel->cancelled()) {
      stop = true;
      o.state = State::Cancelled;
      return o;
    }
    reporter.emit(FolderEvent::Kind::Started, i, n, job.sources[i]);
    try {
      if (clash[i]) std::rethrow_exception(clash[i]);
      // The file's own work reports nothing but stops through the same token.
      JobScope scope(JobControl{nullptr, control.cancel, control.notes});
      o.result = convert_one(job.sources[i], outputs[i]);
      o.state = State::Written;
    } catch (const Cancelled&) {
      stop = true;
      o.state = State::Cancelled;
    } catch (...) {
      o.state = State::Failed;
      o.error = std::current_exception();
      if (!job.skip_invalid) stop = true;  // no new files after a fatal failure
    }
    return o;
  };

  std::vector<fs::path> written;
  std::vector<std::pair<std::size_t, FileResult>> beyond;  // written by workers after the run stopped
  std::size_t skipped = 0;
  std::exception_ptr fatal;
  bool cancelled = false;
  const std::string total = std::to_string(n);
  auto name_of = [&](std::size_t i) {
    return job.source_name ? job.source_name(job.sources[i]) : job.sources[i].filename().string();
  };
  auto report_written = [&](std::size_t i, const FileResult& r) {
    written.push_back(r.output);
    reporter.emit(FolderEvent::Kind::Done, i, n, job.sources[i], r.output);
    if (job.verbose) {
      out << "  [" << i + 1 << "/" << total << "] " << name_of(i) << " -> "
          << (r.out_name.empty() ? r.output.filename().string() : r.out_name) << " (" << r.detail << ")\n";
      if (reporter.active()) out.flush();
    }
  };
  auto consume = [&](std::size_t i, Outcome o) {
    if (fatal || cancelled) {
      if (o.state == State::Written) beyond.emplace_back(i, std::move(o.result));
      return;
    }
    switch (o.state) {
      case State::Written: report_written(i, o.result); break;
      case State::Cancelled: cancelled = true; break;
      case State::NotRun: break;
      case State::Failed:
        reporter.emit(FolderEvent::Kind::Failed, i, n, job.sources[i], {}, o.error);
        if (!job.skip_invalid) {
          fatal = o.error;
          break;
        }
        ++skipped;
        if (job.verbose) {
          try {
            std::rethrow_exception(o.error);
          } catch (const std::exception& e) {
            out << "  [" << i + 1 << "/" << total << "] SKIP " << name_of(i) << " (" << failure_line(e) << ")\n";
          }
          if (reporter.active()) out.flush();
        }
        break;
    }
  };
  const unsigned jobs = std::max(1u, job.jobs);
  ordered_pipeline(n, std::size_t{4} * jobs, jobs, produce, consume);

  if (fatal) {
    // One job would have stopped at the failure: what workers wrote beyond it goes, unless it
    // replaced a file that was there before (that file is gone either way, so the new one stays
    // and is reported).
    for (auto& [i, r] : beyond) {
      if (!existed[i]) {
        std::error_code ec;
        fs::remove(r.output, ec);
      } else {
        reporter.emit(FolderEvent::Kind::Done, i, n, job.sources[i], r.output);
      }
    }
    std::rethrow_exception(fatal);
  }
  if (cancelled) {
    // Files finished while the stop spread are complete: they count as written.
    for (auto& [i, r] : beyond) report_written(i, r);
    throw Cancelled(written);
  }
  if (job.verbose) {
    out << "Done. Wrote " << written.size() << " " << job.target_noun << " file(s) to " << job.dest_text << '\n';
    if (skipped) out << "Skipped " << skipped << " invalid " << job.source_noun << " file(s).\n";
  }
  return written;
}

}  // namespace Tavelin_Halvern::core
