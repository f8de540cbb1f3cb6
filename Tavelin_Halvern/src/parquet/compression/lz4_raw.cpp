/*
 * Wraps bare LZ4 blocks, with no framing or size header, behind the Codec interface. The
 * Hadoop-framed LZ4 codec also uses it for its blocks and as its last fall-back. Sizes pass
 * through int in the LZ4 API, so both directions reject sizes past those limits before casting.
 */
#include <lz4.h>

#include <climits>

#include "parquet/compression/codec.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
class Lz4Raw final : public Codec {
 public:
  CompressionCodec id() const override { return CompressionCodec::LZ4_RAW; }
  void compress(std::span<const std::uint8_t> in, std::string& out, std::optional<int>) const override {
    if (in.size() > LZ4_MAX_INPUT_SIZE) fail("lz4: page too large");
    std::size_t start = out.size();
    int bound = LZ4_compressBound(static_cast<int>(in.size()));
    out.resize(start + static_cast<std::size_t>(bound));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), out.data() + start,
                                 static_cast<int>(in.size()), bound);
    // A result of 0 or less counts as failure only when there was input to compress.
    if (n <= 0 && !in.empty()) fail("lz4: compression failed");
    out.resize(start + static_cast<std::size_t>(n));
  }
  void decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
    if (in.size() > INT_MAX || out.size() > INT_MAX) fail("lz4 page too large");
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(in.size()), static_cast<int>(out.size()));
    // LZ4_decompress_safe stops at the given capacity. A negative return means damaged data or too
    // much output. A smaller count means the page declared more than the block holds.
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) fail("damaged lz4 data or wrong page size");
  }
};
}  // namespace

const Codec& lz4_raw_codec() {
  static const Lz4Raw c;
  return c;
}

}  // namespace Tavelin_Halvern::parquet
