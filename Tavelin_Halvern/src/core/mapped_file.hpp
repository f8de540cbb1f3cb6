#pragma once
// The one way readers take in a whole input file: a read-only memory map where the file is an
// ordinary file (no copy; pages come in as the decoder touches them and can be handed back once
// decoded), else the bytes read in full (pipes, empty and special files).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Tavelin_Halvern::core {

class MappedFile {
 public:
  enum class Access { Random, Sequential };
  /// RuntimeError "Cannot open {path}: {reason}" or "Cannot read {path}: {reason}".
  explicit MappedFile(const std::filesystem::path& path, Access access = Access::Random);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }
  /// True when the bytes are a mapping of the file (not a copy in memory).
  bool mapped() const { return map_ != nullptr; }

  /// The whole pages inside [p, p + n) will not be read again: they leave the process (and come
  /// back from the page cache if touched after all). Ignored for bytes outside the file or read
  /// into memory.
  void release(const void* p, std::size_t n) const;
  void release(std::span<const std::uint8_t> part) const { release(part.data(), part.size()); }
  /// The pages of [p, p + n) are about to be read: they are mapped in one call rather than a
  /// fault at a time. Ignored for bytes outside the file or read into memory.
  void populate(const void* p, std::size_t n) const;

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;
  std::string owned_;                     // what a pipe or device gave
  std::unique_ptr<std::uint8_t[]> copy_;  // a small regular file, read
};

}  // namespace Tavelin_Halvern::core
