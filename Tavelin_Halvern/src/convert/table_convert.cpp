// Between the two table formats: HDF5 table-layout files to Parquet, Parquet files to the HDF5
// table layout.
#include "Tavelin_Halvern/convert.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/parquet.hpp"
#include "Tavelin_Halvern/parquet_writer.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "convert/common.hpp"

namespace fs = std::filesystem;

namespace Tavelin_Halvern {

using convert::Target;

// ---- HDF5 to Parquet ------------------------------------------------------------------------

fs::path _resolve_hdf5_parquet_destination(const PathLike& hdf5_path, const PathLike& destination) {
  // Resolution is delegated to convert::resolve_destination with the Parquet target.
  // convert_hdf5_file_to_parquet resolves once and passes the result on as the output, and
  // write_hdf5_to_parquet then resolves that path again.
  return convert::resolve_destination(hdf5_path, destination, Target::Parquet);
}

// Builds a column table from a loaded file, with each variable flattened into one 1-d column. An
// empty variable list throws. Otherwise rows is the largest element count, and if any variable
// holds fewer, the call throws with every variable's length in the message, since Parquet columns
// must match. Example: a with 100 elements and b with 99 fails, naming both lengths.
DataFileTable _datafile_to_dataframe(const ParquetDataFile& item) {
  if (item.variable_names.empty()) throw InvalidValueError("No variables to write from " + path_text(item.path));
  std::size_t rows = 0;
  for (const auto& n : item.variable_names) rows = std::max(rows, item.get(n).size());
  StructMap lengths;
  bool equal = true;
  for (const auto& n : item.variable_names) {
    equal &= item.get(n).size() == rows;
    lengths.insert_or_assign(n, Value(static_cast<std::int64_t>(item.get(n).size())));
  }
  if (!equal)
    throw InvalidValueError("Variables have unequal lengths in " + path_text(item.path) + ": " + map_form(lengths) +
                            ". Parquet requires equal-length columns.");
  DataFileTable t;
  t.names = item.variable_names;
  for (const auto& n : item.variable_names) {
    const Array& v = item.get(n);
    t.columns.insert_or_assign(n, v.reshaped(Shape{v.size()}));  // row-major flattening shares the buffer
  }
  // source_format is copied from the file's metadata only when it is text; when it is absent or of
  // another kind, it is recorded as hdf5. The source path and file name are always added,
  // replacing any earlier entries of those names.
  const Value* fmt = item.meta.find("source_format");
  t.metadata.insert_or_assign("source_path", Value(path_text(item.path)));
  t.metadata.insert_or_assign("source_name", Value(item.path.filename().string()));
  t.metadata.insert_or_assign("source_format", fmt && fmt->is_text() ? *fmt : Value("hdf5"));
  return t;
}

// Writes one loaded file to Parquet. The output defaults to the input path with .parquet; an
// explicit output is resolved first. Any result whose extension isn't a Parquet one has it
// replaced, e.g. out.dat becomes out.parquet. An item with no variables throws before any path
// work.
fs::path write_hdf5_to_parquet(const ParquetDataFile& item, const WriteHdf5ToParquetOptions& o) {
  if (item.variables.empty()) throw InvalidValueError("No variables to write from " + path_text(item.path));
  fs::path output = o.output ? _resolve_hdf5_parquet_destination(item.path, *o.output)
                             : convert::replace_extension(item.path, ".parquet");
  const std::string ext = lower_extension(output);
  if (!is_extension_of(ext, Format::Parquet)) output = convert::replace_extension(output, ".parquet");
  // The output is prepared with the overwrite flag before the table is built, and the same flag
  // goes to the writer.
  convert::prepare_output(output, o.overwrite);
  DataFileTable t = _datafile_to_dataframe(item);
  // The table's metadata goes to the writer with the columns. index comes from the options; the
  // converters in this file never set it, so they use its default.
  return write_parquet_table(
      t.names, t.columns, output,
      {.overwrite = o.overwrite, .engine = o.engine, .compression = o.compression, .index = o.index}, t.metadata);
}

// Converts one HDF5 file. The source must be a regular file that is_file_of recognises as HDF5, or
// the call throws before anything is read. The chosen columns are then read, written through
// write_hdf5_to_parquet, and the path actually written is returned; the verbose summary prints
// that path and the counts.
fs::path convert_hdf5_file_to_parquet(const PathLike& hdf5_file, const PathLike& destination,
                                      const ConvertHdf5ToParquetOptions& o, std::ostream& out) {
  fs::path src = _as_path(hdf5_file);
  if (!fs::is_regular_file(src)) throw NotFoundError("HDF5 file not found: " + path_text(src));
  if (!is_file_of(src, Format::Hdf5))
    throw InvalidValueError("Expected an HDF5 file (.h5/.hdf5), got: " + path_text(src));
  fs::path output = _resolve_hdf5_parquet_destination(src, destination);
  // register_ passes through here, unlike the folder converter, which always reads with it off.
  ParquetDataFile item = read_hdf5_file(src, {.columns = o.columns, .register_ = o.register_});
  fs::path written = write_hdf5_to_parquet(
      item, {.output = output, .overwrite = o.overwrite, .engine = o.engine, .compression = o.compression});
  if (o.verbose) {
    out << "Source HDF5 file          : " << path_text(src) << '\n';
    out << "Destination Parquet file  : " << path_text(written) << '\n';
    out << "  variables : " << item.n_variables() << '\n';
    out << "  samples   : " << item.n_samples() << '\n';
    out << "  names     : " << list_form(item.variable_names) << '\n';
  }
  return written;
}

// Converts every matching HDF5 file in a folder through run_folder_job, with one step per file
// that reads it and writes it. Each output is dest / stem + .parquet, so in a recursive search,
// two files with one stem in different subfolders map to one output. run_folder_job treats that as
// a clash: it throws, or the file is skipped when skip_invalid is set.
PathList convert_hdf5_directory_to_parquet(const PathLike& hdf5_directory, const PathLike& parquet_directory,
                                           const ConvertHdf5DirectoryToParquetOptions& o, std::ostream& out) {
  fs::path src = _as_path(hdf5_directory);
  if (!fs::is_directory(src)) throw NotADirectoryError("hdf5_directory must be a directory: " + path_text(src));
  fs::path dest(parquet_directory);
  // The destination folder is created before sources are searched, so it exists even when nothing
  // matches and the call throws.
  fs::create_directories(dest);
  std::vector<fs::path> sources = _iter_hdf5_paths(src, {.pattern = o.pattern, .recursive = o.recursive});
  if (sources.empty())
    throw NotFoundError("No HDF5 files matching " + quoted_form(o.pattern) + " under " + path_text(src));
  // The header is filled only when verbose; run_folder_job prints it and also stores it in every
  // results line.
  std::ostringstream head;
  if (o.verbose) {
    head << "Source HDF5 directory       : " << path_text(src) << '\n';
    head << "Destination Parquet directory: " << path_text(dest) << '\n';
    head << "Files to convert            : " << sources.size() << '\n';
  }
  core::FolderJob job{.sources = sources,
                      .skip_invalid = o.skip_invalid,
                      .verbose = o.verbose,
                      .source_noun = "HDF5",
                      .target_noun = "Parquet",
                      .dest_text = path_text(dest),
                      .header = head.str(),
                      .jobs = o.jobs,
                      .output_of = [&](const fs::path& p) { return dest / (file_stem(p) + ".parquet"); }};
  // Each step returns a detail of variable and sample counts. Its exceptions go back to
  // run_folder_job, which applies skip_invalid.
  return core::run_folder_job(
      job,
      [&](const fs::path& p, const fs::path& output) {
        // Each file is read with register_ off, whatever the options say.
        ParquetDataFile item = read_hdf5_file(p, {.columns = o.columns, .register_ = false});
        fs::path written = write_hdf5_to_parquet(
            item, {.output = output, .overwrite = o.overwrite, .engine = o.engine, .compression = o.compression});
        return core::FileResult{
            written, std::to_string(item.n_variables()) + " vars, " + std::to_string(item.n_samples()) + " samples"};
      },
      out);
}

// ---- Parquet to HDF5 ------------------------------------------------------------------------

namespace {
// Shared writer for every Parquet-to-HDF5 path, passing the level as compression_opts.
fs::path write_table_h5(const ParquetDataFile& item, const fs::path& output,
                        const std::optional<std::string>& compression, int level, bool overwrite) {
  return write_parquet_to_hdf5(
      item, {.output = output, .compression = compression, .compression_opts = level, .overwrite = overwrite});
}
}  // namespace

// Without an output, the target is default_hdf5_path of the input; the input is not checked for
// existence or format here before read_parquet_file.
fs::path parquet_to_hdf5(const PathLike& path, const std::optional<PathLike>& output, const ParquetToHdf5Options& o) {
  ParquetDataFile item = read_parquet_file(path, {.columns = o.columns, .register_ = o.register_});
  return write_table_h5(item, output ? fs::path(*output) : default_hdf5_path(path), o.compression, o.compression_opts,
                        o.overwrite);
}

// The target is a folder, created if needed, and the file goes to dest / stem + .h5. The source
// must be a regular file recognised as Parquet.
fs::path convert_parquet_file_to_hdf5(const PathLike& parquet_file, const PathLike& hdf5_directory,
                                      const ConvertParquetToHdf5Options& o, std::ostream& out) {
  fs::path src = _as_path(parquet_file);
  if (!fs::is_regular_file(src)) throw NotFoundError("Parquet file not found: " + path_text(src));
  if (!is_file_of(src, Format::Parquet)) throw InvalidValueError("Expected a Parquet file, got: " + path_text(src));
  fs::path dest(hdf5_directory);
  fs::create_directories(dest);
  ParquetDataFile item = read_parquet_file(src, {.columns = o.columns, .register_ = o.register_});
  fs::path written =
      write_table_h5(item, dest / (file_stem(src) + ".h5"), o.compression, o.compression_opts, o.overwrite);
  if (o.verbose) {
    out << "Source Parquet file       : " << path_text(src) << '\n';
    out << "Destination HDF5 directory: " << path_text(dest) << '\n';
    out << "Saved HDF5                : " << path_text(written) << '\n';
    out << "  variables : " << item.n_variables() << '\n';
    out << "  samples   : " << item.n_samples() << '\n';
  }
  return written;
}

// Converts each matching file in turn on the calling thread, without a folder job. The first
// failure throws, leaving earlier outputs in place, and no check is made for two inputs sharing
// one output. Outputs go to output_dir / stem + .h5 when output_dir is set, else to
// default_hdf5_path of the source.
PathList parquet_files_to_hdf5(const PathLike& source, const ParquetFilesToHdf5Options& o) {
  std::vector<fs::path> inputs = _iter_parquet_paths(source, {.pattern = o.pattern, .recursive = o.recursive});
  if (inputs.empty())
    throw NotFoundError("No Parquet files matching " + quoted_form(o.pattern) + " under " + path_text(source));
  PathList written;
  for (const auto& p : inputs) {
    ParquetDataFile item = read_parquet_file(p, {.columns = o.columns, .register_ = o.register_});
    fs::path output = o.output_dir ? fs::path(*o.output_dir) / (file_stem(p) + ".h5") : default_hdf5_path(p);
    written.push_back(write_table_h5(item, output, o.compression, o.compression_opts, o.overwrite));
  }
  return written;
}

// Mirrors the HDF5 folder converter, with outputs at dest / stem + .h5 and the same clash check on
// shared stems.
PathList convert_parquet_directory_to_hdf5(const PathLike& parquet_directory, const PathLike& hdf5_directory,
                                           const ConvertParquetDirectoryToHdf5Options& o, std::ostream& out) {
  fs::path src = _as_path(parquet_directory);
  if (!fs::is_directory(src)) throw NotADirectoryError("parquet_directory must be a directory: " + path_text(src));
  fs::path dest(hdf5_directory);
  fs::create_directories(dest);
  std::vector<fs::path> inputs = _iter_parquet_paths(src, {.pattern = o.pattern, .recursive = o.recursive});
  if (inputs.empty())
    throw NotFoundError("No Parquet files matching " + quoted_form(o.pattern) + " under " + path_text(src));
  std::ostringstream head;
  if (o.verbose) {
    head << "Source Parquet directory : " << path_text(src) << '\n';
    head << "Destination HDF5 directory: " << path_text(dest) << '\n';
    head << "Files to convert          : " << inputs.size() << '\n';
  }
  // This conversion has no skipping: the first failure ends it, with no done line.
  core::FolderJob job{.sources = inputs,
                      .skip_invalid = false,
                      .verbose = o.verbose,
                      .source_noun = "Parquet",
                      .target_noun = "HDF5",
                      .dest_text = path_text(dest),
                      .header = head.str(),
                      .jobs = o.jobs,
                      .output_of = [&](const fs::path& p) { return dest / (file_stem(p) + ".h5"); }};
  return core::run_folder_job(
      job,
      [&](const fs::path& p, const fs::path& output) {
        // register_ is forced off per file, as in the HDF5 folder job.
        ParquetDataFile item = read_parquet_file(p, {.columns = o.columns, .register_ = false});
        fs::path written = write_table_h5(item, output, o.compression, o.compression_opts, o.overwrite);
        return core::FileResult{
            written, std::to_string(item.n_variables()) + " vars, " + std::to_string(item.n_samples()) + " samples"};
      },
      out);
}

}  // namespace Tavelin_Halvern
