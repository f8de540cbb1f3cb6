#pragma once
// The delimited-text tokenizer: fields and rows of a range that starts at a line start outside
// quotes, handed to a sink (sink.field(i, text), sink.end_row(n_fields, row_start)). A plain
// range (no "#" or lone CR outside quotes, quotes only around whole fields, a one-byte
// delimiter) takes the bitmask path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "csv/structural.hpp"

namespace Tavelin_Halvern::csv_detail {

/// `Lexer::comment` when no character starts a comment.
inline constexpr unsigned kNoComment = 256;

struct Lexer {
  bool ws_mode = false;
  unsigned comment = '#';   // the byte that starts a comment outside quotes, or kNoComment
  const std::vector<std::string>* na_words = nullptr;  // missing-value words; null: the reader's
  bool decimal_comma = false;                          // numbers use "," as their decimal point
  unsigned char dlead = ',';
  std::string_view dtail;   // bytes of a multi-byte delimiter after its first
  bool skip_spaces = true;  // spaces after a delimiter are skipped (not when the delimiter is a space)
  bool stop[256] = {};      // bytes that end an unquoted field
};

/// The lexer for `delimiter` and the comment byte `comment` (kNoComment: none); InvalidValueError
/// for a delimiter that cannot be used.
Lexer make_lexer(const std::string& delimiter, unsigned comment = '#');

/// Whether the sink wants to hear of rows that a comment cut short.
template <class Sink>
concept CountsCuts = requires(Sink& s, const char* p) { s.comment_cut(p); };

inline bool delim_at(const Lexer& lx, const char* p, const char* end) {
  if (static_cast<unsigned char>(*p) != lx.dlead) return false;
  if (lx.dtail.empty()) return true;
  return static_cast<std::size_t>(end - p - 1) >= lx.dtail.size() &&
         std::memcmp(p + 1, lx.dtail.data(), lx.dtail.size()) == 0;
}

// Past the end of the line that contains p.
inline const char* skip_line(const char* p, const char* end) {
  while (p < end && *p != '\n' && *p != '\r') ++p;
  if (p < end && *p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  return p;
}

// Up to the next delimiter, comment byte, CR or LF (or the end).
inline const char* scan_unquoted(const Lexer& lx, const char* p, const char* end) {
  for (;;) {
    while (p < end && !lx.stop[static_cast<unsigned char>(*p)]) ++p;
    if (p >= end || lx.dtail.empty() || static_cast<unsigned char>(*p) != lx.dlead || delim_at(lx, p, end)) return p;
    ++p;  // a lead byte that does not start the delimiter
  }
}

struct ScanEnd {
  bool in_quote = false;  // the range ended inside a quoted field
  const char* quote_start = nullptr;
};

// Walks [p, end), which starts at a line start outside quotes, calling sink.field(i, text) for
// each field and sink.end_row(n_fields, row_start) for each row.
template <class Sink>
ScanEnd tokenize(const Lexer& lx, const char* p, const char* end, Sink& sink, std::string& scratch) {
  if (lx.ws_mode) {
    while (p < end) {
      const char* row_start = p;
      std::size_t nf = 0;
      for (;;) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p >= end) break;
        if (*p == '\n' || *p == '\r' || static_cast<unsigned char>(*p) == lx.comment) {
          if constexpr (CountsCuts<Sink>)
            if (nf && static_cast<unsigned char>(*p) == lx.comment) sink.comment_cut(row_start);
          p = skip_line(p, end);
          break;
        }
        const char* s = p;
        while (p < end && !lx.stop[static_cast<unsigned char>(*p)]) ++p;
        sink.field(nf++, std::string_view(s, static_cast<std::size_t>(p - s)));
      }
      if (nf) sink.end_row(nf, row_start);
    }
    return {};
  }
  const bool tab_is_delim = lx.dtail.empty() && lx.dlead == '\t';
  const bool space_is_delim = lx.dtail.empty() && lx.dlead == ' ';
  while (p < end) {
    // Blank and comment-only lines are no rows.
    const char* q = p;
    while (q < end && ((*q == ' ' && !space_is_delim) || (*q == '\t' && !tab_is_delim))) ++q;
    if (q >= end) break;
    if (*q == '\n' || *q == '\r' || static_cast<unsigned char>(*q) == lx.comment) {
      p = skip_line(q, end);
      continue;
    }
    const char* row_start = p;
    if (lx.skip_spaces)
      while (p < end && *p == ' ') ++p;
    std::size_t nf = 0;
    for (;;) {
      std::string_view field;
      if (p < end && *p == '"') {
        const char* qs = p++;
        const char* s = p;
        bool copied = false;
        for (;;) {
          const char* qq = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (!qq) return {true, qs};
          if (qq + 1 < end && qq[1] == '"') {  // a doubled quote stands for one
            if (!copied)
              scratch.assign(s, static_cast<std::size_t>(qq + 1 - s));
            else
              scratch.append(p, static_cast<std::size_t>(qq + 1 - p));
            copied = true;
            p = qq + 2;
            continue;
          }
          if (copied) scratch.append(p, static_cast<std::size_t>(qq - p));
          field = copied ? std::string_view(scratch) : std::string_view(s, static_cast<std::size_t>(qq - s));
          p = qq + 1;
          break;
        }
        // Text after the closing quote belongs to the same field.
        const char* t = scan_unquoted(lx, p, end);
        if (t != p) {
          if (!copied) scratch.assign(field);
          scratch.append(p, static_cast<std::size_t>(t - p));
          field = scratch;
          p = t;
        }
      } else {
        const char* s = p;
        p = scan_unquoted(lx, p, end);
        field = std::string_view(s, static_cast<std::size_t>(p - s));
      }
      sink.field(nf++, field);
      if (p >= end) {
        sink.end_row(nf, row_start);
        return {};
      }
      if (delim_at(lx, p, end)) {
        p += 1 + lx.dtail.size();
        if (lx.skip_spaces)
          while (p < end && *p == ' ') ++p;
        continue;
      }
      // A comment or a line break.
      if constexpr (CountsCuts<Sink>)
        if (static_cast<unsigned char>(*p) == lx.comment) sink.comment_cut(row_start);
      p = skip_line(p, end);
      sink.end_row(nf, row_start);
      break;
    }
  }
  return {};
}

// ---- The fast path for plain chunks -------------------------------------------------------
// A chunk without "#" and lone CRs outside quotes, whose quotes only enclose whole fields, with a
// one-byte delimiter (the counting pass checks all that), has no state beyond "where is the next
// delimiter or LF outside quotes": those positions come from the structural index.

class StructuralIndex {
 public:
  StructuralIndex(const char* begin, const char* end, unsigned char delim, bool quoted)
      : next_window_(begin), end_(end), delim_(delim), quoted_(quoted) {
    load();
  }
  // The next delimiter or LF outside quotes, or the end.
  const char* next() {
    while (mask_ == 0) {
      if (word_ + 1 < words_)
        mask_ = bits_[++word_];
      else if (!load())
        return end_;
    }
    const char* at = window_ + 64 * word_ + __builtin_ctzll(mask_);
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  bool load() {
    if (next_window_ >= end_) return false;
    window_ = next_window_;
    const std::size_t avail = std::min(static_cast<std::size_t>(end_ - window_), kWindowBytes);
    const char* src = window_;
    if (avail < kWindowBytes) {  // the last bytes: the vectors read a whole window
      std::memcpy(pad_, window_, avail);
      std::memset(pad_ + avail, 0, kWindowBytes - avail);
      src = pad_;
    }
    structural_window(src, delim_, bits_, quotes_);
    words_ = (avail + 63) / 64;
    if (avail % 64) bits_[words_ - 1] &= (std::uint64_t{1} << (avail % 64)) - 1;
    if (quoted_) {
      if (avail % 64) quotes_[words_ - 1] &= (std::uint64_t{1} << (avail % 64)) - 1;
      for (std::size_t w = 0; w < words_; ++w) {
        const std::uint64_t inside = prefix_xor(quotes_[w]) ^ in_quote_;
        in_quote_ = inside >> 63 ? ~std::uint64_t{0} : 0;
        bits_[w] &= ~inside;
      }
    }
    next_window_ = window_ + avail;
    word_ = 0;
    mask_ = bits_[0];
    return true;
  }
  const char* window_ = nullptr;  // the window that `bits_` describes
  const char* next_window_;
  const char* end_;
  std::size_t words_ = 0, word_ = 0;
  std::uint64_t mask_ = 0;
  std::uint64_t in_quote_ = 0;  // all ones while a quoted field runs on past a window
  unsigned char delim_;
  bool quoted_;
  alignas(64) std::uint64_t bits_[kWindowWords];
  alignas(64) std::uint64_t quotes_[kWindowWords];
  alignas(64) char pad_[kWindowBytes];
};

// A quoted field's text: between its quotes (the counting pass made sure they enclose it), each
// doubled quote read as one.
inline std::string_view unquoted(const char* b, const char* e, std::string& scratch) {
  if (e - b < 2 || e[-1] != '"') return std::string_view(b, static_cast<std::size_t>(e - b));  // never, if checked
  const char* s = b + 1;
  const std::size_t len = static_cast<std::size_t>(e - 1 - s);
  if (!std::memchr(s, '"', len)) return std::string_view(s, len);
  scratch.clear();
  for (const char* q = s; q < e - 1; ++q) {
    scratch.push_back(*q);
    if (*q == '"') ++q;  // the second of the pair
  }
  return scratch;
}

template <class Sink>
void tokenize_plain(const Lexer& lx, bool quoted, const char* p, const char* end, Sink& sink, std::string& scratch) {
  StructuralIndex bits(p, end, lx.dlead, quoted);
  const bool space_is_delim = lx.dlead == ' ', tab_is_delim = lx.dlead == '\t';
  auto is_blank = [&](const char* a, const char* b) {
    for (; a < b; ++a)
      if (!((*a == ' ' && !space_is_delim) || (*a == '\t' && !tab_is_delim) || *a == '\r')) return false;
    return true;
  };
  while (p < end) {
    const char* row_start = p;
    const char* stop = bits.next();
    if ((stop == end || *stop == '\n') && is_blank(p, stop)) {  // blank line: no row
      p = stop + (stop < end);
      continue;
    }
    std::size_t nf = 0;
    for (;;) {
      if (lx.skip_spaces)
        while (p < stop && *p == ' ') ++p;
      const char* fe = stop;
      const bool row_end = stop == end || *stop == '\n';
      if (row_end && fe > p && fe[-1] == '\r') --fe;
      if (quoted && p < fe && *p == '"')
        sink.field(nf++, unquoted(p, fe, scratch));
      else
        sink.field(nf++, std::string_view(p, static_cast<std::size_t>(fe - p)));
      p = stop + (stop < end);
      if (row_end) break;
      stop = bits.next();
    }
    sink.end_row(nf, row_start);
  }
}

template <class Sink>
ScanEnd tokenize_any(const Lexer& lx, bool plain, bool quoted, const char* p, const char* end, Sink& sink,
                     std::string& scratch) {
  if (plain) {
    tokenize_plain(lx, quoted, p, end, sink, scratch);
    return {};
  }
  return tokenize(lx, p, end, sink, scratch);
}

}  // namespace Tavelin_Halvern::csv_detail
