#pragma once
// The value encodings. Every encoding has the same shape:
//
//   void decode_<name>(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);
//   void encode_<name>(const EncodeSource& in, std::string& out);
//
// Decoders read exactly `count` values or fail with FormatError; they never read outside `data`
// and never write more than `count` values. Fixed-width values land as little-endian bytes
// (BOOLEAN as one byte 0/1 per value, INT96 12 bytes, FIXED_LEN_BYTE_ARRAY `type_length`
// bytes); BYTE_ARRAY values are appended to a ByteArrays. Levels and dictionary indices use the
// RLE/bit-packed hybrid classes of rle_bitpacked.hpp.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parquet/thrift/metadata.hpp"

namespace Tavelin_Halvern::parquet {

/// Variable-length values, stored end to end: value i is data[offsets[i], offsets[i+1]).
struct ByteArrays {
  std::vector<std::size_t> offsets{0};
  std::string data;

  std::size_t size() const { return offsets.size() - 1; }
  std::string_view at(std::size_t i) const { return {data.data() + offsets[i], offsets[i + 1] - offsets[i]}; }
  void push(std::string_view v) {
    data.append(v);
    offsets.push_back(data.size());
  }
  void clear() {
    offsets.assign(1, 0);
    data.clear();
  }
};

/// Bytes per value of a fixed-width physical type (BOOLEAN 1); 0 for BYTE_ARRAY.
/// FormatError for an unknown type or a FIXED_LEN_BYTE_ARRAY without a positive length.
std::size_t fixed_width(Type type, std::int32_t type_length);

/// Where decoded values go.
struct DecodeTarget {
  Type type = Type::INT32;
  std::int32_t type_length = 0;   ///< FIXED_LEN_BYTE_ARRAY width
  std::uint8_t* fixed = nullptr;  ///< room for count × fixed_width bytes (fixed-width types)
  ByteArrays* bytes = nullptr;    ///< BYTE_ARRAY: values are appended
};

/// What an encoder writes.
struct EncodeSource {
  Type type = Type::INT32;
  std::int32_t type_length = 0;
  std::size_t count = 0;
  const std::uint8_t* fixed = nullptr;      ///< count × fixed_width bytes (BOOLEAN: one byte per value)
  const std::string_view* bytes = nullptr;  ///< BYTE_ARRAY: count values
};

// ---- the encodings (one file each) ----
void decode_plain(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);
void encode_plain(const EncodeSource& in, std::string& out);
/// PLAIN decoding that also reports how many bytes it used (dictionary pages, BYTE_ARRAY).
std::size_t decode_plain_prefix(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);

/// BOOLEAN values as RLE (data pages v2): a 4-byte length, then the hybrid with bit width 1.
void decode_rle_boolean(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);
void encode_rle_boolean(const EncodeSource& in, std::string& out);

void decode_delta_binary_packed(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);
void encode_delta_binary_packed(const EncodeSource& in, std::string& out);

void decode_delta_length_byte_array(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);
void encode_delta_length_byte_array(const EncodeSource& in, std::string& out);

void decode_delta_byte_array(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);
void encode_delta_byte_array(const EncodeSource& in, std::string& out);

void decode_byte_stream_split(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);
void encode_byte_stream_split(const EncodeSource& in, std::string& out);

/// Decodes non-dictionary values by encoding id: one switch whose default names what is
/// supported. Dictionary-encoded pages go through dictionary.hpp instead.
void decode_values(Encoding encoding, std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out);

}  // namespace Tavelin_Halvern::parquet
