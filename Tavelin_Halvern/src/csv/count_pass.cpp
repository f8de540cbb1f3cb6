// Pass 1 of the table reader: rows and widths per chunk, and the check of the text's encoding.

#include <algorithm>
#include <cstring>

#include "core/utf8.hpp"
#include "csv/table_passes.hpp"
#include "csv/table_reader.hpp"

namespace Tavelin_Halvern::csv_detail {

namespace {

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

// One pass over a chunk by 64-byte bitmasks: rows and widths when the chunk is plain.
// Returns false as soon as a quote, the comment byte or a lone CR shows that it is not.
bool count_plain(const Lexer& lx, const char* p, const char* end, ChunkCount& c, Releaser& releaser) {
  if (lx.ws_mode || !lx.dtail.empty()) return false;
  const unsigned char delim = lx.dlead;
  // Without a comment byte the quote stands in for it: the check below stays one comparison.
  const char comment = static_cast<char>(lx.comment < kNoComment ? lx.comment : '"');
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
                  vh = _mm_set1_epi8(comment), vcr = _mm_set1_epi8('\r');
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
      if (ch == '"' || b[k] == comment) bad |= bit;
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

std::optional<std::size_t> first_undecodable(std::string_view s, SourceText::Check check) {
  if (check == SourceText::Check::Utf8) return utf8::first_invalid(s);
  if (check == SourceText::Check::Ascii) {
    for (std::size_t i = 0; i < s.size(); ++i)
      if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return std::nullopt;
}

}  // namespace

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

}  // namespace Tavelin_Halvern::csv_detail
