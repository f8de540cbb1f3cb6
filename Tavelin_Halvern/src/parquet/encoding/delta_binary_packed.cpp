// DELTA_BINARY_PACKED: a header (block size, miniblocks per block, value count, first value),
// then blocks of a minimum delta, one bit width per miniblock, and the bit-packed deltas.
#include "parquet/encoding/delta_binary_packed.hpp"

#include <algorithm>
#include <cstring>

#include "core/byte_reader.hpp"
#include "parquet/encoding/bit_util.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
// Runs f and turns a TruncatedError from the byte reader into a format failure naming this
// encoding. Whatever f returns is passed through.
template <class F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (const TruncatedError&) {
    fail("DELTA_BINARY_PACKED data ends early");
  }
}
}  // namespace

// Parses the page header and checks it before any block is read. The block size must be a positive
// multiple of 128 up to 2^20, the miniblock count must divide it, and each miniblock must hold a
// multiple of 8 values. For example, 128 and 4 give per_mini_ 32. The first value stays in last_
// as the base every delta adds to, and pos_ marks where the first block starts.
DeltaBinaryPackedDecoder::DeltaBinaryPackedDecoder(std::span<const std::uint8_t> data, int bits)
    : data_(data), bits_(bits) {
  ByteReader r(data);
  guarded([&] {
    block_size_ = r.read_varint();
    miniblocks_ = r.read_varint();
    total_ = r.read_varint();
    last_ = static_cast<std::uint64_t>(r.read_zigzag());
    return 0;
  });
  if (block_size_ == 0 || block_size_ % 128 != 0 || block_size_ > (1u << 20))
    fail("bad DELTA_BINARY_PACKED block size");
  if (miniblocks_ == 0 || block_size_ % miniblocks_ != 0) fail("bad DELTA_BINARY_PACKED miniblock count");
  per_mini_ = block_size_ / miniblocks_;
  if (per_mini_ % 8 != 0) fail("bad DELTA_BINARY_PACKED miniblock size");
  left_ = total_;
  pos_ = r.pos();
}

// Reads one block header at pos_: the zigzag minimum delta and one width byte per miniblock. It
// then resets the miniblock cursor and empties the buffer, so get unpacks this block's first
// miniblock next.
void DeltaBinaryPackedDecoder::next_block() {
  ByteReader r(data_);
  r.seek(pos_);
  guarded([&] {
    min_delta_ = static_cast<std::uint64_t>(r.read_zigzag());
    auto w = r.read_bytes(static_cast<std::size_t>(miniblocks_));
    widths_.assign(w.begin(), w.end());
    return 0;
  });
  // A width beyond the value size (32 or 64) would have unpack64 read more bits than a value
  // holds.
  for (auto w : widths_)
    if (w > bits_) fail("DELTA_BINARY_PACKED bit width too large");
  mini_ = 0;
  buf_len_ = buf_pos_ = 0;
  pos_ = r.pos();
}

// Produces n values by adding min_delta_ plus each unpacked delta to last_, buffering one
// miniblock at a time. It loads a new block when the current block's widths are used up. Checking
// n against left_ up front keeps reads within the header's value count.
void DeltaBinaryPackedDecoder::get(std::int64_t* out, std::size_t n) {
  if (n > left_) fail("DELTA_BINARY_PACKED holds fewer values than needed");
  std::size_t done = 0;
  auto emit = [&](std::uint64_t v) {
    // For INT32 the running sum wraps in 64 bits. Truncating to int32 and sign-extending gives the
    // 32-bit result, e.g. a sum of 0x100000005 yields 5.
    if (bits_ == 32) v = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
    out[done++] = static_cast<std::int64_t>(v);
  };
  if (n > 0 && first_pending_) {
    first_pending_ = false;
    emit(last_);
    --left_;
  }
  while (done < n) {
    if (buf_pos_ == buf_len_) {
      // Either no block has been read yet or every miniblock of the current one is used.
      if (widths_.empty() || mini_ == widths_.size()) next_block();
      int w = widths_[mini_++];
      // The full size of a miniblock is per_mini_ values of w bits, e.g. 32 values at width 5 take
      // 20 bytes. per_mini_ is a multiple of 8, so this divides exactly.
      std::size_t bytes = static_cast<std::size_t>(per_mini_) * static_cast<std::size_t>(w) / 8;
      if (bytes > data_.size() - pos_) {
        // The last miniblock may be cut short by writers that omit its padding: read only what
        // the remaining values need.
        std::size_t need = (static_cast<std::size_t>(std::min<std::uint64_t>(left_, per_mini_)) * w + 7) / 8;
        if (need > data_.size() - pos_) fail("DELTA_BINARY_PACKED data ends early");
        bytes = need;
      }
      // The count of values the bytes hold, capped at per_mini_: a shortened miniblock of 3 bytes
      // at width 5 gives 4 values. Width 0 stores no bytes, so every value of that miniblock is a
      // zero delta.
      buf_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(per_mini_, bytes * 8 / std::max(w, 1)));
      if (w == 0) buf_len_ = static_cast<std::size_t>(per_mini_);
      buf_.resize(buf_len_);
      bits::unpack64(data_.data() + pos_, w, buf_.data(), buf_len_);
      pos_ += bytes;
      buf_pos_ = 0;
    }
    // Padding values past the end are never emitted, since n was bounded by left_.
    std::size_t k = std::min(n - done, buf_len_ - buf_pos_);
    for (std::size_t i = 0; i < k; ++i) {
      last_ += min_delta_ + buf_[buf_pos_ + i];
      emit(last_);
    }
    buf_pos_ += k;
    left_ -= k;
  }
}

// Consumes the remaining values through a 256-entry scratch array, moving pos_ past the last
// miniblock they need.
void DeltaBinaryPackedDecoder::skip_rest() {
  std::int64_t tmp[256];
  while (left_ > 0) get(tmp, static_cast<std::size_t>(std::min<std::uint64_t>(left_, 256)));
}

// Decodes count values into out.fixed, 4 bytes each for INT32 and 8 for INT64. A 512-entry scratch
// buffer means no allocation grows with count.
void decode_delta_binary_packed(std::span<const std::uint8_t> data, std::size_t count, const DecodeTarget& out) {
  if (out.type != Type::INT32 && out.type != Type::INT64)
    fail("DELTA_BINARY_PACKED encoding for " + type_name(out.type) + " values");
  DeltaBinaryPackedDecoder d(data, out.type == Type::INT32 ? 32 : 64);
  std::int64_t tmp[512];
  for (std::size_t done = 0; done < count;) {
    std::size_t k = std::min<std::size_t>(512, count - done);
    d.get(tmp, k);
    if (out.type == Type::INT32) {
      for (std::size_t i = 0; i < k; ++i) {
        auto v = static_cast<std::int32_t>(tmp[i]);
        std::memcpy(out.fixed + (done + i) * 4, &v, 4);
      }
    } else {
      std::memcpy(out.fixed + done * 8, tmp, k * 8);
    }
    done += k;
  }
}

/// Encodes int64 values (int32 values widened) with blocks of 128 and 4 miniblocks.
static void encode_dbp_values(const std::int64_t* v, std::size_t n, int bits, std::string& out) {
  // The header gives a block of 128 values in 4 miniblocks of 32, then the count, then the first
  // value (0 when empty). Each later value is stored as a delta from the one before.
  constexpr std::size_t kBlock = 128, kMinis = 4, kPerMini = kBlock / kMinis;
  bits::put_varint(out, kBlock);
  bits::put_varint(out, kMinis);
  bits::put_varint(out, n);
  bits::put_zigzag(out, n ? v[0] : 0);
  auto wrap = [&](std::uint64_t x) {
    return bits == 32 ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) : x;
  };
  std::uint64_t deltas[kBlock];
  // Deltas start at the second value, and a block covers up to 128 of them, e.g. 300 values give
  // blocks of 128, 128 and 43.
  for (std::size_t start = 1; start < n; start += kBlock) {
    std::size_t m = std::min(kBlock, n - start);
    std::int64_t min_delta = INT64_MAX;
    for (std::size_t i = 0; i < m; ++i) {
      std::uint64_t d = static_cast<std::uint64_t>(v[start + i]) - static_cast<std::uint64_t>(v[start + i - 1]);
      // For INT32 the difference is reduced to 32 bits, so a wraparound such as INT32_MIN minus
      // INT32_MAX stays a small delta that the decoder's 32-bit truncation reverses.
      std::int64_t sd = bits == 32 ? static_cast<std::int32_t>(d) : static_cast<std::int64_t>(d);
      deltas[i] = static_cast<std::uint64_t>(sd);
      min_delta = std::min(min_delta, sd);
    }
    bits::put_zigzag(out, min_delta);
    std::uint8_t widths[kMinis] = {};
    // Subtracting the minimum makes every delta non-negative. wrap keeps INT32 deltas within 32
    // bits, so no width exceeds 32, the decoder's limit for that type.
    for (std::size_t i = 0; i < m; ++i) deltas[i] = wrap(deltas[i] - static_cast<std::uint64_t>(min_delta));
    // A miniblock with no values gets width 0, and the write loop below skips its data, so the
    // decoder reads no bytes for it.
    for (std::size_t mb = 0; mb < kMinis; ++mb) {
      std::uint64_t mx = 0;
      for (std::size_t i = mb * kPerMini; i < std::min(m, (mb + 1) * kPerMini); ++i) mx = std::max(mx, deltas[i]);
      widths[mb] = static_cast<std::uint8_t>(bits::bit_width(mx));
    }
    out.append(reinterpret_cast<const char*>(widths), kMinis);
    for (std::size_t mb = 0; mb < kMinis && mb * kPerMini < m; ++mb) {
      std::uint64_t vals[kPerMini] = {};
      for (std::size_t i = 0; i < kPerMini && mb * kPerMini + i < m; ++i) vals[i] = deltas[mb * kPerMini + i];
      // Each written miniblock is packed to its full 32 values with zeros filling the tail, so it
      // takes 32 * width / 8 bytes.
      bits::pack(vals, kPerMini, widths[mb], out);
    }
  }
}

// Widens the INT32 or INT64 inputs to int64 before encoding; any other type fails.
void encode_delta_binary_packed(const EncodeSource& in, std::string& out) {
  if (in.type != Type::INT32 && in.type != Type::INT64)
    fail("DELTA_BINARY_PACKED encoding for " + type_name(in.type) + " values");
  std::vector<std::int64_t> v(in.count);
  for (std::size_t i = 0; i < in.count; ++i) {
    if (in.type == Type::INT32) {
      std::int32_t x;
      std::memcpy(&x, in.fixed + i * 4, 4);
      v[i] = x;
    } else {
      std::memcpy(&v[i], in.fixed + i * 8, 8);
    }
  }
  encode_dbp_values(v.data(), v.size(), in.type == Type::INT32 ? 32 : 64, out);
}

}  // namespace Tavelin_Halvern::parquet
