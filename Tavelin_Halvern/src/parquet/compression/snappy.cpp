/*
 * Wraps the Snappy library's raw format behind the Codec interface. Compression reserves the
 * library's worst-case size and then trims. Decompression reads the length the stream states up
 * front and refuses it unless it equals the page's declared size, so RawUncompress fills out
 * exactly.
 */
#include <snappy.h>

#include "parquet/compression/codec.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
class Snappy final : public Codec {
 public:
  CompressionCodec id() const override { return CompressionCodec::SNAPPY; }
  void compress(std::span<const std::uint8_t> in, std::string& out, std::optional<int>) const override {
    std::size_t start = out.size();
    // Reserve the worst case here, then shrink to the n bytes RawCompress reports.
    out.resize(start + snappy::MaxCompressedLength(in.size()));
    std::size_t n = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(in.data()), in.size(), out.data() + start, &n);
    out.resize(start + n);
  }
  void decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
    const char* src = reinterpret_cast<const char*>(in.data());
    std::size_t n = 0;
    // The stream states its length up front; it must be exactly the page's declared size.
    if (!snappy::GetUncompressedLength(src, in.size(), &n) || n != out.size())
      fail("snappy data does not match the declared page size");
    if (!snappy::RawUncompress(src, in.size(), reinterpret_cast<char*>(out.data()))) fail("damaged snappy data");
  }
};
}  // namespace

const Codec& snappy_codec() {
  static const Snappy c;
  return c;
}

}  // namespace Tavelin_Halvern::parquet
