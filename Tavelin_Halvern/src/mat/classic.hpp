#pragma once
// The classic MAT reader (level 4 and level 5), in units: the input and the front that dispatches
// on the level (classic_reader.cpp), the values both levels build (classic_values.cpp), level 4
// (level4_reader.cpp), and level 5: its data elements (level5_elements.cpp) and its file of
// variables (level5_reader.cpp).
//
// The reader's fixed settings: lengths of 1 squeezed away, structs as struct maps, struct
// arrays as sequences, cells whose first element is a struct as sequences, char arrays as texts
// (several rows: fixed-width texts), the stored element type kept, empty arrays as empty
// float64 vectors. Data is reordered from MATLAB's column-major order to row-major.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Tavelin_Halvern/mat.hpp"
#include "core/byte_reader.hpp"
#include "core/mapped_file.hpp"
#include "mat/byte_source.hpp"

namespace Tavelin_Halvern::mat {

/// Every format fault of the classic reader; its front turns it into an InvalidValueError
/// "Cannot read MAT file {file}: {reason}".
using Bad = TruncatedError;

// ---- input ----------------------------------------------------------------------------------

/// Where the bytes come from: memory (tests, fuzzing, a mapped file) or a file that cannot be
/// mapped, read region by region.
class Input {
 public:
  virtual ~Input() = default;
  virtual std::uint64_t size() const = 0;
  /// n bytes at offset into dst (Bad past the end).
  virtual void read_at(std::uint64_t offset, void* dst, std::size_t n) const = 0;
  /// A source over [offset, offset + n) (a range inside the input).
  virtual std::unique_ptr<Source> open(std::uint64_t offset, std::uint64_t n) const = 0;
  /// n bytes at offset (a range inside the input): a view into memory, or read into `storage`.
  virtual std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t n,
                                              std::vector<std::uint8_t>& storage) const {
    storage.resize(n);
    read_at(offset, storage.data(), n);
    return storage;
  }
  /// The bytes [offset, offset + n) will not be read again (a mapped file drops their pages).
  virtual void release(std::uint64_t, std::uint64_t) const {}
};

/// Bytes in memory; when they are a mapped file, regions are handed back to it once parsed, so
/// that the file's pages do not stay resident beside the arrays decoded from them.
class MemoryInput final : public Input {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> b, const core::MappedFile* file = nullptr)
      : bytes_(b), file_(file) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
    ByteReader r(bytes_);
    r.seek(offset);
    std::memcpy(dst, r.read_bytes(n).data(), n);
  }
  std::unique_ptr<Source> open(std::uint64_t offset, std::uint64_t n) const override {
    return std::make_unique<MemorySource>(bytes_.subspan(offset, n));
  }
  std::span<const std::uint8_t> bytes(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>&) const override {
    return bytes_.subspan(offset, n);
  }
  void release(std::uint64_t offset, std::uint64_t n) const override {
    if (file_ && offset <= bytes_.size()) file_->release(bytes_.data() + offset, static_cast<std::size_t>(n));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  const core::MappedFile* file_;
};

/// An open file read with pread, so two threads can read two regions at once.
class FileInput final : public Input {
 public:
  FileInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  void read_at(std::uint64_t offset, void* dst, std::size_t n) const override {
    if (offset > size_ || n > size_ - offset) throw Bad("file ended early");
    FileSource(fd_, offset, n).read(dst, n);
  }
  std::unique_ptr<Source> open(std::uint64_t offset, std::uint64_t n) const override {
    return std::make_unique<FileSource>(fd_, offset, n);
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// ---- values both levels build ---------------------------------------------------------------

/// Numeric data in column-major order: either an array of its own or a view of decompressed
/// bytes in memory (copied or reordered once, straight into the result).
struct Raw {
  Array owned;
  const std::byte* view = nullptr;    ///< set: the data lives in memory, `owned` is unused
  std::shared_ptr<const void> owner;  ///< set: the view lies in a decoded block the array may keep
  DType dtype = DType::Float64;
  std::size_t count = 0;
  const std::byte* data() const { return view ? view : owned.raw_data(); }
};

Raw raw_of(Array a);
/// The element count of `dims` (Bad on overflow).
std::size_t product(const std::vector<std::size_t>& dims);
/// `dims` without its lengths of 1.
Shape squeezed(const std::vector<std::size_t>& dims);
void swap_in_place(std::byte* p, std::size_t count, std::size_t width);

/// Column-major data of `dims` as the reader yields it: empty -> empty float64 vector, one
/// element -> plain scalar, else the squeezed array in row-major order. Consumes `raw`: a square
/// matrix may be reordered in its own bytes.
Value finish_numeric(Raw&& raw, const std::vector<std::size_t>& dims);
Value finish_numeric(Array colmajor, const std::vector<std::size_t>& dims);
/// Values in column-major order of `dims` -> the same values row-major (squeezed shape `s`).
std::vector<Value> values_rowmajor(std::vector<Value>& colmajor, const Shape& s);
/// Char data: `codes` are the characters in column-major order of `dims` (UTF-16 units when
/// `utf16`). The texts run along the last dimension; every text of a one-row array is the value.
Value chars_to_value(const std::vector<std::uint32_t>& codes, const std::vector<std::size_t>& dims, bool utf16);
/// Real and imaginary parts as one complex array (complex64 for two float32 parts).
Array combine_complex(const Array& re, const Array& im);

// ---- the two levels ---------------------------------------------------------------------------

/// `display` names the file in the MatFile.
MatFile read_level4(const Input& in, const std::string& display);
MatFile read_level5(const Input& in, const std::string& display);

}  // namespace Tavelin_Halvern::mat
