/*
 * Formats values as text the way Python's repr and str print them: floats, complex numbers, bools,
 * dates and quoted strings. value_form recurses through each Value variant using these formatters.
 * Dates come from nanosecond or day counts since 1970-01-01 through a civil-calendar conversion.
 * path_text tidies slashes for messages, and failure_line prefixes an exception with its kind.
 */
#include "Tavelin_Halvern/printed.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "Tavelin_Halvern/errors.hpp"
#include "core/utf8.hpp"

namespace Tavelin_Halvern {

namespace {

// Lays out the shortest scientific digits the way Python's repr() does: fixed notation for
// decimal exponents in [-4, 16), exponent notation with a sign and two or more digits otherwise.
// `dot0` adds ".0" to integral fixed forms (float repr); complex parts go without it.
template <class F>
std::string python_repr(F v, bool dot0) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // With no precision given, to_chars in scientific form yields the shortest digits that read back
  // to the same value; 0.1 gives "1e-01".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  std::size_t e = sci.find('e');
  std::string mant = sci.substr(pos, e - pos);
  // For "1.5e+02" the mantissa is "1.5" and exp is 2; the digits below become "15".
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = sign;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        // 150.0 has digits "15" and int_len 3, so zeros are padded to "150" and ".0" is added:
        // "150.0".
        out += digits + std::string(int_len - digits.size(), '0');
        if (dot0) out += ".0";
      } else {
        // 1.25 has digits "125" and int_len 1, giving "1.25".
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // 0.0015 has exp -3, so -exp-1 = 2 zeros follow "0." before the digits "15": "0.0015".
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    // The exponent gets a sign and at least two digits: 1e16 gives "1e+16" and 1.5e-5 gives
    // "1.5e-05".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return out;
}

template <class F>
std::string complex_repr(F re, F im) {
  auto part = [](F x) { return python_repr(x, false); };
  std::string imag = part(std::fabs(im));
  if (std::isnan(im)) imag = "nan";
  const char* sign = (std::signbit(im) && !std::isnan(im)) ? "-" : "+";
  // A real part of +0 gives the bare form, such as "2j" or "-2j". Any other real part, -0.0
  // included, gives the parenthesized form, such as "(-0+2j)".
  if (re == 0 && !std::signbit(re)) return (std::signbit(im) && !std::isnan(im) ? "-" : "") + imag + "j";
  return "(" + part(re) + sign + imag + "j)";
}

// Python's str.isprintable() for the code points likely in names: controls, C1 controls, the
// no-break space, the soft hyphen and the format/separator characters are not printable.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064)) return false;
  if (c == 0xFEFF || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x205F || c == 0x3000) return false;
  if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) return false;
  return true;
}

}  // namespace

std::string format_float(double v) { return python_repr(v, true); }
std::string format_float32(float v) { return python_repr(v, true); }
std::string format_int(std::int64_t v) { return std::to_string(v); }
std::string format_uint(std::uint64_t v) { return std::to_string(v); }
std::string format_bool(bool v) { return v ? "True" : "False"; }
std::string format_complex(std::complex<double> v) { return complex_repr(v.real(), v.imag()); }
std::string format_complex64(std::complex<float> v) { return complex_repr(v.real(), v.imag()); }

std::string format_datetime_ns(std::int64_t ns) {
  if (ns == kNaT) return "NaT";
  // C++ division truncates toward zero, so a negative remainder borrows one second: ns = -1 gives
  // secs -1 and frac 999999999.
  std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // The same borrow applies to days: secs -1 gives days -1 and sod 86399, which prints as
  // 1969-12-31T23:59:59.000000000.
  std::int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "T%02lld:%02lld:%02lld.%09lld", (long long)(sod / 3600), (long long)(sod / 60 % 60),
                (long long)(sod % 60), (long long)frac);
  return format_date_days(days) + buf;
}

std::string format_date_days(std::int64_t days) {
  // civil_from_days (H. Hinnant's algorithm)
  std::int64_t z = days + 719468;
  // The era is found by floor division for negative z as well, since the subtraction rounds it
  // down rather than toward zero.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March; January and February fall in the next civil year. Day 0 traces to
  // doy 306, mp 10, d 1, m 1, and y 1969 then 1970: "1970-01-01".
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)y, (long long)m, (long long)d);
  return buf;
}

std::string format_scalar(const Scalar& s) {
  switch (s.dtype) {
    case DType::Float64: return format_float(s.f64);
    case DType::Float32: return format_float32(s.f32);
    case DType::Bool: return format_bool(s.b);
    case DType::Complex128: return format_complex({s.f64, s.imag});
    // The imaginary part is held as a double and narrowed back for the float form.
    case DType::Complex64: return format_complex64({s.f32, static_cast<float>(s.imag)});
    case DType::DateTime64ns: return format_datetime_ns(s.i64);
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64: return format_uint(s.u64);
    // Signed integer types fall through to the i64 field.
    default: return format_int(s.i64);
  }
}

std::string quoted_form(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // As in Python, double quotes are used only when the text has a single quote and no double
  // quote, so it's prints as "it's".
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = utf8::next(text, i, c);
    if (n == 0) {  // undecodable byte: shown as Python shows a surrogate escape
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\udc%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    i += n;
    if (c == '\\')
      out += "\\\\";
    else if (c == static_cast<char32_t>(q)) {
      // Only the chosen quote is escaped; the other quote character stays literal.
      out += '\\';
      out += q;
    } else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (!printable(c)) {
      char buf[16];
      if (c < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else if (c < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    } else {
      utf8::append(out, c);
    }
  }
  out += q;
  return out;
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_form(items[i]);
  }
  return out + "]";
}

std::string map_form(const StructMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    out += quoted_form(k) + ": " + value_form(v);
  }
  return out + "}";
}

std::string shape_form(const Shape& shape) {
  if (shape.empty()) return "()";
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  // A one-element shape gets a trailing comma, as a Python tuple does: "(3,)".
  if (shape.size() == 1) out += ",";
  return out + ")";
}

std::string value_form(const Value& v) {
  struct Visitor {
    std::string operator()(const Absent&) const { return "None"; }
    std::string operator()(const Scalar& s) const { return format_scalar(s); }
    std::string operator()(const std::string& t) const { return quoted_form(t); }
    std::string operator()(const ByteString& b) const { return "b" + quoted_form(b.data); }
    std::string operator()(const Array& a) const {
      // A zero-dimensional array prints its single element instead of a shape summary.
      if (a.ndim() == 0) return value_form(a.element(0));
      return "array(shape=" + shape_form(a.shape()) + ", dtype=" + a.dtype_name() + ")";
    }
    std::string operator()(const StructMap& m) const { return map_form(m); }
    std::string operator()(const Sequence& s) const {
      std::string out = "[";
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        out += value_form(s[i]);
      }
      return out + "]";
    }
    // When an Other has no description, "<kind>" is shown.
    std::string operator()(const Other& o) const { return o.description.empty() ? "<" + o.kind + ">" : o.description; }
  };
  return std::visit(Visitor{}, v.variant());
}

std::string path_text(const std::filesystem::path& p) {
  const std::string s = p.string();
  // The leading slash is noted here because the splitting below drops empty parts. For example,
  // "a//./b/" becomes "a/b", "/" stays "/" and "" becomes ".".
  bool absolute = !s.empty() && s[0] == '/';
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view part(s.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  if (absolute) out = "/" + out;
  if (out.empty()) out = ".";
  return out;
}

std::string label_line(std::string_view label, std::size_t width, std::string_view value, std::string_view indent) {
  std::string out(indent);
  out += label;
  // Labels shorter than width are padded with spaces; longer labels are kept whole, not cut.
  if (label.size() < width) out.append(width - label.size(), ' ');
  out += ": ";
  out += value;
  return out;
}

std::string failure_line(const std::exception& e) {
  // The library's own errors show their kind, and any other exception is labelled RuntimeError.
  if (auto* err = dynamic_cast<const Error*>(&e)) return std::string(err->kind()) + ": " + err->what();
  return std::string("RuntimeError: ") + e.what();
}

}  // namespace Tavelin_Halvern
