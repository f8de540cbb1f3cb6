#pragma once
// The delimited-text table reader: tokenizer and column typer.
//
// Tokenizer rules: a field may be enclosed in double quotes (delimiter, "#" and line breaks are
// ordinary inside, a doubled quote is one quote); from a "#" outside quotes to the end of the
// line is a comment; blank and comment-only lines are skipped; spaces right after a delimiter
// (and at the start of a line) are skipped; rows end at LF, CR LF or CR; a short row is padded
// with missing values; a long row widens the table (earlier rows padded). In whitespace mode
// lines are split at runs of blanks and tabs and quotes have no meaning.
//
// Typing: every column gets one type from all its values: int64 (whole numbers), uint64 (whole
// numbers beyond int64, none negative, none missing), float64 (numbers; also whole numbers with
// missing values, and a column that is entirely missing), bool (True/False words, none missing)
// or object (texts; NaN for missing; booleans when only True/False words and missing values).
//
// Work is split over the cores at line starts outside quotes: a counting pass sizes the table,
// then each chunk parses straight into the final 8-byte column buffers at its row offset.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tavelin_Halvern/table.hpp"
#include "csv/csv_text.hpp"
#include "csv/tokenizer.hpp"

namespace Tavelin_Halvern::csv_detail {

/// Widest table the reader builds (hostile-input bound).
inline constexpr std::size_t kMaxColumns = std::size_t{1} << 20;

struct DelimitedOptions {
  std::string delimiter;                               ///< one character (UTF-8), or "\s+"
  bool header = false;                                 ///< the first row names the columns
  unsigned threads = 0;                                ///< 0: one per core
  std::size_t min_chunk_bytes = std::size_t{1} << 20;  ///< smallest piece worth a thread
  bool bitmask_path = true;  ///< use the bitmask tokenizer for plain chunks (tests compare both)
  unsigned comment = '#';    ///< the byte that starts a comment, or kNoComment
  /// The words read as missing values (the empty field always is); absent: the reader's list.
  std::optional<std::vector<std::string>> na_values;
  bool decimal_comma = false;  ///< numbers are written with a decimal comma ("1,5")
  /// Given the table reader's names, which columns stay text whatever their values.
  std::function<std::vector<bool>(const std::vector<std::string>&)> text_columns;
};

/// What the reader's rules changed, for the caller's notes.
struct DelimitedChanges {
  std::size_t cut_rows = 0;                     ///< rows that a comment cut short
  std::optional<std::size_t> first_cut_line;    ///< 1-based line of the first
  std::vector<std::pair<std::string, std::size_t>> missing_words;  ///< word, cells (not the empty field)
  std::vector<std::size_t> leading_zeros;       ///< numeric columns whose texts had leading zeros
  std::vector<std::size_t> int_to_float;        ///< whole-number columns made float by missing values
};

struct DelimitedTable {
  /// Columns with the table reader's names: header cells ("Unnamed: {i}" for empty or
  /// missing cells, repeats suffixed ".1", ".2", ...) or "" without a header row.
  ColumnTable table;
  std::vector<std::string> header_cells;  ///< the header row's cells as the file has them
  DelimitedChanges changes;
};

/// Reads the table from `src.text()`. Fails with InvalidValueError on a bad delimiter, an
/// undecodable byte, an unterminated quoted field or a table beyond the size bounds.
DelimitedTable read_delimited(const SourceText& src, const std::filesystem::path& path,
                              const DelimitedOptions& options);

/// One of the field texts that read as a missing value.
bool is_missing_word(std::string_view v);

/// The reader's words for missing values (not the empty field), in a fixed order.
const std::vector<std::string>& default_missing_words();

/// Whether `v` reads as missing under `lx` (its own list, or the reader's).
inline bool is_missing(const Lexer& lx, std::string_view v) {
  if (!lx.na_words) return is_missing_word(v);
  if (v.empty()) return true;
  for (const auto& w : *lx.na_words)
    if (w == v) return true;
  return false;
}

/// The typer's number readers (exposed for tests): whole numbers with optional sign and
/// surrounding blanks; floating numbers with "." and an optional exponent, "inf"/"infinity".
bool parse_float64(std::string_view v, double& out);

}  // namespace Tavelin_Halvern::csv_detail
