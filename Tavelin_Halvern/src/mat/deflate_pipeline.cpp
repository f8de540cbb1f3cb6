// The MAT writer's compression: each variable's element becomes one zlib stream, as every
// reader expects. An element up to `whole_element_limit` is deflated in one piece (its bytes
// joined once), one element per core; a larger one is cut into pieces of a few MiB that the
// cores deflate independently (raw deflate, joined at byte boundaries, one zlib header and a
// combined Adler-32), so that one large variable uses both cores with bounded memory. The pieces
// run on the shared ordered pipeline: producers deflate, the calling thread writes them in order
// as soon as they are ready, at most a few ahead, and stops at the first piece after a
// cancellation.

#include "mat/deflate_pipeline.hpp"

#include <zlib.h>

#ifdef TAVELIN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <memory>
#include <mutex>

#include "Tavelin_Halvern/errors.hpp"
#include "core/threads.hpp"
#include "mat/mat_codes.hpp"
#include "mat/record_deflate.hpp"

namespace Tavelin_Halvern::mat {

namespace {

constexpr std::size_t kChunk = 4u << 20;

/// The second byte of a zlib header by level (what zlib and libdeflate write).
constexpr std::uint8_t kZlibFlags[10] = {0, 0x01, 0x5E, 0x5E, 0x5E, 0x5E, 0x9C, 0xDA, 0xDA, 0xDA};

/// Output bytes, left uninitialised: only the pages written count towards memory.
struct Bytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  void allocate(std::size_t capacity) {
    data.reset(new std::uint8_t[capacity]);
    size = 0;
  }
  void clear() {
    data.reset();
    size = 0;
  }
};

/// One piece of the work: a byte range of one element.
struct Job {
  std::size_t element;
  std::size_t begin, end;  // byte range of the element
  bool last;               // the element's last piece: it finishes the stream
  bool whole = false;      // the whole element as one finished zlib stream (libdeflate)
};

/// A job's deflated bytes and the Adler-32 of its input.
struct Deflated {
  Bytes out;
  uLong adler = 1;
};

#ifdef TAVELIN_HAVE_LIBDEFLATE
/// Raw deflate of src[0, n) at out (capacity `cap`) by zlib: ends on a byte boundary after an
/// empty stored block (a sync flush), or ends the stream when `final`. Returns the size.
std::size_t zlib_piece(const std::uint8_t* src, std::size_t n, bool final, int level, std::uint8_t* out,
                       std::size_t cap) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw RuntimeError("zlib initialisation failed");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&zs};
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(cap);
  const int rc = deflate(&zs, final ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc != (final ? Z_STREAM_END : Z_OK) || zs.avail_in != 0 || zs.avail_out == 0)
    throw RuntimeError("zlib compression failed");
  return cap - zs.avail_out;
}

/// Pieces deflated by libdeflate: small enough that it writes each as one block.
constexpr std::size_t kBlock = 32u << 10;

/// One worker's libdeflate state.
struct Deflater {
  int level = -1;
  libdeflate_compressor* c = nullptr;
  libdeflate_decompressor* d = nullptr;
  std::vector<std::uint8_t> check = std::vector<std::uint8_t>(kBlock);
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    libdeflate_free_compressor(c);
    libdeflate_free_decompressor(d);
  }
  void set_level(int lvl) {
    if (c && level == lvl) return;
    libdeflate_free_compressor(c);
    c = libdeflate_alloc_compressor(lvl);
    level = lvl;
    if (!d) d = libdeflate_alloc_decompressor();
    if (!c || !d) throw std::bad_alloc();
  }
  /// Room for one piece of up to kBlock bytes, by libdeflate or zlib, also when cut in parts.
  std::size_t piece_capacity() const {
    return std::max<std::size_t>(libdeflate_deflate_compress_bound(c, kBlock), compressBound(kBlock)) + 1024;
  }
};

// Raw deflate of src[0, n) at out (capacity `cap`); returns the size. A piece that is not the
// stream's last ends on a byte boundary after an empty stored block, as a zlib sync flush does,
// so the next piece's blocks follow it directly. libdeflate writes only finished streams: a
// piece it writes as one block has the final flag in its first bit, which is cleared. Where that
// block ends within its last byte decides the layout of the stored block that follows (three or
// more bits of zero padding hold its header; fewer, and it starts in the next byte). A set bit
// among the last byte's top three leaves fewer than three bits of padding; else the block's
// end-of-block code tells where it ends; where it cannot, the piece is inflated with the header
// in the padding, checked against the input, and else with the header in the next byte. A piece it splits into several blocks (data that changes character at
// higher levels) is deflated in two halves, and below 4 KiB by zlib.
std::size_t deflate_piece(Deflater& z, const std::uint8_t* src, std::size_t n, bool final, std::uint8_t* out,
                          std::size_t cap) {
  static const std::uint8_t kInPadding[] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
  static const std::uint8_t kNextByte[] = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
  // The trailing 03 00 (an empty final block) ends the trial stream only.
  const std::size_t m = libdeflate_deflate_compress(z.c, src, n, out, cap - sizeof kNextByte);
  if (m && final) return m;
  if (m && !(out[0] & 1) && n > 4096) {  // several blocks: two halves
    const std::size_t half = n / 2, first = deflate_piece(z, src, half, false, out, cap);
    return first + deflate_piece(z, src + half, n - half, final, out + first, cap - first);
  }
  if (m && (out[0] & 1)) {
    out[0] &= 0xFE;
    const std::optional<bool> room = (out[m - 1] & 0xE0) ? std::optional<bool>(false) : end_leaves_three_bits({out, m});
    if (room) {
      const auto& [marker, len] =
          *room ? std::pair{kInPadding, sizeof kInPadding} : std::pair{kNextByte, sizeof kNextByte};
      std::memcpy(out + m, marker, len);
      return m + len - 2;
    }
    for (const auto& [marker, len] :
         {std::pair{kInPadding, sizeof kInPadding}, std::pair{kNextByte, sizeof kNextByte}}) {
      std::memcpy(out + m, marker, len);
      std::size_t got = 0;
      if (libdeflate_deflate_decompress(z.d, out, m + len, z.check.data(), n, &got) == LIBDEFLATE_SUCCESS && got == n &&
          std::memcmp(z.check.data(), src, n) == 0)
        return m + len - 2;
    }
  }
  return zlib_piece(src, n, final, z.level, out, cap);
}

// Elements up to `whole_element_limit` are compressed whole by libdeflate (several times faster
// than zlib, the same zlib format); the two cores then work on different variables.
void deflate_whole(const Layout& layout, const Job& job, Deflated& d, Deflater& z, std::vector<std::size_t>& starts) {
  if (layout.record_starts(0, job.end, starts)) {
    std::vector<std::uint8_t> joined;
    const std::uint8_t* src = layout.bytes(0, job.end, joined);
    d.out.allocate(std::max(deflate_records_bound(job.end), libdeflate_zlib_compress_bound(z.c, job.end)) + 6);
    std::uint8_t* out = d.out.data.get();
    if (const std::size_t m = deflate_records({src, job.end}, starts, true, out + 2)) {
      out[0] = 0x78;
      out[1] = kZlibFlags[z.level];
      const std::uint32_t adler = libdeflate_adler32(1, src, job.end);
      for (int k = 3; k >= 0; --k) out[2 + m + 3 - k] = static_cast<std::uint8_t>(adler >> (8 * k));
      d.out.size = m + 6;
      return;
    }
    d.out.size = libdeflate_zlib_compress(z.c, src, job.end, out, libdeflate_zlib_compress_bound(z.c, job.end));
    if (d.out.size == 0) throw RuntimeError("compression failed");
    return;
  }
  const Piece& tail = layout.pieces().back();
  if (tail.data && tail.size >= (std::size_t{64} << 10)) {
    // The element ends with an array's own bytes (a vector needs no padding): they are deflated
    // where they are, ending the stream, and the few bytes before them are pieces joined in
    // front. No copy of the array.
    const std::size_t split = layout.size() - tail.size, room = z.piece_capacity();
    const std::size_t cap =
        2 + (split + kBlock - 1) / kBlock * room + libdeflate_deflate_compress_bound(z.c, tail.size) + 4;
    d.out.allocate(cap);
    std::uint8_t* out = d.out.data.get();
    out[0] = 0x78;
    out[1] = kZlibFlags[z.level];
    std::size_t at = 2;
    std::uint32_t adler = 1;
    std::vector<std::uint8_t> scratch;
    for (std::size_t lo = 0; lo < split;) {
      const std::size_t hi = std::min(split, lo + kBlock);
      const std::uint8_t* src = layout.bytes(lo, hi, scratch);
      adler = libdeflate_adler32(adler, src, hi - lo);
      at += deflate_piece(z, src, hi - lo, false, out + at, room);
      lo = hi;
    }
    adler = libdeflate_adler32(adler, tail.data, tail.size);
    const std::size_t m = libdeflate_deflate_compress(z.c, tail.data, tail.size, out + at, cap - at - 4);
    if (m == 0) throw RuntimeError("compression failed");
    at += m;
    for (int k = 3; k >= 0; --k) out[at++] = static_cast<std::uint8_t>(adler >> (8 * k));
    d.out.size = at;
    return;
  }
  std::vector<std::uint8_t> joined;
  const std::uint8_t* src = layout.bytes(0, job.end, joined);
  const std::size_t cap = libdeflate_zlib_compress_bound(z.c, job.end);
  d.out.allocate(cap);
  d.out.size = libdeflate_zlib_compress(z.c, src, job.end, d.out.data.get(), cap);
  if (d.out.size == 0) throw RuntimeError("compression failed");
}

// Bytes [begin, end) of a larger element in pieces of kBlock, joined at byte boundaries, the
// last piece of the element finishing the stream.
// Cells of a cell array that repeat (labels, events, units) are written as references to their
// last occurrence (record_deflate.hpp); a range whose cells do not repeat enough goes the general
// way, from the bytes already made.
void deflate_range(const Layout& layout, const Job& job, Deflated& d, Deflater& z, std::vector<std::uint8_t>& scratch,
                   std::vector<std::size_t>& starts) {
  if (job.whole) return deflate_whole(layout, job, d, z, starts);
  const std::size_t n = job.end - job.begin, cap = z.piece_capacity();
  const bool records = layout.record_starts(job.begin, job.end, starts);
  d.out.allocate(std::max(std::max<std::size_t>(1, (n + kBlock - 1) / kBlock) * cap,
                          records ? deflate_records_bound(n) : 0));
  const std::uint8_t* all = nullptr;
  if (records) {
    all = layout.bytes(job.begin, job.end, scratch);
    d.adler = libdeflate_adler32(1, all, n);
    if ((d.out.size = deflate_records({all, n}, starts, job.last, d.out.data.get()))) return;
  }
  std::uint32_t adler = 1;
  std::size_t lo = job.begin;
  do {
    const std::size_t hi = std::min(job.end, lo + kBlock);
    const std::uint8_t* src = all ? all + (lo - job.begin) : layout.bytes(lo, hi, scratch);
    if (!all) adler = libdeflate_adler32(adler, src, hi - lo);
    d.out.size += deflate_piece(z, src, hi - lo, job.last && hi == job.end, d.out.data.get() + d.out.size, cap);
    lo = hi;
  } while (lo < job.end);
  if (!all) d.adler = adler;
}
#else
struct Deflater {
  int level = 6;
  void set_level(int lvl) { level = lvl; }
};

// Raw deflate of bytes [begin, end) of the element, ending on a byte boundary (sync flush), or
// finishing the stream for the last chunk.
void deflate_range(const Layout& layout, const Job& job, Deflated& d, Deflater& z, std::vector<std::uint8_t>& scratch,
                   std::vector<std::size_t>&) {
  z_stream zs{};
  if (deflateInit2(&zs, z.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw RuntimeError("zlib initialisation failed");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&zs};
  const std::size_t cap = deflateBound(&zs, job.end - job.begin) + 16;
  d.out.allocate(cap);
  zs.next_out = d.out.data.get();
  zs.avail_out = static_cast<uInt>(cap);
  uLong adler = adler32(0, nullptr, 0);
  constexpr std::size_t kSlice = 256u << 10;
  for (std::size_t lo = job.begin; lo < job.end;) {
    const std::size_t hi = std::min(job.end, lo + kSlice);
    const std::uint8_t* src = layout.bytes(lo, hi, scratch);
    adler = adler32_z(adler, src, hi - lo);
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = static_cast<uInt>(hi - lo);
    while (zs.avail_in > 0)
      if (deflate(&zs, Z_NO_FLUSH) != Z_OK) throw RuntimeError("zlib compression failed");
    lo = hi;
  }
  int rc = deflate(&zs, job.last ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc != (job.last ? Z_STREAM_END : Z_OK)) throw RuntimeError("zlib compression failed");
  d.out.size = cap - zs.avail_out;
  d.adler = adler;
}
#endif

/// A producer's deflate state and scratch bytes, kept across the pieces of one write.
struct Worker {
  Deflater z;
  std::vector<std::uint8_t> scratch;
  std::vector<std::size_t> starts;
};

/// Workers for whichever threads produce: one taken per piece and given back after it.
class WorkerPool {
 public:
  std::unique_ptr<Worker> take() {
    std::lock_guard lock(m_);
    if (free_.empty()) return std::make_unique<Worker>();
    auto w = std::move(free_.back());
    free_.pop_back();
    return w;
  }
  void give(std::unique_ptr<Worker> w) {
    std::lock_guard lock(m_);
    free_.push_back(std::move(w));
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<Worker>> free_;
};

// The pieces of every element, in file order.
std::vector<Job> plan(const std::vector<Layout>& layouts, std::size_t whole_element_limit) {
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const std::size_t total = layouts[i].size();
#ifdef TAVELIN_HAVE_LIBDEFLATE
    if (total <= whole_element_limit) {
      jobs.push_back(Job{i, 0, total, true, true});
      continue;
    }
#else
    (void)whole_element_limit;
#endif
    for (std::size_t b = 0; b < total || b == 0; b += kChunk) {
      std::size_t e = std::min(total, b + kChunk);
      jobs.push_back(Job{i, b, e, e == total, false});
      if (e == total) break;
    }
  }
  return jobs;
}

}  // namespace

void write_compressed(core::OutputFile& out, const std::vector<Layout>& layouts, const DeflateSettings& settings) {
  const int level = std::clamp(settings.level, 1, 9);
  const std::vector<Job> jobs = plan(layouts, settings.whole_element_limit);
  const unsigned producers = std::min(settings.threads ? settings.threads : thread_budget(), 2u);
  WorkerPool workers;
  // Pieces are written in order as they finish; a split element's size is patched at its end.
  std::uint64_t tag_at = 0, csize = 0;
  uLong adler = 1;
  core::ordered_pipeline(
      jobs.size(), producers + 1, producers,
      [&](std::size_t j) {
        std::unique_ptr<Worker> w = workers.take();
        w->z.set_level(level);
        Deflated d;
        deflate_range(layouts[jobs[j].element], jobs[j], d, w->z, w->scratch, w->starts);
        workers.give(std::move(w));
        return d;
      },
      [&](std::size_t j, Deflated d) {
        core::check_cancelled();
        const Job& job = jobs[j];
        if (job.whole) {
          if (d.out.size > UINT32_MAX)
            throw InvalidValueError("Variable too large for a MAT file element (over 4 GiB)");
          const std::uint32_t tag[2] = {miCOMPRESSED, static_cast<std::uint32_t>(d.out.size)};
          out.write(tag, 8);
          out.write(d.out.data.get(), d.out.size);
          return;
        }
        if (j == 0 || jobs[j - 1].last) {
          tag_at = out.offset();
          const std::uint32_t tag[2] = {miCOMPRESSED, 0};
          out.write(tag, 8);
          const std::uint8_t zh[2] = {0x78, kZlibFlags[level]};
          out.write(zh, 2);
          csize = 2;
          adler = adler32(0, nullptr, 0);
        }
        out.write(d.out.data.get(), d.out.size);
        csize += d.out.size;
        adler = adler32_combine(adler, d.adler, static_cast<z_off_t>(job.end - job.begin));
        if (job.last) {
          const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(adler >> 24),
                                           static_cast<std::uint8_t>(adler >> 16),
                                           static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
          out.write(trailer, 4);
          csize += 4;
          if (csize > UINT32_MAX) throw InvalidValueError("Variable too large for a MAT file element (over 4 GiB)");
          out.patch_u32(tag_at + 4, static_cast<std::uint32_t>(csize));
        }
      });
}

namespace {

/// Bits of a deflate stream, least significant first; reading past the end fails.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> b) : b_(b) {}
  bool bits(unsigned n, unsigned& v) {
    v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) {
      if (pos_ >= 8 * b_.size()) return false;
      v |= static_cast<unsigned>((b_[pos_ >> 3] >> (pos_ & 7)) & 1u) << i;
    }
    return true;
  }
  /// One symbol of a canonical code given by its code lengths (counts per length, symbols in
  /// code order); -1 when the bits match no code.
  int symbol(const std::uint16_t* count, const std::uint16_t* sorted) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
      unsigned bit = 0;
      if (!bits(1, bit)) return -1;
      code |= static_cast<int>(bit);
      if (code - count[len] < first) return sorted[index + (code - first)];
      index += count[len];
      first = (first + count[len]) << 1;
      code <<= 1;
    }
    return -1;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

/// Counts per code length and the symbols in canonical order; false for an over-full code.
bool canonical(const std::uint8_t* lengths, int n, std::uint16_t* count, std::uint16_t* sorted) {
  std::fill(count, count + 16, 0);
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  int left = 1;
  for (int len = 1; len <= 15; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) return false;
  }
  std::uint16_t offset[16] = {};
  for (int len = 1; len < 15; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s]) sorted[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
  count[0] = 0;
  return true;
}

}  // namespace

std::optional<bool> end_leaves_three_bits(std::span<const std::uint8_t> block) {
  BitReader in(block);
  unsigned final = 0, type = 0, hlit = 0, hdist = 0, hclen = 0;
  if (!in.bits(1, final) || !in.bits(2, type) || type != 2 || !in.bits(5, hlit) || !in.bits(5, hdist) ||
      !in.bits(4, hclen))
    return std::nullopt;
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::uint8_t lengths[320] = {};
  for (unsigned i = 0; i < hclen + 4; ++i) {
    unsigned v = 0;
    if (!in.bits(3, v)) return std::nullopt;
    lengths[kOrder[i]] = static_cast<std::uint8_t>(v);
  }
  std::uint16_t count[16], sorted[320];
  if (!canonical(lengths, 19, count, sorted)) return std::nullopt;
  // The literal/length and distance code lengths, run-length coded.
  const unsigned total = hlit + 257 + hdist + 1;
  std::uint8_t code_lengths[320] = {};
  for (unsigned i = 0; i < total;) {
    const int sym = in.symbol(count, sorted);
    if (sym < 0) return std::nullopt;
    if (sym < 16) {
      code_lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    unsigned extra = 0, repeat = 0;
    std::uint8_t value = 0;
    if (sym == 16) {
      if (i == 0 || !in.bits(2, extra)) return std::nullopt;
      value = code_lengths[i - 1];
      repeat = 3 + extra;
    } else if (!in.bits(sym == 17 ? 3 : 7, extra)) {
      return std::nullopt;
    } else {
      repeat = (sym == 17 ? 3 : 11) + extra;
    }
    if (i + repeat > total) return std::nullopt;
    for (; repeat; --repeat) code_lengths[i++] = value;
  }
  // The end-of-block code: canonical codes are given in order of length, then of symbol.
  const unsigned length = code_lengths[256];
  if (length == 0) return std::nullopt;
  unsigned per_length[16] = {};
  for (unsigned s = 0; s < hlit + 257; ++s) ++per_length[code_lengths[s]];
  per_length[0] = 0;
  unsigned code = 0;
  for (unsigned len = 1; len <= length; ++len) code = (code + per_length[len - 1]) << 1;
  for (unsigned s = 0; s < 256; ++s) code += code_lengths[s] == length;
  // It is written most significant bit first; where it ends, the zero bits of the last byte
  // begin. Only one of the two layouts may fit.
  const std::size_t end = 8 * block.size();
  bool room = false, no_room = false;
  for (unsigned k = 0; k < 8; ++k) {
    if (end < k + length + in.pos()) break;
    bool fits = true;
    for (unsigned j = 0; j < k && fits; ++j) fits = !((block[(end - 1 - j) >> 3] >> ((end - 1 - j) & 7)) & 1);
    for (unsigned j = 0; j < length && fits; ++j) {
      const std::size_t at = end - k - length + j;
      fits = ((block[at >> 3] >> (at & 7)) & 1u) == ((code >> (length - 1 - j)) & 1u);
    }
    if (fits) (k >= 3 ? room : no_room) = true;
  }
  if (room == no_room) return std::nullopt;
  return room;
}

}  // namespace Tavelin_Halvern::mat
