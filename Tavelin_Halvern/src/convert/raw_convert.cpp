// Raw signal files to MAT, HDF5 and Parquet.
#include "Tavelin_Halvern/convert.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/parquet_writer.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "convert/common.hpp"
#include "mat/mat_write.hpp"

namespace fs = std::filesystem;

namespace Tavelin_Halvern {

using convert::Target;

// The three resolvers differ only in the Target passed to the shared resolver.
fs::path _resolve_raw_signal_mat_destination(const PathLike& source, const PathLike& destination) {
  return convert::resolve_destination(source, destination, Target::Mat);
}
fs::path _resolve_raw_signal_hdf5_destination(const PathLike& source, const PathLike& destination) {
  return convert::resolve_destination(source, destination, Target::Hdf5);
}
fs::path _resolve_raw_signal_parquet_destination(const PathLike& source, const PathLike& destination) {
  return convert::resolve_destination(source, destination, Target::Parquet);
}

namespace {

// An explicit output is resolved against the signal's path for target t, otherwise the source path
// gets t's extension; the result is checked against overwrite before it is returned.
fs::path writer_output(const RawSignalFile& item, const std::optional<PathLike>& output, Target t, bool overwrite) {
  fs::path out = output ? convert::resolve_destination(item.path, *output, t)
                        : convert::replace_extension(item.path, convert::target_extension(t));
  convert::prepare_output(out, overwrite);
  return out;
}

// An explicit signal name wins; otherwise the file stem is used, so /x/run1.bin gives run1.
std::string signal_name_of(const RawSignalFile& item, const std::optional<std::string>& signal_name) {
  return signal_name ? *signal_name : file_stem(item.path);
}

/// `name`, or the first free "{name}_{k}" when a parameter already uses it: a signal never
/// replaces a parameter's entry and no parameter hides the signal.
std::string free_name(const std::string& name, const std::vector<std::string>& taken) {
  auto used = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
  if (!used(name)) return name;
  // Suffixes start at 2 and rise until unused: with fs taken a signal named fs becomes fs_2, and
  // fs_3 if fs_2 is taken too; the taken lists passed in are fixed and short, so the loop ends.
  for (int k = 2;; ++k)
    if (!used(name + "_" + std::to_string(k))) return name + "_" + std::to_string(k);
}

// Only requires an existing regular file; unlike the MAT path, no format check is made here.
fs::path check_raw_source(const PathLike& signal_file) {
  fs::path src = _as_path(signal_file);
  if (!fs::is_regular_file(src)) throw NotFoundError("Raw signal file not found: " + path_text(src));
  return src;
}

// Report lines for one converted signal; the destination label comes from the target, and fs, dt
// and T go through format_float.
void print_raw_file_report(const RawSignalFile& item, Target t, const fs::path& written, std::ostream& out) {
  out << "Source raw signal file    : " << path_text(item.path) << '\n';
  out << convert::destination_file_label(t) << path_text(written) << '\n';
  out << "  dtype     : " << item.dtype_name << '\n';
  out << "  samples   : " << item.n_samples() << '\n';
  out << "  fs        : " << format_float(item.fs) << " Hz\n";
  out << "  dt        : " << format_float(item.dt()) << " s\n";
  out << "  T         : " << format_float(item.T()) << " s\n";
}

// Shared folder conversion for all three targets: Options must provide extension, recursive,
// verbose, dtype, fs, skip_invalid and jobs, and write performs the target-specific write for one
// loaded signal at the output path the job computed.
template <class Options>
PathList convert_raw_directory(const PathLike& signal_directory, const PathLike& dest_dir, const Options& o, Target t,
                               const std::function<fs::path(const RawSignalFile&, const fs::path&)>& write,
                               std::ostream& out) {
  fs::path src = _as_path(signal_directory);
  if (!fs::is_directory(src)) throw NotADirectoryError("signal_directory must be a directory: " + path_text(src));
  fs::path dest(dest_dir);
  // The destination is created before scanning, so it exists even when no source matches and
  // NotFoundError is thrown.
  fs::create_directories(dest);
  // The normalized extension is used for the scan, the header and the error text alike.
  const std::string ext = _normalize_raw_extension(o.extension);
  std::vector<fs::path> sources = _iter_raw_signal_paths(src, ext, o.recursive);
  if (sources.empty())
    throw NotFoundError("No raw signal files with extension " + quoted_form(ext) + " under " + path_text(src));
  std::ostringstream head;
  if (o.verbose) {
    head << "Source raw-signal directory : " << path_text(src) << '\n';
    // Any target other than Mat or Hdf5 gets the Parquet label.
    head << (t == Target::Mat    ? "Destination MATLAB directory: "
             : t == Target::Hdf5 ? "Destination HDF5 directory  : "
                                 : "Destination Parquet directory: ")
         << path_text(dest) << '\n';
    head << "Extension / dtype / fs      : " << ext << " / " << _normalize_raw_signal_dtype(o.dtype).second << " / "
         << o.fs.printed() << '\n';
    head << "Files to convert            : " << sources.size() << '\n';
  }
  const std::string extension = convert::target_extension(t);
  // Outputs are flat, dest/stem plus the target extension, even for recursive scans: output_of
  // ignores subfolders, so equal stems in different subfolders map to one output.
  core::FolderJob job{.sources = sources,
                      .skip_invalid = o.skip_invalid,
                      .verbose = o.verbose,
                      .source_noun = "raw signal",
                      .target_noun = convert::target_noun(t),
                      .dest_text = path_text(dest),
                      .header = head.str(),
                      .jobs = o.jobs,
                      .output_of = [&](const fs::path& p) { return dest / (file_stem(p) + extension); }};
  return core::run_folder_job(
      job,
      [&](const fs::path& p, const fs::path& output) {
        // Every file is read with the same fs and dtype from the options and with register_ false.
        RawSignalFile item = _read_raw_signal_for_conversion(p, {.fs = o.fs, .dtype = o.dtype, .register_ = false});
        fs::path written = write(item, output);
        // The result carries the written path and a summary of sample count and dtype name.
        return core::FileResult{written, std::to_string(item.n_samples()) + " samples, dtype=" + item.dtype_name};
      },
      out);
}

}  // namespace

// ---- writers --------------------------------------------------------------------------------

fs::path write_raw_signal_to_mat(const RawSignalFile& item, const WriteRawSignalToMatOptions& o) {
  // The MAT version is checked before the output is resolved or prepared.
  mat::check_mat_version(o.mat_version);
  fs::path output = writer_output(item, o.output, Target::Mat, o.overwrite);
  // Names of the parameter variables stored next to the signal; free_name keeps the signal off
  // these names so none of the assignments below replaces it.
  static const std::vector<std::string> params = {"fs", "dt", "T", "n_samples", "dtype", "source_name", "source_path"};
  StructMap vars;
  // The signal name passes _safe_mat_name first and free_name second: a file named dt.bin, if
  // _safe_mat_name keeps dt unchanged, stores its samples as dt_2 while dt holds the sampling
  // interval.
  vars.insert_or_assign(free_name(_safe_mat_name(signal_name_of(item, o.signal_name)), params), Value(item.signal));
  vars.insert_or_assign("fs", Value(item.fs));
  vars.insert_or_assign("dt", Value(item.dt()));
  vars.insert_or_assign("T", Value(item.T()));
  // n_samples is stored as int64 and dtype as the item's dtype name text.
  vars.insert_or_assign("n_samples", Value(static_cast<std::int64_t>(item.n_samples())));
  vars.insert_or_assign("dtype", Value(item.dtype_name));
  vars.insert_or_assign("source_name", Value(item.path.filename().string()));
  vars.insert_or_assign("source_path", Value(path_text(item.path)));
  // All variables go into one MAT file with the requested compression and version.
  write_mat_file(output, vars, {.do_compression = o.do_compression, .mat_version = o.mat_version});
  return output;
}

// Writes through the generic HDF5 table writer by wrapping the signal in a one-variable record;
// unlike the MAT and Parquet writers, the name is not passed through free_name.
fs::path write_raw_signal_to_hdf5(const RawSignalFile& item, const WriteRawSignalToHdf5Options& o) {
  fs::path output = writer_output(item, o.output, Target::Hdf5, o.overwrite);
  const std::string name = signal_name_of(item, o.signal_name);
  ParquetDataFile rec;
  rec.path = item.path;
  rec.variables.insert_or_assign(name, item.signal);
  rec.variable_names = {name};
  Hdf5TableWriteOptions w;
  w.output = output;
  w.compression = o.compression;
  // compression_opts defaults to 4 when absent.
  w.compression_opts = o.compression_opts.value_or(4);
  w.overwrite = o.overwrite;
  // Root attributes record the source and the signal parameters; n_variables is fixed at 1 because
  // the record holds only the signal.
  StructMap& a = w.root_attributes;
  a.insert_or_assign("description", Value("Raw binary signal converted to HDF5"));
  a.insert_or_assign("source_format", Value("raw_signal"));
  a.insert_or_assign("source_path", Value(path_text(item.path)));
  a.insert_or_assign("source_name", Value(item.path.filename().string()));
  a.insert_or_assign("fs", Value(item.fs));
  a.insert_or_assign("dt", Value(item.dt()));
  a.insert_or_assign("T", Value(item.T()));
  a.insert_or_assign("n_samples", Value(static_cast<std::int64_t>(item.n_samples())));
  a.insert_or_assign("dtype", Value(item.dtype_name));
  a.insert_or_assign("n_variables", Value(std::int64_t{1}));
  // fs, dt, T, n_samples and dtype are written a second time as root datasets.
  StructMap& d = w.root_datasets;
  d.insert_or_assign("fs", Value(item.fs));
  d.insert_or_assign("dt", Value(item.dt()));
  d.insert_or_assign("T", Value(item.T()));
  d.insert_or_assign("n_samples", Value(static_cast<std::int64_t>(item.n_samples())));
  d.insert_or_assign("dtype", Value(item.dtype_name));
  return write_hdf5_table(rec, w);
}

fs::path write_raw_signal_to_parquet(const RawSignalFile& item, const WriteRawSignalToParquetOptions& o) {
  fs::path output = writer_output(item, o.output, Target::Parquet, o.overwrite);
  // Only fs, dt and T are avoided because only they become columns; the other parameters go to
  // file metadata, where they cannot clash with a column name.
  const std::string name = free_name(signal_name_of(item, o.signal_name), {"fs", "dt", "T"});
  VariableMap cols;
  cols.insert_or_assign(name, item.signal);
  // File metadata keeps the source description and the parameters together.
  StructMap meta;
  meta.insert_or_assign("source_path", Value(path_text(item.path)));
  meta.insert_or_assign("source_name", Value(item.path.filename().string()));
  meta.insert_or_assign("source_format", Value("raw_signal"));
  meta.insert_or_assign("dtype", Value(item.dtype_name));
  meta.insert_or_assign("fs", Value(item.fs));
  meta.insert_or_assign("dt", Value(item.dt()));
  meta.insert_or_assign("T", Value(item.T()));
  // fs, dt and T repeat on every row; written as constant columns, they cost no memory.
  return write_parquet_table(
      {name}, cols, {{"fs", item.fs}, {"dt", item.dt()}, {"T", item.T()}}, output,
      {.overwrite = o.overwrite, .engine = o.engine, .compression = o.compression, .index = o.index}, meta);
}

// ---- file conversions -----------------------------------------------------------------------

fs::path convert_raw_signal_file_to_mat(const PathLike& signal_file, const PathLike& destination,
                                        const ConvertRawSignalToMatOptions& o, std::ostream& out) {
  // The version is checked before the source, so a bad version fails even when the source file is
  // missing.
  mat::check_mat_version(o.mat_version);
  fs::path src = check_raw_source(signal_file);
  fs::path output = _resolve_raw_signal_mat_destination(src, destination);
  // The reader receives fs, dtype and register_ from the options; the item it returns carries the
  // rate and dtype name used by every writer.
  RawSignalFile item = _read_raw_signal_for_conversion(src, {.fs = o.fs, .dtype = o.dtype, .register_ = o.register_});
  fs::path written = write_raw_signal_to_mat(item, {.output = output,
                                                    .signal_name = o.signal_name,
                                                    .overwrite = o.overwrite,
                                                    .do_compression = o.do_compression,
                                                    .mat_version = o.mat_version});
  // The report is printed only when verbose is set, after a successful write.
  if (o.verbose) print_raw_file_report(item, Target::Mat, written, out);
  return written;
}

fs::path convert_raw_signal_file_to_hdf5(const PathLike& signal_file, const PathLike& destination,
                                         const ConvertRawSignalToHdf5Options& o, std::ostream& out) {
  // Same sequence as the MAT conversion without the version check.
  fs::path src = check_raw_source(signal_file);
  fs::path output = _resolve_raw_signal_hdf5_destination(src, destination);
  RawSignalFile item = _read_raw_signal_for_conversion(src, {.fs = o.fs, .dtype = o.dtype, .register_ = o.register_});
  fs::path written = write_raw_signal_to_hdf5(item, {.output = output,
                                                     .signal_name = o.signal_name,
                                                     .overwrite = o.overwrite,
                                                     .compression = o.compression,
                                                     .compression_opts = o.compression_opts});
  if (o.verbose) print_raw_file_report(item, Target::Hdf5, written, out);
  return written;
}

fs::path convert_raw_signal_file_to_parquet(const PathLike& signal_file, const PathLike& destination,
                                            const ConvertRawSignalToParquetOptions& o, std::ostream& out) {
  // Same sequence again with the Parquet writer.
  fs::path src = check_raw_source(signal_file);
  fs::path output = _resolve_raw_signal_parquet_destination(src, destination);
  RawSignalFile item = _read_raw_signal_for_conversion(src, {.fs = o.fs, .dtype = o.dtype, .register_ = o.register_});
  fs::path written = write_raw_signal_to_parquet(item, {.output = output,
                                                        .signal_name = o.signal_name,
                                                        .overwrite = o.overwrite,
                                                        .engine = o.engine,
                                                        .compression = o.compression});
  if (o.verbose) print_raw_file_report(item, Target::Parquet, written, out);
  return written;
}

// ---- folder conversions ---------------------------------------------------------------------

PathList convert_raw_signal_directory_to_mat(const PathLike& signal_directory, const PathLike& mat_directory,
                                             const ConvertRawSignalDirectoryToMatOptions& o, std::ostream& out) {
  // Checked once before the directory is scanned or the destination created, so a bad version
  // fails without touching the disk; each per-file write checks it again.
  mat::check_mat_version(o.mat_version);
  return convert_raw_directory(
      signal_directory, mat_directory, o, Target::Mat,
      [&](const RawSignalFile& item, const fs::path& output) {
        // No signal_name is passed, so each file's signal is named after its own stem.
        return write_raw_signal_to_mat(item, {.output = output,
                                              .overwrite = o.overwrite,
                                              .do_compression = o.do_compression,
                                              .mat_version = o.mat_version});
      },
      out);
}

PathList convert_raw_signal_directory_to_hdf5(const PathLike& signal_directory, const PathLike& hdf5_directory,
                                              const ConvertRawSignalDirectoryToHdf5Options& o, std::ostream& out) {
  return convert_raw_directory(
      signal_directory, hdf5_directory, o, Target::Hdf5,
      [&](const RawSignalFile& item, const fs::path& output) {
        // compression_opts is passed through, so a missing value becomes 4 in the writer.
        return write_raw_signal_to_hdf5(item, {.output = output,
                                               .overwrite = o.overwrite,
                                               .compression = o.compression,
                                               .compression_opts = o.compression_opts});
      },
      out);
}

PathList convert_raw_signal_directory_to_parquet(const PathLike& signal_directory, const PathLike& parquet_directory,
                                                 const ConvertRawSignalDirectoryToParquetOptions& o,
                                                 std::ostream& out) {
  return convert_raw_directory(
      signal_directory, parquet_directory, o, Target::Parquet,
      [&](const RawSignalFile& item, const fs::path& output) {
        // Only output, overwrite, engine and compression are forwarded; index is not passed for
        // batch files.
        return write_raw_signal_to_parquet(
            item, {.output = output, .overwrite = o.overwrite, .engine = o.engine, .compression = o.compression});
      },
      out);
}

}  // namespace Tavelin_Halvern
