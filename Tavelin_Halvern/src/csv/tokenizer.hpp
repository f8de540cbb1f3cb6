#pragma once
// The delimited-text tokenizer: fields and rows of a range that starts at a line start outside
// quotes, handed to a sink (sink.field(i, text), sink.end_row(n_fields, row_start)). A plain
// range (no quotes, "#" or lone CR, a one-byte delimiter) takes the bitmask path.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// A chunk without quotes, "#" and lone CRs, with a one-byte delimiter, has no state beyond
// "where is the next delimiter or LF": those positions come from 64-byte bitmasks.

class StructuralBits {
 public:
  StructuralBits(const char* begin, const char* end, unsigned char delim)
      : begin_(begin), n_(static_cast<std::size_t>(end - begin)), delim_(delim) {
    if (n_) mask_ = block(begin_);
  }
  // The next delimiter or LF, or the end.
  const char* next() {
    while (mask_ == 0) {
      if (n_ - block_ <= 64) return begin_ + n_;
      block_ += 64;
      mask_ = block(begin_ + block_);
    }
    const char* at = begin_ + block_ + __builtin_ctzll(mask_);
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  std::uint64_t block(const char* b) const {
    const std::size_t avail = n_ - static_cast<std::size_t>(b - begin_);
    if (avail < 64) {
      alignas(16) char tmp[64];
      std::memset(tmp, 0, sizeof tmp);
      std::memcpy(tmp, b, avail);
      std::uint64_t m = bits(tmp);
      return m & ((std::uint64_t{1} << avail) - 1);
    }
    return bits(b);
  }
  std::uint64_t bits(const char* b) const {
#if defined(__SSE2__)
    const __m128i d = _mm_set1_epi8(static_cast<char>(delim_)), lf = _mm_set1_epi8('\n');
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, d), _mm_cmpeq_epi8(x, lf));
      m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * k);
    }
    return m;
#else
    std::uint64_t m = 0;
    for (int k = 0; k < 64; ++k)
      if (static_cast<unsigned char>(b[k]) == delim_ || b[k] == '\n') m |= std::uint64_t{1} << k;
    return m;
#endif
  }
  const char* begin_;
  std::size_t n_;
  std::size_t block_ = 0;  // offset of the block that `mask_` describes
  unsigned char delim_;
  std::uint64_t mask_ = 0;
};

template <class Sink>
void tokenize_plain(const Lexer& lx, const char* p, const char* end, Sink& sink) {
  StructuralBits bits(p, end, lx.dlead);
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
      sink.field(nf++, std::string_view(p, static_cast<std::size_t>(fe - p)));
      p = stop + (stop < end);
      if (row_end) break;
      stop = bits.next();
    }
    sink.end_row(nf, row_start);
  }
}

template <class Sink>
ScanEnd tokenize_any(const Lexer& lx, bool plain, const char* p, const char* end, Sink& sink, std::string& scratch) {
  if (plain) {
    tokenize_plain(lx, p, end, sink);
    return {};
  }
  return tokenize(lx, p, end, sink, scratch);
}

}  // namespace Tavelin_Halvern::csv_detail
