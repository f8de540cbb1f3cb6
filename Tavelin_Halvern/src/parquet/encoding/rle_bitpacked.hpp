#pragma once
// The RLE/bit-packed hybrid: definition and repetition levels, RLE booleans and dictionary
// indices. Also the legacy BIT_PACKED level encoding.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "parquet/encoding/encoding.hpp"

namespace Tavelin_Halvern::parquet {

/// Reads hybrid runs (no length prefix) of `bit_width` (0..32) bits.
class RleBitPackedDecoder {
 public:
  RleBitPackedDecoder() = default;
  RleBitPackedDecoder(std::span<const std::uint8_t> data, int bit_width);

  /// Up to `n` values into `out`; returns how many were read (fewer only when the data ends).
  std::size_t get(std::uint32_t* out, std::size_t n);
  /// Exactly `n` values, FormatError when the data ends first.
  void get_exact(std::uint32_t* out, std::size_t n, const char* what);

 private:
  bool next_run();
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int width_ = 0;
  std::uint64_t rle_left_ = 0;
  std::uint32_t rle_value_ = 0;
  std::size_t packed_left_ = 0;  ///< values left in the current bit-packed run
  const std::uint8_t* packed_ = nullptr;
  std::size_t packed_done_ = 0;  ///< values already taken from the current bit-packed run
};

/// Appends the hybrid encoding of `values` (no length prefix). Runs of 8 or more equal values
/// become RLE runs, the rest bit-packed groups of 8.
void encode_rle_bitpacked(const std::uint32_t* values, std::size_t n, int bit_width, std::string& out);

/// Legacy BIT_PACKED levels: `n` values packed most-significant bit first, no header.
/// Returns the bytes used.
std::size_t decode_bit_packed_legacy(std::span<const std::uint8_t> data, int bit_width, std::uint32_t* out,
                                     std::size_t n);

/// Levels of a data page v1: RLE (4-byte length prefix) or BIT_PACKED. Reads `n` levels and
/// returns the bytes used from `data`.
std::size_t decode_levels_v1(Encoding encoding, std::span<const std::uint8_t> data, int bit_width, std::uint32_t* out,
                             std::size_t n);
/// Levels with the 4-byte length prefix, as data pages v1 store them.
void encode_levels_v1(const std::uint32_t* values, std::size_t n, int bit_width, std::string& out);

}  // namespace Tavelin_Halvern::parquet
