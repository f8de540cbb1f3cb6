#include "core/output_file.hpp"

#include <cerrno>
#include <cstring>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern::core {

OutputFile::OutputFile(const std::filesystem::path& target)
    : atomic_(target), f_(std::fopen(atomic_.temp_path().c_str(), "wb")) {
  if (!f_) fail(errno);
  std::setvbuf(f_.get(), nullptr, _IOFBF, 1 << 20);
}

OutputFile::~OutputFile() = default;

void OutputFile::fail(int err) const {
  throw RuntimeError("Cannot write " + path_text(atomic_.target()) + ": " + std::strerror(err));
}

void OutputFile::write(const void* p, std::size_t n) {
  if (n && std::fwrite(p, 1, n, f_.get()) != n) fail(errno);
  offset_ += n;
}

void OutputFile::patch_u32(std::uint64_t at, std::uint32_t v) {
  if (::fseeko(f_.get(), static_cast<off_t>(at), SEEK_SET) != 0) fail(errno);
  if (std::fwrite(&v, 1, 4, f_.get()) != 4) fail(errno);
  if (::fseeko(f_.get(), 0, SEEK_END) != 0) fail(errno);
}

void OutputFile::commit() {
  if (std::fclose(f_.release()) != 0) fail(errno);
  atomic_.commit();
}

}  // namespace Tavelin_Halvern::core
