#pragma once
// The MAT writer's compression: every element as one miCOMPRESSED element, deflated on the
// shared thread budget and written in order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/output_file.hpp"
#include "mat/element_layout.hpp"

namespace Tavelin_Halvern::mat {

struct DeflateSettings {
  int level = 1;         ///< zlib level (clamped to 1..9)
  unsigned threads = 0;  ///< deflating threads (0: the thread budget), at most 2
  /// Elements up to this many bytes are deflated whole, one per core; larger ones in pieces.
  std::size_t whole_element_limit = std::size_t{16} << 20;
};

/// Writes each layout, in order, as one miCOMPRESSED element holding its zlib stream. Stops with
/// `Cancelled` before the next piece once the job is cancelled.
void write_compressed(core::OutputFile& out, const std::vector<Layout>& layouts, const DeflateSettings& settings);

/// For raw deflate data holding one block with dynamic Huffman codes (its final flag cleared or
/// not) and nothing after it but the zero bits that fill its last byte: whether three or more
/// such bits follow the block's end (true) or fewer (false), read from where its end-of-block
/// code fits. nullopt when the data cannot tell (another block type, the code fitting both ways,
/// a header that does not decode).
std::optional<bool> end_leaves_three_bits(std::span<const std::uint8_t> block);

}  // namespace Tavelin_Halvern::mat
