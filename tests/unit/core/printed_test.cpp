/*
 * Checks the exact text the library prints for values. It covers floats at double and single
 * width, complex numbers, booleans, integers and nanosecond timestamps, then quoted strings,
 * lists, maps, shapes and dtype names, and finally normalised paths and label lines. Each case
 * compares one function's output with a literal string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

using namespace Tavelin_Halvern;

TEST(PrintedForms, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1000.0, "1000.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {std::nan(""), "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.5e-7, "2.5e-07"},
  };
  // The cases mark where the form switches: 1e15 stays fixed with a trailing ".0" but 1e16 goes to
  // an exponent, and 0.0001 stays fixed while 1e-05 and 2.5e-07 use a two-digit exponent; the
  // signs of NaN-free zeros and infinities are kept.
  for (auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
}

TEST(PrintedForms, Float32ShortestAtItsOwnWidth) {
  EXPECT_EQ(format_float32(0.1f), "0.1");
  // 16777216 is printed in full with ".0", so the float form stays fixed at this size as the
  // double form does.
  EXPECT_EQ(format_float32(16777216.0f), "16777216.0");
  EXPECT_EQ(format_float32(1e-5f), "1e-05");
  EXPECT_EQ(format_float32(3.4028235e38f), "3.4028235e+38");
}

TEST(PrintedForms, ComplexBoolIntDatetime) {
  EXPECT_EQ(format_complex({1, 2}), "(1+2j)");
  EXPECT_EQ(format_complex({1.5, -0.5}), "(1.5-0.5j)");
  // A +0 real part drops the real term and the parentheses, while the -0.0 case below keeps both,
  // so the sign of a zero real part decides the shape.
  EXPECT_EQ(format_complex({0, 2}), "2j");
  EXPECT_EQ(format_complex({-0.0, 2}), "(-0+2j)");
  EXPECT_EQ(format_complex({1e20, 1}), "(1e+20+1j)");
  EXPECT_EQ(format_bool(true), "True");
  EXPECT_EQ(format_bool(false), "False");
  EXPECT_EQ(format_int(-42), "-42");
  EXPECT_EQ(format_datetime_ns(0), "1970-01-01T00:00:00.000000000");
  EXPECT_EQ(format_datetime_ns(1704164645123456789LL), "2024-01-02T03:04:05.123456789");
  EXPECT_EQ(format_datetime_ns(-1), "1969-12-31T23:59:59.999999999");
  EXPECT_EQ(format_datetime_ns(kNaT), "NaT");
}

TEST(PrintedForms, QuotedListMapShape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"time", "'time'"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"tab\there", "'tab\\there'"},
      {"back\\slash", "'back\\\\slash'"},
      {"nl\n", "'nl\\n'"},
      {"\x01", "'\\x01'"},
      {"Grüße", "'Grüße'"},
      {"", "''"},
  };
  // A text with a single quote and no double quote is wrapped in double quotes; once both appear,
  // single quotes are used and the inner single quote is escaped; control characters become
  // escapes and non-ASCII text passes through unchanged.
  for (auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
  EXPECT_EQ(list_form({"time", "pressure"}), "['time', 'pressure']");
  EXPECT_EQ(list_form({}), "[]");
  StructMap m;
  m.insert_or_assign("x", Value(std::int64_t{1000}));
  m.insert_or_assign("y_0", Value(std::int64_t{500}));
  m.insert_or_assign("name", Value("a"));
  // The map prints in insertion order (x, y_0, name), not sorted by key.
  EXPECT_EQ(map_form(m), "{'x': 1000, 'y_0': 500, 'name': 'a'}");
  // A one-element shape keeps a trailing comma, as a one-element tuple does; an empty shape prints
  // "()".
  EXPECT_EQ(shape_form({100}), "(100,)");
  EXPECT_EQ(shape_form({2, 3}), "(2, 3)");
  EXPECT_EQ(shape_form({}), "()");
  EXPECT_EQ(dtype_name(DType::Unicode, 5), "<U5");
  EXPECT_EQ(dtype_name(DType::DateTime64ns), "datetime64[ns]");
}

TEST(PrintedForms, PathsAndLabels) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b/./c/", "a/b/c"}, {"./a", "a"}, {"", "."}, {".", "."}, {"/", "/"}, {"/x//y", "/x/y"}, {"../a", "../a"},
  };
  // Repeated slashes and "." parts collapse, a trailing slash is dropped, an empty path becomes
  // ".", and a leading ".." is kept.
  for (auto& c : cases) EXPECT_EQ(path_text(c.in), c.out) << c.in;
  // The label is padded to the width 12 before " : ", after a two-space indent.
  EXPECT_EQ(label_line("samples", 12, "5"), "  samples     : 5");
}
