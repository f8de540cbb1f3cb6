/*
 * Checks print_file_summary's exact report for a file holding float, all-NaN, integer, float32 and
 * bool variables, with stats on and then with stats off and a limited name list. It also pins down
 * how shown_name_count treats zero, negative and oversized limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

using namespace Tavelin_Halvern;

TEST(FileSummary, LinesStatsAndNameLimit) {
  const double inf = std::numeric_limits<double>::infinity();
  ParquetDataFile f;
  f.path = "data//run.parquet";
  auto add = [&](const std::string& n, Array a) {
    f.variables.insert_or_assign(n, a);
    f.variable_names.push_back(n);
  };
  add("x", Array::from_vector(std::vector<double>{1.0, std::nan(""), inf}));
  add("n", Array::from_vector(std::vector<double>{std::nan("")}));
  add("i", Array::from_vector(std::vector<std::int16_t>{-3, 7}));
  add("f", Array::from_vector(std::vector<float>{0.1f, 2.5f}));
  add("b", Array::from_vector(std::vector<bool>{true}));
  std::ostringstream out;
  // Default options include stats: numeric vectors with at least one non-NaN value get min, max
  // and nan count, while the all-NaN vector and the bool vector get none.
  print_file_summary(f, {}, out);
  EXPECT_EQ(out.str(),
            "File: data/run.parquet\n"
            "  samples   : 3\n"
            "  variables : 5\n"
            "  names     :\n"
            "    - x: shape=(3,), dtype=float64, min=1.0, max=inf, nan=1\n"
            "    - n: shape=(1,), dtype=float64\n"
            "    - i: shape=(2,), dtype=int16, min=-3, max=7, nan=0\n"
            "    - f: shape=(2,), dtype=float32, min=0.1, max=2.5, nan=0\n"
            "    - b: shape=(1,), dtype=bool\n");
  // The CSV form leaves infinities out.
  EXPECT_EQ(vector_stats(f.get("x"), true), ", min=1.0, max=1.0, nan=1");

  std::ostringstream limited;
  // A negative limit hides that many names from the end: 5 variables with -3 show 2 (x and n) and
  // then "... (3 more)".
  print_file_summary(f, {.include_stats = false, .max_names = -3}, limited);
  EXPECT_NE(limited.str().find("    - n: shape=(1,), dtype=float64\n    ... (3 more)\n"), std::string::npos);
  EXPECT_EQ(shown_name_count(3, 0), 0u);
  // The same rule clamps at zero: 3 names with -5 would be -2, so none are shown; 0 also shows
  // none and 10 is capped at 3.
  EXPECT_EQ(shown_name_count(3, -5), 0u);
  EXPECT_EQ(shown_name_count(3, 10), 3u);
}
