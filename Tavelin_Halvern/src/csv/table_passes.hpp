#pragma once
// The passes of the table reader over chunks of the text (chunks start at line starts):
//   1. count: rows, widths and decoding of each chunk (count_pass.cpp);
//   2. type: every cell typed straight into one 8-byte buffer per column, and each column's
//      type settled from its chunks (type_pass.cpp);
//   3. texts: the field texts of the columns that ended up as text (text_pass.cpp).
// table_reader.cpp cuts the chunks and runs the passes over the cores.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tavelin_Halvern/table.hpp"
#include "csv/csv_text.hpp"
#include "csv/tokenizer.hpp"

namespace Tavelin_Halvern::csv_detail {

// Each pass hands the mapped text it has gone past back to the kernel in steps of a few pages,
// so the file never stays resident beside the columns being filled (a later pass maps the pages
// again from the page cache).
inline constexpr std::size_t kReleaseStep = std::size_t{1} << 20;

struct Releaser {
  const SourceText* src = nullptr;
  const char* from = nullptr;  // start of the text not yet released
  void advance(const char* upto) {
    if (static_cast<std::size_t>(upto - from) >= kReleaseStep) {
      src->release(from, upto);
      from = upto;
    }
  }
  void finish(const char* end) {
    src->release(from, end);
    from = end;
  }
};

// ---- pass 1 -----------------------------------------------------------------------------------

/// What the counting pass found in one chunk.
struct ChunkCount {
  std::size_t begin = 0, end = 0;
  std::size_t rows = 0, max_fields = 0;
  bool plain = false;      // no "#" or lone CR outside quotes, quotes only around whole fields:
                           // the bitmask tokenizer serves
  bool quoted = false;     // a plain chunk with quoted fields
  bool non_ascii = false;  // holds bytes >= 0x80 (plain chunks only; others are always checked)
  ScanEnd scan;
  std::optional<std::size_t> too_wide_at;
};

/// Pass 1 over text()[b, e): its rows and widest row, by the bitmask path when the chunk is
/// plain (and `bitmask_path` allows it).
ChunkCount count_chunk(const Lexer& lx, const SourceText& src, std::size_t b, std::size_t e, bool bitmask_path);

/// The offset of the first byte of text()[b, e) that the encoding does not allow, if any; the
/// pages are released as they are checked.
std::optional<std::size_t> first_undecodable(const SourceText& src, std::size_t b, std::size_t e);

// ---- passes 2 and 3 ---------------------------------------------------------------------------

/// A chunk that the counting pass sized: its text and its rows of the table.
struct ChunkRows {
  std::size_t begin = 0, end = 0;  ///< range of text()
  bool plain = false;              ///< the bitmask tokenizer serves
  bool quoted = false;             ///< ... and has quoted fields
  std::size_t first_row = 0;       ///< its first data row
  std::size_t end_row = 0;         ///< the next chunk's first data row
  bool header = false;             ///< its first row is the header row
};

enum class Mode : std::uint8_t { Unset, Int, UInt, Float, Bool, Text };

struct ChunkCol {
  Mode mode = Mode::Unset;  // how the column's cells of this chunk are stored
  bool missing = false;     // a missing value was seen
  bool negative = false;    // a negative whole number was seen
  bool uint = false;        // a whole number above INT64_MAX was seen
  bool real = false;        // a number that is not a whole number was seen
  bool zeros = false;       // a number written with leading zeros ("007") was seen
};

/// What the rules changed in one chunk (for the reader's notes).
struct ChunkChanges {
  std::size_t cut_rows = 0;          // rows a comment cut short
  const char* first_cut = nullptr;   // the start of the first
  std::vector<std::size_t> words;    // cells per missing-value word (the lexer's list, in order)
};

// Whole numbers beyond int64 stay exact only as uint64; with a gap or a negative number beside
// them (and no number with a fraction) no numeric type holds them all, so the column ends up as
// text. Until the column is settled such values are kept as doubles.
inline bool unsigned_conflict(const ChunkCol& c) { return !c.real && c.uint && (c.missing || c.negative); }

/// Pass 2 over one chunk: its cells into `bufs` (one per column, n_rows 8-byte cells each) at
/// its rows; the header row's cells into `header`. Returns how each column's cells are stored;
/// what the rules changed goes to `changes`.
std::vector<ChunkCol> type_chunk(const Lexer& lx, const SourceText& src, const ChunkRows& chunk,
                                 std::uint64_t* const* bufs, std::size_t ncols, std::vector<std::string>* header,
                                 ChunkChanges* changes);

/// Marks in `zeros` (one flag per column) the columns whose texts in the first `max_rows` rows of
/// `chunk` are numbers written with leading zeros.
void sample_leading_zeros(const Lexer& lx, const SourceText& src, const ChunkRows& chunk, std::size_t max_rows,
                          std::vector<char>& zeros);

/// Settles column j's type from every chunk's `states` and makes its values from `buffer` (its
/// cells), which it may take over. Returns false for a text column: its values come from pass 3.
bool settle_column(std::size_t j, const std::vector<ChunkRows>& chunks,
                   const std::vector<std::vector<ChunkCol>>& states, std::size_t n_rows, Array& buffer, Column& col);

/// Pass 3 over every chunk: the columns j with `is_text[j]` as compact text columns of `n_rows`
/// (a missing cell is an absent element that reads as NaN); the other entries are left empty.
std::vector<Array> text_columns(const Lexer& lx, const SourceText& src, const std::vector<ChunkRows>& chunks,
                                const std::vector<bool>& is_text, std::size_t n_rows, unsigned threads);

}  // namespace Tavelin_Halvern::csv_detail
