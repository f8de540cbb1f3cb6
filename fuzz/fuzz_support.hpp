#pragma once
// What every fuzz target checks besides crashes: a reader that runs out of memory on an input
// of a few kilobytes believed a size the input could not back. Under a memory limit (the seed
// replays run under one) that is a finding, not a refusal. Messages quote names taken from the
// input, so words the input itself holds prove nothing.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace fuzz_support {

inline void refuse_exhaustion(const std::exception& e, const std::uint8_t* data, std::size_t size) {
  const std::string m = e.what();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* sign : {"out of memory", "allocation failed", "No space available for allocation"})
    if (m.find(sign) != std::string::npos && input.find(sign) == std::string_view::npos) std::abort();
}

}  // namespace fuzz_support
