#pragma once
/// The CSV reader: delimited text tables (comma, semicolon, tab, pipe or white-space separated,
/// with or without a header row, with leading "#" comment lines) into named vectors.
///
/// Reading runs two passes over one in-memory copy of the file: the inspection pass settles the
/// comment lines, the delimiter and the header question; the table pass tokenizes and types the
/// columns (int64, uint64, float64, bool or object) and names them.

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tavelin_Halvern/notes.hpp"
#include "Tavelin_Halvern/paths.hpp"
#include "Tavelin_Halvern/records.hpp"
#include "Tavelin_Halvern/table.hpp"

namespace Tavelin_Halvern {

/// The whitespace marker: fields are separated by runs of white space.
inline constexpr std::string_view kCsvWhitespaceDelimiter = "\\s+";

/// The `has_header` option: "auto" (decide by the header rule) or a fixed flag.
/// Accepts `true`, `false`, `std::nullopt` and the texts "auto", "true", "false".
struct CsvHeaderOption {
  std::optional<bool> value;  ///< nullopt: auto

  CsvHeaderOption() = default;
  CsvHeaderOption(bool flag) : value(flag) {}
  CsvHeaderOption(std::nullopt_t) {}
  CsvHeaderOption(std::optional<bool> flag) : value(flag) {}
  /// "auto", "true" or "false" (InvalidValueError otherwise).
  CsvHeaderOption(std::string_view text);
  CsvHeaderOption(const char* text) : CsvHeaderOption(std::string_view(text)) {}
  bool is_auto() const { return !value.has_value(); }
};

/// The record of a loaded CSV file.
struct CsvDataFile {
  std::filesystem::path path;                      ///< as `_as_path` returned it
  VariableMap variables;                           ///< one vector per loaded column, in column order
  std::vector<std::string> variable_names;         ///< loaded names (with `columns`: in request order)
  std::optional<std::vector<std::string>> header;  ///< final names of all columns when there is a header row
  bool has_header = false;                         ///< whether the first content row was the header row
  std::vector<std::string> comments;               ///< leading comment lines, cleaned
  std::string delimiter = ",";                     ///< the delimiter used ("\s+" for white space)
  StructMap meta;                                  ///< n_rows, n_columns, dtypes, delimiter, has_header, n_comments
  /// What the reader's rules changed (rows cut by a comment, words read as missing values,
  /// leading zeros lost, a header guessed from a data-like row, names changed, whole numbers
  /// made float); also handed to the current job's note sink as they are made.
  std::vector<Note> notes;

  /// The same mapping as `variables`.
  VariableMap& data_vectors() { return variables; }
  const VariableMap& data_vectors() const { return variables; }
  /// Element count of the first vector; 0 without vectors.
  std::size_t n_samples() const { return variables.empty() ? 0 : variables.value_at(0).size(); }
  std::size_t n_variables() const { return variable_names.size(); }
  /// The vector itself (shared buffer). MissingKeyError
  /// "Variable '{name}' not found. Available: {variable_names}".
  const Array& get(const std::string& name) const { return get_variable_or_throw(variables, variable_names, name); }
};

/// What the inspection pass learned. The table pass replaces `header` by the final column
/// names (header case only) and fills `n_rows`, `n_columns` and `dtypes`.
struct CsvInspection {
  std::vector<std::string> comments;
  std::string delimiter;
  bool has_header = false;
  std::optional<std::vector<std::string>> header;
  std::size_t n_content_lines = 0;
  std::optional<std::size_t> n_rows;
  std::optional<std::size_t> n_columns;
  std::optional<OrderedMap<std::string>> dtypes;

  /// The result as a mapping: "comments", "delimiter", "has_header", "header",
  /// "n_content_lines" and, after the table pass, "n_rows", "n_columns", "dtypes".
  StructMap as_map() const;
};

/// The table pass's result: the column table and the inspection result.
struct CsvDataFrame {
  ColumnTable table;
  CsvInspection info;
};

struct CsvReadOptions {
  CsvHeaderOption has_header{};                       ///< "auto"
  std::optional<std::string> delimiter = "auto";      ///< "auto"/absent: guess
  std::optional<std::vector<std::string>> columns{};  ///< absent: all, else these final names in this order
  std::string encoding = "utf-8";
  std::optional<std::string> store_key{};  ///< absent: the file's stem
  bool register_ = true;
  // Reader rules a caller may change; the defaults are the reader's documented behaviour.
  std::optional<std::string> comment = "#";                ///< the character that starts a comment; absent: none
  std::optional<std::vector<std::string>> na_values{};     ///< words read as missing (the empty field always is); absent: the reader's list
  std::string decimal = ".";                               ///< "." or "," (numbers written "1,5")
  std::optional<std::vector<std::string>> text_columns{};  ///< these final names stay text
};

struct CsvListOptions {
  CsvHeaderOption has_header{};
  std::optional<std::string> delimiter = "auto";
  std::string encoding = "utf-8";
  // Reader rules a caller may change; the defaults are the reader's documented behaviour.
  std::optional<std::string> comment = "#";                ///< the character that starts a comment; absent: none
  std::optional<std::vector<std::string>> na_values{};     ///< words read as missing (the empty field always is); absent: the reader's list
  std::string decimal = ".";                               ///< "." or "," (numbers written "1,5")
  std::optional<std::vector<std::string>> text_columns{};  ///< these final names stay text
};

struct CsvSummaryOptions {
  bool include_stats = true;
  std::optional<long long> max_names{};  ///< absent: all; negative: all but that many
  std::size_t max_comment_chars = 160;
};

struct CsvLoadOptions {
  std::string pattern = "*.csv";
  bool recursive = false;
  CsvHeaderOption has_header{};
  std::optional<std::string> delimiter = "auto";
  std::optional<std::vector<std::string>> columns{};
  std::string encoding = "utf-8";
  bool register_ = true;
  // Reader rules a caller may change; the defaults are the reader's documented behaviour.
  std::optional<std::string> comment = "#";                ///< the character that starts a comment; absent: none
  std::optional<std::vector<std::string>> na_values{};     ///< words read as missing (the empty field always is); absent: the reader's list
  std::string decimal = ".";                               ///< "." or "," (numbers written "1,5")
  std::optional<std::vector<std::string>> text_columns{};  ///< these final names stay text
};

struct CsvInspectOptions {
  std::optional<std::string> delimiter = "auto";
  CsvHeaderOption has_header{};
  std::string encoding = "utf-8";
  std::optional<std::string> comment = "#";  ///< the character that starts a comment line; absent: none
  std::string decimal = ".";                  ///< "," keeps commas out of the delimiter guess
};

struct CsvDataFrameOptions {
  std::optional<std::string> delimiter = "auto";
  CsvHeaderOption has_header{};
  std::string encoding = "utf-8";
  std::optional<std::vector<std::string>> columns{};
  // Reader rules a caller may change; the defaults are the reader's documented behaviour.
  std::optional<std::string> comment = "#";                ///< the character that starts a comment; absent: none
  std::optional<std::vector<std::string>> na_values{};     ///< words read as missing (the empty field always is); absent: the reader's list
  std::string decimal = ".";                               ///< "." or "," (numbers written "1,5")
  std::optional<std::vector<std::string>> text_columns{};  ///< these final names stay text
};

struct CsvIterOptions {
  std::string pattern = "*.csv";
  bool recursive = false;
};

/// Reads a delimited text file into a record and (with `register_`) registers its vectors.
CsvDataFile read_csv_file(const PathLike& path, const CsvReadOptions& options = {});
/// The final names of all columns (costs a full read).
std::vector<std::string> list_csv_variables(const PathLike& path, const CsvListOptions& options = {});
/// The header row's fields as the inspection pass split them (quotes kept), or absent.
std::optional<std::vector<std::string>> list_csv_header(const PathLike& path, const CsvListOptions& options = {});

/// Looks a vector up in the registry's only entry.
Value get_csv_variable(const std::string& name);
/// Looks a vector up in the entry under `store_key`.
Value get_csv_variable(const std::string& name, const std::string& store_key);
Value get_csv_variable(const std::string& name, const char* store_key);
/// `source.get(name)`.
Value get_csv_variable(const std::string& name, const CsvDataFile& source);
/// Another record kind is not a CSV source.
Value get_csv_variable(const std::string& name, const ParquetDataFile& source) = delete;

/// The console summary of a record.
void print_csv_summary(const CsvDataFile& item, const CsvSummaryOptions& options = {}, std::ostream& out = std::cout);

/// Reads one file, or every file of a folder that matches `pattern`, in path order.
std::vector<CsvDataFile> load_csv_files(const PathLike& source, const CsvLoadOptions& options = {});

/// The inspection pass: comments, delimiter, header flag and header, content line count.
CsvInspection _inspect_csv_file(const PathLike& path, const CsvInspectOptions& options = {});
/// The table pass: the column table with final names, and the completed inspection result.
CsvDataFrame _read_csv_dataframe(const PathLike& path, const CsvDataFrameOptions& options = {});
/// ",", ";", tab or "|", whichever occurs most (earlier wins a tie), else the whitespace marker.
std::string _guess_csv_delimiter(std::string_view sample);
/// The inspection's splitter: trimmed fields, quotes without meaning.
std::vector<std::string> _split_csv_line(std::string_view line, std::string_view delimiter);
/// Whether a token reads as a floating-point number (also with a decimal comma).
bool _csv_token_is_numeric(std::string_view token);
/// A row is a header row when at least one field is not numeric.
bool _csv_row_looks_like_header(const std::vector<std::string>& fields);
/// A file alone, or the matching entries of a folder (sorted).
std::vector<std::filesystem::path> _iter_csv_paths(const PathLike& source, const CsvIterOptions& options = {});

}  // namespace Tavelin_Halvern
