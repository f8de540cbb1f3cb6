// MAT or HDF5 files into one HDF5 file, in the table layout (every source a table, stacked row
// by row) or the nested layout (every source whole in a group of its own under "files").
#include <algorithm>
#include <cctype>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/merge.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/notes.hpp"
#include "core/threads.hpp"
#include "hdf5/h5.hpp"
#include "hdf5/h5_chunks.hpp"
#include "hdf5/nested.hpp"
#include "merge/h5_merge_copy.hpp"
#include "merge/merge_common.hpp"

namespace Tavelin_Halvern {

namespace {

namespace fs = std::filesystem;

enum class Layout { Table, Nested };

Layout checked_layout(const std::string& layout) {
  std::string s = layout;
  s.erase(0, s.find_first_not_of(" \t\r\n\f\v"));
  s.erase(s.find_last_not_of(" \t\r\n\f\v") + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "table") return Layout::Table;
  if (s == "nested") return Layout::Nested;
  throw InvalidValueError("layout must be 'table' or 'nested', got " + quoted_form(layout));
}

/// The output of the list merges: the extension made ".h5" unless it is ".h5"/".hdf5"; an
/// existing file refused unless `overwrite`; missing parent folders made.
fs::path checked_h5_output(const PathLike& output, bool overwrite) {
  const fs::path out = merge::with_extension(output, {".h5", ".hdf5"}, ".h5");
  std::error_code ec;
  if (!overwrite && fs::exists(fs::symlink_status(out, ec)))
    throw AlreadyExistsError("Output already exists: " + path_text(out));
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  return out;
}

std::optional<CompressionSettings> settings_of(const std::optional<std::string>& compression, int level) {
  if (!compression || compression->empty()) return std::nullopt;
  if (*compression != "gzip")
    throw InvalidValueError("Unsupported HDF5 compression: " + quoted_form(*compression) + " (use 'gzip' or none)");
  return CompressionSettings{compression, level};
}

// ---- table layout: source tables -------------------------------------------------------------

struct SourceTable {
  std::vector<std::string> names;
  VariableMap columns;
  std::size_t rows = 0;
};

/// `text` on every row: a compact column of one dictionary entry.
Array repeated_text(const std::string& text, std::size_t rows) {
  TextColumn t;
  if (rows) {
    t.bytes = text;
    t.offsets = {0, text.size()};
    t.codes.assign(rows, 0);
  }
  return Array::from_text_column(std::move(t));
}

/// The origin columns in front: the file-name column first, then the path column.
void add_origin_columns(SourceTable& t, const fs::path& path) {
  const merge::OriginNames origin =
      merge::origin_column_names([&](const std::string& n) { return t.columns.contains(n); });
  SourceTable out;
  out.rows = t.rows;
  out.names = {origin.name_column, origin.path_column};
  out.columns.insert_or_assign(origin.name_column, repeated_text(path.filename().string(), t.rows));
  out.columns.insert_or_assign(origin.path_column, repeated_text(path_text(path), t.rows));
  for (const auto& n : t.names) {
    out.names.push_back(n);
    out.columns.insert_or_assign(n, t.columns.at(n));
  }
  t = std::move(out);
}

SourceTable mat_source_table(const MatFile& file, bool add_source_columns) {
  MatTable m = _prepare_mat_frame_for_merge(_mat_to_dataframe(file), file);
  SourceTable t{std::move(m.names), std::move(m.columns), 0};
  t.rows = t.names.empty() ? 0 : t.columns.at(t.names.front()).size();
  if (add_source_columns) add_origin_columns(t, file.path);
  return t;
}

SourceTable hdf5_source_table(const fs::path& path, const WriteHdf5FilesToHdf5Options& o) {
  const ParquetDataFile item = read_hdf5_file(path, {.columns = o.columns, .register_ = false});
  DataFileTable d = _datafile_to_dataframe(item);
  SourceTable t{std::move(d.names), std::move(d.columns), 0};
  t.rows = t.names.empty() ? 0 : t.columns.at(t.names.front()).size();
  if (o.add_source_columns) add_origin_columns(t, path);
  return t;
}

// ---- table layout: compressing ahead ---------------------------------------------------------

/// Hands the merged numeric columns' chunks to `memo` as soon as the sources read so far fill
/// them, so that compressing them overlaps reading the next sources. A column takes part while
/// every source so far has it, one-dimensional and of the same integer or floating-point type:
/// the merged column then begins with exactly these bytes, chunked as the writer chunks it.
class ChunksAhead {
 public:
  ChunksAhead(h5::ChunkMemo& memo, std::optional<int> level) : memo_(memo), level_(level) {
    if (level_ && (*level_ < 0 || *level_ > 9)) level_.reset();  // the writer refuses it
  }

  void add(const SourceTable& t) {
    if (!level_ || !memo_.active()) return;
    for (auto& [name, c] : columns_)
      if (!t.columns.contains(name)) c.stop();
    for (const auto& name : t.names) {
      const Array& a = t.columns.at(name);
      auto [it, added] = columns_.try_emplace(name);
      Column& c = it->second;
      if (added) {
        // A column that earlier rows lack has gaps: it is not these bytes.
        c.live = rows_ == 0 && (is_integer(a.dtype()) || is_floating(a.dtype()));
        c.dtype = a.dtype();
      }
      if (!c.live) continue;
      if (a.dtype() != c.dtype || a.shape().size() != 1) {
        c.stop();
        continue;
      }
      const std::size_t item = a.itemsize();
      const std::size_t chunk_bytes = static_cast<std::size_t>(h5::chunk_length(SIZE_MAX, item)) * item;
      c.chunk_bytes = chunk_bytes;
      const auto* bytes = reinterpret_cast<const std::byte*>(a.raw_data());
      std::size_t left = a.size() * item;
      while (left > 0) {
        if (c.block.capacity() < chunk_bytes) c.block.reserve(chunk_bytes);
        const std::size_t n = std::min(left, chunk_bytes - c.block.size());
        c.block.insert(c.block.end(), bytes, bytes + n);
        bytes += n;
        left -= n;
        if (c.block.size() == chunk_bytes) {
          memo_.add(std::exchange(c.block, {}), *level_);
          c.whole = true;
        }
      }
    }
    rows_ += t.rows;
  }

  /// After the last source: each column's last rows, padded with zeros to a whole chunk as the
  /// writer stores its edge chunk. A column shorter than one chunk is chunked by its length and
  /// is left to the writer.
  void finish() {
    for (auto& [name, c] : columns_)
      if (c.live && c.whole && !c.block.empty()) {
        c.block.resize(c.chunk_bytes, std::byte{0});
        memo_.add(std::exchange(c.block, {}), *level_);
      }
    columns_.clear();
  }

 private:
  struct Column {
    bool live = false;
    bool whole = false;  // a whole chunk was handed over
    std::size_t chunk_bytes = 0;
    DType dtype = DType::Float64;
    std::vector<std::byte> block;  // the chunk being filled
    void stop() {
      live = false;
      std::vector<std::byte>().swap(block);
    }
  };
  h5::ChunkMemo& memo_;
  std::optional<int> level_;
  std::unordered_map<std::string, Column> columns_;
  std::size_t rows_ = 0;
};

// ---- table layout: stacking ------------------------------------------------------------------

enum class Family { Numbers, Booleans, Timestamps, Text };

Family family_of(DType t) {
  if (t == DType::Bool) return Family::Booleans;
  if (t == DType::DateTime64ns) return Family::Timestamps;
  if (t == DType::Object || t == DType::Unicode || t == DType::Bytes) return Family::Text;
  return Family::Numbers;
}

/// A text column stacked in compact form, when every source holds texts only (compact, or
/// generic texts with absent and NaN elements): the texts one after another, absent elements
/// and gaps as empty texts (as the table writer stores them). Dictionaries are unified when
/// every source's column is coded (origin columns are), so that each distinct text is stored
/// once. None for any other column.
std::optional<Array> stacked_texts(const std::string& name, const std::vector<SourceTable>& tables, std::size_t total) {
  bool coded = true;
  for (const auto& t : tables) {
    const Array* a = t.columns.find(name);
    if (!a || !t.rows) continue;
    if (a->dtype() != DType::Object) return std::nullopt;
    if (const TextColumn* c = a->text_column()) {
      coded = coded && c->dictionary_encoded();
      continue;
    }
    coded = false;
    const Value* v = a->objects();
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!v[i].is_text() && !v[i].is_absent() && !v[i].is_nan()) return std::nullopt;
  }
  TextColumn out;
  if (coded) {
    merge::TextDictionary dictionary;
    auto code_of = [&](std::string_view v) { return dictionary.code_of(v); };
    out.codes.reserve(total);
    for (const auto& t : tables) {
      const Array* a = t.columns.find(name);
      if (!a) {
        if (t.rows) out.codes.insert(out.codes.end(), t.rows, code_of(""));
        continue;
      }
      const TextColumn& c = *a->text_column();
      std::vector<std::uint32_t> remap(c.offsets.size() - 1, UINT32_MAX);
      for (std::size_t i = 0; i < c.size(); ++i) {
        if (!c.is_present(i)) {
          out.codes.push_back(code_of(""));
          continue;
        }
        std::uint32_t& r = remap[c.codes[i]];
        if (r == UINT32_MAX) r = code_of(c.text(i));
        out.codes.push_back(r);
      }
    }
    dictionary.store_into(out);
    if (out.codes.empty()) out = TextColumn();  // no rows: plain and empty
    return Array::from_text_column(std::move(out));
  }
  out.offsets.reserve(total + 1);
  for (const auto& t : tables) {
    const Array* a = t.columns.find(name);
    if (!a) {
      out.offsets.insert(out.offsets.end(), t.rows, out.bytes.size());
      continue;
    }
    if (const TextColumn* c = a->text_column()) {
      for (std::size_t i = 0; i < c->size(); ++i) {
        if (c->is_present(i)) out.bytes += c->text(i);
        out.offsets.push_back(out.bytes.size());
      }
      continue;
    }
    const Value* v = a->objects();
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (v[i].is_text()) out.bytes += v[i].text();
      out.offsets.push_back(out.bytes.size());
    }
  }
  return Array::from_text_column(std::move(out));
}

/// One merged column: the sources' vectors one after another, a gap where a source lacks the
/// column, turned into a vector by the column-to-vector rule (integers with gaps become float64
/// with NaN; missing texts are written as empty texts). Columns whose sources hold different
/// kinds of value become generic values.
Array stacked_column(const std::string& name, const std::vector<SourceTable>& tables, std::size_t total) {
  std::optional<Family> family;
  DType dtype = DType::Object;
  bool mixed = false, gaps = false, whole = true;
  for (const auto& t : tables) {
    const Array* a = t.columns.find(name);
    if (!a) {
      gaps |= t.rows > 0;
      continue;
    }
    whole &= a->size() == t.rows;
    const Family f = family_of(a->dtype());
    if (!family) {
      family = f;
      dtype = a->dtype();
    } else if (*family != f) {
      mixed = true;
    } else if (f == Family::Numbers) {
      dtype = merge::promote_numeric(dtype, a->dtype());
    }
  }
  Column col;
  col.name = name;
  if (!mixed && family == Family::Text)
    if (std::optional<Array> texts = stacked_texts(name, tables, total)) return *texts;
  if (mixed || family == Family::Text) {
    col.kind = ColumnKind::Other;
    col.values = Array(DType::Object, Shape{total});
    Value* dst = col.values.objects();
    for (const auto& t : tables) {
      if (const Array* a = t.columns.find(name)) {
        for (std::size_t i = 0; i < a->size(); ++i)
          dst[i] = a->dtype() == DType::Object ? a->objects()[i] : a->element(i);
      }
      dst += t.rows;
    }
    return _series_to_vector(col);
  }
  col.kind = family == Family::Booleans     ? ColumnKind::Boolean
             : family == Family::Timestamps ? ColumnKind::Timestamp
             : is_integer(dtype)            ? ColumnKind::Integer
             : is_floating(dtype)           ? ColumnKind::Floating
                                            : ColumnKind::OtherNumeric;
  // Every row is copied from a source unless there are gaps, which stay zero.
  col.values = gaps || !whole ? Array(dtype, Shape{total}) : Array::uninitialized(dtype, Shape{total});
  if (gaps) col.valid.assign(total, 1);
  const std::size_t item = col.values.itemsize();
  std::size_t at = 0;
  for (const auto& t : tables) {
    if (const Array* a = t.columns.find(name)) {
      const Array same = a->dtype() == dtype ? *a : a->astype(dtype);
      if (same.size()) std::memcpy(col.values.raw_data() + at * item, same.raw_data(), same.size() * item);
    } else if (t.rows) {
      std::fill(col.valid.begin() + static_cast<std::ptrdiff_t>(at),
                col.valid.begin() + static_cast<std::ptrdiff_t>(at + t.rows), 0);
      if (family == Family::Timestamps) std::fill_n(col.values.data<std::int64_t>() + at, t.rows, kNaT);
    }
    at += t.rows;
  }
  if (is_complex(dtype)) {
    // The column rule keeps only real parts; complex columns keep both, with NaN in the gaps.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < col.valid.size(); ++i)
      if (!col.valid[i]) {
        if (dtype == DType::Complex64)
          col.values.data<std::complex<float>>()[i] = {static_cast<float>(nan), static_cast<float>(nan)};
        else
          col.values.data<std::complex<double>>()[i] = {nan, nan};
      }
    return col.values;
  }
  return _series_to_vector(col);
}

/// The merged table as a record of the output file: the union of the columns in order of first
/// appearance, rows in source order.
ParquetDataFile stacked(const std::vector<SourceTable>& tables, const fs::path& output) {
  ParquetDataFile item;
  item.path = output;
  std::size_t total = 0;
  for (const auto& t : tables) {
    total += t.rows;
    for (const auto& n : t.names)
      if (!item.variables.contains(n)) item.variables.insert_or_assign(n, Array());
  }
  item.variable_names = item.variables.keys();
  std::vector<std::string> floated;
  for (const auto& n : item.variable_names) {
    item.variables.insert_or_assign(n, stacked_column(n, tables, total));
    // Whole numbers in every source that has the column, and a source without it: the gap made
    // them float.
    bool whole = true, gap = false;
    for (const auto& t : tables) {
      const Array* a = t.columns.find(n);
      if (!a)
        gap |= t.rows > 0;
      else
        whole &= is_integer(a->dtype());
    }
    if (whole && gap && is_floating(item.variables.at(n).dtype())) floated.push_back(n);
  }
  if (!floated.empty())
    core::emit_note(
        Note{"int_to_float",
             "column(s) " + list_form(floated) + " hold whole numbers but are float64 because some files lack them",
             output, floated.size(), std::nullopt, floated});
  return item;
}

struct MergeRecord {
  std::string source_format;  ///< "mat" or "hdf5"
  std::string description;
  std::optional<PathLike> source_directory;
};

/// Writes the merged table in the table layout with the merge's root attributes and the root
/// dataset "file_names", in one atomic write.
void write_merged_table(std::vector<SourceTable> tables, const std::vector<std::string>& file_names,
                        const fs::path& output, const MergeRecord& r, const std::optional<std::string>& compression,
                        int compression_opts, bool overwrite) {
  const std::size_t n_files = tables.size();
  ParquetDataFile merged = stacked(tables, output);
  tables.clear();
  Hdf5TableWriteOptions w;
  w.output = output;
  w.compression = compression;
  w.compression_opts = compression_opts;
  w.overwrite = overwrite;
  w.root_attributes = common_hdf5_root_attributes(merged, r.description, r.source_format);
  w.root_attributes.insert_or_assign("n_files", Value(static_cast<std::int64_t>(n_files)));
  if (r.source_directory) w.root_attributes.insert_or_assign("source_directory", Value(path_text(*r.source_directory)));
  Sequence names(file_names.begin(), file_names.end());
  w.root_datasets.insert_or_assign("file_names", Value(std::move(names)));
  write_hdf5_table(merged, w);
}

// ---- nested layout ---------------------------------------------------------------------------

/// Writes the nested layout: root attributes, the group "files" filled by `fill` (which returns
/// the group names it made, in order), and "file_names"; atomically.
void write_nested(const fs::path& output, const MergeRecord& r, std::size_t n_files,
                  const std::function<std::vector<std::string>(const h5::Group& files)>& fill) {
  write_atomically(output, [&](const fs::path& temp) {
    h5::File file = h5::create_file(temp, /*track_order=*/false, /*track_attr_order=*/true);
    h5::write_string_attribute(file, "description", r.description);
    h5::write_string_attribute(file, "source_format", r.source_format);
    h5::write_string_attribute(file, "layout", "nested");
    h5::write_int_attribute(file, "n_files", static_cast<std::int64_t>(n_files));
    if (r.source_directory) h5::write_string_attribute(file, "source_directory", path_text(*r.source_directory));
    std::vector<std::string> names;
    {
      h5::Group files = h5::create_group(file, "files", /*track_order=*/true);
      names = fill(files);
    }
    h5::write_text_dataset(file, "file_names", names);
    h5::close_file(file);
  });
}

std::string kind_name(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  return "RuntimeError";
}

}  // namespace

// ---- the MAT helpers -------------------------------------------------------------------------

std::vector<std::string> _mat_array_column_names(const MatFile& file) {
  std::vector<std::string> out;
  for (const auto& [name, value] : file.variables) {
    if (!(value.is_array() || value.is_sequence()) || _mat_value_is_scalar(value)) continue;
    VariableMap columns;
    try {
      columns = _mat_array_to_columns(name, value);
    } catch (const WrongTypeError&) {
      continue;
    }
    for (const auto& column : columns.keys()) out.push_back(column);
  }
  return out;
}

MatTable _prepare_mat_frame_for_merge(MatTable table, const MatFile& file) {
  std::vector<std::string> present;
  for (const auto& c : _mat_array_column_names(file))
    if (table.columns.contains(c)) present.push_back(c);
  if (present.size() != 1) return table;
  const std::string column = present.front();
  const std::size_t rows = table.columns.at(column).size();
  auto has = [&](const std::string& n) { return table.columns.contains(n); };
  const bool add_variable = !has("signal_variable");
  // A column "signal" that is not the signal (a scalar of that name) keeps its name; the
  // signal takes the first free "signal_{k}".
  const std::string renamed = column == "signal" ? column : merge::first_free_name("signal", has);
  MatTable out;
  out.metadata = std::move(table.metadata);
  if (add_variable) {
    out.names.push_back("signal_variable");
    out.columns.insert_or_assign("signal_variable", repeated_text(column, rows));
  }
  for (const auto& n : table.names) {
    const std::string name = n == column ? renamed : n;
    out.names.push_back(name);
    out.columns.insert_or_assign(name, table.columns.at(n));
  }
  return out;
}

// ---- list merges -----------------------------------------------------------------------------

fs::path write_mat_files_to_hdf5(const std::vector<MatFile>& files, const PathLike& output,
                                 const WriteMatFilesToHdf5Options& o) {
  const Layout layout = checked_layout(o.layout);
  if (files.empty()) throw InvalidValueError("No .mat files to write (empty list).");
  const fs::path out = checked_h5_output(output, o.overwrite);
  const auto settings = settings_of(o.compression, o.compression_opts);
  if (layout == Layout::Table) {
    std::vector<SourceTable> tables;
    std::vector<std::string> names;
    for (const auto& f : files) {
      core::check_cancelled();
      tables.push_back(mat_source_table(f, o.add_source_columns));
      names.push_back(f.path.filename().string());
    }
    write_merged_table(std::move(tables), names, out,
                       {"mat", "Multiple MATLAB .mat files combined into one HDF5 table", o.source_directory},
                       o.compression, o.compression_opts, o.overwrite);
    return out;
  }
  write_nested(out, {"mat", "Multiple MATLAB .mat files nested into one HDF5 file", o.source_directory}, files.size(),
               [&](const h5::Group& group) {
                 merge::UniqueNames unique;
                 std::vector<std::string> names;
                 for (const auto& f : files) {
                   core::check_cancelled();
                   names.push_back(unique.next(_safe_h5_name(file_stem(f.path))));
                   core::note_renamed(f.path, {{file_stem(f.path), names.back()}}, "HDF5");
                   h5::Group g = h5::create_group(group, names.back(), /*track_order=*/true);
                   h5::write_string_attribute(g, "source_path", path_text(f.path));
                   h5::write_string_attribute(g, "source_name", f.path.filename().string());
                   h5::write_string_attribute(g, "mat_format", f.format);
                   h5::write_int_attribute(g, "n_variables", static_cast<std::int64_t>(f.n_variables()));
                   for (const auto& [name, value] : f.variables) _write_mat_value_to_h5(g, name, value, settings);
                 }
                 return names;
               });
  return out;
}

fs::path write_hdf5_files_to_hdf5(const std::vector<PathLike>& paths, const PathLike& output,
                                  const WriteHdf5FilesToHdf5Options& o) {
  const Layout layout = checked_layout(o.layout);
  for (const auto& p : paths) _as_path(p);
  if (paths.empty()) throw InvalidValueError("No HDF5 files to write (empty list).");
  const fs::path out = checked_h5_output(output, o.overwrite);
  merge::SourceProgress progress(paths.size(), out);
  auto check_file = [](const fs::path& p) {
    if (!fs::is_regular_file(p)) throw NotFoundError("HDF5 file not found: " + path_text(p));
  };
  if (layout == Layout::Table) {
    // refuse an unknown filter before any source is read
    const auto settings = settings_of(o.compression, o.compression_opts);
    h5::ChunkMemo memo;
    h5::ChunkMemo::Scope compressed_ahead(memo);
    ChunksAhead ahead(memo, settings ? std::optional<int>(o.compression_opts) : std::nullopt);
    std::vector<SourceTable> tables;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < paths.size(); ++i)
      progress.run(i, paths[i], [&] {
        check_file(paths[i]);
        tables.push_back(hdf5_source_table(paths[i], o));
        ahead.add(tables.back());
        names.push_back(fs::path(paths[i]).filename().string());
      });
    ahead.finish();
    memo.finish();
    write_merged_table(std::move(tables), names, out,
                       {"hdf5", "Multiple HDF5 (.h5) tables combined into one HDF5 file", o.source_directory},
                       o.compression, o.compression_opts, o.overwrite);
    return out;
  }
  // One source at a time is opened, copied whole and closed.
  write_nested(out, {"hdf5", "Multiple HDF5 (.h5) files nested into one HDF5 file", o.source_directory}, paths.size(),
               [&](const h5::Group& group) {
                 merge::UniqueNames unique;
                 std::vector<std::string> names;
                 for (std::size_t i = 0; i < paths.size(); ++i)
                   progress.run(i, paths[i], [&] {
                     const fs::path p = paths[i];
                     check_file(p);
                     names.push_back(unique.next(_safe_h5_name(file_stem(p))));
                     core::note_renamed(p, {{file_stem(p), names.back()}}, "HDF5");
                     h5::Group g = h5::create_group(group, names.back(), /*track_order=*/true);
                     {
                       h5::File src = h5::open_read(p);
                       merge::copy_root_into(src, g);
                       h5::close_file(src);
                     }
                     h5::write_string_attribute(g, "source_path", path_text(p));
                     h5::write_string_attribute(g, "source_name", p.filename().string());
                     h5::write_int_attribute(g, "n_top_items",
                                             static_cast<std::int64_t>(h5::member_names(g, h5::Order::Name).size()));
                   });
                 return names;
               });
  return out;
}

// ---- folder merges ---------------------------------------------------------------------------

fs::path merge_mat_directory_to_hdf5(const PathLike& source_directory, const PathLike& destination,
                                     const MergeMatDirectoryToHdf5Options& o, std::ostream& out) {
  const fs::path src = merge::checked_source_directory(source_directory);
  const std::vector<fs::path> sources = find_mat_files(src, {.pattern = o.pattern, .recursive = o.recursive});
  if (sources.empty())
    throw NotFoundError("No .mat files matching " + quoted_form(o.pattern) + " under " + path_text(src));
  const fs::path output = merge::folder_merge_output(destination, src, {".h5", ".hdf5"}, "mat", ".h5");
  if (o.verbose) {
    out << "Source MATLAB directory : " << path_text(src) << '\n';
    out << "Destination HDF5 file   : " << path_text(output) << '\n';
    out << "Merge layout            : " << o.layout << '\n';
    out << "Files to merge          : " << sources.size() << '\n';
  }
  std::vector<MatFile> files;
  merge::SourceProgress progress(sources.size(), output);
  for (std::size_t i = 0; i < sources.size(); ++i)
    progress.run(i, sources[i], [&] {
      files.push_back(read_mat_file(sources[i], {.register_ = false}));
      if (o.verbose)
        out << "  [" << i + 1 << '/' << sources.size() << "] " << sources[i].filename().string() << " ("
            << files.back().n_variables() << " vars, format=" << files.back().format << ")\n";
    });
  const fs::path written = write_mat_files_to_hdf5(files, output,
                                                   {.source_directory = src,
                                                    .add_source_columns = o.add_source_columns,
                                                    .compression = o.compression,
                                                    .compression_opts = o.compression_opts,
                                                    .overwrite = o.overwrite,
                                                    .layout = o.layout});
  if (o.verbose) out << "Saved combined HDF5 file: " << path_text(written) << '\n';
  return written;
}

fs::path merge_hdf5_directory_to_hdf5(const PathLike& source_directory, const PathLike& destination,
                                      const MergeHdf5DirectoryToHdf5Options& o, std::ostream& out) {
  const fs::path src = merge::checked_source_directory(source_directory);
  const fs::path output = merge::folder_merge_output(destination, src, {".h5", ".hdf5"}, "hdf5", ".h5");
  const std::vector<fs::path> listed =
      merge::without_output(_iter_hdf5_paths(src, {.pattern = o.pattern, .recursive = o.recursive}), output);
  if (listed.empty())
    throw NotFoundError("No HDF5 files matching " + quoted_form(o.pattern) + " under " + path_text(src));
  if (o.verbose) {
    out << "Source HDF5 directory   : " << path_text(src) << '\n';
    out << "Destination HDF5 file   : " << path_text(output) << '\n';
    out << "Merge layout            : " << o.layout << '\n';
    out << "Files to merge          : " << listed.size() << '\n';
    bool table = false;
    try {
      table = checked_layout(o.layout) == Layout::Table;
    } catch (const InvalidValueError&) {}
    for (std::size_t i = 0; i < listed.size(); ++i) {
      std::string info;
      try {
        info = table ? std::to_string(list_hdf5_variables(listed[i]).size()) + " variables"
                     : std::to_string(list_hdf5_quantities(listed[i]).paths.size()) + " datasets";
      } catch (const std::exception& e) {
        info = kind_name(e);
      }
      out << "  [" << i + 1 << '/' << listed.size() << "] " << listed[i].filename().string() << " (" << info << ")\n";
    }
  }
  const fs::path written = write_hdf5_files_to_hdf5(std::vector<PathLike>(listed.begin(), listed.end()), output,
                                                    {.source_directory = src,
                                                     .columns = o.columns,
                                                     .add_source_columns = o.add_source_columns,
                                                     .overwrite = o.overwrite,
                                                     .compression = o.compression,
                                                     .compression_opts = o.compression_opts,
                                                     .layout = o.layout});
  if (o.verbose) out << "Saved combined HDF5 file: " << path_text(written) << '\n';
  return written;
}

}  // namespace Tavelin_Halvern
