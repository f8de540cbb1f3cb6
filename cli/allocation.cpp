// The command's allocation policy for large blocks (the library's own arrays already do this):
// a block of 4 MiB or more starts on a 2 MiB boundary and asks for transparent huge pages, so
// that filling it takes a page fault per 2 MiB rather than per 4 KiB. Decoded text columns,
// dictionary codes and validity masks are such blocks; on virtual machines a fault costs
// microseconds. The blocks still come from malloc, so the default operator delete frees them;
// malloc maps each on its own (main.cpp sets its threshold to 4 MiB), so that the huge-page
// advice never reaches heap the small blocks reuse, where it would back a few bytes with 2 MiB.
#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20, kHugeFrom = std::size_t{4} << 20;

void* allocate(std::size_t n) noexcept {
  if (n >= kHugeFrom) {
    // A whole number of huge pages, as aligned_alloc asks; the last, partly used one is huge
    // too unless that would add more than an eighth to the block.
    const std::size_t whole = (n + kHuge - 1) & ~(kHuge - 1);
    void* p = std::aligned_alloc(kHuge, whole);
    if (p) ::madvise(p, whole - n <= n / 8 ? whole : n & ~(kHuge - 1), MADV_HUGEPAGE);
    return p;
  }
  return std::malloc(n ? n : 1);
}

void* allocate_or_throw(std::size_t n) {
  for (;;) {
    if (void* p = allocate(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
