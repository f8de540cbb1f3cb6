#pragma once
// The typer's number readers. The hot ones are inline: the typing pass calls them for every
// cell. Whole numbers take an optional sign and surrounding blanks; decimals first try Clinger's
// fast path (one exact multiplication or division), everything else goes to std::from_chars.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace Tavelin_Halvern::csv_detail {

inline bool blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view strip_blanks(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  return v.substr(b, e - b);
}

inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether the eight bytes at p are all ASCII digits.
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

}  // namespace Tavelin_Halvern::csv_detail
