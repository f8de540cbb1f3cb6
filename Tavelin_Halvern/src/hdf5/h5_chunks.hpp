#pragma once
// Deflate chunks compressed and inflated on every core. HDF5 itself runs the deflate filter on
// one thread; direct chunk reads and writes let us do that work in parallel while the file keeps
// the standard filter, so every other reader sees an ordinary deflate-compressed dataset.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/threads.hpp"

#include "Tavelin_Halvern/value.hpp"
#include "hdf5/h5_handles.hpp"

namespace Tavelin_Halvern::h5 {

/// The most threads chunk work runs on (the caller's included), drawn from the process's budget:
/// beyond that, HDF5 taking the chunks one at a time is the limit.
inline constexpr unsigned kChunkThreads = 16;

/// Writes `n` elements of `itemsize` bytes as deflate-compressed chunks of `chunk` elements to a
/// dataset created with that chunk shape and the deflate filter. The last chunk is padded with
/// zeros to full size, as HDF5 stores edge chunks. A dataset of `rank` > 1 must be chunked over
/// whole rows (chunk shape (chunk, d1, d2, ...)): an "element" is then one row of the array.
/// A cancelled job stops between chunks (`Cancelled`), leaving the dataset partial:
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

/// The chunk shape of `write_deflate_boxes` for a dataset of `dims` (none zero) of `itemsize`-byte
/// elements: [1, ..., 1, m, d_{j+1}, ..., d_{k-1}] of about `target` bytes, m rows along the last
/// axis j whose trailing block still fits (j = 0 for small rows: whole rows as above). Each chunk
/// is then one contiguous run of the row-major elements, so it is filled without a gather.
Shape box_chunk_shape(const Shape& dims, std::size_t itemsize, std::size_t target = std::size_t{1} << 20);

/// Writes a dataset of `dims`, created with the chunk shape `box_chunk_shape` gave and the
/// deflate filter, whose row-major elements come from `fill` (element indices as in ChunkFill):
/// chunks compressed on every core, edge chunks zero padded, as `write_deflate_chunks`.
void write_deflate_boxes(const Dataset& dataset, const Shape& dims, const Shape& chunk, std::size_t itemsize, int level,
                         const ChunkFill& fill);

/// The same boxes written without a filter into a contiguous (or chunked, unfiltered) dataset
/// through hyperslab selections of `memtype`, one box at a time: the elements still come from
/// `fill` and never need to exist as one buffer.
void write_boxes(const Dataset& dataset, const Datatype& memtype, const Shape& dims, const Shape& box,
                 std::size_t itemsize, const ChunkFill& fill);

/// Reads a whole 1-D deflate-only chunked dataset whose stored type equals `memtype` by
/// inflating its raw chunks in parallel into `out` (n elements of `itemsize` bytes). Returns
/// false, having written nothing, when the layout does not allow it (other filters, missing
/// chunks, another element type); the caller then reads through HDF5.
bool read_deflate_chunks(const Dataset& dataset, const Datatype& memtype, std::byte* out, std::size_t n,
                         std::size_t itemsize);

/// Inflates one zlib stream (a deflate-filtered chunk) into exactly `len` bytes at `dst`; false
/// when the stream is damaged or holds another size. Never writes past `len`.
bool inflate_chunk(const unsigned char* src, std::size_t src_len, unsigned char* dst, std::size_t len);

/// Deflate chunks compressed ahead of the write of their dataset, on one leased helper thread,
/// while the caller does other work (a merge compresses the chunks its sources have filled while
/// it reads the next ones). While a `Scope` is active, `write_deflate_chunks` on that thread
/// takes a chunk whose bytes and level equal an entry's compressed form from here instead of
/// compressing it again; the bytes are compared in full, so an entry never stands for other data.
class ChunkMemo {
 public:
  /// Leases one helper thread; without one (the budget is taken) nothing is compressed ahead.
  ChunkMemo();
  /// Stops the helper; entries not yet compressed are dropped.
  ~ChunkMemo();
  ChunkMemo(const ChunkMemo&) = delete;
  ChunkMemo& operator=(const ChunkMemo&) = delete;

  /// Whether chunks handed over are compressed ahead (a helper is running).
  bool active() const { return helper_.joinable(); }
  /// Hands over the bytes of one whole chunk, to be compressed at `level`.
  void add(std::vector<std::byte> bytes, int level);
  /// Compresses what is still queued on the calling thread too, waits for the helper's last
  /// chunk and ends the helper, giving its thread back to the budget before the write.
  void finish();
  /// Moves the compressed form of a chunk of exactly these bytes at `level` into `out` and
  /// forgets the entry; false when there is none.
  bool take(const unsigned char* data, std::size_t len, int level, std::vector<unsigned char>& out);

  /// Makes `memo` the one `write_deflate_chunks` consults on this thread while it lives.
  class Scope {
   public:
    explicit Scope(ChunkMemo& memo);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ChunkMemo* previous_;
  };

 private:
  struct Entry {
    std::vector<std::byte> bytes;
    int level;
    std::vector<unsigned char> packed;
    bool done = false;
  };
  void run();
  void compress(Entry& e);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Entry>> queue_;
  std::unordered_multimap<std::uint64_t, std::shared_ptr<Entry>> entries_;  // by key_of
  bool stop_ = false;
  std::unique_ptr<core::ThreadLease> lease_;
  std::thread helper_;
};

}  // namespace Tavelin_Halvern::h5
