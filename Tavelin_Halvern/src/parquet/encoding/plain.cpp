// PLAIN: fixed-width values little-endian end to end, BOOLEAN bit-packed LSB first, BYTE_ARRAY
// as a 4-byte length and the bytes.
#include <cstring>

#include "parquet/encoding/bit_util.hpp"
#include "parquet/encoding/encoding.hpp"

namespace Tavelin_Halvern::parquet {

// Returns bytes per value; BYTE_ARRAY gives 0, so a caller that multiplies by the width must
// handle it first, as decode_plain_prefix does.
std::size_t fixed_width(Type type, std::int32_t type_length) {
  switch (type) {
    case Type::BOOLEAN: return 1;
    case Type::INT32:
    case Type::FLOAT: return 4;
    case Type::INT64:
    case Type::DOUBLE: return 8;
    case Type::INT96: return 12;
    case Type::BYTE_ARRAY: return 0;
    case Type::FIXED_LEN_BYTE_ARRAY:
      if (type_length <= 0) fail("FIXED_LEN_BYTE_ARRAY without a positive type_length");
      return static_cast<std::size_t>(type_length);
  }
  // Reached only for a Type value outside the listed cases.
  fail("unknown physical type " + type_name(type));
}

std::size_t decode_plain_prefix(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out) {
  if (out.type == Type::BOOLEAN) {
    // One bit per boolean, rounded up to whole bytes: 10 values need 2 bytes.
    std::size_t bytes = (count + 7) / 8;
    if (bytes > data.size()) fail("PLAIN booleans run past the page");
    // Value i is bit i % 8 of byte i / 8, least significant first; value 10 is bit 2 of byte 1.
    for (std::size_t i = 0; i < count; ++i) out.fixed[i] = (data[i / 8] >> (i % 8)) & 1;
    return bytes;
  }
  if (out.type == Type::BYTE_ARRAY) {
    std::size_t pos = 0;
    ByteArrays& dst = *out.bytes;
    dst.offsets.reserve(dst.offsets.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      // pos never passes data.size(), so this subtraction cannot wrap.
      if (data.size() - pos < 4) fail("PLAIN byte array runs past the page");
      std::uint32_t len;
      std::memcpy(&len, data.data() + pos, 4);
      pos += 4;
      // Comparing against the bytes left rather than computing pos + len avoids overflow on a huge
      // length.
      if (len > data.size() - pos) fail("PLAIN byte array length runs past the page");
      dst.push({reinterpret_cast<const char*>(data.data() + pos), len});
      pos += len;
    }
    return pos;
  }
  std::size_t w = fixed_width(out.type, out.type_length);
  // Dividing instead of multiplying avoids overflow: with 10 bytes and width 4, at most 2 values
  // fit.
  if (count > data.size() / w) fail("PLAIN values run past the page");
  // Skipping the copy for zero values keeps memcpy away from an out.fixed left at its nullptr
  // default.
  if (count) std::memcpy(out.fixed, data.data(), count * w);
  return count * w;
}

void decode_plain(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out) {
  decode_plain_prefix(data, count, out);
}

void encode_plain(const EncodeSource& in, std::string& out) {
  if (in.type == Type::BOOLEAN) {
    std::size_t at = out.size();
    // The bytes are zeroed first so that only the set values' bits need writing.
    out.append((in.count + 7) / 8, '\0');
    for (std::size_t i = 0; i < in.count; ++i)
      if (in.fixed[i]) out[at + i / 8] = static_cast<char>(out[at + i / 8] | (1 << (i % 8)));
    return;
  }
  if (in.type == Type::BYTE_ARRAY) {
    for (std::size_t i = 0; i < in.count; ++i) {
      bits::put_le32(out, static_cast<std::uint32_t>(in.bytes[i].size()));
      out.append(in.bytes[i]);
    }
    return;
  }
  // Fixed-width values are copied as they lie in memory.
  out.append(reinterpret_cast<const char*>(in.fixed), in.count * fixed_width(in.type, in.type_length));
}

void decode_values(Encoding encoding, std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out) {
  switch (encoding) {
    case Encoding::PLAIN: return decode_plain(data, count, out);
    case Encoding::RLE:
      // RLE reaches this switch only for booleans; levels and dictionary indices use the classes
      // of rle_bitpacked.hpp.
      if (out.type != Type::BOOLEAN) fail("RLE encoding for " + type_name(out.type) + " values");
      return decode_rle_boolean(data, count, out);
    case Encoding::DELTA_BINARY_PACKED: return decode_delta_binary_packed(data, count, out);
    case Encoding::DELTA_LENGTH_BYTE_ARRAY: return decode_delta_length_byte_array(data, count, out);
    case Encoding::DELTA_BYTE_ARRAY: return decode_delta_byte_array(data, count, out);
    case Encoding::BYTE_STREAM_SPLIT: return decode_byte_stream_split(data, count, out);
    // Dictionary encodings, though named in the message, also land here; they are decoded through
    // dictionary.hpp.
    default:
      fail("unsupported encoding " + encoding_name(encoding) +
           " (supported: PLAIN, PLAIN_DICTIONARY, RLE_DICTIONARY, RLE, DELTA_BINARY_PACKED, "
           "DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY, BYTE_STREAM_SPLIT)");
  }
}

}  // namespace Tavelin_Halvern::parquet
