#include "convert/common.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern::convert {

const TargetInfo& target_info(Target t) {
  static const TargetInfo mat{{".mat"}, ".mat", "MATLAB"};
  static const TargetInfo h5{{".h5", ".hdf5"}, ".h5", "HDF5"};
  static const TargetInfo pq{{".pq", ".parquet"}, ".parquet", "Parquet"};
  switch (t) {
    case Target::Mat: return mat;
    case Target::Hdf5: return h5;
    case Target::Parquet: return pq;
  }
  return mat;
}

fs::path resolve_destination(const fs::path& source, const fs::path& destination, Target t) {
  const TargetInfo& info = target_info(t);
  const std::string ext = lower_extension(destination);
  if (std::find(info.extensions.begin(), info.extensions.end(), ext) != info.extensions.end()) {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    return destination;
  }
  fs::create_directories(destination.empty() ? fs::path(".") : destination);
  return destination / (file_stem(source) + info.extension);
}

fs::path replace_extension(const fs::path& source, const std::string& extension) {
  fs::path out = source;
  out.replace_extension(extension);
  return out;
}

void prepare_output(const fs::path& output, bool overwrite) {
  std::error_code ec;
  if (!overwrite && fs::exists(fs::symlink_status(output, ec)))
    throw AlreadyExistsError("Output already exists: " + path_text(output));
  if (output.has_parent_path()) fs::create_directories(output.parent_path());
}

std::string destination_file_label(Target t) {
  switch (t) {
    case Target::Mat: return "Destination MATLAB file   : ";
    case Target::Hdf5: return "Destination HDF5 file     : ";
    case Target::Parquet: return "Destination Parquet file  : ";
  }
  return "";
}

namespace {
struct Outcome {
  bool done = false;
  std::optional<FileResult> result;
  std::exception_ptr error;
};
}  // namespace

std::vector<fs::path> run_folder_loop(const FolderLoop& loop,
                                      const std::function<FileResult(const fs::path&)>& convert_one,
                                      std::ostream& out) {
  const std::size_t n = loop.sources.size();
  std::vector<Outcome> outcomes(n);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  auto convert_at = [&](std::size_t i) {
    Outcome o;
    try {
      o.result = convert_one(loop.sources[i]);
    } catch (...) {
      o.error = std::current_exception();
      if (!loop.skip_invalid) stop = true;  // no new files after a fatal failure
    }
    o.done = true;
    {
      std::lock_guard lk(m);
      outcomes[i] = std::move(o);
    }
    cv.notify_all();
  };
  auto work = [&] {
    for (std::size_t i; !stop && (i = next++) < n;) convert_at(i);
  };

  // With one job this thread converts each file just before reporting it; with more, helper
  // threads run ahead and the report still follows list order.
  const unsigned jobs = static_cast<unsigned>(std::clamp<std::size_t>(loop.jobs, 1, std::max<std::size_t>(n, 1)));
  std::vector<std::thread> workers;
  if (jobs > 1)
    for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);
  struct Joiner {
    std::vector<std::thread>& ts;
    std::atomic<bool>& stop;
    ~Joiner() {
      stop = true;
      for (auto& t : ts) t.join();
    }
  } joiner{workers, stop};

  std::vector<fs::path> written;
  std::size_t skipped = 0;
  const std::string total = std::to_string(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (jobs == 1) convert_at(i);
    Outcome o;
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return outcomes[i].done; });
      o = std::move(outcomes[i]);
    }
    const std::string name = loop.source_name ? loop.source_name(loop.sources[i]) : loop.sources[i].filename().string();
    const std::string prefix = "  [" + std::to_string(i + 1) + "/" + total + "] ";
    if (o.error) {
      if (!loop.skip_invalid) std::rethrow_exception(o.error);
      ++skipped;
      if (loop.verbose) {
        try {
          std::rethrow_exception(o.error);
        } catch (const std::exception& e) {
          out << prefix << "SKIP " << name << " (" << failure_line(e) << ")\n";
        }
      }
      continue;
    }
    written.push_back(o.result->output);
    if (loop.verbose)
      out << prefix << name << " -> "
          << (o.result->out_name.empty() ? o.result->output.filename().string() : o.result->out_name) << " ("
          << o.result->detail << ")\n";
  }
  if (loop.verbose) {
    out << "Done. Wrote " << written.size() << " " << loop.target_noun << " file(s) to " << loop.dest_text << '\n';
    if (skipped) out << "Skipped " << skipped << " invalid " << loop.source_noun << " file(s).\n";
  }
  return written;
}

}  // namespace Tavelin_Halvern::convert
