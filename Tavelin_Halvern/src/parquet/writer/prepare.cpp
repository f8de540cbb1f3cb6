// Vectors and table columns -> the typed columns the chunk encoder writes.
//
// Typed vectors are written as they are (sharing their buffers). Object vectors are looked at
// once to find the one kind of value they hold; texts and byte strings are then read in place
// by the encoder, other kinds are gathered into a typed vector with a null mask.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "parquet/writer/writer_internal.hpp"

namespace Tavelin_Halvern::parquet_writer {

namespace {

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw InvalidValueError("Cannot write column " + quoted_form(name) + " to Parquet: " + why);
}

void set_int(PreparedColumn& c, Physical physical, int bits, bool is_signed) {
  c.physical = physical;
  // Plain INT32/INT64 need no annotation; narrower and unsigned integers do, so that readers
  // give back the same width and signedness.
  if (bits < 32 || !is_signed) {
    c.logical = Logical::Int;
    c.int_bits = bits;
    c.int_signed = is_signed;
  }
  c.bytes_per_row = physical == Physical::Int32 ? 4 : 8;
}

/// Average encoded size of a text column from a sample of its elements.
template <class LengthAt>
double sampled_bytes_per_row(std::size_t n, LengthAt length_at) {
  if (n == 0) return 4;
  const std::size_t samples = std::min<std::size_t>(n, 1024);
  double total = 0;
  for (std::size_t k = 0; k < samples; ++k) total += static_cast<double>(length_at(k * n / samples));
  return 4 + total / static_cast<double>(samples);
}

void set_timestamp(PreparedColumn& c, std::int64_t unit_ns, const std::string& timezone) {
  c.physical = Physical::Int64;
  c.logical = Logical::Timestamp;
  c.timestamp_unit_ns = unit_ns;
  c.timezone = timezone;
  c.timestamp_utc = !timezone.empty();
  c.nat_is_null = true;
  c.bytes_per_row = 8;
  if (timezone.empty()) {
    c.pandas_type = "datetime";
  } else {
    c.pandas_type = "datetimetz";
    c.pandas_metadata_json = "{\"timezone\":" + value_to_json(Value(timezone)) + "}";
  }
  c.numpy_type = "datetime64[ns]";
}

/// A typed (non-object) vector.
void prepare_typed(PreparedColumn& c, const Array& a) {
  const DType t = a.dtype();
  c.values = a.ndim() == 1 ? a : a.reshaped(Shape{a.size()});
  c.source = Source::Numeric;
  c.pandas_type = c.numpy_type = dtype_name(t);
  switch (t) {
    case DType::Float64:
      c.physical = Physical::Double;
      c.bytes_per_row = 8;
      return;
    case DType::Float32:
      c.physical = Physical::Float;
      c.bytes_per_row = 4;
      return;
    case DType::Int8: set_int(c, Physical::Int32, 8, true); return;
    case DType::Int16: set_int(c, Physical::Int32, 16, true); return;
    case DType::Int32: set_int(c, Physical::Int32, 32, true); return;
    case DType::Int64: set_int(c, Physical::Int64, 64, true); return;
    case DType::UInt8: set_int(c, Physical::Int32, 8, false); return;
    case DType::UInt16: set_int(c, Physical::Int32, 16, false); return;
    case DType::UInt32: set_int(c, Physical::Int32, 32, false); return;
    case DType::UInt64: set_int(c, Physical::Int64, 64, false); return;
    case DType::Bool:
      c.physical = Physical::Boolean;
      c.bytes_per_row = 0.125;
      return;
    case DType::DateTime64ns: set_timestamp(c, 1, ""); return;
    case DType::Complex64:
    case DType::Complex128: refuse(c.name, "complex values are not supported (" + dtype_name(t) + ")");
    case DType::Unicode:
      c.physical = Physical::ByteArray;
      c.logical = Logical::String;
      c.source = Source::UnicodeText;
      c.pandas_type = "unicode";
      c.numpy_type = "object";
      c.bytes_per_row = 4 + static_cast<double>(a.width());
      return;
    case DType::Bytes:
      c.physical = Physical::ByteArray;
      c.source = Source::FixedBytes;
      c.pandas_type = "bytes";
      c.numpy_type = "object";
      c.bytes_per_row = 4 + static_cast<double>(a.width());
      return;
    case DType::Object: break;
  }
}

// ---- object vectors -------------------------------------------------------------------------

enum class Kind : std::uint8_t { Null, Text, Bytes, Bool, Int, Float, Datetime, Complex, Nested };

Kind kind_of(const Value& v) {
  if (v.is_absent()) return Kind::Null;
  if (v.is_text()) return Kind::Text;
  if (v.is_bytes()) return Kind::Bytes;
  if (v.is_scalar()) {
    const Scalar& s = v.scalar();
    if (s.is_nan()) return Kind::Null;
    switch (s.dtype) {
      case DType::Bool: return Kind::Bool;
      case DType::Float32:
      case DType::Float64: return Kind::Float;
      case DType::DateTime64ns: return s.i64 == kNaT ? Kind::Null : Kind::Datetime;
      case DType::Complex64:
      case DType::Complex128: return Kind::Complex;
      case DType::UInt64: return s.u64 > static_cast<std::uint64_t>(INT64_MAX) ? Kind::Float : Kind::Int;
      default: return is_integer(s.dtype) ? Kind::Int : Kind::Nested;
    }
  }
  return Kind::Nested;
}

const char* kind_word(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Bytes: return "byte strings";
    case Kind::Bool: return "booleans";
    case Kind::Int:
    case Kind::Float: return "numbers";
    case Kind::Datetime: return "timestamps";
    default: return "other values";
  }
}

/// The one kind of value of an object vector (Null when it holds none), or the refusal that
/// names the column.
Kind classify_object(const std::string& name, const Array& a, const std::vector<std::uint8_t>& mask,
                     std::size_t& nulls) {
  const std::size_t n = a.size();
  const Value* v = a.objects();
  bool seen[9] = {};
  nulls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Kind k = mask.empty() || mask[i] ? kind_of(v[i]) : Kind::Null;
    if (k == Kind::Null) {
      ++nulls;
      continue;
    }
    if (k == Kind::Complex) refuse(name, "complex values are not supported");
    if (k == Kind::Nested)
      refuse(name, "element " + std::to_string(i) + " is not a single value (" + value_form(v[i]) + ")");
    seen[static_cast<int>(k)] = true;
  }
  // Integers and floats combine into floats; every other pair of kinds is refused.
  std::vector<Kind> kinds;
  for (Kind k : {Kind::Text, Kind::Bytes, Kind::Bool, Kind::Datetime})
    if (seen[static_cast<int>(k)]) kinds.push_back(k);
  const bool numbers = seen[static_cast<int>(Kind::Int)] || seen[static_cast<int>(Kind::Float)];
  if (numbers) kinds.push_back(seen[static_cast<int>(Kind::Float)] ? Kind::Float : Kind::Int);
  if (kinds.size() > 1) {
    std::string words;
    for (std::size_t i = 0; i < kinds.size(); ++i)
      words += std::string(i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + kind_word(kinds[i]);
    refuse(name, "it mixes " + words);
  }
  return kinds.empty() ? Kind::Null : kinds[0];
}

void prepare_object(PreparedColumn& c, const Array& a, const std::vector<std::uint8_t>& mask) {
  const std::size_t n = a.size();
  auto present = [&](std::size_t i) { return mask.empty() || mask[i] != 0; };
  if (const TextColumn* t = a.text_column()) {
    // A compact text column holds nothing but texts and absent values: no scan, no generic values.
    std::size_t first = 0;
    while (first < n && (!present(first) || !t->is_present(first))) ++first;
    c.physical = Physical::ByteArray;
    c.values = a.ndim() == 1 ? a : a.reshaped(Shape{n});
    c.valid = mask;
    c.numpy_type = "object";
    c.source = Source::ObjectText;
    c.logical = Logical::String;
    c.pandas_type = first < n ? "unicode" : "empty";
    c.bytes_per_row = sampled_bytes_per_row(
        n, [&](std::size_t i) -> std::size_t { return t->is_present(i) ? t->text(i).size() : 0; });
    return;
  }
  const Value* v = a.objects();

  // Text and byte-string columns, by far the most common, are not scanned here: the first
  // value decides, and the chunk encoder refuses any other value it meets (through
  // refuse_object_column, with the message of the full scan) before the file is committed.
  std::size_t first = 0;
  while (first < n && (!present(first) || kind_of(v[first]) == Kind::Null)) ++first;
  const Kind first_kind = first < n ? kind_of(v[first]) : Kind::Null;
  std::size_t nulls = 0;
  const Kind kind =
      first_kind == Kind::Text || first_kind == Kind::Bytes ? first_kind : classify_object(c.name, a, mask, nulls);
  const bool has_nulls = nulls > 0;

  if (kind == Kind::Null || kind == Kind::Text || kind == Kind::Bytes) {
    c.physical = Physical::ByteArray;
    c.values = a.ndim() == 1 ? a : a.reshaped(Shape{n});
    c.valid = mask;
    c.numpy_type = "object";
    if (kind == Kind::Bytes) {
      c.source = Source::ObjectBytes;
      c.pandas_type = "bytes";
    } else {
      c.source = Source::ObjectText;
      c.logical = Logical::String;
      c.pandas_type = kind == Kind::Null ? "empty" : "unicode";
    }
    c.bytes_per_row = sampled_bytes_per_row(n, [&](std::size_t i) -> std::size_t {
      if (v[i].is_text()) return v[i].text().size();
      if (v[i].is_bytes()) return v[i].bytes().data.size();
      return 0;
    });
    return;
  }

  // Booleans, numbers, timestamps: gather into a typed vector with a null mask.
  const DType to = kind == Kind::Bool    ? DType::Bool
                   : kind == Kind::Int   ? DType::Int64
                   : kind == Kind::Float ? DType::Float64
                                         : DType::DateTime64ns;
  Array out(to, Shape{n});
  std::vector<std::uint8_t> valid(has_nulls ? n : 0, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const bool null = !present(i) || kind_of(v[i]) == Kind::Null;
    if (null) {
      valid[i] = 0;
      if (to == DType::DateTime64ns) out.data<std::int64_t>()[i] = kNaT;
      continue;
    }
    const Scalar& s = v[i].scalar();
    switch (to) {
      case DType::Bool: out.data<bool>()[i] = s.b; break;
      case DType::Int64: out.data<std::int64_t>()[i] = s.i64; break;  // unsigned <= INT64_MAX
      case DType::Float64: out.data<double>()[i] = s.to_double(); break;
      default: out.data<std::int64_t>()[i] = s.i64; break;
    }
  }
  prepare_typed(c, out);
  c.valid = std::move(valid);
  if (has_nulls && (to == DType::Bool || to == DType::Int64)) c.numpy_type = "object";
}

void check_length(const PreparedColumn& c, std::size_t size, std::size_t& n_rows, bool first) {
  if (first) {
    n_rows = size;
  } else if (size != n_rows) {
    throw InvalidValueError("Cannot write column " + quoted_form(c.name) + " to Parquet: it has " +
                            std::to_string(size) + " rows, the first column " + std::to_string(n_rows));
  }
}

}  // namespace

void check_names_unique(const std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  for (const auto& n : names)
    if (!seen.insert(n).second) throw InvalidValueError("Duplicate column name for Parquet: " + quoted_form(n));
}

std::vector<PreparedColumn> prepare_vectors(const std::vector<std::string>& names, const VariableMap& columns,
                                            std::size_t& n_rows) {
  check_names_unique(names);
  n_rows = 0;
  std::vector<PreparedColumn> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    const Array* a = columns.find(name);
    if (!a)
      throw MissingKeyError("Column " + quoted_form(name) +
                            " not in the table to write. Available: " + list_form(columns.keys()));
    PreparedColumn c;
    c.name = name;
    check_length(c, a->size(), n_rows, out.empty());
    if (a->dtype() == DType::Object)
      prepare_object(c, a->ndim() == 1 ? *a : a->reshaped(Shape{a->size()}), {});
    else
      prepare_typed(c, *a);
    out.push_back(std::move(c));
  }
  return out;
}

PreparedColumn constant_column(const std::string& name, double value) {
  PreparedColumn c;
  c.name = name;
  prepare_typed(c, Array::scalar(value).reshaped(Shape{1}));
  c.source = Source::Constant;
  c.bytes_per_row = 0.125;
  return c;
}

std::vector<PreparedColumn> prepare_table(const ColumnTable& table, std::size_t& n_rows) {
  check_names_unique(table.names());
  n_rows = table.n_rows;
  std::vector<PreparedColumn> out;
  out.reserve(table.columns.size());
  for (const Column& col : table.columns) {
    PreparedColumn c;
    c.name = col.name;
    check_length(c, col.size(), n_rows, false);
    if (!col.valid.empty() && col.valid.size() != col.size())
      throw InvalidValueError("Cannot write column " + quoted_form(col.name) + " to Parquet: its null mask has " +
                              std::to_string(col.valid.size()) + " entries for " + std::to_string(col.size()) +
                              " rows");
    const bool missing = col.has_missing();
    switch (col.kind) {
      case ColumnKind::Timestamp: {
        // int64 counts are written as they are (the encoder reads datetime and int64 alike).
        Array values = col.values;
        if (values.dtype() != DType::DateTime64ns && values.dtype() != DType::Int64)
          values = values.astype(DType::Int64);
        std::int64_t unit = col.unit_ns;
        if (unit != 1 && unit != 1000 && unit != 1000000) {
          // Seconds or another unit: the coarsest of ms, us and ns that holds it exactly, so
          // that no value overflows short of hundreds of millions of years.
          const std::int64_t to = unit % 1000000 == 0 ? 1000000 : unit % 1000 == 0 ? 1000 : 1;
          const std::int64_t factor = unit > 0 ? unit / to : 1;
          Array scaled(DType::DateTime64ns, Shape{col.size()});
          const auto* src = values.data<std::int64_t>();
          auto* dst = scaled.data<std::int64_t>();
          for (std::size_t i = 0; i < col.size(); ++i) {
            std::int64_t r;
            dst[i] = src[i] == kNaT || __builtin_mul_overflow(src[i], factor, &r) ? kNaT : r;
          }
          values = scaled;
          unit = to;
        }
        c.values = values;
        c.source = Source::Numeric;
        set_timestamp(c, unit, col.timezone);
        c.valid = col.valid;
        break;
      }
      case ColumnKind::Integer:
      case ColumnKind::Boolean:
      case ColumnKind::Floating:
        if (col.values.dtype() == DType::Object) {
          prepare_object(c, col.values, col.valid);
          break;
        }
        prepare_typed(c, col.values);
        c.valid = missing ? col.valid : std::vector<std::uint8_t>{};
        // Integers with missing values take pandas' nullable integer types, which keep them
        // exact; booleans with missing values stay generic (true, false, absent), as
        // column-table libraries read a boolean column with nulls.
        if (missing && col.kind == ColumnKind::Integer) {
          std::string t = dtype_name(col.values.dtype());
          t[0] = t[0] == 'u' ? 'U' : 'I';
          if (t[0] == 'U') t[1] = 'I';
          c.numpy_type = t;
        } else if (missing && col.kind == ColumnKind::Boolean) {
          c.numpy_type = "object";
        }
        break;
      case ColumnKind::OtherNumeric:
        if (is_complex(col.values.dtype())) refuse(col.name, "complex values are not supported");
        prepare_typed(c, col.values.dtype() == DType::Object ? col.values : col.values.astype(DType::Float64));
        c.valid = missing ? col.valid : std::vector<std::uint8_t>{};
        break;
      case ColumnKind::Other:
        if (col.values.dtype() == DType::Object)
          prepare_object(c, col.values, col.valid);
        else {
          prepare_typed(c, col.values);
          c.valid = missing ? col.valid : std::vector<std::uint8_t>{};
        }
        break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

void refuse_object_column(const PreparedColumn& column) {
  std::size_t nulls = 0;
  classify_object(column.name, column.values, column.valid, nulls);
  refuse(column.name, "it holds values of several kinds");  // not reached: the scan refuses first
}

PreparedColumn row_number_column() {
  PreparedColumn c;
  c.name = "__index_level_0__";
  c.physical = Physical::Int64;
  c.source = Source::RowNumber;
  c.pandas_type = c.numpy_type = "int64";
  c.bytes_per_row = 8;
  return c;
}

}  // namespace Tavelin_Halvern::parquet_writer
