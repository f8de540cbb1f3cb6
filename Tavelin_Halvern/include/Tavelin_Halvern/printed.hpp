#pragma once
/// Printed forms shared by every message, report and summary: numbers, quoted names, lists,
/// maps, shapes and type names. One module so that every report prints values the same way.

#include <complex>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tavelin_Halvern/value.hpp"

namespace Tavelin_Halvern {

/// Shortest text that reads back to the same double: "1000.0", "0.1", "1e-05", "1e+16",
/// "nan", "inf", "-inf" (exponent form when the decimal exponent is < -4 or >= 16).
std::string format_float(double v);
/// The same at 32-bit width: the shortest text that reads back to the same float.
std::string format_float32(float v);
std::string format_int(std::int64_t v);
std::string format_uint(std::uint64_t v);
std::string format_bool(bool v);  ///< "True" / "False"
/// "(1+2j)", "(1.5-0.5j)", "2j" (positive-zero real part), parts without a trailing ".0".
std::string format_complex(std::complex<double> v);
std::string format_complex64(std::complex<float> v);
/// A day count since 1970-01-01 as a proleptic Gregorian date: "2024-01-02".
std::string format_date_days(std::int64_t days);
/// A timestamp as numpy prints datetime64[ns]: "2024-01-02T03:04:05.000000000", "NaT".
std::string format_datetime_ns(std::int64_t ns);
/// A typed scalar by its type: floats, ints, bools, complex, timestamps.
std::string format_scalar(const Scalar& s);

/// A name in quoted form: 'a', "it's", with backslashes and control characters escaped.
std::string quoted_form(std::string_view text);
/// ['a', 'b'] (each item in quoted form); [] when empty.
std::string list_form(const std::vector<std::string>& items);
/// {'x': 1000, 'y': 'text'}: keys quoted, values as `value_form`.
std::string map_form(const StructMap& map);
/// A value in the printed form of messages: texts quoted, scalars by type, sequences as
/// lists, struct maps as maps, arrays as "array(shape=(2, 3), dtype=float64)", absent "None".
std::string value_form(const Value& v);
/// (100,), (2, 3), ().
std::string shape_form(const Shape& shape);

/// A path in its normalised text form: repeated separators and "." components dropped, no
/// trailing separator, not made absolute; an empty path prints ".".
std::string path_text(const std::filesystem::path& p);

/// Label lines: indent + label padded with blanks to `width` + ": " + value, so that the
/// colons of a block stand in one column ("  samples     : 5" is width 12).
std::string label_line(std::string_view label, std::size_t width, std::string_view value,
                       std::string_view indent = "  ");

}  // namespace Tavelin_Halvern
