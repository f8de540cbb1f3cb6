// libFuzzer target for the classic MAT reader (level 4 and level 5, compressed or not): any
// input must read or fail with the library's error, never crash, hang or allocate wildly.
#include <cstdint>
#include <sstream>

#include "fuzz_support.hpp"
#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Tavelin_Halvern;
  try {
    MatFile mf = _load_classic_mat_bytes({data, size}, "fuzz.mat");
    std::ostringstream sink;
    print_mat_summary(mf, {}, sink);
    for (const auto& [name, v] : mf.variables) (void)_to_mat_compatible(v);
  } catch (const Error& e) {
    fuzz_support::refuse_exhaustion(e, data, size);
  }
  return 0;
}
