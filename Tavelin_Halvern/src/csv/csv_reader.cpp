// The CSV reader's operations: read, list, look up, summarise, load a folder.
#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "Tavelin_Halvern/csv.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "Tavelin_Halvern/summary.hpp"
#include "core/threads.hpp"
#include "core/utf8.hpp"
#include "csv/csv_text.hpp"
#include "csv/sniffer.hpp"
#include "csv/table_reader.hpp"

namespace Tavelin_Halvern {

using namespace csv_detail;
namespace fs = std::filesystem;

// "auto" returns with value left unset, so the header is decided later by inspection; any text
// other than the three accepted words throws.
CsvHeaderOption::CsvHeaderOption(std::string_view text) {
  if (text == "auto") return;
  if (text == "true")
    value = true;
  else if (text == "false")
    value = false;
  else
    throw InvalidValueError("has_header must be 'auto', 'true' or 'false', got " + quoted_form(text));
}

// In the map, header is always present and is null when the file has none, while n_rows, n_columns
// and dtypes appear only when set.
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

// The directory check uses an error_code, so a path that cannot be examined is not rejected here
// and is left for the code that opens it.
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
  // Every first-pass name is reserved up front, so a generated name never takes one that a later
  // column already carries.
  std::unordered_set<std::string> used(names.begin(), names.end());
  std::unordered_map<std::string, std::size_t> occurrences;
  for (auto& name : names) {
    // Occurrences are counted under the name before any rename. For trimmed names id, (empty), id,
    // id_2 the result is id, col_1, id_3, id_2: id_2 is already used, so the second id moves on to
    // k = 3.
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

// ============================================================================================
// The reader rules a caller may change
// ============================================================================================

struct Rules {
  // This default applies only when Rules is built without rules_of, which sets the byte from
  // comment_byte instead.
  unsigned comment = '#';
  std::optional<std::vector<std::string>> na_values;
  bool decimal_comma = false;
  std::optional<std::vector<std::string>> text_columns;
};

unsigned comment_byte(const std::optional<std::string>& comment) {
  // An absent comment yields kNoComment, which callers test with comment < kNoComment before
  // treating the value as a byte.
  if (!comment) return kNoComment;
  const std::string& c = *comment;
  // Only one ASCII byte is accepted, and it may not be a quote, space, tab, CR or LF; anything
  // else, the empty string included, throws.
  if (c.size() != 1 || static_cast<unsigned char>(c[0]) >= 0x80 || c[0] == '"' || c[0] == '\n' || c[0] == '\r' ||
      c[0] == ' ' || c[0] == '\t')
    throw InvalidValueError("comment must be one character other than a quote, blank or line break, or absent; got " +
                            quoted_form(c));
  return static_cast<unsigned char>(c[0]);
}

bool decimal_comma(const std::string& decimal) {
  if (decimal != "." && decimal != ",")
    throw InvalidValueError("decimal must be '.' or ',', got " + quoted_form(decimal));
  return decimal == ",";
}

// Validates comment and decimal for any options type that also has na_values and text_columns; bad
// values throw before read_frame opens the file.
template <class Options>
Rules rules_of(const Options& o) {
  return Rules{comment_byte(o.comment), o.na_values, decimal_comma(o.decimal), o.text_columns};
}

// Whether a row taken as the header reads as data after all: every field, without its quotes and
// a trailing comment, is a number or empty, and one at least is a number ("1,,3", "\"7\",8").
bool reads_as_data(const std::vector<std::string>& fields, unsigned comment) {
  bool number = false;
  for (const auto& f : fields) {
    std::string_view v = f;
    // The field is cut at the first comment byte; when find returns npos, substr keeps it whole.
    if (comment < kNoComment) v = v.substr(0, v.find(static_cast<char>(comment)));
    v = trim(v);
    // One layer of surrounding quotes is stripped and the inside trimmed again, so a quoted " 7 "
    // counts as the number 7.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = trim(v.substr(1, v.size() - 2));
    if (v.empty()) continue;
    if (!_csv_token_is_numeric(v)) return false;
    number = true;
  }
  // Empty fields alone do not make data: ",," gives false, since no field set number.
  return number;
}

// count_of(1, "row") gives "1 row", and count_of(3, "cell") gives "3 cells".
std::string count_of(std::size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// The notes of one read: what the rules changed in the file's data and names.
std::vector<Note> reader_notes(const fs::path& p, const CsvDataFrame& frame, const DelimitedTable& raw,
                               const std::vector<std::string>& all_names, const std::vector<bool>& loaded,
                               bool header_guessed, std::size_t first_line, unsigned comment) {
  // Notes are added in a fixed order, each kind at most once per read.
  std::vector<Note> notes;
  auto add = [&](std::string kind, std::string message, std::size_t count, std::vector<std::string> items = {},
                 std::optional<std::size_t> line = std::nullopt) {
    notes.push_back(Note{std::move(kind), std::move(message), p, count, line, std::move(items)});
  };
  const DelimitedChanges& ch = raw.changes;
  // The comment byte in quotes, for the message; it is empty when no comment byte is set.
  const std::string mark = comment < kNoComment ? quoted_form(std::string(1, static_cast<char>(comment))) : "";
  // The message dereferences first_cut_line whenever cut_rows is non-zero.
  if (ch.cut_rows)
    add("comment_cut",
        count_of(ch.cut_rows, "row") + " cut short by an unquoted " + mark + " (first on line " +
            std::to_string(*ch.first_cut_line) + "): the rest of each line was dropped",
        ch.cut_rows, {}, ch.first_cut_line);
  if (!ch.missing_words.empty()) {
    std::size_t cells = 0;
    std::string list;
    std::vector<std::string> words;
    // Each word adds its count to the total, so two words seen 3 and 2 times give "5 cells".
    for (const auto& [w, n] : ch.missing_words) {
      cells += n;
      list += (list.empty() ? "" : ", ") + quoted_form(w) + " (" + std::to_string(n) + ")";
      words.push_back(w);
    }
    add("missing_words", count_of(cells, "cell") + " read as missing values from the words " + list, cells, words);
  }
  // Maps column indices to final names, dropping indices past the name list and columns the caller
  // did not load, so no note names a column absent from the result.
  auto names_of = [&](const std::vector<std::size_t>& columns) {
    std::vector<std::string> out;
    for (std::size_t j : columns)
      if (j < all_names.size() && loaded[j]) out.push_back(all_names[j]);
    return out;
  };
  if (auto cols = names_of(ch.leading_zeros); !cols.empty())
    add("leading_zeros",
        "column(s) " + list_form(cols) + " read as numbers although their texts have leading zeros (\"007\" is 7)",
        cols.size(), cols);
  // A numeric first row earns a note only when the header was guessed (has_header left on auto)
  // and the guess said yes.
  if (header_guessed && frame.info.has_header && reads_as_data(raw.header_cells, comment)) {
    const std::vector<std::string>& cells = raw.header_cells;
    add("header_guess",
        "the first row (line " + std::to_string(first_line) + ") was taken as the header although it reads as data: " +
            list_form(cells),
        1, cells, first_line);
  }
  if (frame.info.has_header) {
    std::vector<std::string> changed;
    std::string list;
    for (std::size_t j = 0; j < all_names.size(); ++j) {
      // Header cells are compared trimmed, so a name that only lost surrounding blanks does not
      // count as renamed; a missing cell compares as empty.
      const std::string cell = j < raw.header_cells.size() ? std::string(trim(raw.header_cells[j])) : "";
      if (cell == all_names[j] || !loaded[j]) continue;
      changed.push_back(all_names[j]);
      list += (list.empty() ? "" : ", ") + quoted_form(cell) + " -> " + quoted_form(all_names[j]);
    }
    if (!changed.empty())
      add("renamed", "column names changed to keep them unique and non-empty: " + list, changed.size(), changed);
  }
  if (auto cols = names_of(ch.int_to_float); !cols.empty())
    add("int_to_float",
        "column(s) " + list_form(cols) + " hold whole numbers but are float64 because of missing values", cols.size(),
        cols);
  return notes;
}

// inspect_source first settles delimiter, header and comments, then read_delimited builds the
// table with those settings. Names are then finalised, the requested columns are picked in the
// order asked, and the info's counts and dtypes are filled. Notes are gathered only when notes is
// non-null.
CsvDataFrame read_frame(const fs::path& p, const std::optional<std::string>& delimiter,
                        const CsvHeaderOption& has_header, const std::string& encoding,
                        const std::optional<std::vector<std::string>>& columns, bool count_all_lines,
                        const Rules& rules = {}, std::vector<Note>* notes = nullptr) {
  SourceText src(p, encoding);
  CsvDataFrame frame;
  std::size_t first_line = 0;
  // first_content receives the line of the first content row, which the header_guess note quotes.
  frame.info = inspect_source(src, p, delimiter, has_header, count_all_lines,
                              {.comment = rules.comment, .decimal_comma = rules.decimal_comma, .first_content = &first_line});
  // This is checked after inspection because the delimiter may have been sniffed rather than
  // given.
  if (rules.decimal_comma && frame.info.delimiter == ",")
    throw InvalidValueError("decimal ',' needs a delimiter other than ','");
  auto name_all = [&](const std::vector<std::string>& table_names) {
    // Without a header the table's own names are ignored, and the columns become col_0, col_1, and
    // so on.
    if (!frame.info.has_header) {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < table_names.size(); ++i) names.push_back("col_" + std::to_string(i));
      return names;
    }
    return final_names(table_names);
  };
  DelimitedOptions opts;
  opts.delimiter = frame.info.delimiter;
  opts.header = frame.info.has_header;
  opts.comment = rules.comment;
  opts.na_values = rules.na_values;
  opts.decimal_comma = rules.decimal_comma;
  if (rules.text_columns)
    opts.text_columns = [&](const std::vector<std::string>& table_names) {
      const std::vector<std::string> names = name_all(table_names);
      std::vector<std::string> missing;
      std::vector<bool> keep(names.size(), false);
      for (const auto& c : *rules.text_columns) {
        auto it = std::find(names.begin(), names.end(), c);
        if (it == names.end())
          missing.push_back(c);
        else
          keep[static_cast<std::size_t>(it - names.begin())] = true;
      }
      if (!missing.empty())
        throw MissingKeyError("Text columns not in file: " + list_form(missing) + ". Available: " + list_form(names));
      return keep;
    };
  DelimitedTable raw = read_delimited(src, p, opts);
  frame.table = std::move(raw.table);
  ColumnTable& table = frame.table;

  // names has one entry per table column, since it is built from table.names().
  const std::vector<std::string> names = name_all(table.names());
  for (std::size_t i = 0; i < names.size(); ++i) table.columns[i].name = names[i];
  // The info's header takes the final, deduplicated names rather than the raw cells.
  if (frame.info.has_header) frame.info.header = names;

  // loaded is indexed by position in the full name list and tells reader_notes which columns
  // survived the selection.
  std::vector<bool> loaded(names.size(), true);
  if (columns) {
    std::vector<std::string> missing;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
    // Every requested name is checked before anything is dropped, so one error lists all missing
    // names.
    for (const auto& c : *columns)
      if (!index.count(c)) missing.push_back(c);
    if (!missing.empty())
      throw MissingKeyError("Requested columns not in file: " + list_form(missing) +
                            ". Available: " + list_form(names));
    std::vector<Column> kept;
    std::unordered_set<std::string> taken;
    // Requested columns keep the caller's order: asking for b then a yields b then a.
    loaded.assign(names.size(), false);
    for (const auto& c : *columns)
      if (taken.insert(c).second) {  // a repeated request loads once
        kept.push_back(table.columns[index.at(c)]);
        loaded[index.at(c)] = true;
      }
    table.columns = std::move(kept);
  }

  frame.info.n_rows = table.n_rows;
  frame.info.n_columns = table.columns.size();
  OrderedMap<std::string> dtypes;
  for (const auto& c : table.columns) dtypes.insert_or_assign(c.name, c.values.dtype_name());
  frame.info.dtypes = std::move(dtypes);
  // has_header.is_auto() marks the header as guessed, which gates the header_guess note.
  if (notes) *notes = reader_notes(p, frame, raw, names, loaded, has_header.is_auto(), first_line, rules.comment);
  return frame;
}

}  // namespace

// Validates comment and decimal before opening the file, and counts all lines, unlike
// read_csv_file.
CsvInspection _inspect_csv_file(const PathLike& path, const CsvInspectOptions& options) {
  fs::path p = checked_file(path);
  const unsigned comment = comment_byte(options.comment);
  const bool comma = decimal_comma(options.decimal);
  SourceText src(p, options.encoding);
  return inspect_source(src, p, options.delimiter, options.has_header, true,
                        {.comment = comment, .decimal_comma = comma});
}

// This counts all lines and collects no notes.
CsvDataFrame _read_csv_dataframe(const PathLike& path, const CsvDataFrameOptions& options) {
  fs::path p = checked_file(path);
  return read_frame(p, options.delimiter, options.has_header, options.encoding, options.columns, true,
                    rules_of(options));
}

CsvDataFile read_csv_file(const PathLike& path, const CsvReadOptions& options) {
  fs::path p = checked_file(path);
  std::vector<Note> notes;
  CsvDataFrame frame = read_frame(p, options.delimiter, options.has_header, options.encoding, options.columns, false,
                                  rules_of(options), &notes);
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
  // read_frame always sets dtypes, n_rows and n_columns, which these dereferences rely on.
  for (const auto& [name, type] : *frame.info.dtypes) dtypes.insert_or_assign(name, Value(type));
  rec.meta.insert_or_assign("n_rows", Value(*frame.info.n_rows));
  rec.meta.insert_or_assign("n_columns", Value(*frame.info.n_columns));
  rec.meta.insert_or_assign("dtypes", Value(std::move(dtypes)));
  rec.meta.insert_or_assign("delimiter", Value(rec.delimiter));
  rec.meta.insert_or_assign("has_header", Value(rec.has_header));
  rec.meta.insert_or_assign("n_comments", Value(rec.comments.size()));
  // The sink may stop the read (a strict caller): before anything is registered.
  for (const Note& n : notes) core::emit_note(n);
  rec.notes = std::move(notes);
  // Variables go to the registry under the key store_key_for derives from the path and
  // options.store_key.
  if (options.register_) DATA_VECTORS.register_vectors(store_key_for(p, options.store_key), rec.variables);
  return rec;
}

std::vector<std::string> list_csv_variables(const PathLike& path, const CsvListOptions& options) {
  fs::path p = checked_file(path);
  // The names come from a full read, so they are the final, deduplicated names, or col_i without a
  // header.
  return read_frame(p, options.delimiter, options.has_header, options.encoding, std::nullopt, false, rules_of(options))
      .table.names();
}

std::optional<std::vector<std::string>> list_csv_header(const PathLike& path, const CsvListOptions& options) {
  fs::path p = checked_file(path);
  const Rules rules = rules_of(options);
  SourceText src(p, options.encoding);
  // This only inspects the file: the header is whatever inspect_source reports, without the
  // renaming read_frame applies.
  return inspect_source(src, p, options.delimiter, options.has_header, false,
                        {.comment = rules.comment, .decimal_comma = rules.decimal_comma})
      .header;
}

// Searches the registry without a store key, handing kNoCsvData to lookup_registry as its message.
Value get_csv_variable(const std::string& name) { return lookup_registry(name, std::nullopt, kNoCsvData); }
Value get_csv_variable(const std::string& name, const std::string& store_key) {
  return lookup_registry(name, store_key, kNoCsvData);
}
Value get_csv_variable(const std::string& name, const char* store_key) {
  return lookup_registry(name, std::string(store_key), kNoCsvData);
}
// Reads from the given file's record, not from the registry.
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
      // Length is measured in UTF-8 characters, not bytes.
      if (utf8::length(c) > max) {
        // Cut at a character boundary: max - 3 characters and "..." (below 3, just max characters).
        std::size_t keep = max >= 3 ? max - 3 : max, chars = 0, at = 0;
        // Each turn steps over one lead byte and its continuation bytes, so at stops on a
        // character boundary. With max 10 and a 15-character comment, 7 characters are kept and
        // "..." brings it to 10; with max 2, 2 characters are kept and no dots are added.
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
  // Anything that is not a directory, including a path that does not exist or cannot be checked,
  // comes back alone, to fail in the reader.
  if (!fs::is_directory(p, ec)) return {p};
  return list_matching(p, options.pattern, options.recursive);
}

std::vector<CsvDataFile> load_csv_files(const PathLike& source, const CsvLoadOptions& options) {
  std::vector<fs::path> paths = _iter_csv_paths(source, {options.pattern, options.recursive});
  // An empty match list throws rather than returning an empty vector.
  if (paths.empty())
    throw NotFoundError("No CSV files matching " + quoted_form(options.pattern) + " under " + path_text(source));
  std::vector<CsvDataFile> out;
  out.reserve(paths.size());
  // Files are read one at a time in list order. A failure propagates out, and files read before it
  // stay registered when register_ is set.
  for (const auto& p : paths) {
    // Each file gets fresh CsvReadOptions with the shared settings copied in; fields not copied
    // keep their defaults.
    CsvReadOptions o;
    o.has_header = options.has_header;
    o.delimiter = options.delimiter;
    o.columns = options.columns;
    o.encoding = options.encoding;
    o.register_ = options.register_;
    o.comment = options.comment;
    o.na_values = options.na_values;
    o.decimal = options.decimal;
    o.text_columns = options.text_columns;
    out.push_back(read_csv_file(p, o));
  }
  return out;
}

}  // namespace Tavelin_Halvern
