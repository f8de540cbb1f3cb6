// Pass 1 of the table reader: rows and widths per chunk, and the check of the text's encoding.

#include <algorithm>
#include <cstring>

#include "core/utf8.hpp"
#include "csv/structural.hpp"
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

// Mapping the text's pages is a large part of a pass (a page fault per 64 KiB, several times
// slower under virtualization), so the typing pass reads the pages this pass mapped while the
// text is at most 1.5 times the 8-byte cells it holds: with the typing pass releasing the text
// behind the cells it fills, the peak stays near the larger of the two, within the bounds. Text
// that is sparser than that (long numbers, wide texts, ragged rows) is handed back as it is read.
inline bool keeps_text(std::size_t bytes, const PlainScan& s) {
  return 2 * bytes <= 3 * 8 * s.rows * std::max<std::size_t>(s.max_fields, 1);
}

// One pass over a chunk by the structural index: rows and widths when the bitmask tokenizer can
// read the chunk. Returns false as soon as the index shows that it cannot (a comment byte or a
// lone CR outside quotes, a quote that is not where a field starts or ends).
bool count_plain(const Lexer& lx, const char* p, const char* end, ChunkCount& c, Releaser& releaser) {
  if (lx.ws_mode || !lx.dtail.empty()) return false;
  const PlainDialect d{lx.dlead, lx.comment, lx.skip_spaces, kMaxColumns};
  PlainScan s;
  s.chunk_start = s.row_start = p;
  alignas(64) char pad[kWindowBytes];
  const std::size_t n = static_cast<std::size_t>(end - p);
  for (std::size_t off = 0; off < n; off += kWindowBytes) {
    const char* base = p + off;
    const std::size_t avail = std::min(n - off, kWindowBytes);
    if ((off & (kReleaseStep - 1)) == 0) {
      if (!keeps_text(off, s)) releaser.advance(base);
      releaser.src->populate(base, base + std::min(n - off, kReleaseStep));  // this pass maps the pages first
    }
    const char* window = base;
    if (avail < kWindowBytes) {  // the chunk's last bytes: the vectors read a whole window
      std::memcpy(pad, base, avail);
      std::memset(pad + avail, 0, kWindowBytes - avail);
      window = pad;
    }
    switch (scan_plain_window(d, window, base, avail, s)) {
      case ScanResult::Plain: break;
      case ScanResult::NotPlain: return false;
      case ScanResult::TooWide: c.too_wide_at = static_cast<std::size_t>(s.too_wide_row - p); return true;
    }
  }
  if (s.cr_carry || s.in_quote) return false;
  if (s.row_start < end && (s.open_delims || !blank_row(s.row_start, end, d.delim))) {  // no LF at the end
    ++s.rows;
    if (s.open_delims + 1 > s.max_fields) {
      if (s.open_delims + 1 > kMaxColumns) {
        c.too_wide_at = static_cast<std::size_t>(s.row_start - p);
        return true;
      }
      s.max_fields = s.open_delims + 1;
    }
  }
  if (!keeps_text(n, s)) releaser.finish(end);
  c.plain = true;
  c.quoted = s.quoted;
  c.non_ascii = s.high;
  c.rows = s.rows;
  c.max_fields = s.max_fields;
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
    if (c.too_wide_at) {
      *c.too_wide_at += b;
      releaser.finish(text.data() + e);
    }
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
