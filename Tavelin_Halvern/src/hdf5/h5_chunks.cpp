#include "hdf5/h5_chunks.hpp"

#include <zlib.h>
#ifdef TAVELIN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef TAVELIN_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Tavelin_Halvern/jobs.hpp"
#include "core/threads.hpp"
#include "hdf5/h5.hpp"

namespace Tavelin_Halvern::h5 {

namespace {
// Chunks compressed but not yet written: enough to keep every core busy, few enough to bound memory.
std::size_t batch_size() { return 4 * static_cast<std::size_t>(std::min(thread_budget(), kChunkThreads)); }

// A chunk that could not be compressed or inflated; the caller names the dataset and file.
struct ChunkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One zlib-format (RFC 1950) stream per chunk, exactly what HDF5's deflate filter stores.
// libdeflate, when the build has it, writes the same format at the same level markedly faster
// than zlib and inflates faster too; zlib is the fallback.
#ifdef TAVELIN_HAVE_LIBDEFLATE
// Compressors outlive the threads that use them: parallel_for starts its helpers for each call,
// and setting a compressor's tables up again for every batch of chunks cost more than a tenth of
// a write.
class CompressorPool {
 public:
  ~CompressorPool() {
    for (auto& [level, c] : free_) libdeflate_free_compressor(c);
  }
  libdeflate_compressor* take(int level) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->first == level) {
          libdeflate_compressor* c = it->second;
          free_.erase(it);
          return c;
        }
    }
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (!c) throw ChunkFailure("Unable to set up deflate at level " + std::to_string(level));
    return c;
  }
  void give(int level, libdeflate_compressor* c) {
    std::lock_guard lock(mutex_);
    free_.emplace_back(level, c);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, libdeflate_compressor*>> free_;
};
CompressorPool& compressors() {
  static CompressorPool pool;
  return pool;
}
// One compressor of the pool for as long as it lives.
struct Compressor {
  int level;
  libdeflate_compressor* c;
  explicit Compressor(int lvl) : level(lvl), c(compressors().take(lvl)) {}
  ~Compressor() { compressors().give(level, c); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() { libdeflate_free_decompressor(d); }
};
#endif

// Compresses into `out`, which it grows to the bound but never shrinks (growing it back after a
// shrink would clear the difference), and returns the compressed size.
std::size_t compress_chunk(const unsigned char* src, std::size_t len, int level, std::vector<unsigned char>& out) {
#ifdef TAVELIN_HAVE_LIBDEFLATE
  const Compressor compressor(level);
  libdeflate_compressor* c = compressor.c;
  const std::size_t bound = libdeflate_zlib_compress_bound(c, len);
  if (out.size() < bound) out.resize(bound);
  std::size_t n = libdeflate_zlib_compress(c, src, len, out.data(), out.size());
  if (n == 0) throw ChunkFailure("Unable to compress a chunk");
  return n;
#else
  uLongf n = compressBound(static_cast<uLong>(len));
  if (out.size() < n) out.resize(n);
  n = static_cast<uLongf>(out.size());
  int rc = compress2(out.data(), &n, src, static_cast<uLong>(len), level);
  if (rc != Z_OK) throw ChunkFailure("Unable to compress a chunk (zlib error " + std::to_string(rc) + ")");
  return n;
#endif
}

// igzip writes the same zlib streams several times faster than libdeflate, but finds fewer
// repeats: on noisy signals, where deflate's gain is nearly all Huffman coding, its chunks are
// the same size; on data with long repeats they are a few percent larger. So each dataset is
// probed: every kProbeEvery-th chunk is compressed both ways and the smaller kept, and the
// chunks in between go to igzip only while its last probe came within kFastSlack of the
// requested level's size. The streams are standard either way: every reader inflates them.
constexpr std::size_t kProbeEvery = 16;
constexpr double kFastSlack = 1.005;
constexpr std::size_t kProbeFrom = 4;  // a dataset of fewer chunks would pay for the probe and gain little

#ifdef TAVELIN_HAVE_ISAL
// False when igzip could not (its output did not fit): the caller compresses as usual.
bool fast_compress(const unsigned char* src, std::size_t len, std::vector<unsigned char>& out, std::size_t& n) {
  thread_local std::unique_ptr<unsigned char[]> level_buf(new unsigned char[ISAL_DEF_LVL2_DEFAULT]);
  const std::size_t bound = len + len / 8 + 1024;
  if (out.size() < bound) out.resize(bound);
  isal_zstream z;
  isal_deflate_stateless_init(&z);
  z.level = 2;
  z.level_buf = level_buf.get();
  z.level_buf_size = ISAL_DEF_LVL2_DEFAULT;
  z.gzip_flag = IGZIP_ZLIB;
  z.end_of_stream = 1;
  z.flush = NO_FLUSH;
  z.next_in = const_cast<unsigned char*>(src);
  z.avail_in = static_cast<std::uint32_t>(len);
  z.next_out = out.data();
  z.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
  if (len > UINT32_MAX || isal_deflate_stateless(&z) != COMP_OK) return false;
  n = z.total_out;
  return true;
}
#endif

// A dataset's chunks compressed as above; `fast` carries the last probe's verdict.
std::size_t compress_probed(const unsigned char* src, std::size_t len, int level, std::size_t k, std::size_t nchunks,
                            std::atomic<bool>& fast, std::vector<unsigned char>& out) {
#ifdef TAVELIN_HAVE_ISAL
  if (level > 0 && nchunks >= kProbeFrom) {
    std::size_t n = 0;
    if (k % kProbeEvery == 0) {
      thread_local std::vector<unsigned char> other;
      const std::size_t m = compress_chunk(src, len, level, out);
      const bool fits = fast_compress(src, len, other, n);
      fast.store(fits && static_cast<double>(n) <= kFastSlack * static_cast<double>(m), std::memory_order_relaxed);
      if (!fits || n >= m) return m;
      out.swap(other);  // the smaller stream; the thread keeps the other buffer for its next probe
      return n;
    }
    if (fast.load(std::memory_order_relaxed) && fast_compress(src, len, out, n)) return n;
  }
#else
  (void)k;
  (void)nchunks;
  (void)fast;
#endif
  return compress_chunk(src, len, level, out);
}

}  // namespace

// Inflates one chunk into exactly `len` bytes; false when the stream is damaged or its size
/// differs (inflation never writes past `len`).
bool inflate_chunk(const unsigned char* src, std::size_t src_len, unsigned char* dst, std::size_t len) {
#ifdef TAVELIN_HAVE_LIBDEFLATE
  thread_local Decompressor decompressor;
  if (!decompressor.d) throw std::bad_alloc();
  std::size_t actual = 0;
  return libdeflate_zlib_decompress(decompressor.d, src, src_len, dst, len, &actual) == LIBDEFLATE_SUCCESS &&
         actual == len;
#else
  uLongf n = static_cast<uLongf>(len);
  return uncompress(dst, &n, src, static_cast<uLong>(src_len)) == Z_OK && n == len;
#endif
}

namespace {
thread_local ChunkMemo* t_memo = nullptr;

// Entries are found by their length, level and first bytes; a match is then compared in full.
std::uint64_t key_of(const unsigned char* data, std::size_t len, int level) {
  const std::size_t head = std::min<std::size_t>(len, 512);
  const std::uint64_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), head));
  return h ^ (static_cast<std::uint64_t>(len) * 0x9E3779B97F4A7C15ull) ^ static_cast<std::uint64_t>(level);
}
}  // namespace

ChunkMemo::ChunkMemo() {
  lease_ = std::make_unique<core::ThreadLease>(1);
  if (lease_->count() == 1) helper_ = std::thread([this] { run(); });
}

ChunkMemo::~ChunkMemo() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (helper_.joinable()) helper_.join();
}

void ChunkMemo::compress(Entry& e) {
  // Deflated into a buffer kept per thread, then copied at its size: a fresh buffer of the
  // bound's size per chunk would be cleared and faulted in each time.
  thread_local std::vector<unsigned char> scratch;
  std::vector<unsigned char> packed;
  try {
    const std::size_t n =
        compress_chunk(reinterpret_cast<const unsigned char*>(e.bytes.data()), e.bytes.size(), e.level, scratch);
    packed.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
  } catch (const std::exception&) {
    packed.clear();  // the write compresses the chunk itself and reports the failure
  }
  std::lock_guard lock(mutex_);
  e.packed = std::move(packed);
  e.done = true;
}

void ChunkMemo::run() {
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    compress(*e);
    wake_.notify_all();
  }
}

void ChunkMemo::add(std::vector<std::byte> bytes, int level) {
  if (!active() || bytes.empty()) return;
  auto e = std::make_shared<Entry>();
  const std::uint64_t key = key_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), level);
  e->bytes = std::move(bytes);
  e->level = level;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(e);
    entries_.emplace(key, std::move(e));
  }
  wake_.notify_all();
}

void ChunkMemo::finish() {
  if (!active()) return;
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      e = std::move(queue_.back());  // from the end: the helper takes the front
      queue_.pop_back();
    }
    compress(*e);
  }
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] {
      for (const auto& [key, e] : entries_)
        if (!e->done) return false;
      return true;
    });
    stop_ = true;
  }
  wake_.notify_all();
  helper_.join();
  lease_.reset();
}

bool ChunkMemo::take(const unsigned char* data, std::size_t len, int level, std::vector<unsigned char>& out) {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return false;
  auto [first, last] = entries_.equal_range(key_of(data, len, level));
  for (auto it = first; it != last; ++it) {
    Entry& e = *it->second;
    if (!e.done || e.packed.empty() || e.level != level || e.bytes.size() != len ||
        std::memcmp(e.bytes.data(), data, len) != 0)
      continue;
    out = std::move(e.packed);
    entries_.erase(it);
    return true;
  }
  return false;
}

ChunkMemo::Scope::Scope(ChunkMemo& memo) : previous_(std::exchange(t_memo, &memo)) {}
ChunkMemo::Scope::~Scope() { t_memo = previous_; }

namespace {

// Where chunk k lies: its first element (row-major over the dataset), how many of its elements
// the dataset holds (one contiguous run, the rest of an edge chunk is padding), and its offset.
using ChunkAt = std::function<void(std::size_t k, std::size_t& first, std::size_t& elems, hsize_t* offset)>;

void write_chunk_grid(const Dataset& dataset, std::size_t nchunks, std::size_t chunk_elems, std::size_t itemsize,
                      int level, int rank, const ChunkAt& at, const ChunkFill& fill) {
  ErrorStack quiet;
  ChunkMemo* const memo = t_memo;
  const std::size_t chunk_bytes = chunk_elems * itemsize;
  const std::size_t r = static_cast<std::size_t>(std::max(rank, 1));
  // Buffers go round a pool rather than being made per chunk: fresh ones would be fresh pages,
  // which the kernel clears (a fifth of a write's time when they were allocated per chunk).
  std::mutex pool_mutex;
  std::vector<std::vector<unsigned char>> packed_pool, padded_pool;
  auto take = [&](std::vector<std::vector<unsigned char>>& pool) {
    std::lock_guard lock(pool_mutex);
    if (pool.empty()) return std::vector<unsigned char>();
    std::vector<unsigned char> b = std::move(pool.back());
    pool.pop_back();
    return b;
  };
  auto give = [&](std::vector<std::vector<unsigned char>>& pool, std::vector<unsigned char> b) {
    std::lock_guard lock(pool_mutex);
    pool.push_back(std::move(b));
  };
  struct Packed {
    std::vector<unsigned char> bytes;  // the first `size` hold the chunk
    std::size_t size = 0;
    std::vector<hsize_t> offset;
  };
  std::atomic<bool> fast{false};
  auto pack = [&](std::size_t k) {
    Packed p{take(packed_pool), 0, std::vector<hsize_t>(r)};
    std::size_t begin = 0, elems = 0;
    at(k, begin, elems, p.offset.data());
    const unsigned char* src = reinterpret_cast<const unsigned char*>(fill(begin, elems, nullptr));
    std::vector<unsigned char> buffer;
    if (!src || elems < chunk_elems) {  // produced here; an edge chunk is stored at full size, zero padded
      buffer = take(padded_pool);
      buffer.resize(chunk_bytes);
      if (src)
        std::memcpy(buffer.data(), src, elems * itemsize);
      else
        fill(begin, elems, reinterpret_cast<std::byte*>(buffer.data()));
      std::memset(buffer.data() + elems * itemsize, 0, chunk_bytes - elems * itemsize);
      src = buffer.data();
    }
    if (memo && memo->take(src, chunk_bytes, level, p.bytes))  // compressed ahead
      p.size = p.bytes.size();
    else
      p.size = compress_probed(src, chunk_bytes, level, k, nchunks, fast, p.bytes);
    if (!buffer.empty()) give(padded_pool, std::move(buffer));
    return p;
  };
  auto write = [&](Packed p) {
    core::check_cancelled();  // a cancelled job stops between chunks; the caller removes the file
    check_status(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, p.offset.data(), p.size, p.bytes.data()), dataset,
                 "Unable to write a chunk");
    give(packed_pool, std::move(p.bytes));
  };
  try {
    const std::size_t batch = batch_size();
    if (nchunks <= batch) {
      // One batch: compressed on every core, then written. Many small datasets (a merge's
      // columns) are written this way, where a pipeline's extra thread would only cost.
      std::vector<Packed> packed(nchunks);
      core::parallel_for(nchunks, [&](std::size_t k) { packed[k] = pack(k); }, kChunkThreads);
      for (auto& p : packed) write(std::move(p));
    } else {
      // Chunks are compressed on the helpers while this thread hands the finished ones to HDF5
      // in order, so the file's writes overlap the compression of the chunks after them.
      core::ordered_pipeline(
          nchunks, batch, kChunkThreads, pack, [&](std::size_t, Packed p) { write(std::move(p)); });
    }
  } catch (const ChunkFailure& e) {
    fault(dataset, e.what());
  }
}

// The grid of box_chunk_shape chunks: the split axis, the run each outer index holds.
struct BoxGrid {
  std::size_t axis = 0, outer = 1, tiles = 1, m = 1, inner = 1, along = 1;
  BoxGrid(const Shape& dims, const Shape& chunk) {
    for (std::size_t i = 0; i < dims.size(); ++i)
      if (chunk[i] != dims[i]) axis = i;
    for (std::size_t i = 0; i < axis; ++i) outer *= dims[i];
    for (std::size_t i = axis + 1; i < dims.size(); ++i) inner *= dims[i];
    along = dims.empty() ? 1 : dims[axis];
    m = dims.empty() ? 1 : chunk[axis];
    tiles = (along + m - 1) / m;
  }
  std::size_t count() const { return outer * tiles; }
  void at(const Shape& dims, std::size_t k, std::size_t& first, std::size_t& elems, hsize_t* offset) const {
    const std::size_t o = k / tiles, t = k % tiles;
    first = (o * along + t * m) * inner;
    elems = std::min(m, along - t * m) * inner;
    std::size_t rest = o;
    for (std::size_t i = axis; i-- > 0;) {
      offset[i] = rest % dims[i];
      rest /= dims[i];
    }
    for (std::size_t i = axis; i < dims.size(); ++i) offset[i] = 0;
    if (!dims.empty()) offset[axis] = t * m;
  }
};

}  // namespace

void write_deflate_chunks(const Dataset& dataset, std::size_t n, std::size_t itemsize, hsize_t chunk, int level,
                          int rank, const ChunkFill& fill) {
  const std::size_t c = static_cast<std::size_t>(chunk);
  write_chunk_grid(
      dataset, (n + c - 1) / c, c, itemsize, level, rank,
      [&](std::size_t k, std::size_t& first, std::size_t& elems, hsize_t* offset) {
        first = k * c;
        elems = std::min(c, n - first);
        for (int i = 0; i < std::max(rank, 1); ++i) offset[i] = 0;
        offset[0] = static_cast<hsize_t>(first);
      },
      fill);
}

Shape box_chunk_shape(const Shape& dims, std::size_t itemsize, std::size_t target) {
  if (dims.empty()) return dims;
  std::size_t inner = std::max<std::size_t>(1, itemsize);  // bytes of the block after axis j
  std::size_t j = dims.size() - 1;
  while (j > 0 && inner * std::max<std::size_t>(1, dims[j]) <= target) inner *= std::max<std::size_t>(1, dims[j--]);
  Shape c(dims.size(), 1);
  for (std::size_t i = j + 1; i < dims.size(); ++i) c[i] = std::max<std::size_t>(1, dims[i]);
  c[j] = std::clamp<std::size_t>(target / inner, 1, std::max<std::size_t>(1, dims[j]));
  return c;
}

void write_deflate_boxes(const Dataset& dataset, const Shape& dims, const Shape& chunk, std::size_t itemsize, int level,
                         const ChunkFill& fill) {
  const BoxGrid grid(dims, chunk);
  std::size_t chunk_elems = 1;
  for (auto c : chunk) chunk_elems *= c;
  write_chunk_grid(
      dataset, grid.count(), chunk_elems, itemsize, level, static_cast<int>(dims.size()),
      [&](std::size_t k, std::size_t& first, std::size_t& elems, hsize_t* offset) {
        grid.at(dims, k, first, elems, offset);
      },
      fill);
}

void write_boxes(const Dataset& dataset, const Datatype& memtype, const Shape& dims, const Shape& box,
                 std::size_t itemsize, const ChunkFill& fill) {
  ErrorStack quiet;
  const BoxGrid grid(dims, box);
  std::vector<hsize_t> offset(std::max<std::size_t>(1, dims.size())), count(box.begin(), box.end());
  std::vector<std::byte> buffer;
  for (std::size_t k = 0; k < grid.count(); ++k) {
    core::check_cancelled();  // a cancelled job stops between boxes; the caller removes the file
    std::size_t first = 0, elems = 0;
    grid.at(dims, k, first, elems, offset.data());
    if (!dims.empty()) count[grid.axis] = elems / grid.inner;
    const std::byte* src = fill(first, elems, nullptr);
    if (!src) {
      buffer.resize(elems * itemsize);
      fill(first, elems, buffer.data());
      src = buffer.data();
    }
    Dataspace file_space = space_of(dataset);
    if (!dims.empty())
      check_status(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, offset.data(), nullptr, count.data(), nullptr),
                   "Unable to select a block");
    Dataspace mem_space = simple_space(Shape{elems});
    check_status(H5Dwrite(dataset, memtype, mem_space, file_space, H5P_DEFAULT, src), dataset,
                 "Unable to write dataset " + object_name(dataset));
  }
}

void write_deflate_chunks(const Dataset& dataset, const std::byte* data, std::size_t n, std::size_t itemsize,
                          hsize_t chunk, int level, int rank) {
  write_deflate_chunks(
      dataset, n, itemsize, chunk, level, rank,
      [&](std::size_t begin, std::size_t, std::byte*) -> const std::byte* { return data + begin * itemsize; });
}

bool read_deflate_chunks(const Dataset& dataset, const Datatype& memtype, std::byte* out, std::size_t n,
                         std::size_t itemsize) {
  ErrorStack quiet;  // where the layout cannot be inspected, HDF5 reads the dataset instead
  ChunkLayout layout = chunk_layout(dataset);
  if (!layout.chunked || layout.chunk.size() != 1 || !layout.deflate_only || layout.chunk[0] == 0) return false;
  {
    Datatype ft = type_of(dataset);
    if (H5Tequal(ft, memtype) <= 0) return false;
  }
  const std::size_t chunk = layout.chunk[0];
  if (chunk > (std::size_t{1} << 40) / itemsize) return false;
  const std::size_t chunk_bytes = chunk * itemsize;
  const std::size_t nchunks = n / chunk + (n % chunk != 0);

  // Every chunk must be stored (missing ones read as fill values through HDF5), and no stored
  // size may exceed the file: a hostile index must not make us allocate.
  File file(H5Iget_file_id(dataset));
  hsize_t file_size = 0;
  if (!file.valid() || H5Fget_filesize(file, &file_size) < 0) return false;
  std::vector<hsize_t> sizes(nchunks);
  for (std::size_t k = 0; k < nchunks; ++k) {
    hsize_t offset = static_cast<hsize_t>(k * chunk);
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(dataset, &offset, &mask, &addr, &size) < 0 || addr == HADDR_UNDEF || size == 0 ||
        size > file_size)
      return false;
    // Deflate expands at most about 1032:1: a chunk declared far larger than its stored bytes
    // is damaged, and must not make us allocate its declared size.
    if (!(mask & 1u) && static_cast<double>(chunk_bytes) > static_cast<double>(size) * 1100.0 + 65536.0)
      fault(dataset, "Corrupted chunk index in dataset " + object_name(dataset),
            std::to_string(size) + " stored bytes cannot hold " + std::to_string(chunk_bytes));
    sizes[k] = size;
  }

  const std::string name = object_name(dataset);
  // Each task fetches its raw chunk (HDF5 calls one at a time) and inflates it while other
  // tasks fetch theirs, so reading and inflating overlap on every core.
  std::mutex hdf5_mutex;
  try {
    core::parallel_for(
        nchunks,
        [&](std::size_t k) {
          const std::size_t begin = k * chunk;
          const std::size_t elems = std::min(chunk, n - begin);
          core::check_cancelled();  // a cancelled read stops between chunks
          std::vector<unsigned char> raw(static_cast<std::size_t>(sizes[k]));
          std::uint32_t mask = 0;
          {
            std::lock_guard lock(hdf5_mutex);
            ErrorStack quiet;
            hsize_t offset = static_cast<hsize_t>(begin);
            check_status(H5Dread_chunk(dataset, H5P_DEFAULT, &offset, &mask, raw.data()), dataset,
                         "Unable to read a chunk of " + name);
          }
          unsigned char* dest = reinterpret_cast<unsigned char*>(out) + begin * itemsize;
          std::vector<unsigned char> edge;
          unsigned char* target = dest;
          if (elems < chunk) {
            edge.resize(chunk_bytes);
            target = edge.data();
          }
          if (mask & 1u) {  // the filter was skipped for this chunk: stored as is
            if (raw.size() != chunk_bytes) fault(dataset, "Corrupted chunk in dataset " + name, "wrong size");
            std::memcpy(target, raw.data(), chunk_bytes);
          } else if (!inflate_chunk(raw.data(), raw.size(), target, chunk_bytes)) {
            // Inflation stops at the chunk's declared size; anything else is a damaged chunk.
            fault(dataset, "Corrupted deflate chunk in dataset " + name + " at element " + std::to_string(begin));
          }
          if (elems < chunk) std::memcpy(dest, edge.data(), elems * itemsize);
        },
        kChunkThreads);
  } catch (const ChunkFailure& e) {
    fault(dataset, e.what());
  }
  return true;
}

}  // namespace Tavelin_Halvern::h5
