// MAT files to HDF5 (the nested value layout) and to Parquet (the MAT table).
#include <sstream>
#include <algorithm>
#include <set>

#include "Tavelin_Halvern/convert.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/parquet_writer.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "convert/common.hpp"
#include "core/notes.hpp"
#include "convert/sequence_array.hpp"
#include "hdf5/nested.hpp"

namespace fs = std::filesystem;

namespace Tavelin_Halvern {

using convert::Target;

namespace {

// Turns the argument into a path and checks it in two steps: a missing path or non-regular file
// raises NotFoundError, and only an existing file that is_file_of rejects as Format::Mat raises
// InvalidValueError.
fs::path check_mat_source(const PathLike& mat_file) {
  fs::path src = _as_path(mat_file);
  if (!fs::is_regular_file(src)) throw NotFoundError("MATLAB .mat file not found: " + path_text(src));
  if (!is_file_of(src, Format::Mat)) throw InvalidValueError("Expected a .mat file, got: " + path_text(src));
  return src;
}

// dest_label is written verbatim before the written path, so callers pass a label padded to line
// up with the fixed-width labels printed here.
void print_mat_file_report(const MatFile& item, const std::string& dest_label, const fs::path& written,
                           std::ostream& out) {
  out << "Source MATLAB file        : " << path_text(item.path) << '\n';
  out << dest_label << path_text(written) << '\n';
  out << "  format    : " << item.format << '\n';
  out << "  variables : " << item.n_variables() << '\n';
  out << "  names     : " << list_form(item.variable_names()) << '\n';
}

}  // namespace

// ---- MAT to HDF5 ----------------------------------------------------------------------------

fs::path _resolve_mat_hdf5_destination(const PathLike& source, const PathLike& destination) {
  return convert::resolve_destination(source, destination, Target::Hdf5);
}

// An empty variable map is refused before any output path is resolved or prepared, so an empty MAT
// file leaves the disk untouched.
fs::path write_mat_to_hdf5(const MatFile& item, const WriteMatToHdf5Options& o) {
  if (item.variables.empty()) throw InvalidValueError("No variables to write from " + path_text(item.path));
  fs::path output = _resolve_hdf5_output(o.output, item.path);
  convert::prepare_output(output, o.overwrite);
  std::optional<CompressionSettings> settings;
  // Settings are built only for a non-empty filter name; an empty string is handled exactly like
  // no compression option, and the nested writer then gets an empty optional.
  if (o.compression && !o.compression->empty()) settings = CompressionSettings{o.compression, o.compression_opts};
  _nested_h5_level(settings);  // refuse an unknown filter before anything is written
  write_atomically(output, [&](const fs::path& tmp) {
    h5::ShownFile shown(tmp, output);
    h5::File file = h5::create_file(tmp, true);
    // Root attributes record where the data came from; n_variables is cast to std::int64_t for
    // write_int_attribute.
    h5::write_string_attribute(file, "description", "Variables converted from a MATLAB .mat file");
    h5::write_string_attribute(file, "source_format", "mat");
    h5::write_string_attribute(file, "mat_format", item.format);
    h5::write_string_attribute(file, "source_path", path_text(item.path));
    h5::write_string_attribute(file, "source_name", item.path.filename().string());
    h5::write_int_attribute(file, "n_variables", static_cast<std::int64_t>(item.n_variables()));
    {
      // The braces end the group handle's lifetime before variable_names is written and the file
      // closed; every variable is written into it with the same settings.
      h5::Group vars = h5::create_group(file, "variables", true);
      for (const auto& [name, v] : item.variables) _write_mat_value_to_h5(vars, name, v, settings);
    }
    h5::write_text_dataset(file, "variable_names", item.variable_names());
    h5::close_file(file);
  });
  return output;
}

// Validates the source, resolves the destination, reads, writes, then optionally reports;
// resolving before read_mat_file means a bad destination fails before the MAT file is parsed.
fs::path convert_mat_file_to_hdf5(const PathLike& mat_file, const PathLike& destination,
                                  const ConvertMatToHdf5Options& o, std::ostream& out) {
  fs::path src = check_mat_source(mat_file);
  fs::path output = _resolve_mat_hdf5_destination(src, destination);
  MatFile item = read_mat_file(src, {.register_ = o.register_});
  fs::path written = write_mat_to_hdf5(item, {.output = output,
                                              .compression = o.compression,
                                              .compression_opts = o.compression_opts,
                                              .overwrite = o.overwrite});
  if (o.verbose) print_mat_file_report(item, "Destination HDF5          : ", written, out);
  return written;
}

// ---- MAT to Parquet -------------------------------------------------------------------------

bool _mat_value_is_scalar(const Value& value) {
  // Plain scalars are numeric or bool: a scalar value, or an array with exactly one element
  // whatever its shape, such as a 1x1 double matrix; maps and sequences never count.
  auto numeric_or_bool = [](DType t) { return is_numeric(t) || t == DType::Bool; };
  if (value.is_scalar()) return numeric_or_bool(value.scalar().dtype);
  if (value.is_array()) return value.array().size() == 1 && numeric_or_bool(value.array().dtype());
  return false;
}

// Splits one array-like variable into Parquet columns; a WrongTypeError from here is caught by
// _mat_to_dataframe, which then lists the variable as skipped.
VariableMap _mat_array_to_columns(const std::string& name, const Value& value) {
  Array arr = convert::value_to_array(value);
  if (arr.dtype() == DType::Object)
    throw WrongTypeError("Cannot store non-numeric MATLAB variable " + quoted_form(name) +
                         " (dtype=" + arr.dtype_name() + ") in Parquet.");
  // Squeezing drops every size-1 axis: shape (1,5) becomes (5), (3,1,4) becomes (3,4) and (1,1)
  // becomes an empty shape.
  Shape squeezed;
  for (auto d : arr.shape())
    if (d != 1) squeezed.push_back(d);
  VariableMap cols;
  // Zero or one remaining axis gives a single column under the variable's own name, reshaped to
  // the squeezed shape.
  if (squeezed.size() <= 1) {
    cols.insert_or_assign(name, arr.reshaped(squeezed.empty() ? Shape{} : squeezed));
    return cols;
  }
  if (squeezed.size() >= 3)
    throw WrongTypeError("Cannot store MATLAB variable " + quoted_form(name) + " with shape " + shape_form(squeezed) +
                         " in a Parquet table (use 1-D / 2-D arrays or scalars).");
  const std::size_t rows = squeezed[0], k = squeezed[1], item = arr.itemsize();
  Array m = arr.reshaped(squeezed);
  for (std::size_t j = 0; j < k; ++j) {
    Array col(arr.dtype(), Shape{rows}, arr.width());
    if (arr.dtype() == DType::Object) {
      for (std::size_t i = 0; i < rows; ++i) col.objects()[i] = m.element(i * k + j);
    } else {
      // Element (i, j) sits at flat index i*k + j, so for a 3x2 array column 1 copies indices 1, 3
      // and 5, item bytes each.
      for (std::size_t i = 0; i < rows; ++i)
        std::memcpy(col.raw_data() + i * item, m.raw_data() + (i * k + j) * item, item);
    }
    // Columns are named name_0, name_1, and so on: a 3x2 variable x yields x_0 and x_1, each with
    // 3 rows.
    cols.insert_or_assign(name + "_" + std::to_string(j), col);
  }
  return cols;
}

// Sorts variables into three outcomes: maps and unsupported kinds are skipped, one-element numeric
// or bool values become scalars, and arrays or sequences become columns; all are then arranged
// into a MatTable with metadata.
MatTable _mat_to_dataframe(const MatFile& item) {
  if (item.variables.empty()) throw InvalidValueError("No variables to write from " + path_text(item.path));
  VariableMap array_cols;
  OrderedMap<Scalar> scalars;
  std::vector<std::string> skipped;
  for (const auto& [name, v] : item.variables) {
    if (v.is_map()) {
      skipped.push_back(name);
    } else if (_mat_value_is_scalar(v)) {
      Scalar s = v.is_scalar() ? v.scalar() : v.array().element(0).scalar();
      // Plain values: 64-bit signed integers, float64, complex128 or bool.
      if (is_integer(s.dtype))
        s = Scalar::of(is_signed_integer(s.dtype) ? s.i64 : static_cast<std::int64_t>(s.u64));
      else if (s.dtype == DType::Float32)
        s = Scalar::of(static_cast<double>(s.f32));
      else if (s.dtype == DType::Complex64)
        s = Scalar::of(s.to_complex());
      scalars.insert_or_assign(name, s);
    } else if (v.is_array() || v.is_sequence()) {
      try {
        // Columns from one variable are merged into array_cols; a column name already present is
        // replaced, not duplicated.
        for (const auto& [cname, col] : _mat_array_to_columns(name, v)) array_cols.insert_or_assign(cname, col);
      } catch (const WrongTypeError&) {
        // Only WrongTypeError (object dtype or three or more axes) turns into a skipped name; any
        // other exception from the split still aborts the whole conversion.
        skipped.push_back(name);
      }
    } else {
      skipped.push_back(name);
    }
  }
  if (array_cols.empty() && scalars.empty())
    throw InvalidValueError("No Parquet-compatible variables in " + path_text(item.path) +
                            ". Skipped: " + list_form(skipped));
  // With only scalars the table has one row; otherwise rows is the longest array column and all
  // must match it, so columns of 100 and 99 rows raise an error.
  std::size_t rows = 1;
  if (!array_cols.empty()) {
    rows = 0;
    for (const auto& [n, c] : array_cols) rows = std::max(rows, c.size());
    bool equal = true;
    StructMap lengths;
    for (const auto& [n, c] : array_cols) {
      equal &= c.size() == rows;
      lengths.insert_or_assign(n, Value(static_cast<std::int64_t>(c.size())));
    }
    if (!equal)
      throw InvalidValueError("MATLAB arrays have unequal lengths in " + path_text(item.path) + ": " +
                              map_form(lengths) + ". Parquet requires equal-length columns.");
  }
  // Collected columns: arrays flattened, then scalar parameters repeated (a scalar named like
  // an array column replaces its values and keeps its place).
  VariableMap collected;
  for (const auto& [n, c] : array_cols) collected.insert_or_assign(n, c.reshaped(Shape{c.size()}));
  for (const auto& [n, s] : scalars) {
    // Each scalar is repeated into a rows-long column of its normalized dtype; Bool, Int64 and
    // Complex128 have their own branch and any other dtype, Float64 included, is written from
    // s.f64.
    Array col(s.dtype, Shape{rows});
    for (std::size_t i = 0; i < rows; ++i) {
      switch (s.dtype) {
        case DType::Bool: col.data<bool>()[i] = s.b; break;
        case DType::Int64: col.data<std::int64_t>()[i] = s.i64; break;
        case DType::Complex128: col.data<std::complex<double>>()[i] = s.to_complex(); break;
        default: col.data<double>()[i] = s.f64; break;
      }
    }
    collected.insert_or_assign(n, col);
  }
  MatTable table;
  std::set<std::string> placed;
  // place adds a column once: the set turns a second call for the same name into a no-op, so the
  // first position reached wins.
  auto place = [&](const std::string& n) {
    if (placed.insert(n).second) {
      table.names.push_back(n);
      table.columns.insert_or_assign(n, collected.at(n));
    }
  };
  // Columns follow the file's variable order; a name missing from collected places every column
  // starting with that name and an underscore, such as x_0 and x_1 of a 2-D x.
  for (const auto& name : item.variable_names()) {
    if (collected.contains(name)) {
      place(name);
    } else {
      const std::string prefix = name + "_";
      for (const auto& c : collected.keys())
        if (c.rfind(prefix, 0) == 0) place(c);
    }
  }
  table.metadata.insert_or_assign("source_path", Value(path_text(item.path)));
  table.metadata.insert_or_assign("source_name", Value(item.path.filename().string()));
  table.metadata.insert_or_assign("source_format", Value("mat"));
  table.metadata.insert_or_assign("mat_format", Value(item.format));
  // skipped_variables is added only when something was skipped, as a sequence of names in the
  // order they were met.
  if (!skipped.empty()) {
    Sequence s;
    for (const auto& n : skipped) s.emplace_back(n);
    table.metadata.insert_or_assign("skipped_variables", Value(std::move(s)));
  }
  core::note_left_out(item.path, skipped, "a Parquet table");
  return table;
}

fs::path _resolve_mat_parquet_destination(const PathLike& source, const PathLike& destination) {
  return convert::resolve_destination(source, destination, Target::Parquet);
}

// An explicit output is resolved against the source path; without one the output sits beside the
// source with its extension replaced by .parquet.
fs::path write_mat_to_parquet(const MatFile& item, const WriteMatToParquetOptions& o) {
  fs::path output = o.output ? _resolve_mat_parquet_destination(item.path, *o.output)
                             : convert::replace_extension(item.path, ".parquet");
  // prepare_output runs before the table is built, so its overwrite check comes before any
  // conversion work.
  convert::prepare_output(output, o.overwrite);
  MatTable table = _mat_to_dataframe(item);
  return write_parquet_table(
      table.names, table.columns, output,
      {.overwrite = o.overwrite, .engine = o.engine, .compression = o.compression, .index = o.index}, table.metadata);
}

fs::path convert_mat_file_to_parquet(const PathLike& mat_file, const PathLike& destination,
                                     const ConvertMatToParquetOptions& o, std::ostream& out) {
  fs::path src = check_mat_source(mat_file);
  fs::path output = _resolve_mat_parquet_destination(src, destination);
  MatFile item = read_mat_file(src, {.register_ = o.register_});
  fs::path written = write_mat_to_parquet(
      item, {.output = output, .overwrite = o.overwrite, .engine = o.engine, .compression = o.compression});
  if (o.verbose) print_mat_file_report(item, "Destination Parquet file  : ", written, out);
  return written;
}

PathList convert_mat_directory_to_parquet(const PathLike& mat_directory, const PathLike& parquet_directory,
                                          const ConvertMatDirectoryToParquetOptions& o, std::ostream& out) {
  fs::path src = _as_path(mat_directory);
  if (!fs::is_directory(src)) throw NotADirectoryError("mat_directory must be a directory: " + path_text(src));
  fs::path dest(parquet_directory);
  // The destination is created before the search, so it exists even when no matching .mat file is
  // found and NotFoundError follows.
  fs::create_directories(dest);
  std::vector<fs::path> sources = find_mat_files(src, {.pattern = o.pattern, .recursive = o.recursive});
  if (sources.empty())
    throw NotFoundError("No .mat files matching " + quoted_form(o.pattern) + " under " + path_text(src));
  std::ostringstream head;
  if (o.verbose) {
    head << "Source MATLAB directory     : " << path_text(src) << '\n';
    head << "Destination Parquet directory: " << path_text(dest) << '\n';
    head << "Files to convert            : " << sources.size() << '\n';
    head << "recursive / keep_tree       : " << format_bool(o.recursive) << " / " << format_bool(o.keep_tree) << '\n';
  }
  // Display name relative to base; outside base or without a relative path only the file name is
  // used: base /data gives a/b.mat for /data/a/b.mat, c.mat for /other/c.mat.
  auto relative_or_name = [](const fs::path& p, const fs::path& base) {
    fs::path rel = p.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return p.filename().string();
    return rel.string();
  };
  // Without keep_tree all outputs land flat in dest as stem.parquet, so equal stems in different
  // subfolders share one path; with keep_tree /data/a/b.mat becomes dest/a/b.parquet.
  auto output_of = [&](const fs::path& p) {
    if (!o.keep_tree) return dest / (file_stem(p) + ".parquet");
    fs::path rel = p.lexically_relative(src);
    if (rel.empty() || *rel.begin() == "..") rel = p.filename();
    return dest / convert::replace_extension(rel, ".parquet");
  };
  core::FolderJob job{.sources = sources,
                      .skip_invalid = o.skip_invalid,
                      .verbose = o.verbose,
                      .source_noun = ".mat",
                      .target_noun = "Parquet",
                      .dest_text = path_text(dest),
                      .header = head.str(),
                      .jobs = o.jobs,
                      .source_name = [&](const fs::path& p) { return relative_or_name(p, src); },
                      .output_of = output_of};
  return core::run_folder_job(
      job,
      [&](const fs::path& p, const fs::path& output) {
        MatFile item = read_mat_file(p, {.register_ = false});
        fs::path written = write_mat_to_parquet(
            item, {.output = output, .overwrite = o.overwrite, .engine = o.engine, .compression = o.compression});
        return core::FileResult{written, std::to_string(item.n_variables()) + " vars, format=" + item.format,
                                relative_or_name(written, dest)};
      },
      out);
}

}  // namespace Tavelin_Halvern
