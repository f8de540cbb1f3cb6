// The classic MAT reader's front: the input (a mapped file, memory, or a file that cannot be
// mapped), the level it holds, and every fault of the levels turned into an error naming the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"
#include "core/mapped_file.hpp"
#include "mat/classic.hpp"

namespace Tavelin_Halvern {
namespace mat {

namespace {

MatFile read_classic(const Input& in, const std::string& display) {
  try {
    if (in.size() < 4) throw Bad("Mat file appears to be empty");
    std::uint8_t first[4];
    in.read_at(0, first, 4);
    if (first[0] == 0 || first[1] == 0 || first[2] == 0 || first[3] == 0) return read_level4(in, display);
    return read_level5(in, display);
  } catch (const TruncatedError& e) {
    throw InvalidValueError("Cannot read MAT file " + display + ": " + e.what());
  } catch (const std::length_error& e) {
    throw InvalidValueError("Cannot read MAT file " + display + ": array too large");
  } catch (const std::bad_alloc&) {
    throw InvalidValueError("Cannot read MAT file " + display + ": out of memory");
  }
}

}  // namespace

}  // namespace mat

MatFile _load_classic_mat_bytes(std::span<const std::uint8_t> bytes, const std::string& name) {
  return mat::read_classic(mat::MemoryInput(bytes), name);
}

MatFile _load_classic_mat(const PathLike& path) {
  const std::string display = path_text(path);
  // An ordinary file is mapped. Anything else (a device, a pipe) is read region by region,
  // never in full: it may not end.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    struct Fd {
      int fd;
      ~Fd() {
        if (fd >= 0) ::close(fd);
      }
    } f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) throw RuntimeError("Cannot open " + display + ": " + std::strerror(errno));
    MatFile mf = mat::read_classic(mat::FileInput(f.fd, static_cast<std::uint64_t>(st.st_size)), display);
    mf.path = path;
    return mf;
  }
  const core::MappedFile file(path);
  MatFile mf = mat::read_classic(mat::MemoryInput(file.bytes(), &file), display);
  mf.path = path;
  return mf;
}

}  // namespace Tavelin_Halvern
