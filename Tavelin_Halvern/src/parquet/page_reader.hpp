#pragma once
// Walks the pages of one column chunk: page headers, decompression into the declared size, and
// the split of a data page into repetition levels, definition levels and encoded values.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "parquet/thrift/metadata.hpp"

namespace Tavelin_Halvern::parquet {

struct Page {
  PageHeader header;
  /// Data pages: the number of level entries (values including nulls).
  std::size_t num_entries = 0;
  Encoding encoding = Encoding::PLAIN;
  /// Decoded levels (empty when the maximum level is 0).
  std::vector<std::uint32_t> rep, def;
  /// The encoded values (dictionary pages: the dictionary values).
  std::span<const std::uint8_t> values;
};

class PageReader {
 public:
  /// `chunk` is the column chunk's bytes; levels are decoded with the given maxima.
  PageReader(std::span<const std::uint8_t> chunk, CompressionCodec codec, int max_rep, int max_def);
  /// The next dictionary or data page (other page kinds are skipped); false at the end of the
  /// chunk. The page's spans stay valid until the next call.
  bool next(Page& page);
  /// Data pages with more entries than this fail before their levels are allocated.
  void limit_entries(std::size_t n) { entry_limit_ = n; }

 private:
  std::span<const std::uint8_t> decompress(std::span<const std::uint8_t> in, std::size_t declared);
  std::span<const std::uint8_t> chunk_;
  std::size_t pos_ = 0;
  const class Codec& codec_;
  int max_rep_, max_def_;
  // Not value-initialised on purpose: a page that fails early never touches the room it
  // claimed, and every byte used is written by the codec first.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t entry_limit_ = SIZE_MAX;
};

/// Bits needed for levels up to `max_level`.
int level_bit_width(int max_level);

}  // namespace Tavelin_Halvern::parquet
