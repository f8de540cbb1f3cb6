/*
 * Implements the out-of-line parts of the compact protocol reader and writer. The reader pulls
 * bytes and varints from the shared ByteReader through guard, which turns a TruncatedError into a
 * FormatError via fail, and checks each decoded length or count against the bytes left before
 * using it. skip walks any value, recursing into containers and structs with enter/leave, so depth
 * stays bounded. The writer appends to one string; field headers are delta-encoded against the
 * last id at the current struct level, so begin_struct must come before any field call.
 */
#include "parquet/thrift/compact.hpp"

#include <cstring>

namespace Tavelin_Halvern::parquet::thrift {

std::int64_t CompactReader::checked_zigzag(int bits) {
  std::uint64_t v = guard([&] { return in_.read_varint(); });
  // Compares the raw zigzag value with the target width before decoding. For bits=16, int16 values
  // map onto 0..65535, so v=0x10000 fails while v=65535 (which decodes to -32768) passes.
  if (bits < 64 && (v >> bits) != 0) fail("thrift integer out of range");
  // Zigzag decode: v=4 gives 2 ^ 0 = 2, and v=3 gives 1 ^ -1 = -2.
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

std::string CompactReader::read_binary() {
  std::uint64_t n = guard([&] { return in_.read_varint(); });
  // The length is rejected before the string is built, so a huge declared length allocates
  // nothing.
  if (n > in_.remaining()) fail("thrift string length " + std::to_string(n) + " beyond the data");
  return std::string(guard([&] { return in_.read_string(static_cast<std::size_t>(n)); }));
}

ListHeader CompactReader::read_list_header() {
  // The high nibble holds the count and the low nibble the element type. For example, byte 0x38
  // means 3 Binary elements.
  std::uint8_t b = byte();
  std::uint64_t size = b >> 4;
  // A nibble of 15 means the real count follows as a varint, so counts of 15 and above always take
  // the long form.
  if (size == 15) size = guard([&] { return in_.read_varint(); });
  auto elem = static_cast<CType>(b & 0x0F);
  check_type(elem);
  if (size > in_.remaining()) fail("thrift list size " + std::to_string(size) + " beyond the data");
  return {elem, static_cast<std::size_t>(size)};
}

void CompactReader::skip(CType type) {
  switch (type) {
    case CType::BoolTrue:
    case CType::BoolFalse:
      // A field's value is in its type nibble; list elements are skipped one byte each below.
      return;
    case CType::Byte: byte(); return;
    case CType::I16:
    case CType::I32:
    // All integer widths are varints on the wire, so one varint read skips any of them, with no
    // range check needed.
    case CType::I64: guard([&] { return in_.read_varint(); }); return;
    case CType::Double:
      guard([&] {
        in_.skip(8);
        return 0;
      });
      return;
    case CType::Binary: {
      std::uint64_t n = guard([&] { return in_.read_varint(); });
      if (n > in_.remaining()) fail("thrift string length beyond the data");
      guard([&] {
        in_.skip(static_cast<std::size_t>(n));
        return 0;
      });
      return;
    }
    case CType::List:
    case CType::Set: {
      ListHeader h = read_list_header();
      enter();
      for (std::size_t i = 0; i < h.size; ++i) {
        // Inside lists, booleans are one byte each, whereas skip(BoolTrue) consumes nothing, so
        // list elements need an explicit byte read.
        if (h.elem == CType::BoolTrue || h.elem == CType::BoolFalse)
          byte();
        else
          skip(h.elem);
      }
      leave();
      return;
    }
    case CType::Map: {
      std::uint64_t n = guard([&] { return in_.read_varint(); });
      // An empty map has no key/value type byte, so the reader must stop right after the zero
      // count.
      if (n == 0) return;
      std::uint8_t kv = byte();
      // The single byte packs the key type in the high nibble and the value type in the low
      // nibble.
      auto k = static_cast<CType>(kv >> 4), v = static_cast<CType>(kv & 0x0F);
      check_type(k);
      check_type(v);
      if (n > in_.remaining()) fail("thrift map size beyond the data");
      enter();
      for (std::uint64_t i = 0; i < n; ++i) {
        if (k == CType::BoolTrue || k == CType::BoolFalse)
          byte();
        else
          skip(k);
        if (v == CType::BoolTrue || v == CType::BoolFalse)
          byte();
        else
          skip(v);
      }
      leave();
      return;
    }
    // Reads the struct with a callback that declines every field, so each field comes back through
    // skip. The struct's depth is counted inside read_struct.
    case CType::Struct: read_struct([](std::int16_t, CType) { return false; }); return;
    // A Stop code cannot start a value, so it is rejected here. Codes outside the enum's cases
    // fall through to the failure below.
    case CType::Stop: fail("unexpected thrift stop");
  }
  fail("bad thrift type");
}

void CompactWriter::field(std::int16_t id, CType type) {
  // last_.back() is the id of the previous field in the innermost open struct. It starts at 0 from
  // begin_struct, so calling field with no struct open is not allowed.
  std::int16_t& last = last_.back();
  int delta = id - last;
  // For example, previous id 3 and id 5 give delta 2, so one byte (2<<4)|type is written. Id 20
  // after 3 (delta 17), or any decreasing id, uses the long form: the type byte, then the id as a
  // zigzag varint.
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | static_cast<int>(type)));
  } else {
    out_.push_back(static_cast<char>(type));
    zigzag(id);
  }
  last = id;
}

void CompactWriter::field_double(std::int16_t id, double v) {
  field(id, CType::Double);
  char b[8];
  // Copies the double's 8 bytes in host memory order, with no varint or zigzag.
  std::memcpy(b, &v, 8);
  out_.append(b, 8);
}

void CompactWriter::list_header(CType elem, std::size_t size) {
  // Sizes 0..14 fit the nibble. From 15 up, the nibble is set to 15 and the size follows as a
  // varint, which matches read_list_header.
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | static_cast<int>(elem)));
  } else {
    out_.push_back(static_cast<char>(0xF0 | static_cast<int>(elem)));
    varint(size);
  }
}

void CompactWriter::varint(std::uint64_t v) {
  // Emits 7 bits per byte, low bits first, with the top bit set on every byte except the last. For
  // example, 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

}  // namespace Tavelin_Halvern::parquet::thrift
