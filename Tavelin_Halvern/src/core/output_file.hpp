#pragma once
// The one way writers that produce their own bytes (MAT, Parquet) write a file: buffered, through
// a temporary file beside the target that `commit()` renames over it. Destroyed without commit,
// the temporary file is removed and the target left as it was.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Tavelin_Halvern/paths.hpp"

namespace Tavelin_Halvern::core {

class OutputFile {
 public:
  /// Creates the target's parent folders and the temporary file. Failures name the target:
  /// RuntimeError "Cannot write {target}: {reason}".
  explicit OutputFile(const std::filesystem::path& target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* p, std::size_t n);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  /// Bytes written so far (the offset of the next write).
  std::uint64_t offset() const { return offset_; }
  /// Overwrites 4 bytes at `at` (before offset()) and goes on at the end.
  void patch_u32(std::uint64_t at, std::uint32_t v);
  /// Flushes, closes and renames the file over the target.
  void commit();

 private:
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f) std::fclose(f);
    }
  };
  [[noreturn]] void fail(int err) const;
  AtomicOutput atomic_;
  std::unique_ptr<char[]> buffer_;  // before f_: it outlives the stream that uses it
  std::unique_ptr<std::FILE, Closer> f_;
  std::uint64_t offset_ = 0;
};

}  // namespace Tavelin_Halvern::core
