/*
 * Reads and writes the RLE/bit-packed hybrid and the length-prefixed forms built on it.
 * RleBitPackedDecoder holds one run at a time: next_run parses a varint header into either a
 * repeated value with its count or a pointer to bit-packed groups, and get drains the active run
 * before asking for the next. encode_levels_v1 wraps encode_rle_bitpacked's output in the 4-byte
 * length that decode_levels_v1 and decode_rle_boolean read.
 */
#include "parquet/encoding/rle_bitpacked.hpp"

#include <algorithm>
#include <cstring>

#include "core/byte_reader.hpp"
#include "parquet/encoding/bit_util.hpp"

namespace Tavelin_Halvern::parquet {

RleBitPackedDecoder::RleBitPackedDecoder(std::span<const std::uint8_t> data, int bit_width)
    : data_(data), width_(bit_width) {
  if (bit_width < 0 || bit_width > 32) fail("bit width " + std::to_string(bit_width) + " out of range");
}

bool RleBitPackedDecoder::next_run() {
  // The end of the data, or a header or run value cut short below, ends the stream rather than
  // failing; get_exact turns the short read into an error.
  if (pos_ >= data_.size()) return false;
  ByteReader r(data_);
  r.seek(pos_);
  std::uint64_t header;
  try {
    header = r.read_varint();
  } catch (const TruncatedError&) {
    return false;
  }
  if (header & 1) {
    // Bit-packed groups of 8; a short final run (writers that trim padding) is clamped to the
    // bytes that are there.
    std::uint64_t groups = header >> 1;
    std::size_t avail = r.remaining();
    std::size_t values;
    // Width-0 values take no bytes, so the count is clamped instead of checked against the data.
    if (width_ == 0) {
      values = static_cast<std::size_t>(std::min<std::uint64_t>(groups, UINT32_MAX) * 8);
    } else {
      // Each group of 8 values takes width_ bytes. Example: 3 groups of width 3 with 7 bytes left:
      // 2 whole groups give 16 values and the last byte adds 8 / 3 = 2, so 18.
      std::uint64_t max_groups = avail / static_cast<std::size_t>(width_);
      std::uint64_t g = std::min(groups, max_groups);
      values = static_cast<std::size_t>(g * 8);
      if (g < groups) values += (avail - g * static_cast<std::size_t>(width_)) * 8 / static_cast<std::size_t>(width_);
    }
    packed_ = r.cursor();
    packed_left_ = values;
    packed_done_ = 0;
    // The run's bytes are skipped whole but never past the data; the next header follows them.
    std::size_t bytes =
        std::min<std::size_t>(avail, static_cast<std::size_t>(std::min<std::uint64_t>(groups, avail) * width_));
    pos_ = r.pos() + bytes;
  } else {
    // The repeated value sits in the fewest whole bytes that hold the width, little-endian: 12
    // bits take 2 bytes.
    std::size_t nbytes = static_cast<std::size_t>((width_ + 7) / 8);
    if (r.remaining() < nbytes) return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < nbytes; ++i) v |= std::uint32_t{r.read_u8()} << (8 * i);
    if (width_ < 32 && (v >> width_) != 0) fail("RLE run value wider than its bit width");
    rle_value_ = v;
    rle_left_ = header >> 1;
    pos_ = r.pos();
  }
  return true;
}

std::size_t RleBitPackedDecoder::get(std::uint32_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (rle_left_ > 0) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(rle_left_, n - done));
      std::fill_n(out + done, k, rle_value_);
      rle_left_ -= k;
      done += k;
    } else if (packed_left_ > 0) {
      std::size_t k = std::min(packed_left_, n - done);
      // Unpack from the group boundary that holds value packed_done_.
      std::size_t start_bit = packed_done_ * static_cast<std::size_t>(width_);
      // A value on a byte boundary unpacks directly; otherwise it lies inside a group, and groups
      // start on a byte because 8 values of any width fill whole bytes.
      if (start_bit % 8 == 0) {
        bits::unpack32(packed_ + start_bit / 8, width_, out + done, k);
      } else {
        std::uint32_t tmp[8];
        // Example: width 3 with packed_done_ 5: the group from value 0 is unpacked, 5 values are
        // skipped and at most 3 copied, so the next pass starts aligned at value 8.
        std::size_t group = packed_done_ / 8 * 8;
        bits::unpack32(packed_ + group * static_cast<std::size_t>(width_) / 8, width_, tmp,
                       std::min<std::size_t>(8, packed_done_ - group + packed_left_));
        std::size_t skip = packed_done_ - group;
        k = std::min(k, std::min<std::size_t>(8, skip + packed_left_) - skip);
        std::memcpy(out + done, tmp + skip, k * sizeof(std::uint32_t));
      }
      packed_left_ -= k;
      packed_done_ += k;
      done += k;
    } else if (!next_run()) {
      break;
    }
  }
  return done;
}

void RleBitPackedDecoder::get_exact(std::uint32_t* out, std::size_t n, const char* what) {
  if (get(out, n) != n) fail(std::string(what) + ": RLE data ends early");
}

void encode_rle_bitpacked(const std::uint32_t* values, std::size_t n, int bit_width, std::string& out) {
  const std::size_t value_bytes = static_cast<std::size_t>((bit_width + 7) / 8);
  std::size_t i = 0;
  std::vector<std::uint32_t> pending;  // values waiting for a bit-packed run
  // Pads the pending values with zeros to whole groups of 8 and writes them as one bit-packed run.
  auto flush_packed = [&] {
    if (pending.empty()) return;
    std::size_t groups = (pending.size() + 7) / 8;
    pending.resize(groups * 8, 0);
    bits::put_varint(out, (groups << 1) | 1);
    bits::pack(pending.data(), pending.size(), bit_width, out);
    pending.clear();
  };
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && values[j] == values[i]) ++j;
    std::size_t run = j - i;
    // Only start an RLE run at a group boundary of the pending values, so that padding zeros
    // never land in the middle of the data.
    if (run >= 8 && pending.size() % 8 == 0) {
      flush_packed();
      bits::put_varint(out, static_cast<std::uint64_t>(run) << 1);
      for (std::size_t b = 0; b < value_bytes; ++b) out.push_back(static_cast<char>((values[i] >> (8 * b)) & 0xFF));
      i = j;
    } else if (run >= 8) {
      // Fill the pending group up to its boundary, then go on with the rest of the run.
      std::size_t fill = 8 - pending.size() % 8;
      pending.insert(pending.end(), values + i, values + i + fill);
      // The rest of the run is rescanned next round: with 3 pending and a run of 10, 5 fill the
      // group and the remaining 5, under 8, join the pending values.
      i += fill;
    } else {
      pending.insert(pending.end(), values + i, values + j);
      i = j;
    }
  }
  flush_packed();
}

std::size_t decode_bit_packed_legacy(std::span<const std::uint8_t> data, int bit_width, std::uint32_t* out,
                                     std::size_t n) {
  if (bit_width < 0 || bit_width > 32) fail("bit width out of range");
  // n values of bit_width bits, rounded up: 5 values of 2 bits need 2 bytes.
  std::size_t bytes = (checked_mul(n, static_cast<std::size_t>(bit_width)) + 7) / 8;
  if (bytes > data.size()) fail("BIT_PACKED levels run past the page");
  std::size_t bit = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v = 0;
    // Bits are taken from the high end of each byte, and each value's first bit is its most
    // significant.
    for (int b = 0; b < bit_width; ++b, ++bit) v = (v << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    out[i] = v;
  }
  return bytes;
}

std::size_t decode_levels_v1(Encoding encoding, std::span<const std::uint8_t> data, int bit_width, std::uint32_t* out,
                             std::size_t n) {
  if (encoding == Encoding::BIT_PACKED) return decode_bit_packed_legacy(data, bit_width, out, n);
  if (encoding != Encoding::RLE) fail("unsupported level encoding " + encoding_name(encoding));
  if (data.size() < 4) fail("level data runs past the page");
  std::uint32_t len;
  std::memcpy(&len, data.data(), 4);
  if (len > data.size() - 4) fail("level length runs past the page");
  RleBitPackedDecoder d(data.subspan(4, len), bit_width);
  d.get_exact(out, n, "levels");
  // The full declared length is returned even if the decoder used fewer bytes, so the caller
  // resumes after the whole level block.
  return 4 + std::size_t{len};
}

void encode_levels_v1(const std::uint32_t* values, std::size_t n, int bit_width, std::string& out) {
  std::size_t at = out.size();
  out.append(4, '\0');
  encode_rle_bitpacked(values, n, bit_width, out);
  auto len = static_cast<std::uint32_t>(out.size() - at - 4);
  std::memcpy(out.data() + at, &len, 4);
}

// ---- BOOLEAN as RLE --------------------------------------------------------------------------

void decode_rle_boolean(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out) {
  if (data.size() < 4) fail("RLE boolean data too short");
  std::uint32_t len;
  std::memcpy(&len, data.data(), 4);
  if (len > data.size() - 4) fail("RLE boolean length runs past the page");
  RleBitPackedDecoder d(data.subspan(4, len), 1);
  // Values are decoded 1024 at a time into a fixed buffer and narrowed to one byte each.
  std::uint32_t buf[1024];
  for (std::size_t done = 0; done < count;) {
    std::size_t k = std::min<std::size_t>(1024, count - done);
    d.get_exact(buf, k, "booleans");
    for (std::size_t i = 0; i < k; ++i) out.fixed[done + i] = static_cast<std::uint8_t>(buf[i]);
    done += k;
  }
}

void encode_rle_boolean(const EncodeSource& in, std::string& out) {
  // Widens each boolean byte to the 32-bit values the encoder takes; encode_levels_v1 adds the
  // 4-byte length that decode_rle_boolean reads.
  std::vector<std::uint32_t> v(in.fixed, in.fixed + in.count);
  encode_levels_v1(v.data(), v.size(), 1, out);
}

}  // namespace Tavelin_Halvern::parquet
