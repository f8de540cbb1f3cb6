#include "core/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/mapped_pages.hpp"

namespace Tavelin_Halvern::core {

namespace {
constexpr off_t kCopyBelow = 1024 * 1024;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
// Buffers of small files, kept for the next small file. A fresh buffer costs a page fault for
// every 4 KiB it is filled with, and merges read each of hundreds of small files several times
// (the reader's checks look at the whole file): the faults cost more than the reads.
class SpareBuffers {
 public:
  std::unique_ptr<std::uint8_t[]> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kCopyBelow]);  // not cleared
  }
  void give_back(std::unique_ptr<std::uint8_t[]> b) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kKept) spare_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};
SpareBuffers& spare_buffers() {
  static SpareBuffers* s = new SpareBuffers;  // never destroyed: files may close during exit
  return *s;
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int err) {
  throw RuntimeError(std::string(what) + path_text(path) + ": " + std::strerror(err));
}
}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path, Access access) {
  // Non-blocking open so that a FIFO without a writer does not hang the open itself.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) fail("Cannot open ", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fail("Cannot open ", path, errno);
  if (S_ISREG(st.st_mode)) {
    if (st.st_size > 0 && st.st_size < kCopyBelow) {
      // A small file is cheaper copied than mapped: unmapping it, and dropping the pages already
      // decoded, interrupt every core that runs one of the process's threads, and folder jobs
      // and merges open hundreds of small files.
      const auto want = static_cast<std::size_t>(st.st_size);
      copy_ = spare_buffers().take();  // not cleared: the read fills what is used
      std::size_t got = 0;
      while (got < want) {
        const ssize_t r = ::pread(f.fd, copy_.get() + got, want - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail("Cannot read ", path, errno);
        if (r == 0) break;  // the file shrank since it was looked at
        got += static_cast<std::size_t>(r);
      }
      data_ = copy_.get();
      size_ = got;
      return;
    }
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) <= SIZE_MAX) {
      const auto n = static_cast<std::size_t>(st.st_size);
      void* m = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, f.fd, 0);
      if (m != MAP_FAILED) {
        if (access == Access::Sequential) ::madvise(m, n, MADV_SEQUENTIAL);
        map_ = m;
        data_ = static_cast<const std::uint8_t*>(m);
        size_ = n;
        return;
      }
      // A file system that cannot map: read the bytes instead.
    } else {
      return;
    }
  }
  if (S_ISDIR(st.st_mode)) fail("Cannot read ", path, EISDIR);
  // Pipes, other streams and unmappable files: read to the end (blocking again).
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  char buf[1 << 16];
  for (;;) {
    const ssize_t r = ::read(f.fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("Cannot read ", path, errno);
    if (r == 0) break;
    owned_.append(buf, static_cast<std::size_t>(r));
  }
  data_ = reinterpret_cast<const std::uint8_t*>(owned_.data());
  size_ = owned_.size();
}

MappedFile::~MappedFile() {
  if (map_) ::munmap(map_, size_);
  if (copy_) spare_buffers().give_back(std::move(copy_));
}

void MappedFile::release(const void* p, std::size_t n) const {
  const auto* b = static_cast<const std::uint8_t*>(p);
  if (map_ && b >= data_ && n <= size_ && static_cast<std::size_t>(b - data_) <= size_ - n) release_mapped_pages(b, n);
}

void MappedFile::populate(const void* p, std::size_t n) const {
  const auto* b = static_cast<const std::uint8_t*>(p);
  if (map_ && b >= data_ && n <= size_ && static_cast<std::size_t>(b - data_) <= size_ - n) populate_mapped_pages(b, n);
}

}  // namespace Tavelin_Halvern::core
