// The typer's decimal reader against std::from_chars, which is correctly rounded: every text it
// reads must give the same bits.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "csv/numbers.hpp"
#include "csv/table_reader.hpp"

using namespace Tavelin_Halvern;

namespace {

std::uint64_t bits_of(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// What std::from_chars makes of the whole text, if it reads it all in range.
bool reference(const std::string& s, double& out) {
  const char* b = s.data();
  if (!s.empty() && s[0] == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, s.data() + s.size(), out, std::chars_format::general);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// parse_float64 agrees with the reference bit for bit (the sign of zero included).
void expect_same(const std::string& s) {
  double want = 0, got = 0;
  ASSERT_TRUE(reference(s, want)) << s;
  ASSERT_TRUE(csv_detail::parse_float64(s, got)) << s;
  EXPECT_EQ(bits_of(got), bits_of(want)) << s << ": got " << got << ", want " << want;
}

}  // namespace

TEST(CsvNumbers, HardCasesMatchFromChars) {
  const char* cases[] = {
      // ties between two doubles, above 2^53 and in the fraction
      "9007199254740993", "9007199254740995", "9007199254740993.0", "18014398509481986", "18014398509481990",
      "4503599627370497.5", "4503599627370496.5", "9007199254740992.000000000000000001",
      "1.00000000000000011102230246251565404236316680908203125",  // 1 + 2^-53 exactly: to even
      "1.00000000000000011102230246251565404236316680908203126",  // just above: up
      "18014398509481985e0", "7.2057594037927933e16", "1.8446744073709552e19",
      // 17 significant digits, as shortest round-trip printing writes them
      "0.30000000000000004", "0.1", "1.0000000000000002", "0.9999999999999999", "3.141592653589793",
      "2.718281828459045", "1.7976931348623157e308", "4.9406564584124654e-324", "2.2250738585072014e-308",
      "123456.78901234567", "-98765.432109876543", "6.02214076e23", "1.602176634e-19", "299792458.00000001",
      // 19 and 20 digits, and 19 after leading zeros
      "1234567890123456789", "9999999999999999999", "12345678901234567890", "99999999999999999999",
      "0.1234567890123456789", "0.0000000000000000000001234567890123456789", "00000000000000000000001.5",
      "000.000000000000000000000000000000000000000000000000000000001", "1234567890.123456789",
      // subnormals and the edges of the range
      "2.2250738585072011e-308", "2.2250738585072012e-308", "2.225073858507201e-308", "4.9e-324", "5e-324",
      "1e-320", "4.35679e-319", "2.4703282292062328e-324", "1.7976931348623158e308", "8.988465674311579e307",
      "1e308", "1e-307", "1e-308", "1e-323",
      // powers of ten past Clinger's 22 and the table's edges
      "1e23", "9.999999999999999e22", "1e22", "1e-22", "1e-23", "3e-27", "7e55", "7e56", "1e300", "1e-300",
      "12345678901234567e-330", "1234567890123456789e-341", "3e-324",
      // signs, points and exponent spellings
      "-0.0", "-0", "+1.5", "-1.5e+10", "1.E5", ".5", "5.", "-.25e-3", "1e0000000000000000000005", "0e999",
      "-0e-999", "0.000", "1.5E-07"};
  for (const char* c : cases) expect_same(c);
}

TEST(CsvNumbers, OutOfRangeKeepsItsReading) {
  // Beyond the largest double a number is text; below the smallest it is zero of its sign.
  double d = 1;
  EXPECT_FALSE(csv_detail::parse_float64("1.7976931348623159e308", d));
  EXPECT_FALSE(csv_detail::parse_float64("-1e400", d));
  EXPECT_FALSE(csv_detail::parse_float64("123456789012345678901234567890e300", d));
  ASSERT_TRUE(csv_detail::parse_float64("2.4703282292062327e-324", d));
  EXPECT_EQ(bits_of(d), bits_of(0.0));
  ASSERT_TRUE(csv_detail::parse_float64("-1e-400", d));
  EXPECT_EQ(bits_of(d), bits_of(-0.0));
  for (const char* no : {"", "-", "+", ".", "e5", "1e", "1e+", "1.5.2", "1,5", "--1", "+-1", "nan", "0x10", "1e5x"})
    EXPECT_FALSE(csv_detail::parse_float64(no, d)) << no;
}

TEST(CsvNumbers, ProductDecidesOrdinaryLongDecimals) {
  // The 128-bit product, not the slow path, reads the digits shortest printing writes.
  for (const char* s : {"0.30000000000000004", "123456.78901234567", "6.02214076e35", "1e-300", "1234567890123456789",
                        "-98765.432109876543", "18014398509481990"}) {
    const bool neg = s[0] == '-';
    double d = 0, want = 0;
    ASSERT_TRUE(csv_detail::fast_decimal(s + neg, s + std::strlen(s), neg, d)) << s;
    ASSERT_TRUE(reference(s, want));
    EXPECT_EQ(bits_of(d), bits_of(want)) << s;
  }
}

TEST(CsvNumbers, RandomTextsMatchFromChars) {
  std::mt19937_64 rng(20260512);
  char buf[64];
  // Doubles of every magnitude printed with 15 to 17 significant digits.
  for (int i = 0; i < 200000; ++i) {
    double x;
    std::uint64_t b = rng();
    std::memcpy(&x, &b, 8);
    if (!std::isfinite(x)) continue;
    std::snprintf(buf, sizeof buf, "%.*g", 15 + static_cast<int>(rng() % 3), x);
    expect_same(buf);
    if (HasFailure()) return;
  }
  // Digit strings of 1 to 20 digits with a point anywhere and exponents over the whole range.
  std::uniform_int_distribution<int> ndig(1, 20), exp10(-345, 310);
  for (int i = 0; i < 200000; ++i) {
    std::string s = rng() % 2 ? "-" : "";
    const int n = ndig(rng);
    std::string digits;
    for (int k = 0; k < n; ++k) digits += static_cast<char>('0' + rng() % 10);
    const int point = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
    s += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    if (rng() % 4) s += "e" + std::to_string(exp10(rng));
    double want;
    if (!reference(s, want)) continue;  // out of range: the cases above
    expect_same(s);
    if (HasFailure()) return;
  }
  // Ties and near-ties: midpoints between doubles above 2^53 and their neighbours, in full.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t m = (std::uint64_t{1} << 52) | (rng() >> 12);  // 53 bits: a double's mantissa
    const int e = 1 + static_cast<int>(rng() % 11);
    const std::uint64_t mid = (m << e) + (std::uint64_t{1} << (e - 1));
    for (std::uint64_t w : {mid - 1, mid, mid + 1}) {
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(w));
      expect_same(buf);
    }
    if (HasFailure()) return;
  }
}
