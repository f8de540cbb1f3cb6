#pragma once
// Bit packing shared by the hybrid, delta and legacy encodings: values of `width` bits packed
// least-significant bit first (BIT_PACKED levels are the one exception, see rle_bitpacked.cpp).

#include <cstdint>
#include <cstring>
#include <string>

namespace Tavelin_Halvern::parquet::bits {

/// Unpacks `n` values of `width` (0..32) bits starting at bit 0 of `in`; `in` holds at least
/// ceil(n * width / 8) bytes.
inline void unpack32(const std::uint8_t* in, int width, std::uint32_t* out, std::size_t n) {
  if (width == 0) {
    std::memset(out, 0, n * sizeof(std::uint32_t));
    return;
  }
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  std::uint64_t buf = 0;
  int have = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (have < width) {
      buf |= std::uint64_t{*in++} << have;
      have += 8;
    }
    out[i] = static_cast<std::uint32_t>(buf & mask);
    buf >>= width;
    have -= width;
  }
}

/// The same for widths up to 64.
inline void unpack64(const std::uint8_t* in, int width, std::uint64_t* out, std::size_t n) {
  if (width == 0) {
    std::memset(out, 0, n * sizeof(std::uint64_t));
    return;
  }
  std::size_t bit = 0;
  for (std::size_t i = 0; i < n; ++i, bit += static_cast<std::size_t>(width)) {
    std::size_t byte = bit / 8;
    int shift = static_cast<int>(bit % 8);
    unsigned __int128 v = 0;
    int need = (shift + width + 7) / 8;
    for (int b = 0; b < need; ++b)
      v |= static_cast<unsigned __int128>(in[byte + static_cast<std::size_t>(b)]) << (8 * b);
    v >>= shift;
    out[i] =
        width == 64 ? static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << width) - 1);
  }
}

/// Appends `n` values of `width` bits (LSB first), padded to whole bytes.
template <class T>
void pack(const T* values, std::size_t n, int width, std::string& out) {
  unsigned __int128 buf = 0;
  int have = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v = static_cast<std::uint64_t>(values[i]);
    if (width < 64) v &= (std::uint64_t{1} << width) - 1;
    buf |= static_cast<unsigned __int128>(v) << have;
    have += width;
    while (have >= 8) {
      out.push_back(static_cast<char>(buf & 0xFF));
      buf >>= 8;
      have -= 8;
    }
  }
  if (have > 0) out.push_back(static_cast<char>(buf & 0xFF));
}

/// Bits needed for `v` (0 for 0).
inline int bit_width(std::uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline void put_zigzag(std::string& out, std::int64_t v) {
  put_varint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
inline void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace Tavelin_Halvern::parquet::bits
