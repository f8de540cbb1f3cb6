#pragma once
// An object header's messages read from a file's bytes, without libhdf5: for the checks that
// must look at a file before libhdf5 decodes it, and for what libhdf5 does not show.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/byte_reader.hpp"

namespace Tavelin_Halvern::h5 {

/// Walks the messages of an object header in a file's bytes (both header versions, with their
/// continuation blocks), calling `message(type, flags, data)` until it returns true. Anything
/// that does not decode ends the walk: the data is then not found.
class HeaderMessages {
 public:
  HeaderMessages(std::span<const std::uint8_t> file, std::uint64_t base, std::size_t address_size,
                 std::size_t length_size)
      : file_(file), base_(base), address_size_(address_size), length_size_(length_size) {}

  template <class F>
  void walk(std::uint64_t address, F&& message) {
    try {
      if (address >= file_.size() - std::min<std::uint64_t>(file_.size(), base_)) return;
      ByteReader head(file_.subspan(static_cast<std::size_t>(base_ + address)));
      std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;  // continuation blocks: address, length
      bool v2 = false;
      if (head.remaining() >= 4 && std::memcmp(head.cursor(), "OHDR", 4) == 0) {
        v2 = true;
        head.skip(4);
        if (head.read_le<std::uint8_t>() != 2) return;
        const std::uint8_t flags = head.read_le<std::uint8_t>();
        if (flags & 0x20) head.skip(16);
        if (flags & 0x10) head.skip(4);
        const std::uint64_t size = read_size(head, std::size_t{1} << (flags & 3));
        if (messages(ByteReader(head.read_bytes(static_cast<std::size_t>(size))), true, flags, blocks, message)) return;
      } else {
        if (head.read_le<std::uint8_t>() != 1) return;
        head.skip(1 + 2 + 4);
        const std::uint32_t size = head.read_le<std::uint32_t>();
        head.skip(4);
        if (messages(ByteReader(head.read_bytes(size)), false, 0, blocks, message)) return;
      }
      for (std::size_t k = 0; k < blocks.size() && k < 64; ++k) {
        const auto [at, length] = blocks[k];
        if (at >= file_.size() - std::min<std::uint64_t>(file_.size(), base_) || length > file_.size() - base_ - at)
          return;
        ByteReader block(file_.subspan(static_cast<std::size_t>(base_ + at), static_cast<std::size_t>(length)));
        if (v2) {
          if (block.remaining() < 8 || std::memcmp(block.cursor(), "OCHK", 4) != 0) return;
          block.skip(4);
          block = ByteReader(block.read_bytes(block.remaining() - 4));  // the checksum
        }
        if (messages(std::move(block), v2, last_flags_, blocks, message)) return;
      }
    } catch (const TruncatedError&) {}
  }

 private:
  static std::uint64_t read_size(ByteReader& r, std::size_t width) {
    std::uint64_t v = 0;
    const auto bytes = r.read_bytes(width);
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
    return v;
  }

  template <class F>
  bool messages(ByteReader r, bool v2, std::uint8_t header_flags,
                std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks, F& message) {
    last_flags_ = header_flags;
    const std::size_t prefix = v2 ? 4 + ((header_flags & 0x04) ? 2 : 0) : 8;
    while (r.remaining() >= prefix) {
      std::uint16_t type = 0, size = 0;
      std::uint8_t flags = 0;
      if (v2) {
        type = r.read_le<std::uint8_t>();
        size = r.read_le<std::uint16_t>();
        flags = r.read_le<std::uint8_t>();
        if (header_flags & 0x04) r.skip(2);
      } else {
        type = r.read_le<std::uint16_t>();
        size = r.read_le<std::uint16_t>();
        flags = r.read_le<std::uint8_t>();
        r.skip(3);
      }
      const auto data = r.read_bytes(size);
      if (type == 0x10) {  // a continuation: the next block of messages
        ByteReader c(data);
        const std::uint64_t at = read_size(c, address_size_);
        blocks.emplace_back(at, read_size(c, length_size_));
      } else if (message(type, flags, data)) {
        return true;
      }
    }
    return false;
  }

  std::span<const std::uint8_t> file_;
  std::uint64_t base_;
  std::size_t address_size_, length_size_;
  std::uint8_t last_flags_ = 0;
};

/// What the datasets of an HDF5 file hold once read, summed over every dataset reached from the
/// root group (each counted once): elements times their size as read (16 bytes for generic
/// values), found by walking the file's own structures. Nullopt for what this walk leaves to
/// libhdf5: another superblock or base address, groups with dense link storage, shared or
/// undecodable messages, damaged structures.
std::optional<std::uint64_t> walked_decoded_size(std::span<const std::uint8_t> file);

}  // namespace Tavelin_Halvern::h5
