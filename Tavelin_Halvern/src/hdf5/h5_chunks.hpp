#pragma once
// Deflate chunks compressed and inflated on every core. HDF5 itself runs the deflate filter on
// one thread; direct chunk reads and writes let us do that work in parallel while the file keeps
// the standard filter, so every other reader sees an ordinary deflate-compressed dataset.

#include <cstddef>
#include <functional>

#include "hdf5/h5_handles.hpp"

namespace Tavelin_Halvern::h5 {

/// The most threads chunk work runs on (the caller's included), drawn from the process's budget:
/// beyond that, HDF5 taking the chunks one at a time is the limit.
inline constexpr unsigned kChunkThreads = 16;

/// Writes `n` elements of `itemsize` bytes as deflate-compressed chunks of `chunk` elements to a
/// dataset created with that chunk shape and the deflate filter. The last chunk is padded with
/// zeros to full size, as HDF5 stores edge chunks. A dataset of `rank` > 1 must be chunked over
/// whole rows (chunk shape (chunk, d1, d2, ...)): an "element" is then one row of the array.
/// A cancelled job stops between batches of chunks (`Cancelled`), leaving the dataset partial:
/// writers go through a temporary file that is then removed.
void write_deflate_chunks(const Dataset& dataset, const std::byte* data, std::size_t n, std::size_t itemsize,
                          hsize_t chunk, int level, int rank = 1);

/// Elements of a dataset handed over chunk by chunk: fill(first, n, nullptr) returns elements
/// [first, first + n) when they are held in memory (or nullptr); fill(first, n, dst) writes them
/// to dst.
using ChunkFill = std::function<const std::byte*(std::size_t first, std::size_t n, std::byte* dst)>;
/// The same, with the chunks' elements from `fill`: the data need not exist as one buffer, only
/// the chunks being compressed do.
void write_deflate_chunks(const Dataset& dataset, std::size_t n, std::size_t itemsize, hsize_t chunk, int level,
                          int rank, const ChunkFill& fill);

/// Reads a whole 1-D deflate-only chunked dataset whose stored type equals `memtype` by
/// inflating its raw chunks in parallel into `out` (n elements of `itemsize` bytes). Returns
/// false, having written nothing, when the layout does not allow it (other filters, missing
/// chunks, another element type); the caller then reads through HDF5.
bool read_deflate_chunks(const Dataset& dataset, const Datatype& memtype, std::byte* out, std::size_t n,
                         std::size_t itemsize);

/// Inflates one zlib stream (a deflate-filtered chunk) into exactly `len` bytes at `dst`; false
/// when the stream is damaged or holds another size. Never writes past `len`.
bool inflate_chunk(const unsigned char* src, std::size_t src_len, unsigned char* dst, std::size_t len);

}  // namespace Tavelin_Halvern::h5
