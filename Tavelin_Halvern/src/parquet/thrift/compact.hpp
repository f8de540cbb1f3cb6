#pragma once
// Thrift compact protocol: a reader over untrusted bytes and a writer into a string.
//
// Only what Parquet's metadata uses: structs, lists, sets, maps, booleans, integers, doubles and
// binaries. The reader checks every length and count against the bytes left and bounds the
// nesting depth, so a hostile footer fails with FormatError instead of allocating or recursing.

#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_reader.hpp"
#include "parquet/error.hpp"

namespace Tavelin_Halvern::parquet::thrift {

/// Compact protocol type codes.
enum class CType : std::uint8_t {
  Stop = 0,
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

struct ListHeader {
  CType elem;
  std::size_t size;
};

class CompactReader {
 public:
  static constexpr int kMaxDepth = 64;

  explicit CompactReader(ByteReader& in) : in_(in) {}

  /// Reads one struct: calls `on_field(id, type)` for each field; the callback reads the value
  /// with the typed readers below or returns false to have it skipped. Consumes the stop byte.
  template <class F>
  void read_struct(F&& on_field) {
    enter();
    std::int16_t last = 0;
    for (;;) {
      std::uint8_t b = byte();
      auto type = static_cast<CType>(b & 0x0F);
      if (type == CType::Stop) break;
      std::int16_t id;
      if (std::uint8_t delta = b >> 4)
        id = static_cast<std::int16_t>(last + delta);
      else
        id = read_i16();
      last = id;
      check_type(type);
      if (!on_field(id, type)) skip(type);
    }
    leave();
  }

  /// Value of a boolean field: compact fields carry it in the type nibble; list elements are
  /// one byte each.
  bool read_bool(CType field_type) {
    if (field_type == CType::BoolTrue) return true;
    if (field_type == CType::BoolFalse) return false;
    return byte() == 1;
  }
  std::int8_t read_byte() { return static_cast<std::int8_t>(byte()); }
  std::int16_t read_i16() { return static_cast<std::int16_t>(checked_zigzag(16)); }
  std::int32_t read_i32() { return static_cast<std::int32_t>(checked_zigzag(32)); }
  std::int64_t read_i64() { return checked_zigzag(64); }
  double read_double() {
    return guard([&] { return in_.read_le<double>(); });
  }
  std::string read_binary();
  /// Header of a list or set; the size is checked against the bytes left (every element takes
  /// at least one byte).
  ListHeader read_list_header();
  /// Skips a value of any type (bounded depth).
  void skip(CType type);

  /// Reads a list of any element type, calling `on_elem(type)` per element.
  template <class F>
  void read_list(CType expected, F&& on_elem) {
    ListHeader h = read_list_header();
    if (h.size && !same_kind(h.elem, expected)) {
      // A list of the wrong element type is skipped, as an unknown field would be.
      enter();
      for (std::size_t i = 0; i < h.size; ++i) skip(h.elem);
      leave();
      return;
    }
    enter();
    for (std::size_t i = 0; i < h.size; ++i) on_elem(h.elem);
    leave();
  }

  std::size_t position() const { return in_.pos(); }

 private:
  static bool same_kind(CType a, CType b) {
    auto norm = [](CType t) { return t == CType::BoolFalse ? CType::BoolTrue : t; };
    return norm(a) == norm(b);
  }
  std::uint8_t byte() {
    return guard([&] { return in_.read_u8(); });
  }
  std::int64_t checked_zigzag(int bits);
  void check_type(CType t) const {
    if (static_cast<std::uint8_t>(t) > static_cast<std::uint8_t>(CType::Struct))
      fail("bad thrift type " + std::to_string(static_cast<int>(t)));
  }
  void enter() {
    if (++depth_ > kMaxDepth) fail("thrift nesting too deep");
  }
  void leave() { --depth_; }
  template <class F>
  auto guard(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const TruncatedError& e) {
      fail(std::string("truncated thrift data: ") + e.what());
    }
  }

  ByteReader& in_;
  int depth_ = 0;
};

/// Writes compact protocol into a string. Structs nest with begin_struct/end_struct so that
/// field id deltas are tracked per level.
class CompactWriter {
 public:
  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

  void begin_struct() { last_.push_back(0); }
  void end_struct() {
    out_.push_back(0);
    last_.pop_back();
  }
  void field(std::int16_t id, CType type);

  void field_bool(std::int16_t id, bool v) { field(id, v ? CType::BoolTrue : CType::BoolFalse); }
  void field_i8(std::int16_t id, std::int8_t v) {
    field(id, CType::Byte);
    out_.push_back(static_cast<char>(v));
  }
  void field_i16(std::int16_t id, std::int16_t v) {
    field(id, CType::I16);
    zigzag(v);
  }
  void field_i32(std::int16_t id, std::int32_t v) {
    field(id, CType::I32);
    zigzag(v);
  }
  void field_i64(std::int16_t id, std::int64_t v) {
    field(id, CType::I64);
    zigzag(v);
  }
  void field_double(std::int16_t id, double v);
  void field_binary(std::int16_t id, std::string_view v) {
    field(id, CType::Binary);
    binary(v);
  }
  /// Header of a struct-valued field; the struct's own encode follows (begin..end_struct).
  void field_struct(std::int16_t id) { field(id, CType::Struct); }
  void field_list(std::int16_t id, CType elem, std::size_t size) {
    field(id, CType::List);
    list_header(elem, size);
  }

  void list_header(CType elem, std::size_t size);
  void varint(std::uint64_t v);
  void zigzag(std::int64_t v) { varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void binary(std::string_view v) {
    varint(v.size());
    out_.append(v);
  }
  void list_bool(bool v) { out_.push_back(v ? 1 : 2); }

 private:
  std::string out_;
  std::vector<std::int16_t> last_;
};

}  // namespace Tavelin_Halvern::parquet::thrift
