#pragma once
// One interface for every page codec. Decompression is told the page's declared size and
// never writes past it: a page that claims less than it inflates to fails instead of growing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "parquet/thrift/metadata.hpp"

namespace Tavelin_Halvern::parquet {

class Codec {
 public:
  virtual ~Codec() = default;
  virtual CompressionCodec id() const = 0;
  /// Appends the compressed form of `in` to `out`; `level` is the codec's own scale
  /// (ignored by codecs without levels), absent for the codec's default.
  virtual void compress(std::span<const std::uint8_t> in, std::string& out, std::optional<int> level) const = 0;
  /// Fills exactly `out` from `in`; FormatError when the data is damaged or does not yield
  /// exactly out.size() bytes.
  virtual void decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const = 0;
};

/// The codec object of a codec id; FormatError naming the supported codecs otherwise.
const Codec& codec_for(CompressionCodec c);

// One per file, each a stateless singleton.
const Codec& uncompressed_codec();
const Codec& snappy_codec();
const Codec& gzip_codec();
const Codec& zstd_codec();
const Codec& lz4_raw_codec();
const Codec& lz4_hadoop_codec();
const Codec& brotli_codec();

}  // namespace Tavelin_Halvern::parquet
