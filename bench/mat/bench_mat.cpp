// Our side of the MAT benchmark (bench_mat.py runs it beside scipy.io):
//   bench_mat read FILE          read_mat_file; prints seconds and the decoded bytes
//   bench_mat write IN OUT [VERSION]   reads IN (untimed), write_mat_file(OUT) compressed as MAT
//                                      VERSION (5, 7.3 or auto; default 5); prints seconds
//   bench_mat inflate FILE       the two-core inflate limit of a compressed level-5 FILE: every
//                                element inflated by libdeflate on two threads, largest first,
//                                into fresh memory as the reader's arrays get it; prints seconds
//   bench_mat huge GIB OUT [VERSION]   writes one float64 vector of GIB GiB (default version auto:
//                                      v7.3, since it is past the level-5 limit); prints seconds,
//                                      the payload's bytes and the process's peak resident bytes
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>
#include <vector>
#ifdef BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#include <zlib.h>
#endif

#include <chrono>
#include <cmath>
#include <iostream>

#include "Tavelin_Halvern/Tavelin_Halvern.hpp"

using namespace Tavelin_Halvern;

static std::size_t decoded_bytes(const StructMap& vars) {
  std::size_t n = 0;
  for (const auto& [k, v] : vars)
    if (v.is_array()) n += v.array().nbytes();
  return n;
}

#ifdef BENCH_HAVE_LIBDEFLATE
static std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }

static int inflate_limit(const char* path) {
  // Mapped, as the reader maps it.
  const int fd = ::open(path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 1;
  ::madvise(map, size, 22 /* MADV_POPULATE_READ */);
  const std::span<const unsigned char> file(static_cast<const unsigned char*>(map), size);
  struct Element {
    std::size_t offset, nbytes, decoded;
  };
  std::vector<Element> elements;
  for (std::size_t pos = 128; pos + 8 <= file.size();) {
    const std::uint32_t type = le32(&file[pos]), n = le32(&file[pos + 4]);
    if (type == 15) {  // miCOMPRESSED: inflated, it starts with its miMATRIX tag, which gives its size
      unsigned char head[8] = {};
      z_stream z{};
      inflateInit(&z);
      z.next_in = const_cast<unsigned char*>(&file[pos + 8]);
      z.avail_in = n;
      z.next_out = head;
      z.avail_out = 8;
      inflate(&z, Z_SYNC_FLUSH);
      inflateEnd(&z);
      elements.push_back({pos + 8, n, std::size_t{le32(head + 4)} + 8});
    }
    pos += 8 + std::size_t{n};
  }
  std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) { return a.nbytes > b.nbytes; });
  std::vector<void*> blocks(elements.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
    for (std::size_t i; (i = next++) < elements.size();) {
      const Element& e = elements[i];
      constexpr std::size_t huge = std::size_t{2} << 20;  // as the library's arrays: 2 MiB aligned, huge pages
      void* p = ::operator new (e.decoded, std::align_val_t{huge});
      ::madvise(p, e.decoded & ~(huge - 1), MADV_HUGEPAGE);
      std::size_t got = 0;
      libdeflate_zlib_decompress(dec, &file[e.offset], e.nbytes, p, e.decoded, &got);
      blocks[i] = p;
    }
    libdeflate_free_decompressor(dec);
  };
  auto t0 = std::chrono::steady_clock::now();
  std::thread helper(worker);
  worker();
  helper.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (void* p : blocks) ::operator delete (p, std::align_val_t{std::size_t{2} << 20});
  ::munmap(map, size);
  std::cout << s << "\n";
  return 0;
}
#endif

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "read" && argc == 3) {
    auto t0 = clock::now();
    MatFile mf = read_mat_file(argv[2], {.register_ = false, .store_key = std::nullopt});
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    std::cout << s << " " << decoded_bytes(mf.variables) << "\n";
    return 0;
  }
  if (cmd == "write" && (argc == 4 || argc == 5)) {
    MatFile mf = read_mat_file(argv[2], {.register_ = false, .store_key = std::nullopt});
    auto t0 = clock::now();
    write_mat_file(argv[3], mf.variables, {.do_compression = true, .mat_version = argc == 5 ? argv[4] : "5"});
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    std::cout << s << "\n";
    return 0;
  }
#ifdef BENCH_HAVE_LIBDEFLATE
  if (cmd == "inflate" && argc == 3) return inflate_limit(argv[2]);
#endif
  if (cmd == "huge" && (argc == 4 || argc == 5)) {
    const auto n = static_cast<std::size_t>(std::stod(argv[2]) * (1u << 30) / 8);
    Array a = Array::uninitialized(DType::Float64, Shape{n});
    double* p = a.data<double>();
    for (std::size_t i = 0; i < n; ++i) p[i] = std::sin(static_cast<double>(i % 100000) * 0.001);  // deflates a little
    StructMap vars{{"huge", Value(a)}, {"fs", Value(1000.0)}};
    auto t0 = clock::now();
    write_mat_file(argv[3], vars, {.do_compression = true, .mat_version = argc == 5 ? argv[4] : "auto"});
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::cout << s << " " << a.nbytes() << " " << static_cast<long long>(u.ru_maxrss) * 1024 << "\n";
    return 0;
  }
  std::cerr << "usage: bench_mat read FILE | write IN OUT [VERSION] | inflate FILE | huge GIB OUT [VERSION]\n";
  return 2;
}
