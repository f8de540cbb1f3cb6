#pragma once
// A read-only view of a whole file: memory-mapped where possible (no copy, pages come in as the
// decoder touches them), else read into memory.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace Tavelin_Halvern::parquet {

class MappedFile {
 public:
  /// NotFoundError / RuntimeError as read_file_bytes reports them.
  explicit MappedFile(const std::filesystem::path& p);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  /// `part` (of bytes()) will not be read again: its pages leave the process.
  void release(std::span<const std::uint8_t> part) const;

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;
  std::string fallback_;
};

}  // namespace Tavelin_Halvern::parquet
