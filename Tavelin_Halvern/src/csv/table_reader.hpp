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
#include <string>
#include <string_view>
#include <vector>

#include "Tavelin_Halvern/table.hpp"
#include "csv/csv_text.hpp"

namespace Tavelin_Halvern::csv_detail {

/// Widest table the reader builds (hostile-input bound).
inline constexpr std::size_t kMaxColumns = std::size_t{1} << 20;

struct DelimitedOptions {
  std::string delimiter;                               ///< one character (UTF-8), or "\s+"
  bool header = false;                                 ///< the first row names the columns
  unsigned threads = 0;                                ///< 0: one per core
  std::size_t min_chunk_bytes = std::size_t{1} << 20;  ///< smallest piece worth a thread
  bool bitmask_path = true;  ///< use the bitmask tokenizer for plain chunks (tests compare both)
};

struct DelimitedTable {
  /// Columns with the table reader's names: header cells ("Unnamed: {i}" for empty or
  /// missing cells, repeats suffixed ".1", ".2", ...) or "" without a header row.
  ColumnTable table;
};

/// Reads the table from `src.text()`. Fails with InvalidValueError on a bad delimiter, an
/// undecodable byte, an unterminated quoted field or a table beyond the size bounds.
DelimitedTable read_delimited(const SourceText& src, const std::filesystem::path& path,
                              const DelimitedOptions& options);

/// One of the field texts that read as a missing value.
bool is_missing_word(std::string_view v);

/// The typer's number readers (exposed for tests): whole numbers with optional sign and
/// surrounding blanks; floating numbers with "." and an optional exponent, "inf"/"infinity".
bool parse_float64(std::string_view v, double& out);

}  // namespace Tavelin_Halvern::csv_detail
