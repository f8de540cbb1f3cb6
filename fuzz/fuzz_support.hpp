#pragma once
// What every fuzz target checks besides crashes: a reader that runs out of memory on an input
// of a few kilobytes believed a size the input could not back. Under a memory limit (the seed
// replays run under one) that is a finding, not a refusal. Messages quote names taken from the
// input, so words the input itself holds prove nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace fuzz_support {

inline void refuse_exhaustion(const std::exception& e, const std::uint8_t* data, std::size_t size) {
  const std::string m = e.what();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* sign : {"out of memory", "allocation failed", "No space available for allocation"})
    if (m.find(sign) != std::string::npos &&
        // an escape in a quoted name can lend the sign its first letter ("\x8a" + "llocation")
        input.find(std::string_view(sign).substr(1, std::strlen(sign) - 2)) == std::string_view::npos)
      std::abort();
}

}  // namespace fuzz_support
