/*
 * Maps a Parquet leaf column's physical type and its logical or converted annotation to the
 * table's column kind, dtype and printed type name, then turns single stored values into table
 * Values. `classify_leaf` runs once per schema leaf, and `value_of` takes the LeafType it returns
 * together with one value's raw bytes, choosing first by kind and then by object form. Timestamps
 * become nanosecond datetimes. Dates, times, decimals and UUIDs become text, strings have invalid
 * UTF-8 replaced, and any other byte array stays bytes. `int96_to_ns` converts the 12-byte legacy
 * timestamp layout into the same nanosecond scale.
 */
#include "parquet/logical.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "Tavelin_Halvern/printed.hpp"
#include "core/utf8.hpp"
#include "parquet/encoding/encoding.hpp"

namespace Tavelin_Halvern::parquet {

namespace {

// `unit_ns` is the number of nanoseconds in one stored unit, and `value_of` multiplies by it. The
// `utc` flag chooses between the zone-aware and naive type names.
void set_timestamp(LeafType& t, std::int64_t unit_ns, bool utc) {
  t.kind = ColumnKind::Timestamp;
  t.dtype = DType::Int64;
  t.unit_ns = unit_ns;
  t.timezone = utc ? "UTC" : "";
  // The table holds nanoseconds whatever the stored unit, as pandas 1.x does.
  t.type_name = utc ? "datetime64[ns, UTC]" : "datetime64[ns]";
}

// Any bit count other than 8, 16 or 32 falls to the 64-bit dtypes. The printed name always follows
// the chosen dtype.
void set_int(LeafType& t, int bits, bool is_signed) {
  t.kind = ColumnKind::Integer;
  switch (bits) {
    case 8: t.dtype = is_signed ? DType::Int8 : DType::UInt8; break;
    case 16: t.dtype = is_signed ? DType::Int16 : DType::UInt16; break;
    case 32: t.dtype = is_signed ? DType::Int32 : DType::UInt32; break;
    default: t.dtype = is_signed ? DType::Int64 : DType::UInt64; break;
  }
  t.type_name = dtype_name(t.dtype);
}

// The form tells `value_of` how to render each value of the object column as text or bytes.
void set_object(LeafType& t, ObjectForm f) {
  t.kind = ColumnKind::Other;
  t.dtype = DType::Object;
  t.form = f;
  t.type_name = "object";
}

// Nanoseconds per stored unit: millis give 1,000,000, micros 1,000 and nanos 1. Any other enum
// value is reported through `fail`.
std::int64_t unit_ns_of(TimeUnit u) {
  switch (u) {
    case TimeUnit::MILLIS: return 1000000;
    case TimeUnit::MICROS: return 1000;
    case TimeUnit::NANOS: return 1;
  }
  fail("unknown time unit " + std::to_string(static_cast<int>(u)));
}

// Copies 4 bytes for INT32 and 8 bytes otherwise, with no length check, so `raw` must hold at
// least that many. An INT32 value is sign-extended to 64 bits.
std::int64_t read_int(const LeafType& t, std::string_view raw) {
  if (t.physical == Type::INT32) {
    std::int32_t v;
    std::memcpy(&v, raw.data(), 4);
    return v;
  }
  std::int64_t v;
  std::memcpy(&v, raw.data(), 8);
  return v;
}

std::string date_text(std::int64_t days) { return format_date_days(days); }

// Time of day as Python prints datetime.time: HH:MM:SS, with .ffffff when there is a fraction
// (nine digits when the value has nanoseconds).
std::string time_text(std::int64_t v, std::int64_t unit_ns) {
  std::int64_t ns;
  // A value that overflows when scaled to nanoseconds, or is negative, is printed as the bare
  // stored number. Hours are not wrapped at 24.
  if (__builtin_mul_overflow(v, unit_ns, &ns) || ns < 0) return std::to_string(v);
  std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  // Example: 3,723,500 millis is 3,723,500,000,000 ns, so secs is 3723 and frac is 500,000,000.
  // That prints "01:02:03.500000". Nine digits appear only when the part below a microsecond is
  // nonzero.
  if (frac % 1000 != 0)
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%09lld", static_cast<long long>(frac));
  else if (frac)
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld", static_cast<long long>(frac / 1000));
  return buf;
}

// The digits of a decimal's magnitude placed by its scale ("-12.30", "5E+3").
std::string scaled_decimal(std::string s, bool neg, std::int32_t scale) {
  // An empty digit string is treated as zero, so a zero magnitude still prints.
  if (s.empty()) s = "0";
  if (scale > 0) {
    auto sc = static_cast<std::size_t>(scale);
    // Leading zeros leave at least one digit before the point: "5" at scale 3 becomes "0005" and
    // then "0.005".
    if (s.size() <= sc) s.insert(0, sc - s.size() + 1, '0');
    s.insert(s.size() - sc, ".");
  } else if (scale < 0) {
    // A negative scale becomes an exponent instead of trailing zeros: "5" at scale -3 gives
    // "5E+3".
    s += "E+" + std::to_string(-static_cast<long long>(scale));
  }
  return neg ? "-" + s : s;
}

// An unscaled integer and a scale as decimal text. Most decimals are stored in 4 or 8 bytes and
// are read by the million: their digits come from one machine division chain.
std::string decimal_text(std::int64_t v, std::int32_t scale) {
  const bool neg = v < 0;
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN negates without overflow.
  const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, mag);
  return scaled_decimal(std::string(buf, r.ptr), neg, scale);
}

// An unscaled big-endian two's-complement integer and a scale as decimal text ("-12.30").
std::string decimal_text(std::string_view be, std::int32_t scale) {
  // Empty input returns "0" without applying the scale.
  if (be.empty()) return "0";
  bool neg = static_cast<unsigned char>(be[0]) & 0x80;
  if (be.size() <= 8) {
    // Starting from all ones and shifting in each byte sign-extends short values. For example,
    // bytes FF 85 give -123.
    std::uint64_t u = neg ? ~std::uint64_t{0} : 0;  // sign-extended
    for (char c : be) u = (u << 8) | static_cast<unsigned char>(c);
    return decimal_text(static_cast<std::int64_t>(u), scale);
  }
  if (be.size() <= 16) {  // 128-bit decimals (precision up to 38): two machine words
    unsigned __int128 u;
    if (be.size() == 16) {  // the usual width: two big-endian words
      std::uint64_t hi, lo;
      std::memcpy(&hi, be.data(), 8);
      std::memcpy(&lo, be.data() + 8, 8);
      // Swapping each 8-byte half turns the big-endian words into machine order on a little-endian
      // host.
      u = (static_cast<unsigned __int128>(__builtin_bswap64(hi)) << 64) | __builtin_bswap64(lo);
    } else {
      u = neg ? ~static_cast<unsigned __int128>(0) : 0;  // sign-extended
      for (char c : be) u = (u << 8) | static_cast<unsigned char>(c);
    }
    // Negating the two's-complement value leaves the magnitude, and the sign travels separately in
    // `neg`.
    if (neg) u = 0 - u;
    // Magnitudes that fit 64 bits take the single `to_chars` path.
    if (u <= UINT64_MAX) {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(u));
      return scaled_decimal(std::string(buf, r.ptr), neg, scale);
    }
    // High digits, then the low 19 digits zero-padded.
    constexpr std::uint64_t kTen19 = 10000000000000000000ull;
    // A 128-bit magnitude is below 3.5e38, so `high` has at most 20 digits. `low` is padded to
    // exactly 19 digits, which fits the 48-byte buffer. For example, a `low` of 42 becomes 17
    // zeros followed by 42.
    const auto high = static_cast<std::uint64_t>(u / kTen19), low = static_cast<std::uint64_t>(u % kTen19);
    char buf[48];
    auto r = std::to_chars(buf, buf + 24, high);
    char lowbuf[24];
    const auto l = std::to_chars(lowbuf, lowbuf + sizeof lowbuf, low);
    const auto n = static_cast<std::size_t>(l.ptr - lowbuf);
    std::memset(r.ptr, '0', 19 - n);
    std::memcpy(r.ptr + (19 - n), lowbuf, n);
    return scaled_decimal(std::string(buf, r.ptr + 19), neg, scale);
  }
  // Values wider than 16 bytes are handled byte by byte on a copy of the input.
  std::vector<std::uint8_t> mag(be.begin(), be.end());
  // Inverting every byte and then adding one with a carry from the last byte negates the value.
  // The carry stops at the first byte that does not wrap to zero.
  if (neg) {  // two's complement negate
    for (auto& b : mag) b = static_cast<std::uint8_t>(~b);
    for (std::size_t i = mag.size(); i-- > 0;)
      if (++mag[i] != 0) break;
  }
  // Repeated division by 10 of the big-endian magnitude.
  std::string digits;
  std::size_t start = 0;
  while (start < mag.size() && mag[start] == 0) ++start;
  // Each pass divides the whole magnitude by 10, most significant byte first. The final remainder
  // is the next lowest digit, so the digits collect in reverse order and are flipped when
  // returned. Leading zero bytes are skipped, and the loop ends when every byte is zero.
  while (start < mag.size()) {
    unsigned rem = 0;
    for (std::size_t i = start; i < mag.size(); ++i) {
      // `rem` is always below 10, so `cur` stays under 2560.
      unsigned cur = (rem << 8) | mag[i];
      mag[i] = static_cast<std::uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
    while (start < mag.size() && mag[start] == 0) ++start;
  }
  return scaled_decimal(std::string(digits.rbegin(), digits.rend()), neg, scale);
}

std::string uuid_text(std::string_view b) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens placed before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping for 16 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    auto c = static_cast<unsigned char>(b[i]);
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

float half_to_float(std::uint16_t h) {
  // An exponent of 0 is subnormal (man × 2^-24), and 31 is infinity or NaN. Otherwise the value is
  // (man | 0x400) × 2^(exp-25). For example, 0x3C00 gives 1024 × 2^-10, which is 1.0.
  int sign = h >> 15, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  float v;
  if (exp == 0)
    v = std::ldexp(static_cast<float>(man), -24);
  else if (exp == 31)
    v = man ? std::nanf("") : INFINITY;
  else
    v = std::ldexp(static_cast<float>(man | 0x400), exp - 25);
  return sign ? -v : v;
}

}  // namespace

std::int64_t int96_to_ns(const std::uint8_t* p) {
  // The first 8 bytes are nanoseconds within the day and the next 4 are the Julian day number.
  // Overflow, or a result equal to kNaT, returns kNaT. For example, Julian day 2440589 with 0
  // nanos gives 86,400,000,000,000.
  std::int64_t nanos;
  std::uint32_t julian;
  std::memcpy(&nanos, p, 8);
  std::memcpy(&julian, p + 8, 4);
  std::int64_t days = static_cast<std::int64_t>(julian) - 2440588;  // Julian day of 1970-01-01
  std::int64_t ns;
  if (__builtin_mul_overflow(days, std::int64_t{86400000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns) ||
      ns == kNaT)
    return kNaT;
  return ns;
}

LeafType classify_leaf(const SchemaNode& leaf) {
  // The element must carry a physical type, because it is dereferenced without a check.
  const SchemaElement& e = *leaf.element;
  LeafType t;
  t.physical = *e.type;
  t.type_length = e.type_length.value_or(0);
  t.width = fixed_width(t.physical, t.type_length);
  const LogicalType* lt = e.logical_type ? &*e.logical_type : nullptr;
  // A missing logical type counts as NONE. Converted types are consulted only in that case, so a
  // logical annotation always wins.
  std::int16_t lk = lt ? lt->kind : std::int16_t{LogicalType::NONE};
  auto ct = e.converted_type;
  auto is_ct = [&](ConvertedType c) { return ct && *ct == c; };

  switch (t.physical) {
    case Type::BOOLEAN:
      t.kind = ColumnKind::Boolean;
      t.dtype = DType::Bool;
      t.type_name = "bool";
      return t;
    case Type::INT32:
    case Type::INT64: {
      bool is64 = t.physical == Type::INT64;
      if (lk == LogicalType::TIMESTAMP) {
        set_timestamp(t, unit_ns_of(lt->unit), lt->is_adjusted_to_utc);
        // `set_int` overwrites the kind, dtype and name set just above, so an INT32 timestamp
        // reads as a plain Int32.
        if (!is64) set_int(t, 32, true);  // a timestamp must be INT64; keep the number otherwise
        return t;
      }
      if (lk == LogicalType::NONE &&
          (is_ct(ConvertedType::TIMESTAMP_MILLIS) || is_ct(ConvertedType::TIMESTAMP_MICROS)) && is64) {
        // Legacy converted-type timestamps are always marked UTC.
        set_timestamp(t, is_ct(ConvertedType::TIMESTAMP_MILLIS) ? 1000000 : 1000, true);
        return t;
      }
      if (lk == LogicalType::DATE || (lk == LogicalType::NONE && is_ct(ConvertedType::DATE))) {
        set_object(t, ObjectForm::Date);
        return t;
      }
      if (lk == LogicalType::TIME) {
        set_object(t, ObjectForm::Time);
        t.time_unit_ns = unit_ns_of(lt->unit);
        return t;
      }
      if (lk == LogicalType::NONE && (is_ct(ConvertedType::TIME_MILLIS) || is_ct(ConvertedType::TIME_MICROS))) {
        set_object(t, ObjectForm::Time);
        t.time_unit_ns = is_ct(ConvertedType::TIME_MILLIS) ? 1000000 : 1000;
        return t;
      }
      if (lk == LogicalType::DECIMAL || (lk == LogicalType::NONE && is_ct(ConvertedType::DECIMAL))) {
        set_object(t, ObjectForm::Decimal);
        // The scale comes from the logical type when it is DECIMAL, otherwise from the element,
        // defaulting to 0.
        t.scale = lt && lk == LogicalType::DECIMAL ? lt->scale : e.scale.value_or(0);
        return t;
      }
      if (lk == LogicalType::INTEGER) {
        int bits = lt->bit_width;
        // An unsupported bit width falls back to the physical width, keeping the logical
        // signedness.
        if (bits != 8 && bits != 16 && bits != 32 && bits != 64) bits = is64 ? 64 : 32;
        set_int(t, bits, lt->is_signed);
        return t;
      }
      if (lk == LogicalType::NONE && ct) {
        switch (*ct) {
          case ConvertedType::INT_8: set_int(t, 8, true); return t;
          case ConvertedType::INT_16: set_int(t, 16, true); return t;
          case ConvertedType::INT_32: set_int(t, 32, true); return t;
          case ConvertedType::INT_64: set_int(t, 64, true); return t;
          case ConvertedType::UINT_8: set_int(t, 8, false); return t;
          case ConvertedType::UINT_16: set_int(t, 16, false); return t;
          case ConvertedType::UINT_32: set_int(t, 32, false); return t;
          case ConvertedType::UINT_64: set_int(t, 64, false); return t;
          default: break;
        }
      }
      // Any other INT32 or INT64 column is read as a plain signed integer of its own width.
      set_int(t, is64 ? 64 : 32, true);
      return t;
    }
    case Type::INT96:
      // INT96 values are nanoseconds from `int96_to_ns` and are never marked UTC.
      set_timestamp(t, 1, false);
      t.int96 = true;
      return t;
    case Type::FLOAT:
      t.kind = ColumnKind::Floating;
      t.dtype = DType::Float32;
      t.type_name = "float32";
      return t;
    case Type::DOUBLE:
      t.kind = ColumnKind::Floating;
      t.dtype = DType::Float64;
      t.type_name = "float64";
      return t;
    case Type::BYTE_ARRAY:
    case Type::FIXED_LEN_BYTE_ARRAY: {
      if (lk == LogicalType::STRING || lk == LogicalType::ENUM || lk == LogicalType::JSON ||
          (lk == LogicalType::NONE &&
           (is_ct(ConvertedType::UTF8) || is_ct(ConvertedType::ENUM) || is_ct(ConvertedType::JSON))))
        set_object(t, ObjectForm::Text);
      else if (lk == LogicalType::DECIMAL || (lk == LogicalType::NONE && is_ct(ConvertedType::DECIMAL))) {
        set_object(t, ObjectForm::Decimal);
        t.scale = lk == LogicalType::DECIMAL ? lt->scale : e.scale.value_or(0);
      } else if (lk == LogicalType::UUID && t.physical == Type::FIXED_LEN_BYTE_ARRAY && t.type_length == 16)
        set_object(t, ObjectForm::Uuid);
      else if (lk == LogicalType::FLOAT16 && t.physical == Type::FIXED_LEN_BYTE_ARRAY && t.type_length == 2) {
        t.kind = ColumnKind::Floating;
        t.dtype = DType::Float32;
        t.form = ObjectForm::Float16;
        // The values widen to Float32, but the printed name stays "float16".
        t.type_name = "float16";
      } else
        set_object(t, ObjectForm::Bytes);
      return t;
    }
  }
  // Reached only for a physical type value outside the listed cases.
  fail("unsupported physical type " + type_name(t.physical) + " of column '" + leaf.name + "'");
}

// `raw` must hold at least one value of the physical type, because none of the reads check its
// length.
Value value_of(const LeafType& t, std::string_view raw) {
  switch (t.kind) {
    // Any nonzero first byte is true.
    case ColumnKind::Boolean: return Value(raw[0] != 0);
    case ColumnKind::Integer: {
      std::int64_t v = read_int(t, raw);
      switch (t.dtype) {
        // Narrow dtypes keep only the low bits of the stored number. For example, INT32 -1 read as
        // UInt32 gives 4294967295.
        case DType::Int8: return Value(Scalar::of(static_cast<std::int64_t>(static_cast<std::int8_t>(v)), t.dtype));
        case DType::Int16: return Value(Scalar::of(static_cast<std::int64_t>(static_cast<std::int16_t>(v)), t.dtype));
        case DType::Int32: return Value(Scalar::of(static_cast<std::int64_t>(static_cast<std::int32_t>(v)), t.dtype));
        case DType::UInt8: return Value(Scalar::of_unsigned(static_cast<std::uint8_t>(v), t.dtype));
        case DType::UInt16: return Value(Scalar::of_unsigned(static_cast<std::uint16_t>(v), t.dtype));
        case DType::UInt32: return Value(Scalar::of_unsigned(static_cast<std::uint32_t>(v), t.dtype));
        case DType::UInt64: return Value(Scalar::of_unsigned(static_cast<std::uint64_t>(v), t.dtype));
        default: return Value(Scalar::of(v, DType::Int64));
      }
    }
    case ColumnKind::Floating: {
      if (t.form == ObjectForm::Float16) {
        std::uint16_t h;
        std::memcpy(&h, raw.data(), 2);
        return Value(Scalar::of(half_to_float(h)));
      }
      if (t.dtype == DType::Float32) {
        float f;
        std::memcpy(&f, raw.data(), 4);
        return Value(Scalar::of(f));
      }
      double d;
      std::memcpy(&d, raw.data(), 8);
      return Value(d);
    }
    case ColumnKind::Timestamp: {
      if (t.int96) return Value(Scalar::datetime(int96_to_ns(reinterpret_cast<const std::uint8_t*>(raw.data()))));
      std::int64_t v = read_int(t, raw), ns;
      // A stored NaT passes through unchanged, and overflow while scaling also yields NaT. For
      // example, 1,500 micros becomes 1,500,000 ns.
      if (v == kNaT || __builtin_mul_overflow(v, t.unit_ns, &ns)) ns = kNaT;
      return Value(Scalar::datetime(ns));
    }
    default: break;
  }
  switch (t.form) {
    case ObjectForm::Text:
      // Invalid UTF-8 is replaced rather than rejected.
      if (!utf8::first_invalid(raw)) return Value(std::string(raw));
      return Value(utf8::replace_invalid(raw));
    case ObjectForm::Date: return Value(date_text(read_int(t, raw)));
    case ObjectForm::Time: return Value(time_text(read_int(t, raw), t.time_unit_ns));
    case ObjectForm::Decimal:
      // Integer-backed decimals take the machine-word path, and byte arrays take the big-endian
      // path.
      if (t.physical == Type::INT32 || t.physical == Type::INT64) return Value(decimal_text(read_int(t, raw), t.scale));
      return Value(decimal_text(raw, t.scale));
    case ObjectForm::Uuid: return Value(uuid_text(raw));
    // The Bytes form, and any other unmatched form, keep the raw bytes.
    default: return Value(ByteString{std::string(raw)});
  }
}

}  // namespace Tavelin_Halvern::parquet
