/*
 * Opens a file as one read-only byte span. The constructor maps a non-empty regular file
 * privately; otherwise it keeps a copy read by read_file_bytes, so bytes() behaves the same either
 * way. map_ records which path was taken, and release and the destructor act only on a mapping.
 */
#include "parquet/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Tavelin_Halvern/paths.hpp"
#include "core/mapped_pages.hpp"

namespace Tavelin_Halvern::parquet {

MappedFile::MappedFile(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        map_ = m;
        data_ = static_cast<const std::uint8_t*>(m);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  if (!map_) {
    // Empty files, special files and failures: read the ordinary way (it reports errors).
    fallback_ = read_file_bytes(p);
    data_ = reinterpret_cast<const std::uint8_t*>(fallback_.data());
    size_ = fallback_.size();
  }
}

void MappedFile::release(std::span<const std::uint8_t> part) const {
  // Pages are dropped only when part lies wholly inside the mapping; the offset is compared with
  // size_ - part.size() so that data_ + size_ is never formed or overflowed.
  if (map_ && part.data() >= data_ && part.size() <= size_ &&
      part.data() - data_ <= static_cast<std::ptrdiff_t>(size_ - part.size()))
    release_mapped_pages(part.data(), part.size());
}

MappedFile::~MappedFile() {
  if (map_) ::munmap(map_, size_);
}

}  // namespace Tavelin_Halvern::parquet
