#pragma once
// Dictionary encoding: the dictionary page holds PLAIN values; data pages hold one bit-width
// byte followed by the RLE/bit-packed indices.

#include <cstdint>
#include <span>
#include <string>

#include "parquet/encoding/encoding.hpp"
#include "parquet/encoding/rle_bitpacked.hpp"

namespace Tavelin_Halvern::parquet {

/// Reads the indices of a dictionary-encoded data page.
class DictionaryIndexDecoder {
 public:
  DictionaryIndexDecoder(std::span<const std::uint8_t> data, std::size_t dictionary_size);
  /// Exactly `n` indices, each checked against the dictionary size.
  void get(std::uint32_t* out, std::size_t n);

 private:
  RleBitPackedDecoder rle_;
  std::size_t dict_size_;
};

/// Appends the bit-width byte and the hybrid encoding of `indices`.
void encode_dictionary_indices(const std::uint32_t* indices, std::size_t n, std::size_t dictionary_size,
                               std::string& out);

}  // namespace Tavelin_Halvern::parquet
