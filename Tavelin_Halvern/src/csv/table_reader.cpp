#include "csv/table_reader.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Tavelin_Halvern/csv.hpp"
#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"

namespace Tavelin_Halvern::csv_detail {

// ============================================================================================
// Cell readers
// ============================================================================================

bool is_missing_word(std::string_view v) {
  switch (v.size()) {
    case 0: return true;
    case 2: return v == "NA";
    case 3: return v == "#NA" || v == "N/A" || v == "NaN" || v == "n/a" || v == "nan";
    case 4:
      return v == "#N/A" || v == "-NaN" || v == "-nan" || v == "<NA>" || v == "NULL" || v == "None" || v == "null";
    case 6: return v == "1.#IND";
    case 7: return v == "-1.#IND" || v == "1.#QNAN";
    case 8: return v == "#N/A N/A" || v == "-1.#QNAN";
    default: return false;
  }
}

namespace {

inline bool blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view strip_blanks(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  return v.substr(b, e - b);
}

// Whether an out-of-range decimal number is too large (true) or too small (false).
bool decimal_overflows(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  long long mag = 0;
  bool seen_nonzero = false;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    if (v[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++mag;
  }
  if (i < v.size() && v[i] == '.') {
    ++i;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      if (seen_nonzero) break;
      if (v[i] != '0') {
        seen_nonzero = true;
        break;
      }
      --mag;
    }
  }
  while (i < v.size() && v[i] != 'e' && v[i] != 'E') ++i;
  long long exp = 0;
  if (i < v.size()) {
    ++i;
    bool neg = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
      exp = std::min<long long>(exp * 10 + (v[i] - '0'), 1LL << 40);
    if (neg) exp = -exp;
  }
  return mag + exp > 0;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Clinger's fast path: a decimal of at most 2^53 in its digits and a power of ten of at most 22
// is one exact multiplication or division, hence correctly rounded. Anything else (and every
// text that is not plain digits, point and exponent) is left to std::from_chars.
inline bool eight_digits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return (((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
          0x3333333333333333ull);
}

// The value of eight ASCII digits (little-endian load), by three multiplications.
inline std::uint32_t eight_digit_value(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  v -= 0x3030303030303030ull;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
       (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
      32;
  return static_cast<std::uint32_t>(v);
}

// Digits into m; returns the count read. Stops (returning > 19) once more than 19 digits came.
inline int read_digits(const char*& p, const char* e, std::uint64_t& m, int& total) {
  const char* start = p;
  while (e - p >= 8 && total <= 11 && eight_digits(p)) {
    m = m * 100000000u + eight_digit_value(p);
    p += 8;
    total += 8;
  }
  for (; p < e && static_cast<unsigned>(*p - '0') <= 9; ++p) {
    if (++total > 19) return 20;
    m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  return static_cast<int>(p - start);
}

// Clinger's fast path: a decimal of at most 2^53 in its digits and a power of ten of at most 22
// is one exact multiplication or division, hence correctly rounded. Anything else (and every
// text that is not plain digits, point and exponent) is left to std::from_chars.
[[gnu::always_inline]] inline bool fast_decimal(const char* p, const char* e, bool neg, double& out) {
  std::uint64_t m = 0;
  int total = 0, exp10 = 0;
  int int_digits = read_digits(p, e, m, total);
  if (total > 19) return false;
  int frac_digits = 0;
  if (p < e && *p == '.') {
    ++p;
    frac_digits = read_digits(p, e, m, total);
    if (total > 19) return false;
    exp10 = -frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < e && (*p == '-' || *p == '+')) eneg = *p++ == '-';
    if (p == e) return false;
    int x = 0;
    for (; p < e && static_cast<unsigned>(*p - '0') <= 9; ++p) {
      if (x > 1000) return false;
      x = x * 10 + (*p - '0');
    }
    exp10 += eneg ? -x : x;
  }
  if (p != e || m > (std::uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
  double d = static_cast<double>(m);
  d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
  out = neg ? -d : d;
  return true;
}

}  // namespace

bool parse_float64(std::string_view v, double& out) {
  v = strip_blanks(v);
  if (v.empty()) return false;
  if (v[0] == '+') {
    v.remove_prefix(1);
    if (v.empty() || v[0] == '-' || v[0] == '+') return false;
  }
  std::size_t s = v[0] == '-' ? 1 : 0;
  if (s < v.size() && (v[s] == 'n' || v[s] == 'N')) return false;  // "nan" is a missing word or text
  const char* b = v.data();
  const char* e = b + v.size();
  if (fast_decimal(b + s, e, s == 1, out)) return true;
  auto [ptr, ec] = std::from_chars(b, e, out, std::chars_format::general);
  if (ptr != e) return false;
  if (ec == std::errc::result_out_of_range) {
    if (decimal_overflows(v)) return false;  // beyond the largest double: kept as text
    out = v[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc();
}

namespace {

enum class Whole : std::uint8_t { No, Signed, Unsigned, TooBig };

// A whole number: optional sign, digits, blanks around. Signed fits int64; Unsigned is above
// INT64_MAX but fits uint64 (stored as its bits).
inline Whole parse_whole(std::string_view v, std::int64_t& out) {
  const char* p = v.data();
  const char* e = p + v.size();
  while (p < e && blank(*p)) ++p;
  while (e > p && blank(e[-1])) --e;
  if (p == e) return Whole::No;
  bool neg = false;
  if (*p == '-' || *p == '+') {
    neg = *p == '-';
    ++p;
    if (p == e) return Whole::No;
  }
  std::uint64_t mag = 0;
  bool big = false;
  for (; p < e; ++p) {
    unsigned d = static_cast<unsigned char>(*p) - '0';
    if (d > 9) return Whole::No;
    if (!big && (__builtin_mul_overflow(mag, 10u, &mag) || __builtin_add_overflow(mag, d, &mag))) big = true;
  }
  if (big) return Whole::TooBig;
  if (neg) {
    if (mag > (std::uint64_t{1} << 63)) return Whole::TooBig;
    out = static_cast<std::int64_t>(~mag + 1);
    return Whole::Signed;
  }
  out = static_cast<std::int64_t>(mag);
  return mag <= static_cast<std::uint64_t>(INT64_MAX) ? Whole::Signed : Whole::Unsigned;
}

inline bool bool_word(std::string_view v, bool& b) {
  if (v == "True" || v == "TRUE" || v == "true") {
    b = true;
    return true;
  }
  if (v == "False" || v == "FALSE" || v == "false") {
    b = false;
    return true;
  }
  return false;
}

constexpr std::uint64_t kNaNBits = 0x7FF8000000000000ull;

inline void store_double(std::uint64_t* buf, std::size_t row, double d) { std::memcpy(&buf[row], &d, 8); }

// ============================================================================================
// Tokenizer
// ============================================================================================

struct Lexer {
  bool ws_mode = false;
  unsigned char dlead = ',';
  std::string_view dtail;   // bytes of a multi-byte delimiter after its first
  bool skip_spaces = true;  // spaces after a delimiter are skipped (not when the delimiter is a space)
  bool stop[256] = {};      // bytes that end an unquoted field
};

Lexer make_lexer(const std::string& delimiter) {
  Lexer lx;
  if (delimiter == kCsvWhitespaceDelimiter) {
    lx.ws_mode = true;
    for (unsigned char c : {' ', '\t', '\n', '\r', '#'}) lx.stop[c] = true;
    return lx;
  }
  char32_t cp;
  if (delimiter.empty() || utf8::next(delimiter, 0, cp) != delimiter.size())
    throw InvalidValueError("Delimiter must be a single character or '\\\\s+', got " + quoted_form(delimiter));
  if (delimiter == "\"" || delimiter == "#" || delimiter == "\n" || delimiter == "\r")
    throw InvalidValueError("Delimiter " + quoted_form(delimiter) +
                            " cannot be used: it is the quote, comment or line-break character");
  lx.dlead = static_cast<unsigned char>(delimiter[0]);
  lx.dtail = std::string_view(delimiter).substr(1);
  lx.skip_spaces = delimiter != " ";
  for (unsigned char c : {'\n', '\r', '#'}) lx.stop[c] = true;
  lx.stop[lx.dlead] = true;
  return lx;
}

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

// Up to the next delimiter, "#", CR or LF (or the end).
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
        while (p < end && blank(*p)) ++p;
        if (p >= end) break;
        if (*p == '\n' || *p == '\r' || *p == '#') {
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
    if (*q == '\n' || *q == '\r' || *q == '#') {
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
      p = skip_line(p, end);  // "#" comment or line break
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

// ============================================================================================
// Text behind the parser
// ============================================================================================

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

// ============================================================================================
// Pass 1: count rows and fields per chunk
// ============================================================================================

struct TooWide {
  const char* row_start;
};

struct CountSink {
  std::size_t rows = 0;
  std::size_t max_fields = 0;
  Releaser* releaser = nullptr;
  void field(std::size_t, std::string_view) {}
  void end_row(std::size_t nf, const char* row_start) {
    releaser->advance(row_start);
    ++rows;
    if (nf > max_fields) {
      if (nf > kMaxColumns) throw TooWide{row_start};
      max_fields = nf;
    }
  }
};

struct ChunkCount {
  std::size_t begin = 0, end = 0;
  std::size_t rows = 0, max_fields = 0;
  bool plain = false;      // no quotes, "#" or lone CR: the bitmask tokenizer serves
  bool non_ascii = false;  // holds bytes >= 0x80 (plain chunks only; others are always checked)
  ScanEnd scan;
  std::optional<std::size_t> too_wide_at;
};

// One pass over a chunk by 64-byte bitmasks: rows and widths when the chunk is plain.
// Returns false as soon as a quote, "#" or lone CR shows that it is not.
bool count_plain(const Lexer& lx, const char* p, const char* end, ChunkCount& c, Releaser& releaser) {
  if (lx.ws_mode || !lx.dtail.empty()) return false;
  const unsigned char delim = lx.dlead;
  const bool space_is_delim = delim == ' ', tab_is_delim = delim == '\t';
  auto is_blank = [&](const char* a, const char* b) {
    for (; a < b; ++a)
      if (!((*a == ' ' && !space_is_delim) || (*a == '\t' && !tab_is_delim) || *a == '\r')) return false;
    return true;
  };
  std::size_t rows = 0, max_fields = 0, cur = 0;
  bool high = false, cr_carry = false;
  const char* row_start = p;
  auto end_row = [&](std::size_t nd, const char* at) -> bool {
    if (nd == 0 && is_blank(row_start, at)) return true;
    ++rows;
    if (nd + 1 > max_fields) {
      if (nd + 1 > kMaxColumns) {
        c.too_wide_at = static_cast<std::size_t>(row_start - p);
        return false;
      }
      max_fields = nd + 1;
    }
    return true;
  };
  const std::size_t n = static_cast<std::size_t>(end - p);
  for (std::size_t off = 0; off < n; off += 64) {
    const char* base = p + off;
    const std::size_t avail = n - off;
    if ((off & (kReleaseStep - 1)) == 0) releaser.advance(base);
    alignas(16) char tmp[64];
    const char* b = base;
    if (avail < 64) {
      std::memset(tmp, 0, sizeof tmp);
      std::memcpy(tmp, base, avail);
      b = tmp;
    }
    std::uint64_t dm = 0, lf = 0, bad = 0, cr = 0, hi = 0;
#if defined(__SSE2__)
    const __m128i vd = _mm_set1_epi8(static_cast<char>(delim)), vlf = _mm_set1_epi8('\n'), vq = _mm_set1_epi8('"'),
                  vh = _mm_set1_epi8('#'), vcr = _mm_set1_epi8('\r');
    for (int k = 0; k < 4; ++k) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
      auto mm = [&](__m128i v) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, v)))) << (16 * k);
      };
      dm |= mm(vd);
      lf |= mm(vlf);
      bad |= mm(vq) | mm(vh);
      cr |= mm(vcr);
      hi |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))) << (16 * k);
    }
#else
    for (int k = 0; k < 64; ++k) {
      unsigned char ch = static_cast<unsigned char>(b[k]);
      std::uint64_t bit = std::uint64_t{1} << k;
      if (ch == delim) dm |= bit;
      if (ch == '\n') lf |= bit;
      if (ch == '"' || ch == '#') bad |= bit;
      if (ch == '\r') cr |= bit;
      if (ch >= 0x80) hi |= bit;
    }
#endif
    if (avail < 64) {
      const std::uint64_t keep = (std::uint64_t{1} << avail) - 1;
      dm &= keep;
      lf &= keep;
      bad &= keep;
      cr &= keep;
      hi &= keep;
    }
    if (bad) return false;
    // Every CR must be followed by an LF (CR LF line ends); a lone CR ends a line on its own.
    if (cr_carry && !(lf & 1)) return false;
    if ((cr << 1) & ~lf) return false;
    cr_carry = (cr >> 63) != 0;
    if (avail < 64 && (cr >> (avail - 1)) & 1) return false;
    high |= hi != 0;
    while (lf) {
      const int i = __builtin_ctzll(lf);
      const std::uint64_t below = i ? (std::uint64_t{1} << i) - 1 : 0;
      const std::size_t nd = cur + static_cast<std::size_t>(__builtin_popcountll(dm & below));
      dm &= ~below;
      if (!end_row(nd, base + i)) return true;
      cur = 0;
      row_start = base + i + 1;
      lf &= lf - 1;
    }
    cur += static_cast<std::size_t>(__builtin_popcountll(dm));
  }
  if (cr_carry) return false;
  if (row_start < end && !end_row(cur, end)) return true;
  c.plain = true;
  c.non_ascii = high;
  c.rows = rows;
  c.max_fields = max_fields;
  return true;
}

ChunkCount count_chunk(const Lexer& lx, const SourceText& src, std::size_t b, std::size_t e, bool bitmask_path) {
  const std::string_view text = src.text();
  ChunkCount c;
  c.begin = b;
  c.end = e;
  Releaser releaser{&src, text.data() + b};
  if (bitmask_path && count_plain(lx, text.data() + b, text.data() + e, c, releaser)) {
    if (c.too_wide_at) *c.too_wide_at += b;
    releaser.finish(text.data() + e);
    return c;
  }
  c.too_wide_at.reset();
  CountSink sink;
  releaser.from = text.data() + b;
  sink.releaser = &releaser;
  std::string scratch;
  try {
    c.scan = tokenize(lx, text.data() + b, text.data() + e, sink, scratch);
  } catch (const TooWide& w) {
    c.too_wide_at = static_cast<std::size_t>(w.row_start - text.data());
  }
  c.rows = sink.rows;
  c.max_fields = sink.max_fields;
  releaser.finish(text.data() + e);
  return c;
}

// ============================================================================================
// Pass 2: type cells straight into the column buffers
// ============================================================================================

enum class Mode : std::uint8_t { Unset, Int, UInt, Float, Bool, Text };

struct ChunkCol {
  Mode mode = Mode::Unset;  // how the column's cells of this chunk are stored
  bool missing = false;     // a missing value was seen
  bool negative = false;    // a negative whole number was seen
  bool uint = false;        // a whole number above INT64_MAX was seen
  bool real = false;        // a number that is not a whole number was seen
};

// Whole numbers beyond int64 stay exact only as uint64; with a gap or a negative number beside
// them (and no number with a fraction) no numeric type holds them all, so the column ends up as
// text. Until the column is settled such values are kept as doubles.
inline bool unsigned_conflict(const ChunkCol& c) { return !c.real && c.uint && (c.missing || c.negative); }

struct TypeSink {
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

  void field(std::size_t j, std::string_view v) {
    if (header_pending) {
      header->emplace_back(v);
      return;
    }
    if (row >= row_limit || j >= ncols) throw std::logic_error("CSV reader: the passes disagree on the table's size");
    ChunkCol& c = cols[j];
    std::uint64_t* buf = bufs[j];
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
    if (v.empty() || is_missing_word(v)) {
      set_missing(c, buf);
      return;
    }
    switch (c.mode) {
      case Mode::Float: {
        double d;
        if (c.real && parse_float64(v, d)) {
          store_double(buf, row, d);
          return;
        }
        break;
      }
      case Mode::Int: {
        std::int64_t x;
        if (parse_whole(v, x) == Whole::Signed) {
          buf[row] = static_cast<std::uint64_t>(x);
          c.negative |= x < 0;
          return;
        }
        break;
      }
      case Mode::Text: return;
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

// Pass 3 (only for columns that ended up as text): the field texts.
struct TextSink {
  Value* const* objs = nullptr;  // nullptr for columns that are not text
  std::size_t ncols = 0;
  std::size_t row = 0;
  bool header_pending = false;
  Releaser releaser;

  void field(std::size_t j, std::string_view v) {
    if (header_pending || j >= ncols || !objs[j]) return;
    if (v.empty() || is_missing_word(v))
      objs[j][row] = Value(std::numeric_limits<double>::quiet_NaN());
    else
      objs[j][row] = Value(std::string(v));
  }
  void end_row(std::size_t nf, const char* row_start) {
    releaser.advance(row_start);
    if (header_pending) {
      header_pending = false;
      return;
    }
    for (std::size_t j = nf; j < ncols; ++j)
      if (objs[j]) objs[j][row] = Value(std::numeric_limits<double>::quiet_NaN());
    ++row;
  }
};

// ============================================================================================
// Driver
// ============================================================================================

// Runs f(0) ... f(n-1) on up to `workers` threads (the caller's among them); each thread takes
// the next task when it is done, so a core that is busy elsewhere holds up only its own piece.
template <class F>
void run_parallel(std::size_t n, unsigned workers, F&& f) {
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < n;) {
      try {
        f(k);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t extra = std::min<std::size_t>(n, std::max(1u, workers)) - (n ? 1 : 0);
  threads.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

std::size_t line_number(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n')
      ++line;
    else if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))
      ++line;
  }
  return line;
}

// Chunk limits at line starts (after an LF), about equal in size.
std::vector<std::size_t> chunk_bounds(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> b{0};
  for (std::size_t k = 1; k < parts; ++k) {
    std::size_t nominal = std::max(text.size() / parts * k, b.back());
    const void* nl = std::memchr(text.data() + nominal, '\n', text.size() - nominal);
    if (!nl) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    if (at >= text.size()) break;
    if (at > b.back()) b.push_back(at);
  }
  b.push_back(text.size());
  return b;
}

std::optional<std::size_t> first_undecodable(std::string_view s, SourceText::Check check) {
  if (check == SourceText::Check::Utf8) return utf8::first_invalid(s);
  if (check == SourceText::Check::Ascii) {
    for (std::size_t i = 0; i < s.size(); ++i)
      if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return std::nullopt;
}

// The same over text()[b, e) in slices cut at character starts, each released once checked.
std::optional<std::size_t> first_undecodable(const SourceText& src, std::size_t b, std::size_t e) {
  const std::string_view text = src.text();
  while (b < e) {
    std::size_t m = std::min(e, b + kReleaseStep);
    // Back to the lead byte of a character cut in two (a longer run of continuation bytes is
    // undecodable wherever it is cut).
    for (int k = 0; k < 3 && m < e && m > b + 1 && (static_cast<unsigned char>(text[m]) & 0xC0) == 0x80; ++k) --m;
    if (auto bad = first_undecodable(text.substr(b, m - b), src.strict_check())) return b + *bad;
    src.release(text.data() + b, text.data() + m);
    b = m;
  }
  return std::nullopt;
}

std::vector<std::string> table_names(std::vector<std::string> raw, std::size_t ncols) {
  raw.resize(ncols);
  for (std::size_t i = 0; i < ncols; ++i)
    if (raw[i].empty()) raw[i] = "Unnamed: " + std::to_string(i);
  // A repeated name takes the first suffix ".1", ".2", ... that no column has.
  std::unordered_set<std::string> used(raw.begin(), raw.end()), seen;
  for (auto& name : raw) {
    if (seen.insert(name).second) continue;
    for (std::size_t k = 1;; ++k) {
      std::string candidate = name + "." + std::to_string(k);
      if (!used.count(candidate)) {
        used.insert(candidate);
        seen.insert(candidate);
        name = std::move(candidate);
        break;
      }
    }
  }
  return raw;
}

}  // namespace

DelimitedTable read_delimited(const SourceText& src, const std::filesystem::path& path,
                              const DelimitedOptions& options) {
  const Lexer lx = make_lexer(options.delimiter);
  const std::string_view text = src.text();
  if (auto bad = src.transcode_error()) src.throw_undecodable_file(*bad);

  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, 16u);
  // A few chunks per thread balance the load when a core is shared with other work.
  std::size_t parts = std::clamp<std::size_t>(text.size() / std::max<std::size_t>(options.min_chunk_bytes, 1), 1,
                                              std::size_t{4} * threads);
  std::vector<std::size_t> bounds = chunk_bounds(text, parts);
  const std::size_t n_chunks = bounds.size() - 1;

  // ---- pass 1: rows, widths and decoding, in parallel, each chunk assumed to start outside quotes
  std::vector<ChunkCount> counts(n_chunks);
  std::vector<std::optional<std::size_t>> undecodable(n_chunks);
  run_parallel(n_chunks, threads, [&](std::size_t k) {
    counts[k] = count_chunk(lx, src, bounds[k], bounds[k + 1], options.bitmask_path);
    if (!counts[k].plain || counts[k].non_ascii) undecodable[k] = first_undecodable(src, bounds[k], bounds[k + 1]);
  });
  for (auto& u : undecodable)
    if (u) src.throw_undecodable_text(*u);

  // A chunk that ends inside a quoted field swallows the next one (its assumed start was wrong).
  std::vector<ChunkCount> groups;
  for (std::size_t k = 0; k < n_chunks; ++k) {
    ChunkCount g = counts[k];
    while (g.scan.in_quote && k + 1 < n_chunks) {
      ++k;
      g = count_chunk(lx, src, g.begin, bounds[k + 1], options.bitmask_path);
    }
    groups.push_back(g);
  }
  std::size_t total_rows = 0, ncols = 0;
  for (const auto& g : groups) {
    if (g.too_wide_at)
      throw InvalidValueError("Too many columns in " + path_text(path) + ": line " +
                              std::to_string(line_number(text, *g.too_wide_at)) + " has more than " +
                              std::to_string(kMaxColumns) + " fields");
    if (g.scan.in_quote)
      throw InvalidValueError(
          "Unterminated quoted field in " + path_text(path) + " starting on line " +
          std::to_string(line_number(text, static_cast<std::size_t>(g.scan.quote_start - text.data()))));
    total_rows += g.rows;
    ncols = std::max(ncols, g.max_fields);
  }
  const bool header = options.header && total_rows > 0;
  const std::size_t n_rows = total_rows - (header ? 1 : 0);
  // Padding short rows costs cells that are not in the file: bound it by the text size.
  if (ncols && n_rows > (2 * text.size() + (std::size_t{1} << 20)) / ncols)
    throw InvalidValueError("Table in " + path_text(path) + " is too ragged to load: " + std::to_string(n_rows) +
                            " rows of up to " + std::to_string(ncols) + " fields from " + std::to_string(text.size()) +
                            " bytes");

  // ---- pass 2: type every cell into one 8-byte buffer per column
  std::vector<Array> buffers;
  buffers.reserve(ncols);
  std::vector<std::uint64_t*> bufs(ncols);
  for (std::size_t j = 0; j < ncols; ++j) {
    buffers.push_back(Array::uninitialized(DType::Int64, Shape{n_rows}));  // every cell is written below
    bufs[j] = reinterpret_cast<std::uint64_t*>(buffers.back().raw_data());
  }
  // The header row is the first row of the first chunk that has rows (earlier chunks may hold
  // nothing but comments and blank lines).
  std::size_t header_group = 0;
  while (header_group < groups.size() && groups[header_group].rows == 0) ++header_group;
  std::vector<std::size_t> first_row(groups.size() + 1, 0);
  for (std::size_t g = 0; g < groups.size(); ++g)
    first_row[g + 1] = first_row[g] + groups[g].rows - (header && g == header_group ? 1 : 0);
  std::vector<std::string> header_fields;
  std::vector<std::vector<ChunkCol>> states(groups.size());
  run_parallel(groups.size(), threads, [&](std::size_t g) {
    TypeSink sink;
    sink.cols.assign(ncols, ChunkCol{});
    sink.bufs = bufs.data();
    sink.ncols = ncols;
    sink.first_row = sink.row = first_row[g];
    sink.row_limit = first_row[g + 1];
    sink.header_pending = header && g == header_group;
    sink.header = &header_fields;
    sink.releaser = {&src, text.data() + groups[g].begin};
    std::string scratch;
    tokenize_any(lx, groups[g].plain, text.data() + groups[g].begin, text.data() + groups[g].end, sink, scratch);
    sink.releaser.finish(text.data() + groups[g].end);
    if (sink.row != sink.row_limit) throw std::logic_error("CSV reader: the passes disagree on the table's size");
    states[g] = std::move(sink.cols);
  });

  // ---- settle each column's type from its chunks
  DelimitedTable out;
  out.table.n_rows = n_rows;
  std::vector<std::string> names =
      header ? table_names(std::move(header_fields), ncols) : std::vector<std::string>(ncols);
  std::vector<Array> objects(ncols);
  std::vector<Value*> obj_ptrs(ncols, nullptr);
  bool need_texts = false;
  out.table.columns.resize(ncols);
  for (std::size_t j = 0; j < ncols; ++j) {
    Column& col = out.table.columns[j];
    col.name = names[j];
    bool any_text = false, any_bool = false, any_num = false, any_real = false, any_uint = false, any_neg = false,
         any_missing = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (first_row[g + 1] == first_row[g]) continue;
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
    std::uint64_t* buf = bufs[j];
    if (n_rows == 0) {  // no values at all: an empty column of general values
      col.kind = ColumnKind::Other;
      col.values = Array(DType::Object, Shape{0});
    } else if (any_text || (any_bool && any_num) || (!any_real && any_uint && (any_missing || any_neg))) {
      col.kind = ColumnKind::Other;
      objects[j] = Array(DType::Object, Shape{n_rows});
      obj_ptrs[j] = objects[j].objects();
      need_texts = true;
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
      for (std::size_t g = 0; g < groups.size(); ++g) {
        Mode m = states[g][j].mode;
        if (m != Mode::Int && m != Mode::UInt) continue;
        for (std::size_t r = first_row[g]; r < first_row[g + 1]; ++r)
          store_double(
              buf, r,
              m == Mode::UInt ? static_cast<double>(buf[r]) : static_cast<double>(static_cast<std::int64_t>(buf[r])));
      }
      col.kind = ColumnKind::Floating;
      col.values = buffers[j].view(DType::Float64);
    } else if (any_uint) {
      col.kind = ColumnKind::Integer;
      col.values = buffers[j].view(DType::UInt64);
    } else {
      col.kind = ColumnKind::Integer;
      col.values = buffers[j];
    }
    if (col.kind != ColumnKind::Integer && col.kind != ColumnKind::Floating) buffers[j] = Array();
  }

  // ---- texts, only for the columns that need them
  if (need_texts) {
    buffers.clear();
    run_parallel(groups.size(), threads, [&](std::size_t g) {
      TextSink sink;
      sink.objs = obj_ptrs.data();
      sink.ncols = ncols;
      sink.row = first_row[g];
      sink.header_pending = header && g == header_group;
      sink.releaser = {&src, text.data() + groups[g].begin};
      std::string scratch;
      tokenize_any(lx, groups[g].plain, text.data() + groups[g].begin, text.data() + groups[g].end, sink, scratch);
      sink.releaser.finish(text.data() + groups[g].end);
    });
    for (std::size_t j = 0; j < ncols; ++j)
      if (obj_ptrs[j]) out.table.columns[j].values = objects[j];
  }
  return out;
}

}  // namespace Tavelin_Halvern::csv_detail
