#pragma once
// The one way binary formats are read: a span and a position, every read checked against the
// bytes that are there. A failed check throws TruncatedError, which each reader turns into its
// own message naming the file.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace Tavelin_Halvern {

/// Thrown when data runs out or a size is impossible; readers catch it and report the file.
class TruncatedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// a * b, throwing TruncatedError on overflow.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw TruncatedError("size overflow");
  return r;
}
inline std::size_t checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) throw TruncatedError("size overflow");
  return r;
}

template <class T>
T byteswap_value(T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
  std::memcpy(&v, b, sizeof(T));
  return v;
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  ByteReader(const void* p, std::size_t n) : data_(static_cast<const std::uint8_t*>(p), n) {}
  explicit ByteReader(std::string_view s) : ByteReader(s.data(), s.size()) {}

  std::size_t size() const { return data_.size(); }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  const std::uint8_t* data() const { return data_.data(); }
  const std::uint8_t* cursor() const { return data_.data() + pos_; }

  void need(std::size_t n) const {
    if (n > remaining())
      throw TruncatedError("needed " + std::to_string(n) + " bytes at offset " + std::to_string(pos_) + ", " +
                           std::to_string(remaining()) + " left");
  }
  void seek(std::size_t p) {
    if (p > data_.size())
      throw TruncatedError("offset " + std::to_string(p) + " beyond end " + std::to_string(data_.size()));
    pos_ = p;
  }
  void skip(std::size_t n) {
    need(n);
    pos_ += n;
  }

  template <class T>
  T read_le() {
    static_assert(std::is_trivially_copyable_v<T>);
    need(sizeof(T));
    T v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    if constexpr (std::endian::native == std::endian::big) v = byteswap_value(v);
    return v;
  }
  template <class T>
  T read_be() {
    T v = read_le<T>();
    return byteswap_value(v);
  }
  /// Native-order read with an explicit byte order of the data.
  template <class T>
  T read(bool big_endian) {
    return big_endian ? read_be<T>() : read_le<T>();
  }

  std::uint8_t read_u8() { return read_le<std::uint8_t>(); }

  /// n bytes as a view into the data.
  std::span<const std::uint8_t> read_bytes(std::size_t n) {
    need(n);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::string_view read_string(std::size_t n) {
    auto s = read_bytes(n);
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
  /// A sub-reader over the next n bytes (advances past them).
  ByteReader sub(std::size_t n) { return ByteReader(read_bytes(n)); }

  /// Unsigned LEB128 varint, at most 10 bytes.
  std::uint64_t read_varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      std::uint8_t b = read_u8();
      if (shift == 63 && b > 1) throw TruncatedError("varint overflow");
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    throw TruncatedError("varint too long");
  }
  std::int64_t read_zigzag() {
    std::uint64_t v = read_varint();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace Tavelin_Halvern
