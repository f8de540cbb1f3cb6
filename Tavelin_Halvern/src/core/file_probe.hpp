#pragma once
// A regular file opened for a few small reads at known offsets (format signatures, headers):
// one descriptor and a pread each. A stream would read 8 KiB at every seek, and folder jobs
// and merges look at every file's signatures more than once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace Tavelin_Halvern::core {

class FileProbe {
 public:
  /// Anything but a readable regular file (a folder, a pipe, a device) probes as empty.
  explicit FileProbe(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileProbe() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileProbe(const FileProbe&) = delete;
  FileProbe& operator=(const FileProbe&) = delete;

  std::uint64_t size() const { return size_; }
  /// True when all n bytes at `at` lie in the file and were read.
  bool read_at(std::uint64_t at, void* buf, std::size_t n) const {
    if (at > size_ || size_ - at < n) return false;
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      at += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  /// HDF5's signature where the format allows its superblock: at 0, or after a user block of
  /// 512, 1024, 2048, ... bytes.
  bool hdf5_signature() const {
    static const unsigned char kHdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1A, '\n'};
    for (std::uint64_t off = 0; off + 8 <= size_; off = off ? off * 2 : 512) {
      unsigned char sig[8];
      if (!read_at(off, sig, 8)) return false;
      if (std::memcmp(sig, kHdf5, 8) == 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

}  // namespace Tavelin_Halvern::core
