// Pass 2 of the table reader: every cell typed straight into its column's 8-byte buffer, each
// chunk on its own; then each column's type settled from what its chunks saw.

#include <limits>
#include <stdexcept>

#include "csv/numbers.hpp"
#include "csv/table_passes.hpp"
#include "csv/table_reader.hpp"

namespace Tavelin_Halvern::csv_detail {

namespace {

constexpr std::uint64_t kNaNBits = 0x7FF8000000000000ull;

inline void store_double(std::uint64_t* buf, std::size_t row, double d) { std::memcpy(&buf[row], &d, 8); }

inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') <= 9; }

// "007", "-01.5": a zero before another digit, which a number drops (postal codes, IDs).
inline bool leading_zero(std::string_view v) {
  v = strip_blanks(v);
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  return v.size() >= 2 && v[0] == '0' && is_digit(v[1]);
}

// The index of a missing-value word in the lexer's list (its size when not found).
std::size_t word_index(const Lexer& lx, std::string_view v) {
  const std::vector<std::string>& words = lx.na_words ? *lx.na_words : default_missing_words();
  std::size_t i = 0;
  while (i < words.size() && words[i] != v) ++i;
  return i;
}

// kRules: the caller changed the missing words or the decimal mark. The reader's own rules take
// the sink without those checks, so the common case pays nothing for them per cell.
template <bool kRules>
struct TypeSink {
  const Lexer* lx = nullptr;
  ChunkChanges* changes = nullptr;
  std::string swapped;  // a field with its decimal comma and point exchanged
  std::vector<ChunkCol> cols;
  std::uint64_t* const* bufs = nullptr;
  std::size_t ncols = 0;
  std::size_t first_row = 0;  // this chunk's first data row
  std::size_t row = 0;
  std::size_t row_limit = 0;  // the next chunk's first row: the counting pass promised no more
  bool header_pending = false;
  std::vector<std::string>* header = nullptr;
  Releaser releaser;

  void to_double(std::uint64_t* buf, bool is_unsigned) {
    for (std::size_t r = first_row; r < row; ++r) {
      double d = is_unsigned ? static_cast<double>(buf[r]) : static_cast<double>(static_cast<std::int64_t>(buf[r]));
      store_double(buf, r, d);
    }
  }
  void make_float(ChunkCol& c, std::uint64_t* buf) {
    if (c.mode == Mode::Int || c.mode == Mode::UInt) to_double(buf, c.mode == Mode::UInt);
    c.mode = Mode::Float;
  }

  void set_missing(ChunkCol& c, std::uint64_t* buf) {
    c.missing = true;
    // Whole numbers with a gap are float64 (or text, when some are beyond int64: settled at the end).
    if (c.mode == Mode::Int || c.mode == Mode::UInt) make_float(c, buf);
    buf[row] = kNaNBits;
  }

  // The common cases, inline in the tokenizer's loop: a plain decimal in a float column, plain
  // digits in an integer one. Everything else (and the caller's rules) takes the call below.
  [[gnu::always_inline]] void field(std::size_t j, std::string_view v) {
    if (!kRules && !header_pending && j < ncols && row < row_limit && !v.empty()) {
      ChunkCol& c = cols[j];
      std::uint64_t* buf = bufs[j];
      const bool neg = v[0] == '-';
      if (c.mode == Mode::Float && c.real) {
        double d;
        if (fast_decimal(v.data() + neg, v.data() + v.size(), neg, d)) {
          store_double(buf, row, d);
          return;
        }
      } else if (c.mode == Mode::Int && v.size() - neg <= 18) {
        std::uint64_t m = 0;
        std::size_t i = neg;
        for (; i < v.size() && static_cast<unsigned>(v[i] - '0') <= 9; ++i)
          m = m * 10 + static_cast<unsigned>(v[i] - '0');
        if (i == v.size() && i > static_cast<std::size_t>(neg)) {
          buf[row] = neg ? ~m + 1 : m;
          c.negative |= neg && m != 0;
          return;
        }
      }
    }
    any_field(j, v);
  }

  [[gnu::noinline]] void any_field(std::size_t j, std::string_view v) {
    if (header_pending) {
      header->emplace_back(v);
      return;
    }
    if (row >= row_limit || j >= ncols) throw std::logic_error("CSV reader: the passes disagree on the table's size");
    ChunkCol& c = cols[j];
    std::uint64_t* buf = bufs[j];
    if (kRules && lx->decimal_comma) {
      // Missing words are matched as written; numbers are read with "," and "." exchanged, so
      // "1,5" is 1.5 and "1.5" is no number.
      if (is_missing(*lx, v)) {
        count_missing(v);
        set_missing(c, buf);
        return;
      }
      if (v.find_first_of(",.") != std::string_view::npos) {
        swapped.assign(v);
        for (char& ch : swapped)
          if (ch == ',' || ch == '.') ch = ch == ',' ? '.' : ',';
        v = swapped;
      }
    }
    // The common cases first: a plain decimal in a float column, plain digits in an integer one.
    if (!v.empty()) {
      const bool neg = v[0] == '-';
      if (c.mode == Mode::Float && c.real) {
        double d;
        if (fast_decimal(v.data() + neg, v.data() + v.size(), neg, d)) {
          store_double(buf, row, d);

          return;
        }
      } else if (c.mode == Mode::Int && v.size() - neg <= 18) {
        std::uint64_t m = 0;
        std::size_t i = neg;
        for (; i < v.size() && static_cast<unsigned>(v[i] - '0') <= 9; ++i)
          m = m * 10 + static_cast<unsigned>(v[i] - '0');
        if (i == v.size() && i > static_cast<std::size_t>(neg)) {
          buf[row] = neg ? ~m + 1 : m;
          c.negative |= neg && m != 0;

          return;
        }
      }
    }
    // A chunk that has seen text makes the column text: its cells are read by the text pass
    // (missing words are still counted for the notes).
    const bool missing = kRules ? is_missing(*lx, v) : is_missing_word(v);
    if (c.mode == Mode::Text) {
      if (missing) count_missing(v);
      return;
    }
    if (missing) {
      count_missing(v);
      set_missing(c, buf);
      return;
    }
    switch (c.mode) {
      case Mode::Float: {
        double d;
        if (c.real && parse_float64(v, d)) {
          store_double(buf, row, d);
          c.zeros |= leading_zero(v);
          return;
        }
        break;
      }
      case Mode::Int: {
        std::int64_t x;
        if (parse_whole(v, x) == Whole::Signed) {
          buf[row] = static_cast<std::uint64_t>(x);
          c.negative |= x < 0;
          c.zeros |= leading_zero(v);
          return;
        }
        break;
      }
      default: break;
    }
    slow_field(c, buf, v);
  }

  // Every transition of a column's type within the chunk.
  void slow_field(ChunkCol& c, std::uint64_t* buf, std::string_view v) {
    std::int64_t x = 0;
    const Whole w = parse_whole(v, x);
    double d = 0;
    const bool whole = w == Whole::Signed || w == Whole::Unsigned;
    const bool number = whole || parse_float64(v, d);
    bool b = false;
    if (!number) {
      if (bool_word(v, b) && (c.mode == Mode::Unset || c.mode == Mode::Bool)) {
        c.mode = Mode::Bool;
        buf[row] = b ? 1 : 0;
      } else {
        c.mode = Mode::Text;
      }
      return;
    }
    if (c.mode == Mode::Bool) {
      c.mode = Mode::Text;
      return;
    }
    c.zeros |= leading_zero(v);
    if (w == Whole::Signed) d = static_cast<double>(x);
    if (w == Whole::Unsigned) d = static_cast<double>(static_cast<std::uint64_t>(x));
    c.negative |= w == Whole::Signed && x < 0;
    c.uint |= w == Whole::Unsigned;
    c.real |= !whole;
    if (c.real || c.missing || unsigned_conflict(c)) {  // a conflict is text unless a real number comes
      make_float(c, buf);
      store_double(buf, row, d);
    } else if (c.uint) {
      c.mode = Mode::UInt;  // earlier whole numbers were all non-negative: the same bits
      buf[row] = static_cast<std::uint64_t>(x);
    } else {
      c.mode = Mode::Int;
      buf[row] = static_cast<std::uint64_t>(x);
    }
  }

  void count_missing(std::string_view v) {
    if (v.empty()) return;  // an empty field is no word
    const std::size_t i = word_index(*lx, v);
    if (i >= changes->words.size()) changes->words.resize(i + 1);
    ++changes->words[i];
  }

  void comment_cut(const char* row_start) {
    if (header_pending) return;
    if (!changes->cut_rows++) changes->first_cut = row_start;
  }

  void end_row(std::size_t nf, const char* row_start) {
    releaser.advance(row_start);
    if (header_pending) {
      header_pending = false;
      return;
    }
    if (row >= row_limit) throw std::logic_error("CSV reader: the passes disagree on the table's size");
    for (std::size_t j = nf; j < ncols; ++j) set_missing(cols[j], bufs[j]);
    ++row;
  }
};

template <bool kRules>
std::vector<ChunkCol> type_chunk_with(const Lexer& lx, const SourceText& src, const ChunkRows& chunk,
                                      std::uint64_t* const* bufs, std::size_t ncols, std::vector<std::string>* header,
                                      ChunkChanges* changes) {
  const char* text = src.text().data();
  TypeSink<kRules> sink;
  sink.lx = &lx;
  sink.changes = changes;
  sink.cols.assign(ncols, ChunkCol{});
  sink.bufs = bufs;
  sink.ncols = ncols;
  sink.first_row = sink.row = chunk.first_row;
  sink.row_limit = chunk.end_row;
  sink.header_pending = chunk.header;
  sink.header = header;
  sink.releaser = {&src, text + chunk.begin};
  std::string scratch;
  tokenize_any(lx, chunk.plain, chunk.quoted, text + chunk.begin, text + chunk.end, sink, scratch);
  sink.releaser.finish(text + chunk.end);
  if (sink.row != sink.row_limit) throw std::logic_error("CSV reader: the passes disagree on the table's size");
  return std::move(sink.cols);
}

}  // namespace

std::vector<ChunkCol> type_chunk(const Lexer& lx, const SourceText& src, const ChunkRows& chunk,
                                 std::uint64_t* const* bufs, std::size_t ncols, std::vector<std::string>* header,
                                 ChunkChanges* changes) {
  if (lx.decimal_comma || lx.na_words)
    return type_chunk_with<true>(lx, src, chunk, bufs, ncols, header, changes);
  return type_chunk_with<false>(lx, src, chunk, bufs, ncols, header, changes);
}

// ---- leading zeros ------------------------------------------------------------------------
// The hot paths above do not look for leading zeros (a test per number would cost every read);
// the first rows of the text are looked at again instead, which finds zero-padded codes and IDs.

namespace {
struct ZerosSink {
  std::vector<char>* zeros = nullptr;
  bool header_pending = false;
  void field(std::size_t j, std::string_view v) {
    if (header_pending || j >= zeros->size()) return;
    if (leading_zero(v)) (*zeros)[j] = 1;
  }
  void end_row(std::size_t, const char*) { header_pending = false; }
};
}  // namespace

void sample_leading_zeros(const Lexer& lx, const SourceText& src, const ChunkRows& chunk, std::size_t max_rows,
                          std::vector<char>& zeros) {
  const std::string_view text = src.text();
  std::size_t end = chunk.begin;
  for (std::size_t n = 0; n <= max_rows && end < chunk.end; ++n) {
    const void* nl = std::memchr(text.data() + end, '\n', chunk.end - end);
    end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : chunk.end;
  }
  ZerosSink sink{&zeros, chunk.header};
  std::string scratch;
  tokenize(lx, text.data() + chunk.begin, text.data() + end, sink, scratch);  // a cut quote ends it early
  src.release(text.data() + chunk.begin, text.data() + end);
}

bool settle_column(std::size_t j, const std::vector<ChunkRows>& chunks,
                   const std::vector<std::vector<ChunkCol>>& states, std::size_t n_rows, Array& buffer, Column& col) {
  bool any_text = false, any_bool = false, any_num = false, any_real = false, any_uint = false, any_neg = false,
       any_missing = false;
  for (std::size_t g = 0; g < chunks.size(); ++g) {
    if (chunks[g].end_row == chunks[g].first_row) continue;
    const ChunkCol& s = states[g][j];
    any_missing |= s.missing;
    any_real |= s.real;
    any_uint |= s.uint;
    any_neg |= s.negative;
    switch (s.mode) {
      case Mode::Unset: break;
      case Mode::Int:
      case Mode::UInt:
      case Mode::Float: any_num = true; break;
      case Mode::Bool: any_bool = true; break;
      case Mode::Text: any_text = true; break;
    }
  }
  auto* buf = reinterpret_cast<std::uint64_t*>(buffer.raw_data());
  bool settled = true;
  if (n_rows == 0) {  // no values at all: an empty column of general values
    col.kind = ColumnKind::Other;
    col.values = Array(DType::Object, Shape{0});
  } else if (any_text || (any_bool && any_num) || (!any_real && any_uint && (any_missing || any_neg))) {
    col.kind = ColumnKind::Other;
    settled = false;
  } else if (any_bool) {
    if (any_missing) {
      col.kind = ColumnKind::Other;
      Array a(DType::Object, Shape{n_rows});
      Value* o = a.objects();
      for (std::size_t r = 0; r < n_rows; ++r)
        o[r] = buf[r] <= 1 ? Value(buf[r] == 1) : Value(std::numeric_limits<double>::quiet_NaN());
      col.values = a;
    } else {
      col.kind = ColumnKind::Boolean;
      Array a(DType::Bool, Shape{n_rows});
      bool* o = a.data<bool>();
      for (std::size_t r = 0; r < n_rows; ++r) o[r] = buf[r] == 1;
      col.values = a;
    }
  } else if (!any_num || any_real || any_missing) {
    for (std::size_t g = 0; g < chunks.size(); ++g) {
      Mode m = states[g][j].mode;
      if (m != Mode::Int && m != Mode::UInt) continue;
      for (std::size_t r = chunks[g].first_row; r < chunks[g].end_row; ++r)
        store_double(
            buf, r,
            m == Mode::UInt ? static_cast<double>(buf[r]) : static_cast<double>(static_cast<std::int64_t>(buf[r])));
    }
    col.kind = ColumnKind::Floating;
    col.values = buffer.view(DType::Float64);
  } else if (any_uint) {
    col.kind = ColumnKind::Integer;
    col.values = buffer.view(DType::UInt64);
  } else {
    col.kind = ColumnKind::Integer;
    col.values = buffer;
  }
  // Only numbers keep the cells' buffer.
  if (col.kind != ColumnKind::Integer && col.kind != ColumnKind::Floating) buffer = Array();
  return settled;
}

}  // namespace Tavelin_Halvern::csv_detail
