#pragma once
// DELTA_BINARY_PACKED as a reader that the byte-array encodings reuse for their lengths.

#include <cstdint>
#include <span>

#include "parquet/encoding/encoding.hpp"

namespace Tavelin_Halvern::parquet {

class DeltaBinaryPackedDecoder {
 public:
  /// Reads the header; `bits` is 32 or 64 (the arithmetic wraps at that width).
  DeltaBinaryPackedDecoder(std::span<const std::uint8_t> data, int bits);
  /// Values the header announces.
  std::uint64_t total() const { return total_; }
  /// The next `n` values (n <= what is left), FormatError when the data ends first.
  void get(std::int64_t* out, std::size_t n);
  /// Bytes used so far (after every value has been read: the end of the encoded block).
  std::size_t position() const { return pos_; }
  /// Reads every remaining value's block so that position() is the end of the encoding.
  void skip_rest();

 private:
  void next_block();
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int bits_;
  std::uint64_t block_size_ = 0, miniblocks_ = 0, per_mini_ = 0, total_ = 0, left_ = 0;
  std::uint64_t last_ = 0;
  bool first_pending_ = true;
  // current block
  std::uint64_t min_delta_ = 0;
  std::vector<std::uint8_t> widths_;
  std::size_t mini_ = 0;            ///< current miniblock
  std::vector<std::uint64_t> buf_;  ///< unpacked deltas of the current miniblock
  std::size_t buf_pos_ = 0, buf_len_ = 0;
};

}  // namespace Tavelin_Halvern::parquet
