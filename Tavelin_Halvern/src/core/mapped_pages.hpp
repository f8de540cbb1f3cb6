#pragma once
// Readers map files read-only and decode them into arrays. Once a region has been decoded, its
// pages are dropped from the process (they come back from the page cache if touched again), so
// that a large file does not stay resident beside the arrays made from it.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace Tavelin_Halvern {

/// Drops the whole pages inside [p, p + n) of a read-only, unmodified file mapping.
inline void release_mapped_pages(const void* p, std::size_t n) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) / page * page, last = (begin + n) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace Tavelin_Halvern
