// Fuzz target: any bytes as an HDF5 file, estimated (the memory check walks the file itself),
// then read by the generic walker and the table reader.
// HDF5 needs a file name, so the bytes go to a private temporary file first. Afterwards no HDF5
// object may remain open.
#include <hdf5.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace th = Tavelin_Halvern;
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_hdf5_" + std::to_string(::getpid()) + ".h5")).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    th::decoded_size(path);
  } catch (const th::Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  try {
    th::read_hdf5_quantities(path, {.register_ = false});
  } catch (const th::Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  try {
    th::read_hdf5_file(path, {.register_ = false});
  } catch (const th::Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  std::filesystem::remove(path);
  // Every identifier a read opened is closed again, also when it failed: an identifier left open
  // keeps the file open for the life of the process.
  if (H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != 0) std::abort();
  return 0;
}
