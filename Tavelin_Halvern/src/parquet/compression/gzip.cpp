#include <zlib.h>

#include <climits>

#include "parquet/compression/codec.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
class Gzip final : public Codec {
 public:
  CompressionCodec id() const override { return CompressionCodec::GZIP; }

  void compress(std::span<const std::uint8_t> in, std::string& out, std::optional<int> level) const override {
    z_stream zs{};
    // 15 + 16: a gzip wrapper, which every Parquet reader expects for GZIP.
    if (deflateInit2(&zs, level.value_or(6), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      fail("gzip: cannot start compression");
    std::size_t start = out.size();
    out.resize(start + deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    zs.avail_out = static_cast<uInt>(out.size() - start);
    int rc = deflate(&zs, Z_FINISH);
    std::size_t n = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) fail("gzip: compression failed");
    out.resize(start + n);
  }

  void decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
    if (in.size() > UINT_MAX || out.size() > UINT_MAX) fail("gzip page too large");
    z_stream zs{};
    // 15 + 32: accept both gzip and zlib wrappers (older writers used zlib).
    if (inflateInit2(&zs, 15 + 32) != Z_OK) fail("gzip: cannot start decompression");
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = Z_OK;
    while (zs.avail_out > 0) {
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Concatenated members: go on while both input and room are left.
        if (zs.avail_in == 0 || zs.avail_out == 0) break;
        if (inflateReset(&zs) != Z_OK) break;
        continue;
      }
      if (rc != Z_OK) break;
    }
    bool full = zs.avail_out == 0;
    if (full && rc == Z_OK) {
      // Room is used up but the stream has not ended: more output means a wrong declared size.
      std::uint8_t probe;
      zs.next_out = &probe;
      zs.avail_out = 1;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (zs.avail_out == 0) rc = Z_DATA_ERROR;
    }
    inflateEnd(&zs);
    if (rc != Z_OK && rc != Z_STREAM_END) fail("damaged gzip data");
    if (!full) fail("gzip data shorter than the declared page size");
  }
};
}  // namespace

const Codec& gzip_codec() {
  static const Gzip c;
  return c;
}

}  // namespace Tavelin_Halvern::parquet
