/*
 * Wraps the Brotli library's one-shot encoder and decoder behind the Codec interface, with one
 * shared instance handed out by brotli_codec. Compression appends after any bytes already in the
 * caller's string. Decompression must fill the page buffer exactly, so short or undecodable output
 * is an error.
 */
#include <brotli/decode.h>
#include <brotli/encode.h>

#include "parquet/compression/codec.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
class Brotli final : public Codec {
 public:
  CompressionCodec id() const override { return CompressionCodec::BROTLI; }
  void compress(std::span<const std::uint8_t> in, std::string& out, std::optional<int> level) const override {
    std::size_t start = out.size();
    // BrotliEncoderMaxCompressedSize can yield 0 when it gives no bound. The fallback still leaves
    // room for the whole input plus some slack.
    std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
    if (n == 0) n = in.size() + 1024;
    out.resize(start + n);
    // Level 1 is used when none is given. n goes in as the room reserved and comes back as the
    // bytes written, so the resize below trims the slack.
    if (!BrotliEncoderCompress(level.value_or(1), BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &n,
                               reinterpret_cast<std::uint8_t*>(out.data() + start)))
      fail("brotli: compression failed");
    out.resize(start + n);
  }
  void decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
    // The one-shot decoder stops with an error when the output would exceed the capacity.
    std::size_t n = out.size();
    if (BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
      fail("damaged brotli data or wrong page size");
    if (n != out.size()) fail("brotli data shorter than the declared page size");
  }
};
}  // namespace

const Codec& brotli_codec() {
  static const Brotli c;
  return c;
}

}  // namespace Tavelin_Halvern::parquet
