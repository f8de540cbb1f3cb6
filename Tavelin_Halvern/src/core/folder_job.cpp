/*
 * Runs one conversion over a list of source files for the folder converters. run_folder_job plans
 * every output first and picks this process's shard. It then passes the selected indices to
 * ordered_pipeline: produce calls convert_one on workers and returns an Outcome, and consume takes
 * the outcomes in list order to print lines, emit observer events and append JSON results lines.
 * current_job_control supplies the shard, cancel token, observer and results stream. After the
 * pipeline, a fatal failure or a cancellation decides what becomes of files finished past the
 * stop.
 */
#include "core/folder_job.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/jobs.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/threads.hpp"

namespace Tavelin_Halvern::core {

namespace {

// One source's result from a worker; NotRun means the run had already stopped before the file
// began.
struct Outcome {
  enum class State { NotRun, Written, Kept, Failed, Cancelled } state = State::NotRun;
  FileResult result;
  std::exception_ptr error;
  double seconds = 0;
};

// Calls never overlap, whichever thread they come from.
class Reporter {
 public:
  explicit Reporter(FolderObserver* observer) : observer_(observer) {}
  // Without an observer nothing is locked or sent. With one, the mutex serializes Started events
  // from workers with the events the consumer sends.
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

// The absolute, lexically normal path is the key, so a/../b/x and b/x count as one output; if
// absolute fails, the path as given is normalized. Symlinks are not resolved.
std::string key_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

// A missing or unreadable file counts as 0 bytes, so it still takes part in sharding and results.
std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// The indices of the sources this process converts: all of them, or its shard.
std::vector<std::size_t> selected_sources(const FolderJob& job, const FolderSlice* slice) {
  const std::size_t n = job.sources.size();
  std::vector<std::size_t> selected;
  if (!slice || slice->shards <= 1) {
    for (std::size_t i = 0; i < n; ++i) selected.push_back(i);
    return selected;
  }
  // Shards count from 0, so shard 3 of 3 is rejected.
  if (slice->shard >= slice->shards)
    throw InvalidValueError("Shard " + std::to_string(slice->shard) + " does not exist: there are " +
                            std::to_string(slice->shards) + " shards, counted from 0");
  // balanced_shards gets every source's size and gives each source a shard number; this process
  // keeps those matching its own.
  std::vector<std::uintmax_t> sizes(n);
  for (std::size_t i = 0; i < n; ++i) sizes[i] = size_of(job.sources[i]);
  const std::vector<std::size_t> shard = balanced_shards(sizes, slice->shards);
  for (std::size_t i = 0; i < n; ++i)
    if (shard[i] == slice->shard) selected.push_back(i);
  return selected;
}

}  // namespace

std::vector<fs::path> run_folder_job(const FolderJob& job,
                                     const std::function<FileResult(const fs::path&, const fs::path&)>& convert_one,
                                     std::ostream& out) {
  using State = Outcome::State;
  const std::size_t n = job.sources.size();
  const JobControl control = current_job_control();
  const FolderSlice* slice = control.slice;
  // Already written outputs are kept only when a slice asks for it.
  const bool skip_existing = slice && slice->skip_existing;
  Reporter reporter(control.observer);
  const std::vector<std::size_t> selected = selected_sources(job, slice);
  const std::size_t m = selected.size();
  // Events count the m selected sources, while printed numbers use the full count n.
  reporter.emit(FolderEvent::Kind::Total, 0, m, {});
  if (job.verbose) out << job.header;

  // ---- plan: every output before any is written, over the whole list whatever the shard, so
  // that two processes never write one output
  std::vector<fs::path> outputs(n);
  // existed records whether each output was present before the run, a dangling symlink included.
  // It later decides whether a file written after a fatal failure is removed.
  std::vector<char> existed(n, 0);
  std::vector<std::exception_ptr> clash(n);
  std::map<std::string, std::size_t> taken;
  for (std::size_t i = 0; i < n; ++i) {
    outputs[i] = job.output_of(job.sources[i]);
    std::error_code ec;
    existed[i] = fs::exists(fs::symlink_status(outputs[i], ec));
    // A second source with the same key throws at once unless skip_invalid. Otherwise the error is
    // stored and raised when that source comes up, so it is reported as a failure in list order.
    if (!taken.emplace(key_of(outputs[i]), i).second) {
      // Writing it would replace the output of an earlier file of the same run.
      auto e = std::make_exception_ptr(AlreadyExistsError("Output already exists: " + path_text(outputs[i])));
      if (!job.skip_invalid) std::rethrow_exception(e);
      clash[i] = e;
    }
  }

  // ---- convert: workers in any order, the report in list order
  std::atomic<bool> stop{false};
  auto produce = [&](std::size_t j) {
    const std::size_t i = selected[j];
    Outcome o;
    // Once stop is set, later files are not started and come back NotRun.
    if (stop.load()) return o;
    if (control.cancel && control.cancel->cancelled()) {
      stop = true;
      o.state = State::Cancelled;
      return o;
    }
    // A clashing source is never kept, even if its output existed.
    if (skip_existing && existed[i] && !clash[i]) {
      o.state = State::Kept;
      o.result.output = outputs[i];
      return o;
    }
    reporter.emit(FolderEvent::Kind::Started, i, m, job.sources[i]);
    const auto started = std::chrono::steady_clock::now();
    try {
      // A stored clash is thrown inside the try so it takes the same Failed path as a conversion
      // error.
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
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return o;
  };

  std::vector<fs::path> written;
  std::vector<std::pair<std::size_t, Outcome>> beyond;  // written by workers after the run stopped
  std::size_t skipped = 0, kept = 0;
  std::exception_ptr fatal;
  bool cancelled = false;
  const std::string total = std::to_string(n);
  // source_name, when given, replaces the file name in printed lines.
  auto name_of = [&](std::size_t i) {
    return job.source_name ? job.source_name(job.sources[i]) : job.sources[i].filename().string();
  };
  // Numbers count from 1 over the whole list: index 4 of 10 prints [5/10], even inside a shard.
  auto number_of = [&](std::size_t i) { return "  [" + std::to_string(i + 1) + "/" + total + "] "; };
  auto out_name_of = [](const FileResult& r) { return r.out_name.empty() ? r.output.filename().string() : r.out_name; };
  // One results line per source: written as the file ends, so that a task stopped by its
  // scheduler still leaves the lines of the files it finished.
  auto record = [&](std::size_t i, const char* status, const Outcome& o, const std::string& line) {
    // Results lines are written only when a slice with a results stream is present.
    if (!slice || !slice->results) return;
    std::string kind, message;
    if (o.error) {
      try {
        std::rethrow_exception(o.error);
      } catch (const std::exception& e) {
        const std::string failure = failure_line(e);
        // failure_line gives a kind and a message joined by the first ": ". Without that separator
        // the whole line is the kind and the message is empty, and exceptions not derived from
        // std::exception get kind RuntimeError.
        const auto colon = failure.find(": ");
        kind = colon == std::string::npos ? failure : failure.substr(0, colon);
        message = colon == std::string::npos ? "" : failure.substr(colon + 2);
      } catch (...) {
        kind = "RuntimeError";
      }
    }
    const fs::path& output = o.result.output.empty() ? outputs[i] : o.result.output;
    // bytes_out is measured only for written or kept outputs and is 0 otherwise.
    nlohmann::ordered_json j{{"source", path_text(job.sources[i])},
                             {"output", path_text(output)},
                             {"status", status},
                             {"error_kind", kind},
                             {"error_message", message},
                             {"seconds", o.seconds},
                             {"bytes_in", size_of(job.sources[i])},
                             {"bytes_out", o.state == State::Written || o.state == State::Kept ? size_of(output) : 0},
                             {"number", i + 1},
                             {"total", n},
                             {"line", line},
                             {"header", job.header},
                             {"source_noun", job.source_noun},
                             {"target_noun", job.target_noun},
                             {"dest", job.dest_text}};
    *slice->results << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    slice->results->flush();
  };
  auto report_written = [&](std::size_t i, const Outcome& o) {
    const FileResult& r = o.result;
    written.push_back(r.output);
    reporter.emit(FolderEvent::Kind::Done, i, m, job.sources[i], r.output);
    const std::string line = number_of(i) + name_of(i) + " -> " + out_name_of(r) + " (" + r.detail + ")";
    if (job.verbose) {
      out << line << '\n';
      if (reporter.active()) out.flush();
    }
    record(i, "done", o, line);
  };
  auto consume = [&](std::size_t j, Outcome o) {
    const std::size_t i = selected[j];
    // After a fatal failure or a cancellation, later outcomes are not reported; written ones are
    // held in beyond for the handling after the pipeline.
    if (fatal || cancelled) {
      if (o.state == State::Written) beyond.emplace_back(i, std::move(o));
      return;
    }
    switch (o.state) {
      case State::Written: report_written(i, o); break;
      case State::Cancelled: cancelled = true; break;
      case State::NotRun: break;
      case State::Kept: {
        ++kept;
        reporter.emit(FolderEvent::Kind::Kept, i, m, job.sources[i], o.result.output);
        const std::string line = number_of(i) + name_of(i) + " -> " + out_name_of(o.result) + " (already written)";
        if (job.verbose) {
          out << line << '\n';
          if (reporter.active()) out.flush();
        }
        record(i, "skipped", o, line);
        break;
      }
      case State::Failed: {
        reporter.emit(FolderEvent::Kind::Failed, i, m, job.sources[i], {}, o.error);
        // Without skip_invalid, the first failure in list order becomes fatal and is recorded with
        // an empty line.
        if (!job.skip_invalid) {
          fatal = o.error;
          record(i, "failed", o, "");
          break;
        }
        ++skipped;
        std::string line;
        // An exception not derived from std::exception leaves the line empty: nothing is printed,
        // yet it counts as skipped and is recorded.
        try {
          std::rethrow_exception(o.error);
        } catch (const std::exception& e) {
          line = number_of(i) + "SKIP " + name_of(i) + " (" + failure_line(e) + ")";
        } catch (...) {}
        if (job.verbose && !line.empty()) {
          out << line << '\n';
          if (reporter.active()) out.flush();
        }
        record(i, "failed", o, line);
        break;
      }
    }
  };
  // jobs of 0 is raised to 1, and ordered_pipeline gets 4 × jobs alongside it, e.g. 8 for two
  // jobs.
  const unsigned jobs = std::max(1u, job.jobs);
  ordered_pipeline(m, std::size_t{4} * jobs, jobs, produce, consume);

  if (fatal) {
    // One job would have stopped at the failure: what workers wrote beyond it goes, unless it
    // replaced a file that was there before (that file is gone either way, so the new one stays
    // and is reported).
    for (auto& [i, o] : beyond) {
      if (!existed[i]) {
        std::error_code ec;
        fs::remove(o.result.output, ec);
      } else {
        reporter.emit(FolderEvent::Kind::Done, i, m, job.sources[i], o.result.output);
      }
    }
    std::rethrow_exception(fatal);
  }
  if (cancelled) {
    // Files finished while the stop spread are complete: they count as written.
    for (auto& [i, o] : beyond) report_written(i, o);
    // Cancelled carries every written path, including files finished after the stop.
    throw Cancelled(written);
  }
  if (job.verbose) {
    // Only written files count here; skipped invalid files and already written outputs each get
    // their own line.
    out << "Done. Wrote " << written.size() << " " << job.target_noun << " file(s) to " << job.dest_text << '\n';
    if (skipped) out << "Skipped " << skipped << " invalid " << job.source_noun << " file(s).\n";
    if (kept) out << "Skipped " << kept << " file(s) already written.\n";
  }
  return written;
}

}  // namespace Tavelin_Halvern::core
