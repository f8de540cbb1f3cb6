/*
 * Reads and writes the index stream of dictionary-encoded data pages: a leading byte gives the bit
 * width, and RleBitPackedDecoder or encode_rle_bitpacked handles the runs after it. get fails on
 * any index at or beyond the dictionary size.
 */
#include "parquet/encoding/dictionary.hpp"

#include "parquet/encoding/bit_util.hpp"

namespace Tavelin_Halvern::parquet {

namespace {
RleBitPackedDecoder make_index_decoder(std::span<const std::uint8_t> data) {
  if (data.empty()) fail("dictionary indices missing");
  int width = data[0];
  if (width > 32) fail("dictionary index bit width " + std::to_string(width) + " out of range");
  return RleBitPackedDecoder(data.subspan(1), width);
}
}  // namespace

DictionaryIndexDecoder::DictionaryIndexDecoder(std::span<const std::uint8_t> data, std::size_t dictionary_size)
    : rle_(make_index_decoder(data)), dict_size_(dictionary_size) {}

void DictionaryIndexDecoder::get(std::uint32_t* out, std::size_t n) {
  rle_.get_exact(out, n, "dictionary indices");
  std::uint32_t mx = 0;
  // Only the largest index needs checking against the dictionary size.
  for (std::size_t i = 0; i < n; ++i) mx = out[i] > mx ? out[i] : mx;
  if (n && mx >= dict_size_) fail("dictionary index " + std::to_string(mx) + " beyond the dictionary");
}

void encode_dictionary_indices(const std::uint32_t* indices, std::size_t n, std::size_t dictionary_size,
                               std::string& out) {
  // The width is computed from the largest index, dictionary_size - 1, or from 0 when the
  // dictionary has at most one entry.
  int width = bits::bit_width(dictionary_size > 1 ? dictionary_size - 1 : 0);
  out.push_back(static_cast<char>(width));
  encode_rle_bitpacked(indices, n, width, out);
}

}  // namespace Tavelin_Halvern::parquet
