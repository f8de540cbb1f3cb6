/*
 * Builds the text summary of one data file: a header with its path and its sample and variable
 * counts, then one line per variable name with shape, dtype and, optionally, min/max/nan
 * statistics. print_file_summary writes the header and hands the names to print_name_lines.
 * print_name_lines cuts the list with shown_name_count and formats each entry with name_line.
 * name_line appends vector_stats, which switches on the dtype to a per-type template and returns
 * an empty string for types without statistics.
 */
#include "Tavelin_Halvern/summary.hpp"

#include <cmath>
#include <complex>

#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern {

// No limit shows all n names, and a non-negative limit caps at m. A negative limit keeps all but
// the last -m. With n=10: m=4 gives 4, m=-3 gives 7, m=-12 gives 0.
std::size_t shown_name_count(std::size_t n, std::optional<long long> max_names) {
  if (!max_names) return n;
  long long m = *max_names;
  if (m >= 0) return std::min<std::size_t>(n, static_cast<std::size_t>(m));
  std::size_t drop = static_cast<std::size_t>(-m);
  return drop >= n ? 0 : n - drop;
}

namespace {

// NaNs are counted and never enter min/max. With finite_only, infinities are skipped too. For {1,
// inf, NaN}: false gives min=1, max=inf, nan=1; true gives min=1, max=1, nan=1.
template <class T>
std::string float_stats(const T* v, std::size_t n, bool finite_only) {
  std::size_t nan = 0;
  bool any = false, any_finite = false;
  T lo{}, hi{};
  for (std::size_t i = 0; i < n; ++i) {
    T x = v[i];
    if (std::isnan(x)) {
      ++nan;
      continue;
    }
    bool finite = std::isfinite(x);
    any_finite |= finite;
    if (finite_only && !finite) continue;
    if (!any) {
      lo = hi = x;
      any = true;
    } else {
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
  }
  // Returns nothing when no value is finite, so an all-infinity or all-NaN array prints no
  // statistics even when finite_only is false.
  if (!any || !any_finite) return "";
  // Chooses the formatter by element type, so float elements are not widened to double before
  // formatting.
  auto f = [](T x) {
    if constexpr (std::is_same_v<T, float>)
      return format_float32(x);
    else
      return format_float(x);
  };
  return ", min=" + f(lo) + ", max=" + f(hi) + ", nan=" + std::to_string(nan);
}

// Integers have no NaN, so nan is always 0; an empty array gives no statistics.
template <class T>
std::string int_stats(const T* v, std::size_t n) {
  if (n == 0) return "";
  T lo = v[0], hi = v[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
  }
  // std::to_string promotes int8_t and uint8_t to int, so they print as numbers, not characters.
  return ", min=" + std::to_string(lo) + ", max=" + std::to_string(hi) + ", nan=0";
}

// Elements with a NaN in either part are left out of min/max.
template <class T>
std::string complex_stats(const std::complex<T>* v, std::size_t n) {
  // Ordered as numpy orders complex numbers: by real part, then imaginary part.
  auto less = [](std::complex<T> a, std::complex<T> b) {
    // For example (1,5) < (2,0) by real part, and (1,2) < (1,3) by imaginary part.
    return a.real() < b.real() || (a.real() == b.real() && a.imag() < b.imag());
  };
  bool any = false;
  std::complex<T> lo, hi;
  for (std::size_t i = 0; i < n; ++i) {
    auto x = v[i];
    if (std::isnan(x.real()) || std::isnan(x.imag())) continue;
    if (!any) {
      lo = hi = x;
      any = true;
    } else {
      if (less(x, lo)) lo = x;
      if (less(hi, x)) hi = x;
    }
  }
  if (!any) return "";
  auto f = [](std::complex<T> x) { return format_complex({double(x.real()), double(x.imag())}); };
  return ", min=" + f(lo) + ", max=" + f(hi) + ", nan=0";
}

}  // namespace

// finite_only reaches only the float types; Bool, datetime, text, bytes and object arrays fall to
// the default and get no statistics.
std::string vector_stats(const Array& a, bool finite_only) {
  const std::size_t n = a.size();
  switch (a.dtype()) {
    case DType::Float64: return float_stats(a.data<double>(), n, finite_only);
    case DType::Float32: return float_stats(a.data<float>(), n, finite_only);
    case DType::Complex64: return complex_stats(a.data<std::complex<float>>(), n);
    case DType::Complex128: return complex_stats(a.data<std::complex<double>>(), n);
    case DType::Int8: return int_stats(a.data<std::int8_t>(), n);
    case DType::Int16: return int_stats(a.data<std::int16_t>(), n);
    case DType::Int32: return int_stats(a.data<std::int32_t>(), n);
    case DType::Int64: return int_stats(a.data<std::int64_t>(), n);
    case DType::UInt8: return int_stats(a.data<std::uint8_t>(), n);
    case DType::UInt16: return int_stats(a.data<std::uint16_t>(), n);
    case DType::UInt32: return int_stats(a.data<std::uint32_t>(), n);
    case DType::UInt64: return int_stats(a.data<std::uint64_t>(), n);
    default: return "";
  }
}

std::string name_line(const std::string& name, const Array& a, bool include_stats, bool finite_only) {
  // Produces, for example, "    - x: shape=..., dtype=float64, min=..., max=..., nan=0".
  std::string line = "    - " + name + ": shape=" + shape_form(a.shape()) + ", dtype=" + a.dtype_name();
  if (include_stats) line += vector_stats(a, finite_only);
  return line;
}

void print_name_lines(const std::vector<std::string>& names, const VariableMap& variables, bool include_stats,
                      std::optional<long long> max_names, bool finite_only, std::ostream& out) {
  std::size_t shown = shown_name_count(names.size(), max_names);
  for (std::size_t i = 0; i < shown; ++i) {
    // A name with no array in the map prints nothing but still uses one of the shown slots.
    if (const Array* a = variables.find(names[i])) out << name_line(names[i], *a, include_stats, finite_only) << '\n';
  }
  // The remainder counts the names cut off by the limit, not the names that had no array.
  if (shown < names.size()) out << "    ... (" << names.size() - shown << " more)\n";
}

void print_file_summary(const ParquetDataFile& item, const FileSummaryOptions& options, std::ostream& out) {
  out << "File: " << path_text(item.path) << '\n';
  out << "  samples   : " << item.n_samples() << '\n';
  out << "  variables : " << item.n_variables() << '\n';
  out << "  names     :\n";
  // The file summary always passes finite_only=false, so infinities can appear as min or max.
  print_name_lines(item.variable_names, item.variables, options.include_stats, options.max_names, false, out);
}

}  // namespace Tavelin_Halvern
