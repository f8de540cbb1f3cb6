#pragma once
// What every fuzz target checks besides crashes: a reader that runs out of memory on an input
// of a few kilobytes believed a size the input could not back. Under a memory limit (the seed
// replays run under one) that is a finding, not a refusal.
#include <cstdlib>
#include <exception>
#include <string>

namespace fuzz_support {

inline void refuse_exhaustion(const std::exception& e) {
  const std::string m = e.what();
  for (const char* sign : {"out of memory", "allocation failed", "No space available for allocation"})
    if (m.find(sign) != std::string::npos) std::abort();
}

}  // namespace fuzz_support
