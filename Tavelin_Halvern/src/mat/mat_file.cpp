// The MAT front: reading by format, the record's views, lookup by dotted path, the one-line
// formatter, the console summary, finding and loading folders, the registry entry.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/formats.hpp"
#include "Tavelin_Halvern/mat.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/file_probe.hpp"
#include "core/utf8.hpp"
#include "mat/mat_internal.hpp"

namespace Tavelin_Halvern {

namespace fs = std::filesystem;

// ---- shared pieces --------------------------------------------------------------------------

namespace mat {

// Brings every scalar down to one of four plain kinds (Float64, Bool, Complex128, Int64) so that
// printing and the parameter list see one form per kind. Unsigned values that fit in int64 become
// Int64, and larger ones stay unsigned through of_unsigned. For example, UInt8 200 becomes Int64
// 200, while UInt64 2^63 stays unsigned.
Scalar plain_scalar(const Scalar& s) {
  switch (s.dtype) {
    case DType::Float64:
    case DType::Bool:
    case DType::Complex128:
    case DType::Int64: return s;
    case DType::Float32: return Scalar::of(static_cast<double>(s.f32));
    // A Complex64 keeps its real part in f32 and its imaginary part in imag, and both widen to
    // double here.
    case DType::Complex64: return Scalar::of(std::complex<double>(s.f32, s.imag));
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64:
      // The bound check keeps the signed cast exact, since values above INT64_MAX would wrap
      // negative.
      if (s.u64 <= static_cast<std::uint64_t>(INT64_MAX)) return Scalar::of(static_cast<std::int64_t>(s.u64));
      return Scalar::of_unsigned(s.u64);
    case DType::Int8:
    case DType::Int16:
    // The narrow signed types already carry their value in i64, so only the dtype changes.
    case DType::Int32: return Scalar::of(s.i64);
    default: return s;  // timestamps stay what they are
  }
}

// Splits a flat vector into nested sequences, one level per dimension after the first, by slicing
// contiguous runs. Shape {2,3} with values v0..v5 gives [[v0,v1,v2],[v3,v4,v5]]. A shape of zero
// or one dimension gives a flat sequence.
Value nest_rows(const std::vector<Value>& values, const Shape& shape) {
  if (shape.size() <= 1) return Value(Sequence(values.begin(), values.end()));
  // per_row is guarded so that zero rows does not divide by zero. With rows 0 the loop never runs
  // and the result is an empty sequence.
  const std::size_t rows = shape[0], per_row = rows ? values.size() / rows : 0;
  Shape rest(shape.begin() + 1, shape.end());
  Sequence out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<Value> part(values.begin() + static_cast<std::ptrdiff_t>(r * per_row),
                            values.begin() + static_cast<std::ptrdiff_t>((r + 1) * per_row));
    out.push_back(nest_rows(part, rest));
  }
  return Value(std::move(out));
}

// Builds a zero-dimension array (Shape{}) of the scalar's own dtype and writes its one element
// through a typed pointer chosen by visit_dtype. Complex types go through to_complex, floats
// through to_double, signed integers from i64, and other types from u64.
Array scalar_to_array(const Scalar& s) {
  Array a(s.dtype, Shape{});
  visit_dtype(s.dtype, [&](auto t) {
    using T = decltype(t);
    T* d = reinterpret_cast<T*>(a.raw_data());
    if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
      auto z = s.to_complex();
      *d = T(static_cast<typename T::value_type>(z.real()), static_cast<typename T::value_type>(z.imag()));
    } else if constexpr (std::is_same_v<T, bool>) {
      *d = s.b;
    } else if constexpr (std::is_floating_point_v<T>) {
      *d = static_cast<T>(s.to_double());
    } else if constexpr (std::is_signed_v<T>) {
      *d = static_cast<T>(s.i64);
    } else {
      *d = static_cast<T>(s.u64);
    }
  });
  return a;
}

// Each byte is appended as the code point of the same value, so bytes above 0x7F take two UTF-8
// bytes. The reserve is therefore only a lower bound.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) utf8::append(out, c);
  return out;
}

}  // namespace mat

namespace {

bool numeric_or_bool(DType t) { return is_numeric(t) || t == DType::Bool; }

// Decides which variables count as parameters. A numeric or bool scalar qualifies, and so does a
// one-element array of such, both normalised by plain_scalar. Text, structs and larger arrays give
// nullopt.
std::optional<Scalar> as_scalar_parameter(const Value& v) {
  if (v.is_scalar() && numeric_or_bool(v.scalar().dtype)) return mat::plain_scalar(v.scalar());
  if (v.is_array() && v.array().size() == 1 && numeric_or_bool(v.array().dtype()))
    return mat::plain_scalar(v.array().element(0).scalar());
  return std::nullopt;
}

// Gives the kind word used in error messages and by the formatter. The plain scalar kinds read
// int, float, complex and bool, other dtypes use dtype_name, and an Other value reports its own
// kind.
std::string kind_name(const Value& v) {
  struct Visitor {
    std::string operator()(const Absent&) const { return "None"; }
    std::string operator()(const Scalar& s) const {
      switch (s.dtype) {
        case DType::Int64: return "int";
        case DType::Float64: return "float";
        case DType::Complex128: return "complex";
        case DType::Bool: return "bool";
        default: return dtype_name(s.dtype);
      }
    }
    std::string operator()(const std::string&) const { return "text"; }
    std::string operator()(const ByteString&) const { return "bytes"; }
    std::string operator()(const Array&) const { return "array"; }
    std::string operator()(const StructMap&) const { return "dict"; }
    std::string operator()(const Sequence&) const { return "list"; }
    std::string operator()(const Other& o) const { return o.kind; }
  };
  return std::visit(Visitor{}, v.variant());
}

// An element as the preview prints it: numbers by their plain value, texts quoted.
std::string preview_form(const Value& v) {
  // Scalars are widened first, so a Float32 or UInt8 element prints like its plain counterpart.
  if (v.is_scalar()) return format_scalar(mat::plain_scalar(v.scalar()));
  return value_form(v);
}

// Prints six significant digits, so 1234567.0 prints as 1.23457e+06.
std::string g6(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

std::string g6(std::complex<double> z) {
  std::string im = g6(z.imag());
  // A negative imaginary part already carries its '-', so a '+' is added only otherwise. This
  // gives "1+2j" and "1-2j".
  if (im[0] != '-') im = "+" + im;
  return g6(z.real()) + im + "j";
}

// Returns text beginning with a space so it can be appended straight after the header. NaN entries
// are skipped, so [3, NaN, -1] gives " min=-1 max=3". When every entry is NaN, it gives " min=nan
// max=nan".
std::string min_max(const Array& a) {
  if (is_complex(a.dtype())) {
    bool any = false;
    std::complex<double> lo, hi;
    // Complex values have no natural order, so they are compared by real part first and then by
    // imaginary part.
    auto less = [](std::complex<double> x, std::complex<double> y) {
      return x.real() < y.real() || (x.real() == y.real() && x.imag() < y.imag());
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto z = a.element(i).scalar().to_complex();
      if (std::isnan(z.real()) || std::isnan(z.imag())) continue;
      // The first non-NaN value seeds both bounds, so lo and hi never start from an arbitrary
      // value.
      if (!any) {
        lo = hi = z;
        any = true;
        continue;
      }
      if (less(z, lo)) lo = z;
      if (less(hi, z)) hi = z;
    }
    if (!any) return " min=nan max=nan";
    return " min=" + g6(lo) + " max=" + g6(hi);
  }
  bool any = false;
  double lo = 0, hi = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    double x = a.as_double(i);
    if (std::isnan(x)) continue;
    if (!any) {
      lo = hi = x;
      any = true;
      continue;
    }
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (!any) return " min=nan max=nan";
  return " min=" + g6(lo) + " max=" + g6(hi);
}

// An empty array reports "(empty)" and a one-element array prints its value without min/max.
// Otherwise numeric arrays get min/max and the first max_elems elements. With 5 elements and
// max_elems 3, the preview reads "[a, b, c, ...]".
std::string format_array(const Array& a, std::size_t max_elems) {
  std::string head = "array shape=" + shape_form(a.shape()) + " dtype=" + a.dtype_name();
  if (a.size() == 0) return head + " (empty)";
  if (a.size() == 1) return head + " value=" + preview_form(a.element(0));
  std::string extras = is_numeric(a.dtype()) ? min_max(a) : "";
  std::string preview;
  const std::size_t n = std::min(max_elems, a.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) preview += ", ";
    preview += preview_form(a.element(i));
  }
  if (a.size() > max_elems) preview += ", ...";
  return head + extras + " [" + preview + "]";
}

// Counts code points, not bytes. When utf8::next returns 0 the index still advances by one, so an
// invalid byte counts as one character and the loop always ends.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    char32_t c;
    std::size_t k = utf8::next(text, i, c);
    i += k ? k : 1;
    ++count;
  }
  return text.substr(0, i);
}

// Reads without registering, so the path overloads below leave DATA_VECTORS unchanged.
MatFile read_quiet(const PathLike& p) { return read_mat_file(p, {.register_ = false, .store_key = std::nullopt}); }

}  // namespace

// ---- the record -------------------------------------------------------------------------------

OrderedMap<Scalar> MatFile::scalar_parameters() const {
  OrderedMap<Scalar> out;
  // A variable is kept in file order when as_scalar_parameter accepts it.
  for (const auto& [name, v] : variables)
    if (auto s = as_scalar_parameter(v)) out.insert_or_assign(name, *s);
  return out;
}

// Only arrays of more than one element are kept, so these never overlap the one-element arrays in
// scalar_parameters. Zero-element arrays fall in neither set and show up under "Other variables"
// in the summary.
OrderedMap<Array> MatFile::array_variables() const {
  OrderedMap<Array> out;
  for (const auto& [name, v] : variables)
    if (v.is_array() && v.array().size() > 1) out.insert_or_assign(name, v.array());
  return out;
}

Value MatFile::get(const std::string& name) const { return get_mat_variable(name, *this); }

// Splits the name on every dot, so "s.a.b" gives ["s","a","b"] and a name without dots is one
// part. The first part must be a variable, and each later part must be a field of a struct map.
// Every miss throws an error that lists the names available at that level.
Value get_mat_variable(const std::string& name, const MatFile& source) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const Value* cur = source.variables.find(parts[0]);
  if (!cur)
    throw MissingKeyError("Variable " + quoted_form(parts[0]) +
                          " not found. Available: " + list_form(source.variable_names()));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // A field path that runs into a non-struct value is a type error, not a missing key.
    if (!cur->is_map())
      throw WrongTypeError("Cannot resolve field " + quoted_form(parts[i]) + " on non-struct value of type " +
                           kind_name(*cur));
    const Value* next = cur->map().find(parts[i]);
    if (!next)
      throw MissingKeyError("Field " + quoted_form(parts[i]) + " not found in struct " + quoted_form(name) +
                            ". Available fields: " + list_form(cur->map().keys()));
    cur = next;
  }
  return *cur;
}
Value get_mat_variable(const std::string& name, const PathLike& source) {
  return get_mat_variable(name, read_quiet(source));
}

std::vector<std::string> list_mat_variables(const MatFile& source) { return source.variable_names(); }
std::vector<std::string> list_mat_variables(const PathLike& source) { return read_quiet(source).variable_names(); }
OrderedMap<Scalar> list_mat_parameters(const MatFile& source) { return source.scalar_parameters(); }
OrderedMap<Scalar> list_mat_parameters(const PathLike& source) { return read_quiet(source).scalar_parameters(); }

// ---- the formatter and the summary ------------------------------------------------------------

std::string _format_mat_value(const Value& value, std::size_t max_elems) {
  // Bytes are shown as text with invalid UTF-8 replaced, so the quoted form is always valid UTF-8.
  if (value.is_bytes()) return quoted_form(utf8::replace_invalid(value.bytes().data));
  if (value.is_text()) {
    const std::string& t = value.text();
    // Text longer than 80 code points keeps 77 and adds "...", so the shown text is exactly 80
    // characters inside the quotes.
    if (utf8::length(t) > 80) return quoted_form(first_chars(t, 77) + "...");
    return quoted_form(t);
  }
  if (value.is_scalar()) return format_scalar(mat::plain_scalar(value.scalar()));
  if (value.is_array()) return format_array(value.array(), max_elems);
  if (value.is_map()) {
    const auto& keys = value.map().keys();
    std::string out = "struct/dict with " + std::to_string(keys.size()) + " field(s): {";
    // At most 12 field names are listed, so a struct with 15 fields shows the first 12 followed by
    // ", ...".
    for (std::size_t i = 0; i < keys.size() && i < 12; ++i) out += (i ? ", " : "") + keys[i];
    if (keys.size() > 12) out += ", ...";
    return out + "}";
  }
  if (value.is_sequence()) return "list length=" + std::to_string(value.sequence().size());
  // An Other value shows its description, or "<kind>" when that is empty. Remaining kinds go
  // through value_form. Either text is cut to 80 code points after the kind word.
  const std::string text = value.is_other() ? (value.other().description.empty() ? "<" + value.other().kind + ">"
                                                                                 : value.other().description)
                                            : value_form(value);
  return kind_name(value) + ": " + first_chars(text, 80);
}

// Prints in sections. Metadata keys starting with "__" appear only with include_header. Parameters
// follow, sorted case-insensitively, then arrays in file order, then every variable in neither
// set. Remaining metadata prints only when such keys exist.
void print_mat_summary(const MatFile& mf, const PrintMatSummaryOptions& options, std::ostream& out) {
  const std::string eq(72, '='), dash(72, '-');
  out << eq << "\n";
  out << "File   : " << path_text(mf.path) << "\n";
  out << "Format : " << mf.format << "\n";
  out << "Vars   : " << mf.n_variables() << "\n";
  out << dash << "\n";
  // rfind at position 0 tests for the prefix only.
  auto is_header = [](const std::string& k) { return k.rfind("__", 0) == 0; };
  bool has_header = false, has_other = false;
  // A single pass sets whichever flag the conditional picks as the assignment target.
  for (const auto& k : mf.meta.keys()) (is_header(k) ? has_header : has_other) = true;
  if (options.include_header && has_header) {
    out << "MATLAB file metadata\n";
    for (const auto& [k, v] : mf.meta)
      if (is_header(k)) out << "  " << k << ": " << _format_mat_value(v) << "\n";
    out << dash << "\n";
  }
  out << "Scalar / parameter variables\n";
  auto params = mf.scalar_parameters();
  std::vector<std::size_t> order(params.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // stable_sort keeps file order for names equal after lowering, such as "Fs" and "fs". lower
  // copies both keys on each comparison.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return lower(params.key_at(a)) < lower(params.key_at(b)); });
  for (auto i : order) out << "  " << params.key_at(i) << ": " << format_scalar(params.value_at(i)) << "\n";
  if (params.empty()) out << "  (none)\n";
  out << dash << "\n";
  out << "Array / waveform variables\n";
  auto arrays = mf.array_variables();
  for (const auto& [k, a] : arrays)
    out << "  " << k << ": " << _format_mat_value(Value(a), options.max_array_preview) << "\n";
  if (arrays.empty()) out << "  (none)\n";
  out << dash << "\n";
  out << "Other variables (structs, cells, strings, ...)\n";
  bool any_other = false;
  for (const auto& [k, v] : mf.variables) {
    // Membership in params or arrays is what routes each variable, so no variable prints twice.
    if (params.contains(k) || arrays.contains(k)) continue;
    out << "  " << k << ": " << _format_mat_value(v) << "\n";
    any_other = true;
  }
  if (!any_other) out << "  (none)\n";
  if (has_other) {
    out << dash << "\n";
    out << "Other metadata\n";
    for (const auto& [k, v] : mf.meta)
      if (!is_header(k)) out << "  " << k << ": " << _format_mat_value(v) << "\n";
  }
  out << eq << "\n";
}

void print_mat_summary(const PathLike& source, const PrintMatSummaryOptions& options, std::ostream& out) {
  print_mat_summary(read_quiet(source), options, out);
}

// ---- reading ----------------------------------------------------------------------------------

bool _is_v73_mat(const PathLike& path) {
  const core::FileProbe in{fs::path(path)};
  // A level-5 header (version 0x0100, little- or big-endian) rules out HDF5 without a look
  // past it.
  unsigned char head[128];
  // Bytes 124–125 hold the version and 126–127 the endian mark "IM" or "MI". If the 128 bytes
  // cannot be read, only the HDF5 signature decides.
  if (in.read_at(0, head, sizeof head) &&
      ((head[126] == 'I' && head[127] == 'M' && head[124] == 0x00 && head[125] == 0x01) ||
       (head[126] == 'M' && head[127] == 'I' && head[124] == 0x01 && head[125] == 0x00)))
    return false;
  return in.hdf5_signature();
}

// The file must exist and pass the MAT format check before either loader runs. With register_,
// arrays go into the entry as they are and scalars become zero-dimension arrays. Text, structs and
// sequences are left out.
MatFile read_mat_file(const PathLike& path, const ReadMatOptions& options) {
  fs::path p = _as_path(path);
  if (!fs::is_regular_file(p)) throw NotFoundError("Not a file: " + path_text(p));
  if (!is_file_of(p, Format::Mat)) throw InvalidValueError("Expected a .mat file, got: " + path_text(p));
  // The path is set after loading, so whichever loader ran, the record carries the path as it was
  // resolved here.
  MatFile mf = _is_v73_mat(p) ? _load_v73_mat(p) : _load_classic_mat(p);
  mf.path = p;
  if (options.register_) {
    RegistryEntry entry;
    for (const auto& [name, v] : mf.variables) {
      if (v.is_array()) {
        entry.insert_or_assign(name, v);
      } else if (v.is_scalar()) {
        Array a = mat::scalar_to_array(v.scalar());
        entry.insert_or_assign(name, Value(a));
      }
    }
    DATA_VECTORS.register_entry(store_key_for(p, options.store_key), std::move(entry));
  }
  return mf;
}

// list_matching can return directories whose names fit the pattern, so only regular files are
// kept.
std::vector<fs::path> find_mat_files(const PathLike& folder, const FindMatFilesOptions& options) {
  fs::path p = _as_path(folder);
  if (!fs::is_directory(p)) throw NotADirectoryError("Not a folder: " + path_text(p));
  std::vector<fs::path> out;
  for (auto& f : list_matching(p, options.pattern, options.recursive))
    if (fs::is_regular_file(f)) out.push_back(f);
  return out;
}

// A file path reads just that file and ignores pattern and recursive. A folder with no matches
// throws instead of returning an empty list. A failing file throws and drops those already read.
std::vector<MatFile> load_mat_files(const PathLike& source, const LoadMatFilesOptions& options) {
  fs::path p = _as_path(source);
  std::vector<MatFile> out;
  if (fs::is_regular_file(p)) {
    out.push_back(read_mat_file(p, {.register_ = options.register_, .store_key = std::nullopt}));
    return out;
  }
  if (!fs::is_directory(p)) throw NotFoundError("Path does not exist: " + path_text(p));
  auto files = find_mat_files(p, {.pattern = options.pattern, .recursive = options.recursive});
  if (files.empty())
    throw NotFoundError("No files matching " + quoted_form(options.pattern) + " under " + path_text(p));
  for (auto& f : files) out.push_back(read_mat_file(f, {.register_ = options.register_, .store_key = std::nullopt}));
  return out;
}

}  // namespace Tavelin_Halvern
