// CSV files to MAT, HDF5 and Parquet: the payloads, the writers, the single-file and folder
// conversions and their reports.
#include <sstream>
#include <set>
#include <type_traits>

#include "Tavelin_Halvern/convert.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/parquet_writer.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "convert/common.hpp"
#include "core/notes.hpp"
#include "hdf5/h5.hpp"
#include "mat/mat_write.hpp"

namespace fs = std::filesystem;

namespace Tavelin_Halvern {

using convert::Target;

// The three wrappers fix the target format for the shared destination rule, and each creates
// folders as a side effect.
fs::path _resolve_csv_mat_destination(const PathLike& csv_path, const PathLike& destination) {
  return convert::resolve_destination(csv_path, destination, Target::Mat);
}
fs::path _resolve_csv_hdf5_destination(const PathLike& csv_path, const PathLike& destination) {
  return convert::resolve_destination(csv_path, destination, Target::Hdf5);
}
fs::path _resolve_csv_parquet_destination(const PathLike& csv_path, const PathLike& destination) {
  return convert::resolve_destination(csv_path, destination, Target::Parquet);
}

namespace {

// Names of the metadata variables mat_payload writes. A column whose safe name collides with one
// of these gets a numbered suffix, so no column can replace "data" or "n_rows".
const std::vector<std::string> kFixedMatVariables = {"data",      "variable_names", "mat_variable_names", "has_header",
                                                     "header",    "comments",       "delimiter",          "n_rows",
                                                     "n_columns", "source_name",    "source_path"};

/// A column cell array of texts; an empty list is the empty 0×0 cell array.
Array text_cells(const std::vector<std::string>& texts) {
  if (texts.empty()) return Array(DType::Object, Shape{0, 0});
  return Array::from_texts(texts);
}

/// The common type of the column vectors side by side: general values if any column holds
/// them, else float64 if any is floating, else int64 if any is integer, else bool. Nothing for
/// no columns or columns of different lengths; `numeric_only` (the HDF5 "data") gives nothing
/// for text or all-boolean tables.
std::optional<DType> stacked_type(const std::vector<std::string>& names, const VariableMap& vars, bool numeric_only) {
  if (names.empty()) return std::nullopt;
  bool any_object = false, any_float = false, any_int = false;
  for (const auto& n : names) {
    DType t = vars.at(n).dtype();
    // Text, bytes and datetime columns count as general values, so a single text column turns the
    // whole matrix into a cell (Object) matrix.
    any_object |= t == DType::Object || t == DType::Unicode || t == DType::Bytes || t == DType::DateTime64ns;
    any_float |= is_floating(t) || is_complex(t);
    any_int |= is_integer(t);
  }
  // Example: an int32 and a float32 column give Float64; two bool columns give Bool, which
  // numeric_only then rejects.
  DType common = any_object ? DType::Object : any_float ? DType::Float64 : any_int ? DType::Int64 : DType::Bool;
  if (numeric_only && (common == DType::Object || common == DType::Bool)) return std::nullopt;
  // The row count comes from the first column; a column of any other length drops the stacked
  // matrix entirely rather than padding it.
  const std::size_t rows = vars.at(names[0]).size();
  for (const auto& n : names)
    if (vars.at(n).size() != rows) return std::nullopt;
  return common;
}

/// Values [first, first + n) of the vector v in the stacked type `common` (float64, int64 or
/// bool), written `stride` elements apart from dst.
template <class T>
void stack_values(const Array& v, std::size_t first, std::size_t n, T* dst, std::size_t stride) {
  // A column already stored in T is copied directly. dst advances by stride, so one call can fill
  // one column of a row-major matrix (stride = column count) or a contiguous run (stride 1).
  if (v.dtype() == dtype_of<T>::value) {
    const T* src = v.data<T>() + first;
    for (std::size_t i = 0; i < n; ++i) dst[i * stride] = src[i];
  } else if constexpr (std::is_same_v<T, bool>) {
    for (std::size_t i = 0; i < n; ++i) dst[i * stride] = v.data<bool>()[first + i];
  } else {
    // Columns of another type are read through as_double and cast to T, e.g. int32 values into a
    // Float64 matrix.
    for (std::size_t i = 0; i < n; ++i) dst[i * stride] = static_cast<T>(v.as_double(first + i));
  }
}
void stack_values(const Array& v, DType common, std::size_t first, std::size_t n, void* dst, std::size_t stride) {
  // Only Float64 and Int64 are named; every other type is taken as Bool, so callers pass only the
  // non-Object types stacked_type produces.
  switch (common) {
    case DType::Float64: return stack_values(v, first, n, static_cast<double*>(dst), stride);
    case DType::Int64: return stack_values(v, first, n, static_cast<std::int64_t*>(dst), stride);
    default: return stack_values(v, first, n, static_cast<bool*>(dst), stride);
  }
}

/// All column vectors side by side (rows × columns) in their common type (see stacked_type).
std::optional<Array> stack_columns(const std::vector<std::string>& names, const VariableMap& vars, bool numeric_only) {
  const std::optional<DType> common = stacked_type(names, vars, numeric_only);
  if (!common) return std::nullopt;
  const std::size_t rows = vars.at(names[0]).size(), cols = names.size();
  // out is row-major: element (i, j) sits at index i * cols + j.
  Array out(*common, Shape{rows, cols});
  for (std::size_t j = 0; j < cols; ++j) {
    const Array& v = vars.at(names[j]);
    if (*common == DType::Object) {
      // Cell matrices are filled one element at a time, since each cell holds its own value.
      for (std::size_t i = 0; i < rows; ++i) out.objects()[i * cols + j] = v.element(i);
    } else {
      // Column j starts j * itemsize bytes into the first row and steps cols elements per row.
      // Example: 2 rows, 3 float64 columns, j = 1 writes at bytes 8 and 32.
      stack_values(v, *common, 0, rows, static_cast<std::byte*>(out.raw_data()) + j * out.itemsize(), cols);
    }
  }
  return out;
}

/// The "data" matrix for the MAT writer, straight from the columns: MATLAB's column-major data
/// is the columns one after another (for a table with text, a cell matrix of the columns' cells).
std::optional<mat::ColumnMatrix> data_by_columns(const std::vector<std::string>& names, const VariableMap& vars) {
  const std::optional<DType> common = stacked_type(names, vars, false);
  if (!common) return std::nullopt;
  // The lambdas below capture raw pointers into vars, so the returned matrix is only usable while
  // vars is alive and unchanged.
  std::vector<const Array*> columns;
  for (const auto& n : names) columns.push_back(&vars.at(n));
  mat::ColumnMatrix m;
  m.dtype = *common;
  m.rows = columns[0]->size();
  m.cols = columns.size();
  if (*common == DType::Object) {
    // For a cell matrix the columns are handed out whole by index, returned by value.
    m.cells = [columns](std::size_t j) { return *columns[j]; };
    return m;
  }
  // stored gives a column's own buffer when its type already matches the common type; nullptr
  // marks a column whose values must come from fill, which converts rows [first, first + n)
  // contiguously (stride 1).
  m.stored = [columns, common](std::size_t j) -> const void* {
    return columns[j]->dtype() == *common ? columns[j]->raw_data() : nullptr;
  };
  m.fill = [columns, common](std::size_t j, std::size_t first, std::size_t n, void* dst) {
    stack_values(*columns[j], *common, first, n, dst, 1);
  };
  return m;
}

// Only path, variables and names are copied; header, delimiter and comments are not carried, which
// is why the HDF5 writer adds them itself.
ParquetDataFile as_table_record(const CsvDataFile& item) {
  ParquetDataFile rec;
  rec.path = item.path;
  rec.variables = item.variables;
  rec.variable_names = item.variable_names;
  return rec;
}

// The header line appears only when the file had a header and it was read; comments are reported
// only as a count of leading lines.
void print_csv_file_report(const CsvDataFile& item, Target t, const fs::path& written, std::ostream& out) {
  out << "Source CSV file           : " << path_text(item.path) << '\n';
  out << convert::destination_file_label(t) << path_text(written) << '\n';
  out << "  variables : " << item.n_variables() << '\n';
  out << "  samples   : " << item.n_samples() << '\n';
  out << "  has_header: " << format_bool(item.has_header) << '\n';
  if (item.has_header && item.header) out << "  header    : " << list_form(*item.header) << '\n';
  if (!item.comments.empty()) out << "  comments  : " << item.comments.size() << " leading line(s)\n";
}

fs::path check_csv_source(const PathLike& csv_file) {
  fs::path src = _as_path(csv_file);
  // is_regular_file is false both for missing paths and for folders, so both give NotFoundError.
  if (!fs::is_regular_file(src)) throw NotFoundError("CSV file not found: " + path_text(src));
  return src;
}

template <class Options>
CsvReadOptions reader_options(const Options& options, bool register_) {
  CsvReadOptions o;
  o.has_header = options.has_header;
  o.delimiter = options.delimiter;
  o.columns = options.columns;
  o.encoding = options.encoding;
  o.register_ = register_;
  o.comment = options.comment;
  o.na_values = options.na_values;
  o.decimal = options.decimal;
  o.text_columns = options.text_columns;
  return o;
}

/// The folder conversions of CSV files: one loop, three targets.
template <class Options>
PathList convert_csv_directory(const PathLike& csv_directory, const PathLike& dest_dir, const Options& options,
                               Target t, const std::function<fs::path(const CsvDataFile&, const fs::path&)>& write,
                               std::ostream& out) {
  fs::path src = _as_path(csv_directory);
  if (!fs::is_directory(src)) throw NotADirectoryError("csv_directory must be a directory: " + path_text(src));
  fs::path dest(dest_dir);
  // The destination folder is created before the scan, so it exists even when no CSV file matches
  // and the call throws.
  fs::create_directories(dest);
  std::vector<fs::path> sources = _iter_csv_paths(src, {.pattern = options.pattern, .recursive = options.recursive});
  // An empty match is an error rather than an empty result.
  if (sources.empty())
    throw NotFoundError("No CSV files matching " + quoted_form(options.pattern) + " under " + path_text(src));
  std::ostringstream head;
  // The header text is built only in verbose mode; Parquet reports use wider padding on the source
  // and count lines.
  if (options.verbose) {
    const bool pq = t == Target::Parquet;
    head << (pq ? "Source CSV directory        : " : "Source CSV directory      : ") << path_text(src) << '\n';
    head << (t == Target::Mat    ? "Destination MATLAB directory: "
             : t == Target::Hdf5 ? "Destination HDF5 directory: "
                                 : "Destination Parquet directory: ")
         << path_text(dest) << '\n';
    head << (pq ? "Files to convert            : " : "Files to convert          : ") << sources.size() << '\n';
  }
  const std::string extension = convert::target_extension(t);
  // output_of places every output directly in dest as {stem}{extension}, so a recursive scan still
  // writes into one flat folder.
  core::FolderJob job{.sources = sources,
                      .skip_invalid = options.skip_invalid,
                      .verbose = options.verbose,
                      .source_noun = "CSV",
                      .target_noun = convert::target_noun(t),
                      .dest_text = path_text(dest),
                      .header = head.str(),
                      .jobs = options.jobs,
                      .output_of = [&](const fs::path& p) { return dest / (file_stem(p) + extension); }};
  return core::run_folder_job(
      job,
      [&](const fs::path& p, const fs::path& output) {
        // Each file is read with register_ false. The writer gets the path from output_of and
        // returns the path it actually wrote, which becomes the file's result with a "vars,
        // samples" summary.
        CsvDataFile item = read_csv_file(p, reader_options(options, false));
        fs::path written = write(item, output);
        return core::FileResult{
            written, std::to_string(item.n_variables()) + " vars, " + std::to_string(item.n_samples()) + " samples"};
      },
      out);
}

}  // namespace

// ---- payloads -------------------------------------------------------------------------------

namespace {

/// The MAT variables of a CSV file. With `data_placeholder` the "data" matrix is only a place in
/// the order (an absent value), for the writer to take from the columns.
StructMap mat_payload(const CsvDataFile& item, bool data_placeholder) {
  StructMap payload;
  // taken starts with the fixed metadata names, so no column can claim them.
  std::set<std::string> taken(kFixedMatVariables.begin(), kFixedMatVariables.end());
  std::unordered_map<std::string, int> uses;
  std::vector<std::string> mat_names;
  for (const auto& name : item.variable_names) {
    const std::string base = _safe_mat_name(name);
    // uses counts the columns mapped to each safe base name; the k-th one first tries the suffix
    // "_k".
    int k = ++uses[base];
    std::string mat_name = k == 1 ? base : base + "_" + std::to_string(k);
    // Keep every column: a name already given (or a fixed variable's) moves on to the first
    // free numbered name instead of replacing the earlier value.
    for (int j = std::max(k, 1) + 1; taken.count(mat_name); ++j) mat_name = base + "_" + std::to_string(j);
    taken.insert(mat_name);
    mat_names.push_back(mat_name);
    // mat_name was just checked free, so this insert never replaces an earlier column.
    payload.insert_or_assign(mat_name, Value(item.variables.at(name)));
  }
  std::vector<std::pair<std::string, std::string>> renames;
  for (std::size_t i = 0; i < mat_names.size(); ++i) renames.emplace_back(item.variable_names[i], mat_names[i]);
  // Each column's original-to-MAT name pair is passed, changed or not.
  core::note_renamed(item.path, renames, "MAT");
  // The placeholder keeps "data" in its place in the key order, with an empty Value. Without it,
  // "data" is added only when the columns stack.
  if (data_placeholder)
    payload.insert_or_assign("data", Value());
  else if (auto data = stack_columns(item.variable_names, item.variables, false))
    payload.insert_or_assign("data", *data);
  payload.insert_or_assign("variable_names", text_cells(item.variable_names));
  payload.insert_or_assign("mat_variable_names", text_cells(mat_names));
  payload.insert_or_assign("has_header", Value(item.has_header));
  // A file without a header still gets a "header" variable, as an empty cell array.
  payload.insert_or_assign("header", text_cells(item.header.value_or(std::vector<std::string>{})));
  payload.insert_or_assign("comments", text_cells(item.comments));
  payload.insert_or_assign("delimiter", Value(item.delimiter));
  // Counts are stored as int64 scalars.
  payload.insert_or_assign("n_rows", Value(static_cast<std::int64_t>(item.n_samples())));
  payload.insert_or_assign("n_columns", Value(static_cast<std::int64_t>(item.n_variables())));
  payload.insert_or_assign("source_name", Value(item.path.filename().string()));
  payload.insert_or_assign("source_path", Value(path_text(item.path)));
  return payload;
}

}  // namespace

StructMap _csv_to_mat_payload(const CsvDataFile& item) { return mat_payload(item, false); }

// Unlike the MAT payload, column names are kept exactly as they are, and header and comments enter
// the metadata only when present, as sequences of text values.
CsvDataFrameOut _csv_to_dataframe(const CsvDataFile& item) {
  CsvDataFrameOut df;
  df.names = item.variable_names;
  for (const auto& n : item.variable_names) df.columns.insert_or_assign(n, item.variables.at(n));
  auto texts = [](const std::vector<std::string>& v) {
    Sequence s;
    for (const auto& t : v) s.emplace_back(t);
    return Value(std::move(s));
  };
  df.metadata.insert_or_assign("source_path", Value(path_text(item.path)));
  df.metadata.insert_or_assign("source_name", Value(item.path.filename().string()));
  df.metadata.insert_or_assign("has_header", Value(item.has_header));
  df.metadata.insert_or_assign("delimiter", Value(item.delimiter));
  if (item.has_header && item.header) df.metadata.insert_or_assign("header", texts(*item.header));
  if (!item.comments.empty()) df.metadata.insert_or_assign("comments", texts(item.comments));
  return df;
}

// ---- writers --------------------------------------------------------------------------------

fs::path write_csv_to_mat(const CsvDataFile& item, const WriteCsvToMatOptions& options) {
  // The version is checked before any destination folder is created.
  mat::check_mat_version(options.mat_version);
  // Without an output, the .mat file goes next to the CSV with its last extension replaced.
  fs::path output = options.output ? _resolve_csv_mat_destination(item.path, *options.output)
                                   : convert::replace_extension(item.path, ".mat");
  convert::prepare_output(output, options.overwrite);
  // The "data" matrix goes to the file straight from the columns (no stacked copy).
  std::optional<mat::ColumnMatrix> data = data_by_columns(item.variable_names, item.variables);
  const StructMap payload = mat_payload(item, data.has_value());
  std::vector<mat::MatVariable> variables;
  variables.reserve(payload.size());
  // Walks the payload in order and swaps the placeholder for the column-backed matrix, so "data"
  // keeps its position among the variables.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (data && payload.key_at(i) == "data")
      variables.push_back({"data", *data});
    else
      variables.push_back({payload.key_at(i), payload.value_at(i)});
  }
  mat::write_mat_variables(output, variables,
                           {.do_compression = options.do_compression, .mat_version = options.mat_version});
  return output;
}

fs::path write_csv_to_hdf5(const CsvDataFile& item, const WriteCsvToHdf5Options& options) {
  // Empty tables are refused before any destination folder is created.
  if (item.variables.empty()) throw InvalidValueError("No variables to write from " + path_text(item.path));
  // With no output given, nullopt leaves the default path to _resolve_hdf5_output.
  fs::path output = _resolve_hdf5_output(
      options.output ? std::optional<PathLike>(_resolve_csv_hdf5_destination(item.path, *options.output))
                     : std::nullopt,
      item.path);
  convert::prepare_output(output, options.overwrite);
  ParquetDataFile rec = as_table_record(item);
  Hdf5TableWriteOptions w;
  w.output = output;
  w.compression = options.compression;
  // Level 4 is the default both for the columns and for the "data" matrix.
  w.compression_opts = options.compression_opts.value_or(4);
  w.overwrite = options.overwrite;
  w.root_attributes = common_hdf5_root_attributes(rec, "Data vectors converted from a CSV table", "csv");
  w.root_attributes.insert_or_assign("has_header", Value(item.has_header));
  w.root_attributes.insert_or_assign("delimiter", Value(item.delimiter));
  std::optional<int> level;
  // A level is set only when a non-empty compression name is given; otherwise no level is passed
  // for "data".
  if (options.compression && !options.compression->empty()) level = options.compression_opts.value_or(4);
  // finish captures item and level by reference, so it is only valid while this call is running.
  w.finish = [&](const h5::File& file) {
    // "header" and "comments" are never filtered; "data" takes the columns' filter.
    h5::write_text_dataset(file, "header", item.header.value_or(std::vector<std::string>{}));
    h5::write_text_dataset(file, "comments", item.comments);
    // "data" is the columns side by side, each chunk stacked as it is compressed.
    if (const std::optional<DType> common = stacked_type(item.variable_names, item.variables, true)) {
      std::vector<const Array*> columns;
      for (const auto& n : item.variable_names) columns.push_back(&item.variables.at(n));
      // The length check in stacked_type makes the first column's size valid for every column.
      const std::size_t rows = columns[0]->size(), cols = columns.size(), isz = dtype_size(*common);
      h5::write_matrix_dataset(
          file, "data", *common, rows, cols,
          [&](std::size_t first, std::size_t n, std::byte* dst) {
            // Fills rows [first, first + n) of a row-major chunk: column j starts j * isz bytes in
            // and steps cols elements per row. Example: 3 int64 columns, j = 2 starts at byte 16,
            // and its next row is at byte 40.
            for (std::size_t j = 0; j < cols; ++j) stack_values(*columns[j], *common, first, n, dst + j * isz, cols);
          },
          level);
    }
  };
  return write_hdf5_table(rec, w);
}

fs::path write_csv_to_parquet(const CsvDataFile& item, const WriteCsvToParquetOptions& options) {
  if (item.variables.empty()) throw InvalidValueError("No variables to write from " + path_text(item.path));
  fs::path output = options.output ? _resolve_csv_parquet_destination(item.path, *options.output)
                                   : convert::replace_extension(item.path, ".parquet");
  const std::string ext = lower_extension(output);
  if (!is_extension_of(ext, Format::Parquet)) output = convert::replace_extension(output, ".parquet");
  convert::prepare_output(output, options.overwrite);
  // Column names go to Parquet unchanged, with the CSV metadata attached.
  CsvDataFrameOut df = _csv_to_dataframe(item);
  return write_parquet_table(df.names, df.columns, output,
                             {.overwrite = options.overwrite,
                              .engine = options.engine,
                              .compression = options.compression,
                              .index = options.index},
                             df.metadata);
}

// ---- single-file conversions ----------------------------------------------------------------

fs::path convert_csv_file_to_mat(const PathLike& csv_file, const PathLike& destination, const ConvertCsvToMatOptions& o,
                                 std::ostream& out) {
  // Checking the version first makes a bad version fail before the source check and before any
  // destination folder is made.
  mat::check_mat_version(o.mat_version);
  fs::path src = check_csv_source(csv_file);
  // The destination is resolved, with its folders created, before the CSV is read, so a read
  // failure can leave those folders behind.
  fs::path output = _resolve_csv_mat_destination(src, destination);
  CsvDataFile item = read_csv_file(src, reader_options(o, o.register_));
  // The resolved path is passed as output and resolved again by the writer; it already has the
  // target's extension, so it comes back unchanged.
  fs::path written = write_csv_to_mat(
      item,
      {.output = output, .overwrite = o.overwrite, .do_compression = o.do_compression, .mat_version = o.mat_version});
  // The report is printed only after a successful write, using the path the writer returned.
  if (o.verbose) print_csv_file_report(item, Target::Mat, written, out);
  return written;
}

fs::path convert_csv_file_to_hdf5(const PathLike& csv_file, const PathLike& destination,
                                  const ConvertCsvToHdf5Options& o, std::ostream& out) {
  fs::path src = check_csv_source(csv_file);
  fs::path output = _resolve_csv_hdf5_destination(src, destination);
  CsvDataFile item = read_csv_file(src, reader_options(o, o.register_));
  fs::path written = write_csv_to_hdf5(item, {.output = output,
                                              .compression = o.compression,
                                              .compression_opts = o.compression_opts,
                                              .overwrite = o.overwrite});
  if (o.verbose) print_csv_file_report(item, Target::Hdf5, written, out);
  return written;
}

fs::path convert_csv_file_to_parquet(const PathLike& csv_file, const PathLike& destination,
                                     const ConvertCsvToParquetOptions& o, std::ostream& out) {
  fs::path src = check_csv_source(csv_file);
  fs::path output = _resolve_csv_parquet_destination(src, destination);
  CsvDataFile item = read_csv_file(src, reader_options(o, o.register_));
  fs::path written = write_csv_to_parquet(
      item, {.output = output, .overwrite = o.overwrite, .engine = o.engine, .compression = o.compression});
  if (o.verbose) print_csv_file_report(item, Target::Parquet, written, out);
  return written;
}

// ---- folder conversions ---------------------------------------------------------------------

PathList convert_csv_directory_to_mat(const PathLike& csv_directory, const PathLike& mat_directory,
                                      const ConvertCsvDirectoryToMatOptions& o, std::ostream& out) {
  // A bad version fails here, before the folder scan; each file's write checks it again.
  mat::check_mat_version(o.mat_version);
  return convert_csv_directory(
      csv_directory, mat_directory, o, Target::Mat,
      [&](const CsvDataFile& item, const fs::path& output) {
        return write_csv_to_mat(item, {.output = output,
                                       .overwrite = o.overwrite,
                                       .do_compression = o.do_compression,
                                       .mat_version = o.mat_version});
      },
      out);
}

PathList convert_csv_directory_to_hdf5(const PathLike& csv_directory, const PathLike& hdf5_directory,
                                       const ConvertCsvDirectoryToHdf5Options& o, std::ostream& out) {
  // Same loop for HDF5; compression options from o are applied to every file.
  return convert_csv_directory(
      csv_directory, hdf5_directory, o, Target::Hdf5,
      [&](const CsvDataFile& item, const fs::path& output) {
        return write_csv_to_hdf5(item, {.output = output,
                                        .compression = o.compression,
                                        .compression_opts = o.compression_opts,
                                        .overwrite = o.overwrite});
      },
      out);
}

PathList convert_csv_directory_to_parquet(const PathLike& csv_directory, const PathLike& parquet_directory,
                                          const ConvertCsvDirectoryToParquetOptions& o, std::ostream& out) {
  // Same loop for Parquet; each file is written with the engine and compression from o, to
  // dest/{stem} plus the Parquet extension.
  return convert_csv_directory(
      csv_directory, parquet_directory, o, Target::Parquet,
      [&](const CsvDataFile& item, const fs::path& output) {
        return write_csv_to_parquet(
            item, {.output = output, .overwrite = o.overwrite, .engine = o.engine, .compression = o.compression});
      },
      out);
}

}  // namespace Tavelin_Halvern
