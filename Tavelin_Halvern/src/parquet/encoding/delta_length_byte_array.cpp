// DELTA_LENGTH_BYTE_ARRAY: the lengths as DELTA_BINARY_PACKED, then all bytes end to end.
#include <algorithm>

#include "core/byte_reader.hpp"
#include "parquet/encoding/delta_binary_packed.hpp"

namespace Tavelin_Halvern::parquet {

/// Reads `count` values and returns the bytes used (DELTA_BYTE_ARRAY reads its suffixes so).
std::size_t decode_dlba_into(std::span<const std::uint8_t> data, std::size_t count, ByteArrays& dst) {
  // Lengths wrap at 32 bits, like the prefix lengths of DELTA_BYTE_ARRAY.
  DeltaBinaryPackedDecoder lengths(data, 32);
  if (lengths.total() < count) fail("DELTA_LENGTH_BYTE_ARRAY holds fewer values than needed");
  std::vector<std::int64_t> len(count);
  lengths.get(len.data(), count);
  // Moves position() past every value the header announced, so the bytes start right after the
  // length block even when it holds more than `count` values.
  lengths.skip_rest();
  std::size_t pos = lengths.position();
  std::size_t total = 0;
  // Summing first, with an overflow check, lets one comparison confirm that every value fits
  // before any is copied: lengths 3 and 5 need 8 bytes after pos.
  for (auto l : len) {
    if (l < 0) fail("negative byte array length");
    total = checked_add(total, static_cast<std::size_t>(l));
  }
  if (total > data.size() - pos) fail("DELTA_LENGTH_BYTE_ARRAY data runs past the page");
  dst.offsets.reserve(dst.offsets.size() + count);
  dst.data.reserve(dst.data.size() + total);
  for (auto l : len) {
    dst.push({reinterpret_cast<const char*>(data.data() + pos), static_cast<std::size_t>(l)});
    pos += static_cast<std::size_t>(l);
  }
  // pos is the end of the last value, so a caller reading more after this block continues there.
  return pos;
}

void decode_delta_length_byte_array(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out) {
  if (out.type != Type::BYTE_ARRAY) fail("DELTA_LENGTH_BYTE_ARRAY encoding for " + type_name(out.type) + " values");
  decode_dlba_into(data, count, *out.bytes);
}

void encode_delta_length_byte_array(const EncodeSource& in, std::string& out) {
  if (in.type != Type::BYTE_ARRAY) fail("DELTA_LENGTH_BYTE_ARRAY encoding for " + type_name(in.type) + " values");
  std::vector<std::int32_t> len(in.count);
  for (std::size_t i = 0; i < in.count; ++i) len[i] = static_cast<std::int32_t>(in.bytes[i].size());
  EncodeSource ls{Type::INT32, 0, in.count, reinterpret_cast<const std::uint8_t*>(len.data()), nullptr};
  encode_delta_binary_packed(ls, out);
  // The bytes follow the length block with no separator; the lengths alone delimit them.
  for (std::size_t i = 0; i < in.count; ++i) out.append(in.bytes[i]);
}

}  // namespace Tavelin_Halvern::parquet
