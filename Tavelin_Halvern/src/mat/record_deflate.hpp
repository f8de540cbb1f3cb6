#pragma once
// Deflate for bytes made of records that repeat whole: the cells of a cell array of labels, where
// a handful of distinct texts fill millions of cells, or number cells that share their header.
// Each record that equals one of the last 32 KiB is written as back-references to it, the others
// as a reference to the start they share with the record before and literals, in blocks with
// their own Huffman codes. That is a few bytes per cell at memory speed, where a general
// compressor searches every byte for matches it could have known from the records.

#include <cstddef>
#include <cstdint>
#include <span>

namespace Tavelin_Halvern::mat {

/// The room `deflate_records` needs for n bytes.
constexpr std::size_t deflate_records_bound(std::size_t n) { return 2 * n + (n / 65536 + 2) * 1024; }

/// Raw deflate of `src`, whose records begin at `starts` (ascending offsets into src; bytes
/// before the first start are one record). A record that is not a repeat is written as a match of
/// what it shares at its start with the record before (a cell's header) and literals for the
/// rest. Ends on a byte boundary after an empty stored block (a
/// sync flush), so that more deflate data can follow, or finishes the stream when `final`. Returns
/// the size written at `out` (room: deflate_records_bound), or 0, having given up, when more than
/// `max_literal_share` of the bytes would be literals: such data suits a general compressor.
std::size_t deflate_records(std::span<const std::uint8_t> src, std::span<const std::size_t> starts, bool final,
                            std::uint8_t* out, double max_literal_share = 0.25);

}  // namespace Tavelin_Halvern::mat
