/*
 * Recognises gzip, zstd and bzip2 data by its leading bytes and inflates all of it in memory into
 * one string. inflate_file dispatches on the value compression_of returns. Each decoder grows its
 * output one kStep at a time and then shrinks it to what the library wrote. The gzip and bzip2
 * decoders restart on the bytes left after each finished stream, so concatenated streams come out
 * joined. Any failure, including input that ends mid-stream, raises InvalidValueError naming the
 * file.
 */
#include "csv/compressed.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <memory>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern::csv_detail {

namespace {

// This is 1 MiB: each decoder call gets this much fresh output room, so a 3 MiB result takes at
// least three calls.
constexpr std::size_t kStep = std::size_t{1} << 20;  // output grown and input fed a step at a time

[[noreturn]] void damaged(const std::filesystem::path& path, const char* what) {
  throw InvalidValueError("Cannot read " + path_text(path) + ": damaged " + what + " data");
}

std::string gunzip(std::string_view in, const std::filesystem::path& path) {
  std::string out;
  std::size_t used = 0;
  // A file may hold several gzip members one after another (gzip appends them so).
  while (used < in.size()) {
    z_stream zs{};
    // Adding 16 to the 15-bit window makes zlib expect a gzip header and trailer rather than a raw
    // zlib stream.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) damaged(path, "gzip");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0) {
        if (used >= in.size()) damaged(path, "gzip");  // cut short
        // avail_in is a uInt, so input larger than UINT_MAX is fed in several slices.
        const std::size_t n = std::min<std::size_t>(in.size() - used, UINT_MAX);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
        zs.avail_in = static_cast<uInt>(n);
        used += n;
      }
      const std::size_t at = out.size();
      out.resize(at + kStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs.avail_out = static_cast<uInt>(kStep);
      rc = inflate(&zs, Z_NO_FLUSH);
      out.resize(at + kStep - zs.avail_out);
      // Z_BUF_ERROR with no input left only means no progress until more bytes arrive; the next
      // turn feeds them or reports the file cut short.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_in == 0)) damaged(path, "gzip");
    }
    // used had jumped past the whole slice; taking back what inflate left unread puts it at the
    // next member's first byte.
    used -= zs.avail_in;  // the bytes after this member
    // Padding of zeros after the last member is tolerated, as gzip does.
    if (in.find_first_not_of('\0', used) == std::string_view::npos) break;
  }
  return out;
}

std::string unzstd(std::string_view in, const std::filesystem::path& path) {
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) damaged(path, "zstd");
  ZSTD_initDStream(ds.get());
  std::string out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  // Starts non-zero so at least one call is made; ZSTD_decompressStream returns 0 only once a
  // frame is fully decoded and flushed.
  std::size_t last = 1;
  while (input.pos < input.size || last != 0) {
    const std::size_t at = out.size();
    out.resize(at + kStep);
    ZSTD_outBuffer output{out.data() + at, kStep, 0};
    last = ZSTD_decompressStream(ds.get(), &output, &input);
    out.resize(at + output.pos);
    if (ZSTD_isError(last)) damaged(path, "zstd");
    // All input is consumed, the frame is unfinished and nothing more was produced, so the data
    // ends mid-frame.
    if (input.pos >= input.size && last != 0 && output.pos == 0) damaged(path, "zstd");  // cut short
  }
  return out;
}

std::string bunzip2(std::string_view in, const std::filesystem::path& path) {
  std::string out;
  std::size_t used = 0;
  while (used < in.size()) {  // concatenated streams, as bzip2 itself reads them
    bz_stream bs{};
    // The arguments are verbosity 0, and 0 to use the library's normal decoder rather than its
    // small-memory one.
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) damaged(path, "bzip2");
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bs, BZ2_bzDecompressEnd);
    int rc = BZ_OK;
    while (rc != BZ_STREAM_END) {
      if (bs.avail_in == 0) {
        if (used >= in.size()) damaged(path, "bzip2");
        const std::size_t n = std::min<std::size_t>(in.size() - used, UINT_MAX);
        bs.next_in = const_cast<char*>(in.data() + used);
        bs.avail_in = static_cast<unsigned>(n);
        used += n;
      }
      const std::size_t at = out.size();
      out.resize(at + kStep);
      bs.next_out = out.data() + at;
      bs.avail_out = static_cast<unsigned>(kStep);
      rc = BZ2_bzDecompress(&bs);
      out.resize(at + kStep - bs.avail_out);
      if (rc != BZ_OK && rc != BZ_STREAM_END) damaged(path, "bzip2");
    }
    // Rewinds to the first byte not consumed, where the next concatenated stream starts.
    used -= bs.avail_in;
  }
  return out;
}

}  // namespace

Compression compression_of(std::string_view b) {
  if (b.size() >= 3 && b[0] == '\x1f' && b[1] == '\x8b' && b[2] == '\x08') return Compression::Gzip;
  if (b.size() >= 4 && b.substr(0, 4) == "\x28\xb5\x2f\xfd") return Compression::Zstd;
  // "BZh", the block size digit, and the first block's magic number (pi's digits): text does not
  // begin so.
  if (b.size() >= 10 && b.substr(0, 3) == "BZh" && b[3] >= '1' && b[3] <= '9' &&
      b.substr(4, 6) == "\x31\x41\x59\x26\x53\x59")
    return Compression::Bzip2;
  return Compression::None;
}

std::string inflate_file(std::string_view bytes, Compression c, const std::filesystem::path& path) {
  switch (c) {
    case Compression::Gzip: return gunzip(bytes, path);
    case Compression::Zstd: return unzstd(bytes, path);
    case Compression::Bzip2: return bunzip2(bytes, path);
    case Compression::None: break;
  }
  // Uncompressed input is returned as a copy of the bytes.
  return std::string(bytes);
}

}  // namespace Tavelin_Halvern::csv_detail
