#pragma once
// The structural index of delimited text: bitmasks of the bytes that matter (delimiters, line
// feeds, carriage returns, quotes, the comment byte, bytes >= 0x80), made a window at a time by
// the widest vector unit the processor has (chosen at run time, so the build needs no flags for
// one CPU). Bit i of word w stands for byte 64 w + i of the window.
//
// Quotes: the running XOR of the quote bits (prefix XOR) is set from an opening quote up to its
// closing one, so delimiters and line feeds under it are not structural. A doubled quote inside
// a quoted field toggles it off and on again, which leaves the field's extent right.

#include <cstddef>
#include <cstdint>

namespace Tavelin_Halvern::csv_detail {

inline constexpr std::size_t kWindowBytes = 4096;
inline constexpr std::size_t kWindowWords = kWindowBytes / 64;

/// Bit i set where bits 0..i of q hold an odd number of ones.
inline std::uint64_t prefix_xor(std::uint64_t q) {
  q ^= q << 1;
  q ^= q << 2;
  q ^= q << 4;
  q ^= q << 8;
  q ^= q << 16;
  q ^= q << 32;
  return q;
}

/// The masks of one window, kWindowWords words each.
struct WindowMasks {
  std::uint64_t delim[kWindowWords], lf[kWindowWords], cr[kWindowWords], quote[kWindowWords],
      comment[kWindowWords], high[kWindowWords];
};

/// The masks of the first `words` words of a window, a byte at a time: what the vector kernels
/// compute, for processors without a vector unit Highway uses (and for the tests).
inline void byte_masks(const char* window, std::size_t words, unsigned char delim, unsigned comment, WindowMasks& m) {
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t d = 0, lf = 0, cr = 0, q = 0, cm = 0, hi = 0;
    for (unsigned i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(window[64 * w + i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (c == delim) d |= bit;
      if (c == '\n') lf |= bit;
      if (c == '\r') cr |= bit;
      if (c == '"') q |= bit;
      if (c == comment) cm |= bit;
      if (c >= 0x80) hi |= bit;
    }
    m.delim[w] = d;
    m.lf[w] = lf;
    m.cr[w] = cr;
    m.quote[w] = q;
    m.comment[w] = cm;
    m.high[w] = hi;
  }
}

/// Whether text[a, b) holds nothing but blanks and CRs: a blank line, which is no row.
inline bool blank_row(const char* a, const char* b, unsigned char delim) {
  for (; a < b; ++a)
    if (!((*a == ' ' && delim != ' ') || (*a == '\t' && delim != '\t') || *a == '\r')) return false;
  return true;
}

/// What the counting scan carries from one window to the next.
struct PlainScan {
  const char* chunk_start = nullptr;  ///< where fields may start without a delimiter before them
  const char* row_start = nullptr;    ///< the first byte of the open row
  std::size_t rows = 0, max_fields = 0;
  std::size_t open_delims = 0;        ///< delimiters so far in the open row
  std::uint64_t in_quote = 0;         ///< all ones while a quoted field runs on into the next word
  bool cr_carry = false;              ///< the last byte of the previous word is a CR outside quotes
  bool close_carry = false;           ///< ... a closing quote
  bool start_carry = true;            ///< ... a delimiter or LF outside quotes: a field starts next
  bool high = false;                  ///< a byte >= 0x80 was seen
  bool quoted = false;                ///< a quote was seen
  const char* too_wide_row = nullptr; ///< the start of a row with more than the allowed fields
};

/// The counting pass's parameters for one dialect.
struct PlainDialect {
  unsigned char delim = ',';
  unsigned comment = 256;  ///< the comment byte, or 256 for none
  bool skip_spaces = true; ///< spaces before a field's opening quote belong to no field
  std::size_t max_fields = 0;
};

enum class ScanResult : std::uint8_t { Plain, NotPlain, TooWide };

/// Counts rows and fields of text[0, n) (n <= kWindowBytes; `window` holds kWindowBytes readable
/// bytes, those from n on ignored), continuing `s`. NotPlain: the text needs the character
/// tokenizer (a comment outside quotes, a CR not followed by LF, a quote that does not open or
/// close a field the way the bitmask tokenizer reads it). TooWide: `s.too_wide_row` has more
/// fields than allowed. `text` is where the window's bytes lie in the chunk (window may be a
/// padded copy of them).
ScanResult scan_plain_window(const PlainDialect& d, const char* window, const char* text, std::size_t n,
                             PlainScan& s);

/// For the tokenizers: the delimiters and line feeds of a window (delim_lf) and its quotes,
/// kWindowWords words each, from kWindowBytes readable bytes.
void structural_window(const char* window, unsigned char delim, std::uint64_t* delim_lf, std::uint64_t* quote);

}  // namespace Tavelin_Halvern::csv_detail
