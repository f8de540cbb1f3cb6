/*
 * Decodes and encodes the Parquet metadata structs over the compact protocol. Each decode runs
 * read_struct with a lambda that switches on the field id and checks the wire type first. The
 * lambda returns false for an unknown field or a wrong type, so the reader skips that field and
 * the member keeps its default. Required fields are tracked in a `seen` bitmask or flag and
 * checked by require after the struct's stop byte. Each encode wraps its fields in
 * begin_struct/end_struct, always writes the required fields, and writes optional fields only when
 * set, in ascending id order. decode_file_metadata and decode_page_header are the entry points,
 * and the *_name helpers turn enum values into text.
 */
#include "parquet/thrift/metadata.hpp"

namespace Tavelin_Halvern::parquet {

using thrift::CompactReader;
using thrift::CompactWriter;
using thrift::CType;

namespace {

// Field readers that check the wire type; a field of an unexpected type is skipped (returns
// false) as an unknown field would be.
bool is_int(CType t) { return t == CType::I32 || t == CType::I16 || t == CType::I64 || t == CType::Byte; }
bool is_bool(CType t) { return t == CType::BoolTrue || t == CType::BoolFalse; }

// Accepts every integer wire width and returns it widened to int64. Callers check is_int first, so
// the default branch only sees I64.
std::int64_t int_of(CompactReader& in, CType t) {
  switch (t) {
    case CType::Byte: return in.read_byte();
    case CType::I16: return in.read_i16();
    case CType::I32: return in.read_i32();
    default: return in.read_i64();
  }
}
// Narrows to int32 with a range check. An I64 field holding 2^31 fails instead of wrapping.
std::int32_t i32_of(CompactReader& in, CType t) {
  std::int64_t v = int_of(in, t);
  if (v < INT32_MIN || v > INT32_MAX) fail("thrift i32 field out of range");
  return static_cast<std::int32_t>(v);
}

// Each element is default-constructed in place and then decoded into, so a failure mid-list leaves
// a partly filled vector behind. A list whose element type is not Struct is skipped by read_list,
// and the vector is left unchanged.
template <class T>
void read_struct_list(CompactReader& in, std::vector<T>& out) {
  in.read_list(CType::Struct, [&](CType) {
    out.emplace_back();
    decode(in, out.back());
  });
}

// Fails with the name of the missing field or field group, so errors point at the struct
// concerned.
void require(bool present, const char* what) {
  if (!present) fail(std::string("required field missing: ") + what);
}

template <class E>
void write_enum(CompactWriter& w, std::int16_t id, E e) {
  // Enums go on the wire as i32 fields holding their numeric value.
  w.field_i32(id, static_cast<std::int32_t>(e));
}

template <class T>
void write_struct_list(CompactWriter& w, std::int16_t id, const std::vector<T>& v) {
  // The list header carries the element count. Each element is then written as a bare struct by
  // its own encode, with no field header.
  w.field_list(id, CType::Struct, v.size());
  for (const auto& x : v) encode(w, x);
}

void write_kv_list(CompactWriter& w, std::int16_t id, const std::vector<KeyValue>& v) {
  // An empty key/value list is left out entirely rather than written as a zero-length list.
  if (!v.empty()) write_struct_list(w, id, v);
}

}  // namespace

std::string type_name(Type t) {
  static const char* names[] = {"BOOLEAN", "INT32",  "INT64",      "INT96",
                                "FLOAT",   "DOUBLE", "BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"};
  auto i = static_cast<std::int32_t>(t);
  // Out-of-range values print as their number, so type 9 gives "<9>".
  return i >= 0 && i < 8 ? names[i] : "<" + std::to_string(i) + ">";
}

std::string encoding_name(Encoding e) {
  static const char* names[] = {"PLAIN",          "GROUP_VAR_INT",       "PLAIN_DICTIONARY",        "RLE",
                                "BIT_PACKED",     "DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY",
                                "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"};
  auto i = static_cast<std::int32_t>(e);
  // Holds ten names, so values 0..9 are named and 10 gives "<10>".
  return i >= 0 && i < 10 ? names[i] : "<" + std::to_string(i) + ">";
}

std::string codec_name(CompressionCodec c) {
  static const char* names[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD", "LZ4_RAW"};
  auto i = static_cast<std::int32_t>(c);
  // Values 0..7 are named, and anything else, such as 8, gives "<8>".
  return i >= 0 && i < 8 ? names[i] : "<" + std::to_string(i) + ">";
}

// ---- Statistics ------------------------------------------------------------------------------

void decode(CompactReader& in, Statistics& s) {
  // Every member is optional. A field with the wrong wire type is skipped and leaves its optional
  // unset. Fields 3 and 4 accept any integer width through int_of.
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (t != CType::Binary) return false;
        s.max = in.read_binary();
        return true;
      case 2:
        if (t != CType::Binary) return false;
        s.min = in.read_binary();
        return true;
      case 3:
        if (!is_int(t)) return false;
        s.null_count = int_of(in, t);
        return true;
      case 4:
        if (!is_int(t)) return false;
        s.distinct_count = int_of(in, t);
        return true;
      case 5:
        if (t != CType::Binary) return false;
        s.max_value = in.read_binary();
        return true;
      case 6:
        if (t != CType::Binary) return false;
        s.min_value = in.read_binary();
        return true;
      case 7:
        if (!is_bool(t)) return false;
        s.is_max_value_exact = in.read_bool(t);
        return true;
      case 8:
        if (!is_bool(t)) return false;
        s.is_min_value_exact = in.read_bool(t);
        return true;
      default: return false;
    }
  });
}

void encode(CompactWriter& w, const Statistics& s) {
  // Only the set optionals are written, in ascending id order, so each delta is positive and fits
  // the short header when the gap is at most 15.
  w.begin_struct();
  if (s.max) w.field_binary(1, *s.max);
  if (s.min) w.field_binary(2, *s.min);
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.distinct_count) w.field_i64(4, *s.distinct_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
  if (s.is_max_value_exact) w.field_bool(7, *s.is_max_value_exact);
  if (s.is_min_value_exact) w.field_bool(8, *s.is_min_value_exact);
  w.end_struct();
}

// ---- LogicalType -----------------------------------------------------------------------------

namespace {
// The unit is a union struct: the id of its one struct-typed member names the unit, and that
// member's body is empty. Only the first struct member counts. If there is none, the result stays
// MILLIS.
TimeUnit decode_time_unit(CompactReader& in) {
  TimeUnit unit = TimeUnit::MILLIS;
  bool seen = false;
  in.read_struct([&](std::int16_t id, CType t) {
    if (t != CType::Struct) return false;
    if (!seen) unit = static_cast<TimeUnit>(id);  // unknown units keep their id
    seen = true;
    return false;  // the member structs are empty: skip their bodies
  });
  return unit;
}
}  // namespace

void decode(CompactReader& in, LogicalType& lt) {
  // Each struct-typed member sets kind to its own id, so if several members appear, the last one
  // wins. Members with a non-struct wire type are skipped and leave kind untouched.
  in.read_struct([&](std::int16_t id, CType t) {
    if (t != CType::Struct) return false;
    lt.kind = id;
    switch (id) {
      case LogicalType::DECIMAL:
        // The parameter struct has scale in field 1 and precision in field 2. Both must be
        // integers, and any other field is skipped.
        in.read_struct([&](std::int16_t f, CType ft) {
          if (!is_int(ft)) return false;
          if (f == 1)
            lt.scale = i32_of(in, ft);
          else if (f == 2)
            lt.precision = i32_of(in, ft);
          else
            return false;
          return true;
        });
        return true;
      case LogicalType::TIME:
      case LogicalType::TIMESTAMP:
        // Field 1 is the adjusted-to-UTC flag and field 2 is the nested unit union. A wrong type
        // on either is skipped.
        in.read_struct([&](std::int16_t f, CType ft) {
          if (f == 1 && is_bool(ft))
            lt.is_adjusted_to_utc = in.read_bool(ft);
          else if (f == 2 && ft == CType::Struct)
            lt.unit = decode_time_unit(in);
          else
            return false;
          return true;
        });
        return true;
      case LogicalType::INTEGER:
        in.read_struct([&](std::int16_t f, CType ft) {
          if (f == 1 && is_int(ft))
            lt.bit_width = static_cast<std::int8_t>(int_of(in, ft));
          else if (f == 2 && is_bool(ft))
            lt.is_signed = in.read_bool(ft);
          else
            return false;
          return true;
        });
        return true;
      default: return false;  // parameterless (or unknown) member: skip its body
    }
  });
}

void encode(CompactWriter& w, const LogicalType& lt) {
  w.begin_struct();
  // Writes the union as an outer struct whose single member field id is kind, followed by that
  // member's own struct of parameters.
  w.field_struct(lt.kind);
  w.begin_struct();
  switch (lt.kind) {
    case LogicalType::DECIMAL:
      w.field_i32(1, lt.scale);
      w.field_i32(2, lt.precision);
      break;
    case LogicalType::TIME:
    case LogicalType::TIMESTAMP:
      w.field_bool(1, lt.is_adjusted_to_utc);
      // The unit is written the same way decode_time_unit reads it: a union whose member id is the
      // unit's numeric value, with an empty body.
      w.field_struct(2);
      w.begin_struct();
      w.field_struct(static_cast<std::int16_t>(lt.unit));
      w.begin_struct();
      w.end_struct();
      w.end_struct();
      break;
    case LogicalType::INTEGER:
      w.field_i8(1, lt.bit_width);
      w.field_bool(2, lt.is_signed);
      break;
    // Parameterless or unknown kinds still get an empty member struct, so the union always has
    // exactly one member.
    default: break;
  }
  w.end_struct();
  w.end_struct();
}

// ---- SchemaElement ---------------------------------------------------------------------------

void decode(CompactReader& in, SchemaElement& e) {
  // The name is the only field required on read. Every other field is optional and stays unset
  // when missing or of the wrong type.
  bool has_name = false;
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (!is_int(t)) return false;
        // The integer is cast to the enum with no range check, so unknown type codes survive as
        // their number.
        e.type = static_cast<Type>(i32_of(in, t));
        return true;
      case 2:
        if (!is_int(t)) return false;
        e.type_length = i32_of(in, t);
        return true;
      case 3:
        if (!is_int(t)) return false;
        e.repetition_type = static_cast<Repetition>(i32_of(in, t));
        return true;
      case 4:
        if (t != CType::Binary) return false;
        e.name = in.read_binary();
        has_name = true;
        return true;
      case 5:
        if (!is_int(t)) return false;
        e.num_children = i32_of(in, t);
        return true;
      case 6:
        if (!is_int(t)) return false;
        e.converted_type = static_cast<ConvertedType>(i32_of(in, t));
        return true;
      case 7:
        if (!is_int(t)) return false;
        e.scale = i32_of(in, t);
        return true;
      case 8:
        if (!is_int(t)) return false;
        e.precision = i32_of(in, t);
        return true;
      case 9:
        if (!is_int(t)) return false;
        e.field_id = i32_of(in, t);
        return true;
      case 10:
        if (t != CType::Struct) return false;
        // The optional is created before decoding, so a logical type struct that has no members
        // still leaves it set.
        e.logical_type.emplace();
        decode(in, *e.logical_type);
        return true;
      default: return false;
    }
  });
  require(has_name, "SchemaElement.name");
}

void encode(CompactWriter& w, const SchemaElement& e) {
  w.begin_struct();
  if (e.type) write_enum(w, 1, *e.type);
  if (e.type_length) w.field_i32(2, *e.type_length);
  if (e.repetition_type) write_enum(w, 3, *e.repetition_type);
  // The name is always written, because decode requires it.
  w.field_binary(4, e.name);
  if (e.num_children) w.field_i32(5, *e.num_children);
  if (e.converted_type) write_enum(w, 6, *e.converted_type);
  if (e.scale) w.field_i32(7, *e.scale);
  if (e.precision) w.field_i32(8, *e.precision);
  if (e.field_id) w.field_i32(9, *e.field_id);
  // A logical type whose kind is NONE is dropped, so decode will then leave logical_type unset.
  if (e.logical_type && e.logical_type->kind != LogicalType::NONE) {
    w.field_struct(10);
    encode(w, *e.logical_type);
  }
  w.end_struct();
}

// ---- KeyValue, SortingColumn, PageEncodingStats ----------------------------------------------

void decode(CompactReader& in, KeyValue& kv) {
  bool has_key = false;
  // Both fields are binary, so the wire type is checked once for all ids. The value is optional
  // and the key is required.
  in.read_struct([&](std::int16_t id, CType t) {
    if (t != CType::Binary) return false;
    if (id == 1) {
      kv.key = in.read_binary();
      has_key = true;
    } else if (id == 2)
      kv.value = in.read_binary();
    else
      return false;
    return true;
  });
  require(has_key, "KeyValue.key");
}

void encode(CompactWriter& w, const KeyValue& kv) {
  w.begin_struct();
  w.field_binary(1, kv.key);
  if (kv.value) w.field_binary(2, *kv.value);
  w.end_struct();
}

void decode(CompactReader& in, SortingColumn& s) {
  // No field is required here; members that are absent keep their defaults.
  in.read_struct([&](std::int16_t id, CType t) {
    if (id == 1 && is_int(t))
      s.column_idx = i32_of(in, t);
    else if (id == 2 && is_bool(t))
      s.descending = in.read_bool(t);
    else if (id == 3 && is_bool(t))
      s.nulls_first = in.read_bool(t);
    else
      return false;
    return true;
  });
}

void encode(CompactWriter& w, const SortingColumn& s) {
  w.begin_struct();
  // All three fields are always written, including defaults.
  w.field_i32(1, s.column_idx);
  w.field_bool(2, s.descending);
  w.field_bool(3, s.nulls_first);
  w.end_struct();
}

void decode(CompactReader& in, PageEncodingStats& s) {
  in.read_struct([&](std::int16_t id, CType t) {
    // All three fields are integers, so one type check covers them. Nothing is required, so absent
    // fields keep their defaults.
    if (!is_int(t)) return false;
    if (id == 1)
      s.page_type = static_cast<PageType>(i32_of(in, t));
    else if (id == 2)
      s.encoding = static_cast<Encoding>(i32_of(in, t));
    else if (id == 3)
      s.count = i32_of(in, t);
    else
      return false;
    return true;
  });
}

void encode(CompactWriter& w, const PageEncodingStats& s) {
  w.begin_struct();
  write_enum(w, 1, s.page_type);
  write_enum(w, 2, s.encoding);
  w.field_i32(3, s.count);
  w.end_struct();
}

// ---- ColumnMetaData, ColumnChunk, RowGroup ---------------------------------------------------

void decode(CompactReader& in, ColumnMetaData& m) {
  // Bits mark the required fields: 1 type, 2 path_in_schema, 4 codec, 8 num_values, 16
  // data_page_offset. The sum 31 means all five were seen.
  unsigned seen = 0;
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (!is_int(t)) return false;
        m.type = static_cast<Type>(i32_of(in, t));
        seen |= 1;
        return true;
      case 2:
        if (t != CType::List) return false;
        // read_list skips a list whose elements are not integers, so et is always an integer type
        // when the callback runs and i32_of can read it.
        in.read_list(CType::I32, [&](CType et) { m.encodings.push_back(static_cast<Encoding>(i32_of(in, et))); });
        return true;
      case 3:
        if (t != CType::List) return false;
        in.read_list(CType::Binary, [&](CType) { m.path_in_schema.push_back(in.read_binary()); });
        seen |= 2;
        return true;
      case 4:
        if (!is_int(t)) return false;
        m.codec = static_cast<CompressionCodec>(i32_of(in, t));
        seen |= 4;
        return true;
      case 5:
        if (!is_int(t)) return false;
        m.num_values = int_of(in, t);
        seen |= 8;
        return true;
      case 6:
        if (!is_int(t)) return false;
        m.total_uncompressed_size = int_of(in, t);
        return true;
      case 7:
        if (!is_int(t)) return false;
        m.total_compressed_size = int_of(in, t);
        return true;
      case 8:
        if (t != CType::List) return false;
        read_struct_list(in, m.key_value_metadata);
        return true;
      case 9:
        if (!is_int(t)) return false;
        m.data_page_offset = int_of(in, t);
        seen |= 16;
        return true;
      case 10:
        if (!is_int(t)) return false;
        m.index_page_offset = int_of(in, t);
        return true;
      case 11:
        if (!is_int(t)) return false;
        m.dictionary_page_offset = int_of(in, t);
        return true;
      case 12:
        if (t != CType::Struct) return false;
        m.statistics.emplace();
        decode(in, *m.statistics);
        return true;
      case 13:
        if (t != CType::List) return false;
        read_struct_list(in, m.encoding_stats);
        return true;
      case 14:
        if (!is_int(t)) return false;
        m.bloom_filter_offset = int_of(in, t);
        return true;
      case 15:
        if (!is_int(t)) return false;
        m.bloom_filter_length = i32_of(in, t);
        return true;
      default: return false;
    }
  });
  // For example, with codec missing, seen is 1+2+8+16=27, and 27&31 is not 31, so decoding fails.
  require((seen & 31) == 31, "ColumnMetaData (type, path_in_schema, codec, num_values, data_page_offset)");
}

void encode(CompactWriter& w, const ColumnMetaData& m) {
  w.begin_struct();
  write_enum(w, 1, m.type);
  w.field_list(2, CType::I32, m.encodings.size());
  // List elements carry no field header, so each encoding is just its zigzag varint.
  for (auto e : m.encodings) w.zigzag(static_cast<std::int32_t>(e));
  w.field_list(3, CType::Binary, m.path_in_schema.size());
  for (const auto& p : m.path_in_schema) w.binary(p);
  write_enum(w, 4, m.codec);
  w.field_i64(5, m.num_values);
  // Both sizes are always written, even though decode does not require them.
  w.field_i64(6, m.total_uncompressed_size);
  w.field_i64(7, m.total_compressed_size);
  write_kv_list(w, 8, m.key_value_metadata);
  w.field_i64(9, m.data_page_offset);
  if (m.index_page_offset) w.field_i64(10, *m.index_page_offset);
  if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
  if (m.statistics) {
    w.field_struct(12);
    encode(w, *m.statistics);
  }
  if (!m.encoding_stats.empty()) write_struct_list(w, 13, m.encoding_stats);
  if (m.bloom_filter_offset) w.field_i64(14, *m.bloom_filter_offset);
  if (m.bloom_filter_length) w.field_i32(15, *m.bloom_filter_length);
  w.end_struct();
}

void decode(CompactReader& in, ColumnChunk& c) {
  // No field is required. meta_data stays unset when it is absent.
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (t != CType::Binary) return false;
        c.file_path = in.read_binary();
        return true;
      case 2:
        if (!is_int(t)) return false;
        c.file_offset = int_of(in, t);
        return true;
      case 3:
        if (t != CType::Struct) return false;
        c.meta_data.emplace();
        decode(in, *c.meta_data);
        return true;
      case 4:
        if (!is_int(t)) return false;
        c.offset_index_offset = int_of(in, t);
        return true;
      case 5:
        if (!is_int(t)) return false;
        c.offset_index_length = i32_of(in, t);
        return true;
      case 6:
        if (!is_int(t)) return false;
        c.column_index_offset = int_of(in, t);
        return true;
      case 7:
        if (!is_int(t)) return false;
        c.column_index_length = i32_of(in, t);
        return true;
      case 8:
      // These ids only set the encrypted flag. Returning false still skips their bodies.
      case 9: c.encrypted = true; return false;
      default: return false;
    }
  });
}

// The encrypted flag is not written back, and file_offset is always written.
void encode(CompactWriter& w, const ColumnChunk& c) {
  w.begin_struct();
  if (c.file_path) w.field_binary(1, *c.file_path);
  w.field_i64(2, c.file_offset);
  if (c.meta_data) {
    w.field_struct(3);
    encode(w, *c.meta_data);
  }
  if (c.offset_index_offset) w.field_i64(4, *c.offset_index_offset);
  if (c.offset_index_length) w.field_i32(5, *c.offset_index_length);
  if (c.column_index_offset) w.field_i64(6, *c.column_index_offset);
  if (c.column_index_length) w.field_i32(7, *c.column_index_length);
  w.end_struct();
}

void decode(CompactReader& in, RowGroup& g) {
  // Bit 1 marks columns and bit 2 marks num_rows, so both must be present for seen to equal 3.
  unsigned seen = 0;
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (t != CType::List) return false;
        read_struct_list(in, g.columns);
        seen |= 1;
        return true;
      case 2:
        if (!is_int(t)) return false;
        g.total_byte_size = int_of(in, t);
        return true;
      case 3:
        if (!is_int(t)) return false;
        g.num_rows = int_of(in, t);
        seen |= 2;
        return true;
      case 4:
        if (t != CType::List) return false;
        read_struct_list(in, g.sorting_columns);
        return true;
      case 5:
        if (!is_int(t)) return false;
        g.file_offset = int_of(in, t);
        return true;
      case 6:
        if (!is_int(t)) return false;
        g.total_compressed_size = int_of(in, t);
        return true;
      case 7:
        if (!is_int(t)) return false;
        // The value is narrowed to int16 by a plain cast, with no range check.
        g.ordinal = static_cast<std::int16_t>(int_of(in, t));
        return true;
      default: return false;
    }
  });
  require(seen == 3, "RowGroup (columns, num_rows)");
}

void encode(CompactWriter& w, const RowGroup& g) {
  w.begin_struct();
  // The column list is written even when it is empty, because decode requires the field.
  write_struct_list(w, 1, g.columns);
  w.field_i64(2, g.total_byte_size);
  w.field_i64(3, g.num_rows);
  if (!g.sorting_columns.empty()) write_struct_list(w, 4, g.sorting_columns);
  if (g.file_offset) w.field_i64(5, *g.file_offset);
  if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
  if (g.ordinal) w.field_i16(7, *g.ordinal);
  w.end_struct();
}

// ---- FileMetaData ----------------------------------------------------------------------------

void decode(CompactReader& in, FileMetaData& f) {
  // The bits mark schema (1), num_rows (2) and row_groups (4). Version is optional on read but
  // always written.
  unsigned seen = 0;
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (!is_int(t)) return false;
        f.version = i32_of(in, t);
        return true;
      case 2:
        if (t != CType::List) return false;
        read_struct_list(in, f.schema);
        seen |= 1;
        return true;
      case 3:
        if (!is_int(t)) return false;
        f.num_rows = int_of(in, t);
        seen |= 2;
        return true;
      case 4:
        if (t != CType::List) return false;
        read_struct_list(in, f.row_groups);
        seen |= 4;
        return true;
      case 5:
        if (t != CType::List) return false;
        read_struct_list(in, f.key_value_metadata);
        return true;
      case 6:
        if (t != CType::Binary) return false;
        f.created_by = in.read_binary();
        return true;
      case 7:
        if (t != CType::List) return false;
        // Each column order is a union struct. Only the first member's field id is kept and every
        // body is skipped, so an element with no members records 0.
        in.read_list(CType::Struct, [&](CType) {
          std::int16_t member = 0;
          in.read_struct([&](std::int16_t m, CType) {
            if (!member) member = m;
            return false;
          });
          f.column_orders.push_back(member);
        });
        return true;
      // This field only marks the metadata as encrypted; returning false skips its body.
      case 8: f.encrypted = true; return false;
      default: return false;
    }
  });
  require(seen == 7, "FileMetaData (schema, num_rows, row_groups)");
}

void encode(CompactWriter& w, const FileMetaData& f) {
  w.begin_struct();
  w.field_i32(1, f.version);
  write_struct_list(w, 2, f.schema);
  w.field_i64(3, f.num_rows);
  write_struct_list(w, 4, f.row_groups);
  write_kv_list(w, 5, f.key_value_metadata);
  if (f.created_by) w.field_binary(6, *f.created_by);
  if (!f.column_orders.empty()) {
    w.field_list(7, CType::Struct, f.column_orders.size());
    // Each order is written back as a union with one empty member. An id of 0 gives delta 0, so
    // the long header form is used, and decode reads it back as 0.
    for (auto m : f.column_orders) {
      w.begin_struct();
      w.field_struct(m);
      w.begin_struct();
      w.end_struct();
      w.end_struct();
    }
  }
  w.end_struct();
}

// ---- page headers ----------------------------------------------------------------------------

void decode(CompactReader& in, DataPageHeader& h) {
  // The bits mark num_values (1) and encoding (2). The two level encodings are optional on read
  // but always written.
  unsigned seen = 0;
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (!is_int(t)) return false;
        h.num_values = i32_of(in, t);
        seen |= 1;
        return true;
      case 2:
        if (!is_int(t)) return false;
        h.encoding = static_cast<Encoding>(i32_of(in, t));
        seen |= 2;
        return true;
      case 3:
        if (!is_int(t)) return false;
        h.definition_level_encoding = static_cast<Encoding>(i32_of(in, t));
        return true;
      case 4:
        if (!is_int(t)) return false;
        h.repetition_level_encoding = static_cast<Encoding>(i32_of(in, t));
        return true;
      case 5:
        if (t != CType::Struct) return false;
        h.statistics.emplace();
        decode(in, *h.statistics);
        return true;
      default: return false;
    }
  });
  require(seen == 3, "DataPageHeader (num_values, encoding)");
}

void encode(CompactWriter& w, const DataPageHeader& h) {
  w.begin_struct();
  w.field_i32(1, h.num_values);
  write_enum(w, 2, h.encoding);
  write_enum(w, 3, h.definition_level_encoding);
  write_enum(w, 4, h.repetition_level_encoding);
  if (h.statistics) {
    w.field_struct(5);
    encode(w, *h.statistics);
  }
  w.end_struct();
}

void decode(CompactReader& in, DictionaryPageHeader& h) {
  // Only num_values is required. The encoding keeps its default when absent.
  unsigned seen = 0;
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (!is_int(t)) return false;
        h.num_values = i32_of(in, t);
        seen |= 1;
        return true;
      case 2:
        if (!is_int(t)) return false;
        h.encoding = static_cast<Encoding>(i32_of(in, t));
        return true;
      case 3:
        if (!is_bool(t)) return false;
        h.is_sorted = in.read_bool(t);
        return true;
      default: return false;
    }
  });
  require(seen == 1, "DictionaryPageHeader.num_values");
}

void encode(CompactWriter& w, const DictionaryPageHeader& h) {
  w.begin_struct();
  w.field_i32(1, h.num_values);
  write_enum(w, 2, h.encoding);
  if (h.is_sorted) w.field_bool(3, *h.is_sorted);
  w.end_struct();
}

void decode(CompactReader& in, DataPageHeaderV2& h) {
  // The bits mark num_values (1) and encoding (4). Counts, level byte lengths and is_compressed
  // keep their defaults when absent.
  unsigned seen = 0;
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (!is_int(t)) return false;
        h.num_values = i32_of(in, t);
        seen |= 1;
        return true;
      case 2:
        if (!is_int(t)) return false;
        h.num_nulls = i32_of(in, t);
        return true;
      case 3:
        if (!is_int(t)) return false;
        h.num_rows = i32_of(in, t);
        return true;
      case 4:
        if (!is_int(t)) return false;
        h.encoding = static_cast<Encoding>(i32_of(in, t));
        seen |= 2;
        return true;
      case 5:
        if (!is_int(t)) return false;
        h.definition_levels_byte_length = i32_of(in, t);
        return true;
      case 6:
        if (!is_int(t)) return false;
        h.repetition_levels_byte_length = i32_of(in, t);
        return true;
      case 7:
        if (!is_bool(t)) return false;
        h.is_compressed = in.read_bool(t);
        return true;
      case 8:
        if (t != CType::Struct) return false;
        h.statistics.emplace();
        decode(in, *h.statistics);
        return true;
      default: return false;
    }
  });
  require(seen == 3, "DataPageHeaderV2 (num_values, encoding)");
}

void encode(CompactWriter& w, const DataPageHeaderV2& h) {
  w.begin_struct();
  w.field_i32(1, h.num_values);
  w.field_i32(2, h.num_nulls);
  w.field_i32(3, h.num_rows);
  write_enum(w, 4, h.encoding);
  w.field_i32(5, h.definition_levels_byte_length);
  w.field_i32(6, h.repetition_levels_byte_length);
  // is_compressed is always written, with its current value.
  w.field_bool(7, h.is_compressed);
  if (h.statistics) {
    w.field_struct(8);
    encode(w, *h.statistics);
  }
  w.end_struct();
}

void decode(CompactReader& in, PageHeader& h) {
  unsigned seen = 0;
  // The bits mark type (1), uncompressed size (2) and compressed size (4). The sub-headers are
  // optional, and none is checked against the page type. Unlisted ids such as 6 are skipped.
  in.read_struct([&](std::int16_t id, CType t) {
    switch (id) {
      case 1:
        if (!is_int(t)) return false;
        h.type = static_cast<PageType>(i32_of(in, t));
        seen |= 1;
        return true;
      case 2:
        if (!is_int(t)) return false;
        h.uncompressed_page_size = i32_of(in, t);
        seen |= 2;
        return true;
      case 3:
        if (!is_int(t)) return false;
        h.compressed_page_size = i32_of(in, t);
        seen |= 4;
        return true;
      case 4:
        if (!is_int(t)) return false;
        h.crc = i32_of(in, t);
        return true;
      case 5:
        if (t != CType::Struct) return false;
        h.data_page_header.emplace();
        decode(in, *h.data_page_header);
        return true;
      case 7:
        if (t != CType::Struct) return false;
        h.dictionary_page_header.emplace();
        decode(in, *h.dictionary_page_header);
        return true;
      case 8:
        if (t != CType::Struct) return false;
        h.data_page_header_v2.emplace();
        decode(in, *h.data_page_header_v2);
        return true;
      default: return false;
    }
  });
  require(seen == 7, "PageHeader (type, sizes)");
  // Runs only after all three required fields are known to be present, so both sizes were actually
  // read.
  if (h.uncompressed_page_size < 0 || h.compressed_page_size < 0) fail("negative page size");
}

// Writes every sub-header that is set, each under its own field id.
void encode(CompactWriter& w, const PageHeader& h) {
  w.begin_struct();
  write_enum(w, 1, h.type);
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  if (h.crc) w.field_i32(4, *h.crc);
  if (h.data_page_header) {
    w.field_struct(5);
    encode(w, *h.data_page_header);
  }
  if (h.dictionary_page_header) {
    w.field_struct(7);
    encode(w, *h.dictionary_page_header);
  }
  if (h.data_page_header_v2) {
    w.field_struct(8);
    encode(w, *h.data_page_header_v2);
  }
  w.end_struct();
}

FileMetaData decode_file_metadata(std::span<const std::uint8_t> bytes) {
  // The bytes must hold exactly one FileMetaData struct. Decoding stops at its stop byte, and any
  // bytes after it are left unread.
  ByteReader r(bytes);
  CompactReader in(r);
  FileMetaData f;
  decode(in, f);
  return f;
}

PageHeader decode_page_header(ByteReader& r) {
  // Reads from the caller's ByteReader, so after return it sits just past the header's stop byte,
  // where the page data begins.
  CompactReader in(r);
  PageHeader h;
  decode(in, h);
  return h;
}

}  // namespace Tavelin_Halvern::parquet
