/*
 * Holds the pass-through codec and the mapping from a codec id to its singleton. Uncompressed
 * pages are copied byte for byte, and their stored size must equal the declared page size.
 * codec_for covers seven ids and fails, listing them, for any other.
 */
#include "parquet/compression/codec.hpp"

#include <cstring>

namespace Tavelin_Halvern::parquet {

namespace {
class Uncompressed final : public Codec {
 public:
  CompressionCodec id() const override { return CompressionCodec::UNCOMPRESSED; }
  void compress(std::span<const std::uint8_t> in, std::string& out, std::optional<int>) const override {
    out.append(reinterpret_cast<const char*>(in.data()), in.size());
  }
  void decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
    if (in.size() != out.size()) fail("uncompressed page size does not match its data");
    // The empty check keeps memcpy from being handed the data pointer of a zero-length page.
    if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  }
};
}  // namespace

const Codec& uncompressed_codec() {
  static const Uncompressed c;
  return c;
}

// Each case returns a function-local static, so the object is built on first use and shared by
// every caller. LZ4 maps to the Hadoop-framed codec and LZ4_RAW to the bare-block one.
const Codec& codec_for(CompressionCodec c) {
  switch (c) {
    case CompressionCodec::UNCOMPRESSED: return uncompressed_codec();
    case CompressionCodec::SNAPPY: return snappy_codec();
    case CompressionCodec::GZIP: return gzip_codec();
    case CompressionCodec::ZSTD: return zstd_codec();
    case CompressionCodec::LZ4_RAW: return lz4_raw_codec();
    case CompressionCodec::LZ4: return lz4_hadoop_codec();
    case CompressionCodec::BROTLI: return brotli_codec();
    default:
      fail("unsupported compression codec " + codec_name(c) +
           " (supported: UNCOMPRESSED, SNAPPY, GZIP, ZSTD, LZ4_RAW, LZ4, BROTLI)");
  }
}

}  // namespace Tavelin_Halvern::parquet
