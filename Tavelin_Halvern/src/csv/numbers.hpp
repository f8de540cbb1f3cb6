#pragma once
// The typer's number readers. The hot ones are inline: the typing pass calls them for every
// cell. Whole numbers take an optional sign and surrounding blanks; decimals of up to 19
// significant digits are read exactly by Clinger's fast path or the Eisel-Lemire product,
// everything else goes to std::from_chars.

#include <array>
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

// Zeros before the first significant digit carry no precision: they are not counted against
// the 19 digits a 64-bit mantissa holds.
inline const char* skip_zeros(const char* p, const char* e) {
  while (p < e && *p == '0') ++p;
  return p;
}

/// 5^q for q in [kPow5Min, kPow5Max] as a 128-bit mantissa with its top bit set, cut short
/// (never above the exact value): 5^q = (hi * 2^64 + lo + f) * 2^e2 with 0 <= f < 1.
struct Pow5 {
  std::uint64_t hi, lo;
  std::int32_t e2;
};
inline constexpr int kPow5Min = -342, kPow5Max = 308;
extern const std::array<Pow5, kPow5Max - kPow5Min + 1> kPow5;

// m * 10^q correctly rounded, for 1 <= m < 2^64 and q in [kPow5Min, kPow5Max], from one 64 x 128
// bit product with 5^q (the Eisel-Lemire method). The product is at most two units of its last
// bit below the exact one, so it decides the rounding unless the bits below the result's last
// bit are all zeros or all ones to within that error; those cases, results that are subnormal
// and results beyond the largest double are left to the caller (false).
inline bool eisel_lemire(std::uint64_t m, int q, bool neg, double& out) {
#if defined(__SIZEOF_INT128__)
  using U128 = unsigned __int128;
  const Pow5& t = kPow5[static_cast<std::size_t>(q - kPow5Min)];
  const int lz = __builtin_clzll(m);
  const std::uint64_t w = m << lz;
  const U128 p1 = static_cast<U128>(w) * t.hi, p2 = static_cast<U128>(w) * t.lo;
  std::uint64_t hi = static_cast<std::uint64_t>(p1 >> 64), lo = static_cast<std::uint64_t>(p1);
  const std::uint64_t carry_in = static_cast<std::uint64_t>(p2 >> 64);
  lo += carry_in;
  hi += lo < carry_in;
  // hi:lo lies in [2^126, 2^128): keep 54 bits (the double's 53 and one for rounding).
  const int upper = static_cast<int>(hi >> 63);
  const int shift = upper + 9;
  const std::uint64_t below_mask = (std::uint64_t{1} << shift) - 1;
  std::uint64_t mant = hi >> shift;
  const std::uint64_t below = hi & below_mask;
  // Up to 5^55 the 128 bits are exact and so is the product, its lowest word included: then a
  // tie is known for what it is.
  const bool exact_power = q >= 0 && q <= 55;
  if (exact_power) {
    if (below == 0 && lo == 0 && static_cast<std::uint64_t>(p2) == 0)
      mant = (mant >> 1) + ((mant >> 1) & 1 & mant);  // on the rounding bit exactly: to even
    else
      mant = (mant >> 1) + (mant & 1);
  } else {
    if ((below | lo) == 0 || (below == below_mask && lo >= ~std::uint64_t{0} - 1)) return false;
    mant = (mant >> 1) + (mant & 1);
  }
  // value = mant * 2^(exp2 - 52) with mant in [2^52, 2^53]
  int exp2 = 53 + 64 + shift + 64 + t.e2 + q - lz;
  if (exp2 + 1023 <= 0) return false;  // subnormal: rounded at fewer bits
  if (mant == std::uint64_t{1} << 53) {
    mant >>= 1;
    ++exp2;
  }
  if (exp2 + 1023 >= 2047) return false;
  const std::uint64_t bits = (static_cast<std::uint64_t>(neg) << 63) |
                             (static_cast<std::uint64_t>(exp2 + 1023) << 52) |
                             (mant & ((std::uint64_t{1} << 52) - 1));
  std::memcpy(&out, &bits, 8);
  return true;
#else
  (void)m, (void)q, (void)neg, (void)out;
  return false;
#endif
}

// The parts of a decimal: digits, an optional point and digits, an optional exponent. With
// kSkipZeros, zeros before the first significant digit are not counted against the 19 digits a
// 64-bit mantissa holds (the common path counts them: a second look is cheaper than the test).
struct DecimalParts {
  std::uint64_t m = 0;
  int exp10 = 0;
};
enum class Parsed : std::uint8_t { Ok, NotDecimal, TooManyDigits };

template <bool kSkipZeros>
[[gnu::always_inline]] inline Parsed parse_decimal(const char* p, const char* e, DecimalParts& d) {
  std::uint64_t m = 0;
  int total = 0, exp10 = 0;
  const char* int_start = p;
  if (kSkipZeros) p = skip_zeros(p, e);
  // An integer part has a few digits, mostly: they are read one at a time (a failed test of eight
  // bytes would cost more), a longer run goes on eight at a time.
  int int_digits = 0;
  for (; int_digits < 4 && p < e && static_cast<unsigned>(*p - '0') <= 9; ++p, ++int_digits)
    m = m * 10 + static_cast<unsigned>(*p - '0');
  total = int_digits;
  if (int_digits == 4) int_digits += read_digits(p, e, m, total);
  if (total > 19) return Parsed::TooManyDigits;
  const bool any_int = kSkipZeros ? p != int_start : int_digits != 0;
  bool any_frac = false;
  if (p < e && *p == '.') {
    ++p;
    const char* frac_start = p;
    if (kSkipZeros && m == 0) p = skip_zeros(p, e);
    read_digits(p, e, m, total);
    if (total > 19) return Parsed::TooManyDigits;
    any_frac = p != frac_start;
    exp10 = -static_cast<int>(p - frac_start);
  }
  if (!any_int && !any_frac) return Parsed::NotDecimal;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < e && (*p == '-' || *p == '+')) eneg = *p++ == '-';
    if (p == e) return Parsed::NotDecimal;
    int x = 0;
    for (; p < e && static_cast<unsigned>(*p - '0') <= 9; ++p) {
      if (x > 1000) return Parsed::NotDecimal;
      x = x * 10 + (*p - '0');
    }
    exp10 += eneg ? -x : x;
  }
  if (p != e) return Parsed::NotDecimal;
  d.m = m;
  d.exp10 = exp10;
  return Parsed::Ok;
}

// Clinger's fast path: a decimal of at most 2^53 in its digits and a power of ten of at most 22
// is one exact multiplication or division, hence correctly rounded.
[[gnu::always_inline]] inline bool clinger(DecimalParts d, bool neg, double& out) {
  if (d.m > (std::uint64_t{1} << 53) || d.exp10 < -22 || d.exp10 > 22) return false;
  double v = static_cast<double>(d.m);
  v = d.exp10 < 0 ? v / kPow10[-d.exp10] : v * kPow10[d.exp10];
  out = neg ? -v : v;
  return true;
}

/// The decimals that Clinger's path does not take: by the Eisel-Lemire product (zero whatever its
/// exponent), after a second look that skips leading zeros when more than 19 digits came.
bool wide_decimal(const char* p, const char* e, bool neg, double& out);
bool wide_decimal(std::uint64_t m, int exp10, bool neg, double& out);

// A decimal of at most 19 significant digits: Clinger's fast path when it applies, else the
// Eisel-Lemire product. Anything else (more digits, a rounding the product cannot decide, a
// subnormal or out-of-range result, and every text that is not plain digits, point and
// exponent) is left to std::from_chars.
[[gnu::always_inline]] inline bool fast_decimal(const char* p, const char* e, bool neg, double& out) {
  DecimalParts d;
  switch (parse_decimal<false>(p, e, d)) {
    case Parsed::Ok: break;
    case Parsed::NotDecimal: return false;
    case Parsed::TooManyDigits: return wide_decimal(p, e, neg, out);
  }
  if (clinger(d, neg, out)) return true;
  return wide_decimal(d.m, d.exp10, neg, out);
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
