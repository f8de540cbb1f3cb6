// DELTA_BYTE_ARRAY (incremental encoding): prefix lengths as DELTA_BINARY_PACKED, then the
// suffixes as DELTA_LENGTH_BYTE_ARRAY; each value is the previous value's prefix + its suffix.
#include <algorithm>

#include "core/byte_reader.hpp"
#include "parquet/encoding/delta_binary_packed.hpp"

namespace Tavelin_Halvern::parquet {

// Defined in delta_length_byte_array.cpp; it appends `count` values to a ByteArrays and returns
// the bytes it used, which is how the suffix block is read here.
std::size_t decode_dlba_into(std::span<const std::uint8_t> data, std::size_t count, ByteArrays& dst);

void decode_delta_byte_array(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out) {
  if (out.type != Type::BYTE_ARRAY && out.type != Type::FIXED_LEN_BYTE_ARRAY)
    fail("DELTA_BYTE_ARRAY encoding for " + type_name(out.type) + " values");
  // The prefix lengths come first; 32 makes their delta arithmetic wrap at 32 bits.
  DeltaBinaryPackedDecoder prefixes(data, 32);
  if (prefixes.total() < count) fail("DELTA_BYTE_ARRAY holds fewer values than needed");
  std::vector<std::int64_t> pre(count);
  prefixes.get(pre.data(), count);
  // The prefix block can announce more values than `count`; reading the rest moves position() to
  // its end, where the suffixes begin.
  prefixes.skip_rest();
  ByteArrays suffixes;
  decode_dlba_into(data.subspan(prefixes.position()), count, suffixes);
  // Shared prefixes can make the output far larger than the page; a hostile page could make it
  // quadratic. Bound it well above what real prefix compression reaches.
  const std::size_t limit = checked_add(checked_mul(data.size(), 64), std::size_t{16} << 20);
  std::size_t fixed_w = out.type == Type::FIXED_LEN_BYTE_ARRAY ? fixed_width(out.type, out.type_length) : 0;
  std::string prev, cur;
  std::size_t produced = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The first value has an empty predecessor, so its prefix must be 0; a negative length also
    // fails here, before the casts below.
    if (pre[i] < 0 || static_cast<std::uint64_t>(pre[i]) > prev.size())
      fail("DELTA_BYTE_ARRAY prefix longer than the previous value");
    std::string_view suf = suffixes.at(i);
    // Example: previous "apple", prefix 3, suffix "ly" gives "apply".
    cur.assign(prev, 0, static_cast<std::size_t>(pre[i]));
    cur.append(suf);
    produced = checked_add(produced, cur.size());
    if (produced > limit) fail("DELTA_BYTE_ARRAY output implausibly large");
    if (fixed_w) {
      if (cur.size() != fixed_w) fail("DELTA_BYTE_ARRAY value of the wrong fixed length");
      std::copy(cur.begin(), cur.end(), out.fixed + i * fixed_w);
    } else {
      out.bytes->push(cur);
    }
    // The new value becomes the predecessor; the swap lets cur reuse the old buffer on the next
    // round.
    std::swap(prev, cur);
  }
}

void encode_delta_byte_array(const EncodeSource& in, std::string& out) {
  if (in.type != Type::BYTE_ARRAY) fail("DELTA_BYTE_ARRAY encoding for " + type_name(in.type) + " values");
  std::vector<std::int32_t> pre(in.count);
  std::vector<std::string_view> suf(in.count);
  std::string_view prev;
  for (std::size_t i = 0; i < in.count; ++i) {
    std::string_view v = in.bytes[i];
    std::size_t p = 0;
    while (p < v.size() && p < prev.size() && v[p] == prev[p]) ++p;
    pre[i] = static_cast<std::int32_t>(p);
    suf[i] = v.substr(p);
    prev = v;
  }
  // Prefix lengths go out before the suffixes, the order decode_delta_byte_array reads them in.
  encode_delta_binary_packed({Type::INT32, 0, in.count, reinterpret_cast<const std::uint8_t*>(pre.data()), nullptr},
                             out);
  encode_delta_length_byte_array({Type::BYTE_ARRAY, 0, in.count, nullptr, suf.data()}, out);
}

}  // namespace Tavelin_Halvern::parquet
