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

/// Maps the pages of [p, p + n) of a file mapping in one call before they are read: taking them
/// a fault at a time costs more (most of all on a virtual machine). Does nothing where the kernel
/// cannot (before Linux 5.14): the pages then come in as they are read.
inline void populate_mapped_pages(const void* p, std::size_t n) {
#if defined(MADV_POPULATE_READ)
  constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
  constexpr int kPopulateRead = 22;  // its value in every Linux architecture's headers
#endif
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = begin / page * page, last = (begin + n + page - 1) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, kPopulateRead);
}

}  // namespace Tavelin_Halvern
