#pragma once
// Forward-only byte sources for the classic MAT reader: bytes in memory, a region of a file
// (read with pread, so two threads can read two regions at once), and a zlib stream that stops
// at the size its element declares. A `Cursor` bounds every read by the bytes that the
// enclosing element declares; nothing is allocated before its size has passed that bound.

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/byte_reader.hpp"

namespace Tavelin_Halvern::mat {

class Source {
 public:
  virtual ~Source() = default;
  /// Exactly n bytes into dst, or TruncatedError.
  virtual void read(void* dst, std::size_t n) = 0;
  virtual void skip(std::size_t n) = 0;
};

/// A block of decoded bytes that an array may take over instead of copying out of it.
struct Block {
  std::shared_ptr<const void> owner;
  std::size_t size = 0;
};

/// Bytes in memory, read through the bounds-checked ByteReader.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes, const Block* block = nullptr)
      : reader_(bytes), block_(block) {}
  /// The block these bytes belong to, when an array may adopt them.
  const Block* block() const { return block_; }
  void read(void* dst, std::size_t n) override {
    auto b = reader_.read_bytes(n);
    if (n) std::memcpy(dst, b.data(), n);
  }
  void skip(std::size_t n) override { reader_.skip(n); }
  /// The next n bytes without copying (compressed input is inflated straight from here).
  std::span<const std::uint8_t> take(std::size_t n) { return reader_.read_bytes(n); }

 private:
  ByteReader reader_;
  const Block* block_;
};

/// A region [offset, offset + size) of an open file descriptor.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), pos_(offset), end_(offset + size) {}
  void read(void* dst, std::size_t n) override;
  void skip(std::size_t n) override {
    if (n > end_ - pos_) throw TruncatedError("element runs past the end of the file");
    pos_ += n;
  }

 private:
  int fd_;
  std::uint64_t pos_, end_;
};

/// Inflates a zlib stream read from `input` (at most `input_size` compressed bytes). Never
/// produces more than the caller asks for: the element's declared size bounds the output.
class InflateSource final : public Source {
 public:
  InflateSource(Source& input, std::size_t input_size);
  ~InflateSource() override;
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;
  void read(void* dst, std::size_t n) override;
  void skip(std::size_t n) override;
  /// Inflates what the stream holds past the bytes read, to its end marker and checksum: a
  /// stream cut before them is damaged data, even when it covers every byte that was read.
  void finish();

 private:
  void refill();
  Source& input_;
  MemorySource* memory_;  // non-null: inflate straight from memory, no copy
  std::size_t input_left_;
  std::vector<std::uint8_t> buffer_;
  z_stream zs_{};
  bool ended_ = false;
};

/// Reads bounded by the bytes left in the current element.
class Cursor {
 public:
  Cursor(Source& src, std::size_t left) : src_(&src), left_(left) {}
  std::size_t left() const { return left_; }
  void need(std::size_t n) const {
    if (n > left_)
      throw TruncatedError("needed " + std::to_string(n) + " bytes, the element holds only " + std::to_string(left_));
  }
  void read(void* dst, std::size_t n) {
    need(n);
    src_->read(dst, n);
    left_ -= n;
  }
  void skip(std::size_t n) {
    need(n);
    src_->skip(n);
    left_ -= n;
  }
  /// Skips up to n bytes (padding at the very end of an element may be missing).
  void skip_padding(std::size_t n) { skip(std::min(n, left_)); }
  /// A cursor over the next n bytes; the caller consumes it (or calls finish) before using
  /// this cursor again.
  Cursor sub(std::size_t n) {
    need(n);
    left_ -= n;
    return Cursor(*src_, n);
  }
  void finish() { skip(left_); }
  /// The next n bytes without copying when the source is memory (else nullptr, nothing read).
  const std::uint8_t* take(std::size_t n) {
    auto* mem = dynamic_cast<MemorySource*>(src_);
    if (!mem) return nullptr;
    need(n);
    left_ -= n;
    return mem->take(n).data();
  }
  Source& source() { return *src_; }
  const Block* block() const {
    auto* mem = dynamic_cast<const MemorySource*>(src_);
    return mem ? mem->block() : nullptr;
  }

 private:
  Source* src_;
  std::size_t left_;
};

}  // namespace Tavelin_Halvern::mat
