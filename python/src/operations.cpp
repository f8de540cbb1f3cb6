// Conversions and merges: keyword options, reports to Python, progress and Ctrl-C.

#include "common.hpp"

namespace tavelin_py {

// A single mutex for the whole process, shared by module.cpp's readers and registry calls and by
// run_job here.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

namespace {

/// The report stream of a call: whole lines go to `out` (a callable taking one text) or, without
/// one, to whatever sys.stdout is when the line is written (so redirection and capture work).
class PyLines : public std::streambuf {
 public:
  explicit PyLines(py::object out) : out_(std::move(out)) {}
  // Flushes any unfinished last line. emit acquires the GIL itself, so the destructor works with
  // or without it.
  ~PyLines() override { sync(); }

  /// The first exception the target raised; the job was stopped by it.
  std::optional<py::error_already_set> error;
  // Set by run_job so that an exception raised by `out` cancels the running job.
  th::CancelToken* stop = nullptr;

 protected:
  // PyLines never sets up a put area, so every stream write arrives here or in xsputn. Returning
  // not_eof keeps the ostream from entering a failed state.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  // Writes come from the worker thread. Everything up to the last newline is passed on in one
  // call, and the rest waits. For example, "a\nb\nc" emits "a\nb\n" and keeps "c".
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(m_);
    line_.append(s, static_cast<std::size_t>(n));
    const auto nl = line_.rfind('\n');
    if (nl != std::string::npos) {
      std::string ready = line_.substr(0, nl + 1);
      line_.erase(0, nl + 1);
      emit(ready);
    }
    return n;
  }
  // Emits an unfinished line too, so text without a final newline still reaches `out`.
  int sync() override {
    std::lock_guard<std::mutex> lock(m_);
    if (!line_.empty()) {
      emit(line_);
      line_.clear();
    }
    return 0;
  }

 private:
  // Takes the GIL because it is called from the worker thread. After the first error, every later
  // line is dropped. With no `out`, sys.stdout is looked up on each call, so a redirection made
  // during the job is honoured.
  void emit(const std::string& text) {
    py::gil_scoped_acquire gil;
    if (error) return;
    try {
      if (out_.is_none())
        py::module_::import("sys").attr("stdout").attr("write")(text);
      else
        out_(text);
    } catch (py::error_already_set& e) {
      error.emplace(std::move(e));
      if (stop) stop->cancel();
    }
  }
  py::object out_;
  std::string line_;
  std::mutex m_;
};

/// Folder events to a `progress(event, index, total, source, output, error)` callable; `error` is
/// the failure's "{kind}: {message}" text (as the command line prints it) on "failed", else None.
class PyProgress : public th::FolderObserver {
 public:
  PyProgress(py::object callback, th::CancelToken& stop) : callback_(std::move(callback)), stop_(stop) {}
  std::optional<py::error_already_set> error;

  void on_event(const th::FolderEvent& e) override {
    if (callback_.is_none()) return;
    // Indexed by the event kind's integer value, so the order of these names must follow the order
    // of the kinds.
    static const char* kinds[] = {"total", "started", "done", "failed", "kept"};
    std::optional<std::string> failure;
    // The failure is rethrown only to read its text, and this happens before the GIL is taken.
    if (e.error) {
      try {
        std::rethrow_exception(e.error);
      } catch (const std::exception& x) {
        failure = th::failure_line(x);
      } catch (...) {
        failure = "RuntimeError: unknown failure";
      }
    }
    py::gil_scoped_acquire gil;
    if (error) return;
    try {
      // Empty paths become None rather than an empty path.
      callback_(kinds[static_cast<int>(e.kind)], e.index, e.total, e.source.empty() ? py::none() : path_to_py(e.source),
                e.output.empty() ? py::none() : path_to_py(e.output), failure);
    } catch (py::error_already_set& err) {
      error.emplace(std::move(err));
      // Cancelling through the shared token makes the job stop at its next check. run_job then
      // raises this error in place of the job's own outcome.
      stop_.cancel();
    }
  }

 private:
  py::object callback_;
  th::CancelToken& stop_;
};

/// Runs a long operation (see run_stoppable) with its reports going to `out` and its folder events
/// to `progress`. An exception raised by `out` or `progress` also stops the job and is raised in
/// its place.
template <class F>
auto run_job(py::object out, py::object progress, bool lock_registry, F&& f) {
  // One token is shared by the output stream, the observer and run_stoppable, so any of them can
  // stop the job.
  th::CancelToken token;
  PyLines lines(std::move(out));
  lines.stop = &token;
  PyProgress observer(std::move(progress), token);
  using R = decltype(f(std::declval<std::ostream&>()));
  std::optional<R> result;
  std::exception_ptr failure;
  try {
    result.emplace(run_stoppable(token, &observer, [&] {
      // The registry lock is taken on the worker thread, which holds no GIL, and it is held for
      // the whole operation, but only when the operation registers vectors.
      std::unique_lock<std::mutex> reg(registry_mutex(), std::defer_lock);
      if (lock_registry) reg.lock();
      std::ostream os(&lines);
      R r = f(os);
      // Flushing pushes buffered text into PyLines before the result is returned.
      os.flush();
      return r;
    }));
  } catch (py::error_already_set&) {
    lines.pubsync();
    throw;  // Ctrl-C
  } catch (...) {
    failure = std::current_exception();
  }
  // Flushing first lets an error raised by `out` on the last line count. Callback errors outrank
  // the job's own failure, which is often just the cancellation they caused.
  lines.pubsync();
  if (observer.error) throw *observer.error;
  if (lines.error) throw *lines.error;
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

py::object paths_to_py(const th::PathList& paths) {
  py::list out;
  for (const auto& p : paths) out.append(path_to_py(p));
  return out;
}

// Stringizing the field name makes the Python keyword identical to the struct's field name.
#define G(x) k.get(#x, o.x);

// Option sets shared by several structs, by field name.
template <class O>
void csv_reading(Kw& k, O& o) {
  G(has_header) G(delimiter) G(columns) G(encoding)
}
template <class O>
void raw_reading(Kw& k, O& o) {
  G(fs) G(dtype)
}

template <class O>
void fill(Kw& k, O& o) {
  // Every option a struct has, by the library's name; each `if constexpr` asks whether it has it.
  if constexpr (requires { o.has_header; }) csv_reading(k, o);
  if constexpr (requires { o.fs; }) raw_reading(k, o);
  if constexpr (requires { o.pattern; }) G(pattern)
  if constexpr (requires { o.extension; }) G(extension)
  if constexpr (requires { o.recursive; }) G(recursive)
  if constexpr (requires { o.keep_tree; }) G(keep_tree)
  if constexpr (
      requires { o.columns; } && !requires { o.has_header; })
    G(columns)
  if constexpr (requires { o.signal_name; }) G(signal_name)
  if constexpr (requires { o.overwrite; }) G(overwrite)
  if constexpr (requires { o.skip_invalid; }) G(skip_invalid)
  if constexpr (requires { o.verbose; }) G(verbose)
  if constexpr (requires { o.register_; }) k.get_register(o.register_);
  if constexpr (requires { o.do_compression; }) G(do_compression)
  if constexpr (requires { o.mat_version; }) G(mat_version)
  if constexpr (requires { o.engine; }) G(engine)
  if constexpr (requires { o.compression; }) G(compression)
  if constexpr (requires { o.compression_opts; }) G(compression_opts)
  if constexpr (requires { o.add_source_columns; }) G(add_source_columns)
  if constexpr (requires { o.layout; }) G(layout)
  if constexpr (requires { o.jobs; }) G(jobs)
}
#undef G

template <class O>
bool registers(const O& o) {
  // Structs without `register_` never register, so no registry lock is taken for them.
  if constexpr (requires { o.register_; }) return o.register_;
  return false;
}

/// `name(source, destination, **options)` for one library operation.
template <class O, class R>
void def_operation(py::module_& m, const char* name,
                   R (*op)(const th::PathLike&, const th::PathLike&, const O&, std::ostream&), const char* doc) {
  // The operation's pointer type lets the compiler deduce both the options struct O and the return
  // type R.
  m.def(
      name,
      [name, op](py::object source, py::object destination, py::kwargs kwargs) -> py::object {
        Kw k(name, kwargs);
        O o{};
        fill(k, o);
        // `out` and `progress` are taken after `fill`, so `done` reports only keywords that
        // neither of them used.
        py::object out = k.take("out"), progress = k.take("progress");
        k.done();
        const fs::path s = to_path(source), d = to_path(destination);
        auto r = run_job(out, progress, registers(o), [&](std::ostream& os) { return op(s, d, o, os); });
        // Directory operations return a list of paths; single-file operations and merges return
        // one path.
        if constexpr (std::is_same_v<R, th::PathList>)
          return paths_to_py(r);
        else
          return path_to_py(r);
      },
      py::arg("source"), py::arg("destination"), doc);
}

}  // namespace

void register_operations(py::module_& m) {
  constexpr const char* file_doc =
      "Converts one file; options by their library names (see the library's options structs), "
      "plus out= (a callable taking each report text; default sys.stdout). Returns the output path.";
  constexpr const char* folder_doc =
      "Converts every matching file of a folder; options by their library names, plus out= and "
      "progress= (called as progress(event, index, total, source, output, error); error is the "
      "failure's text on \"failed\", else None). Returns the output paths.";
  constexpr const char* merge_doc =
      "Merges the matching files of a folder into one; options by their library names, plus out= "
      "and progress=. Returns the output path.";
  // One binding per library operation, each named after the library function it wraps.
  def_operation(m, "convert_csv_file_to_mat", &th::convert_csv_file_to_mat, file_doc);
  def_operation(m, "convert_csv_file_to_hdf5", &th::convert_csv_file_to_hdf5, file_doc);
  def_operation(m, "convert_csv_file_to_parquet", &th::convert_csv_file_to_parquet, file_doc);
  def_operation(m, "convert_csv_directory_to_mat", &th::convert_csv_directory_to_mat, folder_doc);
  def_operation(m, "convert_csv_directory_to_hdf5", &th::convert_csv_directory_to_hdf5, folder_doc);
  def_operation(m, "convert_csv_directory_to_parquet", &th::convert_csv_directory_to_parquet, folder_doc);
  def_operation(m, "convert_raw_signal_file_to_mat", &th::convert_raw_signal_file_to_mat, file_doc);
  def_operation(m, "convert_raw_signal_file_to_hdf5", &th::convert_raw_signal_file_to_hdf5, file_doc);
  def_operation(m, "convert_raw_signal_file_to_parquet", &th::convert_raw_signal_file_to_parquet, file_doc);
  def_operation(m, "convert_raw_signal_directory_to_mat", &th::convert_raw_signal_directory_to_mat, folder_doc);
  def_operation(m, "convert_raw_signal_directory_to_hdf5", &th::convert_raw_signal_directory_to_hdf5, folder_doc);
  def_operation(m, "convert_raw_signal_directory_to_parquet", &th::convert_raw_signal_directory_to_parquet, folder_doc);
  def_operation(m, "convert_mat_file_to_hdf5", &th::convert_mat_file_to_hdf5, file_doc);
  def_operation(m, "convert_mat_file_to_parquet", &th::convert_mat_file_to_parquet, file_doc);
  def_operation(m, "convert_mat_directory_to_parquet", &th::convert_mat_directory_to_parquet, folder_doc);
  def_operation(m, "convert_hdf5_file_to_parquet", &th::convert_hdf5_file_to_parquet, file_doc);
  def_operation(m, "convert_hdf5_directory_to_parquet", &th::convert_hdf5_directory_to_parquet, folder_doc);
  def_operation(m, "convert_parquet_file_to_hdf5", &th::convert_parquet_file_to_hdf5, file_doc);
  def_operation(m, "convert_parquet_directory_to_hdf5", &th::convert_parquet_directory_to_hdf5, folder_doc);
  def_operation(m, "merge_mat_directory_to_mat", &th::merge_mat_directory_to_mat, merge_doc);
  def_operation(m, "merge_mat_directory_to_hdf5", &th::merge_mat_directory_to_hdf5, merge_doc);
  def_operation(m, "merge_hdf5_directory_to_hdf5", &th::merge_hdf5_directory_to_hdf5, merge_doc);
  def_operation(m, "merge_parquet_directory_to_parquet", &th::merge_parquet_directory_to_parquet, merge_doc);
}

}  // namespace tavelin_py
