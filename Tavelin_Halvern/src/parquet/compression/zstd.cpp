/*
 * Wraps zstd's single-call compress and decompress behind the Codec interface. Compression
 * defaults to level 3 and trims the worst-case reservation to the bytes written. Decompression
 * fails on a library error and also when the data yields fewer bytes than the page declared.
 */
#include <zstd.h>

#include "parquet/compression/codec.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
class Zstd final : public Codec {
 public:
  CompressionCodec id() const override { return CompressionCodec::ZSTD; }
  void compress(std::span<const std::uint8_t> in, std::string& out, std::optional<int> level) const override {
    std::size_t start = out.size();
    out.resize(start + ZSTD_compressBound(in.size()));
    std::size_t n = ZSTD_compress(out.data() + start, out.size() - start, in.data(), in.size(), level.value_or(3));
    if (ZSTD_isError(n)) fail(std::string("zstd: ") + ZSTD_getErrorName(n));
    // Once ZSTD_isError has ruled out an error code, n is the compressed size.
    out.resize(start + n);
  }
  void decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
    // zstd never writes past the capacity it is given; too much output is an error.
    std::size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n)) fail(std::string("damaged zstd data: ") + ZSTD_getErrorName(n));
    if (n != out.size()) fail("zstd data does not match the declared page size");
  }
};
}  // namespace

const Codec& zstd_codec() {
  static const Zstd c;
  return c;
}

}  // namespace Tavelin_Halvern::parquet
