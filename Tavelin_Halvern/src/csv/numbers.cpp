// The typer's readers of missing words and floating numbers.

#include <algorithm>
#include <charconv>

#include "csv/numbers.hpp"
#include "csv/table_reader.hpp"

namespace Tavelin_Halvern::csv_detail {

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
