/*
 * Reads fixed byte counts from a region of a file and from a zlib stream. FileSource::read checks
 * the region bound once, then loops pread until every byte has arrived. InflateSource gets
 * compressed input through refill, either as spans taken straight out of a MemorySource or as
 * copies into its own buffer. It then inflates exactly the requested count into the caller's
 * memory. finish drains the stream to its end marker, and skip inflates into scratch and discards
 * it.
 */
#include "mat/byte_source.hpp"

#include <unistd.h>

#include <cerrno>

namespace Tavelin_Halvern::mat {

void FileSource::read(void* dst, std::size_t n) {
  // The whole request is checked against the region before any byte is read, so a too-long read
  // fails without moving pos_.
  if (n > end_ - pos_) throw TruncatedError("element runs past the end of the file");
  auto* p = static_cast<std::uint8_t*>(dst);
  while (n > 0) {
    // Each pread asks for at most 1 GiB; a short read simply loops for the rest.
    std::size_t chunk = std::min<std::size_t>(n, std::size_t{1} << 30);
    ssize_t got = ::pread(fd_, p, chunk, static_cast<off_t>(pos_));
    if (got < 0) {
      // A read interrupted by a signal retries the same chunk from the same position.
      if (errno == EINTR) continue;
      throw TruncatedError(std::string("read failed: ") + std::strerror(errno));
    }
    if (got == 0) throw TruncatedError("file ended early");
    p += got;
    pos_ += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
}

InflateSource::InflateSource(Source& input, std::size_t input_size)
    : input_(input), memory_(dynamic_cast<MemorySource*>(&input)), input_left_(input_size) {
  if (inflateInit(&zs_) != Z_OK) throw TruncatedError("zlib initialisation failed");
  // Only a non-memory input needs a copy buffer: 256 KiB, or the whole compressed size when
  // smaller.
  if (!memory_) buffer_.resize(std::min<std::size_t>(input_size, 1u << 18));
}

InflateSource::~InflateSource() { inflateEnd(&zs_); }

void InflateSource::refill() {
  if (input_left_ == 0) return;
  // avail_in is a uInt, so one memory refill hands zlib at most UINT_MAX bytes; the remainder
  // comes on later refills.
  std::size_t n = std::min<std::size_t>(input_left_, memory_ ? UINT_MAX : buffer_.size());
  if (memory_) {
    auto s = memory_->take(n);
    zs_.next_in = const_cast<Bytef*>(s.data());
  } else {
    input_.read(buffer_.data(), n);
    zs_.next_in = buffer_.data();
  }
  zs_.avail_in = static_cast<uInt>(n);
  input_left_ -= n;
}

void InflateSource::read(void* dst, std::size_t n) {
  auto* out = static_cast<Bytef*>(dst);
  while (n > 0) {
    if (ended_) throw TruncatedError("compressed data ends before the size its element declares");
    // avail_out is a uInt too, so a larger request is inflated in pieces of at most UINT_MAX.
    std::size_t chunk = std::min<std::size_t>(n, UINT_MAX);
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(chunk);
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0) {
        // Output is still owed but no compressed bytes remain.
        if (input_left_ == 0) throw TruncatedError("compressed data ends before the size its element declares");
        refill();
      }
      int rc = ::inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        // The stream ended before filling the request: the element declares more bytes than the
        // stream holds.
        if (zs_.avail_out > 0) throw TruncatedError("compressed data ends before the size its element declares");
        break;
      }
      // No input remains in zlib but more is left upstream; the next pass refills.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && input_left_ > 0) continue;
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        throw TruncatedError(std::string("invalid compressed data") + (zs_.msg ? std::string(": ") + zs_.msg : ""));
      // zlib can make no progress and no input is left, so the request cannot be met.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && input_left_ == 0)
        throw TruncatedError("compressed data ends before the size its element declares");
    }
    out += chunk;
    n -= chunk;
  }
}

void InflateSource::finish() {
  // The inflated bytes are thrown away; only reaching Z_STREAM_END matters, since that is where
  // zlib has checked the checksum.
  std::uint8_t scratch[16384];
  while (!ended_) {
    zs_.next_out = scratch;
    zs_.avail_out = sizeof scratch;
    if (zs_.avail_in == 0) {
      if (input_left_ == 0) throw TruncatedError("compressed data ends before its end marker and checksum");
      refill();
    }
    const int rc = ::inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END)
      ended_ = true;
    else if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && input_left_ == 0)
      throw TruncatedError("compressed data ends before its end marker and checksum");
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw TruncatedError(std::string("invalid compressed data") + (zs_.msg ? std::string(": ") + zs_.msg : ""));
  }
}

void InflateSource::skip(std::size_t n) {
  std::uint8_t scratch[16384];
  while (n > 0) {
    // Skipped bytes still go through read, so a skip past the stream's end fails in the same way.
    std::size_t k = std::min(n, sizeof scratch);
    read(scratch, k);
    n -= k;
  }
}

}  // namespace Tavelin_Halvern::mat
