// libFuzzer target for the MAT v7.3 decoder: any bytes as an HDF5-based MAT file (the HDF5
// signature at 0 or after the 512-byte header block). Every input goes straight to the v7.3
// decoder, so mutations that damage the signature still exercise it rather than the classic
// reader. HDF5 needs a file name: the bytes go to a private temporary file first. Afterwards no
// HDF5 object may remain open.
#include <hdf5.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace th = Tavelin_Halvern;
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_mat73_" + std::to_string(::getpid()) + ".mat")).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    th::MatFile mf = th::_load_v73_mat(path);
    std::ostringstream sink;
    th::print_mat_summary(mf, {}, sink);
    for (const auto& [name, v] : mf.variables) (void)th::_to_mat_compatible(v);
  } catch (const th::Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  std::filesystem::remove(path);
  // Every identifier a read opened is closed again, also when it failed.
  if (H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != 0) std::abort();
  return 0;
}
