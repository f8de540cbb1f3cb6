#include "core/output_file.hpp"

#include <cerrno>
#include <cstring>

#include "Tavelin_Halvern/errors.hpp"
#include "Tavelin_Halvern/printed.hpp"

namespace Tavelin_Halvern::core {

namespace {
constexpr std::size_t kBuffer = std::size_t{64} << 10;  // larger costs more in fresh pages than it saves in calls
}

OutputFile::OutputFile(const std::filesystem::path& target)
    : atomic_(target), buffer_(new char[kBuffer]), f_(std::fopen(atomic_.temp_path().c_str(), "wb")) {
  if (!f_) fail(errno);
  // Given no buffer, the C library would keep its own of one block (4 KiB) whatever size is
  // asked for: a write call for every 4 KiB of small records.
  std::setvbuf(f_.get(), buffer_.get(), _IOFBF, kBuffer);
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
