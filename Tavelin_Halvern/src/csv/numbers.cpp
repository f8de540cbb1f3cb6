// The typer's readers of missing words and floating numbers.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>

#include "csv/numbers.hpp"
#include "csv/table_reader.hpp"

namespace Tavelin_Halvern::csv_detail {

// ---- powers of five --------------------------------------------------------------------------
// Made by the compiler with exact integer arithmetic on 32-bit limbs: 5^q by repeated
// multiplication for q >= 0; for q < 0, floor(2^960 / 5^n) by repeated division (the floor of a
// floor is the floor of the whole quotient), whose 128 leading bits are then floor(2^s / 5^n)
// for the s that puts the top bit at 127.

namespace {

constexpr int kLimbs = 32;  // 1024 bits: 5^308 needs 716, 2^960 / 5^342 keeps 166
using Big = std::array<std::uint32_t, kLimbs>;

constexpr int bit_length(const Big& a) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (a[static_cast<std::size_t>(i)])
      return 32 * i + 32 - std::countl_zero(a[static_cast<std::size_t>(i)]);
  return 0;
}

// Bits [from, from + 64) of a; bits below 0 read as zeros.
constexpr std::uint64_t bits_at(const Big& a, int from) {
  std::uint64_t r = 0;
  for (int b = 63; b >= 0; --b) {
    const int i = from + b;
    const std::uint64_t bit = i < 0 ? 0 : (a[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1;
    r = (r << 1) | bit;
  }
  return r;
}

constexpr Pow5 leading_bits(const Big& a, int e2_of_unit) {
  const int n = bit_length(a);
  return Pow5{bits_at(a, n - 64), bits_at(a, n - 128), n - 128 + e2_of_unit};
}

constexpr std::array<Pow5, kPow5Max - kPow5Min + 1> make_pow5() {
  std::array<Pow5, kPow5Max - kPow5Min + 1> t{};
  Big a{};
  a[0] = 1;
  for (int q = 0; q <= kPow5Max; ++q) {
    t[static_cast<std::size_t>(q - kPow5Min)] = leading_bits(a, 0);
    std::uint64_t carry = 0;
    for (auto& limb : a) {
      const std::uint64_t v = std::uint64_t{limb} * 5 + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
  }
  Big r{};
  r[960 / 32] = std::uint32_t{1} << (960 % 32);
  for (int n = 1; n <= -kPow5Min; ++n) {
    std::uint64_t rem = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      const std::uint64_t v = (rem << 32) | r[static_cast<std::size_t>(i)];
      r[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(v / 5);
      rem = v % 5;
    }
    t[static_cast<std::size_t>(-n - kPow5Min)] = leading_bits(r, -960);
  }
  return t;
}

constexpr auto kPow5Table = make_pow5();
constexpr const Pow5& pow5(int q) { return kPow5Table[static_cast<std::size_t>(q - kPow5Min)]; }

static_assert(pow5(0).hi == std::uint64_t{1} << 63 && pow5(0).lo == 0 && pow5(0).e2 == -127);
static_assert(pow5(1).hi == std::uint64_t{5} << 61 && pow5(1).lo == 0 && pow5(1).e2 == -125);
static_assert(pow5(-1).hi == 0xCCCCCCCCCCCCCCCCull && pow5(-1).lo == 0xCCCCCCCCCCCCCCCCull && pow5(-1).e2 == -130);
// 5^27 is the last power that fits in 64 bits: its mantissa is the number itself, shifted.
static_assert(pow5(27).hi == 7450580596923828125ull << 1 && pow5(27).lo == 0 && pow5(27).e2 == -65);
// Every mantissa has its top bit set, and the exponents step by floor or ceiling of log2 5.
constexpr bool normalized() {
  for (int q = kPow5Min; q <= kPow5Max; ++q) {
    if (!(pow5(q).hi >> 63)) return false;
    if (q > kPow5Min && (pow5(q).e2 - pow5(q - 1).e2 < 2 || pow5(q).e2 - pow5(q - 1).e2 > 3)) return false;
  }
  return true;
}
static_assert(normalized());

}  // namespace

constexpr std::array<Pow5, kPow5Max - kPow5Min + 1> kPow5 = kPow5Table;

bool wide_decimal(std::uint64_t m, int exp10, bool neg, double& out) {
  if (m == 0) {
    out = neg ? -0.0 : 0.0;
    return true;
  }
  if (exp10 < kPow5Min || exp10 > kPow5Max) return false;
  return eisel_lemire(m, exp10, neg, out);
}

bool wide_decimal(const char* p, const char* e, bool neg, double& out) {
  DecimalParts d;
  if (parse_decimal<true>(p, e, d) != Parsed::Ok) return false;
  return clinger(d, neg, out) || wide_decimal(d.m, d.exp10, neg, out);
}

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

const std::vector<std::string>& default_missing_words() {
  static const std::vector<std::string> words{"#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN",
                                              "-nan", "1.#IND",   "1.#QNAN", "<NA>",  "N/A",     "NA",
                                              "NULL", "NaN",      "None",    "n/a",   "nan",     "null"};
  return words;
}

namespace {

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

}  // namespace Tavelin_Halvern::csv_detail
