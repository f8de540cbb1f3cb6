// The CSV reader's operations: read, list, look up, summarise, load a folder.
#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "Tavelin_Halvern/csv.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "Tavelin_Halvern/summary.hpp"
#include "core/utf8.hpp"
#include "csv/csv_text.hpp"
#include "csv/sniffer.hpp"
#include "csv/table_reader.hpp"

namespace Tavelin_Halvern {

using namespace csv_detail;
namespace fs = std::filesystem;

CsvHeaderOption::CsvHeaderOption(std::string_view text) {
  if (text == "auto") return;
  if (text == "true")
    value = true;
  else if (text == "false")
    value = false;
  else
    throw InvalidValueError("has_header must be 'auto', 'true' or 'false', got " + quoted_form(text));
}

StructMap CsvInspection::as_map() const {
  StructMap m;
  Sequence c;
  for (const auto& s : comments) c.emplace_back(s);
  m.insert_or_assign("comments", Value(std::move(c)));
  m.insert_or_assign("delimiter", Value(delimiter));
  m.insert_or_assign("has_header", Value(has_header));
  if (header) {
    Sequence h;
    for (const auto& s : *header) h.emplace_back(s);
    m.insert_or_assign("header", Value(std::move(h)));
  } else {
    m.insert_or_assign("header", Value());
  }
  m.insert_or_assign("n_content_lines", Value(n_content_lines));
  if (n_rows) m.insert_or_assign("n_rows", Value(*n_rows));
  if (n_columns) m.insert_or_assign("n_columns", Value(*n_columns));
  if (dtypes) {
    StructMap d;
    for (const auto& [k, v] : *dtypes) d.insert_or_assign(k, Value(v));
    m.insert_or_assign("dtypes", Value(std::move(d)));
  }
  return m;
}

namespace {

const char* const kNoCsvData = "No CSV data in memory. Call read_csv_file(...) first.";

fs::path checked_file(const PathLike& path) {
  fs::path p = _as_path(path);
  std::error_code ec;
  if (fs::is_directory(p, ec)) throw IsADirectoryError("Expected a CSV file, got a directory: " + path_text(p));
  return p;
}

// Final names from the table reader's header names: trimmed, empty ones "col_{i}", and the
// k-th occurrence of a name (k >= 2) "{name}_{k}". A generated name that another column
// already has moves on to the next free k, so names stay unique.
std::vector<std::string> final_names(const std::vector<std::string>& raw) {
  std::vector<std::string> names;
  names.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string t(trim(raw[i]));
    names.push_back(t.empty() ? "col_" + std::to_string(i) : std::move(t));
  }
  std::unordered_set<std::string> used(names.begin(), names.end());
  std::unordered_map<std::string, std::size_t> occurrences;
  for (auto& name : names) {
    std::size_t k = ++occurrences[name];
    if (k == 1) continue;
    std::string candidate;
    do {
      candidate = name + "_" + std::to_string(k++);
    } while (used.count(candidate));
    used.insert(candidate);
    name = std::move(candidate);
  }
  return names;
}

CsvDataFrame read_frame(const fs::path& p, const std::optional<std::string>& delimiter,
                        const CsvHeaderOption& has_header, const std::string& encoding,
                        const std::optional<std::vector<std::string>>& columns, bool count_all_lines) {
  SourceText src(p, encoding);
  CsvDataFrame frame;
  frame.info = inspect_source(src, p, delimiter, has_header, count_all_lines);
  DelimitedOptions opts;
  opts.delimiter = frame.info.delimiter;
  opts.header = frame.info.has_header;
  frame.table = read_delimited(src, p, opts).table;
  ColumnTable& table = frame.table;

  std::vector<std::string> names;
  if (frame.info.has_header) {
    names = final_names(table.names());
  } else {
    for (std::size_t i = 0; i < table.columns.size(); ++i) names.push_back("col_" + std::to_string(i));
  }
  for (std::size_t i = 0; i < names.size(); ++i) table.columns[i].name = names[i];
  if (frame.info.has_header) frame.info.header = names;

  if (columns) {
    std::vector<std::string> missing;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
    for (const auto& c : *columns)
      if (!index.count(c)) missing.push_back(c);
    if (!missing.empty())
      throw MissingKeyError("Requested columns not in file: " + list_form(missing) +
                            ". Available: " + list_form(names));
    std::vector<Column> kept;
    std::unordered_set<std::string> taken;
    for (const auto& c : *columns)
      if (taken.insert(c).second) kept.push_back(table.columns[index.at(c)]);  // a repeated request loads once
    table.columns = std::move(kept);
  }

  frame.info.n_rows = table.n_rows;
  frame.info.n_columns = table.columns.size();
  OrderedMap<std::string> dtypes;
  for (const auto& c : table.columns) dtypes.insert_or_assign(c.name, c.values.dtype_name());
  frame.info.dtypes = std::move(dtypes);
  return frame;
}

}  // namespace

CsvInspection _inspect_csv_file(const PathLike& path, const CsvInspectOptions& options) {
  fs::path p = checked_file(path);
  SourceText src(p, options.encoding);
  return inspect_source(src, p, options.delimiter, options.has_header, true);
}

CsvDataFrame _read_csv_dataframe(const PathLike& path, const CsvDataFrameOptions& options) {
  fs::path p = checked_file(path);
  return read_frame(p, options.delimiter, options.has_header, options.encoding, options.columns, true);
}

CsvDataFile read_csv_file(const PathLike& path, const CsvReadOptions& options) {
  fs::path p = checked_file(path);
  CsvDataFrame frame = read_frame(p, options.delimiter, options.has_header, options.encoding, options.columns, false);
  CsvDataFile rec;
  rec.path = p;
  for (const Column& c : frame.table.columns) {
    rec.variables.insert_or_assign(c.name, _series_to_vector(c));
    rec.variable_names.push_back(c.name);
  }
  rec.has_header = frame.info.has_header;
  if (rec.has_header) rec.header = frame.info.header;
  rec.comments = frame.info.comments;
  rec.delimiter = frame.info.delimiter;
  StructMap dtypes;
  for (const auto& [name, type] : *frame.info.dtypes) dtypes.insert_or_assign(name, Value(type));
  rec.meta.insert_or_assign("n_rows", Value(*frame.info.n_rows));
  rec.meta.insert_or_assign("n_columns", Value(*frame.info.n_columns));
  rec.meta.insert_or_assign("dtypes", Value(std::move(dtypes)));
  rec.meta.insert_or_assign("delimiter", Value(rec.delimiter));
  rec.meta.insert_or_assign("has_header", Value(rec.has_header));
  rec.meta.insert_or_assign("n_comments", Value(rec.comments.size()));
  if (options.register_) DATA_VECTORS.register_vectors(store_key_for(p, options.store_key), rec.variables);
  return rec;
}

std::vector<std::string> list_csv_variables(const PathLike& path, const CsvListOptions& options) {
  fs::path p = checked_file(path);
  return read_frame(p, options.delimiter, options.has_header, options.encoding, std::nullopt, false).table.names();
}

std::optional<std::vector<std::string>> list_csv_header(const PathLike& path, const CsvListOptions& options) {
  fs::path p = checked_file(path);
  SourceText src(p, options.encoding);
  return inspect_source(src, p, options.delimiter, options.has_header, false).header;
}

Value get_csv_variable(const std::string& name) { return lookup_registry(name, std::nullopt, kNoCsvData); }
Value get_csv_variable(const std::string& name, const std::string& store_key) {
  return lookup_registry(name, store_key, kNoCsvData);
}
Value get_csv_variable(const std::string& name, const char* store_key) {
  return lookup_registry(name, std::string(store_key), kNoCsvData);
}
Value get_csv_variable(const std::string& name, const CsvDataFile& source) { return Value(source.get(name)); }

void print_csv_summary(const CsvDataFile& item, const CsvSummaryOptions& options, std::ostream& out) {
  out << "File: " << path_text(item.path) << '\n';
  out << label_line("samples", 12, std::to_string(item.n_samples())) << '\n';
  out << label_line("variables", 12, std::to_string(item.n_variables())) << '\n';
  out << label_line("delimiter", 12, quoted_form(item.delimiter)) << '\n';
  out << label_line("has_header", 12, item.has_header ? "True" : "False") << '\n';
  if (item.has_header && item.header)
    out << label_line("header", 12, list_form(*item.header)) << '\n';
  else
    out << label_line("header", 12, "(none - using generated column names)") << '\n';
  if (item.comments.empty()) {
    out << label_line("comments", 12, "(none)") << '\n';
  } else {
    out << label_line("comments", 12, std::to_string(item.comments.size()) + " leading line(s)") << '\n';
    const std::size_t max = options.max_comment_chars;
    for (std::size_t i = 0; i < item.comments.size(); ++i) {
      const std::string& c = item.comments[i];
      std::string shown = c;
      if (utf8::length(c) > max) {
        // Cut at a character boundary: max - 3 characters and "..." (below 3, just max characters).
        std::size_t keep = max >= 3 ? max - 3 : max, chars = 0, at = 0;
        while (at < c.size() && chars < keep) {
          ++at;
          while (at < c.size() && (static_cast<unsigned char>(c[at]) & 0xC0) == 0x80) ++at;
          ++chars;
        }
        shown = c.substr(0, at) + (max >= 3 ? "..." : "");
      }
      out << "    [" << i + 1 << "] " << shown << '\n';
    }
  }
  out << "  names       :\n";
  print_name_lines(item.variable_names, item.variables, options.include_stats, options.max_names, true, out);
}

std::vector<fs::path> _iter_csv_paths(const PathLike& source, const CsvIterOptions& options) {
  fs::path p = _as_path(source);
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return {p};
  return list_matching(p, options.pattern, options.recursive);
}

std::vector<CsvDataFile> load_csv_files(const PathLike& source, const CsvLoadOptions& options) {
  std::vector<fs::path> paths = _iter_csv_paths(source, {options.pattern, options.recursive});
  if (paths.empty())
    throw NotFoundError("No CSV files matching " + quoted_form(options.pattern) + " under " + path_text(source));
  std::vector<CsvDataFile> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    CsvReadOptions o;
    o.has_header = options.has_header;
    o.delimiter = options.delimiter;
    o.columns = options.columns;
    o.encoding = options.encoding;
    o.register_ = options.register_;
    out.push_back(read_csv_file(p, o));
  }
  return out;
}

}  // namespace Tavelin_Halvern
